/*
 * Collects the traffic counters of active sites from their servers' agents, stores them as one row
 * per subscription and UTC day, then acts on subscriptions over their package's monthly limit. The
 * routine calls runTrafficCollection, which runs collect under a catch; collect reads sites in
 * batches, sums them per subscription and writes through writeDays. enforceTrafficLimits comes
 * last because it adds up the stored rows. A day's row is replaced, not added to, so a sum must be
 * whole before it is written.
 */
#include "services/monitoring/traffic.h"

#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include "agent/resolver.h"
#include "agent/tool_endpoints.h"
#include "base/site_user.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/servers.h"
#include "services/provisioning/quota.h"
#include "services/provisioning/site_suspension.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using std::chrono::days;

// The active sites a subscription after another, in batches (LIMIT is
// kSiteBatch) through idx_sites_sub_id: a subscription's sites come
// together, so its sum is whole once a batch moves past it.
constexpr int64_t kSiteBatch = 1000;
// Each query resumes after the last (subscription_id, id) seen. The LIMIT has to equal kSiteBatch,
// as a shorter result is what ends the loop in collect.
constexpr db::Sql kActiveSites =
    "SELECT id, subscription_id, server_id, linux_username FROM sites WHERE active = true "
    "AND (subscription_id, id) > ($1, $2) ORDER BY subscription_id, id LIMIT 1000";
// The day's row of each subscription of a batch, written over or added.
constexpr db::Sql kWriteDays =
    "WITH v(subscription_id, inbound, outbound, requests) AS (SELECT * FROM "
    "unnest($2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[])), "
    "u AS (UPDATE traffic_records t SET inbound_bytes = v.inbound, outbound_bytes = v.outbound, "
    "requests = v.requests FROM v WHERE t.subscription_id = v.subscription_id AND t.date = $1 "
    "RETURNING t.subscription_id) "
    "INSERT INTO traffic_records (subscription_id, date, inbound_bytes, outbound_bytes, requests, "
    "created_at) SELECT v.subscription_id, $1, v.inbound, v.outbound, v.requests, $6 FROM v "
    "WHERE v.subscription_id NOT IN (SELECT subscription_id FROM u)";
// The month's outbound bytes summed and compared in numeric: neither the
// sum nor the limit in bytes can overflow there.
constexpr db::Sql kMonthUsage =
    "SELECT s.id, p.max_traffic_gb, p.overuse_policy, COALESCE(u.bytes, 0)::float8 / 1073741824, "
    "COALESCE(u.bytes, 0) > p.max_traffic_gb::numeric * 1073741824 "
    "FROM subscriptions s JOIN packages p ON p.id = s.package_id "
    "LEFT JOIN LATERAL (SELECT SUM(t.outbound_bytes) AS bytes FROM traffic_records t "
    "WHERE t.subscription_id = s.id AND t.date >= $1) u ON true "
    "WHERE s.status = 'active' AND p.max_traffic_gb > 0 ORDER BY s.id";

struct perSub {
  int64_t outbound = 0;
  int64_t inbound = 0;
  int64_t requests = 0;
};

// The day's rows of whole subscriptions, one statement for all of them.
void writeDays(const Services& svc, Time day, const std::map<uint64_t, perSub>& sums) {
  if (sums.empty()) return;
  // The four arrays run in step, as unnest joins them by position; another order would give a
  // subscription someone else's figures.
  std::vector<int64_t> ids, inbound, outbound, requests;
  for (const auto& [sub_id, sum] : sums) {
    ids.push_back(int64_t(sub_id));
    inbound.push_back(sum.inbound);
    outbound.push_back(sum.outbound);
    requests.push_back(sum.requests);
  }
  auto written =
      svc.db->exec(kWriteDays, {day, ids, inbound, outbound, requests, svc.clock.now()});
  if (!written) {
    log::error("traffic worker: write records",
               {{"subscriptions", int64_t(ids.size())}, {"error", written.error()}});
    return;
  }
  for (const auto& [sub_id, sum] : sums)
    log::info("traffic data collected",
              {{"subscription_id", sub_id}, {"outbound_bytes", sum.outbound}, {"requests", sum.requests}});
}

}  // namespace

void AddCounter(int64_t& sum, int64_t v) {
  // The builtin stores the wrapped value on overflow, hence the reset to the maximum. This suits
  // values of 0 or more, and collect refuses negative counters beforehand.
  if (__builtin_add_overflow(sum, v, &sum)) sum = std::numeric_limits<int64_t>::max();
}

Time UTCDayOf(Time t) {
  return Time(std::chrono::floor<days>(t.time_point()));
}

UTCMonth UTCMonthOf(Time t) {
  // Going through day 1 keeps the month step valid, as a 31st has no match in a shorter month. Any
  // time in December gives 1 December and 1 January of the following year.
  const std::chrono::year_month_day ymd{std::chrono::floor<days>(t.time_point())};
  const auto first = ymd.year() / ymd.month() / 1;
  const auto next = first + std::chrono::months(1);
  return {Time(std::chrono::sys_days(first)), Time(std::chrono::sys_days(next))};
}

TrafficWorker::TrafficWorker(std::shared_ptr<const Services> s, TrafficWorkerOptions options)
    : svc_(std::move(s)), opt_(options) {}

void TrafficWorker::runTrafficCollection(const CallContext& ctx) {
  try {
    collect(ctx);
  } catch (const std::exception& e) {
    log::error("traffic worker panic", {{"recover", e.what()}});
  } catch (...) {
    log::error("traffic worker panic", {{"recover", "unknown exception"}});
  }
}

void TrafficWorker::collect(const CallContext& ctx) {
  db::Executor& db = *svc_->db;
  // Fixed once, so a pass that runs over midnight writes its rows to the day it began.
  const Time day = UTCDayOf(svc_->clock.now());
  // One lookup of a server per pass, however many sites it carries.
  std::map<uint64_t, Result<std::shared_ptr<agent::Client>>> agents;
  // The sums of whole subscriptions, written a batch at a time; the last
  // subscription of a batch may go on in the next.
  std::map<uint64_t, perSub> sums;
  int64_t after_sub = 0, after_site = 0;
  for (;;) {
    auto sites = db.exec(kActiveSites, {after_sub, after_site});
    if (!sites) return log::error("traffic worker: load sites", {{"error", sites.error()}});
    for (int i = 0; i < sites->size(); ++i) {
      // A stop drops the sums not yet written and skips the limits: a partial sum would replace a
      // fuller row from an earlier pass.
      if (ctx.stopped()) return;
      const uint64_t site_id = sites->get<uint64_t>(i, 0);
      const uint64_t sub_id = sites->get<uint64_t>(i, 1);
      const uint64_t server_id = sites->get<uint64_t>(i, 2);
      const std::string user = sites->get<std::string>(i, 3);
      // Moved on before the checks below, because a skipped site must count as seen; otherwise a
      // full batch of skipped sites would be read again without end.
      after_sub = int64_t(sub_id);
      after_site = int64_t(site_id);
      if (server_id == 0) {
        log::warn("traffic worker: site has no server_id", {{"site_id", site_id}});
        continue;
      }
      auto known = agents.find(server_id);
      // A failed lookup is kept as well, so the server's other sites are skipped with the same
      // error instead of resolving it again.
      if (known == agents.end())
        known = agents.emplace(server_id, svc_->resolver->ForServer(server_id)).first;
      if (!known->second) {
        log::warn("traffic worker: resolve agent",
                  {{"site_id", site_id}, {"server_id", server_id}, {"error", known->second.error()}});
        continue;
      }
      if (!text::IsSiteUser(user)) {
        log::warn("traffic worker: agent GetTraffic failed",
                  {{"site_id", site_id}, {"username", user}, {"error", "invalid linux user name"}});
        continue;
      }
      auto data = agent::GetTraffic(**known->second, ctx.limited(opt_.call_timeout), user);
      if (!data) {
        log::warn("traffic worker: agent GetTraffic failed",
                  {{"site_id", site_id}, {"username", user}, {"error", data.error()}});
        continue;
      }
      // The table refuses negative counters; one would lose the whole
      // subscription's row.
      if (data->inbound_bytes < 0 || data->outbound_bytes < 0 || data->requests < 0) {
        log::warn("traffic worker: agent GetTraffic failed",
                  {{"site_id", site_id}, {"username", user}, {"error", "negative counter"}});
        continue;
      }
      // The entry is created after the checks, so a subscription without one good answer does not
      // get a row of zeros over an existing one.
      perSub& sum = sums[sub_id];
      AddCounter(sum.inbound, data->inbound_bytes);
      AddCounter(sum.outbound, data->outbound_bytes);
      AddCounter(sum.requests, data->requests);
    }
    // With exactly 2000 sites the third query returns nothing, which is also short of 1000, and
    // that round writes the subscription held back before.
    const bool last = sites->size() < kSiteBatch;
    // Held back: the subscription the next batch may go on with.
    std::optional<std::pair<uint64_t, perSub>> open;
    if (!last) {
      // If the 999th to 1001st sites share a subscription, writing two now and the third later
      // would leave the row with the third alone. No entry is found when its sites so far were all
      // skipped.
      if (auto it = sums.find(uint64_t(after_sub)); it != sums.end()) {
        open = *it;
        sums.erase(it);
      }
    }
    writeDays(*svc_, day, sums);
    sums.clear();
    if (open) sums.insert(*open);
    if (last) break;
  }
  enforceTrafficLimits(ctx);
}

void TrafficWorker::enforceTrafficLimits(const CallContext& ctx) {
  db::Executor& db = *svc_->db;
  const Time month_start = UTCMonthOf(svc_->clock.now()).start;
  auto rows = db.exec(kMonthUsage, {month_start});
  if (!rows) return log::error("traffic enforcement: load subscriptions", {{"error", rows.error()}});
  for (int i = 0; i < rows->size(); ++i) {
    // The query has already compared exact numbers; usage_gb is a float for the log. A 10 GB limit
    // is 10737418240 bytes, and usage equal to it is not over.
    if (!rows->get<bool>(i, 4)) continue;
    const uint64_t id = rows->get<uint64_t>(i, 0);
    const int64_t limit_gb = rows->get<int64_t>(i, 1);
    const std::string policy = rows->get<std::string>(i, 2);
    const double usage_gb = rows->get<double>(i, 3);
    if (policy == "notify") {
      log::warn("subscription traffic quota exceeded (notify policy)",
                {{"subscription_id", id}, {"usage_gb", usage_gb}, {"limit_gb", limit_gb}});
      continue;
    }
    // Policies other than notify and block have no effect.
    if (policy != "block") continue;
    // The query selects active subscriptions, so one suspended here is left out of later passes
    // while that status lasts.
    if (auto st = db::update_id<models::Subscription>(
            db, id, {{&models::Subscription::status, std::string("suspended")}});
        !st) {
      log::error("traffic enforcement: suspend subscription", {{"subscription_id", id}, {"error", st.error()}});
      continue;
    }
    log::warn("subscription suspended due to traffic overuse",
              {{"subscription_id", id}, {"usage_gb", usage_gb}, {"limit_gb", limit_gb}});
    // A suspended subscription stops serving, as one suspended by hand.
    if (ctx.stopped()) continue;
    auto loaded = LoadSubscriptionWithPackage(db, id);
    if (!loaded) {
      log::error("traffic enforcement: load subscription", {{"subscription_id", id}, {"error", loaded.error()}});
      continue;
    }
    ApplySuspendedSiteStatus(db, *svc_->resolver, ctx, loaded->subscription, loaded->package);
  }
}

worker::Component* StartTrafficWorker(std::shared_ptr<const Services> s, TrafficWorkerOptions options) {
  // collect uses the resolver without a check, so the worker must not start when it is null.
  if (!s->resolver) {
    log::warn("traffic worker: no agent resolver configured, skipping");
    return nullptr;
  }
  auto w = std::make_shared<TrafficWorker>(s, options);
  // The lambda's shared pointer keeps the worker alive. The lifecycle takes ownership of the
  // routine, so callers must not delete the returned pointer.
  auto& c = s->lifecycle->start(std::make_unique<worker::Routine>(
      "traffic worker", worker::Schedule::every(options.period, std::chrono::milliseconds(0)),
      [w](const CallContext& ctx) { w->runTrafficCollection(ctx); }));
  log::info("traffic worker started");
  return &c;
}

}  // namespace zorvik::services
