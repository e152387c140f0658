#pragma once
// The Joomla toolkit: the registry of Joomla installations inside
// customers' sites, on the frame the WordPress toolkit stands on
// (toolkit.h, install_list.h). Each operation is written once and takes a
// customer scope (0 on the administrators' routes).

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/endpoint.h"
#include "agent/joomla_endpoints.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "handlers/cms/install_list.h"
#include "handlers/cms/toolkit.h"
#include "handlers/cms/toolkit_flows.h"
#include "json/json.h"
#include "models/apps.h"

namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

inline constexpr ToolkitKind kJoomlaKind{
    .perm = "perm_joomla_toolkit",
    .not_found = {404, "not found", "Joomla-Installation nicht gefunden"},
    .db_infix = "_jm",
    .object = ObjectKind::kJoomla};

// An installation as every list, read and install reply shows it.
struct joomlaInstallDTO {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string site_domain;
  std::string joomla_path;
  std::string joomla_version;
  std::string site_title;
  std::string site_url;
  std::string admin_user;
  std::string admin_email;
  std::string admin_password;  // the install's reply only
  bool auto_update_core = false;
  bool auto_update_extensions = false;
  int64_t extension_count = 0;
  int64_t template_count = 0;
  int64_t extension_updates = 0;
  std::string status;
  std::optional<uint64_t> staging_of_id;
  Time created_at;
  Time updated_at;
  json::Raw live_details;  // set by the live read only
};
BOOST_DESCRIBE_STRUCT(joomlaInstallDTO, (),
                      (id, site_id, subscription_id, customer_id, customer_name, site_domain,
                       joomla_path, joomla_version, site_title, site_url, admin_user, admin_email,
                       admin_password, auto_update_core, auto_update_extensions, extension_count,
                       template_count, extension_updates, status, staging_of_id, created_at,
                       updated_at, live_details))
std::span<const json::Field> zorvik_json_fields(const joomlaInstallDTO*);

// One installation as its server reads it now; the lists as the agent
// sent them (null when it sent none).
struct joomlaLiveDetails {
  std::string joomla_version;
  std::string site_url;
  std::string site_title;
  std::string core_update;
  agent::List<agent::JoomlaExtension> extensions;
  agent::List<agent::JoomlaTemplate> templates;
};
BOOST_DESCRIBE_STRUCT(joomlaLiveDetails, (),
                      (joomla_version, site_url, site_title, core_update, extensions, templates))

struct joomlaScanResult {
  int64_t scanned = 0;
  int64_t found = 0;
  int64_t registered = 0;
};
BOOST_DESCRIBE_STRUCT(joomlaScanResult, (), (scanned, found, registered))

using ListedJoomla = ListedInstall<models::JoomlaInstallation>;

struct joomlaCreateRequest {
  uint64_t site_id = 0;
  std::string joomla_path;
  bool auto_create_db = false;
  std::string db_name;
  std::string db_user;
  std::string db_password;
  std::string site_title;
  bool enable_ssl = false;
};
BOOST_DESCRIBE_STRUCT(joomlaCreateRequest, (),
                      (site_id, joomla_path, auto_create_db, db_name, db_user, db_password,
                       site_title, enable_ssl))
std::span<const json::Field> zorvik_json_fields(const joomlaCreateRequest*);

class JoomlaHandler;

// The Joomla toolkit on the shared flows (toolkit_flows.h): a customer's
// install is held against the "joomla" limit of the site's subscription,
// an administrator's against none; the staging delete names its copy in
// the body.
struct JoomlaToolkit {
  using Row = models::JoomlaInstallation;
  using Create = joomlaCreateRequest;
  using Handler = JoomlaHandler;
  static constexpr const ToolkitKind& kind = kJoomlaKind;
  static constexpr auto path = &Row::joomla_path;
  static constexpr auto version = &Row::joomla_version;
  static constexpr auto create_path = &Create::joomla_path;
  static constexpr std::string_view path_key = "joomla_path";
  static constexpr std::string_view default_title = "Joomla";
  static constexpr std::string_view admin_user = "jadmin";
  static constexpr std::string_view customer_limit = "joomla";
  static constexpr std::string_view every_limit = "";
  static constexpr bool staging_id_in_body = true;
  static constexpr db::Sql same_path =
      "SELECT count(*) FROM joomla_installations WHERE site_id = $1 AND joomla_path = $2 "
      "AND staging_of_id IS NULL";
  static constexpr db::Sql others_on_site =
      "SELECT count(*) FROM joomla_installations WHERE site_id = $1 AND id <> $2";
  static const InstallTexts install;
  static const StagingTexts staging;
  static const AutoDBLogs db_logs;
  static const AutoDBRemovalLogs db_removal;

  static std::optional<std::string_view> refusedExtra(const Create&) { return std::nullopt; }
  static Result<std::string> agentInstall(const agent::Client& a, const CallContext& ctx,
                                          const InstallCall<JoomlaToolkit>& in);
  static Status agentUninstall(const agent::Client& a, const CallContext& ctx,
                               std::string_view linux_username, std::string_view dir,
                               std::string_view path);
  static constexpr auto clone = &agent::JoomlaClone;
  static constexpr auto push = &agent::JoomlaPushToLive;
  static constexpr auto delete_staging = &agent::JoomlaDeleteStaging;
  static joomlaInstallDTO dto(const Handler& h, const Row& row, const models::Site& site);
};

// The shell line of one run of the installation's command-line script as
// the site's user, standard error discarded: the user, the script and
// every word are one quoted argument each.
std::string joomlaCliCommand(std::string_view linux_username, std::string_view dir,
                             std::span<const std::string_view> words);

class JoomlaHandler : public std::enable_shared_from_this<JoomlaHandler> {
 public:
  JoomlaHandler(const services::Services& s, const crypto::Key& enc_key);

  // Install and removal (joomla_install.cpp).
  void handleJoomlaCreate(http::Context& c, uint64_t customer_id);
  void handleJoomlaDelete(http::Context& c, uint64_t customer_id);

  // Lists, live details and the discovery scan (joomla_list.cpp).
  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void handleJoomlaGet(http::Context& c, uint64_t customer_id);
  void handleJoomlaRefresh(http::Context& c, uint64_t customer_id);
  void AdminScanJoomla(http::Context& c);
  void CustomerScanJoomla(http::Context& c);
  Result<joomlaLiveDetails> refreshJoomlaFromAgent(
      const CallContext& ctx, LoadedInstall<models::JoomlaInstallation>& in) const;
  void refreshUncachedJoomlaCounts(const CallContext& ctx, std::span<const ListedJoomla> page) const;
  joomlaScanResult scanJoomlaSites(const CallContext& ctx,
                                   std::span<const models::Site> sites) const;

  // Updates and the auto-update flags (joomla_updates.cpp).
  void handleJoomlaUpdateCore(http::Context& c, uint64_t customer_id);
  void handleJoomlaUpdateExtensions(http::Context& c, uint64_t customer_id);
  void handleJoomlaAutoUpdate(http::Context& c, uint64_t customer_id);

  // Staging copies and push to live (joomla_staging.cpp).
  void handleJoomlaClone(http::Context& c, uint64_t customer_id);
  void handleJoomlaGetStaging(http::Context& c, uint64_t customer_id);
  void handleJoomlaDeleteStaging(http::Context& c, uint64_t customer_id);
  void handleJoomlaPushToLive(http::Context& c, uint64_t customer_id);

  // The shared operations of the toolkit.
  std::optional<LoadedInstall<models::JoomlaInstallation>> loadJoomlaInstall(
      http::Context& c, uint64_t id, uint64_t customer_id);
  std::shared_ptr<agent::Client> joomlaAgentForServerID(http::Context& c,
                                                        uint64_t server_id) const;
  std::shared_ptr<agent::Client> joomlaAgentForServerIDBackground(uint64_t server_id) const;
  joomlaInstallDTO toJoomlaDTO(const models::JoomlaInstallation& j, const models::Site* site,
                               const models::Customer* customer, bool with_password) const;
  // The script's whole output, trimmed; empty when the agent cannot be
  // reached.
  static std::string joomlaCliGet(const CallContext& ctx, const agent::Client& agent,
                                  std::string_view linux_username, std::string_view dir,
                                  std::span<const std::string_view> words);

  const std::shared_ptr<db::Pool>& pool() const { return db_; }
  ToolkitEnv env() const {
    return {*db_, resolver_.get(), lifecycle_, enc_key_, now_, *locks_};
  }

 private:
  // A per-installation step's start: id, installation in scope, agent.
  struct Target {
    LoadedInstall<models::JoomlaInstallation> in;
    std::shared_ptr<agent::Client> agent;
    std::string document_root;
  };
  std::optional<Target> target(http::Context& c, uint64_t customer_id);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  const crypto::Key enc_key_;
  std::function<Time()> now_;  // the services' wall clock
  std::shared_ptr<KeyedLocks> locks_;
  // The rows the lists' count refreshes are reading.
  const std::unique_ptr<RefreshClaims> refreshing_ =
      std::make_unique<RefreshClaims>(kRefreshRowsAtOnce);
};

}  // namespace zorvik::handlers
