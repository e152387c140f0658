#include "models/fixups.h"

#include <string_view>

#include "log/log.h"
#include "models/migrate.h"

namespace zorvik::models {

namespace {

// Site and domain names are both unique, so each orphan row matches at
// most one site.
constexpr std::string_view kBackfillDomainSiteIDs = R"(
UPDATE domains AS d SET site_id = s.id
FROM sites AS s
WHERE s.domain <> '' AND d.name = s.domain AND (d.site_id IS NULL OR d.site_id = 0))";

// Sites still on the placeholder server 0 or the default server 1 follow
// their subscription's server; without one they stay on (or move to) 1.
// Rows that would not change are left unwritten. A site on 1 changes only
// when its subscription is on another server, so the statement starts
// from whichever side is rare (sites on 0, subscriptions on a server above
// 1, sites on 1) through its index, not from every site on the default
// server.
constexpr std::string_view kSiteServers = R"(
UPDATE sites AS s SET server_id = t.server_id
FROM (SELECT si.id, COALESCE(NULLIF(sub.server_id, 0), 1) AS server_id
      FROM sites AS si LEFT JOIN subscriptions AS sub ON sub.id = si.subscription_id
      WHERE si.server_id = 0
      UNION ALL
      SELECT si.id, sub.server_id
      FROM sites AS si JOIN subscriptions AS sub ON sub.id = si.subscription_id
      WHERE si.server_id = 1 AND sub.server_id > 1) AS t
WHERE s.id = t.id AND s.server_id <> t.server_id)";

// A database without a server is on the server of its subscription's
// sites; the lowest site id decides where they differ.
constexpr std::string_view kDatabaseServers = R"(
UPDATE databases AS d SET server_id = (
  SELECT s.server_id FROM sites AS s WHERE s.subscription_id = d.subscription_id
  ORDER BY s.id LIMIT 1)
WHERE d.server_id IS NULL AND d.subscription_id > 0
  AND EXISTS (SELECT 1 FROM sites AS s WHERE s.subscription_id = d.subscription_id))";

// An install or migration that a stopped process was running will never
// finish; left as it is it would block the deletion of its site forever,
// keep its path taken and count against the package's limit.
struct Interrupted {
  std::string_view toolkit;
  std::string_view table;
  db::Sql sql;
};
constexpr Interrupted kInterruptedInstalls[] = {
    {"WordPress", "wordpress_installations", R"(
UPDATE wordpress_installations SET status = 'error', updated_at = now()
WHERE status IN ('installing', 'migrating'))"},
    {"Joomla", "joomla_installations", R"(
UPDATE joomla_installations SET status = 'error', updated_at = now()
WHERE status = 'installing')"},
};

}  // namespace

Result<int64_t> RepairRows(db::Executor& db, std::string_view table, db::Sql repair) {
  auto rows = db.exec(repair);
  if (!rows) return fail(rows.error());
  const int64_t n = rows->affected();
  if (n > 0) {
    db::DynamicSql analyze("ANALYZE ");
    if (auto a = db.exec(analyze.ident(table)); !a)
      log::warn("start-up repair: statistics not refreshed", {{"table", table}, {"error", a.error()}});
  }
  return n;
}

void FailInterruptedInstalls(db::Executor& db) {
  for (const auto& t : kInterruptedInstalls) {
    auto rows = RepairRows(db, t.table, t.sql);
    if (!rows) {
      log::warn("FailInterruptedInstalls: update failed",
                {{"toolkit", t.toolkit}, {"error", rows.error()}});
      continue;
    }
    if (*rows > 0)
      log::info("FailInterruptedInstalls: interrupted installs set to error",
                {{"toolkit", t.toolkit}, {"rows", *rows}});
  }
}

void BackfillDomainSiteIDs(db::Executor& db) {
  auto rows = RepairRows(db, "domains", kBackfillDomainSiteIDs);
  if (!rows) {
    log::warn("BackfillDomainSiteIDs: update failed", {{"error", rows.error()}});
    return;
  }
  if (*rows > 0)
    log::info("BackfillDomainSiteIDs: linked orphan domain rows to their sites", {{"rows", *rows}});
}

void RunStartupFixups(db::Executor& db) {
  BackfillDomainSiteIDs(db);
  FailInterruptedInstalls(db);
  // Start-up goes on whatever these two find; the next start tries again.
  (void)RepairRows(db, "sites", kSiteServers);
  (void)RepairRows(db, "databases", kDatabaseServers);
  SeedDefaultDNSTemplate(db);
}

}  // namespace zorvik::models
