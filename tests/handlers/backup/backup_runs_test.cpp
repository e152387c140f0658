// Backups on demand through the assembled API against the stand-in agent:
// a schedule run now, one site now with its checks in order, and the queue
// of every runnable schedule.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/accounts.h"
#include "models/hosting.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::BackupJob;
using models::BackupSchedule;

class BackupRunsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // Runs before the schedules below are inserted. Restarting the identity keeps the new ids
    // small, so the tests can use 999 and 9999 as ids that no row has.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, databases RESTART IDENTITY CASCADE"));
    srv_ = agent_server(agent_, "web1", "web").id;
    pkg_ = h_.package();
    alice_ = h_.customer();
    bob_ = h_.customer();
    alice_sub_ = h_.subscription(alice_, pkg_);
    bob_sub_ = h_.subscription(bob_, pkg_);
    alice_site_ = h_.site(alice_sub_, srv_, "alice.example", "web_alice");
    bob_site_ = h_.site(bob_sub_, srv_, "bob.example", "web_bob");
    alice_auth_ = bearer_of(alice_.user_id);
    alice_sched_ = schedule(alice_.id, alice_sub_.id);
    bob_sched_ = schedule(bob_.id, bob_sub_.id);
  }

  // Inserts a schedule straight into the table, past the checks of the create route, so a test can
  // store rows the API would refuse. No customer_id makes the schedule server-wide, and key goes
  // into repo_key_enc exactly as passed, without being encrypted here.
  uint64_t schedule(std::optional<uint64_t> customer_id, uint64_t sub_id = 0,
                    std::string type = "customer", bool active = true, std::string key = "") {
    BackupSchedule s{.subscription_id = sub_id, .customer_id = customer_id,
                     .backup_type = std::move(type), .name = "n", .scope = "full",
                     .frequency = "daily", .retention = 7, .target = "local",
                     .active = active, .repo_key_enc = std::move(key)};
    // as_given marks active as a value to be written even when it is false. The inactive schedules
    // of the trigger-all tests depend on it.
    auto st = db::insert(pool(), s, {.as_given = {&BackupSchedule::active}});
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  void database(const models::Subscription& sub, std::string name, std::string engine = "mysql") {
    models::Database d{.subscription_id = sub.id, .customer_id = sub.customer_id, .server_id = srv_,
                       .name = name, .db_user = name, .engine = std::move(engine)};
    auto st = db::insert(pool(), d);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Ordered by id, so rows[0] is the oldest job. A failed read gives an empty list as well.
  std::vector<BackupJob> jobs() {
    return db::list(pool(), db::Query<BackupJob>().order_by(&BackupJob::id))
        .value_or(std::vector<BackupJob>{});
  }
  // The run request the agent received last.
  boost::json::object started_request() {
    // Each matching call overwrites the one before, so the last one remains. If the agent got no
    // start request the object stays empty, and looking up a key in it yields null.
    boost::json::object out;
    for (const auto& c : agent_.calls())
      if (c.path == "/api/v1/backup/start") out = boost::json::parse(c.body).as_object();
    return out;
  }
  size_t agent_calls() { return agent_.calls().size(); }
  // Plays the agent's two steps: the start call hands out the token tk, and the status call under
  // that token reports success at once with snapshot snap1 and 99 bytes. The log text is pasted
  // into the JSON as it is, so it must not contain quotes, backslashes or line breaks.
  void agent_succeeds(std::string log = "ok") {
    agent_.on("POST", "/api/v1/backup/start", {.body = R"({"data":{"token":"tk"}})"});
    agent_.on("GET", "/api/v1/backup/status/tk",
              {.body = R"({"data":{"status":"success","result":{"snapshot_id":"snap1",)"
                       R"("size_bytes":99,"log":")" + log +
                       R"(","current_snapshots":[{"id":"snap1"}],"prune_error":""}}})"});
  }
  // Writes both flags out even when false, so a case with false, false tests the rule about
  // selected content and not a missing field.
  static std::string site_body(uint64_t schedule_id, bool files, bool databases) {
    return R"({"schedule_id":)" + std::to_string(schedule_id) + R"(,"files":)" +
           (files ? "true" : "false") + R"(,"databases":)" + (databases ? "true" : "false") + "}";
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  uint64_t srv_ = 0;
  models::Package pkg_;
  models::Customer alice_, bob_;
  models::Subscription alice_sub_, bob_sub_;
  models::Site alice_site_, bob_site_;
  std::string alice_auth_;
  uint64_t alice_sched_ = 0, bob_sched_ = 0;
};

// The request is answered with 202 and the job id while the run goes on in the background. The
// answer therefore says "running", and the outcome can be read from the job row only after the
// wait.
TEST_F(BackupRunsTest, TriggerAnswersRunningAndTheRowGetsTheOutcomeAndLog) {
  agent_succeeds("done fine");
  database(alice_sub_, "shopdb");
  auto r = as(alice_auth_, "POST", "/backup/schedules/" + std::to_string(alice_sched_) + "/trigger");
  ASSERT_EQ(r.status, 202) << r.body;
  auto o = json_of(r);
  const uint64_t id = o["data"].as_object()["job_id"].to_number<uint64_t>();
  EXPECT_EQ(text(o["data"].as_object()["status"]), "running");
  EXPECT_TRUE(o["error"].is_null());
  EXPECT_EQ(text(o["message"]), "Backup job #" + std::to_string(id) + " gestartet");
  // Without this wait the row could still be in progress and the checks below would race with the
  // run.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));

  auto rows = jobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].status, "success");
  EXPECT_EQ(rows[0].type, "backup");
  EXPECT_EQ(rows[0].customer_id, alice_.id);
  EXPECT_EQ(rows[0].snapshot_id, "snap1");
  EXPECT_EQ(rows[0].size_bytes, 99);
  EXPECT_TRUE(rows[0].started_at && rows[0].finished_at);
  // The agent issued tk for this run, and the finished row no longer holds it.
  EXPECT_EQ(rows[0].agent_job_token, "");
  // The details start with the plan of the run and get the agent's log appended under a result
  // heading. The database line is there because shopdb belongs to the schedule's subscription.
  EXPECT_EQ(rows[0].details,
            "Scope: full\nDatenbanken: shopdb\nZiel: local\nAufbewahrung: 7 Snapshots"
            "\n\n── Ergebnis ──\ndone fine");
  auto req = started_request();
  EXPECT_EQ(text(req["scope"]), "full");
  EXPECT_EQ(req["customer_id"].to_number<uint64_t>(), alice_.id);
  EXPECT_FALSE(text(req["restic_password"]).empty());
}

// The agent refuses the start call, yet the caller still gets 202, because the answer does not
// wait for the agent. The agent's error text ends up in error_msg, while details keeps the plan
// alone: no database line, since Bob has no databases, and no result heading.
TEST_F(BackupRunsTest, AFailedRunIsRecordedInTheRowOnly) {
  agent_.on("POST", "/api/v1/backup/start", {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = admin("POST", "/backup/schedules/" + std::to_string(bob_sched_) + "/trigger");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_NE(rows[0].error_msg.find("disk full"), std::string::npos) << rows[0].error_msg;
  EXPECT_EQ(rows[0].details, "Scope: full\nZiel: local\nAufbewahrung: 7 Snapshots");
}

// A trigger refused for its id, its owner or a missing customer leaves no trace: the agent is not
// called and no job row is written. The want texts have the form that head() builds, which is
// status, error and message.
TEST_F(BackupRunsTest, RefusedTriggersCallNoAgentAndWriteNoRow) {
  // This row names Alice as its customer and is still refused to her, so the type panel decides
  // and not customer_id.
  const uint64_t panel = schedule(alice_.id, 0, "panel");
  // No customer 9999 exists. The case goes through the administrator's route, where ownership does
  // not stop it, so it reaches the lookup of the customer.
  const uint64_t orphan = schedule(9999);
  struct Case {
    std::string auth;
    std::string path;
    std::string want;
  } cases[] = {
      {alice_auth_, "/backup/schedules/" + std::to_string(bob_sched_) + "/trigger",
       "403 access denied | Forbidden"},
      {alice_auth_, "/backup/schedules/" + std::to_string(panel) + "/trigger",
       "403 access denied | Forbidden"},
      {alice_auth_, "/backup/schedules/x/trigger", "400 invalid id | Bad Request"},
      {alice_auth_, "/backup/schedules/999/trigger", "404 schedule not found | Not Found"},
      {auth_, "/backup/schedules/" + std::to_string(alice_sched_) + "/trigger",
       "404 customer profile not found | Not Found"},
      {auth_, "/admin/backup/schedules/" + std::to_string(orphan) + "/trigger",
       "404 customer not found | Not Found"},
  };
  for (const auto& c : cases) {
    // A path starting with "/admin" marks a case for admin(), which wants the path without that
    // prefix, so the 6 characters are cut off: "/admin/backup/schedules/4/trigger" becomes
    // "/backup/schedules/4/trigger". The case that pairs auth_ with a plain path sends the
    // administrator's login to the customer route, where it has no customer profile.
    const std::string path = c.path.starts_with("/admin") ? c.path.substr(6) : c.path;
    auto r = c.path.starts_with("/admin") ? admin("POST", path) : as(c.auth, "POST", path);
    EXPECT_EQ(head(r), c.want) << c.path;
  }
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(BackupRunsTest, NoAgentAnswers503WithoutARow) {
  // With every server inactive there is no agent to run on. That is found out before the job row
  // is written, so the table stays empty, unlike the failed start above, which leaves a row.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  auto r = admin("POST", "/backup/schedules/" + std::to_string(alice_sched_) + "/trigger");
  EXPECT_EQ(head(r), "503 agent not available | Service Unavailable");
  EXPECT_TRUE(jobs().empty());
}

// A key of its own that no longer decrypts stops the run before the
// agent: the legacy password would write into another repository.
TEST_F(BackupRunsTest, KeyThatDoesNotDecryptStartsNoRun) {
  agent_succeeds();
  // A well-formed ciphertext sealed under a different key: it fails at authentication and not at
  // parsing, which is the error text expected below. The 64 characters match the length of a
  // generated key.
  const std::string foreign =
      crypto::Encrypt(crypto::DeriveKey("another panel"), std::string(64, 'a')).value();
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET repo_key_enc = $1 WHERE id = $2",
                          {foreign, alice_sched_}));
  const std::string trigger = "/backup/schedules/" + std::to_string(alice_sched_) + "/trigger";
  const std::string site = "/backup/sites/" + std::to_string(alice_site_.id) + "/backup";
  // The four requests are sent in this order while the list is being built, before the first check
  // in the loop. They cover the trigger and the site backup, both as customer and as
  // administrator.
  for (auto r : {as(alice_auth_, "POST", trigger), admin("POST", trigger),
                 as(alice_auth_, "POST", site, site_body(alice_sched_, true, true)),
                 admin("POST", site, site_body(alice_sched_, true, false))}) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body,
              R"({"error":"backup encryption key unavailable","message":"Backup-Passwort )"
              R"(konnte nicht ermittelt werden"})");
  }
  EXPECT_EQ(agent_calls(), 0u);
  // The caller gets a general message, and the exact reason goes into the job row. These runs
  // leave one failed row per request, with finished_at set although the agent was never called.
  const std::string why = "repository key of schedule " + std::to_string(alice_sched_) +
                          ": decrypt: message authentication failed";
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& j : rows) {
    EXPECT_EQ(j.status, "failed");
    EXPECT_EQ(j.error_msg, why);
    EXPECT_TRUE(j.finished_at);
  }
}

// Rows stored before the target rules existed are held to them at the run:
// their values never reach the agent.
TEST_F(BackupRunsTest, StoredHostileTargetsReachNoAgent) {
  // The agent is ready to accept a run, so a value that slipped through would lead to a recorded
  // call and a job row, and the two checks at the end would fail.
  agent_succeeds();
  struct Case {
    std::string column, value, error;
  };
  const Case cases[] = {
      {"s3_bucket", "b\nX", "invalid s3_bucket"},
      {"s3_path", "../../X", "invalid s3_path"},
      {"s3_endpoint", "gopher://s3.example", "invalid s3_endpoint"},
      {"ftp_host", "ftp.example.org;X", "invalid ftp_host"},
      {"ftp_user", "u\nX", "invalid ftp_user"},
  };
  const std::string trigger = "/backup/schedules/" + std::to_string(alice_sched_) + "/trigger";
  const std::string site = "/backup/sites/" + std::to_string(alice_site_.id) + "/backup";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + "=" + c.value);
    // Clears the five columns first, so that each round has exactly one bad value and the error
    // must name that column.
    ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET s3_bucket = '', s3_path = '', "
                            "s3_endpoint = '', ftp_host = '', ftp_user = '' WHERE id = $1",
                            {alice_sched_}));
    db::DynamicSql set("UPDATE backup_schedules SET ");
    // A column name cannot be a bound parameter, so ident() puts it into the statement as an
    // identifier, while the value and the id stay bound as $1 and $2.
    set.ident(c.column).add(" = $1 WHERE id = $2");
    ASSERT_TRUE(pool().exec(set, {c.value, alice_sched_}));
    // The schedule's target is local, and the S3 and FTP fields are still checked, so the refusal
    // does not depend on which target is in use.
    for (auto r : {as(alice_auth_, "POST", trigger),
                   as(alice_auth_, "POST", site, site_body(alice_sched_, true, false))})
      EXPECT_EQ(head(r), "400 " + c.error + " | Bad Request");
  }
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_TRUE(jobs().empty());
}

// The cases go through the checks of the route one after another: site id, body, selected content,
// site, its owner, its system user, the schedule and whether the schedule fits the site. Bob's
// site is sent with Bob's own schedule, so only the ownership of the site can refuse that case.
TEST_F(BackupRunsTest, SiteBackupChecksInOrder) {
  // A schedule without a customer is no valid target for a site backup, and the last case shows
  // that this holds for the administrator too.
  const uint64_t wide = schedule(std::nullopt);
  auto nouser_site = h_.site(alice_sub_, srv_, "nouser.example", "web_nouser");
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE id = $1", {nouser_site.id}));
  const std::string alice_site = std::to_string(alice_site_.id);
  struct Case {
    bool customer;
    std::string site;
    std::string body;
    std::string want;
  } cases[] = {
      {true, "abc", site_body(alice_sched_, true, false), "400 invalid site id | Bad Request"},
      {true, alice_site, "{", ""},
      {true, alice_site, site_body(0, true, false), ""},
      {true, alice_site, site_body(alice_sched_, false, false),
       "400 no_content_selected | Bitte mindestens Dateien oder Datenbanken auswählen"},
      {true, "9999", site_body(alice_sched_, true, false), "404 site not found | Website nicht gefunden"},
      {true, std::to_string(bob_site_.id), site_body(bob_sched_, true, false), "403 forbidden | Forbidden"},
      {true, std::to_string(nouser_site.id), site_body(alice_sched_, true, false),
       "400 site_no_user | Für diese Website ist kein System-Benutzer hinterlegt — Backup nicht möglich"},
      {true, alice_site, site_body(9999, true, false),
       "404 schedule not found | Backup-Ziel nicht gefunden"},
      {true, alice_site, site_body(bob_sched_, true, false),
       "403 schedule_mismatch | Das gewählte Backup-Ziel gehört nicht zu dieser Website"},
      {false, alice_site, site_body(wide, true, false),
       "403 schedule_mismatch | Das gewählte Backup-Ziel gehört nicht zu dieser Website"},
  };
  for (const auto& c : cases) {
    const std::string path = "/backup/sites/" + c.site + "/backup";
    auto r = c.customer ? as(alice_auth_, "POST", path, c.body) : admin("POST", path, c.body);
    // An empty want marks a body refused by the binder: broken JSON, or schedule_id 0, which
    // counts as missing. Only the status and the message are compared there, since the error text
    // is the binder's own.
    if (c.want.empty()) {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(text(json_of(r)["message"]), "Bad Request") << c.body;
    } else {
      EXPECT_EQ(head(r), c.want) << c.site << " " << c.body;
    }
  }
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_TRUE(jobs().empty());
}

// The selection decides the scope sent to the agent: files alone give web, files and databases
// give site, databases alone give db. The row records the schedule that was chosen, even when it
// belongs to another subscription of the same customer.
TEST_F(BackupRunsTest, SiteBackupScopesAndLists) {
  agent_succeeds("");
  database(alice_sub_, "one");
  database(alice_sub_, "two");
  database(alice_sub_, "pg1", "postgres");
  // Another subscription of Alice: its schedule is a valid target.
  auto other_sub = h_.subscription(alice_, pkg_);
  const uint64_t other_sched = schedule(alice_.id, other_sub.id);
  struct Case {
    bool files, databases;
    uint64_t schedule;
    bool admin;
    std::string scope;
  } cases[] = {
      {true, false, alice_sched_, false, "web"},
      {true, true, other_sched, false, "site"},
      {false, true, alice_sched_, true, "db"},
  };
  for (const auto& c : cases) {
    const std::string path = "/backup/sites/" + std::to_string(alice_site_.id) + "/backup";
    const std::string body = site_body(c.schedule, c.files, c.databases);
    auto r = c.admin ? admin("POST", path, body) : as(alice_auth_, "POST", path, body);
    ASSERT_EQ(r.status, 202) << r.body;
    // Each round waits for its run, so that started_request() returns the request of this round
    // and the row is final.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
    auto req = started_request();
    EXPECT_EQ(text(req["scope"]), c.scope);
    const uint64_t id = json_of(r)["data"].as_object()["job_id"].to_number<uint64_t>();
    auto row = db::find<BackupJob>(pool(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->schedule_id, c.schedule);
    EXPECT_EQ(row->status, "success");
    std::string want = "Sofort-Backup: alice.example\nScope: " + c.scope;
    // MySQL and PostgreSQL databases travel in separate lists. The details name the MySQL ones, so
    // pg1 is expected in the request and not in the text. With files alone the databases field is
    // null.
    if (c.databases) {
      want += "\nDatenbanken: one, two";
      EXPECT_EQ(json::encode(req["databases"]), R"(["one","two"])");
      EXPECT_EQ(json::encode(req["postgres_databases"]), R"(["pg1"])");
    } else {
      EXPECT_TRUE(req["databases"].is_null()) << json::encode(req);
    }
    EXPECT_EQ(row->details, want + "\nZiel: local\nAufbewahrung: 7 Snapshots");
  }
}

TEST_F(BackupRunsTest, TriggerAllQueuesRunnableSchedulesOnly) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules RESTART IDENTITY CASCADE"));
  auto none = admin("POST", "/backup/trigger-all");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::encode(json_of(none)["data"]), R"({"queued":0})");
  EXPECT_EQ(text(json_of(none)["message"]), "Keine aktiven Backup-Zeitpläne vorhanden");

  const uint64_t a = schedule(alice_.id, alice_sub_.id);
  // The key makes this server-wide schedule runnable. "sealed-key" is no real ciphertext and the
  // schedule is queued all the same, so queueing looks at whether a key is present and does not
  // decrypt it.
  const uint64_t keyed = schedule(std::nullopt, 0, "customer", true, "sealed-key");
  schedule(std::nullopt);                        // server-wide without key
  schedule(bob_.id, bob_sub_.id, "customer", false);  // inactive
  // The second round queues the same two schedules again although their first jobs are still
  // pending, so 2 rounds of 2 jobs leave 4 rows.
  for (int round = 1; round <= 2; ++round) {
    auto r = admin("POST", "/backup/trigger-all");
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(json::encode(json_of(r)["data"]), R"({"queued":2,"total_schedules":2})");
    EXPECT_EQ(text(json_of(r)["message"]), "2 Backup-Jobs in die Warteschlange gestellt");
  }
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& j : rows) {
    EXPECT_EQ(j.status, "pending");
    EXPECT_EQ(j.type, "backup");
    EXPECT_TRUE(j.schedule_id == a || j.schedule_id == keyed);
    // The job takes its customer from the schedule, so a job of the server-wide schedule has none.
    EXPECT_EQ(j.customer_id, j.schedule_id == a ? std::optional<uint64_t>(alice_.id) : std::nullopt);
  }
  EXPECT_EQ(agent_calls(), 0u);
  EXPECT_EQ(as(alice_auth_, "POST", "/admin/backup/trigger-all").status, 403);
}

// None of the three schedules can run, and the answer is the same 200 with queued 0 as for an
// empty table. The missing log line tells this case from a failed read.
TEST_F(BackupRunsTest, TriggerAllWithNothingRunnableQueuesNothing) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules RESTART IDENTITY CASCADE"));
  schedule(std::nullopt);                             // server-wide without key
  schedule(std::nullopt, 0, "panel");                 // panel without key
  schedule(alice_.id, alice_sub_.id, "customer", false);  // inactive
  auto r = admin("POST", "/backup/trigger-all");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":{"queued":0},"error":null,"message":"Keine aktiven Backup-Zeitpläne vorhanden"})");
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(logs_.with_msg("admin trigger-all: queueing failed").empty());
}

TEST_F(BackupRunsTest, TriggerAllWhoseReadFailsIsAFailureNotNone) {
  // Renaming the column makes the query for active schedules fail in the database, which a plain
  // empty table would not do.
  ASSERT_TRUE(pool().exec("ALTER TABLE backup_schedules RENAME COLUMN active TO active_away"));
  // The destructor gives the column its name back when the test is left, including the early
  // return of a failed ASSERT. Tests that follow need the column under its old name.
  struct Restore {
    db::Pool& db;
    ~Restore() {
      EXPECT_TRUE(db.exec("ALTER TABLE backup_schedules RENAME COLUMN active_away TO active"));
    }
  } restore{pool()};
  auto r = admin("POST", "/backup/trigger-all");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"data":null,"error":"internal server error","message":"Internal Server Error"})");
  auto lines = logs_.with_msg("admin trigger-all: queueing failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("path").as_string(), "/api/v1/admin/backup/trigger-all");
  EXPECT_TRUE(jobs().empty());
}

}  // namespace
}  // namespace zorvik::testing
