/*
 * Turns due backup schedules into job rows, runs those jobs on agents and records how they ended.
 * A worker cycle queues due jobs, claims pending ones within a total and a per-server limit, then
 * trims old failures; a claimed job runs as its own lifecycle job, outside the cycle. The job row
 * is the shared state: conditional updates move it from pending to running, and its stored agent
 * token decides after a restart whether the run can be followed or is closed as failed. Scheduled
 * and re-attached runs end through the same closing and snapshot reconciliation.
 */
#include "services/backup/backup_scheduler.h"
#include "services/services.h"

#include <boost/json.hpp>
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "agent/resolver.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "json/json.h"
#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using models::BackupJob;
using models::BackupSchedule;
using namespace std::chrono;

// Pending rows read per cycle: this many, less two per running job.
constexpr int64_t kPendingReadBase = 20;

// The active schedules after an id that may be due at this hour: hourly
// ones and those of the hour. isDue decides; this only leaves the others
// unread.
constexpr db::Sql kCandidateSchedules =
    "SELECT id, frequency, hour, weekday, month_day FROM backup_schedules "
    "WHERE active AND id > $1 AND (frequency = 'hourly' OR hour = $2) ORDER BY id LIMIT $3";

// A pending job for each of the given schedules and period starts (unix
// microseconds) that has no job of any kind created in its period, in
// schedule order. The columns are those a record insert of the job writes.
constexpr db::Sql kQueueDueJobs =
    "INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, restore_type, status, "
    "snapshot_id, size_bytes, details, error_msg, prune_error, agent_job_token, created_at) "
    "SELECT s.id, s.customer_id, COALESCE(NULLIF(s.backup_type, ''), 'customer'), 'backup', '', "
    "'pending', '', 0, '', '', '', '', $3 "
    "FROM unnest($1::bigint[], $2::bigint[]) AS d(id, since) JOIN backup_schedules s ON s.id = d.id "
    "WHERE NOT EXISTS (SELECT 1 FROM backup_jobs j WHERE j.schedule_id = d.id "
    "AND j.created_at >= timestamptz 'epoch' + d.since * interval '1 microsecond' "
    "AND j.status IN ('pending', 'running', 'success', 'prune_failed', 'failed')) ORDER BY d.id";

// Ranks the failed rows of each schedule from the newest id down and deletes those ranked beyond
// $1. With $1 = 3 and failed ids 4, 7, 9, 12 and 15, the ranks run from 5 down to 1, so 4 and 7
// go.
constexpr db::Sql kPruneOldFailed =
    "DELETE FROM backup_jobs WHERE id IN (SELECT id FROM (SELECT id, row_number() OVER "
    "(PARTITION BY schedule_id ORDER BY id DESC) AS rank FROM backup_jobs WHERE status = 'failed') "
    "ranked WHERE rank > $1)";

// "prune_failed" counts as live because its snapshot was taken and only the retention step failed.
// The pruned_at test keeps rows that are already marked from being compared again.
constexpr db::Sql kLiveBackupRows =
    "SELECT id, snapshot_id FROM backup_jobs WHERE schedule_id = $1 AND type = 'backup' "
    "AND status IN ('success', 'prune_failed') AND snapshot_id <> '' AND pruned_at IS NULL "
    "ORDER BY id";
// The row stays as history; the timestamp alone takes it out of kLiveBackupRows.
constexpr db::Sql kMarkPruned = "UPDATE backup_jobs SET pruned_at = $1 WHERE id = ANY($2)";

// Rows with a token are left out because the re-attach can still ask the agent about them. A
// running row without a start time cannot be placed before or after the process start, so it is
// closed too.
constexpr db::Sql kFailInterrupted =
    "UPDATE backup_jobs SET status = 'failed', error_msg = $1, finished_at = $2 "
    "WHERE status = 'running' AND COALESCE(agent_job_token, '') = '' "
    "AND (started_at IS NULL OR started_at < $3)";

// A start that did not happen: back to the queue, unless it got further.
constexpr db::Sql kUnclaim =
    "UPDATE backup_jobs SET status = 'pending', started_at = NULL WHERE id = $1 "
    "AND status = 'running' AND COALESCE(agent_job_token, '') = ''";

std::string job_label(std::string_view what, uint64_t id) {
  return std::string(what) + " " + std::to_string(id);
}

}  // namespace

// The end of a started run, by job id: a final status, the end time, the
// token emptied, and the error or the snapshot. The scheduler and the
// re-attach close their rows alike.
void FinishBackupJob(db::Executor& db, uint64_t job_id,
                     const Result<agent::RunBackupResponse>& outcome, Time at) {
  using J = BackupJob;
  Result<int64_t> n = 0;
  if (outcome) {
    // A failed retention step also ends up here: the run itself has a result, and prune_error says
    // what went wrong. Status and token change in one update, so no row is left final but still
    // followable.
    n = db::update_id<J>(db, job_id,
                         {{&J::status, StatusAfterRun(*outcome)},
                          {&J::finished_at, at},
                          {&J::snapshot_id, outcome->snapshot_id},
                          {&J::size_bytes, outcome->size_bytes},
                          {&J::prune_error, outcome->prune_error},
                          {&J::agent_job_token, ""}});
  } else {
    // Snapshot and size are not touched, so a failed row keeps whatever it held before.
    n = db::update_id<J>(db, job_id,
                         {{&J::status, kJobFailed},
                          {&J::finished_at, at},
                          {&J::error_msg, outcome.error().message()},
                          {&J::agent_job_token, ""}});
  }
  // Only a failed statement is reported. A row deleted together with its schedule during the run
  // matches nothing, and that passes without a warning.
  if (!n)
    log::warn("backup job: recording the outcome failed", {{"job_id", job_id}, {"error", n.error()}});
}


// --- due rule and period ------------------------------------------------------------

bool isDue(const BackupSchedule& s, Time now) {
  // Hour, weekday and day of month are all taken in UTC, since sys_days counts UTC days. The
  // answer stays true for the whole matching hour, so several cycles may see the same schedule as
  // due; the period check in kQueueDueJobs keeps that to one job.
  const auto tp = now.time_point();
  const sys_days day = floor<days>(tp);
  const int64_t hour = floor<hours>(tp - day).count();
  const year_month_day ymd{day};
  if (s.frequency == "hourly") return true;
  if (s.frequency == "daily") return hour == s.hour;
  // c_encoding counts from Sunday as 0 to Saturday as 6, and the stored weekday has to use the
  // same numbering.
  if (s.frequency == "weekly")
    return int64_t(weekday{day}.c_encoding()) == s.weekday && hour == s.hour;
  if (s.frequency == "monthly") {
    // A month_day past the end of the month is pulled back to its last day, so that no month is
    // skipped: 31 gives min(31, 30) = 30 in April and 28 or 29 in February.
    const int64_t last = unsigned(year_month_day_last(ymd.year(), month_day_last(ymd.month())).day());
    return int64_t(unsigned(ymd.day())) == std::min(s.month_day, last) && hour == s.hour;
  }
  // An unknown frequency is never due.
  return false;
}

// Gives the UTC start of the period in which one job is enough. For a Wednesday at 14:35, hourly
// gives 14:00 that day, daily gives Wednesday 00:00, weekly the Sunday before at 00:00 and monthly
// the first of the month at 00:00.
Time periodStart(std::string_view frequency, Time now) {
  const auto tp = now.time_point();
  const sys_days day = floor<days>(tp);
  auto at = [](sys_days d) { return Time(Time::TimePoint(d)); };
  if (frequency == "hourly") return Time(floor<hours>(tp));
  // Wednesday encodes as 3, so three days are taken off; a Sunday takes off none and starts its
  // own week.
  if (frequency == "weekly") return at(day - days(weekday{day}.c_encoding()));
  if (frequency == "monthly") {
    const year_month_day ymd{day};
    return at(sys_days(ymd.year() / ymd.month() / 1));
  }
  return at(day);
}

// --- snapshot reconciliation ---------------------------------------------------------

Result<SnapshotComparison> CompareScheduleSnapshots(db::Executor& db, uint64_t schedule_id,
                                                    const std::vector<agent::BackupSnapshot>& live) {
  // Snapshot ids must match exactly. An empty listing puts every live row into gone, so the caller
  // has to judge the result before marking anything.
  std::set<std::string, std::less<>> present;
  for (const auto& s : live)
    if (!s.id.empty()) present.insert(s.id);
  auto rows = db.exec(kLiveBackupRows, {schedule_id});
  if (!rows) return fail(rows.error());
  SnapshotComparison out{.live_rows = int64_t(rows->size())};
  for (int i = 0; i < rows->size(); ++i)
    if (!present.contains(rows->text(i, 1))) out.gone.push_back(rows->get<int64_t>(i, 0));
  return out;
}

// Marks the ids as given, without checking them against a listing again; a row that is already
// marked gets the new time.
Status MarkBackupRowsPruned(db::Executor& db, const std::vector<int64_t>& ids, Time at) {
  if (auto st = db.exec(kMarkPruned, {at, ids}); !st) return fail(st.error());
  return {};
}

// Returns how many rows were marked, and 0 when a step failed or was held back. Errors are logged,
// not returned, so a finished run is not turned into a failure. The listing must be complete for
// the schedule's repository, because each live row missing from it is marked.
int64_t ReconcileScheduleSnapshots(db::Executor& db, uint64_t schedule_id,
                                   const std::vector<agent::BackupSnapshot>& live, Time at) {
  auto rows = CompareScheduleSnapshots(db, schedule_id, live);
  if (!rows) {
    log::warn("backup reconcile: load live rows", {{"schedule_id", schedule_id}, {"error", rows.error()}});
    return 0;
  }
  // The views point into the caller's listing, which outlives this set.
  std::set<std::string_view> present;
  for (const auto& s : live)
    if (!s.id.empty()) present.insert(s.id);
  // The guard covers only a listing without a single usable id. With five live rows, an empty
  // listing marks none, while a listing that holds one of them marks the other four.
  if (present.empty() && rows->live_rows > 0) {
    log::warn(
        "backup reconcile: skipped — snapshot listing empty while active backups exist (treated "
        "as a repo-read problem, not real deletions)",
        {{"schedule_id", schedule_id}, {"protected", rows->live_rows}});
    return 0;
  }
  if (rows->gone.empty()) return 0;
  const int64_t count = int64_t(rows->gone.size());
  if (auto st = MarkBackupRowsPruned(db, rows->gone, at); !st) {
    log::warn("backup reconcile: failed to mark pruned rows",
              {{"schedule_id", schedule_id}, {"count", count}, {"error", st.error()}});
    return 0;
  }
  log::info("backup reconcile: marked rows as pruned",
            {{"schedule_id", schedule_id}, {"count", count}, {"live", int64_t(present.size())}});
  return count;
}

// --- start-up mend ------------------------------------------------------------------

Result<int64_t> FailInterruptedBackupJobs(db::Executor& db, Time process_start, Time now) {
  // Restores are closed as well as backups, since the statement does not look at the type.
  // process_start is the cut-off and now becomes the end time: for a process started at 10:00, a
  // tokenless row from 09:58 is failed and one from 10:01 stays.
  auto r = db.exec(kFailInterrupted, {kInterruptedByRestart, now, process_start});
  if (!r) return fail(r.error().wrap("close interrupted backup jobs"));
  return r->affected();
}

// --- the worker ------------------------------------------------------------------------

BackupScheduler::BackupScheduler(std::shared_ptr<const Services> s, std::string jwt_secret,
                                 BackupSchedulerOptions options)
    : svc_(std::move(s)),
      jwt_secret_(std::move(jwt_secret)),
      key_(crypto::DeriveKey(jwt_secret_)),
      opt_(options) {}

// Queueing comes first so that a job created now can start in the same cycle. A stop is honoured
// between the steps, and no exception reaches the routine that calls this.
void BackupScheduler::runBackupCycle(const CallContext& ctx) {
  try {
    createDueJobs(ctx);
    if (ctx.stopped()) return;
    executePendingJobs(ctx);
    if (ctx.stopped()) return;
    pruneOldFailedJobs(ctx);
  } catch (const std::exception& e) {
    log::error("backup worker panic", {{"recover", e.what()}});
  } catch (...) {
    log::error("backup worker panic", {{"recover", "non-standard exception"}});
  }
}

void BackupScheduler::createDueJobs(const CallContext& ctx) {
  db::WithContext db(*svc_->db, ctx);
  // One reading serves all pages, so the hour in the query, isDue and periodStart agree even when
  // the hour turns during the loop.
  const Time now = svc_->clock.now();
  const int64_t hour = floor<hours>(now.time_point() - floor<days>(now.time_point())).count();
  int64_t queued = 0;
  // Pages by the last id seen, not by an offset, so schedules added or removed meanwhile do not
  // shift the following pages.
  for (uint64_t after = 0; !ctx.stopped();) {
    auto rows = db.exec(kCandidateSchedules, {int64_t(after), hour, kScheduleBatch});
    if (!rows) return log::error("backup worker: load schedules", {{"error", rows.error()}});
    if (rows->empty()) break;
    std::vector<int64_t> ids, since;
    for (int i = 0; i < rows->size(); ++i) {
      // Holds only the fields that isDue and periodStart need; the rest keep their defaults.
      const BackupSchedule s{.id = rows->get<uint64_t>(i, 0),
                             .frequency = rows->get<std::string>(i, 1),
                             .hour = rows->get<int64_t>(i, 2),
                             .weekday = rows->get<int64_t>(i, 3),
                             .month_day = rows->get<int64_t>(i, 4)};
      // Has to move before the due check: on a full page with nothing due it would otherwise stay
      // put and the same page would be read forever.
      after = s.id;
      if (!isDue(s, now)) continue;
      ids.push_back(int64_t(s.id));
      since.push_back(periodStart(s.frequency, now).unix_micros());
    }
    if (!ids.empty()) {
      // ids and since run in parallel, and unnest pairs them by position. A failed insert costs
      // only this page; a later cycle tries again while its schedules are still due.
      if (auto r = db.exec(kQueueDueJobs, {ids, since, now}))
        queued += r->affected();
      else
        log::error("backup worker: create jobs",
                   {{"first_schedule_id", ids.front()}, {"due", int64_t(ids.size())}, {"error", r.error()}});
    }
    if (rows->size() < kScheduleBatch) break;
  }
  if (queued > 0) log::info("backup worker: queued jobs", {{"count", queued}});
}

void BackupScheduler::executePendingJobs(const CallContext& ctx) {
  using J = BackupJob;
  db::WithContext db(*svc_->db, ctx);
  // Counts running rows of any type, so restores use up the total limit too.
  auto running = db::count(db, db::Query<J>().where_eq(&J::status, kJobRunning));
  if (!running)
    return log::error("backup worker: count running jobs", {{"error", running.error()}});
  if (*running >= kBackupMaxTotal) return;
  // If this read fails the map stays empty, and only the starts of this cycle count towards the
  // per-server limit; the total limit still holds.
  std::map<uint64_t, int64_t> per_server;
  if (auto counts = runningJobsPerServer(db))
    per_server = std::move(*counts);
  else
    log::warn("backup worker: count running jobs per server", {{"error", counts.error()}});

  // Oldest first, with the id settling equal times. With 3 jobs running the limit is 20 - 2 * 3 =
  // 14 rows.
  auto pending = db::list(db, db::Query<J>()
                                  .where_eq(&J::status, kJobPending)
                                  .order_by(&J::created_at)
                                  .order_by(&J::id)
                                  .limit(kPendingReadBase - 2 * *running));
  if (!pending) return log::error("backup worker: load pending jobs", {{"error", pending.error()}});
  if (pending->empty()) return;

  // Several pending jobs can share a schedule, so the ids are reduced to distinct ones before the
  // two lookups.
  std::vector<int64_t> schedule_ids;
  for (const auto& j : *pending) schedule_ids.push_back(int64_t(j.schedule_id));
  std::sort(schedule_ids.begin(), schedule_ids.end());
  schedule_ids.erase(std::unique(schedule_ids.begin(), schedule_ids.end()), schedule_ids.end());
  auto schedules = db::list(db, db::Query<BackupSchedule>().where_in(&BackupSchedule::id, schedule_ids));
  if (!schedules) return log::error("backup worker: load pending jobs", {{"error", schedules.error()}});
  // A failed read has already returned above, so an id absent from this set means the schedule row
  // is gone, not that it could not be read.
  std::set<uint64_t> known;
  for (const auto& s : *schedules) known.insert(s.id);
  // Without this map every job falls into the bucket of server 0 and shares that one limit.
  std::map<uint64_t, uint64_t> server_of;
  if (auto servers = scheduledRunServers(db, schedule_ids))
    server_of = std::move(*servers);
  else
    log::warn("backup worker: choose servers", {{"error", servers.error()}});

  const Time now = svc_->clock.now();
  const int64_t allowed = kBackupMaxTotal - *running;
  int64_t started = 0;
  for (auto& job : *pending) {
    if (started >= allowed || ctx.stopped()) break;
    if (!known.contains(job.schedule_id)) {
      // The status condition leaves alone a job that something else has moved out of "pending"
      // since the read.
      if (auto n = db::update(db, db::Query<J>().where_key(job.id).where_eq(&J::status, kJobPending),
                              {{&J::status, kJobFailed}});
          !n)
        log::warn("backup worker: failing orphaned job", {{"job_id", job.id}, {"error", n.error()}});
      continue;
    }
    auto server = server_of.find(job.schedule_id);
    // Jobs without a chosen server share key 0, as in runningJobsPerServer. The reference points
    // into the map, so the increment below is seen by later jobs of the same server.
    int64_t& busy = per_server[server == server_of.end() ? 0 : server->second];
    // Passes over this job only; a later one for a less busy server can still start.
    if (busy >= kBackupMaxPerServer) continue;
    // Only the cycle that moves the row out of "pending" starts it.
    auto claimed = db::update(db, db::Query<J>().where_key(job.id).where_eq(&J::status, kJobPending),
                              {{&J::status, kJobRunning}, {&J::started_at, now}});
    // Zero rows means the job left "pending" after it was read, so it is not ours to start.
    if (!claimed || *claimed == 0) {
      if (!claimed)
        log::warn("backup worker: starting job", {{"job_id", job.id}, {"error", claimed.error()}});
      continue;
    }
    // The run gets a copy of this object, which therefore has to show the claimed state.
    job.status = kJobRunning;
    job.started_at = now;
    // Holding self keeps the scheduler alive for as long as the job runs, and job is copied
    // because the pending list ends with this cycle.
    auto st = svc_->lifecycle->run_job(
        job_label("backup job", job.id),
        [self = shared_from_this(), job](const CallContext& job_ctx) { self->executeJob(job_ctx, job); });
    if (!st) {
      log::warn("backup worker: job not started", {{"job_id", job.id}, {"error", st.error()}});
      // Goes through the plain executor, not the one bound to the cycle's context, so a stop does
      // not keep the row from returning to the queue.
      if (auto back = svc_->db->exec(kUnclaim, {job.id}); !back)
        log::warn("backup worker: job left running", {{"job_id", job.id}, {"error", back.error()}});
      // A refused start ends the loop, leaving the remaining rows pending for a later cycle.
      break;
    }
    ++busy;
    ++started;
  }
  // pending_remaining refers to the rows read here, not to the whole queue: 14 read and 2 started
  // gives 12.
  if (started > 0)
    log::info("backup worker: started jobs",
              {{"count", started}, {"pending_remaining", int64_t(pending->size()) - started}});
}

// Runs last in the cycle, so jobs just failed for a missing schedule are already counted.
void BackupScheduler::pruneOldFailedJobs(const CallContext& ctx) {
  db::WithContext db(*svc_->db, ctx);
  auto r = db.exec(kPruneOldFailed, {kFailedBackupJobsKept});
  if (!r) return log::warn("backup worker: prune old failed jobs failed", {{"error", r.error()}});
  if (r->affected() > 0)
    log::info("backup worker: pruned old failed jobs", {{"rows_deleted", r->affected()}});
}

// Runs one claimed job to its end. The outcome is written before the notification and the
// extension hook go out.
void BackupScheduler::executeJob(const CallContext& ctx, const BackupJob& job) {
  // Reads end with the job's context; the token and the outcome are
  // written whatever happens, so that a restart can still follow the run.
  db::WithContext reads(*svc_->db, ctx);
  db::Executor& writes = *svc_->db;
  auto result = doBackup(reads, *svc_->resolver, key_, jwt_secret_, job, ctx,
                         StoreAgentJobToken(writes, job.id), opt_.run);
  const Time end = svc_->clock.now();
  const uint64_t customer = job.customer_id.value_or(0);
  // The row stays "running" on purpose: with a token the re-attach follows it after the restart,
  // without one FailInterruptedBackupJobs closes it. A result that still arrives during the stop
  // is recorded as usual.
  if (!result && ctx.stopped()) {
    log::info("backup job left to the next start", {{"job_id", job.id}, {"error", result.error()}});
    return;
  }
  FinishBackupJob(writes, job.id, result, end);
  if (!result) {
    const std::string why = result.error().message();
    log::error("backup job failed", {{"job_id", job.id}, {"customer_id", customer}, {"error", why}});
    // Nothing before the emitter is published; it raises nothing while no
    // notifier is.
    if (auto events = PublishedEventEmitter(*svc_))
      events->Notify("backup_failed", customer, "de",
                     {{"subscription_name", "Job #" + std::to_string(job.id)}, {"error", why}});
    return;
  }
  log::info("backup job succeeded", {{"job_id", job.id},
                                     {"customer_id", customer},
                                     {"snapshot_id", result->snapshot_id},
                                     {"status", StatusAfterRun(*result)},
                                     {"live_snapshots", int64_t(result->current_snapshots.size())}});
  // After a failed retention step the listing is not used, and the rows stay live until a later
  // run reconciles them.
  if (result->prune_error.empty())
    ReconcileScheduleSnapshots(writes, job.schedule_id, result->current_snapshots, end);
  if (auto hooks = PublishedExtensionRegistry(*svc_)) {
    boost::json::object payload{{"job_id", job.id},
                                {"customer_id", nullptr},
                                {"snapshot_id", result->snapshot_id},
                                {"size_bytes", result->size_bytes}};
    // A job without a customer sends null to the hook, whereas the log and the notification use 0.
    if (job.customer_id) payload["customer_id"] = *job.customer_id;
    hooks->Fire("on_backup_completed", json::encode(payload));
  }
}

worker::Component& StartBackupWorker(std::shared_ptr<const Services> s, std::string jwt_secret,
                                     BackupSchedulerOptions options) {
  // Shared ownership is required, because executePendingJobs calls shared_from_this; the routine's
  // lambda holds the worker between cycles.
  auto w = std::make_shared<BackupScheduler>(s, std::move(jwt_secret), options);
  auto& c = s->lifecycle->start(std::make_unique<worker::Routine>(
      "backup worker", worker::Schedule::every(options.period, options.first_delay),
      [w](const CallContext& ctx) { w->runBackupCycle(ctx); }));
  log::info("backup worker started",
            {{"max_parallel_per_server", kBackupMaxPerServer}, {"max_total", kBackupMaxTotal}});
  return c;
}

// --- re-attach at start-up -------------------------------------------------------------

void ReconcileRunningBackups(std::shared_ptr<const Services> s, const CallContext& ctx,
                             agent::BackupPollOptions poll) {
  using J = BackupJob;
  db::WithContext db(*s->db, ctx);
  // Takes exactly the running rows that FailInterruptedBackupJobs leaves alone, so the two never
  // compete for a row.
  auto rows = db::list(db, db::Query<J>()
                               .where_eq(&J::status, kJobRunning)
                               .where("agent_job_token <> ''")
                               .order_by(&J::id));
  if (!rows) return log::warn("backup reconcile: load running jobs", {{"error", rows.error()}});
  if (rows->empty()) return;
  log::info("backup reconcile: re-attaching to running jobs", {{"count", int64_t(rows->size())}});
  for (const auto& job : *rows) {
    // A job whose schedule or agent cannot be had stays "running" with its token. It can be picked
    // up at a later start, and until then it counts towards the running limits.
    auto schedule = db::find<BackupSchedule>(db, job.schedule_id);
    if (!schedule) {
      log::warn("backup reconcile: job not followed", {{"job_id", job.id}, {"error", schedule.error()}});
      continue;
    }
    // The agent is chosen anew from the schedule as it stands now, by the scheduler's own rule.
    auto client = loadAgentForSchedule(db, *s->resolver, *schedule);
    if (!client) {
      log::warn("backup reconcile: job not followed", {{"job_id", job.id}, {"error", client.error()}});
      continue;
    }
    // Each run is followed in a job of its own, so a long one does not hold up the others.
    // Everything is captured by value because this function returns long before the runs end.
    auto st = s->lifecycle->run_job(
        job_label("backup re-attach", job.id),
        [s, job, client = *std::move(client), poll](const CallContext& job_ctx) {
          auto outcome = agent::AwaitBackupJob(*client, job_ctx, job.agent_job_token, poll);
          // Stopped again: the row keeps its token for the start after.
          if (!outcome && job_ctx.stopped()) return;
          const Time at = s->clock.now();
          FinishBackupJob(*s->db, job.id, outcome, at);
          if (!outcome) {
            log::info("backup reconcile: job resolved as failed",
                      {{"job_id", job.id}, {"error", outcome.error()}});
            return;
          }
          if (outcome->prune_error.empty())
            ReconcileScheduleSnapshots(*s->db, job.schedule_id, outcome->current_snapshots, at);
          log::info("backup reconcile: recovered outcome",
                    {{"job_id", job.id}, {"status", StatusAfterRun(*outcome)}});
        });
    if (!st) log::warn("backup reconcile: job not followed", {{"job_id", job.id}, {"error", st.error()}});
  }
}

// Runs once per process. The query does not look at started_at, so this belongs before the
// worker's own jobs hold tokens; otherwise they would be followed a second time.
worker::Component& StartBackupReattach(std::shared_ptr<const Services> s, agent::BackupPollOptions poll) {
  return s->lifecycle->start(std::make_unique<worker::Routine>(
      "backup re-attach", worker::Schedule::once(),
      [s, poll](const CallContext& ctx) { ReconcileRunningBackups(s, ctx, poll); }));
}

}  // namespace zorvik::services
