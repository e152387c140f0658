#pragma once
// The administrator's panel-wide settings: the general settings with their
// follow-ups (CORS origins, the panel host's vhost and certificate, the mail
// host name), the panel host certificate, the security settings, the DNS
// defaults, the operating-system settings of the servers, PHP versions of
// the fleet, the mail server and the backup target settings. Log
// forwarding joins this handler.

#include <boost/describe.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "json/json.h"
#include "models/servers.h"
#include "services/services.h"
#include "services/tls/tls_registry.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::handlers {

// One PHP installation over the fleet, as the job route shows it.
struct phpInstallJob {
  std::string id;  // "php-<version>-<unix ms>"
  std::string version;
  std::string status;  // running, done, error
  int64_t total_servers = 0;
  int64_t completed = 0;
  std::string current_server;
  std::vector<std::string> errors;  // one per failed target; left out while empty
  Time started_at;
};
BOOST_DESCRIBE_STRUCT(phpInstallJob, (),
                      (id, version, status, total_servers, completed, current_server, errors,
                       started_at))
std::span<const json::Field> zorvik_json_fields(const phpInstallJob*);

// The installation jobs of this process, in memory only. A finished job is
// dropped keep after its end (measured on the injected clock), so polling
// clients see the outcome for a while and the table does not grow. No agent
// call is made under the lock.
class PHPInstallJobs {
 public:
  using SteadyFn = std::function<std::chrono::steady_clock::time_point()>;
  explicit PHPInstallJobs(SteadyFn clock, std::chrono::steady_clock::duration keep =
                                              std::chrono::minutes(5))
      : clock_(std::move(clock)), keep_(keep) {}

  void put(phpInstallJob job);  // replaces a job of the same id
  std::optional<phpInstallJob> get(const std::string& id);  // a copy
  void update(const std::string& id, const std::function<void(phpInstallJob&)>& fn);
  // "done" or "error" by the errors, no current server; the drop is due.
  void finish(const std::string& id);
  size_t size();

 private:
  struct Entry {
    phpInstallJob job;
    std::optional<std::chrono::steady_clock::time_point> drop_at;
  };
  void drop_expired();  // with mu_ held

  SteadyFn clock_;
  std::chrono::steady_clock::duration keep_;
  std::mutex mu_;
  std::map<std::string, Entry> jobs_;
};

struct ValueWrite;

// A server an installation reaches; id 0 is the default server, looked up
// when its turn comes.
struct PHPInstallTarget {
  uint64_t server_id = 0;
  std::string name;
};

// Rebuilds the CORS origin set and returns it.
using CORSRefresh = std::function<std::vector<std::string>()>;

class ServerSettingsHandler : public std::enable_shared_from_this<ServerSettingsHandler> {
 public:
  ServerSettingsHandler(const services::Services& s, crypto::Key key, CORSRefresh refresh_cors);

  // General settings.
  void GetPanelSettings(http::Context& c);
  void UpdatePanelSettings(http::Context& c);

  // Panel host certificate.
  void GetPanelSSLStatus(http::Context& c);
  void ReissuePanelSSL(http::Context& c);
  // vhost, certificate, vhost again, registry; the outcome is the
  // panel_ssl_* status. Runs detached, on a context of its own.
  void reconfigurePanelNginx(const CallContext& ctx, const std::string& panel_url,
                             const std::string& email);

  // Security settings.
  void GetLoginProtection(http::Context& c);
  void UpdateLoginProtection(http::Context& c);
  void GetIPWhitelist(http::Context& c);
  void UpdateIPWhitelist(http::Context& c);
  void GetDefaultLocalePublic(http::Context& c);
  // The administrator's and the public read.
  void GetPasswordPolicy(http::Context& c);
  void UpdatePasswordPolicy(http::Context& c);
  void GetMaintenanceMode(http::Context& c);
  void UpdateMaintenanceMode(http::Context& c);

  // DNS defaults.
  void GetDNSSettings(http::Context& c);
  void UpdateDNSSettings(http::Context& c);

  // Operating-system settings of a chosen or the default server.
  void GetServerInfo(http::Context& c);
  void SetTimezone(http::Context& c);
  void SetHostname(http::Context& c);
  void GetWebConfig(http::Context& c);
  void UpdateWebConfig(http::Context& c);
  void GetSecurityConfig(http::Context& c);
  void UpdateSSHConfig(http::Context& c);
  void UpdateUnattendedUpgrades(http::Context& c);
  void GetMySQLRemote(http::Context& c);
  void UpdateMySQLRemote(http::Context& c);

  // PHP versions.
  void InstallPHPVersion(http::Context& c);
  void GetPHPInstallJob(http::Context& c);
  void GetAvailablePHPVersions(http::Context& c);
  void GetPHPModules(http::Context& c);
  void RemovePHPVersion(http::Context& c);
  // One target after the other; the job's record follows each.
  void runPHPInstall(const CallContext& ctx, const std::string& id, const std::string& version,
                     const std::vector<PHPInstallTarget>& targets);

  // Mail server settings.
  void GetMailSettings(http::Context& c);
  void UpdateMailSettings(http::Context& c);
  void GetRBLConfig(http::Context& c);
  void UpdateRBLConfig(http::Context& c);
  // The four service flags to the gateway, in a job.
  void pushMailServices();
  // The three thresholds (body, else stored, else default) to the gateway.
  void pushRspamdActions(const CallContext& ctx, const std::map<std::string, std::string>& body);

  // Log forwarding.
  void GetLogForwarding(http::Context& c);
  void UpdateLogForwarding(http::Context& c);
  void TestLogForwarding(http::Context& c);

  // Backup target settings.
  void GetBackupSettings(http::Context& c);
  void UpdateBackupSettings(http::Context& c);
  void TestBackupConnection(http::Context& c);
  // The clear text of a stored secret; a value that does not decrypt (one
  // stored in clear) as it stands.
  std::string decryptBackupSetting(std::string_view stored) const;

 private:
  // Starts reconfigurePanelNginx as a job; a refused start is logged.
  void start_panel_host_run(std::string panel_url, std::string email);

  // The client for a server_id text (empty: the default server, else 503
  // "Kein Agent verbunden"); nullptr once answered.
  std::shared_ptr<agent::Client> resolveAgentByID(http::Context& c, std::string_view id);
  // The default server's client, else 503 with no_agent; nullptr once answered.
  std::shared_ptr<agent::Client> defaultAgent(http::Context& c, std::string_view no_agent);

  template <class Request>
  void setServerValue(http::Context& c, std::string Request::*value, const ValueWrite& w);
  std::optional<models::LogForwardingConfig> bindLogForwarding(http::Context& c);
  void updateGatewaySRS(const std::map<std::string, std::string>& body);
  void pushInboundWhitelist(const CallContext& ctx, const std::map<std::string, std::string>& body);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  // Weak: the jobs hold this handler, and the lifecycle holds the jobs.
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  crypto::Key key_;
  services::TLSRegistry registry_;
  CORSRefresh refresh_cors_;
  services::Clock clock_;
  std::shared_ptr<PHPInstallJobs> php_jobs_;
};

}  // namespace zorvik::handlers
