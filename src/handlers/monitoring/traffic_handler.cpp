// The traffic routes. An administrator's id is not looked up: an id
// without a subscription shows an empty month and no limit.

#include "handlers/monitoring/traffic_handler.h"

#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/reseller_access.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/monitoring/traffic.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

// Answers the traffic of one subscription for the current UTC month through three routes that
// differ in how they settle the subscription id. Each hands that id to getTraffic, which makes no
// ownership check of its own, so a route must finish its check before the call. getTraffic reads
// the day rows, adds them up and attaches the package's limit.
constexpr Answer kNoActiveSubscription{404, "no_subscription", "Keine aktive Subscription vorhanden"};

// Half-open range: a row dated $2 counts, a row dated $3 does not.
constexpr db::Sql kMonthRows =
    "SELECT date, inbound_bytes, outbound_bytes, requests FROM traffic_records "
    "WHERE subscription_id = $1 AND date >= $2 AND date < $3 ORDER BY date";
constexpr db::Sql kLimitOf =
    "SELECT p.max_traffic_gb FROM subscriptions s JOIN packages p ON p.id = s.package_id "
    "WHERE s.id = $1";

}  // namespace

TrafficHandler::TrafficHandler(std::shared_ptr<const services::Services> s)
    : svc_(std::move(s)), db_(svc_->db) {}

void TrafficHandler::AdminGetTraffic(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  getTraffic(c, *id);
}

void TrafficHandler::ResellerGetTraffic(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  if (!resellerOwnsSub(c, *db_, *id)) return;
  getTraffic(c, *id);
}

void TrafficHandler::CustomerGetTraffic(http::Context& c) {
  auto me = callerCustomer(c, *db_);
  if (!me) return;
  auto sub = found(c, getSubscriptionIDForCustomer(*db_, *me),
                   {.log = "failed to look up the customer's subscription"},
                   {{"customer_id", *me}});
  if (!sub) return;
  // Zero means that the lookup worked but found no active subscription; a failed lookup has
  // already returned above.
  if (*sub == 0) return answer(c, kNoActiveSubscription);
  getTraffic(c, *sub);
}

void TrafficHandler::getTraffic(http::Context& c, uint64_t subscription_id) {
  const services::UTCMonth month = services::UTCMonthOf(svc_->clock.now());
  auto rows = found(c, db_->exec(kMonthRows, {subscription_id, month.start, month.end}),
                    {.log = "failed to list traffic records"});
  if (!rows) return;
  trafficResponse out;
  out.records.reserve(size_t(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    // The day is the first ten characters of the RFC 3339 text: 2026-03-07T00:00:00Z gives
    // 2026-03-07.
    trafficDayRecord day{.date = rows->get<Time>(i, 0).rfc3339().substr(0, 10),
                         .inbound_bytes = rows->get<int64_t>(i, 1),
                         .outbound_bytes = rows->get<int64_t>(i, 2),
                         .requests = rows->get<int64_t>(i, 3)};
    services::AddCounter(out.total_inbound, day.inbound_bytes);
    services::AddCounter(out.total_outbound, day.outbound_bytes);
    services::AddCounter(out.total_requests, day.requests);
    out.records.push_back(std::move(day));
  }
  // The limit is an extra: when its read fails or finds no row, max_traffic_gb stays 0 and the
  // records are still answered.
  if (auto limit = db_->exec(kLimitOf, {subscription_id}); limit && !limit->empty())
    out.max_traffic_gb = limit->get<int64_t>(0, 0);
  else
    best_effort(c, limit, "read the package's traffic limit", {{"subscription_id", subscription_id}});
  c.ok(out);
}

}  // namespace zorvik::handlers
