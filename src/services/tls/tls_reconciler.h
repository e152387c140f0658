#pragma once
// Hands the certificates of the registry to the mail and FTP services: every
// mail server gets the complete list of certificate names (SNI), every web
// server the one certificate its FTP service presents. Each reconcile sends
// the whole state, so the last one to reach an agent decides and the next
// one repairs a missed push.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/call_context.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::models {
struct Domain;
}

namespace zorvik::services {

class Settings;

struct FTPCertChoice {
  std::string cert_path;
  std::string key_path;
  std::string host;  // the name it was chosen for; empty for the fallback
};

class TLSReconciler {
 public:
  // resolver may be null for FTPTLSHost; panel_base_url is PANEL_BASE_URL
  // as set in the environment (empty when unset); settings gives panel_url.
  TLSReconciler(std::shared_ptr<db::Executor> db, std::shared_ptr<agent::Resolver> resolver,
                std::shared_ptr<Settings> settings, std::string panel_base_url)
      : db_(std::move(db)),
        resolver_(std::move(resolver)),
        settings_(std::move(settings)),
        panel_base_url_(std::move(panel_base_url)) {}

  // The mail SNI reconcile, then the FTP TLS reconcile; failures are logged.
  void ReconcileAll(const CallContext& ctx) const;
  FTPCertChoice chooseFTPCert(uint64_t server_id) const;
  // The host name of the panel's URL, empty when there is none.
  std::string panelHost() const;

 private:
  void reconcileMailSNI(const CallContext& ctx) const;
  void reconcileFTPTLS(const CallContext& ctx) const;

  std::shared_ptr<db::Executor> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<Settings> settings_;
  std::string panel_base_url_;
};

// The host name the FTP certificate of the server (0: the first web server)
// is valid for; empty for the fallback. Calls no agent.
std::string FTPTLSHost(const TLSReconciler& r, db::Executor& db, uint64_t server_id);

// The one agent for the mail questions of a domain: its own mail server,
// else the first server with a mail role, else the mail gateway; null
// without a resolver or when none can be had.
std::shared_ptr<agent::Client> mailAgentForDomain(const agent::Resolver* resolver,
                                                  const models::Domain& d);
// The agents that must present the domain's certificate for its mail: the
// mail gateway, then the domain's own mail server when that is another
// one. A split layout gets both, a domain on the gateway one.
std::vector<std::shared_ptr<agent::Client>> mailSNIAgents(const agent::Resolver* resolver,
                                                          const models::Domain& d);

}  // namespace zorvik::services
