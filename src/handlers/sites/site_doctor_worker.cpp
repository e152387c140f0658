// The site doctor's sweep: every active site diagnosed every 30 minutes,
// six at a time, and the customer told of warning and critical problems
// that the site's newest stored diagnosis did not have.

#include <atomic>
#include <chrono>
#include <algorithm>
#include <set>
#include <thread>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/sites/site_doctor.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"
#include "services/notify/events.h"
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

void SiteHandler::diagnoseSiteForWorker(const CallContext& ctx, const models::Site& site) {
  // Read before the new diagnosis replaces it as the newest row.
  std::set<std::string> previous;
  if (auto newest = newestDiagnosis(site.id)) previous = codesOf(newest->codes);

  const doctorReport report = diagnoseSite(ctx.limited(kSiteBudget), site, true, "auto");

  std::vector<std::string> issues;
  std::string severity = "warning";
  for (const auto& f : report.findings) {
    if (f.severity != "warning" && f.severity != "critical") continue;
    if (previous.contains(f.code)) continue;
    auto title = findingTitle(f.code);
    if (!title) continue;
    issues.emplace_back(*title);
    if (f.severity == "critical") severity = "critical";
  }
  if (issues.empty() || site.customer_id == 0) return;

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

  auto sites = db::list(*db_, db::Query<models::Site>()
                                  .where_eq(&models::Site::active, true)
                                  .order_by(&models::Site::id));
  if (!sites) {
    log::warn("site doctor sweep: failed to list sites", {{"error", sites.error()}});
    return;
  }
  // Six slots, each taking the next site in list order when it is free.
  std::atomic<size_t> next{0};
  const auto slot = [&] {
    for (size_t i = next++; i < sites->size(); i = next++) diagnoseSiteForWorker(ctx, (*sites)[i]);
  };
  std::vector<std::jthread> slots;
  for (size_t n = 0; n < std::min(kSweepSlots, sites->size()); ++n) slots.emplace_back(slot);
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
