// What a completed setup starts on the panel host, and the recovery routes
// that relay to its agent while no administrator exists.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/json.hpp>

#include <cstring>
#include <map>
#include <set>

#include "agent/cert_endpoints.h"
#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "db/pool.h"
#include "handlers/auth/setup_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/panel_host.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/fleet/ip_pool.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {

// Detected addresses are attached to the server with the lowest id.
constexpr std::string_view kFirstServerSql = "SELECT id FROM servers ORDER BY id LIMIT 1";

constexpr PanelCertLog kSetupCertLog{
    .obtain_failed = "setup: panel SSL failed (can retry later)",
    .obtained = "setup: panel SSL obtained",
    .vhost_failed = "setup: panel nginx reconfigure after SSL failed",
    .registry_failed = "setup: panel cert registry refresh failed"};

constexpr Answer kNoAgent{503, "no agent", "Agent nicht verfügbar"};

bool v4_in(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == (net & mask);
}

// The prefix length of a netmask.
int prefix_of(const sockaddr* mask) {
  // -1 means there is no usable netmask; the caller then writes the address without a suffix.
  if (!mask) return -1;
  const unsigned char* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

// getifaddrs yields an entry per address, so one interface can turn up several times. The map
// gathers those entries by name, and the result comes out sorted by name.
Result<std::vector<HostInterface>> ListHostInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(std::string("list interfaces: ") + std::strerror(errno));
  std::map<std::string, HostInterface> by_name;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Creates the interface before its address is looked at, so one without an IP address is still
    // listed, with no addresses.
    HostInterface& h = by_name[i->ifa_name];
    h.name = i->ifa_name;
    // getifaddrs may leave ifa_addr null for an interface without an address.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (i->ifa_addr->sa_family == AF_INET)
      addr = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (i->ifa_addr->sa_family == AF_INET6)
      addr = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    if (!addr || !inet_ntop(i->ifa_addr->sa_family, addr, text, sizeof text)) continue;
    const int prefix = prefix_of(i->ifa_netmask);
    h.addresses.push_back(prefix < 0 ? std::string(text)
                                     : std::string(text) + "/" + std::to_string(prefix));
  }
  // The entries and their names belong to this list, so it can be freed only once the loop is done
  // with them.
  freeifaddrs(list);
  std::vector<HostInterface> out;
  for (auto& [name, h] : by_name) out.push_back(std::move(h));
  return out;
}

std::optional<std::string> PublicAddress(std::string_view entry) {
  std::string ip(entry.substr(0, entry.find('/')));
  unsigned char b[16];
  char text[INET6_ADDRSTRLEN] = {};
  uint32_t v4 = 0;
  bool is_v4 = false;
  if (inet_pton(AF_INET, ip.c_str(), b) == 1) {
    is_v4 = true;
  } else if (inet_pton(AF_INET6, ip.c_str(), b) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) {
      std::memmove(b, b + 12, 4);
      is_v4 = true;
    }
  } else {
    return std::nullopt;
  }
  if (is_v4) {
    // Puts the network-order bytes together as a host-order number, the form v4_in compares.
    v4 = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (v4_in(v4, 0x7f000000, 8) || v4_in(v4, 0xa9fe0000, 16) || v4_in(v4, 0x0a000000, 8) ||
        v4_in(v4, 0xac100000, 12) || v4_in(v4, 0xc0a80000, 16))
      return std::nullopt;
    inet_ntop(AF_INET, b, text, sizeof text);
    return std::string(text);
  }
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, 16) == 0) return std::nullopt;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return std::nullopt;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return std::nullopt;                   // fc00::/7
  // Writing the text anew from the bytes gives one spelling per address, which the caller's
  // duplicate check relies on: 2001:DB8:0::1 becomes 2001:db8::1.
  inet_ntop(AF_INET6, b, text, sizeof text);
  return std::string(text);
}

// lifecycle_ is a weak reference, so without a live lifecycle no job starts. The job captures
// self, which keeps the handler alive until the job is done.
void SetupHandler::start_ip_detection() {
  auto lifecycle = lifecycle_.lock();
  if (!lifecycle) return;
  auto st = lifecycle->run_job("setup: IP detection",
                                [self = shared_from_this()](const CallContext&) {
                                  self->autoDetectIPs();
                                });
  if (!st) log::warn("setup: IP detection not started", {{"error", st.error()}});
}

// The strings are taken by value and moved into the job, which can outlive the request. Panel and
// mail share one job, so the mail step starts after the panel step has returned, whatever its
// outcome. with_certificate governs the panel alone.
void SetupHandler::start_followups(std::string panel_url, std::string mail_hostname,
                                   std::string email, bool with_certificate) {
  auto lifecycle = lifecycle_.lock();
  if (!lifecycle) return;
  auto st = lifecycle->run_job(
      "setup: panel host",
      [self = shared_from_this(), panel_url = std::move(panel_url),
       mail_hostname = std::move(mail_hostname), email = std::move(email),
       with_certificate](const CallContext& ctx) {
        if (!panel_url.empty())
          self->reconfigurePanelDomain(ctx, panel_url, email, with_certificate);
        if (!mail_hostname.empty()) self->setupMailHostname(ctx, mail_hostname, email);
      });
  if (!st) log::warn("setup: panel host configuration not started", {{"error", st.error()}});
}

void SetupHandler::autoDetectIPs() {
  auto first = db_->exec(kFirstServerSql);
  if (!first || first->empty()) return;
  const uint64_t server_id = first->get<uint64_t>(0, 0);

  // A function set in opt_.interfaces replaces the system's list.
  auto interfaces = opt_.interfaces ? opt_.interfaces() : ListHostInterfaces();
  if (!interfaces) {
    log::warn("setup: listing network interfaces failed", {{"error", interfaces.error()}});
    return;
  }
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (const auto& iface : *interfaces) {
    if (iface.failed) continue;
    for (const auto& entry : iface.addresses)
      if (auto addr = PublicAddress(entry); addr && seen.insert(*addr).second)
        candidates.push_back(*addr);
  }
  for (const auto& address : candidates) {
    auto added = services::AddPoolAddress(*db_, server_id, address, "");
    // The outer value says whether the call worked, the inner one whether to log the address as
    // registered. A failure does not stop the remaining addresses.
    if (added && *added)
      log::info("auto-detected IP registered", {{"address", address}, {"server_id", server_id}});
  }
}

// Writes the panel's nginx vhost first and asks for the certificate after that. An empty host or
// localhost returns before any status is written. From "pending" on, the early exits in this
// function replace that status with "failed", so it does not stay pending when there is no agent
// or nginx fails.
void SetupHandler::reconfigurePanelDomain(const CallContext& ctx, const std::string& panel_url,
                                          const std::string& email_in, bool with_certificate) {
  const std::string host = panelURLHost(panel_url);
  if (host.empty() || host == "localhost") return;
  if (with_certificate) writePanelSSLStatus(*settings_, "pending", "");
  auto agent = resolver_->DefaultClient();
  if (!agent) {
    if (with_certificate) writePanelSSLStatus(*settings_, "failed", "Kein Agent erreichbar");
    return;
  }
  log::info("setup: configuring panel nginx", {{"hostname", host}});
  if (auto st = agent::ReconfigurePanelNginx(*agent, ctx, host); !st) {
    log::error("setup: panel nginx failed", {{"error", st.error()}});
    if (with_certificate)
      writePanelSSLStatus(*settings_, "failed", "nginx-Vhost konnte nicht geschrieben werden");
    return;
  }
  // The opt-out is checked after the vhost is written, so the panel answers on its hostname
  // without a certificate too.
  if (!with_certificate) {
    log::info("setup: panel Let's Encrypt skipped (opt-out)");
    writePanelSSLStatus(*settings_, "skipped", "");
    return;
  }
  const std::string email = email_in.empty() ? "admin@" + host : email_in;
  // The SSL mode and the finishing step below apply only once a certificate has been obtained.
  if (!ObtainPanelCertificate(ctx, *agent, *settings_, opt_.enc_key, host, email, kSetupCertLog))
    return;
  // A failed write of the mode is only logged; the certificate exists by now, so the finishing
  // step still runs.
  if (auto st = SetLocalServers(*db_, LocalServerColumn::kPanelSSLMode, "letsencrypt"); !st)
    log::warn("setup: failed to set local panel SSL mode", {{"error", st.error()}});
  FinishPanelCertificate(ctx, *agent, registry_, host, kSetupCertLog);
}

// The certificate and the mail configuration are separate steps: when the first fails, the
// hostname is still configured. The SSL mode is stored only after a certificate was obtained.
void SetupHandler::setupMailHostname(const CallContext& ctx, const std::string& mail_hostname,
                                     const std::string& email_in) {
  auto agent = resolver_->DefaultClient();
  if (!agent) return;
  const std::string email = email_in.empty() ? "admin@" + mail_hostname : email_in;
  log::info("setup: configuring mail hostname", {{"hostname", mail_hostname}});
  if (auto st = agent::ObtainSSL(*agent, ctx, mail_hostname, email); !st) {
    log::warn("setup: mail SSL failed (can retry later)",
              {{"hostname", mail_hostname}, {"error", st.error()}});
  } else {
    log::info("setup: mail SSL obtained", {{"hostname", mail_hostname}});
    if (auto m = SetLocalServers(*db_, LocalServerColumn::kMailSSLMode, "letsencrypt"); !m)
      log::warn("setup: failed to set local mail SSL mode", {{"error", m.error()}});
  }
  if (auto st = agent::ConfigureMailHostname(*agent, ctx, mail_hostname); !st)
    log::warn("setup: mail config failed", {{"hostname", mail_hostname}, {"error", st.error()}});
  else
    log::info("setup: mail configured", {{"hostname", mail_hostname}});
}

// Relays one call to the agent, with method and path from the route's table row rather than from
// the client. A POST forwards the client's JSON object, a GET sends no body.
void SetupHandler::recoveryProxy(http::Context& c, RecoveryCall call) {
  auto agent = resolver_->DefaultClient();
  if (!agent) return answer_failure(c, "setup: no agent for the recovery call", kNoAgent);
  std::optional<agent::JSONBody> body;
  if (call.method == "POST") {
    auto in = bodyAs<boost::json::object>(c, {.message = "Ungültige Anfrage"});
    // A body that is no JSON object ends here, before the agent is called; bodyAs holds the
    // context and the message for that answer.
    if (!in) return;
    body = agent::jsonBody(*in);
  }
  boost::json::object reply;
  // decodeInto fills reply during the call, so reply is declared before it and read only after
  // success. An internal failure at this step is answered with 502 and the agent's error.
  if (auto st = agent->DoJSON(c.call_context(), call.method, call.path, std::move(body),
                              agent::decodeInto(reply));
      !st)
    return answer_error(c, st.error(),
                        {.log = "setup: recovery call failed",
                         .internal = {502, shown(st.error()), "Recovery-Anfrage fehlgeschlagen"}},
                        {{"agent_path", call.path}});
  c.json(200, reply);
}

}  // namespace zorvik::handlers
