// The backup scheduler on the real tables against the stand-in agent, on
// the services' clock moved by hand: the due and period rules, the limits,
// a run from queue to outcome, the snapshot reconciliation, the clean-up
// of failed rows, the start-up close of interrupted rows and the re-attach.
#include "services/backup/backup_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "db/pool.h"
#include "db/record.h"
#include "models/servers.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/statement_calls.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using models::BackupJob;
using models::BackupSchedule;
using testing::AgentReply;

constexpr std::string_view kJWT = "scheduler-jwt-secret";

// Unwraps the parse result without a check, so it is meant only for the fixed timestamps written
// in these tests.
Time at(std::string_view rfc3339) { return Time::parse_rfc3339(rfc3339).value(); }

// --- pure rules ----------------------------------------------------------------------

TEST(BackupDueRule, FrequenciesAtTheirHours) {
  // Fields a case leaves out keep their defaults. The hour matches as a whole, so 02:59:59 is
  // still due for hour 2 and 03:00:00 is not. A month_day past the end of the month falls on its
  // last day: 31 means 29 February in 2028, which is why the 28th is not due that year. An unknown
  // frequency is simply not due.
  struct Case {
    const char* name;
    BackupSchedule s;
    const char* now;
    bool due;
  } cases[] = {
      {"hourly any hour", {.frequency = "hourly"}, "2026-12-15T17:42:00Z", true},
      {"daily at its hour", {.frequency = "daily", .hour = 2}, "2026-12-15T02:59:59Z", true},
      {"daily an hour later", {.frequency = "daily", .hour = 2}, "2026-12-15T03:00:00Z", false},
      {"daily hour 0", {.frequency = "daily", .hour = 0}, "2026-12-15T00:10:00Z", true},
      {"weekly on Friday", {.frequency = "weekly", .hour = 2, .weekday = 5}, "2026-12-18T02:10:00Z", true},
      {"weekly on Thursday", {.frequency = "weekly", .hour = 2, .weekday = 5}, "2026-12-17T02:10:00Z", false},
      {"weekly Sunday is 0", {.frequency = "weekly", .hour = 4, .weekday = 0}, "2026-12-13T04:00:00Z", true},
      {"monthly 31 in February", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2027-02-28T02:00:00Z", true},
      {"monthly 31 leap February", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2028-02-29T02:00:00Z", true},
      {"monthly 31 not on 28 Feb of a leap year", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2028-02-28T02:00:00Z", false},
      {"monthly 31 in April", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2027-04-30T02:00:00Z", true},
      {"monthly 31 in May", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2027-05-31T02:00:00Z", true},
      {"monthly 31 not on 30 May", {.frequency = "monthly", .hour = 2, .month_day = 31}, "2027-05-30T02:00:00Z", false},
      {"monthly wrong hour", {.frequency = "monthly", .hour = 2, .month_day = 15}, "2027-05-15T03:00:00Z", false},
      {"unknown frequency", {.frequency = "yearly", .hour = 2}, "2026-12-15T02:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDue(c.s, at(c.now)), c.due) << c.name;
}

// The period start decides how far back an existing job still stands for the current one. It is
// the start of the hour, the day, the week or the month in UTC, and the week begins on Sunday at
// 00:00. A time exactly on a boundary is its own period start, as 1 March 2027 at 00:00 shows.
TEST(BackupDueRule, PeriodStarts) {
  struct Case {
    const char* frequency;
    const char* now;
    const char* start;
  } cases[] = {
      {"hourly", "2026-12-15T02:37:12.5Z", "2026-12-15T02:00:00Z"},
      {"daily", "2026-12-15T02:37:12Z", "2026-12-15T00:00:00Z"},
      {"weekly", "2026-12-15T02:37:12Z", "2026-12-13T00:00:00Z"},  // Tuesday: the Sunday before
      {"weekly", "2026-12-13T23:59:00Z", "2026-12-13T00:00:00Z"},  // Sunday itself
      {"weekly", "2026-12-19T23:59:00Z", "2026-12-13T00:00:00Z"},  // Saturday
      {"monthly", "2026-12-15T02:37:12Z", "2026-12-01T00:00:00Z"},
      {"monthly", "2027-03-01T00:00:00Z", "2027-03-01T00:00:00Z"},
  };
  // Comparing the formatted text also proves that fractions are dropped: 02:37:12.5 gives exactly
  // 02:00:00Z.
  for (const auto& c : cases)
    EXPECT_EQ(periodStart(c.frequency, at(c.now)).rfc3339(), c.start) << c.frequency << " " << c.now;
}

// --- on the tables -------------------------------------------------------------------

// Notifications as raised, for the failure path.
struct RecordedNotify {
  std::string event;
  // An empty optional and a customer id of 0 are different values here, so a test can tell "no
  // customer given" from "customer 0".
  std::optional<uint64_t> customer_id;
  std::string language;
  std::map<std::string, std::string> vars;
};
// Keeps each raised notification for later checks. Jobs may raise them from another thread while
// the test reads, so both sides take the mutex.
class RecordingEmitter : public EventEmitter {
 public:
  void Notify(std::string_view event, std::optional<uint64_t> customer_id, std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu_);
    // The views are copied into owned strings because the caller's text need not outlive the call.
    raised_.push_back({std::string(event), customer_id, std::string(language), vars});
  }
  // Returns a copy made under the lock, so assertions work on a fixed list and hold no lock while
  // a job may still be adding to it.
  std::vector<RecordedNotify> raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedNotify> raised_;
};
// The counterpart of RecordingEmitter for hooks: each firing is stored as a pair of hook name and
// payload, in the order of arrival, under the same locking rule.
class RecordingHooks : public ExtensionRegistry {
 public:
  void Fire(std::string_view hook, std::string payload) override {
    std::lock_guard lock(mu_);
    fired_.emplace_back(std::string(hook), std::move(payload));
  }
  std::vector<std::pair<std::string, std::string>> fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> fired_;
};

// Builds the agent's status reply for a finished run. The current argument is spliced in as raw
// JSON and must be a complete array, while snapshot and prune_error go between quotes unescaped
// and so must not contain quotes or backslashes. The status stays "success" even with a
// prune_error; it is the scheduler that turns such a reply into "prune_failed".
std::string success(std::string_view snapshot, std::string_view current, std::string_view prune_error = "") {
  return R"({"data":{"status":"success","result":{"snapshot_id":")" + std::string(snapshot) +
         R"(","size_bytes":4096,"log":"ok","current_snapshots":)" + std::string(current) +
         R"(,"prune_error":")" + std::string(prune_error) + R"("}}})";
}

class BackupSchedulerTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // RESTART IDENTITY makes ids begin at 1 again. The batch test depends on it, because it works
    // out from a schedule's id which frequency that schedule has.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE servers, users, customers, packages, subscriptions, sites, domains, databases, "
        "backup_schedules, backup_jobs, panel_settings RESTART IDENTITY CASCADE"));
    now_us_ = at("2026-12-15T02:00:00Z").unix_micros();
    // The services read the time through this lambda at each call, so a later set_clock takes
    // effect at once. It captures the fixture, which therefore has to outlive the services' use of
    // the clock.
    svc_ = make_services(database().pool_ptr(),
                         Clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }});
    // Published before a test body runs, so that any failure notification in the test lands in
    // events_.
    PublishEventEmitter(*svc_, events_);
    pkg_ = hosting_.package();
  }
  // Jobs still running use the agent, the clock and the pool, so they are stopped before the
  // members go away. One test has already stopped the lifecycle itself by then, and the result is
  // ignored.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  void set_clock(std::string_view t) { now_us_ = at(t).unix_micros(); }
  Time now() const { return Time::from_unix_micros(now_us_.load()); }
  // Builds a scheduler whose steps the test calls one by one, unlike StartBackupWorker, which also
  // sets up a component with passes of its own. What one instance must know of another's work has
  // to come from the tables. The 1ms poll interval keeps followed runs short.
  std::shared_ptr<BackupScheduler> scheduler() {
    return std::make_shared<BackupScheduler>(
        svc_, std::string(kJWT), BackupSchedulerOptions{.run = {.poll = {.interval = 1ms}}});
  }
  uint64_t server(bool active = true) {
    models::Server s{.name = "s" + std::to_string(++servers_), .hostname = "h.example",
                     .agent_url = agent_.url(), .agent_token = "t", .roles = "standalone",
                     .agent_tls_fingerprint = agent_.fingerprint(), .active = active};
    EXPECT_TRUE(db::insert(pool(), s, {.as_given = {&models::Server::active}}));
    return s.id;
  }
  // Fills the blanks with a daily full customer backup and returns the row with its id. The
  // schedule is stored as active whatever the caller set, so a test that needs an inactive one
  // updates the row afterwards.
  BackupSchedule schedule(BackupSchedule s) {
    if (s.name.empty()) s.name = "nightly";
    if (s.frequency.empty()) s.frequency = "daily";
    if (s.backup_type.empty()) s.backup_type = "customer";
    if (s.scope.empty()) s.scope = "full";
    s.active = true;
    EXPECT_TRUE(db::insert(pool(), s, {.as_given = {&BackupSchedule::hour}}));
    return s;
  }
  // A customer schedule of a subscription with one site on server_id.
  BackupSchedule customer_schedule(uint64_t server_id, BackupSchedule s = {}) {
    // Each call makes its own customer, subscription and site. Several schedules can thus share
    // one server while belonging to different subscriptions, which the limit test needs.
    auto c = hosting_.customer();
    auto sub = hosting_.subscription(c, pkg_);
    hosting_.site(sub, server_id, "c" + std::to_string(c.id) + ".example", "web_" + std::to_string(c.id));
    s.subscription_id = sub.id;
    s.customer_id = c.id;
    // Hour 2 matches the fixture's starting clock, so a schedule with no frequency given becomes a
    // daily one that is due at once. A caller that names a frequency keeps its own hour.
    if (s.frequency.empty()) s.hour = 2;
    return schedule(s);
  }
  BackupJob job(BackupJob j) {
    if (j.type.empty()) j.type = "backup";
    if (j.status.empty()) j.status = "pending";
    // The time comes from the hand-moved clock, not from the database, so that the row falls into
    // the period the test means. A test gives its own time to place a job in the past or to fix
    // the order of rows.
    if (j.created_at.is_zero()) j.created_at = now();
    EXPECT_TRUE(db::insert(pool(), j));
    return j;
  }
  BackupJob row(uint64_t id) {
    auto j = db::find<BackupJob>(pool(), id);
    EXPECT_TRUE(j) << id;
    // A missing row has already failed the expectation above; the empty job lets the remaining
    // checks of the test still run.
    return j.value_or(BackupJob{});
  }
  // Ordered by id, which is the order of insertion, so tests may pick a row by its index. A failed
  // read comes back as an empty list.
  std::vector<BackupJob> jobs_of(uint64_t schedule_id) {
    return db::list(pool(), db::Query<BackupJob>()
                                .where_eq(&BackupJob::schedule_id, schedule_id)
                                .order_by(&BackupJob::id))
        .value_or(std::vector<BackupJob>{});
  }
  int64_t count(db::Sql where_sql) {
    auto n = db::count(pool(), db::Query<BackupJob>().where(where_sql));
    EXPECT_TRUE(n);
    // No real count is -1, so a failed query cannot pass for a count of zero.
    return n.value_or(-1);
  }
  size_t calls_to(std::string_view path) {
    size_t n = 0;
    for (const auto& c : agent_.calls())
      if (c.path == path) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so svc_ at the end goes first, while the clock value,
  // the log capture and the agent still exist. It is atomic because job threads read the time
  // while a test sets it.
  std::atomic<int64_t> now_us_{0};
  testing::LogCapture logs_;
  testing::StandInAgent agent_;
  testing::Hosting hosting_{pool()};
  models::Package pkg_;
  uint64_t servers_ = 0;
  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<Services> svc_;
};

// One job per schedule and period, whatever the row says or who made it.
TEST_F(BackupSchedulerTest, DueCheckQueuesOneJobPerPeriod) {
  // The clock stands at 02:00 on Tuesday 15 December 2026: the daily schedule and both hourly ones
  // are due, the Friday one is not.
  const auto daily = schedule({.customer_id = std::nullopt, .frequency = "daily", .hour = 2});
  const auto weekly = schedule({.frequency = "weekly", .hour = 2, .weekday = 5});
  const auto panel = schedule({.backup_type = "panel", .scope = "panel", .frequency = "hourly"});
  const auto node = schedule({.backup_type = "node", .node_server_id = 7, .scope = "node", .frequency = "hourly"});
  auto off = schedule({.frequency = "hourly"});
  // Done by an update because the schedule helper stores each row as active.
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET active = false WHERE id = $1", {off.id}));
  // A manual run on Monday stands for this week's Friday job.
  job({.schedule_id = weekly.id, .status = "success", .created_at = at("2026-12-14T09:00:00Z")});
  auto w = scheduler();

  // Only the rows are made here. Nothing calls executePendingJobs in this test, so the jobs stay
  // as queued until the test changes them.
  w->createDueJobs(CallContext::background());
  auto queued = jobs_of(daily.id);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].status, "pending");
  EXPECT_EQ(queued[0].type, "backup");
  EXPECT_EQ(queued[0].backup_type, "customer");
  EXPECT_EQ(queued[0].created_at, now());
  EXPECT_EQ(jobs_of(panel.id).at(0).backup_type, "panel");
  EXPECT_EQ(jobs_of(node.id).at(0).backup_type, "node");
  EXPECT_TRUE(jobs_of(off.id).empty());

  // Later in the hour, and after the job failed at 02:05: nothing new.
  ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET status = 'failed' WHERE id = $1", {queued[0].id}));
  // Still within the hour 02, so both schedules are due by the clock. The rows made at 02:00 hold
  // them back, and for the daily one a failed row counts as much as a good one.
  set_clock("2026-12-15T02:05:30Z");
  w->createDueJobs(CallContext::background());
  EXPECT_EQ(jobs_of(daily.id).size(), 1u);
  EXPECT_EQ(jobs_of(panel.id).size(), 1u);  // hourly: the same hour

  // Next day: a restore made at 01:00 suppresses the 02:00 job.
  job({.schedule_id = daily.id, .type = "restore", .status = "running", .created_at = at("2026-12-16T01:00:00Z")});
  set_clock("2026-12-16T02:00:00Z");
  w->createDueJobs(CallContext::background());
  // The two rows are the job of the 15th and the restore itself. The restore lies after the day's
  // period start at 00:00, so no backup was added.
  EXPECT_EQ(jobs_of(daily.id).size(), 2u);
  // The hourly period is the new hour, so the panel schedule gets its second job although its
  // first is still pending.
  EXPECT_EQ(jobs_of(panel.id).size(), 2u);

  // Friday of the same week: the Monday run counts.
  set_clock("2026-12-18T02:00:00Z");
  // The week of the 18th began on Sunday the 13th, so the job of Monday the 14th is inside it. The
  // daily schedule has no row yet for the 18th and gets its third.
  w->createDueJobs(CallContext::background());
  EXPECT_EQ(jobs_of(weekly.id).size(), 1u);
  EXPECT_EQ(jobs_of(daily.id).size(), 3u);
  // The Friday after: queued.
  set_clock("2026-12-25T02:00:00Z");
  // This week began on Sunday the 20th. The Monday job now lies before the period start and no
  // longer counts.
  w->createDueJobs(CallContext::background());
  EXPECT_EQ(jobs_of(weekly.id).size(), 2u);
}

// Over two full batches of schedules that may be due at 02:00 and a part
// of a third, beside schedules of another hour and inactive ones: a read
// and a queueing statement a batch, and each due schedule without a job
// in its period gets the one row a record insert of it would have made.
TEST_F(BackupSchedulerTest, DueCheckWorksInBatches) {
  // The extra 100 leave a third batch only partly filled, so the test covers full batches as well
  // as the end of the list.
  constexpr int64_t kCandidates = 2 * BackupScheduler::kScheduleBatch + 100;
  // By id: hourly (a panel one every fifth), daily at 02, weekly on Friday
  // (not due on a Tuesday), monthly on the 15th; a daily one at 03 and an
  // inactive hourly one every tenth.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_schedules (subscription_id, customer_id, backup_type, name, scope, "
      "frequency, hour, weekday, month_day, active, created_at, updated_at) "
      "SELECT g, CASE WHEN g % 20 = 0 THEN NULL ELSE g END, "
      "CASE WHEN g % 20 = 0 THEN 'panel' ELSE 'customer' END, 'n', 'full', "
      "(ARRAY['hourly', 'daily', 'weekly', 'monthly'])[g % 4 + 1], 2, 5, 15, true, now(), now() "
      "FROM generate_series(1, $1) g",
      {kCandidates}));
  // An even g gives an active daily schedule at 03:00, an odd g an inactive hourly one. Neither
  // may be queued at 02:00, the first for its hour and the second for its flag.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_schedules (subscription_id, customer_id, name, scope, frequency, hour, "
      "active, created_at, updated_at) SELECT g, g, 'n', 'full', "
      "CASE WHEN g % 2 = 0 THEN 'daily' ELSE 'hourly' END, 3, g % 2 = 0, now(), now() "
      "FROM generate_series(1, 100) g"));
  // Every seventh candidate already has a job in its period.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, type, status, created_at) SELECT id, 'backup', "
      "'failed', $1 FROM backup_schedules WHERE id <= $2 AND id % 7 = 0",
      {now(), kCandidates}));
  // What the record insert of a queued job writes, on a schedule of 03:00.
  const BackupJob ref = job({.schedule_id = uint64_t(kCandidates + 2), .customer_id = 5,
                             .backup_type = "customer", .type = "backup", .status = "pending"});

  struct Count {
    std::string_view text;
    int64_t calls;
  } const want[] = {
      {"FROM backup_schedules WHERE active AND id > $1", 3},
      {"INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, restore_type", 3},
  };
  std::vector<int64_t> before;
  // The counters keep running across tests, so only the difference around the check says anything.
  // A reading of -1 means that none was available, and the assertion below stops the test before
  // two such values cancel out to zero.
  for (const auto& w : want) before.push_back(testing::StatementCalls(pool(), w.text).value_or(-1));
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  scheduler()->createDueJobs(CallContext::background());
  for (size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(testing::StatementCalls(pool(), want[i].text).value_or(-1) - before[i], want[i].calls)
        << want[i].text;

  // Returns the first column of the first row, or -1 when the statement fails, which no count can
  // equal.
  const auto number = [&](db::Sql sql, std::vector<db::Param> params = {}) {
    auto r = pool().exec(sql, params);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->get<int64_t>(0, 0) : -1;
  };
  // Due: every candidate but the weekly ones; queued: those without a job.
  int64_t due = 0;
  // Ids with id % 4 == 2 are the weekly schedules, not due on a Tuesday, and multiples of 7
  // already have a job. Of ids 1 to 8, for example, 1, 3, 4, 5 and 8 are due.
  for (int64_t id = 1; id <= kCandidates; ++id)
    if (id % 4 != 2 && id % 7 != 0) ++due;
  EXPECT_EQ(number("SELECT count(*) FROM backup_jobs WHERE status = 'pending' AND id <> $1", {ref.id}),
            due);
  // Looks for pending rows where none belong: on schedules past the candidates, on weekly ones and
  // on those that had a job.
  EXPECT_EQ(number("SELECT count(*) FROM backup_jobs j JOIN backup_schedules s ON s.id = j.schedule_id "
                   "WHERE j.status = 'pending' AND (s.id > $1 OR s.id % 4 = 2 OR s.id % 7 = 0)",
                   {kCandidates}),
            1);  // the reference row alone
  // As many different schedules as pending rows, the reference included, means that no schedule
  // was queued twice.
  EXPECT_EQ(number("SELECT count(DISTINCT schedule_id) FROM backup_jobs WHERE status = 'pending'"),
            due + 1);
  // Compares each queued row with the reference row column by column. IS NOT DISTINCT FROM treats
  // two NULLs as equal, where a plain comparison would yield NULL and drop the row from the count.
  // The customer and the backup type are checked against the schedule instead, because they differ
  // from row to row.
  EXPECT_EQ(
      number("SELECT count(*) FROM backup_jobs j JOIN backup_schedules s ON s.id = j.schedule_id "
             "JOIN backup_jobs r ON r.id = $1 WHERE j.status = 'pending' AND j.id <> r.id "
             "AND j.customer_id IS NOT DISTINCT FROM s.customer_id AND j.backup_type = s.backup_type "
             "AND j.node_server_id IS NULL AND j.created_at = $2 AND (j.type, j.restore_type, "
             "j.status, j.snapshot_id, j.size_bytes, j.details, j.started_at, j.finished_at, "
             "j.error_msg, j.pruned_at, j.prune_error, j.agent_job_token) IS NOT DISTINCT FROM "
             "(r.type, r.restore_type, r.status, r.snapshot_id, r.size_bytes, r.details, "
             "r.started_at, r.finished_at, r.error_msg, r.pruned_at, r.prune_error, r.agent_job_token)",
             {ref.id, now()}),
      due);
  // Every twentieth candidate is a panel schedule without a customer. Since 20 is a multiple of 4
  // these are all hourly and thus due, and their jobs must carry NULL, not 0, as the customer.
  EXPECT_EQ(number("SELECT count(*) FROM backup_jobs j JOIN backup_schedules s ON s.id = j.schedule_id "
                   "WHERE j.status = 'pending' AND s.backup_type = 'panel' AND j.customer_id IS NULL"),
            number("SELECT count(*) FROM backup_schedules WHERE id <= $1 AND id % 20 = 0 "
                   "AND id % 7 <> 0",
                   {kCandidates}));

  // A second check in the same hour queues nothing more.
  scheduler()->createDueJobs(CallContext::background());
  // This second check ran on a new scheduler object, so it is the rows in the table that hold the
  // jobs back, not anything remembered in memory.
  EXPECT_EQ(number("SELECT count(*) FROM backup_jobs WHERE status = 'pending'"), due + 1);
}

// With the clock at 02:00 UTC one pass queues the job, starts it on the
// agent and records the outcome; the rows of snapshots that left the
// repository are marked, the hook is fired.
TEST_F(BackupSchedulerTest, OnePassRunsTheDueJobToSuccess) {
  const uint64_t srv = server();
  const auto s = customer_schedule(srv);
  // Together with the next row this gives the reconciliation one snapshot that is still listed and
  // one that is not. A "prune_failed" row also has a snapshot and is treated like a successful
  // one.
  const auto kept = job({.schedule_id = s.id, .status = "success", .snapshot_id = "kept",
                         .created_at = at("2026-12-13T02:00:00Z")});
  const auto gone = job({.schedule_id = s.id, .status = "prune_failed", .snapshot_id = "gone",
                         .created_at = at("2026-12-14T02:00:00Z")});
  auto hooks = std::make_shared<RecordingHooks>();
  PublishExtensionRegistry(*svc_, hooks);
  // The token in this reply is what the scheduler puts into the path of the status request, so the
  // two routes have to agree on it.
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"tok-9"}})"});
  agent_.on("GET", "/api/v1/backup/status/tok-9",
            {.body = success("snap-new", R"([{"id":"kept"},{"id":"snap-new"}])")});

  // The component's own first pass is put off: this test's pass is the one.
  auto& worker = StartBackupWorker(svc_, std::string(kJWT),
                                   {.first_delay = 1h, .run = {.poll = {.interval = 1ms}}});
  // The pass only hands the job over to the lifecycle; its outcome is in the table once wait_jobs
  // returns.
  worker.run_once(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  worker.run_once(CallContext::background());  // the period's job exists: nothing more
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));

  auto rows = jobs_of(s.id);
  ASSERT_EQ(rows.size(), 3u);
  // The two older rows were inserted first, so the job queued by the pass is the third by id.
  const BackupJob& ran = rows[2];
  EXPECT_EQ(ran.status, "success");
  EXPECT_EQ(ran.snapshot_id, "snap-new");
  EXPECT_EQ(ran.size_bytes, 4096);
  // The token is cleared once the run has ended, since a token marks a run that can still be
  // followed on the agent.
  EXPECT_EQ(ran.agent_job_token, "");
  EXPECT_EQ(ran.started_at, now());
  EXPECT_EQ(ran.finished_at, now());
  EXPECT_EQ(ran.details, "");
  EXPECT_EQ(ran.customer_id, s.customer_id);
  EXPECT_EQ(calls_to("/api/v1/backup/start"), 1u);
  EXPECT_FALSE(row(kept.id).pruned_at);
  // The listing names "kept" and "snap-new" only, so "gone" is marked, at the time of the
  // services' clock.
  EXPECT_EQ(row(gone.id).pruned_at, now());
  EXPECT_FALSE(row(ran.id).pruned_at);
  ASSERT_EQ(hooks->fired().size(), 1u);
  EXPECT_EQ(hooks->fired()[0].first, "on_backup_completed");
  // An object's keys come out sorted.
  EXPECT_EQ(hooks->fired()[0].second,
            R"({"customer_id":)" + std::to_string(*s.customer_id) + R"(,"job_id":)" +
                std::to_string(ran.id) + R"(,"size_bytes":4096,"snapshot_id":"snap-new"})");
  EXPECT_TRUE(events_->raised().empty());
  ASSERT_EQ(logs_.with_msg("backup worker started").size(), 1u);
  EXPECT_EQ(logs_.with_msg("backup worker started")[0].at("max_total").as_int64(), 10);
  auto started = logs_.with_msg("backup worker: started jobs");
  // One line for two passes: a pass that starts nothing logs nothing.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("count").as_int64(), 1);
  EXPECT_EQ(started[0].at("pending_remaining").as_int64(), 0);
}

TEST_F(BackupSchedulerTest, OutcomesOfFailedAndPrunedRuns) {
  const uint64_t srv = server();
  // A server-wide schedule without a repository key cannot be run.
  const auto wide = schedule({.frequency = "hourly"});
  // Queued by hand, because this test calls only executePendingJobs and skips the due check.
  const auto pending = job({.schedule_id = wide.id});
  // A run whose retention step failed: no reconciliation.
  const auto s = customer_schedule(srv, {.frequency = "hourly"});
  const auto live = job({.schedule_id = s.id, .status = "success", .snapshot_id = "old",
                         .created_at = at("2026-12-14T02:00:00Z")});
  const auto run = job({.schedule_id = s.id, .customer_id = s.customer_id});
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"t2"}})"});
  // The third argument reports a retention error inside an otherwise successful result.
  agent_.on("GET", "/api/v1/backup/status/t2", {.body = success("s2", "[]", "lock held")});

  scheduler()->executePendingJobs(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));

  const auto failed = row(pending.id);
  const std::string why = "server-wide schedule " + std::to_string(wide.id) +
                          " has no RepoKeyEnc; cannot derive restic password";
  EXPECT_EQ(failed.status, "failed");
  // The same text goes into the row and into the notification, so both are compared with one
  // string.
  EXPECT_EQ(failed.error_msg, why);
  EXPECT_EQ(failed.finished_at, now());
  auto raised = events_->raised();
  // Only the job that failed outright raises an event. The run that ended as "prune_failed" made
  // its snapshot and raises none.
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].event, "backup_failed");
  // The schedule has no customer. This holds only if the optional is set and contains 0; an empty
  // one would not be equal.
  EXPECT_EQ(raised[0].customer_id, 0u);
  EXPECT_EQ(raised[0].language, "de");
  EXPECT_EQ(raised[0].vars, (std::map<std::string, std::string>{
                                {"subscription_name", "Job #" + std::to_string(pending.id)}, {"error", why}}));
  auto failed_log = logs_.with_msg("backup job failed");
  ASSERT_EQ(failed_log.size(), 1u);
  EXPECT_EQ(failed_log[0].at("job_id").as_int64(), int64_t(pending.id));

  const auto pruned = row(run.id);
  EXPECT_EQ(pruned.status, "prune_failed");
  EXPECT_EQ(pruned.prune_error, "lock held");
  EXPECT_EQ(pruned.snapshot_id, "s2");
  EXPECT_FALSE(row(live.id).pruned_at);
}

// A due job of a schedule whose own key no longer decrypts fails with that
// error; the legacy password of its customer is never sent.
TEST_F(BackupSchedulerTest, ADueJobWithAKeyThatDoesNotDecryptFails) {
  // A well-formed value, but encrypted under a key derived from another secret. It can be decoded,
  // and only the authentication check of the decryption rejects it.
  const std::string foreign =
      crypto::Encrypt(crypto::DeriveKey("another panel"), std::string(64, 'a')).value();
  const auto s = customer_schedule(server(), {.frequency = "hourly", .repo_key_enc = foreign});
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"t"}})"});
  auto& worker = StartBackupWorker(svc_, std::string(kJWT),
                                   {.first_delay = 1h, .run = {.poll = {.interval = 1ms}}});
  worker.run_once(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  auto rows = jobs_of(s.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error_msg, "repository key of schedule " + std::to_string(s.id) +
                                   ": decrypt: message authentication failed");
  EXPECT_EQ(rows[0].finished_at, now());
  EXPECT_EQ(calls_to("/api/v1/backup/start"), 0u);
  // The key is resolved before the agent is contacted, so there is no request of any kind, not
  // just no start.
  EXPECT_TRUE(agent_.calls().empty());
  ASSERT_EQ(events_->raised().size(), 1u);
  EXPECT_EQ(events_->raised()[0].event, "backup_failed");
}

// A job is started by the cycle that takes it out of "pending"; a stop
// leaves a followed run to the next start.
TEST_F(BackupSchedulerTest, AStartedJobIsNotStartedAgainAndAStopKeepsItsToken) {
  const auto s = customer_schedule(server(), {.frequency = "hourly"});
  const auto j = job({.schedule_id = s.id, .customer_id = s.customer_id});
  agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"slow"}})"});
  // The agent reports "running" for as long as it is asked, so this run cannot end by itself and
  // is still being followed at the stop.
  agent_.on("GET", "/api/v1/backup/status/slow", {.body = R"({"data":{"status":"running"}})"});
  auto w = scheduler();
  w->executePendingJobs(CallContext::background());
  EXPECT_EQ(row(j.id).status, "running");  // set by the cycle, before the task runs
  EXPECT_EQ(row(j.id).started_at, now());
  // The two calls are the start and the first status request. The second needs the token, so from
  // here on the start reply has been handled.
  ASSERT_TRUE(agent_.wait_calls(2, 30s));
  // The row is no longer pending, so this pass finds nothing to start; the single start call
  // counted below confirms it.
  w->executePendingJobs(CallContext::background());
  w->createDueJobs(CallContext::background());  // the running row stands for this hour
  EXPECT_EQ(jobs_of(s.id).size(), 1u);

  (void)svc_->lifecycle->stop(5s);
  EXPECT_EQ(calls_to("/api/v1/backup/start"), 1u);
  const auto left = row(j.id);
  EXPECT_EQ(left.status, "running");
  // The stop is neither a success nor a failure of the backup. With the status "running" and the
  // token kept, the row is what StartBackupReattach needs to follow the run later.
  EXPECT_EQ(left.agent_job_token, "slow");
  EXPECT_TRUE(left.error_msg.empty());
  EXPECT_TRUE(events_->raised().empty());
}

TEST_F(BackupSchedulerTest, LimitsOfTheWholePanelAndOfOneServer) {
  const uint64_t a = server(), b = server();
  // With the start refused, each job that is started ends quickly as "failed", while one held back
  // by a limit stays "pending". The status alone thus shows which jobs got through.
  agent_.on("POST", "/api/v1/backup/start", {.status = 500, .body = R"({"error":"refused"})"});
  // The condition on details leaves out the rows added below as already running, which carry the
  // text "elsewhere".
  auto started = [&] { return count("status <> 'pending' AND started_at IS NOT NULL AND type = 'backup' AND details = ''"); };

  // Four pending jobs of subscriptions on one server, one on another.
  std::vector<BackupJob> on_a;
  for (int i = 0; i < 4; ++i) {
    const auto s = customer_schedule(a, {.frequency = "hourly"});
    // The times are one microsecond apart, so it is clear which job is the oldest and which has to
    // wait.
    on_a.push_back(job({.schedule_id = s.id, .customer_id = s.customer_id,
                        .created_at = now() + Time::Micros(i)}));
  }
  const auto sb = customer_schedule(b, {.frequency = "hourly"});
  // The youngest of all five jobs. It still starts in the same pass, so a full server holds back
  // only its own jobs and not the queue behind them.
  const auto on_b = job({.schedule_id = sb.id, .customer_id = sb.customer_id,
                         .created_at = now() + Time::Micros(10)});
  auto w = scheduler();
  w->executePendingJobs(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  EXPECT_EQ(row(on_a[3].id).status, "pending");  // the newest of server a waits
  // Three is the limit for one server in this pass: the three oldest jobs were started and then
  // refused by the agent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row(on_a[i].id).status, "failed") << i;
  EXPECT_EQ(row(on_b.id).status, "failed");

  // Seven running (restores count too): 6 pending rows read, 3 started.
  ASSERT_TRUE(pool().exec("DELETE FROM backup_jobs"));
  const auto busy = customer_schedule(b, {.frequency = "hourly"});
  // Seven of the ten places for the whole panel are taken, one of them by a restore, so three are
  // free. The pass reads twice that number of pending rows.
  for (int i = 0; i < 7; ++i)
    job({.schedule_id = busy.id, .type = i == 0 ? "restore" : "backup", .status = "running",
         .details = "elsewhere"});
  for (int i = 0; i < 10; ++i) {
    // Ten servers' worth of capacity: no per-server limit in the way.
    const auto s = customer_schedule(server(), {.frequency = "hourly"});
    job({.schedule_id = s.id, .customer_id = s.customer_id, .created_at = now() + Time::Micros(i)});
  }
  w->executePendingJobs(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  EXPECT_EQ(started(), 3);
  auto line = logs_.with_msg("backup worker: started jobs");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back().at("count").as_int64(), 3);
  // Counted from the rows the pass has read, 6 - 3 = 3, not from the table, where seven are still
  // pending.
  EXPECT_EQ(line.back().at("pending_remaining").as_int64(), 3);

  // Ten running: none.
  ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET status = 'running' WHERE status = 'failed'"));
  // With no place free the pass must not log a further line, so the number of lines is remembered
  // to compare with.
  const size_t before = line.size();
  w->executePendingJobs(CallContext::background());
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  // Ten were queued and three started, and the pass with a full panel left the other seven alone.
  EXPECT_EQ(count("status = 'pending'"), 7);
  EXPECT_EQ(logs_.with_msg("backup worker: started jobs").size(), before);
}

TEST_F(BackupSchedulerTest, CleanUpKeepsTheNewestFiftyFailedRowsPerSchedule) {
  const auto many = schedule({.frequency = "daily", .hour = 9});
  const auto few = schedule({.frequency = "daily", .hour = 9});
  // One row over the limit of fifty. Backups and restores alternate, so both types have to count
  // towards the same limit. The statement gives all rows one created_at, so only the id can tell
  // which is the oldest.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, type, status, created_at) "
      "SELECT $1, CASE WHEN n % 2 = 0 THEN 'restore' ELSE 'backup' END, 'failed', now() "
      "FROM generate_series(1, 51) n",
      {many.id}));
  // Added after the failed rows, so it has the highest id. A successful row neither uses up one of
  // the fifty places nor is deleted.
  const auto ok = job({.schedule_id = many.id, .status = "success"});
  for (int i = 0; i < 2; ++i) job({.schedule_id = few.id, .status = "failed"});
  const uint64_t lowest = jobs_of(many.id).front().id;
  scheduler()->pruneOldFailedJobs(CallContext::background());
  EXPECT_EQ(jobs_of(many.id).size(), 51u);  // 50 failed and the success
  EXPECT_NE(jobs_of(many.id).front().id, lowest);
  EXPECT_EQ(row(ok.id).status, "success");
  EXPECT_EQ(jobs_of(few.id).size(), 2u);
  auto line = logs_.with_msg("backup worker: pruned old failed jobs");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].at("rows_deleted").as_int64(), 1);
}

TEST_F(BackupSchedulerTest, SnapshotReconciliation) {
  const auto s = schedule({.frequency = "daily"});
  const auto other = schedule({.frequency = "daily"});
  // The rows a, b and c are the live ones: backups with a snapshot, ended as "success" or
  // "prune_failed" and not yet marked. Each row after them breaks one of these conditions or
  // belongs to another schedule, and must stay as it is.
  const auto a = job({.schedule_id = s.id, .status = "success", .snapshot_id = "a"});
  const auto b = job({.schedule_id = s.id, .status = "prune_failed", .snapshot_id = "b"});
  const auto c = job({.schedule_id = s.id, .status = "success", .snapshot_id = "c"});
  const auto marked_before = job({.schedule_id = s.id, .status = "success", .snapshot_id = "d",
                                  .pruned_at = at("2026-01-01T00:00:00Z")});
  const auto restore = job({.schedule_id = s.id, .type = "restore", .status = "success", .snapshot_id = "e"});
  const auto failed = job({.schedule_id = s.id, .status = "failed", .snapshot_id = "f"});
  const auto foreign = job({.schedule_id = other.id, .status = "success", .snapshot_id = "g"});
  db::Executor& db = pool();

  // An empty listing while live rows exist marks nothing.
  EXPECT_EQ(ReconcileScheduleSnapshots(db, s.id, {}, now()), 0);
  auto skipped = logs_.with_msg(
      "backup reconcile: skipped — snapshot listing empty while active backups exist (treated as a "
      "repo-read problem, not real deletions)");
  ASSERT_EQ(skipped.size(), 1u);
  // The three are a, b and c. An empty listing would otherwise mark them all.
  EXPECT_EQ(skipped[0].at("protected").as_int64(), 3);
  EXPECT_FALSE(row(a.id).pruned_at);

  // Ids compare exactly; empty ids are no snapshots.
  const std::vector<agent::BackupSnapshot> listing{{.id = "a"}, {.id = "B"}, {.id = ""}};
  EXPECT_EQ(ReconcileScheduleSnapshots(db, s.id, listing, now()), 2);
  EXPECT_FALSE(row(a.id).pruned_at);
  EXPECT_EQ(row(b.id).pruned_at, now());
  EXPECT_EQ(row(c.id).pruned_at, now());
  // A row marked earlier keeps its first time and is not part of the returned count.
  EXPECT_EQ(row(marked_before.id).pruned_at, at("2026-01-01T00:00:00Z"));
  for (auto id : {restore.id, failed.id, foreign.id}) EXPECT_FALSE(row(id).pruned_at) << id;
  auto marked = logs_.with_msg("backup reconcile: marked rows as pruned");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].at("count").as_int64(), 2);
  // The listing has three entries, but the one with an empty id is not counted, which leaves "a"
  // and "B".
  EXPECT_EQ(marked[0].at("live").as_int64(), 2);
  // Nothing left to mark.
  EXPECT_EQ(ReconcileScheduleSnapshots(db, s.id, listing, now()), 0);
}

// After a restart: rows without a token are closed before anything runs,
// rows with one are followed to their end on the agent.
TEST_F(BackupSchedulerTest, RestartClosesTokenlessRowsAndReattachesTheOthers) {
  const auto s = customer_schedule(server(), {.frequency = "daily", .hour = 9});
  const Time start = now();
  // One hour before the start, in microseconds, so these rows belong to an earlier process.
  const Time earlier = start + Time::Micros(-3600000000LL);
  const auto done = job({.schedule_id = s.id, .status = "running", .started_at = earlier,
                         .agent_job_token = "t-done"});
  const auto vanished = job({.schedule_id = s.id, .status = "running", .started_at = earlier,
                             .agent_job_token = "t-404"});
  const auto tokenless = job({.schedule_id = s.id, .status = "running", .started_at = earlier});
  // A running row without a start time cannot belong to the current process either, so it is
  // closed like an old one.
  const auto never_started = job({.schedule_id = s.id, .type = "restore", .status = "running"});
  // Started exactly at the boundary. Only rows from before it are closed, so this one stays
  // although it has no token.
  const auto this_process = job({.schedule_id = s.id, .status = "running", .started_at = start});
  const auto queued = job({.schedule_id = s.id});
  const auto old_live = job({.schedule_id = s.id, .status = "success", .snapshot_id = "old",
                             .created_at = at("2026-12-01T02:00:00Z")});
  agent_.on("GET", "/api/v1/backup/status/t-done", {.body = success("snap-x", R"([{"id":"snap-x"}])")});
  agent_.on("GET", "/api/v1/backup/status/t-404", {.status = 404, .body = R"({"error":"unknown job"})"});

  // The first time is the boundary that separates old rows from this process's own, the second is
  // written as finished_at. They differ by 5 microseconds so that a mix-up of the two would show.
  auto closed = FailInterruptedBackupJobs(pool(), start, start + Time::Micros(5));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(*closed, 2);
  for (auto id : {tokenless.id, never_started.id}) {
    const auto r = row(id);
    EXPECT_EQ(r.status, "failed") << id;
    EXPECT_EQ(r.error_msg, "interrupted by panel restart") << id;
    EXPECT_EQ(r.finished_at, start + Time::Micros(5)) << id;
  }
  EXPECT_EQ(row(this_process.id).status, "running");

  // Called after the tokenless rows are closed, so the running rows with a token are left for it
  // to follow.
  StartBackupReattach(svc_, {.interval = 1ms});
  ASSERT_TRUE(svc_->lifecycle->wait_settled(30s));
  ASSERT_TRUE(svc_->lifecycle->wait_jobs(30s));
  const auto ok = row(done.id);
  EXPECT_EQ(ok.status, "success");
  EXPECT_EQ(ok.snapshot_id, "snap-x");
  EXPECT_EQ(ok.agent_job_token, "");
  EXPECT_EQ(ok.finished_at, now());
  // A run recovered after a restart is reconciled like any other: its listing holds only "snap-x",
  // so the older row is marked.
  EXPECT_EQ(row(old_live.id).pruned_at, now());
  const auto lost = row(vanished.id);
  EXPECT_EQ(lost.status, "failed");
  // A 404 for the token means that the agent no longer knows the run, so the job is closed as
  // failed instead of being asked about for ever.
  EXPECT_EQ(lost.error_msg, "agent: backup job no longer exists (agent restarted mid-backup?)");
  EXPECT_EQ(lost.agent_job_token, "");
  EXPECT_EQ(row(this_process.id).status, "running");
  EXPECT_EQ(row(queued.id).status, "pending");
  EXPECT_EQ(calls_to("/api/v1/backup/start"), 0u);
  EXPECT_TRUE(events_->raised().empty());  // re-attached jobs raise nothing
  auto line = logs_.with_msg("backup reconcile: re-attaching to running jobs");
  ASSERT_EQ(line.size(), 1u);
  // The two rows with a token. The running row of this process has none and is not counted.
  EXPECT_EQ(line[0].at("count").as_int64(), 2);
  EXPECT_EQ(logs_.with_msg("backup reconcile: recovered outcome").size(), 1u);
  EXPECT_EQ(logs_.with_msg("backup reconcile: job resolved as failed").size(), 1u);
}

}  // namespace
}  // namespace zorvik::services
