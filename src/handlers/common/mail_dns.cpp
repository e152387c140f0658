/*
 * Builds the SPF text and record sets for mail domains and sends them to the DNS agent.
 * patchMailRecords first checks that the zone is in the database, then finds the agent, then
 * patches; it returns nothing, so its caller cannot tell whether records changed.
 */
#include "handlers/common/mail_dns.h"

#include "agent/resolver.h"
#include "base/text.h"
#include "db/conn.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {
// Matches a zone stored with or without the final dot: "example.com" also finds "example.com.".
constexpr db::Sql kManagedZone =
    "SELECT count(*) FROM dns_zones WHERE zone_name = $1 OR zone_name = $1 || '.'";
}  // namespace

std::string spfRecord(const config::Getenv& getenv) {
  std::string include;
  if (getenv) {
    if (auto v = getenv("MAIL_RELAY_SPF_INCLUDE")) include = std::string(text::trim_space(*v));
  }
  // An unset variable and one of blanks alone both end here; a value of " spf.example.com " gives
  // "v=spf1 mx a include:spf.example.com ~all".
  if (include.empty()) return "v=spf1 mx a ~all";
  return "v=spf1 mx a include:" + include + " ~all";
}

Result<bool> zoneIsManaged(db::Executor& db, std::string_view domain) {
  auto rows = db.exec(kManagedZone, {std::string(domain)});
  if (!rows) return fail(rows.error());
  return !rows->empty() && rows->get<int64_t>(0, 0) > 0;
}

agent::DNSRRset mailRRset(std::string name, std::string type, std::vector<std::string> contents) {
  std::vector<agent::DNSRecord> records;
  records.reserve(contents.size());
  for (auto& c : contents) records.push_back({.content = std::move(c)});
  return {.name = std::move(name),
          .type = std::move(type),
          .ttl = 3600,
          .changetype = "REPLACE",
          .records = std::move(records)};
}

agent::DNSRRset mailRRsetDelete(std::string name, std::string type) {
  return {.name = std::move(name),
          .type = std::move(type),
          .ttl = 3600,
          .changetype = "DELETE",
          .records = std::nullopt};
}

void patchMailRecords(const CallContext& ctx, db::Executor& db, const agent::Resolver& resolver,
                      std::string_view domain, std::vector<agent::DNSRRset> sets,
                      std::string_view warning) {
  auto managed = zoneIsManaged(db, domain);
  // A failed lookup is treated like an unmanaged zone: nothing is sent or logged.
  if (!managed || !*managed) return;
  auto dns = resolver.ForRole("dns");
  if (!dns || !*dns) return;
  auto st = agent::DNSPatchRecords(**dns, ctx, domain, {.rrsets = std::move(sets)});
  // Only a failed patch is logged, under the caller's own warning text.
  if (!st) log::warn(warning, {{"error", st.error().message()}, {"domain", domain}});
}

}  // namespace zorvik::handlers
