#pragma once
// Requests the panel sends to URLs that users gave it (webhook endpoints,
// uptime alerts) must not reach the panel host or internal networks: the
// URL is checked when saved, and every connection is checked again at
// connect time, redirects included.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zorvik::services {

inline constexpr std::string_view kURLInvalid = "URL ungültig — nur http/https erlaubt";
inline constexpr std::string_view kURLInternal = "URL zeigt auf eine interne/private Adresse";

// Every range of the special-purpose address registries that is not
// globally reachable (loopback, private, shared, link-local, documentation,
// benchmarking, reserved, unique local ...), multicast, and text that is no
// IP address; an IPv6 form that carries an IPv4 address (mapped,
// compatible, NAT64, 6to4) is judged by that address.
bool disallowedIP(std::string_view ip);

// What tests replace: the name lookup and addresses let through despite
// the rules (a receiver on loopback). Production leaves both empty.
struct URLGuard {
  // All addresses of a name; empty: the system resolver with a 5 s limit.
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup;
  // "address:port" pairs both checks let through.
  std::vector<std::string> allowed;
  // For an address another host connects to (an agent), where no
  // connect-time check of ours follows: a name that does not resolve here
  // is refused instead of accepted.
  bool refuse_unresolved = false;
};

// The form (http or https with a host) and the host's addresses; a name
// that does not resolve is accepted (the connect-time check still holds)
// unless the guard says otherwise.
Status ValidateExternalURL(std::string_view url, const URLGuard& guard = {});

struct ExternalResponse {
  long status = 0;
  std::string body;  // at most the limit asked for
};

// An HTTP client whose every connection passes the address check before
// it is made; no proxy, at most 10 redirects, one overall time limit per
// request. Its requests share one cache of kept-alive connections (at most
// 10, none idle longer than 30 s); a kept connection passed the check when
// it was opened. Safe to use from many tasks at once.
class SafeExternalClient {
 public:
  explicit SafeExternalClient(std::chrono::seconds timeout, URLGuard guard = {});
  ~SafeExternalClient();
  SafeExternalClient(const SafeExternalClient&) = delete;
  SafeExternalClient& operator=(const SafeExternalClient&) = delete;

  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A refused address fails with a text that holds kURLInternal.
  Result<ExternalResponse> Post(const std::string& url, std::string_view body,
                                const Headers& headers, size_t body_limit) const;

 private:
  struct Shared;  // the connection cache and its locks
  std::chrono::seconds timeout_;
  URLGuard guard_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace zorvik::services
