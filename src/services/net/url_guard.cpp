/*
 * Sends HTTP requests to outside URLs and refuses destinations in a table of special-purpose
 * address ranges. An address becomes 16 bytes, IPv4 in mapped form, and the first range that
 * contains it decides. ValidateExternalURL and CheckedAddress judge a host before a request;
 * open_socket judges the address curl is about to connect to, which also covers redirects. Probe
 * follows redirects by hand with a fresh handle per hop, while Post and Download let curl follow
 * them and share a connection cache per client. The callbacks leave their findings in Transfer and
 * SinkTransfer, read once the transfer has ended.
 */
#include "services/net/url_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/client.h"
#include "base/no_block.h"
#include "base/text.h"

namespace zorvik::services {

namespace {

// What a refused range means for an address inside it.
enum class Inside {
  // Final for the address, unless the range is marked is_private and the guard has private_ok.
  kRefused,
  kEmbedsV4,  // judged by the IPv4 address it carries at v4_at
};

// One line of the table as written. v4_at is the byte offset of the embedded IPv4 address and
// counts only with kEmbedsV4: 12 for a /96 prefix, 2 for 2002::/16, where the address follows the
// first two bytes.
struct Range {
  const char* cidr;  // IPv4 ranges are matched as IPv4-mapped IPv6
  Inside inside = Inside::kRefused;
  int v4_at = 0;
  bool is_private = false;  // passes a guard with private_ok
};

// The IANA IPv4 and IPv6 special-purpose address registries, every range
// that is not globally reachable, plus multicast; the forms that carry an
// IPv4 address are judged by that address.
constexpr Range kRanges[] = {
    // Cloud metadata services inside ranges that may pass; first, so that
    // they are judged before their range.
    {"fd00:ec2::254/128"},   // metadata (IPv6)
    {"0.0.0.0/8"},           // this network
    {"10.0.0.0/8", Inside::kRefused, 0, true},  // private
    {"100.64.0.0/10"},       // shared address space (carrier NAT, cloud metadata)
    {"127.0.0.0/8"},         // loopback
    {"169.254.0.0/16"},      // link-local
    {"172.16.0.0/12", Inside::kRefused, 0, true},  // private
    {"192.0.0.0/24"},        // IETF protocol assignments
    {"192.0.2.0/24"},        // documentation
    {"192.88.99.0/24"},      // 6to4 relay anycast
    {"192.168.0.0/16", Inside::kRefused, 0, true},  // private
    {"198.18.0.0/15"},       // benchmarking
    {"198.51.100.0/24"},     // documentation
    {"203.0.113.0/24"},      // documentation
    {"224.0.0.0/4"},         // multicast
    {"240.0.0.0/4"},         // reserved, limited broadcast
    {"::/96", Inside::kEmbedsV4, 12},             // unspecified, loopback, IPv4-compatible
    {"::ffff:0:0:0/96", Inside::kEmbedsV4, 12},   // IPv4-translated
    {"64:ff9b::/96", Inside::kEmbedsV4, 12},      // IPv4/IPv6 translation
    {"64:ff9b:1::/48"},                           // local-use translation
    {"100::/64"},                                 // discard-only
    {"2001::/23"},                                // IETF protocol assignments, Teredo
    {"2001:db8::/32"},                            // documentation
    {"2002::/16", Inside::kEmbedsV4, 2},          // 6to4
    {"3fff::/20"},                                // documentation
    {"5f00::/16"},                                // segment routing
    {"fc00::/7", Inside::kRefused, 0, true},       // unique local
    {"fe80::/10"},                                // link-local
    {"fec0::/10"},                                // site-local
    {"ff00::/8"},                                 // multicast
};

struct Prefix {
  uint8_t bytes[16] = {};
  int bits = 0;
  Inside inside = Inside::kRefused;
  int v4_at = 0;
  bool is_private = false;
};

// Writes ::ffff:a.b.c.d: ten zero bytes, two of 0xFF, then the address. Both families can then be
// compared with one table.
void mapV4(const uint8_t v4[4], uint8_t out[16]) {
  std::memset(out, 0, 10);
  out[10] = out[11] = 0xFF;
  std::memcpy(out + 12, v4, 4);
}

// The table in binary form, parsed once; a line that does not parse is a
// defect that stops every address rather than none.
const std::vector<Prefix>& prefixes() {
  static const std::vector<Prefix> out = [] {
    std::vector<Prefix> v;
    for (const Range& r : kRanges) {
      const std::string_view cidr(r.cidr);
      const size_t slash = cidr.find('/');
      const std::string addr(cidr.substr(0, slash));
      Prefix p{.inside = r.inside, .v4_at = r.v4_at, .is_private = r.is_private};
      p.bits = std::stoi(std::string(cidr.substr(slash + 1)));
      uint8_t v4[4];
      // IPv4 is tried first because its prefix length has to be shifted by the 96 bits that mapV4
      // puts in front.
      if (inet_pton(AF_INET, addr.c_str(), v4) == 1) {
        mapV4(v4, p.bytes);
        p.bits += 96;
      } else if (inet_pton(AF_INET6, addr.c_str(), p.bytes) != 1) {
        p.bits = 0;  // matches everything: refuses all
      }
      v.push_back(p);
    }
    return v;
  }();
  return out;
}

bool inPrefix(const uint8_t a[16], const Prefix& p) {
  const int whole = p.bits / 8;
  if (std::memcmp(a, p.bytes, static_cast<size_t>(whole)) != 0) return false;
  const int rest = p.bits % 8;
  // This return also keeps a /128 prefix from reading a seventeenth byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (p.bytes[whole] & mask);
}

// An IPv4 address arrives here in its mapped form.
bool refused16(const uint8_t a[16], bool private_ok, int depth = 0) {
  // The first matching range decides, so the order of kRanges matters. The metadata address stands
  // before fc00::/7 and carries no is_private; placed after it, a guard with private_ok would let
  // it through.
  for (const Prefix& p : prefixes()) {
    if (!inPrefix(a, p)) continue;
    if (p.inside == Inside::kRefused) return !(private_ok && p.is_private);
    // One level of embedding is unpacked; a further one is refused, which also bounds the
    // recursion.
    if (depth > 0) return true;
    uint8_t mapped[16];
    mapV4(a + p.v4_at, mapped);
    return refused16(mapped, private_ok, depth + 1);
  }
  return false;
}

// Takes the bare form; an IPv6 address in brackets is not recognised.
bool is_ip_literal(const std::string& host) {
  uint8_t buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Every address of host within 5 s; a lookup that takes longer is given up.
Result<std::vector<std::string>> system_lookup(const std::string& host) {
  addrinfo hints{};
  // Both families are wanted, since a name is judged by its whole answer. Naming the socket type
  // keeps an address from being listed once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  // Started in the background because plain getaddrinfo offers no time limit. req and hints live
  // on this stack frame, so the function must not return on a timeout while the lookup is still
  // using them.
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  const timespec limit{5, 0};
  int rc = gai_suspend(list, 1, &limit);
  if (rc == EAI_AGAIN && gai_error(&req) == EAI_INPROGRESS) {
    gai_cancel(&req);
    // A lookup that cannot be cancelled still writes into req: wait for it.
    while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return fail("lookup " + host + ": i/o timeout", ErrorKind::kTimeout);
  }
  if (int err = gai_error(&req); err != 0) {
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return fail(std::string("lookup ") + host + ": " + gai_strerror(err));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = req.ar_result; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(req.ar_result);
  return out;
}

// One request's state for the callbacks.
struct Transfer {
  // Null means that connections are opened without an address check.
  const URLGuard* guard = nullptr;
  std::string refused;  // "ip:port" of a connection the guard stopped
  std::string body;
  // Most bytes that write_body keeps in body.
  size_t limit = 0;
  bool truncated = false;
  // Set where redirects are followed by hand: a 3xx answer's body is read
  // to its end and dropped, as the next hop is known only then.
  CURL* hops = nullptr;
};

// False when hops is null, so a 3xx body is then kept like any other.
bool redirecting(const Transfer& t) {
  long status = 0;
  return t.hops && curl_easy_getinfo(t.hops, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status >= 300 && status < 400;
}

// curl calls this for a new connection, after it has resolved the name, so the address judged is
// the one about to be dialled. This catches a name that resolved to something harmless in an
// earlier check and a redirect to an internal host. A reused connection does not come here again.
curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (address->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
    inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    port = ntohs(sa->sin_port);
  } else if (address->family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    port = ntohs(sa->sin6_port);
  }
  // Built in the form that the guard's allowed list is compared with: "ip:port", with IPv6 in
  // brackets.
  const std::string hostport =
      (address->family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" +
      std::to_string(port);
  if (!t->guard) return ::socket(address->family, address->socktype, address->protocol);
  const bool allowed = std::find(t->guard->allowed.begin(), t->guard->allowed.end(), hostport) !=
                       t->guard->allowed.end();
  // An exact entry in allowed overrides the range table for this one port. A family other than
  // IPv4 and IPv6 leaves ip empty, which disallowedIP refuses.
  if (!allowed && disallowedIP(ip, *t->guard)) {
    // Returning CURL_SOCKET_BAD shows up as an ordinary connect failure; refused lets the caller
    // tell the guard's decision from a dead host. It is read only after the transfer has failed.
    t->refused = hostport;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

size_t write_body(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (redirecting(*t)) return len;
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
  // held, a piece of 5 has room for 2: those are kept, truncated is set and curl stops with
  // CURLE_WRITE_ERROR. A body of exactly 10 bytes is not marked truncated.
  const size_t room = t->limit - std::min(t->limit, t->body.size());
  t->body.append(data, std::min(room, len));
  if (len > room) {
    // Enough read: ending the transfer here keeps memory flat.
    t->truncated = true;
    return 0;
  }
  return len;
}

// Headers of every answer arrive here; the blank line ends one.
size_t on_header(char* data, size_t size, size_t n, void* userp) {
  // The callback gets one header line at a time, so a line of at most two bytes that starts with
  // CR or LF is the end of a header block. A later block overwrites the time, which leaves that of
  // the last one. The full length must be returned, or curl aborts.
  const size_t len = size * n;
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n'))
    *static_cast<std::chrono::steady_clock::time_point*>(userp) = std::chrono::steady_clock::now();
  return len;
}

int on_progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Probe and
  // Download translate into the context's reason.
  return static_cast<const CallContext*>(clientp)->done() ? 1 : 0;
}

// A textual match of host and port together: "::1" with "8080" is looked for as "[::1]:8080".
// Another port on the same host is not covered by that entry.
bool allowed_pair(const URLGuard& guard, const std::string& host, const std::string& port) {
  const std::string hostport =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  return std::find(guard.allowed.begin(), guard.allowed.end(), hostport) != guard.allowed.end();
}

// A download's body on its way to the caller's sink.
struct SinkTransfer {
  // Needed to ask curl for the status and length from within the write callback. The sinks are
  // borrowed from Download's caller, and failed carries a sink's own error past curl.
  CURL* handle = nullptr;
  const SafeExternalClient::BodySink* sink = nullptr;
  const SafeExternalClient::HeadSink* head = nullptr;
  bool started = false;
  std::optional<Error> failed;
};

size_t write_sink(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<SinkTransfer*>(userp);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // The head sink is told status and length once, before the first piece, so it can turn the
  // answer down before any body reaches the body sink.
  if (!t->started) {
    t->started = true;
    if (t->head && *t->head) {
      // Stays -1 when the server names no length, as with a chunked answer.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
      if (auto st = (*t->head)(status, int64_t(length)); !st) {
        t->failed = st.error();
        return 0;
      }
    }
  }
  if (auto st = (*t->sink)(status, std::string_view(data, len)); !st) {
    // curl knows only that the write failed; the sink's error is stored here so that Download can
    // return it unchanged.
    t->failed = st.error();
    return 0;
  }
  return len;
}

// The URL as an error text may show it: no user information, query or
// fragment, where a credential may travel.
std::string redacted(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return url.substr(0, url.find_first_of("?#@"));
  boost::urls::url out(*u);
  out.remove_userinfo();
  out.remove_query();
  out.remove_fragment();
  return std::string(out.buffer());
}

// The client's time limit in milliseconds, cut to what is left of the
// context's deadline.
long limit_ms(std::chrono::seconds timeout, const CallContext& ctx) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
  if (ctx.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *ctx.deadline - std::chrono::steady_clock::now());
    // At least 1 ms, because curl reads 0 as no limit at all. With a timeout of 30 s and 12 s left
    // the result is 12000; with a deadline already past it is 1, and the transfer times out almost
    // at once.
    limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
  }
  return long(limit.count());
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Result<Slist> header_list(const std::vector<std::pair<std::string, std::string>>& headers) {
  Slist list;
  for (const auto& [k, v] : headers) {
    curl_slist* next = curl_slist_append(list.get(), (k + ": " + v).c_str());
    // When appending fails curl leaves the old list alone, and list still owns and frees it.
    if (!next) return fail("create request: header list");
    (void)list.release();
    // After the first header curl returns the same head it was given. Without the release above,
    // reset would free the list that next points to.
    list.reset(next);
  }
  return list;
}

// What every guarded request sets: http(s) only, never a proxy (the check
// must see the real destination), one time limit, the connect-time check.
void common_options(CURL* c, Transfer& t, const Slist& headers, long ms, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The empty proxy and the "*" keep curl from picking up proxy settings from the environment.
  // Through a proxy, open_socket would see the proxy's address and not the target's.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // Keeps curl from using signals for its timeouts, which would disturb other threads of the
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  // curl stores bare pointers to t, the header list and errbuf, so the caller must keep them in
  // place while the transfer runs.
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

}  // namespace

namespace {

bool disallowed(std::string_view ip, bool private_ok) {
  const std::string s(ip);
  uint8_t a[16];
  if (uint8_t v4[4]; inet_pton(AF_INET, s.c_str(), v4) == 1) {
    mapV4(v4, a);
    return refused16(a, private_ok);
  }
  if (inet_pton(AF_INET6, s.c_str(), a) == 1) return refused16(a, private_ok);
  return true;
}

}  // namespace

// The strict form: with no guard to allow them, private ranges are refused too.
bool disallowedIP(std::string_view ip) { return disallowed(ip, false); }

bool disallowedIP(std::string_view ip, const URLGuard& guard) {
  return disallowed(ip, guard.private_ok);
}

// Judges a URL before it is stored or requested. A literal host is checked directly and a name by
// its looked-up addresses, any one of which can refuse it. The verdict holds for this moment only,
// since a name may resolve differently later.
Status ValidateExternalURL(std::string_view url, const URLGuard& guard) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return fail(std::string(kURLInvalid), ErrorKind::kInvalid);
  const std::string scheme = text::to_lower_ascii(u->scheme());
  const std::string host(u->host_address());
  if ((scheme != "http" && scheme != "https") || host.empty())
    return fail(std::string(kURLInvalid), ErrorKind::kInvalid);
  if (u->host_type() == boost::urls::host_type::ipv4 ||
      u->host_type() == boost::urls::host_type::ipv6 || is_ip_literal(host)) {
    const std::string port =
        u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
    const std::string hostport =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    const bool allowed =
        std::find(guard.allowed.begin(), guard.allowed.end(), hostport) != guard.allowed.end();
    if (!allowed && disallowedIP(host, guard))
      return fail(std::string(kURLInternal), ErrorKind::kForbidden);
    return {};
  }
  // A bracketed address of a future IP version cannot be held against the table.
  if (u->host_type() == boost::urls::host_type::ipvfuture)
    return fail(std::string(kURLInternal), ErrorKind::kForbidden);
  // The guard's own lookup, when set, takes the place of the system resolver.
  auto addrs = guard.lookup ? guard.lookup(host) : system_lookup(host);
  if (!addrs) {
    if (guard.refuse_unresolved) return fail(addrs.error());
    return {};  // the connect-time check still guards the request
  }
  for (const auto& a : *addrs)
    if (disallowedIP(a, guard)) return fail(std::string(kURLInternal), ErrorKind::kForbidden);
  return {};
}

// Returns one address that the caller is to dial itself, so unlike ValidateExternalURL it treats a
// failed or empty lookup as an error. A name with one public and one private address is refused as
// a whole, not narrowed to the public one, unless the guard lets the private one pass.
Result<std::string> CheckedAddress(const std::string& host, const std::string& port,
                                   const URLGuard& guard) {
  const auto refused = [] { return fail(std::string(kURLInternal), ErrorKind::kForbidden); };
  if (is_ip_literal(host)) {
    if (!allowed_pair(guard, host, port) && disallowedIP(host, guard)) return refused();
    return host;
  }
  auto addrs = guard.lookup ? guard.lookup(host) : system_lookup(host);
  if (!addrs) return fail(addrs.error());
  if (addrs->empty()) return fail("lookup " + host + ": no such host");
  for (const auto& a : *addrs)
    if (!allowed_pair(guard, a, port) && disallowedIP(a, guard)) return refused();
  return addrs->front();
}

// Holds curl's share handle, whose connection cache lets Post and Download reuse connections
// between calls. Probe does not attach to it, so a connection it opened without an address check
// cannot be picked up by a guarded request.
struct SafeExternalClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    // Without a share handle the client still works; Post and Download test for null and then run
    // without the shared cache.
    if (!share) return;
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* self) {
          static_cast<Shared*>(self)->locks[d].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* self) {
          static_cast<Shared*>(self)->locks[d].unlock();
        });
    // The lock callbacks get this pointer and pick the mutex by the kind of data, so the object
    // has to stay at one address.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() {
    // curl refuses to free a share that a handle is still attached to, so the client must outlive
    // its running requests. The mutexes are destroyed after this body, as the cleanup may still
    // lock them.
    if (share) curl_share_cleanup(share);
  }
};

SafeExternalClient::SafeExternalClient(std::chrono::seconds timeout, URLGuard guard)
    : timeout_(timeout), guard_(std::move(guard)) {
  // Must come before Shared is built, whose constructor already calls into curl and relies on its
  // global setup.
  agent::InitCurlOnce();
  shared_ = std::make_unique<Shared>();
}

// Defined here because Shared is a complete type only in this source, and a unique_ptr can delete
// only a complete type.
SafeExternalClient::~SafeExternalClient() = default;

// Sends body and returns the answer whatever its status. An answer longer than body_limit is cut
// to that length and still counts as a success.
Result<ExternalResponse> SafeExternalClient::Post(const std::string& url, std::string_view body,
                                                  const Headers& headers, size_t body_limit) const {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("create request: no handle");
  Transfer t{.guard = &guard_, .limit = body_limit};
  auto list = header_list(headers);
  if (!list) return fail(list.error());
  char errbuf[CURL_ERROR_SIZE] = {};
  const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
  CURL* c = h.get();
  common_options(c, t, *list, ms, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // curl does not copy the body, so the caller's bytes must stay valid until the transfer ends.
  // The explicit size is needed because a string_view has no terminating zero and may contain zero
  // bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // curl follows up to 10 redirects itself, and a new connection for a hop passes open_socket
  // again. By curl's default the POST becomes a GET on 301, 302 and 303.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (shared_->share) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 10L);
  // A connection idle for more than 30 s is not reused, since the far end may have dropped it.
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
  noblock::AssertMayBlock("outbound request");
  const CURLcode rc = curl_easy_perform(c);
  // A write error with truncated set is write_body stopping at the limit, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    if (!t.refused.empty())
      return fail(
          "Post " + text::quote(url) + ": dial tcp " + t.refused + ": " + std::string(kURLInternal),
          ErrorKind::kForbidden);
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail("Post " + text::quote(url) + ": " + detail, ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return ExternalResponse{.status = status, .body = std::move(t.body)};
}

// Makes one request per pass and returns the first answer that is not followed. The URL is parsed
// and its scheme checked again on each pass, so a redirect cannot lead to something other than
// http or https.
Result<ProbeResponse> SafeExternalClient::Probe(const CallContext& ctx, const std::string& url,
                                                const ProbeRequest& req) const {
  std::string current = url;
  for (int made = 0;; ++made) {
    auto u = boost::urls::parse_uri(current);
    if (!u) return fail(req.method + " " + text::quote(current) + ": invalid URL", ErrorKind::kInvalid);
    const std::string scheme = text::to_lower_ascii(u->scheme());
    const std::string host(u->host_address());
    if ((scheme != "http" && scheme != "https") || host.empty())
      return fail(req.method + " " + text::quote(current) + ": unsupported URL",
                  ErrorKind::kInvalid);
    // made counts the requests already sent. With max_requests at 1 the first URL is fetched, and
    // a redirect from it ends here on the second pass.
    if (made == req.max_requests)
      return fail(req.method + " " + text::quote(current) + ": too many redirects");
    const std::string port =
        u->has_port() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");

    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return fail("create request: no handle");
    CURL* c = h.get();
    // A 3xx answer that is not followed is the answer, its body with it.
    Transfer t{.guard = req.check_addresses ? &guard_ : nullptr,
               .limit = req.body_limit,
               .hops = req.follow_redirects ? c : nullptr};
    std::unique_ptr<curl_slist, SlistDeleter> pin;
    if (req.check_addresses) {
      noblock::AssertMayBlock("outbound lookup");
      auto addr = CheckedAddress(host, port, guard_);
      if (!addr) {
        // The guard's refusal keeps its own kind and text, so a caller can tell it from a lookup
        // that failed.
        if (addr.error().kind() == ErrorKind::kForbidden) return fail(addr.error());
        return fail(req.method + " " + text::quote(current) + ": " + addr.error().message(),
                    ErrorKind::kUnavailable);
      }
      // The checked address is the one dialled: no second lookup can differ.
      if (!is_ip_literal(host)) {
        const std::string to = addr->find(':') != std::string::npos ? "[" + *addr + "]" : *addr;
        // curl expects "host:port:address" with an IPv6 address in brackets, and then uses this
        // entry in place of a lookup. open_socket still checks the address when connecting.
        pin.reset(curl_slist_append(nullptr, (host + ":" + port + ":" + to).c_str()));
        if (!pin) return fail("create request: resolve list");
        curl_easy_setopt(c, CURLOPT_RESOLVE, pin.get());
      }
    }
    auto list = header_list(req.headers);
    if (!list) return fail(list.error());
    // Starts at zero on each pass, so that a time left by an earlier hop cannot make an unanswered
    // one look answered.
    std::chrono::steady_clock::time_point headers_at{};
    char errbuf[CURL_ERROR_SIZE] = {};
    common_options(c, t, *list, limit_ms(timeout_, ctx), errbuf);
    if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    // HEAD needs its own option: sent as a custom method, curl would wait for a body that does not
    // come.
    if (req.method == "HEAD")
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (req.method != "GET")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers_at);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
    noblock::AssertMayBlock("outbound request");
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A status alone may mean that the headers broke off after the first line; headers_at shows
    // that a header block was received to its end.
    const bool answered = status > 0 && headers_at != std::chrono::steady_clock::time_point{};
    if (rc != CURLE_OK && !answered) {
      if (!t.refused.empty()) return fail(std::string(kURLInternal), ErrorKind::kForbidden);
      const std::string detail = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(ctx.reason())
                                 : errbuf[0]                    ? std::string(errbuf)
                                                                : curl_easy_strerror(rc);
      return fail(req.method + " " + text::quote(current) + ": " + detail,
                  ErrorKind::kUnavailable);
    }
    char* next = nullptr;
    if (req.follow_redirects && status >= 300 && status < 400 &&
        curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      // curl resolves the Location header to an absolute URL, owned by the handle. It is copied
      // here because the handle is freed when this pass ends.
      current = next;
      continue;
    }
    // A read error after the headers keeps what was read.
    return ProbeResponse{.status = status, .body = std::move(t.body), .headers_at = headers_at};
  }
}

// Streams the answer to sink without holding it in memory and returns the final status. An HTTP
// error status is not a failure here: its body goes to the sink as well, which gets the status
// with each piece.
Result<long> SafeExternalClient::Download(const CallContext& ctx, const std::string& url,
                                          const Headers& headers, const BodySink& sink,
                                          const HeadSink& head) const {
  const std::string shown = "Get " + text::quote(redacted(url));
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return fail("create request: no handle");
  CURL* c = h.get();
  Transfer t{.guard = &guard_};
  SinkTransfer out{.handle = c, .sink = &sink, .head = &head};
  auto list = header_list(headers);
  if (!list) return fail(list.error());
  char errbuf[CURL_ERROR_SIZE] = {};
  common_options(c, t, *list, limit_ms(timeout_, ctx), errbuf);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Has to follow common_options, which installs write_body with t. As t has no limit set, its
  // zero would cut the transfer at the first byte. t still serves open_socket.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx);
  if (shared_->share) curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 10L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 30L);
  noblock::AssertMayBlock("outbound request");
  const CURLcode rc = curl_easy_perform(c);
  // Looked at before rc, because a sink that stops the transfer also makes curl report a write
  // error, which would hide the real cause.
  if (out.failed) return fail(*out.failed);
  if (rc != CURLE_OK) {
    if (!t.refused.empty())
      return fail(shown + ": dial tcp " + t.refused + ": " + std::string(kURLInternal),
                  ErrorKind::kForbidden);
    // When the context ended the transfer its reason is given; otherwise curl's detailed message,
    // or its general text if the buffer stayed empty.
    const std::string detail = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(ctx.reason())
                               : errbuf[0]                    ? std::string(errbuf)
                                                              : curl_easy_strerror(rc);
    return fail(shown + ": " + detail, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout
                                                                      : ErrorKind::kUnavailable);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace zorvik::services
