// Backup job rows through the assembled API: the lists and their bounds,
// one job on both paths with its owner rule, the clean-up by status and
// age and the delete by ids with its audit row. Restore rows are written
// here directly, as the restore routes would.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/accounts.h"
#include "models/hosting.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

using models::BackupJob;
using models::BackupSchedule;

// Runs the backup job routes against real rows and checks which ids come back or disappear. Each
// test starts with empty tables, two customers with a schedule each and one server-wide schedule
// that has no customer. Rows are written straight into the table with a chosen status and age,
// then the routes are called as administrator, Alice or Bob. The answers are reduced to a list of
// ids or a count of deleted rows, and both reductions also check the status 200. Because the
// tables are emptied with their sequences, ids start at 1 in each test.
class BackupJobsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // RESTART IDENTITY is needed by the tests that expect certain ids, such as id 1 for the first
    // row. Emptying audit_logs lets them count audit rows from zero.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, audit_logs RESTART IDENTITY CASCADE"));
    alice_ = h_.customer();
    bob_ = h_.customer();
    alice_auth_ = bearer_of(alice_.user_id);
    bob_auth_ = bearer_of(bob_.user_id);
    alice_sched_ = schedule(alice_.id);
    bob_sched_ = schedule(bob_.id);
    wide_sched_ = schedule(std::nullopt);
  }

  // No customer makes the schedule server-wide. The insert puts the generated id into s, which is
  // why it can be returned afterwards.
  uint64_t schedule(std::optional<uint64_t> customer_id, std::string type = "customer") {
    BackupSchedule s{.customer_id = customer_id, .backup_type = std::move(type), .name = "n",
                     .scope = "full", .frequency = "daily"};
    EXPECT_TRUE(db::insert(pool(), s));
    return s.id;
  }
  // A row made `age` ago; the customer follows the schedule's unless given.
  uint64_t job(uint64_t schedule_id, std::optional<uint64_t> customer_id, std::string status,
               std::chrono::hours age = std::chrono::hours(0), std::string type = "backup",
               std::string backup_type = "customer") {
    // The creation time is taken from the database clock minus whole hours, so ages do not depend
    // on the clock of the test process. Size, snapshot and details are the same in each row, and
    // the list test reads the size 7 back.
    auto rows = pool().exec(
        "INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, status, "
        "snapshot_id, size_bytes, details, created_at) VALUES ($1, $2, $3, $4, $5, 'snap', 7, "
        "'d', now() - $6 * interval '1 hour') RETURNING id",
        {schedule_id, customer_id ? db::Param(*customer_id) : db::Param(std::nullopt), backup_type,
         type, status, int64_t(age.count())});
    EXPECT_TRUE(rows) << rows.error().message();
    // 0 is returned on failure and matches no row, since the sequence starts at 1.
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // Keeps the order of the answer, so comparing with a vector also checks the sorting. Data that
  // is not an array fails the test here, so an empty result has to arrive as [] and not as null.
  std::vector<uint64_t> ids_of(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<uint64_t> out;
    auto o = json_of(r);
    if (!o["data"].is_array()) {
      ADD_FAILURE() << r.body;
      return out;
    }
    for (auto& v : o["data"].as_array()) out.push_back(v.as_object()["id"].to_number<uint64_t>());
    return out;
  }
  int64_t deleted(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "OK");
    // -1 can equal no expected count, so an answer without a data object also fails the caller's
    // comparison.
    return o["data"].is_object() ? o["data"].as_object()["deleted"].to_number<int64_t>() : -1;
  }
  bool exists(uint64_t id) { return db::find<BackupJob>(pool(), id).has_value(); }

  Hosting h_{pool()};
  models::Customer alice_, bob_;
  std::string alice_auth_, bob_auth_;
  uint64_t alice_sched_ = 0, bob_sched_ = 0, wide_sched_ = 0;
};

// The ages are mixed against the order of insertion, so sorting by id cannot pass for sorting by
// time. The hours 5, 3, 1, 2, 4 and 6 must come back as 1, 2, 3, 4, 5 and 6: fresh, bobs, mid,
// wide, old, panel_of_alice.
TEST_F(BackupJobsTest, ItemShapeAndTheListsNewestFirst) {
  const uint64_t old = job(alice_sched_, alice_.id, "success", std::chrono::hours(5));
  const uint64_t mid = job(alice_sched_, alice_.id, "failed", std::chrono::hours(3));
  const uint64_t fresh = job(alice_sched_, alice_.id, "running", std::chrono::hours(1), "restore");
  const uint64_t bobs = job(bob_sched_, bob_.id, "pending", std::chrono::hours(2));
  // The last argument stores an empty backup_type, which the list has to answer as "customer".
  const uint64_t wide = job(wide_sched_, std::nullopt, "success", std::chrono::hours(4), "backup", "");
  const uint64_t panel_of_alice =
      job(alice_sched_, alice_.id, "pending", std::chrono::hours(6), "backup", "panel");

  auto r = admin("GET", "/backup/jobs");
  EXPECT_EQ(ids_of(r), (std::vector<uint64_t>{fresh, bobs, mid, wide, old, panel_of_alice}));
  auto o = json_of(r);
  EXPECT_TRUE(o["error"].is_null());
  EXPECT_EQ(text(o["message"]), "OK");
  auto item = o["data"].as_array()[3].as_object();  // the server-wide row
  std::vector<std::string> keys;
  for (auto& kv : item) keys.emplace_back(kv.key());
  // The JSON object keeps its keys in the order received, so this pins the order of the fields as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "schedule_id", "customer_id", "backup_type", "type",
                                            "restore_type", "status", "snapshot_id", "size_bytes",
                                            "details", "started_at", "finished_at", "error_msg",
                                            "created_at"}));
  EXPECT_TRUE(item["customer_id"].is_null());
  EXPECT_EQ(text(item["backup_type"]), "customer");  // stored empty
  EXPECT_TRUE(item["started_at"].is_null());
  EXPECT_EQ(item["size_bytes"].to_number<int64_t>(), 7);

  // A filter that is no valid id gives an empty list with status 200, not an error, while an empty
  // value counts as no filter. Two filters must both hold, so Alice's schedule with Bob's customer
  // id finds nothing. The number of twenty nines is larger than 64 bits can hold and matches
  // nothing either.
  struct Case {
    std::string query;
    std::vector<uint64_t> want;
  } filters[] = {
      {"?schedule_id=" + std::to_string(alice_sched_), {fresh, mid, old, panel_of_alice}},
      {"?customer_id=" + std::to_string(bob_.id), {bobs}},
      {"?schedule_id=" + std::to_string(alice_sched_) + "&customer_id=" + std::to_string(bob_.id), {}},
      {"?schedule_id=", {fresh, bobs, mid, wide, old, panel_of_alice}},
      {"?schedule_id=abc", {}},
      {"?customer_id=1.0", {}},
      // Only the id as the database writes it matches, as when compared as text.
      {"?customer_id=0" + std::to_string(bob_.id), {}},
      {"?customer_id=+" + std::to_string(bob_.id), {}},
      {"?schedule_id=-1", {}},
      {"?schedule_id=99999999999999999999", {}},
  };
  for (const auto& f : filters) EXPECT_EQ(ids_of(admin("GET", "/backup/jobs" + f.query)), f.want) << f.query;

  // The customer's list: own rows of customer schedules; the active
  // lists: running and pending rows, restores included, any kind.
  EXPECT_EQ(ids_of(as(alice_auth_, "GET", "/backup/jobs")), (std::vector<uint64_t>{fresh, mid, old}));
  EXPECT_EQ(ids_of(admin("GET", "/backup/active-jobs")),
            (std::vector<uint64_t>{fresh, bobs, panel_of_alice}));
  // Alice's pending row of kind "panel" is missing from her job list above but appears here,
  // because the active list does not look at the kind.
  EXPECT_EQ(ids_of(as(alice_auth_, "GET", "/backup/active-jobs")),
            (std::vector<uint64_t>{fresh, panel_of_alice}));
  EXPECT_EQ(ids_of(as(bob_auth_, "GET", "/backup/active-jobs")), (std::vector<uint64_t>{bobs}));
  // An administrator has no customer profile.
  EXPECT_EQ(head(as(auth_, "GET", "/backup/jobs")), "404 customer profile not found | Not Found");
  EXPECT_EQ(as("", "GET", "/backup/jobs").status, 401);
}

// The newest rows of a large table come from the index of the creation
// time, or of the filter's id, never from a sort of the whole table.
TEST_F(BackupJobsTest, TheListsReadTheNewestRowsThroughAnIndex) {
  // Each thousandth row is Bob's and running, 100 of the 100000; the rest are Alice's successes.
  // The filters on Bob and on the active statuses thus pick few rows spread over the whole table.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, status, created_at) "
      "SELECT CASE WHEN n % 1000 <> 0 THEN $1::bigint ELSE $3::bigint END, "
      "CASE WHEN n % 1000 <> 0 THEN $2::bigint ELSE $4::bigint END, "
      "'customer', 'backup', CASE WHEN n % 1000 = 0 THEN 'running' ELSE 'success' END, "
      "now() - n * interval '1 second' FROM generate_series(1, 100000) n",
      {alice_sched_, alice_.id, bob_sched_, bob_.id}));
  // Fresh statistics let the planner see how rare those rows are; without them it could choose
  // another plan and the block counts would say little.
  ASSERT_TRUE(pool().exec("ANALYZE backup_jobs"));
  auto pages = TablePages(pool(), "backup_jobs");
  ASSERT_TRUE(pages);
  // The statement field is a piece of the SQL text by which the statistics entry is found, so it
  // has to follow the wording of the query. The rows field is the expected length of the answer.
  struct List {
    std::string path;
    std::string_view statement;
    size_t rows;
  } lists[] = {
      {"/backup/jobs", "FROM \"backup_jobs\" ORDER BY \"created_at\" DESC LIMIT", 200},
      {"/backup/active-jobs", "status IN ($1, $2)", 50},
      {"/backup/jobs?customer_id=" + std::to_string(bob_.id),
       "FROM \"backup_jobs\" WHERE \"customer_id\" = $1 ORDER BY", 100},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.path);
    // The counter adds up over calls, so the cost of one request is the difference between the
    // readings before and after it.
    auto before = StatementBlocksBefore(pool(), l.statement);
    ASSERT_TRUE(before);
    EXPECT_EQ(ids_of(admin("GET", l.path)).size(), l.rows);
    auto after = StatementBlocks(pool(), l.statement);
    ASSERT_TRUE(after);
    // Pages of the index and of the page's rows; a sort reads them all.
    EXPECT_LT((*after - *before) * 2, *pages) << *after - *before << " of " << *pages << " pages";
  }
}

// 210 pending rows of one customer exceed each of the three bounds: 200 for the administrator's
// list, 100 for the customer's and 50 for the active lists.
TEST_F(BackupJobsTest, ListsAreCutAtTheirBounds) {
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, customer_id, backup_type, type, status, created_at) "
      "SELECT $1, $2, 'customer', 'backup', 'pending', now() - n * interval '1 minute' "
      "FROM generate_series(1, 210) n",
      {alice_sched_, alice_.id}));
  EXPECT_EQ(ids_of(admin("GET", "/backup/jobs")).size(), 200u);
  const auto mine = ids_of(as(alice_auth_, "GET", "/backup/jobs"));
  ASSERT_EQ(mine.size(), 100u);
  // The series is inserted from n = 1 upwards, so the first row gets id 1 and is also the
  // youngest, one minute old.
  EXPECT_EQ(mine.front(), 1u);  // the newest
  EXPECT_EQ(ids_of(admin("GET", "/backup/active-jobs")).size(), 50u);
  EXPECT_EQ(ids_of(as(alice_auth_, "GET", "/backup/active-jobs")).size(), 50u);
}

TEST_F(BackupJobsTest, OneJobOnBothPaths) {
  // This is a plain backup row, yet it is expected on the restore-jobs path too: the route does
  // not filter by type.
  const uint64_t own = job(alice_sched_, alice_.id, "success");
  const uint64_t restore = job(alice_sched_, alice_.id, "running", std::chrono::hours(0), "restore");
  const uint64_t foreign = job(bob_sched_, bob_.id, "success");
  const uint64_t wide = job(wide_sched_, std::nullopt, "success");
  // Each who other than "alice" uses the administrator's token. A foreign row answers 403 and an
  // unknown id 404, so the customer's route looks the row up before it compares the owner.
  struct Case {
    std::string who;
    std::string path;
    std::string want;  // "200" or head()
  } cases[] = {
      {"admin", "/admin/backup/restore-jobs/" + std::to_string(foreign), "200"},
      {"admin", "/admin/backup/restore-jobs/" + std::to_string(wide), "200"},
      {"admin", "/admin/backup/restore-jobs/9999", "404 job not found | Not Found"},
      {"admin", "/admin/backup/restore-jobs/x1", "400 invalid id | Bad Request"},
      {"admin", "/admin/backup/restore-jobs/-1", "400 invalid id | Bad Request"},
      {"alice", "/backup/restore-jobs/" + std::to_string(own), "200"},
      {"alice", "/backup/restore-jobs/" + std::to_string(restore), "200"},
      {"alice", "/backup/restore-jobs/" + std::to_string(foreign), "403 forbidden | Forbidden"},
      {"alice", "/backup/restore-jobs/" + std::to_string(wide), "403 forbidden | Forbidden"},
      {"alice", "/backup/restore-jobs/9999", "404 job not found | Not Found"},
      {"alice", "/backup/restore-jobs/abc", "400 invalid id | Bad Request"},
      {"admin-as-customer", "/backup/restore-jobs/" + std::to_string(own),
       "404 customer profile not found | Not Found"},
  };
  for (const auto& c : cases) {
    const std::string& auth = c.who == "alice" ? alice_auth_ : auth_;
    auto r = as(auth, "GET", c.path);
    if (c.want == "200") {
      EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
      // The wanted id is the last part of the path, so ".../restore-jobs/3" must answer the job
      // with id 3.
      EXPECT_EQ(json_of(r)["data"].as_object()["id"].to_number<uint64_t>(),
                std::stoull(c.path.substr(c.path.rfind('/') + 1)))
          << c.path;
    } else {
      EXPECT_EQ(head(r), c.want) << c.who << " " << c.path;
      // Refusals are expected to carry a data key. The answer for a missing customer profile is
      // left out of this check.
      if (r.status != 404 || c.who != "admin-as-customer") {
        EXPECT_TRUE(json_of(r).contains("data")) << c.path << " " << r.body;
      }
    }
  }
}

TEST_F(BackupJobsTest, CleanUpByStatusAndAge) {
  // The flag gives the state after both clean-ups, the default one and the loop over days. Only
  // failed and successful rows can go; prune_failed, running and pending stay even after 90 days.
  struct Row {
    uint64_t id;
    bool gone_after_a_day;  // with days=1 on the administrator's route
  };
  std::vector<Row> rows = {
      {job(alice_sched_, alice_.id, "failed"), true},
      {job(wide_sched_, std::nullopt, "failed", std::chrono::hours(0), "restore"), true},
      {job(alice_sched_, alice_.id, "success", std::chrono::hours(30)), true},
      {job(alice_sched_, alice_.id, "success", std::chrono::hours(20)), false},
      {job(alice_sched_, alice_.id, "prune_failed", std::chrono::hours(24 * 90)), false},
      {job(alice_sched_, alice_.id, "running", std::chrono::hours(24 * 90)), false},
      {job(alice_sched_, alice_.id, "pending", std::chrono::hours(24 * 90)), false},
      {job(alice_sched_, alice_.id, "success", std::chrono::hours(24 * 31), "restore"), true},
  };
  // Thirty days by default: the success of 31 days goes, the ones of
  // 20 and 30 hours stay; failed rows of any age go.
  EXPECT_EQ(deleted(admin("DELETE", "/backup/jobs/cleanup")), 3);
  EXPECT_TRUE(exists(rows[2].id));
  EXPECT_FALSE(exists(rows[7].id));
  // days=0 must remove the success of 30 hours but keep the one of 20, so it works as one day and
  // not as none. It runs first, and the other values then find nothing left to remove.
  for (const char* days : {"0", "-4", "soon", ""}) {
    SCOPED_TRACE(days);
    EXPECT_EQ(deleted(admin("DELETE", std::string("/backup/jobs/cleanup?days=") + days)),
              std::string_view(days) == "0" ? 1 : 0);
  }
  for (const auto& r : rows) EXPECT_EQ(exists(r.id), !r.gone_after_a_day) << r.id;

  // The customer's clean-up touches the customer's rows only.
  const uint64_t mine = job(alice_sched_, alice_.id, "failed", std::chrono::hours(0), "backup", "panel");
  const uint64_t bobs = job(bob_sched_, bob_.id, "failed");
  EXPECT_EQ(deleted(as(alice_auth_, "DELETE", "/backup/jobs/cleanup?days=365")), 1);
  EXPECT_FALSE(exists(mine));
  EXPECT_TRUE(exists(bobs));
  // Clean-ups leave no audit row on either route, unlike the administrator's delete by ids.
  EXPECT_EQ(db::count<models::AuditLog>(pool()).value_or(-1), 0);
}

TEST_F(BackupJobsTest, DeleteByIds) {
  const uint64_t running = job(alice_sched_, alice_.id, "running");
  const uint64_t pending = job(wide_sched_, std::nullopt, "pending");
  const uint64_t bobs = job(bob_sched_, bob_.id, "success");
  const uint64_t alices = job(alice_sched_, alice_.id, "success");

  // An empty, absent or null list, a list of the wrong type and a broken body are all refused
  // alike, so a delete without ids can never mean all rows.
  for (const char* body : {R"({"ids":[]})", "{}", R"({"ids":null})", "", R"({"ids":"3"})", "[1"}) {
    auto r = as(alice_auth_, "DELETE", "/backup/jobs", body);
    EXPECT_EQ(r.status, 400) << body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "invalid request") << body;
    EXPECT_TRUE(o.contains("data") && o["data"].is_null()) << body;
    EXPECT_FALSE(text(o["error"]).empty()) << body;
    EXPECT_EQ(head(admin("DELETE", "/backup/jobs", body)).substr(0, 3), "400") << body;
  }

  // The customer's ids of other customers are skipped.
  EXPECT_EQ(deleted(as(alice_auth_, "DELETE", "/backup/jobs",
                       R"({"ids":[)" + std::to_string(bobs) + "]}")),
            0);
  // A foreign id does not fail the request: Alice's own row goes, Bob's stays, and the count
  // covers only what was deleted.
  EXPECT_EQ(deleted(as(alice_auth_, "DELETE", "/backup/jobs",
                       R"({"ids":[)" + std::to_string(bobs) + "," + std::to_string(alices) + "]}")),
            1);
  EXPECT_TRUE(exists(bobs));
  EXPECT_FALSE(exists(alices));
  // The customer's deletes write no audit row. The count is taken before the administrator
  // deletes, so the two rows found later can only be his.
  EXPECT_EQ(db::count<models::AuditLog>(pool()).value_or(-1), 0);

  // The administrator's: any status, one audit row naming the ids that
  // existed.
  EXPECT_EQ(deleted(admin("DELETE", "/backup/jobs",
                          R"({"ids":[)" + std::to_string(pending) + ",777," + std::to_string(running) + "]}")),
            2);
  EXPECT_FALSE(exists(running));
  EXPECT_FALSE(exists(pending));
  // Ids that match nothing still succeed with 0 and still write an audit row, the second one read
  // below.
  EXPECT_EQ(deleted(admin("DELETE", "/backup/jobs", R"({"ids":[777,778]})")), 0);
  auto audit = db::list(pool(), db::Query<models::AuditLog>().order_by(&models::AuditLog::id));
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 2u);
  const auto& first = (*audit)[0];
  EXPECT_EQ(first.action, "delete");
  EXPECT_EQ(first.resource_type, "backup_jobs");
  // One audit row covers the whole request, so it names no single resource and the ids stand in
  // the details.
  EXPECT_EQ(first.resource_id, 0u);
  EXPECT_EQ(first.resource_name, "");
  // The ids were sent as pending, 777, running, which is 2, 777, 1. The row must read "[1 2]":
  // ascending, separated by a blank and without the unknown 777.
  EXPECT_EQ(first.details, "deleted_ids=[" + std::to_string(running) + " " + std::to_string(pending) + "]");
  EXPECT_EQ((*audit)[1].details, "deleted_ids=[]");
}

}  // namespace
}  // namespace zorvik::testing
