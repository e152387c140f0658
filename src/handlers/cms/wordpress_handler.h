#pragma once
// The WordPress toolkit: the registry of installations inside customers'
// sites and the operations on them, done by the agent of the site's
// server. Each operation is written once and takes a customer scope (0 on
// the administrators' routes); the customer entries find the caller and,
// for most routes, pass the package gate first (toolkit.h).

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wordpress_endpoints.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "handlers/cms/install_list.h"
#include "handlers/cms/toolkit.h"
#include "handlers/cms/toolkit_flows.h"
#include "handlers/cms/wordpress_vulnerabilities.h"
#include "json/json.h"
#include "models/apps.h"

namespace zorvik::agent {
class Client;
class Resolver;
struct WPPlugin;
}  // namespace zorvik::agent
namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
struct Services;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

inline constexpr ToolkitKind kWordPressKind{
    .perm = "perm_wordpress_toolkit",
    .not_found = {404, "not found", "WordPress-Installation nicht gefunden"},
    .db_infix = "_wp",
    .object = ObjectKind::kWordPress};

// An installation as every list, read and install reply shows it.
struct wpInstallDTO {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string site_domain;
  std::string wp_path;
  std::string wp_version;
  std::string site_title;
  std::string site_url;
  std::string admin_user;
  std::string admin_email;
  std::string admin_password;  // the install's reply only
  bool auto_update_core = false;
  bool auto_update_plugins = false;
  bool auto_update_themes = false;
  bool notify_updates = false;
  bool notify_vulnerabilities = false;
  int64_t plugin_count = 0;
  int64_t theme_count = 0;
  int64_t plugin_updates = 0;
  int64_t theme_updates = 0;
  int64_t vulnerability_count = 0;
  std::string status;
  std::optional<uint64_t> staging_of_id;
  std::string migrated_from;
  Time created_at;
  Time updated_at;
  json::Raw live_details;  // set by the live read only
};
BOOST_DESCRIBE_STRUCT(wpInstallDTO, (),
                      (id, site_id, subscription_id, customer_id, customer_name, site_domain,
                       wp_path, wp_version, site_title, site_url, admin_user, admin_email,
                       admin_password, auto_update_core, auto_update_plugins, auto_update_themes,
                       notify_updates, notify_vulnerabilities, plugin_count, theme_count,
                       plugin_updates, theme_updates, vulnerability_count, status, staging_of_id,
                       migrated_from, created_at, updated_at, live_details))
std::span<const json::Field> zorvik_json_fields(const wpInstallDTO*);

struct wpCreateRequest {
  uint64_t site_id = 0;
  std::string wp_path;
  bool auto_create_db = false;
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::string site_title;
  std::string locale;
  bool enable_ssl = false;
};
BOOST_DESCRIBE_STRUCT(wpCreateRequest, (),
                      (site_id, wp_path, auto_create_db, db_name, db_user, db_password,
                       site_title, locale, enable_ssl))
std::span<const json::Field> zorvik_json_fields(const wpCreateRequest*);

// One installation as its server reads it now, with risk data.
struct wpLiveDetails {
  std::string wp_version;
  std::string site_url;
  std::string site_title;
  std::string core_update;
  std::vector<wpEnrichedPlugin> plugins;
  std::vector<wpEnrichedPlugin> themes;
  std::vector<wpVulnerability> core_vulnerabilities;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(wpLiveDetails, (),
                      (wp_version, site_url, site_title, core_update, plugins, themes,
                       core_vulnerabilities))
std::span<const json::Field> zorvik_json_fields(const wpLiveDetails*);

struct wpScanResult {
  int64_t scanned = 0;
  int64_t found = 0;
  int64_t registered = 0;
};
BOOST_DESCRIBE_STRUCT(wpScanResult, (), (scanned, found, registered))

using ListedWordPress = ListedInstall<models::WordPressInstallation>;

class WordPressHandler;

// The WordPress toolkit on the shared flows (toolkit_flows.h).
struct WordPressToolkit {
  using Row = models::WordPressInstallation;
  using Create = wpCreateRequest;
  using Handler = WordPressHandler;
  static constexpr const ToolkitKind& kind = kWordPressKind;
  static constexpr auto path = &Row::wp_path;
  static constexpr auto version = &Row::wp_version;
  static constexpr auto create_path = &Create::wp_path;
  static constexpr std::string_view path_key = "wp_path";
  static constexpr std::string_view default_title = "WordPress";
  static constexpr std::string_view admin_user = "wpadmin";
  static constexpr std::string_view customer_limit = "";
  static constexpr std::string_view every_limit = "wordpress";
  static constexpr bool staging_id_in_body = false;
  static constexpr db::Sql same_path =
      "SELECT count(*) FROM wordpress_installations WHERE site_id = $1 AND wp_path = $2 "
      "AND staging_of_id IS NULL";
  static constexpr db::Sql others_on_site =
      "SELECT count(*) FROM wordpress_installations WHERE site_id = $1 AND id <> $2";
  static const InstallTexts install;
  static const StagingTexts staging;
  static const AutoDBLogs db_logs;
  static const AutoDBRemovalLogs db_removal;

  static std::optional<std::string_view> refusedExtra(const Create& r);
  static Result<std::string> agentInstall(const agent::Client& a, const CallContext& ctx,
                                          const InstallCall<WordPressToolkit>& in);
  static Status agentUninstall(const agent::Client& a, const CallContext& ctx,
                               std::string_view linux_username, std::string_view dir,
                               std::string_view path);
  static constexpr auto clone = &agent::WPClone;
  static constexpr auto push = &agent::WPPushToLive;
  static constexpr auto delete_staging = &agent::WPDeleteStaging;
  static wpInstallDTO dto(const Handler& h, const Row& row, const models::Site& site);
};

// The shell line of one read through the WordPress command-line tool, run
// as the site's user: every value, the caller's words included, is one
// quoted argument.
std::string wpCliCommand(std::string_view linux_username, std::string_view dir,
                         std::span<const std::string_view> words);

class WordPressHandler : public std::enable_shared_from_this<WordPressHandler> {
 public:
  WordPressHandler(const services::Services& s, const crypto::Key& enc_key);

  // The operations, bound twice (toolkit.h).
  void handleCreate(http::Context& c, uint64_t customer_id);
  void handleDelete(http::Context& c, uint64_t customer_id);
  void handleUpdateCore(http::Context& c, uint64_t customer_id);
  void handleUpdatePlugins(http::Context& c, uint64_t customer_id);
  void handleUpdateThemes(http::Context& c, uint64_t customer_id);
  void handleRollbackCore(http::Context& c, uint64_t customer_id);
  void handleUpdateAutoUpdate(http::Context& c, uint64_t customer_id);
  void handleUpdateNotifyPrefs(http::Context& c, uint64_t customer_id);
  // Staging copies, push to live and the archive migration
  // (wordpress_staging.cpp).
  void handleClone(http::Context& c, uint64_t customer_id);
  void handleGetStaging(http::Context& c, uint64_t customer_id);
  void handleDeleteStaging(http::Context& c, uint64_t customer_id);
  void handlePushToLive(http::Context& c, uint64_t customer_id);
  void handleMigrate(http::Context& c, uint64_t customer_id);

  // Lists, live details and the discovery scan (wordpress_list.cpp).
  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void handleGet(http::Context& c, uint64_t customer_id);
  void handleRefresh(http::Context& c, uint64_t customer_id);
  void AdminScanWordPress(http::Context& c);
  void CustomerScanWordPress(http::Context& c);
  // Reads the installation from its server, enriches it with the risk
  // data and writes the versions and counters back (to the row and to in).
  Result<wpLiveDetails> refreshFromAgent(const CallContext& ctx,
                                         LoadedInstall<models::WordPressInstallation>& in) const;
  // The jobs a list leaves behind: counts of rows never read, and the
  // screenshots of the page's sites.
  void refreshUncachedCounts(const CallContext& ctx, std::span<const ListedWordPress> page) const;
  void refreshScreenshots(const CallContext& ctx, std::span<const ListedWordPress> page) const;
  wpScanResult scanSites(const CallContext& ctx, std::span<const models::Site> sites) const;

  void AdminMassUpdate(http::Context& c);
  void AdminVulnFeedStatus(http::Context& c);
  void AdminRefreshVulnFeed(http::Context& c);

  // Risk data (wordpress_vulnerabilities.cpp). The components must have
  // been made fresh with the feed's EnsureComponents first.
  void set_vuln_sources(std::shared_ptr<const WPVulnSources> sources, std::string wpscan_api_key);
  std::vector<wpEnrichedPlugin> enrichExtensions(const CallContext& ctx,
                                                 std::string_view software_type,
                                                 std::span<const agent::WPPlugin> list) const;
  std::vector<wpVulnerability> matchFeedVulns(std::string_view software_type,
                                              std::string_view slug,
                                              std::string_view version) const;
  // The plugin directory's facts within the caller's context and the
  // directory's own deadline; nullopt when it has none or fails.
  std::optional<wpRiskInfo> fetchWPOrgRisk(const CallContext& ctx, std::string_view slug) const;
  std::vector<wpVulnerability> fetchWPScanVulns(const CallContext& ctx,
                                                std::string_view slug) const;

  // The shared operations of the toolkit.
  std::optional<LoadedInstall<models::WordPressInstallation>> loadInstall(http::Context& c,
                                                                          uint64_t id,
                                                                          uint64_t customer_id);
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, uint64_t server_id) const;
  std::shared_ptr<agent::Client> agentForServerIDBackground(uint64_t server_id) const;
  // The installation's JSON form; the password (decrypted) only when asked.
  wpInstallDTO toDTO(const models::WordPressInstallation& w, const models::Site* site,
                     const models::Customer* customer, bool with_password) const;
  // The first line of the tool's output; empty when the agent cannot be
  // reached.
  static std::string wpCliGet(const CallContext& ctx, const agent::Client& agent,
                              std::string_view linux_username, std::string_view dir,
                              std::span<const std::string_view> words);

  const std::shared_ptr<db::Pool>& pool() const { return db_; }
  ToolkitEnv env() const {
    return {*db_, resolver_.get(), lifecycle_, enc_key_, now_, *locks_};
  }

 private:
  // The automatic database of the install; nullopt after answering.
  struct DBCredentials {
    std::string name, user, password;
  };
  std::optional<DBCredentials> provisionWordPressDB(http::Context& c, const agent::Client& agent,
                                                    const models::Site& site);
  // A per-installation step's start: id, installation in scope, agent.
  struct Target {
    LoadedInstall<models::WordPressInstallation> in;
    std::shared_ptr<agent::Client> agent;
    std::string document_root;
  };
  std::optional<Target> target(http::Context& c, uint64_t customer_id);
  void updateExtensions(http::Context& c, uint64_t customer_id, bool themes);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  // Refreshers and a staging copy's certificate request outlive the answer.
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  const crypto::Key enc_key_;
  std::string wpscanAPIKey_;  // the commercial feed's key (WP_VULN_API_KEY); empty: never asked
  std::shared_ptr<const WPVulnSources> vuln_;
  std::function<Time()> now_;  // the services' wall clock
  std::shared_ptr<KeyedLocks> locks_;
  // The rows the lists' count refreshes are reading.
  const std::unique_ptr<RefreshClaims> refreshing_ =
      std::make_unique<RefreshClaims>(kRefreshRowsAtOnce);
};

}  // namespace zorvik::handlers
