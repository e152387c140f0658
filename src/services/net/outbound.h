#pragma once
// Where the checks that leave the panel go: the public resolvers that the
// certificate preflight asks, the address a TLS probe of (host, port)
// really dials, and the address policy of requests to the WordPress import
// sources, read when the importer is built. Production uses the defaults; a test points its own
// services' object at loopback stand-ins. Readers take a copy per call.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acme/dns_client.h"
#include "services/net/url_guard.h"

namespace zorvik::services {

// (host, port) -> where to connect instead; empty: where it is given.
using AddressMap =
    std::function<std::pair<std::string, std::string>(std::string_view host, std::string_view port)>;

class Outbound {
 public:
  std::vector<acme::DNSServer> public_resolvers() const {
    std::lock_guard lock(mu_);
    return resolvers_;
  }
  void set_public_resolvers(std::vector<acme::DNSServer> servers) {
    std::lock_guard lock(mu_);
    resolvers_ = std::move(servers);
  }
  AddressMap probe_dialer() const {
    std::lock_guard lock(mu_);
    return dialer_;
  }
  void set_probe_dialer(AddressMap dialer) {
    std::lock_guard lock(mu_);
    dialer_ = std::move(dialer);
  }
  URLGuard import_source_guard() const {
    std::lock_guard lock(mu_);
    return import_guard_;
  }
  void set_import_source_guard(URLGuard guard) {
    std::lock_guard lock(mu_);
    import_guard_ = std::move(guard);
  }
  // The policy for the hosts of customers' backup targets.
  URLGuard backup_target_guard() const {
    std::lock_guard lock(mu_);
    return backup_guard_;
  }
  void set_backup_target_guard(URLGuard guard) {
    std::lock_guard lock(mu_);
    backup_guard_ = std::move(guard);
  }
  // The address policy of the administrator's own AI endpoint, read when
  // its handler is built.
  URLGuard ai_endpoint_guard() const {
    std::lock_guard lock(mu_);
    return ai_guard_;
  }
  void set_ai_endpoint_guard(URLGuard guard) {
    std::lock_guard lock(mu_);
    ai_guard_ = std::move(guard);
  }

 private:
  mutable std::mutex mu_;
  std::vector<acme::DNSServer> resolvers_ = acme::DefaultPublicResolvers();
  AddressMap dialer_;
  URLGuard import_guard_;
  URLGuard backup_guard_;
  URLGuard ai_guard_;
};

}  // namespace zorvik::services
