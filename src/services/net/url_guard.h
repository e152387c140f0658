#pragma once
// Requests the panel sends to URLs that users gave it (webhook endpoints,
// uptime alerts) must not reach the panel host or internal networks: the
// URL is checked when saved, and every connection is checked again at
// connect time, redirects included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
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
  // Private ranges (10/8, 172.16/12, 192.168/16, unique local) pass: an
  // administrator's source on the hoster's own network. Loopback,
  // link-local, the cloud metadata addresses and the rest stay refused.
  bool private_ok = false;
};

// disallowedIP under the guard's policy (private_ok).
bool disallowedIP(std::string_view ip, const URLGuard& guard);

// The form (http or https with a host) and the host's addresses; a name
// that does not resolve is accepted (the connect-time check still holds)
// unless the guard says otherwise.
Status ValidateExternalURL(std::string_view url, const URLGuard& guard = {});

// One address of host to dial on port, refused (kURLInternal, kForbidden)
// when any address of the name, or the literal itself, is one the rules
// forbid and "address:port" is not let through; a lookup failure is an
// error.
Result<std::string> CheckedAddress(const std::string& host, const std::string& port,
                                   const URLGuard& guard);

// A monitoring request: redirects followed by hand, each hop's address
// checked (when check_addresses) and pinned, so the name is not resolved
// twice.
struct ProbeRequest {
  std::string method = "GET";  // "HEAD" sends no body
  std::vector<std::pair<std::string, std::string>> headers;
  int max_requests = 5;    // one more redirect fails with "too many redirects"
  // Bytes of the final body kept; the transfer ends past them. A
  // redirect's body is read to its end and dropped, whatever the limit.
  size_t body_limit = 0;
  bool check_addresses = true;
  bool follow_redirects = true;  // false: a 3xx answer is the answer
  std::string ca_file;           // PEM bundle trusted instead of the system store
};

struct ProbeResponse {
  long status = 0;
  std::string body;  // at most body_limit; what arrived before a read error
  std::chrono::steady_clock::time_point headers_at;  // the final answer's
};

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
  // Bounded by the context (and the client's timeout per request). A
  // refused hop fails with exactly kURLInternal, kind kForbidden, before
  // any connection to it; no answer at all fails with the transport's text.
  Result<ProbeResponse> Probe(const CallContext& ctx, const std::string& url,
                              const ProbeRequest& req) const;

  // Where a download's body goes, piece by piece as it arrives, with the
  // final answer's status; an error ends the transfer and is its result.
  using BodySink = std::function<Status(long status, std::string_view piece)>;
  // Told once, before the first piece of the final answer, its status and
  // declared Content-Length (-1 when none); an error ends the transfer.
  using HeadSink = std::function<Status(long status, int64_t content_length)>;
  // A GET whose final body goes to sink and is held nowhere, so its size
  // has no bound here. Bounded by the context and the client's timeout;
  // redirects followed, each connection checked. The status, or an error
  // whose text names the URL without its query (which may carry a
  // credential); a refused address holds kURLInternal, kind kForbidden.
  Result<long> Download(const CallContext& ctx, const std::string& url, const Headers& headers,
                        const BodySink& sink, const HeadSink& head = {}) const;

 private:
  struct Shared;  // the connection cache and its locks
  std::chrono::seconds timeout_;
  URLGuard guard_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace zorvik::services
