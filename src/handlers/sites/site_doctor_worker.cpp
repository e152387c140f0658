// The site doctor's sweep: every active site diagnosed every 30 minutes,
// six at a time, a batch of sites after the other, and the customer told
// of warning and critical problems that the site's newest stored
// diagnosis did not have.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <set>
#include <thread>
#include <unordered_map>

#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/sites/site_doctor.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"
#include "services/events.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

constexpr auto kSweepPeriod = 30min;
constexpr auto kFirstSweep = 90s;
constexpr auto kSiteBudget = 25s;
constexpr size_t kSweepSlots = 6;

std::set<std::string> codesOf(std::string_view joined) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find(',', start);
    if (end == std::string_view::npos) end = joined.size();
    if (end > start) out.emplace(joined.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace {

// The newest stored row of each site: the codes an alert compares with, and
// what decides whether a new row is stored.
struct Newest {
  int64_t score = 0;
  std::string codes;
};
constexpr db::Sql kNewestOfSites =
    "SELECT DISTINCT ON (site_id) site_id, health_score, codes FROM site_diagnoses "
    "WHERE site_id = ANY($1) ORDER BY site_id, id DESC";
constexpr int64_t kSweepBatch = 256;

}  // namespace

void SiteHandler::sweepBatch(const CallContext& ctx, const agent::Resolver& agents,
                             const std::vector<models::Site>& sites) {
  std::vector<uint64_t> ids;
  std::vector<int64_t> id_params;
  for (const auto& s : sites) {
    ids.push_back(s.id);
    id_params.push_back(int64_t(s.id));
  }
  const auto facts = doctorFactsFor(ids);
  std::unordered_map<uint64_t, Newest> newest;
  if (auto rows = db_->exec(kNewestOfSites, {id_params})) {
    for (int i = 0; i < rows->size(); ++i)
      newest[rows->get<uint64_t>(i, 0)] = {rows->get<int64_t>(i, 1), rows->get<std::string>(i, 2)};
  } else {
    log::warn("site doctor: reading the newest diagnoses failed", {{"error", rows.error()}});
  }

  // Six slots, each taking the next site in list order when it is free.
  const doctorFacts none;
  std::vector<std::vector<doctorFinding>> found(sites.size());
  {
    std::atomic<size_t> next{0};
    const auto slot = [&] {
      for (size_t i = next++; i < sites.size(); i = next++) {
        auto f = facts.find(sites[i].id);
        found[i] = findingsOf(ctx.limited(kSiteBudget), agents, sites[i],
                              f == facts.end() ? none : f->second, true);
      }
    };
    std::vector<std::jthread> slots;
    for (size_t n = 0; n < std::min(kSweepSlots, sites.size()); ++n) slots.emplace_back(slot);
  }

  // A row for each site whose score or codes changed since its newest.
  std::vector<DiagnosisRow> changed;
  for (size_t i = 0; i < sites.size(); ++i) {
    DiagnosisRow row{.site_id = sites[i].id,
                     .score = healthScore(found[i]),
                     .codes = findingCodes(found[i]),
                     .findings = &found[i]};
    if (auto n = newest.find(row.site_id);
        n != newest.end() && n->second.score == row.score && n->second.codes == row.codes)
      continue;
    changed.push_back(std::move(row));
  }
  storeDiagnoses(changed, "auto");

  for (size_t i = 0; i < sites.size(); ++i) {
    const models::Site& site = sites[i];
    // New against the newest row before this sweep's.
    std::set<std::string> previous;
    if (auto n = newest.find(site.id); n != newest.end()) previous = codesOf(n->second.codes);
    std::vector<std::string> issues;
    std::string severity = "warning";
    for (const auto& f : found[i]) {
      if (f.severity != "warning" && f.severity != "critical") continue;
      if (previous.contains(f.code)) continue;
      auto title = findingTitle(f.code);
      if (!title) continue;
      issues.emplace_back(*title);
      if (f.severity == "critical") severity = "critical";
    }
    if (issues.empty() || site.customer_id == 0) continue;
    std::string message =
        "Auf der Website " + site.domain + " wurde ein neues Problem erkannt: " + issues.front();
    if (issues.size() > 1) message += " (und weitere)";
    if (events_)
      events_->Notify("site_issue_detected", site.customer_id, "de",
                      {{"username", site.linux_username},
                       {"domain", site.domain},
                       {"issue", issues.front()},
                       {"severity", severity},
                       {"link", "/sites?exp=" + std::to_string(site.id)},
                       {"message", message}});
    log::info("site doctor: issue alerted",
              {{"site_id", site.id}, {"domain", site.domain}, {"issues", issues}});
  }
}

void SiteHandler::runSiteDoctorSweep(const CallContext& ctx) {
  bool idle = false;
  if (!doctor_sweep_running_.compare_exchange_strong(idle, true)) {
    log::warn("site doctor sweep: previous sweep still running — skipping this tick");
    return;
  }
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{doctor_sweep_running_};

  // A batch of sites at a time, by id: the statements grow with the
  // batches, memory with one batch; the server rows are kept for the sweep.
  const agent::Resolver agents = resolver_->keeping();
  uint64_t after = 0;
  while (!ctx.stopped()) {
    auto q = db::Query<models::Site>().where_eq(&models::Site::active, true);
    if (after != 0) q.where("id > $1", {after});
    auto sites = db::list(*db_, q.order_by(&models::Site::id).limit(kSweepBatch));
    if (!sites) {
      log::warn("site doctor sweep: failed to list sites", {{"error", sites.error()}});
      return;
    }
    if (sites->empty()) return;
    sweepBatch(ctx, agents, *sites);
    if (int64_t(sites->size()) < kSweepBatch) return;
    after = sites->back().id;
  }
}

worker::Component& SiteHandler::StartSiteDoctorWorker(worker::Lifecycle& lifecycle) {
  auto& w = lifecycle.start(std::make_unique<worker::Routine>(
      "site doctor sweep", worker::Schedule::every(kSweepPeriod, kFirstSweep),
      // Weakly: the lifecycle outlives the router that owns the handler.
      [weak = weak_from_this()](const CallContext& ctx) {
        if (auto self = weak.lock()) self->runSiteDoctorSweep(ctx);
      }));
  log::info("site doctor worker started", {{"interval", "30m0s"}});
  return w;
}

}  // namespace zorvik::handlers
