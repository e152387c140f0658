#pragma once
// The authoritative DNS server behind a DNS server's agent: zones, record
// sets, zone transfer, DNSSEC, the server's settings and its PowerDNS API
// connection.
//
// Names travel to the agent in ASCII (IDNA) form and come back in Unicode
// form: zone names in paths and bodies, record-set names, and the host names
// inside the contents of name-carrying record types. The conversions never
// fail; a name that does not convert reaches the agent lower-cased, and the
// agent's answer decides.

#include <boost/describe.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct DNSRecord {
  std::string content;  // presentation form; MX: priority, space, host
  bool disabled = false;
};
BOOST_DESCRIBE_STRUCT(DNSRecord, (), (content, disabled))

struct DNSRRset {
  std::string name;
  std::string type;  // any letter case
  int64_t ttl = 0;
  std::string changetype;  // omitted when empty: "REPLACE" or "DELETE"
  List<DNSRecord> records;
};
BOOST_DESCRIBE_STRUCT(DNSRRset, (), (name, type, ttl, changetype, records))
std::span<const json::Field> zorvik_json_fields(const DNSRRset*);

struct DNSZone {
  std::string id;  // the agent's identifier, never converted
  std::string name;
  std::string kind;  // "Native", "Master", "Slave"
  uint32_t serial = 0;
  std::vector<DNSRRset> rrsets;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(DNSZone, (), (id, name, kind, serial, rrsets))
std::span<const json::Field> zorvik_json_fields(const DNSZone*);

struct CreateZoneRequest {
  std::string name;
  std::string kind;
  std::vector<std::string> masters;  // omitted when empty; primaries of a "Slave" zone
};
BOOST_DESCRIBE_STRUCT(CreateZoneRequest, (), (name, kind, masters))
std::span<const json::Field> zorvik_json_fields(const CreateZoneRequest*);

struct PatchRecordsRequest {
  List<DNSRRset> rrsets;
};
BOOST_DESCRIBE_STRUCT(PatchRecordsRequest, (), (rrsets))

// Read and written whole; the addresses are never converted.
struct ZoneTransfer {
  bool enabled = false;
  List<std::string> allow_axfr;
  List<std::string> also_notify;
};
BOOST_DESCRIBE_STRUCT(ZoneTransfer, (), (enabled, allow_axfr, also_notify))

struct DNSSECStatus {
  bool enabled = false;
  List<std::string> ds_records;  // to publish at the parent zone
};
BOOST_DESCRIBE_STRUCT(DNSSECStatus, (), (enabled, ds_records))

// Read when a caller reaches PowerDNS directly; never stored.
struct PDNSConfig {
  std::string api_url;
  std::string api_key;
};
BOOST_DESCRIBE_STRUCT(PDNSConfig, (), (api_url, api_key))
std::span<const json::Field> zorvik_json_fields(const PDNSConfig*);

// --- name conversions ----------------------------------------------------------

// IDNA ASCII form, lower case; a trailing "." is kept and never added. In a
// name with labels that do not convert (service labels such as "_dmarc")
// those stay as they are, lower-cased, and the others still convert.
std::string dnsToASCIIName(std::string_view name);
// Unicode form; a trailing "." is kept and never added. Labels that do not
// decode stay as they came.
std::string dnsToUnicodeName(std::string_view name);
using DNSNameConversion = std::string (*)(std::string_view);
// Converts the host names inside a record's content: the whole content of
// CNAME, DNAME, ALIAS, NS and PTR; the last field of MX and SRV; the first
// two fields of SOA. Fields are rejoined with single spaces. Other types are
// left untouched.
std::string dnsConvertContent(std::string_view type, std::string_view content,
                              DNSNameConversion convert);

// --- zones and records ---------------------------------------------------------

Result<std::vector<DNSZone>> DNSListZones(const Client& c, const CallContext& ctx);
Result<DNSZone> DNSCreateZone(const Client& c, const CallContext& ctx,
                              const CreateZoneRequest& req);
Result<DNSZone> DNSGetZone(const Client& c, const CallContext& ctx, std::string_view zone);
Status DNSDeleteZone(const Client& c, const CallContext& ctx, std::string_view zone);
// The caller's record sets are left as they are; converted copies are sent.
Status DNSPatchRecords(const Client& c, const CallContext& ctx, std::string_view zone,
                       const PatchRecordsRequest& req);

// --- transfer, DNSSEC and settings ---------------------------------------------

Result<ZoneTransfer> DNSGetZoneTransfer(const Client& c, const CallContext& ctx,
                                        std::string_view zone);
Status DNSSetZoneTransfer(const Client& c, const CallContext& ctx, std::string_view zone,
                          const ZoneTransfer& transfer);
Result<DNSSECStatus> DNSGetDNSSEC(const Client& c, const CallContext& ctx, std::string_view zone);
Status DNSSetDNSSEC(const Client& c, const CallContext& ctx, std::string_view zone, bool enabled);
// The agent's settings object as it came.
Result<JSONMap> GetDNSSettings(const Client& c, const CallContext& ctx);
Result<PDNSConfig> GetPDNSConfig(const Client& c, const CallContext& ctx);

}  // namespace zorvik::agent
