/*
 * Describes the tables for WordPress and Joomla installations, vulnerability data and site
 * imports. Each constexpr column list gives the rules of its columns, and a macro then ties it,
 * with an index list where there is one, to a record type and a table name. The lists are not
 * complete: created_at, wp_version and joomla_version appear in indexes without an entry, because
 * only columns with special rules need one. Names are plain strings, so they have to match the
 * record's fields.
 */
#include "models/apps.h"

namespace zorvik::models {

using db::col;

// default_sql takes SQL text, not a C++ value: a string default carries its own single quotes, as
// in '/' or 'active', while false and 0 stand bare. staging_of_id is indexed but, unlike site_id,
// not marked ref.
constexpr db::Column kWordPressInstallationColumns[] = {
    col("id").primary_key(),
    col("site_id").not_null().index().ref(),
    col("subscription_id").not_null().index().ref(),
    col("customer_id").not_null().index().ref(),
    col("wp_path").not_null().default_sql("'/'"),
    col("admin_user").not_null(),
    col("admin_email").not_null(),
    col("admin_password_enc").never_sent(),
    col("auto_update_core").not_null().default_sql("false"),
    col("auto_update_plugins").not_null().default_sql("false"),
    col("auto_update_themes").not_null().default_sql("false"),
    col("notify_updates").not_null().default_sql("false"),
    col("notify_vulnerabilities").not_null().default_sql("false"),
    col("notified_update_count").not_null().default_sql("0").never_sent(),
    col("notified_vuln_count").not_null().default_sql("0").never_sent(),
    col("plugin_count").not_null().default_sql("0"),
    col("theme_count").not_null().default_sql("0"),
    col("plugin_updates").not_null().default_sql("0"),
    col("theme_updates").not_null().default_sql("0"),
    col("vulnerability_count").not_null().default_sql("0"),
    col("status").not_null().default_sql("'active'"),
    col("staging_of_id").index(),
    col("db_name").never_sent(),
};
// The lists' sort keys, each with the id that breaks its ties (the id and
// the site's have indexes of their own).
constexpr db::Index kWordPressInstallationIndexes[] = {
    {"idx_wordpress_installations_created_at", "created_at, id"},
    {"idx_wordpress_installations_version_id", "wp_version, id"},
    {"idx_wordpress_installations_status_id", "status, id"}};
// The macro joins four things that must agree: the record type, the table name, the column list
// and the index list.
ZORVIK_DB_TABLE_INDEXED(WordPressInstallation, "wordpress_installations",
                        kWordPressInstallationColumns, kWordPressInstallationIndexes)

constexpr db::Column kJoomlaInstallationColumns[] = {
    col("id").primary_key(),
    col("site_id").not_null().index().ref(),
    col("subscription_id").not_null().index().ref(),
    col("customer_id").not_null().index().ref(),
    col("joomla_path").not_null().default_sql("'/'"),
    col("admin_user").not_null(),
    col("admin_email").not_null(),
    col("admin_password_enc").never_sent(),
    col("auto_update_core").not_null().default_sql("false"),
    col("auto_update_extensions").not_null().default_sql("false"),
    col("extension_count").not_null().default_sql("0"),
    col("template_count").not_null().default_sql("0"),
    col("extension_updates").not_null().default_sql("0"),
    col("status").not_null().default_sql("'active'"),
    col("staging_of_id").index(),
    col("db_name").never_sent(),
};
// The id as second key gives rows with equal values a fixed order: two installations with status
// 'active' and ids 4 and 9 always sort by id, so pages neither repeat nor skip them. The leading
// column also serves a filter on status or version alone.
constexpr db::Index kJoomlaInstallationIndexes[] = {
    {"idx_joomla_installations_created_at", "created_at, id"},
    {"idx_joomla_installations_version_id", "joomla_version, id"},
    {"idx_joomla_installations_status_id", "status, id"}};
// Joomla counts updates for extensions only and has no notification or vulnerability columns, so
// code shared with the WordPress table cannot assume them.
ZORVIK_DB_TABLE_INDEXED(JoomlaInstallation, "joomla_installations", kJoomlaInstallationColumns,
                        kJoomlaInstallationIndexes)

constexpr db::Column kWPVulnerabilityColumns[] = {
    col("id").primary_key(),
    col("feed_id").varchar(64).index(),
    col("software_type").varchar(16),
    col("slug").varchar(191),
    col("title").varchar(512),
    col("cve").varchar(32),
    col("cvss_score").varchar(8),
    col("severity").varchar(16),
    col("from_version").varchar(48),
    col("to_version").varchar(48),
    col("patched_version").varchar(48),
    col("ref_url").varchar(512),
};
// Serves a search by software_type with slug, or by software_type alone, but not by slug alone. It
// is not unique, since one plugin can have many vulnerabilities.
constexpr db::Index kWPVulnerabilityIndexes[] = {{"idx_wpvuln_lookup", "software_type, slug"}};
// feed_id has a plain index, so the table itself does not stop two rows from sharing a feed id.
ZORVIK_DB_TABLE_INDEXED(WPVulnerability, "wp_vulnerabilities", kWPVulnerabilityColumns,
                        kWPVulnerabilityIndexes)

constexpr db::Column kWPVulnCacheColumns[] = {
    col("id").primary_key(),
    col("software_type").varchar(16),
    col("slug").varchar(191),
};
// The third value makes this index unique, unlike the lookup index above: a pair of software_type
// and slug has one cache row, and a second insert of the same pair is refused.
constexpr db::Index kWPVulnCacheIndexes[] = {{"idx_wpvulncache_key", "software_type, slug", true}};
ZORVIK_DB_TABLE_INDEXED(WPVulnCache, "wp_vuln_caches", kWPVulnCacheColumns, kWPVulnCacheIndexes)

constexpr db::Column kWPImportJobColumns[] = {
    col("id").primary_key(),
    col("subscription_id").not_null().index().ref(),
    col("customer_id").not_null().index().ref(),
    col("target_mode").not_null().default_sql("'new'"),
    col("site_id").index().ref().omit_empty(),
    col("new_domain").omit_empty(),
    col("wp_path").not_null().default_sql("'/'"),
    col("secret").not_null().never_sent(),
    col("db_bytes").not_null().default_sql("0"),
    col("files_bytes").not_null().default_sql("0"),
    col("status").not_null().default_sql("'pending_pairing'"),
    col("progress").not_null().default_sql("0"),
    col("error_message").omit_empty(),
    col("wp_installation_id").ref().omit_empty(),
};
// A job can exist before its site does: site_id, new_domain and wp_installation_id may be empty,
// and status starts at 'pending_pairing'. The secret has no default, so it must be set when the
// row is created.
ZORVIK_DB_TABLE(WPImportJob, "wp_import_jobs", kWPImportJobColumns)

constexpr db::Column kImportSessionColumns[] = {
    col("id").primary_key(),
    col("type").not_null(),
    col("source_host").not_null(),
    col("status").not_null().default_sql("'active'"),
    col("credentials_enc").never_sent(),
    col("plan_json").never_sent(),
    col("send_notifications").not_null().default_sql("false"),
    col("migrate_source_ip").not_null().default_sql("false"),
    col("default_package_id").omit_empty(),
    col("default_server_id").omit_empty(),
    col("items").omit_empty(),
};
// The list's order, newest first.
constexpr db::Index kImportSessionIndexes[] = {
    {"idx_import_sessions_created_at", "created_at, id"}};
// type and source_host have no default and must be supplied. The stored credentials and the plan
// are marked never_sent, while the default package and server are left out when empty.
ZORVIK_DB_TABLE_INDEXED(ImportSession, "import_sessions", kImportSessionColumns,
                        kImportSessionIndexes)

constexpr db::Column kImportSessionItemColumns[] = {
    col("id").primary_key(),
    col("session_id").not_null().index(),
    col("type").not_null(),
    col("source_name").not_null(),
    col("parent_domain").omit_empty(),
    col("classification").omit_empty(),
    col("status").not_null().default_sql("'pending'"),
    col("error_message").omit_empty(),
    col("panel_id").omit_empty(),
    col("server_id").omit_empty(),
    col("package_id").omit_empty(),
    col("last_sync_at").omit_empty(),
};
// session_id is indexed but not marked ref, and neither are panel_id, server_id and package_id, so
// do not count on the references that import jobs declare.
ZORVIK_DB_TABLE(ImportSessionItem, "import_session_items", kImportSessionItemColumns)

constexpr db::Column kImportLogColumns[] = {
    col("id").primary_key(),
    col("session_id").not_null().index(),
    col("level").not_null().default_sql("'info'"),
    col("target").omit_empty(),
    col("message").not_null(),
};
// Only level has a default, 'info'; a log row needs its session and message from the writer.
ZORVIK_DB_TABLE(ImportLog, "import_logs", kImportLogColumns)

}  // namespace zorvik::models
