// The administrator's bulk repairs: one zone's template, autoconfiguration
// and SOA/NS; SOA and NS of every zone; the zones that domains lack.

#include <boost/describe.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/domains/dns_handler.h"
#include "handlers/domains/plain_answers.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {
// Refuses the bulk run only; the single-zone route still restores the template without nameservers
// and says so in its message.
constexpr Answer kNoNameserversConfiguredIn{422, "no nameservers configured in DNS settings",
                                            "Unprocessable Entity"};
constexpr Answer kInternalServer{500, "internal server error", "Internal Server Error"};

// Answered only when no zone failed, so updated equals the number of zones read, 0 for an empty
// table.
struct bootstrapAllDone {
  int64_t updated = 0;
};
BOOST_DESCRIBE_STRUCT(bootstrapAllDone, (), (updated))

struct bootstrapAllPartial {
  // Names as stored in the table, without the final dot added for the agent call.
  std::vector<std::string> failed;
  // Counts the zones tried, not those that succeeded: total 5 with two names in failed means three
  // were updated.
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(bootstrapAllPartial, (), (failed, total))

struct createMissingResult {
  // created and failed need not add up to the domains tried, since a creation that returns false
  // without an error counts in neither.
  int64_t created = 0;
  int64_t failed = 0;
  std::optional<std::vector<std::string>> warnings;  // null when nothing failed
};
BOOST_DESCRIBE_STRUCT(createMissingResult, (), (created, failed, warnings))

}  // namespace

// The helpers for the agent and the zone have answered already when they yield nothing, so the
// method just returns. The agent handle itself is only a precondition here, as ReapplyZoneTemplate
// is given just the call context and the zone name.
void DNSHandler::AdminBootstrap(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  auto zone = resolveZone(c);
  if (!zone) return;
  // Picks only the log line and the message below; ReapplyZoneTemplate isn't passed it. Both
  // outcomes are a 200 with null data.
  const bool panel_ns = !loadDNSConfig().Nameservers.empty();
  if (auto st = ReapplyZoneTemplate(c.call_context(), zone->zone_name); !st)
    return answerDNSAgentFailure(c, "dns bootstrap zone failed", st.error(),
                                 {{"zone", zone->zone_name}});
  if (panel_ns) {
    log::info("dns zone bootstrapped (template + SOA/NS)", {{"zone", zone->zone_name}});
    return c.respond(200, json::Raw{"null"},
                     "DNS-Einträge aus Standard-Template wiederhergestellt (inkl. SOA & NS)");
  }
  log::warn("dns bootstrap: no nameservers configured — restored template, skipped SOA/NS",
            {{"zone", zone->zone_name}});
  c.respond(200, json::Raw{"null"},
            "DNS-Template wiederhergestellt. Hinweis: keine Nameserver unter Einstellungen → DNS "
            "konfiguriert — SOA/NS wurden nicht gesetzt.");
}

void DNSHandler::AdminBootstrapAll(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  // Loaded once, so every zone of the run gets its SOA and NS from the same settings, and an empty
  // nameserver list is refused before any zone is touched.
  const dnsConfig cfg = loadDNSConfig();
  if (cfg.Nameservers.empty()) return answer(c, kNoNameserversConfiguredIn, Envelope::kPlain);
  auto rows = db::list(*db_, db::Query<models::DNSZone>().order_by(&models::DNSZone::id));
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "dns bulk bootstrap: reading zones failed",
                         .internal = kInternalServer,
                         .envelope = Envelope::kPlain});
  std::vector<std::string> failed;
  for (const auto& z : *rows) {
    // Adopted rows lack the final dot, which record-set names must carry.
    const std::string name = withDot(z.zone_name);
    auto st = agent::DNSPatchRecords(*dns, c.call_context(), name,
                                     {.rrsets = buildSOANSRRsets(name, &z, cfg)});
    // One zone's failure doesn't stop the run; its name is kept for the answer and the next zone
    // follows.
    if (!st) {
      log::error("dns bulk bootstrap failed", {{"zone", z.zone_name}, {"error", st.error()}});
      failed.push_back(z.zone_name);
      continue;
    }
    log::info("dns zone bootstrapped (bulk)", {{"zone", z.zone_name}});
  }
  const auto total = static_cast<int64_t>(rows->size());
  if (!failed.empty()) {
    // Built before failed is moved into the body, as its size can't be relied on afterwards. One
    // failure among three zones gives 207 with "1 Zone(n) fehlgeschlagen"; the status stays 207
    // even if all fail.
    const std::string error = std::to_string(failed.size()) + " Zone(n) fehlgeschlagen";
    return answer(c, {207, error, "Partial Success"},
                  bootstrapAllPartial{std::move(failed), total});
  }
  c.respond(200, bootstrapAllDone{total}, std::to_string(total) + " Zone(n) aktualisiert");
}

void DNSHandler::AdminCreateMissingZones(http::Context& c) {
  auto dns = requireAgentDNS(c);
  if (!dns) return;
  // A read that fails is no empty table: the run would report "nothing
  // missing" without having looked.
  auto rows = db_->exec("SELECT zone_name FROM dns_zones");
  // Domains are read only if the zones were; otherwise the zones' error is carried over, so the
  // one check below covers both reads and rows may be dereferenced after it.
  auto domains = rows ? db::list(*db_, db::Query<models::Domain>().order_by(&models::Domain::id))
                      : Result<std::vector<models::Domain>>(fail(rows.error()));
  if (!domains)
    return answer_error(c, domains.error(),
                        {.log = "dns create-missing: reading zones or domains failed",
                         .internal = kInternalServer,
                         .envelope = Envelope::kPlain});
  std::set<std::string, std::less<>> known;
  for (int i = 0; i < rows->size(); ++i) {
    auto name = rows->get<std::string>(i, 0);
    // Both spellings go in, so a stored "example.org." is also found as "example.org". The dotless
    // copy must come first, because the next line moves name away.
    known.insert(withoutDot(name));
    known.insert(std::move(name));
  }
  createMissingResult out;
  std::vector<std::string> warnings;
  for (const auto& d : *domains) {
    if (known.contains(canonicalZoneName(d.name)) || known.contains(d.name)) continue;
    // Three outcomes: an error is logged and listed as a warning, true counts as created, and
    // false passes silently.
    auto made = autoCreateZone(c.call_context(), d.customer_id, d.subscription_id, d.name);
    if (!made) {
      log::warn("dns create-missing zone failed", {{"domain", d.name}, {"error", made.error()}});
      warnings.push_back(d.name + ": " + made.error().message());
      ++out.failed;
    } else if (*made) {
      ++out.created;
    }
  }
  std::string message = std::to_string(out.created) + " Zone(n) erstellt";
  int status = 200;
  if (out.failed > 0) {
    message += ", " + std::to_string(out.failed) + " fehlgeschlagen";
    // Three created and one failed give 207, none created and two failed give 500. With no failure
    // it stays 200, even for "0 Zone(n) erstellt", and warnings stays null.
    status = out.created > 0 ? 207 : 500;
    out.warnings = std::move(warnings);
  }
  c.respond(status, out, message);
}

}  // namespace zorvik::handlers
