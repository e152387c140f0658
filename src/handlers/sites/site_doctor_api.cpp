// The site doctor's routes: a diagnosis, the history, the database-only
// summaries and fleet figures, and the five fixes that run here.

#include <boost/describe.hpp>

#include <algorithm>
#include <chrono>

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "agent/security_endpoints.h"
#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quarantine_path.h"
#include "handlers/common/site_jobs.h"
#include "handlers/sites/site_doctor.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/security.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;
using models::Site;

namespace {

constexpr Answer kUnauthenticated{401, "unauthenticated", "Nicht angemeldet"};
// Two wordings of one 404: doctorSite takes this one when customer_id is 0 and the next one for a
// customer, whose filter also turns another customer's site into "not found".
constexpr Answer kAdminSiteNotFound{404, "not_found", "Site nicht gefunden"};
constexpr Answer kCustomerSiteNotFound{404, "not_found", "Website nicht gefunden"};
constexpr Answer kDoctorInternal{500, "internal", "Fehler"};
constexpr Answer kInvalidBody{400, "invalid_body", "Ungültige Anfrage"};
constexpr Answer kUnsupported{400, "unsupported_action", "Aktion nicht unterstützt"};
constexpr Answer kNoLinuxUser{400, "no_linux_user", "Site hat keinen Linux-User"};
constexpr Answer kNotAContainer{400, "not_a_container", "Diese Website ist kein Container"};
constexpr Answer kAgentUnreachable{502, "agent_unreachable", "Agent nicht erreichbar"};

// Each budget limits a single agent call. The quarantine budget is applied anew for each file, so
// a run over 4 findings gets 15s four times, not 15s in all.
constexpr auto kLogsBudget = 20s;
constexpr auto kPoolBudget = 20s;
constexpr auto kContainerBudget = 30s;
constexpr auto kQuarantineBudget = 15s;
// Below kKeptDiagnoses (50), so the history answers with the newest 30 rows even when a site has
// more stored.
constexpr int64_t kHistoryRows = 30;

// fleetHealth reads this statement and the next by position, id in column 0 and domain in column
// 1, so both must keep the same columns. The inner join leaves out a site that has no customer
// row.
constexpr db::Sql kSitesOfReseller =
    "SELECT s.id, s.domain FROM sites s JOIN customers c ON c.id = s.customer_id "
    "WHERE c.reseller_id = $1 ORDER BY s.id";
constexpr db::Sql kEverySite = "SELECT id, domain FROM sites ORDER BY id";
// A finding reaches its site through its scan. Rows marked quarantined no longer match, so a
// repeated fix takes up what is still active, including files that failed the time before.
constexpr db::Sql kActiveMalwareOfSite =
    "SELECT f.id, f.file_path FROM malware_findings f JOIN malware_scans s ON s.id = f.scan_id "
    "WHERE s.site_id = $1 AND f.status = 'active' ORDER BY f.id";

// The answer for a fix that is queued, not finished: async stays true from its default and tells
// the client that no outcome is known yet.
struct fixAsync {
  std::string action;
  bool async = true;
};
BOOST_DESCRIBE_STRUCT(fixAsync, (), (action, async))
struct fixDone {
  std::string action;
};
BOOST_DESCRIBE_STRUCT(fixDone, (), (action))
struct fixFreed {
  std::string action;
  int64_t freed_kb = 0;
};
BOOST_DESCRIBE_STRUCT(fixFreed, (), (action, freed_kb))
struct fixNeedsConfirmation {
  bool requires_confirmation = true;
  std::string action;
};
BOOST_DESCRIBE_STRUCT(fixNeedsConfirmation, (), (requires_confirmation, action))
struct fixQuarantined {
  std::string action;
  // The two counts add up to the active findings read, because each pass of the loop raises
  // exactly one of them.
  int64_t quarantined = 0;
  int64_t failed = 0;
};
BOOST_DESCRIBE_STRUCT(fixQuarantined, (), (action, quarantined, failed))

std::string secondsRFC3339(Time t) {
  // Going through whole seconds drops the fraction before formatting: a time ending in 12:00:07.85
  // is shown as 12:00:07.
  return Time::from_unix_micros(t.unix_seconds() * 1000000).rfc3339();
}

}  // namespace

// --- scope ------------------------------------------------------------------------

std::optional<uint64_t> SiteHandler::doctorCustomer(http::Context& c) const {
  // An empty result means the request has been answered already, so callers return without writing
  // anything more.
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kUnauthenticated);
    return std::nullopt;
  }
  return customerOfUser(c, *db_, me->user_id);
}

// A customer_id of 0 stands for the administrator and switches the ownership filter off. Customer
// routes therefore pass the id they got from doctorCustomer, never a value from the request.
std::optional<Site> SiteHandler::doctorSite(http::Context& c, uint64_t customer_id) const {
  const Answer& missing = customer_id == 0 ? kAdminSiteNotFound : kCustomerSiteNotFound;
  // A path value that is no number names no site.
  auto id = unsignedID(c.param("id"));
  if (!id) {
    answer(c, missing);
    return std::nullopt;
  }
  auto q = db::Query<Site>().where_key(*id);
  // The owner is part of the query, not a check on the loaded row, so a foreign site and a missing
  // one take the same path and give the same answer.
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  return found(c, db::first(*db_, q),
               {.log = "site doctor: failed to load site",
                .internal = kDoctorInternal,
                .not_found = missing},
               {{"site_id", *id}});
}

// --- diagnosis and history ----------------------------------------------------------

void SiteHandler::AdminDiagnoseSite(http::Context& c) {
  auto site = doctorSite(c, 0);
  if (!site) return;
  c.ok(diagnoseSite(c.call_context(), *site, true, "manual"));
}

void SiteHandler::CustomerDiagnoseSite(http::Context& c) {
  auto customer = doctorCustomer(c);
  if (!customer) return;
  auto site = doctorSite(c, *customer);
  if (!site) return;
  // The report is built in full first and cut down afterwards. What the customer gets is derived
  // from the reduced list in the next three lines, so their order matters: filter, then score.
  doctorReport report = diagnoseSite(c.call_context(), *site, false, "customer");
  report.findings = customerVisible(std::move(report.findings));
  // Scored again so that the number fits the visible findings. With one hidden warning and one
  // visible info finding the full score is 100 - 15 - 5 = 80, while the customer sees 95.
  report.health_score = healthScore(report.findings);
  // The earlier score was filled in before the filter and cannot be compared with the new one.
  // Without a value the field is left out of the JSON.
  report.previous_score.reset();
  c.ok(report);
}

// Does no ownership check of its own: the site id must already be cleared for the caller.
void SiteHandler::doctorHistory(http::Context& c, uint64_t site_id) const {
  std::vector<doctorHistoryItem> items;
  auto rows = db::list(*db_, db::Query<models::SiteDiagnosis>()
                                 .where_eq(&models::SiteDiagnosis::site_id, site_id)
                                 .order_by(&models::SiteDiagnosis::id, true)
                                 .limit(kHistoryRows));
  if (rows) {
    items.reserve(rows->size());
    // The query returns the newest rows first so that the limit keeps the latest 30; walking it
    // backwards puts the oldest of them first in the answer.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      items.push_back({.health_score = it->health_score,
                       .finding_count = it->finding_count,
                       .trigger = it->trigger,
                       .created_at = secondsRFC3339(it->created_at)});
  } else {
    // A failed read is logged and the request still succeeds with an empty list, so a client
    // cannot tell it from a site without history.
    best_effort(c, rows, "site doctor: reading the history failed", {{"site_id", site_id}});
  }
  c.ok(items);
}

void SiteHandler::AdminDoctorHistory(http::Context& c) {
  // Read by the path id alone: an unknown site has an empty history.
  auto id = unsignedID(c.param("id"));
  // A path value that is no number becomes id 0 and goes through the same query, not through an
  // error answer.
  doctorHistory(c, id.value_or(0));
}

void SiteHandler::CustomerDoctorHistory(http::Context& c) {
  auto customer = doctorCustomer(c);
  if (!customer) return;
  // Loaded for its ownership check, since doctorHistory filters by site id alone.
  auto site = doctorSite(c, *customer);
  if (!site) return;
  doctorHistory(c, site->id);
}

// --- summaries ---------------------------------------------------------------------

std::vector<doctorSummaryItem> SiteHandler::summarize(
    const std::vector<std::pair<uint64_t, std::string>>& sites) const {
  std::vector<uint64_t> ids;
  ids.reserve(sites.size());
  for (const auto& s : sites) ids.push_back(s.first);
  // One load for all ids, so the number of statements does not grow with the sites.
  auto facts = doctorFactsFor(ids);
  std::vector<doctorSummaryItem> out;
  out.reserve(sites.size());
  // A site without an entry gets empty facts from operator[], so the result has one item per input
  // site in input order. fleetHealth relies on this when it pairs both lists by index.
  for (const auto& s : sites) out.push_back(summarizeFindings(s.first, databaseFindings(s.first, facts[s.first])));
  return out;
}

void SiteHandler::doctorSummary(http::Context& c, uint64_t customer_id) const {
  const auto ids = parseIDList(c.query("ids"));
  // Without a usable id there is nothing to look up, and the answer is an empty list before any
  // database read.
  if (ids.empty()) return c.ok(std::vector<doctorSummaryItem>{});
  std::vector<int64_t> wanted(ids.begin(), ids.end());
  // Ids that are unknown or belong to another customer are simply missing from the answer. The
  // order is by id, not as asked: "7,3,x,0" gives at most the items for 3 and 7, in that order.
  auto q = db::Query<Site>().where_in(&Site::id, wanted).order_by(&Site::id);
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto rows = found(c, db::list(*db_, q),
                    {.log = "site doctor: failed to read sites", .internal = kDoctorInternal});
  if (!rows) return;
  std::vector<std::pair<uint64_t, std::string>> sites;
  sites.reserve(rows->size());
  for (const auto& s : *rows) sites.emplace_back(s.id, s.domain);
  c.ok(summarize(sites));
}

void SiteHandler::AdminDoctorSummary(http::Context& c) { doctorSummary(c, 0); }

void SiteHandler::CustomerDoctorSummary(http::Context& c) {
  auto customer = doctorCustomer(c);
  if (!customer) return;
  doctorSummary(c, *customer);
}

// No reseller id means every site. The reseller route must pass the id from callerReseller, or it
// would show the whole fleet.
void SiteHandler::fleetHealth(http::Context& c, std::optional<uint64_t> reseller_id) const {
  auto rows = found(c,
                    reseller_id ? db_->exec(kSitesOfReseller, {*reseller_id})
                                : db_->exec(kEverySite),
                    {.log = "site doctor: failed to read sites", .internal = kDoctorInternal});
  if (!rows) return;
  std::vector<std::pair<uint64_t, std::string>> sites;
  sites.reserve(size_t(rows->size()));
  for (int i = 0; i < rows->size(); ++i)
    sites.emplace_back(rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1));
  const auto summaries = summarize(sites);
  std::vector<fleetSite> fleet;
  fleet.reserve(sites.size());
  // The domains are moved out of sites here, which is why the summaries are made before this loop
  // and nothing may read the domains from sites after it.
  for (size_t i = 0; i < sites.size(); ++i)
    fleet.push_back({.domain = std::move(sites[i].second), .summary = summaries[i]});
  c.ok(buildFleetHealth(fleet));
}

void SiteHandler::AdminFleetHealth(http::Context& c) { fleetHealth(c, std::nullopt); }

void SiteHandler::ResellerFleetHealth(http::Context& c) {
  auto reseller = callerReseller(c, *db_);
  if (!reseller) return;
  fleetHealth(c, *reseller);
}

// --- fixes ---------------------------------------------------------------------------

void SiteHandler::AdminDoctorFix(http::Context& c) {
  auto site = doctorSite(c, 0);
  if (!site) return;
  runDoctorFix(c, *site);
}

void SiteHandler::CustomerDoctorFix(http::Context& c) {
  auto customer = doctorCustomer(c);
  if (!customer) return;
  // The ownership check happens here; runDoctorFix is shared with the administrator and works on
  // whatever site it is given.
  auto site = doctorSite(c, *customer);
  if (!site) return;
  runDoctorFix(c, *site);
}

std::shared_ptr<agent::Client> SiteHandler::doctorAgent(http::Context& c, const Site& site) const {
  auto client = serverAgent(*resolver_, site.server_id);
  // Two failures lead past this line, an error and a successful result holding a null client. Both
  // are answered with 502, and nullptr tells the caller that this has been done.
  if (client && *client) return *client;
  answer_error(
      c, client ? Error("no client") : client.error(),
      {.log = "site doctor: no agent for the site's server", .internal = kAgentUnreachable},
      {{"site_id", site.id}, {"server_id", site.server_id}});
  return nullptr;
}

void SiteHandler::runDoctorFix(http::Context& c, const Site& site) {
  auto in = bodyAs<doctorFixRequest>(c, {.fixed = kInvalidBody});
  if (!in) return;
  const std::string& action = in->action;
  // Called after the work, so a fix that was refused or failed at the agent leaves no audit entry.
  const auto audit = [&] {
    LogAction(*db_, c, "site_doctor_fix", "site", site.id, site.domain, action);
  };
  const auto agent_failed = [&](const Error& e, std::string_view message) {
    answer_error(c, e, {.log = "site doctor: fix failed", .internal = {502, shown(e), message}},
                 {{"site_id", site.id}, {"action", action}});
  };
  // The user goes into agent paths and unit names: a stored name that is
  // not a plain one is refused before any agent is asked.
  const auto user_ok = [&](const Answer& missing) {
    // The answer for an empty name is chosen by the caller because it is an ordinary state of a
    // site. A malformed stored name is the server's own bad data and becomes a 500 below.
    if (site.linux_username.empty()) {
      answer(c, missing);
      return false;
    }
    if (!text::IsSiteUser(site.linux_username)) {
      answer_error(c, Error("stored Linux user name refused for the agent"),
                   {.log = "site doctor: site refused for the agent", .internal = kDoctorInternal},
                   {{"site_id", site.id}});
      return false;
    }
    return true;
  };

  // The one fix that needs neither the Linux user nor an agent client here: it queues a job and
  // answers at once, so the audit entry records the request, not a new certificate.
  if (action == "reissue_ssl") {
    QueueReissueSSL(*hold_, site.id);
    audit();
    return c.ok(fixAsync{.action = action});
  }
  if (action == "cleanup_logs") {
    if (!user_ok(kNoLinuxUser)) return;
    auto client = doctorAgent(c, site);
    if (!client) return;
    auto freed = agent::CleanupSiteLogs(*client, c.call_context().limited(kLogsBudget),
                                        site.linux_username);
    if (!freed) return agent_failed(freed.error(), "Logs konnten nicht bereinigt werden");
    audit();
    return c.ok(fixFreed{.action = action, .freed_kb = *freed});
  }
  if (action == "restart_pool") {
    if (!user_ok(kNoLinuxUser)) return;
    auto client = doctorAgent(c, site);
    if (!client) return;
    auto st = agent::RestartUserFPM(*client, c.call_context().limited(kPoolBudget),
                                    site.linux_username);
    if (!st) return agent_failed(st.error(), "PHP-Pool konnte nicht neu gestartet werden");
    audit();
    return c.ok(fixDone{.action = action});
  }
  if (action == "container_restart") {
    if (site.app_type != "container") return answer(c, kNotAContainer);
    // A container site without a Linux user gets the same "not a container" answer as a site of
    // another type.
    if (!user_ok(kNotAContainer)) return;
    auto client = doctorAgent(c, site);
    if (!client) return;
    auto st = agent::ContainerControl(*client, c.call_context().limited(kContainerBudget),
                                      site.linux_username, "restart");
    if (!st) return agent_failed(st.error(), "Container konnte nicht neu gestartet werden");
    audit();
    return c.ok(fixDone{.action = action});
  }
  if (action == "quarantine_malware") {
    // A first request without confirm changes nothing and is not audited. It gets a 200 with
    // requires_confirmation, and the client sends the action again with confirm set to true.
    if (!in->confirm)
      return c.respond(200, fixNeedsConfirmation{.action = action}, "Bestätigung erforderlich");
    if (!user_ok(kNoLinuxUser)) return;
    auto client = doctorAgent(c, site);
    if (!client) return;
    auto rows = found(c, db_->exec(kActiveMalwareOfSite, {site.id}),
                      {.log = "site doctor: reading malware findings failed",
                       .internal = kDoctorInternal},
                      {{"site_id", site.id}});
    if (!rows) return;
    fixQuarantined out{.action = action};
    // One bad file does not end the run. With 5 findings, one refused path and one failed move,
    // the answer is still 200, with quarantined 3 and failed 2.
    for (int i = 0; i < rows->size(); ++i) {
      const auto finding_id = rows->get<uint64_t>(i, 0);
      const auto path = rows->get<std::string>(i, 1);
      // The path came from an agent's report; it goes back into a file move.
      if (!quarantinePathOK(path, site.linux_username)) {
        log::warn("site doctor: finding path refused for quarantine",
                  {{"finding_id", finding_id}});
        ++out.failed;
        continue;
      }
      auto st = agent::QuarantineMalwareFile(*client, c.call_context().limited(kQuarantineBudget),
                                             site.linux_username, {.file_path = path});
      if (!st) {
        log::warn("site doctor: quarantine failed",
                  {{"finding_id", finding_id}, {"error", st.error()}});
        ++out.failed;
        continue;
      }
      // The row is changed after the move has succeeded; the other way round, a failed move would
      // hide a file that is still in place from the next run. If this update fails, that is logged
      // and the file counts as quarantined, because it has been moved.
      best_effort(c,
                  db::update_id<models::MalwareFinding>(
                      *db_, finding_id,
                      {{&models::MalwareFinding::status, "quarantined"},
                       {&models::MalwareFinding::quarantined_at, clock_.now()}}),
                  "site doctor: marking the finding quarantined failed",
                  {{"finding_id", finding_id}});
      ++out.quarantined;
    }
    // Written once per run, also when some or all files failed, since the run itself took place.
    audit();
    return c.ok(out);
  }
  // Each branch above returns, so this is reached just by an action that none of them handles.
  answer(c, kUnsupported);
}

}  // namespace zorvik::handlers
