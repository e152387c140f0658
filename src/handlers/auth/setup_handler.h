#pragma once
// First-run setup: whether the panel still needs it, the creation of the
// first administrator with the panel's basic settings, the follow-ups on
// the panel host (its public addresses, its name and certificate, the mail
// host name), and the recovery routes that relay to the panel host's agent.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "services/tls/tls_registry.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services

namespace zorvik::handlers {

class CORSOrigins;

// No user with the role "admin" exists (active or not); a failed count
// means not needed.
bool needsSetup(db::Executor& db);

// One network interface of this host and its addresses ("203.0.113.5/24"
// or a plain address); failed when its addresses could not be read.
struct HostInterface {
  std::string name;
  std::vector<std::string> addresses;
  bool failed = false;
};
using HostInterfaces = std::function<Result<std::vector<HostInterface>>()>;
// The interfaces of the host that runs this process (getifaddrs).
Result<std::vector<HostInterface>> ListHostInterfaces();

// The canonical text of a public address of an interface entry; nullopt for
// an entry without an address, a loopback, link-local or private one.
std::optional<std::string> PublicAddress(std::string_view entry);

// The agent's side of a recovery route.
struct RecoveryCall {
  std::string_view method;  // "POST" relays the body, "GET" sends none
  std::string_view path;
};

struct SetupHandlerOptions {
  bool demo_mode = false;
  config::Getenv getenv;  // DEMO_RESET_MINUTES
  // Refreshed when the completion writes panel_url.
  std::shared_ptr<CORSOrigins> cors;
  crypto::Key enc_key;  // the sealed credential settings of the certificate request
  HostInterfaces interfaces = ListHostInterfaces;
};

class SetupHandler : public std::enable_shared_from_this<SetupHandler> {
 public:
  SetupHandler(const services::Services& services, SetupHandlerOptions options);

  void Status(http::Context& c);
  // Behind SetupGuard. Completions that pass the guard together are
  // serialised in the database: one creates the administrator, the others
  // get the guard's own 403.
  void Complete(http::Context& c);

  // The recovery routes, each with its agent call: the body relayed as it
  // came, the agent's JSON object answered as the whole body.
  void recoveryProxy(http::Context& c, RecoveryCall call);

  // The detached follow-ups of a completion; each runs on a context of its
  // own and only logs or records its outcome.
  // Registers the host's public addresses in the IP pool.
  void autoDetectIPs();
  // The panel's vhost, then (when asked for) its certificate.
  void reconfigurePanelDomain(const CallContext& ctx, const std::string& panel_url,
                              const std::string& email, bool with_certificate);
  // The mail host's certificate and mail configuration.
  void setupMailHostname(const CallContext& ctx, const std::string& mail_hostname,
                         const std::string& email);

 private:
  void start_ip_detection();
  void start_followups(std::string panel_url, std::string mail_hostname, std::string email,
                       bool with_certificate);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<agent::Resolver> resolver_;
  // Weak: the jobs hold this handler, and the lifecycle holds the jobs.
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  services::TLSRegistry registry_;
  SetupHandlerOptions opt_;
};

}  // namespace zorvik::handlers
