#pragma once
// The administrator's panel-wide settings: the general settings with their
// follow-ups (CORS origins, the panel host's vhost and certificate, the mail
// host name), the panel host certificate, the security settings and the DNS
// defaults. The per-server settings and log forwarding join this handler.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "crypto/crypto.h"
#include "services/tls_registry.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services

namespace zorvik::handlers {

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

 private:
  // Starts reconfigurePanelNginx as a job; a refused start is logged.
  void start_panel_host_run(std::string panel_url, std::string email);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  // Weak: the jobs hold this handler, and the lifecycle holds the jobs.
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  crypto::Key key_;
  services::TLSRegistry registry_;
  CORSRefresh refresh_cors_;
};

}  // namespace zorvik::handlers
