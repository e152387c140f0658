/*
 * Scores how well the sites of a customer are isolated, from the layers that the agent of each
 * server reports. A request and the periodic sweep share postureOfSites, which asks the agents and
 * adds up the answers. The request returns the fresh result, while the sweep stores one snapshot
 * per customer that is due. The run of green days and the history are read from those snapshots,
 * not from the agents. An unreachable agent is counted in the result and does not fail it.
 */
#include "handlers/sites/security_posture.h"

#include <algorithm>
#include <set>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/security.h"
#include "worker/lifecycle.h"
#include "handlers/common/object_scope.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;
using models::SecurityPostureSnapshot;

namespace {

constexpr json::Field kPostureSiteRowFields[] = {{"apparmor_mode", "", json::kOmitEmpty}};
// The customer's mode stays empty, and so out of the answer, when no evaluated site reports one.
constexpr json::Field kCustomerPostureFields[] = {{"apparmor_mode", "", json::kOmitEmpty}};

constexpr Answer kPostureQueryFailed{500, "query_failed", "Sites konnten nicht geladen werden"};

// The agent is asked by linux username, so a site without one cannot be evaluated. Such sites do
// not count in sites_total either.
constexpr db::Sql kSitesWithUser = "linux_username <> ''";
// The customers of the sweep a batch at a time, through idx_sites_customer_id.
constexpr int64_t kPostureBatch = 200;
// Pages by key: $1 is the last id of the batch before. The LIMIT must equal kPostureBatch, because
// the sweep takes a shorter batch for the last one; with LIMIT 100 it would end after the first
// 100 customers.
constexpr db::Sql kPostureCustomers =
    "SELECT DISTINCT customer_id FROM sites WHERE linux_username <> '' AND customer_id > $1 "
    "ORDER BY customer_id LIMIT 200";
// DISTINCT ON keeps the first row of each customer in this order, the newest. A customer without
// snapshots yields no row and so counts as due.
constexpr db::Sql kNewestSnapshotOf =
    "SELECT DISTINCT ON (customer_id) customer_id, created_at FROM security_posture_snapshots "
    "WHERE customer_id = ANY($1) ORDER BY customer_id, created_at DESC, id DESC";
// unnest turns the six arrays into rows by position, so they must be equally long; a shorter one
// would be filled up with NULL.
constexpr db::Sql kStoreSnapshots =
    "INSERT INTO security_posture_snapshots (customer_id, created_at, score, all_green, "
    "sites_evaluated, sites_total) SELECT c, timestamptz 'epoch' + us * interval '1 microsecond', "
    "s, g <> 0, e, t FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[], "
    "$5::bigint[], $6::bigint[]) AS v(c, us, s, g, e, t)";
// Beyond the newest kept of each customer of the batch.
constexpr db::Sql kTrimSnapshots =
    "DELETE FROM security_posture_snapshots WHERE id IN (SELECT id FROM (SELECT id, "
    "row_number() OVER (PARTITION BY customer_id ORDER BY created_at DESC, id DESC) AS n "
    "FROM security_posture_snapshots WHERE customer_id = ANY($1)) ranked WHERE n > $2)";

constexpr auto kRouteBudget = 20s;
// Applied anew to each customer of the sweep, whereas kRouteBudget covers all the agent calls of
// one request.
constexpr auto kSweepBudget = 30s;
// Shorter than the 24h between sweeps, so a daily run finds the last snapshot old enough, while a
// run 5 hours after it writes no second one.
constexpr auto kSnapshotGap = 20h;
constexpr int64_t kKeptSnapshots = 90;
// Larger than kKeptSnapshots, so the read reaches all the rows that a trim leaves.
constexpr int64_t kGreenRunWindow = 180;
constexpr int64_t kHistoryPoints = 30;

// n / d rounded half away from zero, for n >= 0 and d > 0.
int64_t roundedRatio(int64_t n, int64_t d) { return (2 * n + d) / (2 * d); }

// The keys must match the codes in kPostureLayers: postureScore treats a code it cannot find as
// not passed, yet still adds its weight to the total.
PostureLayers layersOf(const agent::SecurityPostureResult& r) {
  return {{"fpm_pool", r.fpm_pool},           {"open_basedir", r.open_basedir},
          {"disable_functions", r.disable_functions}, {"ffi_disabled", r.ffi_disabled},
          {"webroot_perms", r.webroot_perms}, {"tmp_isolated", r.tmp_isolated},
          {"apparmor_loaded", r.apparmor_loaded}, {"slice_limits", r.slice_limits}};
}

// The id settles equal times. greenRunDays and the history both rely on newest first.
db::Query<SecurityPostureSnapshot> newestSnapshots(uint64_t customer_id, int64_t n) {
  return db::Query<SecurityPostureSnapshot>()
      .where_eq(&SecurityPostureSnapshot::customer_id, customer_id)
      .order_by(&SecurityPostureSnapshot::created_at, true)
      .order_by(&SecurityPostureSnapshot::id, true)
      .limit(n);
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const postureSiteRow*) {
  return kPostureSiteRowFields;
}
std::span<const json::Field> zorvik_json_fields(const customerPostureResponse*) {
  return kCustomerPostureFields;
}

// An unknown severity is not rejected but weighs 1, like the lowest.
int64_t postureWeight(std::string_view severity) {
  if (severity == "critical") return 3;
  if (severity == "warning") return 2;
  return 1;
}

// Share of the weight achieved, in percent. If one critical, one warning and one lesser layer were
// all there is and the warning failed, 4 of 6 would give 67.
int64_t postureScore(const PostureLayers& layers) {
  int64_t total = 0;
  int64_t achieved = 0;
  for (const auto& l : kPostureLayers) {
    const int64_t w = postureWeight(l.severity);
    total += w;
    auto it = layers.find(std::string(l.code));
    if (it != layers.end() && it->second) achieved += w;
  }
  if (total == 0) return 0;
  return roundedRatio(achieved * 100, total);
}

// Measures time, not snapshots: from the oldest one of the unbroken green run up to now. Green
// snapshots 1, 25 and 49 hours old, with a failed one before them, give 49 / 24 = 2 days.
int64_t greenRunDays(const std::vector<SecurityPostureSnapshot>& newest_first, Time now) {
  if (newest_first.empty() || !newest_first.front().all_green) return 0;
  Time oldest = newest_first.front().created_at;
  for (const auto& s : newest_first) {
    if (!s.all_green) break;
    oldest = s.created_at;
  }
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(now - oldest).count();
  // A snapshot dated after now would give a negative count, so the result is held at 0.
  return std::max<int64_t>(0, hours / 24);
}

// Only the database read can make this fail.
Result<customerPostureResponse> SiteHandler::computeCustomerPosture(const CallContext& ctx,
                                                                    uint64_t customer_id) const {
  auto sites = db::list(*db_, db::Query<models::Site>()
                                  .where_eq(&models::Site::customer_id, customer_id)
                                  .where(kSitesWithUser)
                                  .order_by(&models::Site::id));
  if (!sites) return fail(sites.error());
  return postureOfSites(ctx, *resolver_, *sites);
}

// Each site ends up either in out.sites or in unreachable, so sites_evaluated + unreachable equals
// sites_total.
customerPostureResponse SiteHandler::postureOfSites(const CallContext& ctx,
                                                    const agent::Resolver& agents,
                                                    const std::vector<models::Site>& sites) const {
  customerPostureResponse out{.sites_total = static_cast<int64_t>(sites.size())};
  // Grouped so that the agent is resolved once per server. The pointers refer into the caller's
  // vector, which must not change meanwhile.
  std::map<uint64_t, std::vector<const models::Site*>> by_server;
  for (const auto& s : sites) by_server[s.server_id].push_back(&s);

  std::map<std::string, int64_t> passed;
  std::set<std::string> modes;
  int64_t score_sum = 0;
  for (const auto& [server_id, group] : by_server) {
    auto client = serverAgent(agents, server_id);
    if (!client) {
      out.unreachable += static_cast<int64_t>(group.size());
      continue;
    }
    for (const models::Site* site : group) {
      auto r = agent::SecurityPosture(**client, ctx, site->linux_username);
      if (!r) {
        ++out.unreachable;
        continue;
      }
      PostureLayers layers = layersOf(*r);
      for (const auto& [code, on] : layers)
        if (on) ++passed[code];
      // An unreported mode is skipped, as it would otherwise turn a uniform result into "mixed".
      if (!r->apparmor_mode.empty()) modes.insert(r->apparmor_mode);
      const int64_t score = postureScore(layers);
      score_sum += score;
      // The layers are moved away here, so they must be counted and scored before.
      out.sites.push_back({.site_id = site->id,
                           .domain = site->domain,
                           .score = score,
                           .apparmor_mode = r->apparmor_mode,
                           .layers = std::move(layers)});
    }
  }
  // The loop ran in order of server id.
  std::ranges::sort(out.sites, {}, &postureSiteRow::domain);
  out.sites_evaluated = static_cast<int64_t>(out.sites.size());
  // Indexing passed adds a 0 for a layer that no site passed, so each known layer gets a row.
  for (const auto& l : kPostureLayers)
    out.layers.push_back({.code = std::string(l.code),
                          .severity = std::string(l.severity),
                          .passed = passed[std::string(l.code)],
                          .total = out.sites_evaluated});
  // The mean of the already rounded site scores: 100 and 67 give 83.5, rounded to 84. The check
  // prevents a division by zero.
  if (out.sites_evaluated > 0) out.score = roundedRatio(score_sum, out.sites_evaluated);
  if (modes.size() == 1) out.apparmor_mode = *modes.begin();
  if (modes.size() > 1) out.apparmor_mode = "mixed";
  return out;
}

// A failed read is logged and counts as 0 days, so the posture itself can still be answered.
int64_t SiteHandler::allGreenDays(uint64_t customer_id) const {
  auto rows = db::list(*db_, newestSnapshots(customer_id, kGreenRunWindow));
  if (!rows) {
    log::warn("posture: reading snapshots failed",
              {{"customer", customer_id}, {"error", rows.error()}});
    return 0;
  }
  return greenRunDays(*rows, clock_.now());
}

void SiteHandler::CustomerSecurityPosture(http::Context& c) {
  auto customer = usageCustomer(c);
  if (!customer) return;
  auto posture = computeCustomerPosture(c.call_context().limited(kRouteBudget), *customer);
  if (!posture) {
    return answer_error(c, posture.error(),
                        {.log = "posture: reading sites failed", .internal = kPostureQueryFailed},
                        {{"customer", *customer}});
  }
  posture->all_green_days = allGreenDays(*customer);
  c.ok(*posture);
}

void SiteHandler::CustomerSecurityPostureHistory(http::Context& c) {
  auto customer = usageCustomer(c);
  if (!customer) return;
  auto rows = found(c, db::list(*db_, newestSnapshots(*customer, kHistoryPoints)),
                    {.log = "posture: reading snapshots failed"}, {{"customer", *customer}});
  if (!rows) return;
  std::vector<postureHistoryPoint> points;
  points.reserve(rows->size());
  // The query returns newest first so that its limit cuts off the oldest; the answer runs from
  // oldest to newest.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it)
    points.push_back({it->score, it->all_green, it->created_at.rfc3339()});
  c.ok(points);
}

void SiteHandler::runSecurityPostureSweep(const CallContext& ctx) {
  bool idle = false;
  // A sweep that finds another one running returns at once instead of waiting.
  if (!posture_sweep_running_.compare_exchange_strong(idle, true)) return;
  // Resets the flag on every way out. It is built only after the flag was won, so a refused call
  // cannot clear that of the running sweep.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{posture_sweep_running_};

  // The server rows are kept for the sweep.
  const agent::Resolver agents = resolver_->keeping();
  int64_t written = 0, customers = 0;
  for (uint64_t after = 0; !ctx.stopped();) {
    auto n = postureBatch(ctx, agents, after, written);
    if (!n) return;
    customers += *n;
    // With exactly 200 customers the first batch is full, and a second, empty one ends the loop.
    if (*n < kPostureBatch) break;
  }
  if (written > 0)
    log::info("posture snapshot: sweep complete", {{"written", written}, {"customers", customers}});
}

// Returns how many customers were read, also when reading their sites or storing failed, so the
// sweep goes on to the next batch. nullopt ends the sweep.
std::optional<int64_t> SiteHandler::postureBatch(const CallContext& ctx,
                                                 const agent::Resolver& agents, uint64_t& after,
                                                 int64_t& written) {
  auto ids = db_->exec(kPostureCustomers, {int64_t(after)});
  if (!ids) {
    log::warn("posture snapshot: list customers failed", {{"error", ids.error()}});
    return std::nullopt;
  }
  if (ids->empty()) return 0;
  // Moved on before anything else can fail, so a failed batch is not read again in this sweep.
  after = ids->get<uint64_t>(ids->size() - 1, 0);
  std::vector<int64_t> batch;
  for (int i = 0; i < ids->size(); ++i) batch.push_back(ids->get<int64_t>(i, 0));

  // A customer with a snapshot of the last 20 hours is left out.
  std::vector<int64_t> due;
  {
    std::set<int64_t> recent;
    // If this read fails, recent stays empty and the whole batch is due.
    if (auto newest = db_->exec(kNewestSnapshotOf, {batch}))
      for (int i = 0; i < newest->size(); ++i)
        if (clock_.now() - newest->get<Time>(i, 1) < Time::Micros(kSnapshotGap))
          recent.insert(newest->get<int64_t>(i, 0));
    for (int64_t id : batch)
      if (!recent.contains(id)) due.push_back(id);
  }
  if (due.empty()) return static_cast<int64_t>(batch.size());
  auto sites = db::list(*db_, db::Query<models::Site>()
                                  .where("customer_id = ANY($1)", {due})
                                  .where(kSitesWithUser)
                                  .order_by(&models::Site::id));
  if (!sites) {
    log::warn("posture snapshot: reading sites failed", {{"error", sites.error()}});
    return static_cast<int64_t>(batch.size());
  }
  std::map<uint64_t, std::vector<models::Site>> sites_of;
  for (auto& s : *sites) sites_of[s.customer_id].push_back(std::move(s));
  sites->clear();

  // Times as microseconds and flags as 0/1: the columns of one statement.
  std::vector<int64_t> customer, at, score, green, evaluated, total;
  for (int64_t id : due) {
    // Rows are stored after the loop, so a stop here drops what this batch has collected.
    if (ctx.stopped()) return std::nullopt;
    const auto posture =
        postureOfSites(ctx.limited(kSweepBudget), agents, sites_of[uint64_t(id)]);
    // No agent answered, or no sites are left: no snapshot is stored, so an outage is not recorded
    // as a score of 0.
    if (posture.sites_evaluated == 0) continue;
    customer.push_back(id);
    at.push_back(clock_.now().unix_micros());
    score.push_back(posture.score);
    // One unreachable site is enough to keep the snapshot from being green.
    green.push_back(posture.score == 100 && posture.unreachable == 0);
    evaluated.push_back(posture.sites_evaluated);
    total.push_back(posture.sites_total);
  }
  if (customer.empty()) return static_cast<int64_t>(batch.size());
  // The order of the arrays must follow $1 to $6 in kStoreSnapshots.
  if (auto st = db_->exec(kStoreSnapshots, {customer, at, score, green, evaluated, total}); !st) {
    log::warn("posture snapshot: write failed",
              {{"customers", int64_t(customer.size())}, {"error", st.error()}});
    return static_cast<int64_t>(batch.size());
  }
  written += static_cast<int64_t>(customer.size());
  // Runs after the insert so that the new row counts among those kept. A failure is only logged;
  // the next trim for the customer removes the surplus.
  if (auto trimmed = db_->exec(kTrimSnapshots, {customer, kKeptSnapshots}); !trimmed)
    log::warn("posture snapshot: trim failed",
              {{"customers", int64_t(customer.size())}, {"error", trimmed.error()}});
  return static_cast<int64_t>(batch.size());
}

// The lifecycle owns the routine. The locked pointer keeps the handler alive for the length of a
// run, and once the handler is gone a run does nothing.
worker::Component& SiteHandler::StartSecurityPostureWorker(worker::Lifecycle& lifecycle) {
  return lifecycle.start(std::make_unique<worker::Routine>(
      "security posture sweep", worker::Schedule::every(24h, 2min),
      // Weakly: the lifecycle outlives the router that owns the handler.
      [weak = weak_from_this()](const CallContext& ctx) {
        if (auto self = weak.lock()) self->runSecurityPostureSweep(ctx);
      }));
}

}  // namespace zorvik::handlers
