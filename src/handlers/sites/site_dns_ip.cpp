// The DNS target of a site: the addresses its domain must point to and
// what a public resolver returns for it. No agent is called.

#include <arpa/inet.h>

#include <boost/describe.hpp>
#include <chrono>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/dns/public_dns.h"

namespace zorvik::handlers {

namespace {

// The answer both routes send. The flags start false, so a failed or empty lookup reads as not
// pointing here rather than as an error.
struct siteDNSIP {
  std::string domain;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  std::string server_ipv4;
  std::string server_ipv6;
  bool ipv4_ok = false;
  bool ipv6_ok = false;
};
// Keep this list in step with the struct: Boost.Describe knows only the members named here.
BOOST_DESCRIBE_STRUCT(siteDNSIP, (),
                      (domain, ipv4, ipv6, server_ipv4, server_ipv6, ipv4_ok, ipv6_ok))

constexpr db::Sql kActiveAddresses =
    "SELECT address, nat_address FROM ip_addresses WHERE server_id = $1 AND active = true "
    "ORDER BY type::text, id";

// An address literal as (IPv4, IPv6); an IPv4-mapped IPv6 address counts as
// IPv4. Nothing for a host name.
std::optional<SiteAddresses> literalAddresses(const std::string& host) {
  in_addr v4{};
  char out[INET6_ADDRSTRLEN] = {};
  // Parsing and printing again yields one standard spelling, which matters because addresses are
  // later compared as text.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return SiteAddresses{.ipv4 = out};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  // In a mapped address the last four of the sixteen bytes, from index 12, hold the IPv4 address.
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return SiteAddresses{.ipv4 = out};
  }
  inet_ntop(AF_INET6, &v6, out, sizeof out);
  return SiteAddresses{.ipv6 = out};
}

// Compares text, not parsed addresses. Only the answers lose a final dot, so want must come
// without one.
bool anyEquals(const std::vector<std::string>& answers, std::string_view want) {
  for (const auto& a : answers)
    if (services::withoutFinalDot(a) == want) return true;
  return false;
}

}  // namespace

void SiteHandler::set_public_dns(services::OutboundEndpoint doh) { doh_ = std::move(doh); }

// Tries the server's hostname first, as a literal and then through DNS. The address table is read
// only when both families are still empty, so a hostname with just an A record returns no IPv6
// address.
SiteAddresses SiteHandler::serverIPsForSite(const CallContext& ctx,
                                            const models::Site& site) const {
  SiteAddresses out;
  if (auto server = db::find<models::Server>(*db_, site.server_id)) {
    const std::string host(text::trim_space(server->hostname));
    if (!host.empty()) {
      if (auto literal = literalAddresses(host)) return *literal;
      if (auto a = services::dohQuery(ctx, doh_, host, "A"); a && !a->empty()) out.ipv4 = a->front();
      if (auto aaaa = services::dohQuery(ctx, doh_, host, "AAAA"); aaaa && !aaaa->empty())
        out.ipv6 = aaaa->front();
    }
  }
  if (!out.ipv4.empty() || !out.ipv6.empty()) return out;
  auto rows = db_->exec(kActiveAddresses, {site.server_id});
  if (!rows) return out;
  // The first row of each family wins, in the query's order. A NAT address replaces the stored
  // one, but the stored one decides the family.
  for (int i = 0; i < rows->size(); ++i) {
    const auto address = rows->get<std::string>(i, 0);
    auto nat = rows->get<std::string>(i, 1);
    std::string& slot = address.find(':') == std::string::npos ? out.ipv4 : out.ipv6;
    if (slot.empty()) slot = nat.empty() ? address : std::move(nat);
  }
  return out;
}

void SiteHandler::respondSiteDNSIP(http::Context& c, const models::Site& site) const {
  using namespace std::chrono_literals;
  siteDNSIP out;
  out.domain = std::string(services::withoutFinalDot(text::trim_space(site.domain)));
  // One limited context covers the lookups for the domain and for the server's hostname, so they
  // share these 12 seconds.
  const CallContext ctx = c.call_context().limited(12s);
  if (auto a = services::dohQuery(ctx, doh_, out.domain, "A")) out.ipv4 = std::move(*a);
  if (auto aaaa = services::dohQuery(ctx, doh_, out.domain, "AAAA")) out.ipv6 = std::move(*aaaa);
  auto server = serverIPsForSite(ctx, site);
  out.server_ipv4 = std::move(server.ipv4);
  out.server_ipv6 = std::move(server.ipv6);
  out.ipv4_ok = !out.server_ipv4.empty() && anyEquals(out.ipv4, out.server_ipv4);
  // The wider set of acceptable addresses is loaded only when the direct IPv4 match fails. IPv6 is
  // judged by server_ipv6 alone.
  if (!out.ipv4_ok)
    for (const auto& ip : models::ResolveAcceptableIPsForServer(*db_, site.server_id))
      if (anyEquals(out.ipv4, ip)) {
        out.ipv4_ok = true;
        break;
      }
  out.ipv6_ok = !out.server_ipv6.empty() && anyEquals(out.ipv6, out.server_ipv6);
  c.ok(out);
}

// Passes 0 where the customer route passes the caller's customer id.
void SiteHandler::AdminSiteDNSIP(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto sc = fetchSiteWithCustomer(c, *id, 0);
  if (!sc) return;
  respondSiteDNSIP(c, sc->first);
}

// The caller's customer is settled before the site is fetched, so the fetch can be tied to that
// customer.
void SiteHandler::CustomerSiteDNSIP(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  auto sc = fetchSiteWithCustomer(c, *id, *customer_id);
  if (!sc) return;
  respondSiteDNSIP(c, sc->first);
}

}  // namespace zorvik::handlers
