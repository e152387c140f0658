#pragma once
// The building blocks of every zone the panel writes: the zone name's
// canonical form, the DNS settings, the SOA and NS record sets and the TXT
// quoting rule. None of them talks to an agent or fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "base/time.h"
#include "models/domains.h"
#include "models/panel_settings.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

// Trimmed, lower-cased, with one trailing "."; blank input gives ".".
std::string canonicalZoneName(std::string_view name);

struct dnsConfig {
  std::vector<std::string> Nameservers;  // each ending in "."
  int64_t TTL = 3600;
  int64_t Refresh = 10800;
  int64_t Retry = 3600;
  int64_t Expire = 604800;
  int64_t Minimum = 3600;
};

// From the "dns_%" rows: unparsable numbers keep their defaults, any
// decimal integer (0, negative) is taken. Name servers follow the number in
// their key (dns_ns_2 before dns_ns_10), so the SOA primary does not hang
// on the order the database happens to return.
dnsConfig dnsConfigFromRows(const models::PanelSettingValues& rows);
// Read fresh at every call; a failed read gives the defaults.
dnsConfig loadDNSConfig(services::Settings& settings);

// The zone's own name servers (custom_ns) when it has any, else defaults.
std::vector<std::string> zoneNSFor(const models::DNSZone* zone,
                                   const std::vector<std::string>& defaults);

// YYYYMMDD00 of the panel host's local date.
std::string soaSerial(Time now);

// SOA then NS, both REPLACE; none without a name server. zone_name is used
// as given.
std::vector<agent::DNSRRset> buildSOANSRRsets(std::string_view zone_name,
                                              const models::DNSZone* zone,
                                              const dnsConfig& cfg, Time now);

// Quoted strings of at most 255 bytes each, joined by spaces; content that
// already starts with a quote is left as it is.
std::string quoteTXTContent(std::string_view content);

// True for "TXT" and "SPF" in any letter case.
bool isTXTLike(std::string_view type);

}  // namespace zorvik::handlers
