#pragma once
// The backup scheduler: every 30 s it queues one job per due schedule and
// period, starts queued jobs within the panel's limits (10 running, 3 per
// server), follows each run on its agent in a job of its own and records
// the outcome; failed rows beyond the newest 50 of a schedule go. At
// start-up one task re-attaches to asynchronous runs that outlived the
// previous process, and rows that cannot be followed are closed first.
//
// The limits live only in the job rows: a job is set "running" by the
// cycle that starts it (conditionally, so a slow task is never started
// twice), and every cycle counts afresh. Time comes from the services'
// clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backup_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "models/hosting.h"
#include "services/backup/backup_requests.h"

namespace zorvik::worker {
class Component;
}
namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

struct Services;

inline constexpr int64_t kBackupMaxTotal = 10;
inline constexpr int64_t kBackupMaxPerServer = 3;
inline constexpr int64_t kFailedBackupJobsKept = 50;
inline constexpr std::string_view kInterruptedByRestart = "interrupted by panel restart";

// The due rule (UTC): hourly always, daily at hour, weekly at hour on
// weekday (0 = Sunday), monthly at hour on month_day or the month's last
// day when that is earlier; any other frequency never.
bool isDue(const models::BackupSchedule& s, Time now);
// The start of the current period (UTC): this hour, today, the last
// Sunday, the first of the month; today for an unknown frequency.
Time periodStart(std::string_view frequency, Time now);

// The schedule's live backup rows (IsLiveBackup) measured against a
// snapshot listing: how many there are and the ids of those whose snapshot
// is not listed, in id order.
struct SnapshotComparison {
  int64_t live_rows = 0;
  std::vector<int64_t> gone;
};
Result<SnapshotComparison> CompareScheduleSnapshots(db::Executor& db, uint64_t schedule_id,
                                                    const std::vector<agent::BackupSnapshot>& live);
// One update for all of them.
Status MarkBackupRowsPruned(db::Executor& db, const std::vector<int64_t>& ids, Time at);

// Sets pruned_at to `at` on the schedule's live backup rows whose snapshot
// is not in `live`. An empty listing while live rows exist marks nothing
// (a repository that could not be read, not deleted snapshots). Returns
// the rows marked; failures are logged and give 0.
int64_t ReconcileScheduleSnapshots(db::Executor& db, uint64_t schedule_id,
                                   const std::vector<agent::BackupSnapshot>& live, Time at);

// The end of a started run, by job id: a final status, the end time, the
// token emptied, and the error or the snapshot (status, size, prune error).
void FinishBackupJob(db::Executor& db, uint64_t job_id,
                     const Result<agent::RunBackupResponse>& outcome, Time at);

// Rows "running" without an agent token that began before process_start
// (or never recorded a start) can never be followed: "failed" with
// kInterruptedByRestart and finished_at now. Returns how many.
Result<int64_t> FailInterruptedBackupJobs(db::Executor& db, Time process_start, Time now);

struct BackupSchedulerOptions {
  std::chrono::milliseconds period = std::chrono::seconds(30);
  std::chrono::milliseconds first_delay{0};  // the first cycle runs at once
  ScheduledRunOptions run;  // 24 h per run, a status poll every 15 s
};

class BackupScheduler : public std::enable_shared_from_this<BackupScheduler> {
 public:
  // The panel key of stored secrets is derived from the JWT secret.
  BackupScheduler(std::shared_ptr<const Services> s, std::string jwt_secret,
                  BackupSchedulerOptions options = {});

  // Due check, start of pending jobs, clean-up of failed rows; an exception
  // ends the cycle where it was thrown ("backup worker panic").
  void runBackupCycle(const CallContext& ctx);
  // The schedules a due check reads at a time.
  static constexpr int64_t kScheduleBatch = 500;
  // A batch of active schedules after another by id, the due ones of each
  // queued in one statement (one job per schedule and period).
  void createDueJobs(const CallContext& ctx);
  void executePendingJobs(const CallContext& ctx);
  void pruneOldFailedJobs(const CallContext& ctx);
  // The run of a job already set "running", and its outcome in the row.
  // Stopped by the lifecycle it leaves the row as it is: with a token the
  // next start follows the run, without one it is closed as interrupted.
  void executeJob(const CallContext& ctx, const models::BackupJob& job);

 private:
  const std::shared_ptr<const Services> svc_;
  const std::string jwt_secret_;
  const crypto::Key key_;
  const BackupSchedulerOptions opt_;
};

// On the services' lifecycle; tests call run_once on what it returns.
worker::Component& StartBackupWorker(std::shared_ptr<const Services> s, std::string jwt_secret,
                                     BackupSchedulerOptions options = {});

// Follows every "running" row that holds an agent token, each in a job of
// its own without a deadline, and closes it with the agent's outcome.
void ReconcileRunningBackups(std::shared_ptr<const Services> s, const CallContext& ctx,
                             agent::BackupPollOptions poll = {});
// ReconcileRunningBackups once, as a start-up task on the lifecycle.
worker::Component& StartBackupReattach(std::shared_ptr<const Services> s,
                                       agent::BackupPollOptions poll = {});

}  // namespace zorvik::services
