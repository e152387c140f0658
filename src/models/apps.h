/*
 * Declares plain structs that mirror database rows, each followed by a Boost.Describe list of its
 * members and a macro that makes it a database record. Rows refer to each other by numeric id, not
 * by pointer, and an optional id stands for a reference that may be absent. The structs check
 * nothing themselves: EnforceIntegrityConstraints puts the status sets, number ranges, delete
 * rules and path uniqueness on the tables. A new status value or a renamed column therefore has to
 * be changed there as well as here.
 */
#pragma once
// Web applications and imports: WordPress and Joomla installations (staging
// copies are rows pointing at their live installation), WordPress
// vulnerability data with its per-slug fetch state, WordPress import jobs,
// and the sessions, items and log lines of imports from other panels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/record.h"

namespace zorvik::models {

// Foreign keys with ON DELETE CASCADE tie the row to its customer and its subscription, so
// deleting either one deletes the installation too. Import jobs that name the installation survive
// and have their wp_installation_id set to NULL.
struct WordPressInstallation {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  // Unique together with site_id, but only among live rows. Site 7 can hold one live row at "/"
  // and, beside it, several staging copies also at "/".
  std::string wp_path;
  std::string wp_version;
  std::string site_title;
  std::string site_url;
  std::string admin_user;
  std::string admin_email;
  std::string admin_password_enc;  // stored-secret format
  bool auto_update_core = false;
  bool auto_update_plugins = false;
  bool auto_update_themes = false;
  bool notify_updates = false;
  bool notify_vulnerabilities = false;
  int64_t notified_update_count = 0;
  int64_t notified_vuln_count = 0;
  int64_t plugin_count = 0;
  int64_t theme_count = 0;
  int64_t plugin_updates = 0;
  int64_t theme_updates = 0;
  int64_t vulnerability_count = 0;
  // The table's check accepts 'active', 'installing', 'migrating', 'error' and 'removed'. When
  // that check is made, stored rows with another value are rewritten to 'active'.
  std::string status;
  // Leave this unset for a live installation rather than storing 0: the unique index covers rows
  // where the column IS NULL, so a row holding 0 would escape the rule of one live installation
  // per path.
  std::optional<uint64_t> staging_of_id;  // the live installation of a staging copy
  std::string staging_path;
  // Stored as entered but indexed in lower case without trailing dots, so "Stage.Example." and
  // "stage.example" share one index key. A lookup must fold the name the same way to use that
  // index.
  std::string staging_domain;
  std::string staging_nginx_config;
  std::string staging_db_name;
  std::string migrated_from;
  // The database the installation runs on (a staging copy's own one);
  // empty when the panel never learnt it.
  std::string db_name;
  Time created_at;
  Time updated_at;
};
// The list is kept by hand. A member added to the struct but not here still compiles, yet code
// that walks the described members won't see it.
BOOST_DESCRIBE_STRUCT(WordPressInstallation, (),
                      (id, site_id, subscription_id, customer_id, wp_path, wp_version, site_title,
                       site_url, admin_user, admin_email, admin_password_enc, auto_update_core,
                       auto_update_plugins, auto_update_themes, notify_updates,
                       notify_vulnerabilities, notified_update_count, notified_vuln_count,
                       plugin_count, theme_count, plugin_updates, theme_updates,
                       vulnerability_count, status, staging_of_id, staging_path, staging_domain,
                       staging_nginx_config, staging_db_name, migrated_from, db_name,
                       created_at, updated_at))
ZORVIK_DB_RECORD(WordPressInstallation)

struct JoomlaInstallation {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  // Follows the same rule as wp_path: one live row per site and path, with staging copies exempt.
  std::string joomla_path;
  std::string joomla_version;
  std::string site_title;
  std::string site_url;
  std::string admin_user;
  std::string admin_email;
  std::string admin_password_enc;  // stored-secret format
  bool auto_update_core = false;
  bool auto_update_extensions = false;
  int64_t extension_count = 0;
  int64_t template_count = 0;
  int64_t extension_updates = 0;
  // Accepts the WordPress values except 'migrating', which the check on this table refuses.
  std::string status;
  std::optional<uint64_t> staging_of_id;  // the live installation of a staging copy
  std::string staging_path;
  std::string staging_domain;
  std::string staging_nginx_config;
  std::string staging_db_name;
  std::string db_name;  // as for WordPress
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(JoomlaInstallation, (),
                      (id, site_id, subscription_id, customer_id, joomla_path, joomla_version,
                       site_title, site_url, admin_user, admin_email, admin_password_enc,
                       auto_update_core, auto_update_extensions, extension_count, template_count,
                       extension_updates, status, staging_of_id, staging_path, staging_domain,
                       staging_nginx_config, staging_db_name, db_name, created_at, updated_at))
ZORVIK_DB_RECORD(JoomlaInstallation)

struct WPVulnerability {
  uint64_t id = 0;
  std::string feed_id;
  std::string software_type;  // "core", "plugin" or "theme"
  std::string slug;
  std::string title;
  std::string cve;
  // Held as text, so it needs parsing before it is compared or sorted: as strings, "10.0" comes
  // before "9.8".
  std::string cvss_score;
  std::string severity;
  // Version bounds are text too, and plain string order is wrong for them: "6.10" sorts before
  // "6.9".
  std::string from_version;
  bool from_inclusive = false;
  std::string to_version;
  bool to_inclusive = false;
  std::string patched_version;
  std::string ref_url;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(WPVulnerability, (), (id, feed_id, software_type, slug, title, cve,
                                            cvss_score, severity, from_version, from_inclusive,
                                            to_version, to_inclusive, patched_version, ref_url,
                                            updated_at))
ZORVIK_DB_RECORD(WPVulnerability)

// When the feed was last asked about one slug.
struct WPVulnCache {
  uint64_t id = 0;
  std::string software_type;
  std::string slug;
  // Kept apart from the vulnerability rows, so a slug that has none can still be recorded as asked
  // about.
  Time fetched_at;
};
BOOST_DESCRIBE_STRUCT(WPVulnCache, (), (id, software_type, slug, fetched_at))
ZORVIK_DB_RECORD(WPVulnCache)

struct WPImportJob {
  uint64_t id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  // Either 'new' or 'existing'; the check's repair turns anything else into 'new'.
  std::string target_mode;
  // Becomes NULL when the site is deleted, while the job row stays, so code reading an old job
  // must expect no site.
  std::optional<uint64_t> site_id;
  std::string new_domain;
  std::string wp_path;
  std::string source_url;
  std::string secret;  // pairing secret
  // One check demands that this and files_bytes are both 0 or more. Its repair raises only the
  // negative one: -5 and 200 become 0 and 200.
  int64_t db_bytes = 0;
  int64_t files_bytes = 0;
  // Moves within 'pending_pairing', 'ready', 'provisioning', 'downloading', 'importing', 'done'
  // and 'error'. The repair turns an unknown value into 'error'.
  std::string status;
  // A percentage from 0 to 100; a write of 101 is refused. The repair resets instead of clamping,
  // so a stored 120 becomes 0, not 100.
  int64_t progress = 0;
  std::string message;
  std::string error_message;
  std::optional<uint64_t> wp_installation_id;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(WPImportJob, (), (id, subscription_id, customer_id, target_mode, site_id,
                                        new_domain, wp_path, source_url, secret, db_bytes,
                                        files_bytes, status, progress, message, error_message,
                                        wp_installation_id, created_at, updated_at))
ZORVIK_DB_RECORD(WPImportJob)

struct ImportSessionItem {
  uint64_t id = 0;
  uint64_t session_id = 0;
  std::string type;
  std::string source_name;
  std::string customer_login;
  std::string parent_domain;
  std::string classification;
  std::string status;
  std::string error_message;
  std::optional<uint64_t> panel_id;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> package_id;
  std::optional<Time> last_sync_at;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(ImportSessionItem, (), (id, session_id, type, source_name, customer_login,
                                              parent_domain, classification, status,
                                              error_message, panel_id, server_id, package_id,
                                              last_sync_at, created_at, updated_at))
ZORVIK_DB_RECORD(ImportSessionItem)

struct ImportSession {
  uint64_t id = 0;
  std::string type;
  std::string source_host;
  // Only 'active', 'completed' and 'cancelled' pass the check. There is no value for failure here;
  // items carry their own status and error_message.
  std::string status;
  std::string credentials_enc;  // stored-secret format
  std::string plan_json;
  bool send_notifications = false;
  bool migrate_source_ip = false;
  std::optional<uint64_t> default_package_id;
  std::optional<uint64_t> default_server_id;
  int64_t total_customers = 0;
  int64_t total_sites = 0;
  int64_t total_mailboxes = 0;
  int64_t total_databases = 0;
  int64_t migrated_count = 0;
  Time created_at;
  Time updated_at;
  // An empty vector doesn't tell a session without items from one whose items were not loaded.
  std::vector<ImportSessionItem> items;  // sent when loaded
};
BOOST_DESCRIBE_STRUCT(ImportSession, (), (id, type, source_host, status, credentials_enc,
                                          plan_json, send_notifications, migrate_source_ip,
                                          default_package_id, default_server_id, total_customers,
                                          total_sites, total_mailboxes, total_databases,
                                          migrated_count, created_at, updated_at, items))
ZORVIK_DB_RECORD(ImportSession)

struct ImportLog {
  uint64_t id = 0;
  // The only link to the session: ImportSession has no member for its log lines, so they have to
  // be fetched by this id.
  uint64_t session_id = 0;
  std::string level;
  std::string phase;
  std::string target;
  std::string message;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(ImportLog, (), (id, session_id, level, phase, target, message, created_at))
ZORVIK_DB_RECORD(ImportLog)

}  // namespace zorvik::models
