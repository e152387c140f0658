/*
 * Ranks the active servers of a role by load and picks one for new hosting. SuggestServers filters
 * and scores the rows of a single statement; selectByRole takes the first of them and loads its
 * full row, or falls back to a direct query when the ranking is empty.
 */
#include "services/provisioning/placement.h"

#include <algorithm>

#include "db/record.h"

namespace zorvik::services {
namespace {

// One round trip for the whole ranking rather than a count and a metrics
// read per server.
constexpr db::Sql kCandidates =
    "SELECT s.id, s.name, s.hostname, s.roles, s.max_sites, s.max_accounts, "
    "(SELECT count(*) FROM sites WHERE sites.server_id = s.id), "
    "m.cpu_usage_pct, m.memory_usage_pct, m.disk_usage_pct, m.disk_free_gb "
    "FROM servers s LEFT JOIN LATERAL (SELECT cpu_usage_pct, memory_usage_pct, disk_usage_pct, "
    "disk_free_gb FROM server_metrics WHERE server_metrics.server_id = s.id ORDER BY id LIMIT 1) m "
    "ON true WHERE s.active = $1 AND (s.roles LIKE $2 OR s.roles LIKE $3) ORDER BY s.id";

}  // namespace

Result<std::vector<ServerSuggestion>> PlacementService::SuggestServers(std::string_view role) const {
  auto rows = db_.exec(kCandidates, {true, "%" + std::string(role) + "%", "%standalone%"});
  if (!rows) return fail(rows.error().wrap("query servers"));
  std::vector<ServerSuggestion> out;
  for (int i = 0; i < rows->size(); ++i) {
    ServerSuggestion s{
        .server_id = rows->get<uint64_t>(i, 0),
        .server_name = rows->get<std::string>(i, 1),
        .hostname = rows->get<std::string>(i, 2),
        .roles = rows->get<std::string>(i, 3),
        .account_count = rows->get<int64_t>(i, 6),
        .max_accounts = rows->get<int64_t>(i, 4),
        .cpu_usage_pct = rows->get<double>(i, 7),
        .memory_usage_pct = rows->get<double>(i, 8),
        .disk_usage_pct = rows->get<double>(i, 9),
        .disk_free_gb = rows->get<double>(i, 10),
    };
    // max_sites counts first and max_accounts only when that is 0. With 0 and 50, a server holding
    // 50 sites is left out. A negative max_sites means no limit and does not fall through to
    // max_accounts.
    if (s.max_accounts == 0) s.max_accounts = rows->get<int64_t>(i, 5);
    if (s.max_accounts >= 1 && s.account_count >= s.max_accounts) continue;
    if (min_free_disk_gb_ > 0 && s.disk_free_gb > 0 && s.disk_free_gb < min_free_disk_gb_) continue;
    // 10 sites, 50 % CPU, 40 % memory and 20 % disk give 4 + 15 + 8 + 2 = 29. The site count is no
    // percentage, so it has no upper bound: 200 sites alone add 80.
    s.score = 0.4 * double(s.account_count) + 0.3 * s.cpu_usage_pct + 0.2 * s.memory_usage_pct +
              0.1 * s.disk_usage_pct;
    out.push_back(std::move(s));
  }
  // Must be stable: the rows arrive in id order, and that order decides between equal scores.
  std::stable_sort(out.begin(), out.end(),
                   [](const ServerSuggestion& a, const ServerSuggestion& b) { return a.score < b.score; });
  return out;
}

Result<models::Server> PlacementService::selectByRole(std::string_view role) const {
  auto list = SuggestServers(role);
  // A failed query is returned as an error; only an empty ranking leads to the fallback.
  if (!list) return fail(list.error());
  if (!list->empty()) {
    const uint64_t id = list->front().server_id;
    auto s = db::find<models::Server>(db_, id);
    if (!s) return fail(s.error().wrap("server " + std::to_string(id) + " not found"));
    return s;
  }
  // Every candidate is full: overfill the lowest-id server of the role rather
  // than put hosting on a machine that lacks it (a DNS or mail-only server).
  auto first = db::first<models::Server>(
      db_, db::Query<models::Server>()
               .where_eq(&models::Server::active, true)
               .where("(roles LIKE $1 OR roles LIKE $2)",
                      {"%" + std::string(role) + "%", "%standalone%"})
               .order_by(&models::Server::id));
  if (!first) {
    if (db::is_not_found(first.error())) return fail("no active servers available");
    return fail(first.error());
  }
  return first;
}

}  // namespace zorvik::services
