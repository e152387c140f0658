#pragma once
// The daily certificate renewal: domains whose recorded expiry is less than
// 30 days away get their certificate again (HTTP-01 once per certificate,
// DNS-01 for wildcards), then the new expiry, the vhost, mail SNI and the
// customer's "ssl_renewed"; Let's Encrypt registry rows that belong to no
// domain (the "mail." hosts) are renewed at the server that holds them.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::models {
struct Domain;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

struct Services;

// The agent that serves a domain's web traffic: its site's server, else the
// first web server. A site whose server cannot be had gets none (after a
// warning): another server does not host it.
std::shared_ptr<agent::Client> webAgentForDomain(db::Executor& db, const agent::Resolver* resolver,
                                                 const models::Domain& d);

// The names of one domain's certificate as issuance chooses them: the
// certificate's (ASCII) name first, then the further names that passed
// their DNS check.
struct CertNames {
  std::string primary;
  std::vector<std::string> aliases;
};
// An error when the certificate cannot be asked for now (preflight, no
// public address).
using CertNameBuilder =
    std::function<Result<CertNames>(const CallContext& ctx, const models::Domain& d)>;

struct SSLRenewalOptions {
  std::chrono::seconds first_delay{120};
  std::chrono::seconds period{24 * 3600};
  std::chrono::seconds window{30 * 24 * 3600};  // renew when the expiry is closer
  std::string panel_base_url;                    // PANEL_BASE_URL, for the reconcile
};

class SSLRenewalWorker {
 public:
  // Holds the services by reference: the notifier is published after the
  // worker starts.
  SSLRenewalWorker(std::shared_ptr<const Services> s, crypto::Key key, CertNameBuilder names,
                   SSLRenewalOptions options = {});

  // One pass.
  void renewSSLCertificates(const CallContext& ctx) const;

  // The web agent of a domain: its site's server, else the first web
  // server; none for a site whose server cannot be had.
  std::shared_ptr<agent::Client> agentForDomainRenewal(const models::Domain& d) const;
  // The renewed certificate from the web agent to the domain's one mail
  // agent. Only logs.
  void pushRenewedMailSNI(const CallContext& ctx, const agent::Client& web,
                          const models::Domain& d) const;

 private:
  struct Group;
  void renewDomains(const CallContext& ctx) const;
  void renewHTTP01(const CallContext& ctx, const Group& g) const;
  void renewWildcard(const CallContext& ctx, const models::Domain& d,
                     const std::shared_ptr<agent::Client>& web, const std::string& email) const;
  void afterRenewal(const CallContext& ctx, const models::Domain& d, const agent::Client& web,
                    bool reconfigure) const;
  bool renewRegistryRows(const CallContext& ctx) const;
  void pushMailHostSNI(const CallContext& ctx, const agent::Client& web,
                       const std::string& host) const;
  void setLastError(const std::string& name, const std::string& text) const;

  const std::shared_ptr<const Services> svc_;
  crypto::Key key_;
  CertNameBuilder names_;
  SSLRenewalOptions opt_;
};

// The worker as a component of the lifecycle (the caller leaves it out in
// demo mode).
std::shared_ptr<SSLRenewalWorker> StartSSLRenewalWorker(std::shared_ptr<const Services> s, crypto::Key key,
                                                        CertNameBuilder names,
                                                        SSLRenewalOptions options = {});

}  // namespace zorvik::services
