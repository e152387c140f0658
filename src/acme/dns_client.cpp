/*
 * Asks a DNS server one question over UDP and waits for the matching reply, with ldns building and
 * reading the packets. Exchange makes the whole round trip: encode, dial, send, then poll in
 * slices until a fitting reply arrives, the deadline passes or the context stops. LookupIP calls
 * it once per address type under one shared time budget and merges the addresses. Nothing is sent
 * twice, so a lost datagram ends as a timeout and it is up to the caller to ask elsewhere.
 */
#include "acme/dns_client.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/no_block.h"

namespace zorvik::acme {

namespace {

using Clock = std::chrono::steady_clock;


// Lets unique_ptr release ldns packets, so that the many early returns in Exchange free them too.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Owns the descriptor that dial returns. Copying is deleted because two owners would close the
// same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string rdf_text(const ldns_rdf* rdf) {
  if (!rdf) return {};
  // ldns allocates this string with malloc, so it is copied and then released with free.
  char* s = ldns_rdf2str(rdf);
  if (!s) return {};
  std::string out(s);
  free(s);
  return out;
}

std::string unquote(std::string v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// Connects a UDP socket to the server.
Result<int> dial(const DNSServer& server) {
  // One zeroed buffer is viewed as either address type. inet_pton fills in only the address bytes,
  // so family and port are set once the matching form is known.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, server.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(server.port);
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, server.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(server.port);
    len = sizeof(*v6);
  } else {
    return fail("invalid resolver address " + server.address);
  }
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel delivers only
  // datagrams from that address and port, and send and recv need no address.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail("dial udp " + server.text() + ": " + std::strerror(e));
  }
  return fd;
}

}  // namespace

std::string DNSServer::text() const {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

Result<DNSAnswer> Exchange(const CallContext& ctx, const DNSServer& server, std::string_view name,
                           uint16_t type, std::chrono::milliseconds timeout) {
  noblock::AssertMayBlock("DNS query");
  std::string fqdn(name);
  // The final dot makes the name absolute; an empty name becomes ".", the root.
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return fail("invalid name " + fqdn);
  // The packet takes over owner, which is why it is not freed separately. LDNS_RD asks the server
  // to resolve recursively.
  Pkt query(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return fail("build query for " + fqdn);
  ldns_pkt_set_random_id(query.get());
  const uint16_t id = ldns_pkt_id(query.get());
  uint8_t* wire = nullptr;
  size_t wire_len = 0;
  if (ldns_pkt2wire(&wire, query.get(), &wire_len) != LDNS_STATUS_OK) return fail("encode query");
  std::unique_ptr<uint8_t, decltype(&free)> wire_owner(wire, &free);

  auto fd = dial(server);
  if (!fd) return fail(fd.error());
  Socket sock(*fd);
  if (::send(sock.get(), wire, wire_len, 0) < 0)
    return fail("write udp " + server.text() + ": " + std::strerror(errno));

  auto deadline = Clock::now() + timeout;
  // The earlier of the two deadlines holds: a timeout of 8 s under a context with 3 s left ends
  // after 3 s.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  // Large enough for the biggest UDP datagram, so recv cannot cut a reply short.
  std::array<uint8_t, 65535> buf{};
  for (;;) {
    if (ctx.stopped()) return fail("context canceled");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast drops fractions, so less than one whole millisecond left already counts as a
    // timeout.
    if (left <= 0) return fail("read udp " + server.text() + ": i/o timeout");
    // Short slices, so that a stop is seen soon.
    pollfd p{sock.get(), POLLIN, 0};
    // With 250 ms left and no reply, the waits are 100, 100 and about 50 ms.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) return fail("read udp " + server.text() + ": " + std::strerror(errno));
    ldns_pkt* raw = nullptr;
    // A datagram that does not parse, carries another id or is not a response is dropped and the
    // wait goes on. The deadline is not extended, so stray packets cannot keep the loop alive.
    if (ldns_wire2pkt(&raw, buf.data(), static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
    Pkt answer(raw);
    if (ldns_pkt_id(answer.get()) != id || !ldns_pkt_qr(answer.get())) continue;
    DNSAnswer out{.rcode = static_cast<int>(ldns_pkt_get_rcode(answer.get()))};
    const ldns_rr_list* rrs = ldns_pkt_answer(answer.get());
    for (size_t i = 0; rrs && i < ldns_rr_list_rr_count(rrs); ++i) {
      const ldns_rr* rr = ldns_rr_list_rr(rrs, i);
      const auto t = ldns_rr_get_type(rr);
      if (t == LDNS_RR_TYPE_A || t == LDNS_RR_TYPE_AAAA) {
        out.addresses.push_back(rdf_text(ldns_rr_rdf(rr, 0)));
      } else if (t == LDNS_RR_TYPE_CAA && ldns_rr_rd_count(rr) >= 3) {
        out.caa.push_back(
            {unquote(rdf_text(ldns_rr_rdf(rr, 1))), unquote(rdf_text(ldns_rr_rdf(rr, 2)))});
      }
    }
    return out;
  }
}

Result<std::vector<std::string>> LookupIP(const CallContext& ctx, const DNSServer& server,
                                          std::string_view name, std::chrono::milliseconds timeout,
                                          bool v6) {
  std::vector<std::string> found;
  // Both questions share this deadline: if A takes 3 of 8 s, AAAA gets the remaining 5 s.
  const auto deadline = Clock::now() + timeout;
  std::vector<uint16_t> types{kTypeA};
  if (v6) types.push_back(kTypeAAAA);
  for (uint16_t type : types) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto a = Exchange(ctx, server, name, type, left);
    if (!a) return fail(a.error());
    // NXDOMAIN speaks of the name and not of one record type, so asking for AAAA as well would add
    // nothing.
    if (a->rcode == LDNS_RCODE_NXDOMAIN) return std::vector<std::string>{};
    if (a->rcode != LDNS_RCODE_NOERROR)
      return fail("server misbehaving: rcode " + std::to_string(a->rcode) + " for " +
                  std::string(name));
    for (auto& ip : a->addresses)
      if (std::ranges::find(found, ip) == found.end()) found.push_back(std::move(ip));
  }
  return found;
}

}  // namespace zorvik::acme
