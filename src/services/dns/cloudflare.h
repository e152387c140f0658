#pragma once
// The one-way mirror of a PowerDNS zone into a Cloudflare zone: the
// enabled records Cloudflare can take are created, their TTLs updated and
// everything else of the managed types deleted. PowerDNS stays the source.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "json/json.h"
#include "services/dns/public_dns.h"

namespace zorvik::services {

inline constexpr std::string_view kCloudflareAPIURL = "https://api.cloudflare.com";

// A Cloudflare DNS record as sent and received.
struct cfRecord {
  std::string id;  // omitted when empty
  std::string type;
  std::string name;
  std::string content;
  int64_t ttl = 0;
  bool proxied = false;
  std::optional<uint16_t> priority;  // MX only; omitted when absent
};
BOOST_DESCRIBE_STRUCT(cfRecord, (), (id, type, name, content, ttl, proxied, priority))
std::span<const json::Field> zorvik_json_fields(const cfRecord*);

// Counts of the requests of one run; failed ones count only in failed.
struct CloudflareSyncResult {
  int64_t created = 0;
  int64_t updated = 0;
  int64_t deleted = 0;
  int64_t failed = 0;
};
BOOST_DESCRIBE_STRUCT(CloudflareSyncResult, (), (created, updated, deleted, failed))

// The Cloudflare record of one PowerDNS record of a set; nothing for a
// type the mirror does not produce (SRV) or an MX content that does not
// parse.
std::optional<cfRecord> pdnsToCF(std::string_view type, std::string_view name,
                                 std::string_view content, int64_t ttl);

// One run against the zone's record sets as DNSGetZone gives them. Fails
// only when the list of the Cloudflare zone cannot be had; single record
// failures are counted and the run goes on. The token goes only into the
// Authorization header.
Result<CloudflareSyncResult> CloudflareSyncZone(const CallContext& ctx,
                                                const OutboundEndpoint& api,
                                                std::string_view token,
                                                std::string_view cf_zone_id,
                                                std::string_view zone_name,
                                                const std::vector<agent::DNSRRset>& rrsets);

}  // namespace zorvik::services
