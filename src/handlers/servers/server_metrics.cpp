// Read-outs of the fleet's load: placement suggestions, a server's latest
// sample and its recent history. Database only; no agent is asked.

#include <optional>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/servers.h"
#include "services/provisioning/placement.h"

namespace zorvik::handlers {

namespace {

constexpr int64_t kDefaultHours = 24;
constexpr int64_t kMaxHours = 168;

// 24 unless the text is a whole number of hours from 1 to 168.
int64_t historyHours(std::string_view text) {
  auto h = text::parse_int(text);
  return h && *h >= 1 && *h <= kMaxHours ? *h : kDefaultHours;
}

}  // namespace

void SettingsHandler::ServerSuggestions(http::Context& c) {
  // Absent means "web"; a present empty role ranks every server.
  const std::string role = c.has_query("role") ? std::string(c.query("role")) : "web";
  auto list = services::PlacementService(*db_).SuggestServers(role);
  if (!list)
    return answer_error(
        c, list.error(),
        {.log = "failed to get server suggestions", .internal = {500, shown(list.error()), ""}});
  c.ok(*list);
}

void SettingsHandler::ServerMetricsEndpoint(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  auto m = db::first(*db_, db::Query<models::ServerMetrics>().where_eq(
                               &models::ServerMetrics::server_id, *id));
  if (!m) return c.respond(200, nullptr, "Keine Metriken vorhanden");
  c.ok(*m);
}

void SettingsHandler::ServerMetricsHistory(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  const int64_t hours = historyHours(c.query("hours"));
  const Time since = Time::now() + std::chrono::hours(-hours);
  auto rows = db::list(*db_, db::Query<models::ServerMetricsHistory>()
                                 .where_eq(&models::ServerMetricsHistory::server_id, *id)
                                 .where("collected_at >= $1", {since})
                                 .order_by(&models::ServerMetricsHistory::collected_at));
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "failed to read server metrics history",
                         .internal = {500, shown(rows.error()), "Interner Fehler"}},
                        {{"server_id", *id}});
  c.ok(*rows);
}

}  // namespace zorvik::handlers
