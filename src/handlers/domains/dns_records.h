#pragma once
// The building blocks of every zone the panel writes: the zone name's
// canonical form, the DNS settings, the SOA and NS record sets and the TXT
// quoting rule. None of them talks to an agent or fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "base/error.h"
#include "base/time.h"
#include "models/domains.h"
#include "models/panel_settings.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

// The name with one trailing "." added unless it has one, or one removed.
std::string withDot(std::string_view name);
std::string withoutDot(std::string_view name);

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
                                              const models::DNSZone* zone, const dnsConfig& cfg,
                                              Time now);

// Quoted strings of at most 255 bytes each, joined by spaces; content that
// already starts with a quote is left as it is.
std::string quoteTXTContent(std::string_view content);

// The text of a TXT record's data: its quoted strings joined, escapes
// (\" \\ \DDD) resolved; data without a leading quote as it stands.
std::string unquoteTXTContent(std::string_view content);

// True for "TXT" and "SPF" in any letter case.
bool isTXTLike(std::string_view type);

// The comma list split, each item trimmed, empty items dropped.
std::vector<std::string> splitCommaList(std::string_view list);

// A REPLACE record set of one record.
agent::DNSRRset replaceSet(std::string name, std::string type, int64_t ttl, std::string content);

// --- templates and automatic zones ------------------------------------------

// The record sets a template writes into zone Z for domain D (one trailing
// dot of D dropped) and address ip, every one REPLACE. A record whose
// content is empty or keeps a "{" after the placeholders is skipped (and
// logged). Records of one owner and type form one record set, with the
// TTL of the first: two sets of one name and type in a patch would leave one
// of them, or have the whole patch refused.
std::vector<agent::DNSRRset> templateRRsets(std::string_view zone, std::string_view domain,
                                            std::string_view ip, const dnsConfig& cfg,
                                            std::span<const models::DNSTemplateRecord> records);

// The mail autoconfiguration record sets of zone Z: A records for
// autoconfig and autodiscover, the autodiscover SRV and, with a mail host
// name, the IMAPS and submission SRV. CNAMEs at the two A owners (the
// standard template has them) are deleted in the same patch, since DNS
// allows no CNAME beside other data.
std::vector<agent::DNSRRset> autoconfigRRsets(std::string_view zone, std::string_view domain,
                                              std::string_view ip, std::string_view mail_hostname);
// mail_autoconfig_enabled, trimmed and lower-cased, is "true", "1" or "on".
bool autoconfigEnabled(const std::optional<std::string>& setting);
// Template record sets without the CNAMEs that would sit beside the
// autoconfig A sets.
void dropCNAMEClashes(std::vector<agent::DNSRRset>& sets,
                      const std::vector<agent::DNSRRset>& autoconfig);

// --- hidden primary lists ----------------------------------------------------

// 1 to 63 letters (either case), digits and "-", not starting or ending in
// "-".
bool isDNSLabel(std::string_view label);
// Trimmed, lower-cased, one trailing dot dropped: 1 to 253 bytes with a
// dot; labels of 1 to 63 of a-z, 0-9 and "-", not starting or ending in "-".
bool isDNSHostname(std::string_view name);
// Each list trimmed item by item, empty items dropped; the first bad item
// gives its error ("\"x\" is not a valid IP or CIDR").
Result<std::vector<std::string>> cleanIPOrCIDRList(const std::vector<std::string>& items);
// An address, optionally with a port ("192.0.2.1:53", "[2001:db8::1]:53").
Result<std::vector<std::string>> cleanIPList(const std::vector<std::string>& items);
Result<std::vector<std::string>> cleanHostList(const std::vector<std::string>& items);

}  // namespace zorvik::handlers
