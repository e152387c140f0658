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
#include "json/json.h"
#include "models/apps.h"

namespace zorvik::agent {
class Client;
class Resolver;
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
};

}  // namespace zorvik::handlers
