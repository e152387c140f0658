/*
 * Works through the active schedules in id order and marks as pruned the backup rows whose
 * snapshots the repository no longer lists. Run loads the schedules and hands them one by one to
 * repairOne, which finds an agent, builds credentials, counts the rows, fetches the listing and
 * compares the two. A failure in one schedule becomes an entry in the report and the loop goes on.
 * An empty listing is believed only when the count, taken beforehand, found no unpruned row that
 * names a snapshot.
 */
#include "repair/backup_snapshots.h"

#include <chrono>
#include <set>

#include "agent/backup_endpoints.h"
#include "db/record.h"
#include "log/log.h"
#include "services/backup/backup_scheduler.h"

namespace zorvik::repair {

namespace {

const std::string kName = "RepairBackupSnapshots";

// Any type and status: what the guard protects.
constexpr db::Sql kRowsWithSnapshot =
    "SELECT count(*) FROM backup_jobs WHERE schedule_id = $1 AND pruned_at IS NULL "
    "AND snapshot_id <> ''";

// Limits a single listing call; the next schedule starts with a fresh limit.
constexpr auto kListingDeadline = std::chrono::seconds(180);

Result<int64_t> rows_with_snapshot(db::Executor& db, uint64_t schedule_id) {
  auto rows = db.exec(kRowsWithSnapshot, {schedule_id});
  if (!rows) return fail(rows.error());
  // A count query returns one row even when nothing matches, so cell (0, 0) exists once the query
  // has succeeded.
  return rows->get<int64_t>(0, 0);
}

}  // namespace

RepairBackupSnapshots::RepairBackupSnapshots(std::shared_ptr<db::Pool> db,
                                             std::shared_ptr<agent::Resolver> resolver,
                                             services::BackupCredFunc build_creds)
    : db_(std::move(db)), resolver_(std::move(resolver)), buildCreds_(std::move(build_creds)) {}

const std::string& RepairBackupSnapshots::Name() const { return kName; }

Result<Report> RepairBackupSnapshots::Run(const CallContext& ctx, bool dry_run) const {
  using S = models::BackupSchedule;
  Pass pass(kName, dry_run);
  auto schedules =
      db::list<S>(*db_, db::Query<S>().where_eq(&S::active, true).order_by(&S::id));
  // Without the list there is nothing to work on, so this is the one failure that Run itself
  // returns.
  if (!schedules) return fail(schedules.error().wrap("load schedules"));
  Report& report = pass.report();
  report.planned = int64_t(schedules->size());
  for (const auto& s : *schedules) {
    const std::string label = "schedule " + std::to_string(s.id) + " (" + s.name + ")";
    if (auto st = repairOne(ctx, s, label, report); !st) report.add_error(label, st.error().message());
  }
  const int64_t errors = int64_t(report.error_count());
  // Close gets what was neither written nor failed: 10 planned, 3 written and 1 error leave 6.
  // Schedules with nothing stale end up here, and so do those of a dry run.
  Report out = pass.Close(report.planned - report.written - errors);
  log::info("repair complete", {{"name", kName},
                                {"planned", out.planned},
                                {"written", out.written},
                                {"errors", errors},
                                {"duration_ms", out.duration_ns / 1000000}});
  return out;
}

Status RepairBackupSnapshots::repairOne(const CallContext& ctx, const models::BackupSchedule& s,
                                        const std::string& label, Report& report) const {
  // The agent the snapshot routes read this repository through: a local
  // repository exists only on its own server.
  auto client =
      services::agentForSchedule(*db_, resolver_.get(), s, services::AgentUse::kRead);
  if (!client || !*client) return fail("agent not reachable");
  if (!buildCreds_) return fail("build creds: no credentials builder");
  auto creds = buildCreds_(s);
  if (!creds) return fail(creds.error().wrap("build creds"));
  // Serves twice: as the guard against an empty listing, and as the starting figure for the pruned
  // count in the log.
  auto before = rows_with_snapshot(*db_, s.id);
  if (!before) return fail(before.error().wrap("count live backups"));
  auto listing = agent::BackupSnapshots(**client, ctx.limited(kListingDeadline), creds->owner,
                                        creds->request);
  if (!listing) return fail(listing.error().wrap("agent list snapshots"));
  std::set<std::string, std::less<>> live;
  for (const auto& snap : *listing)
    if (!snap.id.empty()) live.insert(snap.id);
  if (live.empty() && *before >= 1)
    return fail("snapshot listing came back empty while " + std::to_string(*before) +
                " active backup(s) exist — refusing to prune (treated as a repo-read problem, "
                "not real deletions)");
  auto compared = services::CompareScheduleSnapshots(*db_, s.id, *listing);
  if (!compared) {
    log::warn("backup snapshot repair: load candidate rows",
              {{"schedule_id", s.id}, {"error", compared.error()}});
    return {};
  }
  const auto& stale = compared->gone;
  if (stale.empty()) return {};
  // By now a dry run has passed through the same listing, guard and comparison as a real one; it
  // leaves out just the update.
  if (report.dry_run) {
    report.add_diff(label, "would mark " + std::to_string(stale.size()) + " rows as pruned");
    return {};
  }
  if (auto st = services::MarkBackupRowsPruned(*db_, stale, Time::now()); !st)
    return fail(st.error().wrap("update pruned_at"));
  // The log shows the difference of the two counts, so 12 before and 9 after give 3; if the second
  // count fails, the number of stale rows stands in. The prune is done by then, so that failure is
  // no error.
  auto after = rows_with_snapshot(*db_, s.id);
  ++report.written;
  log::info("backup snapshot repair", {{"schedule_id", s.id},
                                       {"pruned", after ? *before - *after : int64_t(stale.size())},
                                       {"live", int64_t(live.size())}});
  return {};
}

}  // namespace zorvik::repair
