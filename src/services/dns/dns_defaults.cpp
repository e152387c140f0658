/*
 * Picks the addresses and host names for a new subscription and builds its zone's first record
 * sets. The finders run fixed queries through first, which treats a failed read like an empty
 * result, and several then fall back to the web server's own data. defaultDNSRecords works on
 * plain strings without the database: isIPv4 and isIPv6Literal decide there which record type a
 * value may go into, so a finder may hand back a host name where an address was hoped for.
 */
#include "services/dns/dns_defaults.h"

#include <arpa/inet.h>

#include "db/record.h"
#include "log/log.h"
#include "models/servers.h"

namespace zorvik::services {
namespace {

// The four address filters; each takes the first row in id order.
constexpr db::Sql kPublicIPv4 =
    "SELECT id, address FROM ip_addresses WHERE server_id = $1 AND active = true AND "
    "hosting_blocked = false AND address NOT LIKE '10.%' AND address NOT LIKE '172.%' AND address "
    "NOT LIKE '192.168.%' AND address NOT LIKE '%:%' ORDER BY id LIMIT 1";
// Same patterns as kPublicIPv4, but only rows of type 'shared'. The last pattern, '%:%', keeps
// IPv6 addresses out.
constexpr db::Sql kSharedPublicIPv4 =
    "SELECT id, address FROM ip_addresses WHERE server_id = $1 AND type = 'shared' AND active = "
    "true AND hosting_blocked = false AND address NOT LIKE '10.%' AND address NOT LIKE '172.%' AND "
    "address NOT LIKE '192.168.%' AND address NOT LIKE '%:%' ORDER BY id LIMIT 1";
constexpr db::Sql kSharedForAdded =
    "SELECT id, address FROM ip_addresses WHERE server_id = $1 AND type = 'shared' AND active = "
    "true AND hosting_blocked = false AND address NOT LIKE '10.10.0.%' AND address NOT LIKE "
    "'172.%' AND address NOT LIKE '192.168.%' ORDER BY id LIMIT 1";
// Addresses starting with fe80 are link-local and cannot be reached from other networks.
constexpr db::Sql kPublicIPv6 =
    "SELECT id, address FROM ip_addresses WHERE server_id = $1 AND active = true AND address LIKE "
    "'%:%' AND address NOT LIKE 'fe80%' ORDER BY id LIMIT 1";
constexpr db::Sql kMailGateway =
    "SELECT id, hostname FROM servers WHERE active = $1 AND roles LIKE $2 AND roles NOT LIKE $3 "
    "ORDER BY id LIMIT 1";

// The text is an address or a host name, depending on the query that was run.
struct Found {
  uint64_t id = 0;
  std::string text;
};

// A failed read counts as no row: these choices never fail a provisioning.
std::optional<Found> first(db::Executor& db, const db::Sql& sql, std::initializer_list<db::Param> p) {
  auto rows = db.exec(sql, p);
  if (!rows || rows->size() == 0) return std::nullopt;
  // Columns are read by position, so each query passed in must select the id first and the text
  // second.
  return Found{rows->get<uint64_t>(0, 0), rows->get<std::string>(0, 1)};
}

// Server id 0 stands for no server and skips the query. No row and a failed read give the same
// empty string, which callers test before falling back.
std::string address_of(db::Executor& db, const db::Sql& filter, uint64_t server_id) {
  if (server_id == 0) return {};
  auto f = first(db, filter, {server_id});
  return f ? f->text : std::string();
}

// The active mail_gateway that is not standalone, lowest id.
std::optional<Found> separate_gateway(db::Executor& db) {
  return first(db, kMailGateway, {true, "%mail_gateway%", "%standalone%"});
}

// The final dot marks a name as absolute: "mx.example.net" becomes "mx.example.net.", and a name
// that has the dot stays as it is.
std::string with_dot(std::string_view name) {
  std::string s(name);
  if (!s.ends_with('.')) s += '.';
  return s;
}

// REPLACE swaps the whole set of a name and type, so a second set for the same pair would
// overwrite the first instead of adding to it.
agent::DNSRRset rrset(std::string name, std::string type, std::string content) {
  return {.name = std::move(name),
          .type = std::move(type),
          .ttl = 3600,
          .changetype = "REPLACE",
          .records = std::vector<agent::DNSRecord>{{.content = std::move(content), .disabled = false}}};
}

}  // namespace

std::optional<uint64_t> findPublicIPv4(db::Executor& db, uint64_t server_id,
                                       std::string_view server_name) {
  // Id 0 runs no query but still reaches the warning below.
  auto f = server_id == 0 ? std::nullopt : first(db, kSharedPublicIPv4, {server_id});
  if (!f) {
    log::warn("no public IPv4 available on server", {{"server", server_name}});
    return std::nullopt;
  }
  log::info("auto-assigned IPv4", {{"ip", f->text}, {"server", server_name}});
  return f->id;
}

std::optional<uint64_t> findSharedAddressForAddedSubscription(db::Executor& db, uint64_t server_id) {
  if (server_id == 0) return std::nullopt;
  auto f = first(db, kSharedForAdded, {server_id});
  if (!f) return std::nullopt;
  return f->id;
}

std::string getSubscriptionIP(db::Executor& db, const models::Subscription& sub,
                              const models::Server& web) {
  // Both an absent id and 0 mean no address of its own. The row found is used whatever its family,
  // so the result may be IPv6. If the row cannot be read, the choice moves on to the server's
  // address.
  if (sub.ip_address_id && *sub.ip_address_id != 0) {
    auto own = db::find<models::IPAddress>(db, *sub.ip_address_id);
    if (own) return own->address;
  }
  if (auto a = address_of(db, kPublicIPv4, web.id); !a.empty()) return a;
  return web.hostname;
}

std::string getMailGatewayHostname(db::Executor& db, const models::Server& web) {
  if (auto gw = separate_gateway(db)) return gw->text;
  return web.hostname;
}

// Tries the gateway's address row, then its host name if that is an IPv4 literal, then the same
// two for the web server. A gateway without an IPv4 therefore does not end the search.
std::string getMailGatewayIP(db::Executor& db, const models::Server& web) {
  if (auto gw = separate_gateway(db)) {
    if (auto a = address_of(db, kPublicIPv4, gw->id); !a.empty()) return a;
    if (isIPv4(gw->text)) return gw->text;
  }
  if (auto a = address_of(db, kPublicIPv4, web.id); !a.empty()) return a;
  if (isIPv4(web.hostname)) return web.hostname;
  return {};
}

std::string getServerPublicIPv6(db::Executor& db, uint64_t server_id) {
  return address_of(db, kPublicIPv6, server_id);
}

std::string getMailGatewayIPv6(db::Executor& db, const models::Server& web) {
  // Once a separate gateway is found its answer stands, even when empty, so the web server's IPv6
  // is not given out as the gateway's.
  if (auto gw = separate_gateway(db)) return getServerPublicIPv6(db, gw->id);
  return getServerPublicIPv6(db, web.id);
}

bool isIPv4(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped, kMapped + 12, buf);
}

// Leaves out the mapped form that isIPv4 accepts, so no text passes both tests.
bool isIPv6Literal(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1 && !isIPv4(text);
}

std::vector<agent::DNSRRset> defaultDNSRecords(std::string_view domain, std::string_view address,
                                               std::string_view mail_host,
                                               std::string_view mail_ipv4,
                                               const std::vector<std::string>& ipv6) {
  // The dot is added unconditionally, so the domain must come without one.
  const std::string d = std::string(domain) + ".";
  const std::string mail_target = with_dot(mail_host.empty() ? "mail." + std::string(domain)
                                                             : std::string(mail_host));
  // The list goes by position: first the web server's IPv6, then the mail host's. An empty first
  // entry keeps the second in its place.
  const std::string web6 = !ipv6.empty() ? ipv6[0] : std::string();
  const std::string mail6 = ipv6.size() >= 2 ? ipv6[1] : std::string();

  std::string spf = "v=spf1 a mx";
  if (!mail_ipv4.empty()) {
    spf += " ip4:" + std::string(mail_ipv4);
  } else if (!mail_host.empty()) {
    spf += " a:" + std::string(mail_host);
  }
  if (!mail6.empty()) spf += " ip6:" + mail6;
  spf += " ~all";

  // An A record holds only an IPv4 literal; an IPv6 address of the
  // subscription goes out as AAAA when no web IPv6 is known.
  const bool address4 = isIPv4(address);
  std::string aaaa = isIPv6Literal(web6) ? web6 : std::string();
  if (aaaa.empty() && isIPv6Literal(address)) aaaa = std::string(address);

  std::vector<agent::DNSRRset> out;
  if (address4) {
    out.push_back(rrset(d, "A", std::string(address)));
    out.push_back(rrset("www." + d, "A", std::string(address)));
  }
  out.push_back(rrset(d, "MX", "10 " + mail_target));
  // TXT content carries its own double quotes, as in a zone file.
  out.push_back(rrset(d, "TXT", "\"" + spf + "\""));
  out.push_back(rrset("_dmarc." + d, "TXT",
                      "\"v=DMARC1; p=none; rua=mailto:postmaster@" + std::string(domain) + "\""));
  // Tells other certificate authorities not to issue for this domain; using one of them needs a
  // change to this set.
  out.push_back(rrset(d, "CAA", "0 issue \"letsencrypt.org\""));
  // With no IPv4 for mail, a host name such as "mx1.example.net" makes "mail" a CNAME to
  // "mx1.example.net.". An IPv6 literal cannot be a CNAME target and is passed over.
  if (isIPv4(mail_ipv4)) {
    out.push_back(rrset("mail." + d, "A", std::string(mail_ipv4)));
  } else if (!mail_host.empty() && !isIPv6Literal(mail_host)) {
    out.push_back(rrset("mail." + d, "CNAME", with_dot(mail_host)));
  }
  if (!aaaa.empty()) {
    out.push_back(rrset(d, "AAAA", aaaa));
    out.push_back(rrset("www." + d, "AAAA", aaaa));
  }
  if (isIPv6Literal(mail6)) out.push_back(rrset("mail." + d, "AAAA", mail6));
  return out;
}

// Null means there was no error, hence no conflict. The message is searched too, with letter case
// counting, for errors that carry the conflict only in their text.
bool isZoneConflict(const Error* e) {
  if (!e) return false;
  const std::string& m = e->message();
  return e->http_status() == 409 || m.find("HTTP 409") != std::string::npos ||
         m.find("Conflict") != std::string::npos || m.find("already exists") != std::string::npos;
}

}  // namespace zorvik::services
