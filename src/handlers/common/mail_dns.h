#pragma once
// What the mail routes of several areas share about a domain's DNS: the
// record shown for the user to publish, the recommended SPF text, and the
// write of mail records into a zone only when the panel manages exactly the
// domain's own zone.

#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "agent/dns_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "config/config.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::handlers {

// One record shown to the user; TXT values without surrounding quotes.
struct mailDNSRecord {
  std::string type;
  std::string name;  // fully qualified, ending in "."
  std::string value;
};
BOOST_DESCRIBE_STRUCT(mailDNSRecord, (), (type, name, value))

// "v=spf1 mx a ~all", with "include:" + MAIL_RELAY_SPF_INCLUDE (trimmed)
// before "~all" when that is set; read at every call.
std::string spfRecord(const config::Getenv& getenv);

// Whether a dns_zones row is named domain, with or without the final dot.
// A zone above the domain does not count: its records are not ours to set.
Result<bool> zoneIsManaged(db::Executor& db, std::string_view domain);

// One record set of TTL 3600: REPLACE with the given contents, or DELETE
// (no contents) with records null.
agent::DNSRRset mailRRset(std::string name, std::string type, std::vector<std::string> contents);
agent::DNSRRset mailRRsetDelete(std::string name, std::string type);

// Writes the sets into the zone named domain through the DNS server's
// agent when the panel manages that zone; otherwise, or without a DNS
// server, does nothing. A failed write is logged as warning (error, domain)
// and never reported: the records are shown to the user either way.
void patchMailRecords(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                      std::string_view domain, std::vector<agent::DNSRRset> sets,
                      std::string_view warning);

}  // namespace zorvik::handlers
