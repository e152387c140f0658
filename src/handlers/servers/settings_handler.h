#pragma once
// The server registry of the administrator: the managed servers with their
// live agent state, registering, changing, re-pinning and removing them,
// and the placement and load read-outs. Agent work that follows a change
// runs as a job after the answer.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::models {
struct Server;
}

namespace zorvik::handlers {

// One server of the list; create and update fill only the record's own
// columns and leave the live and load figures empty.
struct serverItem {
  uint64_t id = 0;
  std::string name;
  std::string hostname;
  std::string mail_hostname;
  std::string agent_url;
  std::string webserver;
  std::string panel_ssl_mode;
  std::string mail_ssl_mode;
  bool has_panel_cert = false;
  bool has_mail_cert = false;
  std::string roles;
  int64_t max_accounts = 0;
  std::string panel_url;
  std::string phpmyadmin_path;
  std::string roundcube_path;
  std::string agent_version;
  bool reachable = false;
  bool update_available = false;
  bool active = false;
  double cpu_usage_pct = 0;
  double memory_usage_pct = 0;
  double disk_usage_pct = 0;
  double disk_total_gb = 0;
  double disk_free_gb = 0;
  int64_t account_count = 0;
};
BOOST_DESCRIBE_STRUCT(serverItem, (),
                      (id, name, hostname, mail_hostname, agent_url, webserver, panel_ssl_mode,
                       mail_ssl_mode, has_panel_cert, has_mail_cert, roles, max_accounts,
                       panel_url, phpmyadmin_path, roundcube_path, agent_version, reachable,
                       update_available, active, cpu_usage_pct, memory_usage_pct, disk_usage_pct,
                       disk_total_gb, disk_free_gb, account_count))

// The create and update answer: the record's own columns only.
serverItem recordItem(const models::Server& s);

// Whether a server may take the roles without a second mail gateway: the
// rule applies to roles naming "mail_gateway" or exactly "standalone", and
// then no other active server (exclude_id aside) may hold either.
Result<bool> mailGatewayConflict(db::Executor& db, std::string_view roles, uint64_t exclude_id);

struct SettingsHandlerOptions {
  std::string roundcube_url;  // the configuration's webmail URL
  crypto::Key secret_key;     // seals agent tokens and certificate keys
};

class SettingsHandler {
 public:
  SettingsHandler(const services::Services& services, SettingsHandlerOptions options);

  void ListServers(http::Context& c);
  void CreateServer(http::Context& c);
  void RepinAgentTLS(http::Context& c);
  void DeleteServer(http::Context& c);
  void UpdateServer(http::Context& c);

  // The user's own account (account_preferences.cpp).
  void ChangePassword(http::Context& c);
  void GetConfig(http::Context& c);
  void SetLanguage(http::Context& c);

  void ServerSuggestions(http::Context& c);
  void ServerMetricsEndpoint(http::Context& c);
  void ServerMetricsHistory(http::Context& c);

  // German warnings for each stored role that the new list drops while the
  // server still serves what it stands for; empty allows the change.
  std::vector<std::string> validateRoleRemoval(uint64_t server_id,
                                               const std::vector<std::string>& old_roles,
                                               const std::vector<std::string>& new_roles);

 private:
  // The jobs that push a server's configuration after a change.
  void startPostCreate(const models::Server& s);
  void startChannel(uint64_t server_id, std::string channel);
  struct RoleChange {
    uint64_t server_id = 0;
    std::string roles;
    std::string new_webserver;
    std::string old_webserver;
    bool webserver_changed = false;
    std::string mail_hostname;
  };
  void startRoles(RoleChange change);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<worker::Lifecycle> lifecycle_;
  SettingsHandlerOptions opt_;
};

}  // namespace zorvik::handlers
