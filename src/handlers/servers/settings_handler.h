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

#include <chrono>

#include "base/call_context.h"
#include "base/error.h"
#include "config/config.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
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

// What a newly installed or registered agent is told first: its roles,
// then automatic updates when the panel has a mode set. The log lines name
// the occasion.
struct AgentSetupLog {
  std::string_view roles_failed;
  std::string_view roles_done;
  std::string_view updates_failed;
};
void applyRolesAndUpdates(const agent::Client& agent, const CallContext& ctx, const models::Server& s,
                          services::Settings& settings, const AgentSetupLog& log);

// --- onboarding ----------------------------------------------------------------

// The values of the install script's placeholders.
struct InstallScriptValues {
  std::string name;
  std::string panel_url;
  std::string token;
  std::string port = "50000";
  std::string agent_token;
  std::string roles;
  std::string channel;
  std::string repo_url;
  std::string repo_key_url;
  std::string php_repo_url;
  std::string php_repo_key_url;
  std::string ioncube_url;
  std::string ioncube_sha256;  // empty: the loader is skipped
};

// The bash template with its "{{.Name}}" placeholders.
std::string_view InstallScriptTemplate();
// Every placeholder replaced in one pass (inserted text is never searched
// again), each value in the form a double-quoted shell string takes
// literally; the template has its placeholders only inside double quotes.
std::string FillInstallScript(std::string_view tmpl, const InstallScriptValues& v);
// A backslash before every ", \, $ and `.
std::string shellDoubleQuoted(std::string_view v);
// "https://host:port", an IPv6 literal in brackets.
std::string agentURLFor(std::string_view host, int64_t port);

// The panel's base URL without trailing "/": PANEL_BASE_URL, else the
// panel_url setting, else scheme and Host of the request; a failed read of
// the setting is the failure (the address goes into what a server runs).
Result<std::string> resolvePanelBaseURL(services::Settings& settings, const config::Getenv& getenv,
                                        const http::Context& c);
// https, or a loopback host (a local run): fit to carry tokens.
bool securePanelURL(std::string_view base_url);

// Tries and pauses of the job that follows a served install script.
struct OnboardingOptions {
  int pin_tries = 60;
  std::chrono::milliseconds pin_pause{5000};
  int ip_tries = 6;
  std::chrono::milliseconds ip_pause{10000};
};

// Waits for the new agent's certificate and pins it (never replacing a pin
// the row has), applies roles and updates, and takes the addresses the
// agent reports into the IP pool.
void RunOnboarding(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                   services::Settings& settings, const models::Server& s,
                   const OnboardingOptions& options);

// The name a server's certificate is for: service "panel" takes the host of
// its panel_url, else its hostname, else its mail_hostname; any other
// service its mail_hostname.
std::string serverCertHostname(const models::Server& s, std::string_view service);
// Let's Encrypt issues only for a name with a "." that is no address and
// not "localhost".
bool letsEncryptCanIssue(std::string_view host);

struct SettingsHandlerOptions {
  std::string roundcube_url;  // the configuration's webmail URL
  crypto::Key secret_key;     // seals agent tokens and certificate keys
  // PANEL_BASE_URL and the sources the install script takes packages from.
  config::Getenv getenv;
  // The agent program that new servers download and updates push.
  std::string agent_binary_path = "/usr/bin/zorvik-agent";
  OnboardingOptions onboarding;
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

  void ProvisionServer(http::Context& c);
  void AgentInstallScript(http::Context& c);
  void AgentBinary(http::Context& c);
  void UpdateServerAgent(http::Context& c);

  // A certificate for the server's panel or mail host name.
  void InstallServerSSL(http::Context& c);

  void ServerSuggestions(http::Context& c);
  void ServerMetricsEndpoint(http::Context& c);
  void ServerMetricsHistory(http::Context& c);

  // German warnings for each stored role that the new list drops while the
  // server still serves what it stands for; empty allows the change, a
  // failed count is the failure (never an allowed change).
  Result<std::vector<std::string>> validateRoleRemoval(uint64_t server_id,
                                                       const std::vector<std::string>& old_roles,
                                                       const std::vector<std::string>& new_roles);

 private:
  // The jobs that push a server's configuration after a change.
  void startPostCreate(const models::Server& s);
  void startOnboarding(const models::Server& s);
  // The row whose install token (not expired) this is, or whose agent
  // token it is when agent_token_too; not found for anything else.
  Result<models::Server> serverByToken(std::string_view token, bool agent_token_too);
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
