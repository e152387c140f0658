/*
 * Opens a connection, brings it to TLS and turns the presented certificate into a ProbeResult,
 * where a failure on the way becomes status "unreachable" and not an error for the caller. The
 * HTTPS, panel and IMAPS probes go through tls_connect, which speaks TLS from the first byte; the
 * SMTP probe dials by itself because it must exchange plain text first. Both ways end in judge,
 * which compares names through matchPeerCert. No state is kept between probes, and a connection
 * closes with the probe that opened it.
 */
#include "handlers/domains/tls_probe.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "base/text.h"
#include "services/net/net_conn.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;
using services::NetConn;

constexpr auto kConnectTimeout = 5s;
constexpr auto kHandshakeTimeout = 5s;
// One budget for the whole talk after connecting: banner, EHLO, STARTTLS and handshake share it.
constexpr auto kSMTPDialogue = 8s;

// The dialer changes only where the connection goes. The name used for the handshake and the
// comparison stays the caller's, so a redirected probe is still judged by the real domain.
Result<std::unique_ptr<NetConn>> dial(const CallContext& ctx, const ProbeDialer& dialer,
                                      std::string_view host, std::string_view port) {
  std::pair<std::string, std::string> to{std::string(host), std::string(port)};
  if (dialer) to = dialer(host, port);
  return NetConn::Dial(ctx, to.first, to.second, kConnectTimeout);
}

std::string mismatch(std::string_view subject, std::string_view name) {
  return "cert subject=" + text::quote(subject) + " does not match domain=" + text::quote(name);
}

ProbeResult unreachable(std::string protocol, std::string error) {
  return {.status = "unreachable", .protocol = std::move(protocol), .error = std::move(error)};
}

// Judges what the handshake presented; none presented is a mismatch.
ProbeResult judge(const NetConn& conn, std::string_view name, std::string protocol) {
  const PeerMatch m = matchPeerCert(conn.peer_certificate(), name);
  ProbeResult r{.status = "ok", .cn = m.subject, .protocol = std::move(protocol)};
  if (!m.covered) {
    r.status = "wrong_cert";
    r.error = mismatch(m.subject, name);
  }
  return r;
}

// A TLS connection right after connecting, the handshake within 5 s.
Result<std::unique_ptr<NetConn>> tls_connect(const CallContext& ctx, const ProbeDialer& dialer,
                                             std::string_view host, std::string_view port,
                                             std::string_view name) {
  auto conn = dial(ctx, dialer, host, port);
  if (!conn) return conn;
  (*conn)->set_step_timeout(kHandshakeTimeout);
  // host and name are separate because the panel may be reached under one and judged for the
  // other. On failure the connection is dropped here and the caller sees just the error.
  if (auto st = (*conn)->start_tls(std::string(name), false); !st) return fail(st.error());
  return conn;
}

}  // namespace

std::optional<hostPort> parsePanelURL(std::string_view url) {
  if (url.empty()) return std::nullopt;
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_authority() || u->host_address().empty()) return std::nullopt;
  hostPort out{.host = std::string(u->host_address())};
  if (u->has_port() && !u->port().empty())
    out.port = std::string(u->port());
  else
    out.port = text::iequals_ascii(u->scheme(), "http") ? "80" : "443";
  return out;
}

PeerMatch matchPeerCert(const std::optional<crypto::CertFacts>& leaf, std::string_view name) {
  if (!leaf) return {};
  PeerMatch m{.subject = leaf->common_name};
  m.covered = text::iequals_ascii(leaf->common_name, name);
  for (const auto& n : leaf->dns_names) m.covered = m.covered || text::iequals_ascii(n, name);
  return m;
}

ProbeResult probeTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view name) {
  auto conn = tls_connect(ctx, dialer, name, "443", name);
  if (!conn) return unreachable("https", conn.error().message());
  // Taken out before judge, which would report a missing certificate as "wrong_cert"; the panel,
  // SMTP and IMAPS probes leave that case to judge.
  if (!(*conn)->peer_certificate()) return unreachable("https", "no peer cert");
  return judge(**conn, name, "https");
}

ProbeResult probePanelTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view host,
                          std::string_view port, std::string_view name) {
  auto conn = tls_connect(ctx, dialer, host, port.empty() ? "443" : port, name);
  if (!conn) return unreachable("panel", conn.error().message());
  return judge(**conn, name, "panel");
}

// In "250-SIZE" the fourth character is a hyphen and reading goes on; in "250 OK" it is a space
// and the reply is complete. Stopping earlier would leave lines behind that the next call would
// take for its own reply.
Status readSMTPResponse(NetConn& conn) {
  for (;;) {
    auto line = conn.read_line();
    if (!line) return fail(line.error());
    std::string l = std::move(*line);
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    // Guards the look at l[3] below; a bare "250" fails here as well.
    if (l.size() < 4) return fail("short smtp line: " + text::quote(l));
    if (l[3] == ' ') return {};
  }
}

ProbeResult probeSMTPStartTLS(const CallContext& ctx, const ProbeDialer& dialer,
                              std::string_view host, std::string_view port) {
  auto dialed = dial(ctx, dialer, host, port);
  if (!dialed) return unreachable("smtps", dialed.error().message());
  NetConn& conn = **dialed;
  // A fixed point in time, not a limit that starts again with each step, so a server sending many
  // continuation lines gains no time by it.
  conn.set_deadline(NetConn::Clock::now() + kSMTPDialogue);
  if (auto st = readSMTPResponse(conn); !st)
    return unreachable("smtps", st.error().wrap("smtp banner").message());
  if (auto st = conn.write("EHLO probe.tls-health\r\n"); !st)
    return unreachable("smtps", st.error().message());
  if (auto st = readSMTPResponse(conn); !st)
    return unreachable("smtps", st.error().wrap("smtp ehlo").message());
  if (auto st = conn.write("STARTTLS\r\n"); !st) return unreachable("smtps", st.error().message());
  if (auto st = readSMTPResponse(conn); !st)
    return unreachable("smtps", st.error().wrap("smtp starttls").message());
  // The socket goes to TLS at once: a refused STARTTLS fails here.
  if (auto st = conn.start_tls(std::string(host), false); !st)
    return unreachable("smtps", st.error().wrap("smtp tls handshake").message());
  return judge(conn, host, "smtps");
}

ProbeResult probeIMAPS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view host,
                       std::string_view port) {
  auto conn = tls_connect(ctx, dialer, host, port, host);
  if (!conn) return unreachable("imaps", conn.error().message());
  return judge(**conn, host, "imaps");
}

ProbeResult probeMailTLS(const CallContext& ctx, const ProbeDialer& dialer, std::string_view name) {
  // Only "unreachable" with an error text moves on to the next port. A "wrong_cert" on 587 is
  // therefore the final answer and 993 is not tried.
  if (auto r = probeSMTPStartTLS(ctx, dialer, name, "587"); r.status != "unreachable" || r.error.empty())
    return r;
  if (auto r = probeIMAPS(ctx, dialer, name, "993"); r.status != "unreachable" || r.error.empty())
    return r;
  // The error texts of the two attempts are dropped in favour of one that names both ports; the
  // protocol is given as "smtps" although IMAPS was tried last.
  return unreachable("smtps", "kein Mail-Port (587/993) erreichbar auf " + std::string(name));
}

std::vector<std::string> diffStrings(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  // Each element of a is compared with those of b, so the cost grows with the product of the
  // sizes. For a = {"A", "b", "A"} and b = {"B"} the result is {"A", "A"}.
  std::vector<std::string> out;
  for (const auto& x : a) {
    bool found = false;
    for (const auto& y : b) found = found || text::iequals_ascii(x, y);
    if (!found) out.push_back(x);
  }
  return out;
}

void sortStrings(std::vector<std::string>& v) {
  // Entries that differ only in case compare equal and keep their order: {"b", "A", "a"} becomes
  // {"A", "a", "b"}.
  std::stable_sort(v.begin(), v.end(), [](const std::string& x, const std::string& y) {
    return text::to_lower_ascii(x) < text::to_lower_ascii(y);
  });
}

}  // namespace zorvik::handlers
