#pragma once
// The default records of a new subscription's zone and the addresses and
// host names they hold, and the address a new subscription is bound to.
// Pure choices over the database; only the provisioner sends anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct Server;
struct Subscription;
}  // namespace zorvik::models

namespace zorvik::services {

// The first shared public IPv4 row of the server (logged either way); none
// without one. A new customer's first subscription is bound to it.
std::optional<uint64_t> findPublicIPv4(db::Executor& db, uint64_t server_id,
                                       std::string_view server_name);
// The first shared address for a further subscription of a customer; its
// filter admits 10.0.0.0/8 outside 10.10.0.x and IPv6.
std::optional<uint64_t> findSharedAddressForAddedSubscription(db::Executor& db, uint64_t server_id);

// The subscription's own address row, else the server's first public IPv4,
// else the server's host name as stored.
std::string getSubscriptionIP(db::Executor& db, const models::Subscription& sub,
                              const models::Server& web);
// The separate mail gateway's host name, else the web server's.
std::string getMailGatewayHostname(db::Executor& db, const models::Server& web);
// The gateway's public IPv4 (or IPv4 host name), else the web server's;
// empty when neither has one.
std::string getMailGatewayIP(db::Executor& db, const models::Server& web);
std::string getServerPublicIPv6(db::Executor& db, uint64_t server_id);
// The gateway's public IPv6 when there is a separate gateway (no fall-back),
// else the web server's.
std::string getMailGatewayIPv6(db::Executor& db, const models::Server& web);

// A dotted quad or an IPv4-mapped IPv6 address.
bool isIPv4(std::string_view text);
bool isIPv6Literal(std::string_view text);

// The zone's default record sets (one record each, TTL 3600, REPLACE).
// Address records go out only with a literal of their family: an empty
// address or a host name gives no A set, an IPv6 address an AAAA set.
std::vector<agent::DNSRRset> defaultDNSRecords(std::string_view domain, std::string_view address,
                                               std::string_view mail_host,
                                               std::string_view mail_ipv4,
                                               const std::vector<std::string>& ipv6);

// Whether a failed zone creation means the zone exists already.
bool isZoneConflict(const Error* e);

}  // namespace zorvik::services
