// DMARC report collection of a domain: the collector mailbox "dmarc@" +
// domain on the domain's mail server, the _dmarc record that sends the
// reports there, and the stored reports (services/dmarc_reports.h).

#include <boost/describe.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <utility>

#include "agent/dns_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_records.h"
#include "handlers/mail/dkim_handler.h"
#include "handlers/mail/policy_rows.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/mail.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Switches DMARC report collection on and off for a domain, shows its state and lists the reports
// already stored. Each handler first resolves the domain for the given scope and returns if that
// yields nothing. Reading and enabling both take the record text from collectionRecordFor, which
// prefers a policy found in the managed zone and adds the collector to it through
// dmarcWithCollector. Enabling works in the order mailbox, DNS record, policy row, and a failed
// mailbox step is logged without stopping the later ones.
constexpr int64_t kCollectorQuotaMB = 200;
constexpr int64_t kReportsShown = 100;

struct dmarcView {
  bool enabled = false;
  std::string rua;
  std::vector<mailDNSRecord> dns_records;
};
// Boost.Describe sees just the members named here, so a new field has to be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(dmarcView, (), (enabled, rua, dns_records))

struct dmarcSummary {
  int64_t reports = 0;
  int64_t total_messages = 0;
  int64_t pass_messages = 0;
  int64_t fail_messages = 0;
};
BOOST_DESCRIBE_STRUCT(dmarcSummary, (), (reports, total_messages, pass_messages, fail_messages))

struct dmarcReportsView {
  std::vector<models::DMARCReport> reports;
  dmarcSummary summary;
};
BOOST_DESCRIBE_STRUCT(dmarcReportsView, (), (reports, summary))

std::string collectorOf(std::string_view domain) { return "dmarc@" + std::string(domain); }
std::string monitoringRecord(std::string_view domain) {
  return "v=DMARC1; p=none; rua=mailto:" + collectorOf(domain) + "; fo=1";
}
// The closing dot makes the name absolute. Callers pass the domain without its own dot, or the
// result would end in two.
std::string dmarcOwner(std::string_view domain) { return "_dmarc." + std::string(domain) + "."; }

dmarcView viewOf(bool enabled, std::string rua, std::string_view domain, std::string record) {
  return {.enabled = enabled,
          .rua = std::move(rua),
          .dns_records = {{"TXT", dmarcOwner(domain), std::move(record)}}};
}

// "k=v" with the key lower-cased and both sides trimmed.
std::pair<std::string, std::string> tagOf(std::string_view tag) {
  // Only the first '=' separates, so a value may contain more of them. A tag without one gets an
  // empty value and is written back by dmarcWithCollector as "key=".
  const size_t eq = tag.find('=');
  if (eq == std::string_view::npos) return {text::to_lower_ascii(text::trim_space(tag)), {}};
  return {text::to_lower_ascii(text::trim_space(tag.substr(0, eq))),
          std::string(text::trim_space(tag.substr(eq + 1)))};
}

}  // namespace

std::string dmarcWithCollector(std::string_view published, std::string_view collector) {
  std::vector<std::pair<std::string, std::string>> tags;
  for (std::string_view rest = published;;) {
    const size_t semi = rest.find(';');
    // Without a further semicolon semi is npos and substr takes the whole rest. A trailing ";"
    // yields an empty piece, which is dropped.
    const std::string_view piece = text::trim_space(rest.substr(0, semi));
    if (!piece.empty()) tags.push_back(tagOf(piece));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  bool has_rua = false;
  for (auto& [key, value] : tags) {
    if (key != "rua") continue;
    has_rua = true;
    bool listed = false;
    for (const auto& uri : splitCommaList(value)) listed = listed || text::iequals_ascii(uri, collector);
    // An empty rua takes the collector alone, since a joined value would begin with a comma.
    if (!listed) value = value.empty() ? std::string(collector) : value + "," + std::string(collector);
  }
  if (!has_rua) tags.emplace_back("rua", std::string(collector));
  std::string out;
  for (const auto& [key, value] : tags) {
    if (!out.empty()) out += "; ";
    out += key + "=" + value;
  }
  return out;
}

// Cannot fail for its callers: wherever the zone is not managed, not reachable or holds no DMARC
// record, the monitoring record is returned.
std::string DKIMHandler::collectionRecordFor(const CallContext& ctx, std::string_view domain) {
  const std::string fallback = monitoringRecord(domain);
  auto managed = zoneIsManaged(*db_, domain);
  if (!managed || !*managed) return fallback;
  auto dns = resolver_->ForRole("dns");
  if (!dns || !*dns) return fallback;
  auto zone = agent::DNSGetZone(**dns, ctx, domain);
  if (!zone) return fallback;
  const std::string owner = dmarcOwner(domain);
  for (const auto& set : zone->rrsets) {
    // The zone's names are given their final dot before the comparison because owner carries one.
    // A set may also come without records, which has to be ruled out before the loop dereferences
    // them.
    if (!isTXTLike(set.type) || !text::iequals_ascii(withDot(set.name), owner) || !set.records)
      continue;
    for (const auto& r : *set.records) {
      const std::string published = unquoteTXTContent(r.content);
      // Other texts at the same name are passed over; the first one that starts with the DMARC
      // version, in either case, is used.
      if (text::starts_with_ci(text::trim_space(published), "v=DMARC1"))
        return dmarcWithCollector(published, "mailto:" + collectorOf(domain));
    }
  }
  return fallback;
}

void DKIMHandler::applyDMARCDNS(const CallContext& ctx, std::string_view domain,
                                std::string_view record) {
  // The content is quoted here, the reverse of the unquoting in collectionRecordFor. No result
  // comes back, so enableDMARC continues whatever happens.
  patchMailRecords(ctx, *db_, *resolver_, domain,
                   {mailRRset(dmarcOwner(domain), "TXT", {quoteTXTContent(record)})},
                   "dmarc: DNS auto-patch failed");
}

void DKIMHandler::getDMARC(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  const std::string domain = withoutDot(d->name);
  const auto found_row = found(c, policyOf<models::DMARCPolicy>(*db_, d->id), {.log = "failed to read the DMARC policy"},
                              {{"domain_id", d->id}});
  if (!found_row) return;
  const auto& row = *found_row;
  // A row without a stored address shows the one that enabling would store.
  std::string rua = row.rua.empty() ? "mailto:" + collectorOf(domain) : row.rua;
  c.ok(viewOf(row.enabled, std::move(rua), domain,
              collectionRecordFor(c.call_context().limited(30s), domain)));
}

void DKIMHandler::enableDMARC(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  const std::string domain = withoutDot(d->name);
  const std::string address = collectorOf(domain);
  // Provisioning, reading the zone and patching it share this one limit of 60 seconds.
  const CallContext ctx = c.call_context().limited(60s);
  auto target = mailTargetFor(c, d->id);
  if (!target) return;
  // In the split layout the mailbox lives on the storage server and the
  // gateway learns the address, or incoming reports would be refused.
  auto made = services::ProvisionMailbox(
      ctx, *resolver_, *target, d->id,
      {.email = address, .password = crypto::RandomHex(24), .quota_mb = kCollectorQuotaMB});
  // Enabling a second time meets a mailbox that is already there, and an error such as "already
  // exists" is therefore not logged.
  if (!made && text::to_lower_ascii(made.error().message()).find("exist") == std::string::npos)
    log::warn("dmarc: collector mailbox provisioning failed",
              {{"email", address}, {"error", made.error().message()}});

  // A policy already published keeps its strength; the collector joins its
  // report addresses.
  const std::string record = collectionRecordFor(ctx, domain);
  applyDMARCDNS(ctx, domain, record);

  const std::string rua = "mailto:" + address;
  models::DMARCPolicy row{.domain_id = d->id, .enabled = true, .rua = rua};
  using P = models::DMARCPolicy;
  storePolicy(*db_, row, {&P::enabled, &P::rua, &P::updated_at}, "dmarc: storing the policy failed",
              domain);
  c.respond(200, viewOf(true, rua, domain, record), "DMARC-Report-Sammlung aktiviert");
}

// Only the stored switch changes. The DNS record and the collector mailbox are left in place, so
// reports can still arrive afterwards.
void DKIMHandler::disableDMARC(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  disablePolicy<models::DMARCPolicy>(*db_, d->id, "dmarc: storing the switch failed");
  c.respond(200, json::Raw{"null"}, "DMARC-Report-Sammlung deaktiviert");
}

void DKIMHandler::listDMARCReports(http::Context& c, std::string_view scope) {
  auto d = resolveMTASTSDomain(c, scope);
  if (!d) return;
  using R = models::DMARCReport;
  using Rec = models::DMARCReportRecord;
  dmarcReportsView out;
  // The id as second sort key gives reports with the same date_begin a fixed order, so the cut at
  // the limit picks the same ones each time.
  auto reports = db::list(*db_, db::Query<R>()
                                    .where_eq(&R::domain_id, d->id)
                                    .order_by(&R::date_begin, true)
                                    .order_by(&R::id, true)
                                    .limit(kReportsShown));
  if (reports && !reports->empty()) {
    out.reports = std::move(*reports);
    std::vector<int64_t> ids;
    // Maps a report's id to its index in out.reports. The indices hold because the vector is not
    // resized after this point.
    std::map<uint64_t, size_t> at;
    for (size_t i = 0; i < out.reports.size(); ++i) {
      ids.push_back(static_cast<int64_t>(out.reports[i].id));
      at[out.reports[i].id] = i;
    }
    // Every report's rows in one query.
    if (auto records = db::list(*db_, db::Query<Rec>().where_in(&Rec::report_id, ids))) {
      for (auto& r : *records)
        if (auto it = at.find(r.report_id); it != at.end())
          out.reports[it->second].records.push_back(std::move(r));
    }
  }
  // Each report's figures fit; a hundred of them may not, and stop at the top.
  const auto add = [](int64_t& sum, int64_t n) {
    // On overflow the builtin leaves the wrapped value in sum, so it is replaced at once by the
    // maximum. Adding further non-negative counts overflows again or adds zero, and the sum stays
    // there.
    if (__builtin_add_overflow(sum, n, &sum)) sum = std::numeric_limits<int64_t>::max();
  };
  // The summary covers the reports loaded above, at most kReportsShown, and not the domain's whole
  // history.
  for (const auto& r : out.reports) {
    ++out.summary.reports;
    add(out.summary.total_messages, r.total_messages);
    add(out.summary.pass_messages, r.pass_messages);
    add(out.summary.fail_messages, r.fail_messages);
  }
  c.ok(out);
}

}  // namespace zorvik::handlers
