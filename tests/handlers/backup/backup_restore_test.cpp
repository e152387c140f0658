// Restore and the live database lists through the assembled API against the
// stand-in agent: the per-type lists, the refusal of foreign or unsafe
// selections before anything is written, the outcome in the row, the
// container redeploy after a restore of a container site's files, and the
// agent-checked database list with its fallback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "models/accounts.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/notify.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::BackupJob;
using models::BackupSchedule;

// The path holds the name web_alice that SetUp gives Alice's site, so the two have to change
// together. A server-wide restore goes to another path.
constexpr std::string_view kRestorePath = "/api/v1/backup/web_alice/restore";

// A restore request writes a job row, answers 202 and calls the agent from a background job. Tests
// therefore wait for the jobs before they read the row or the recorded calls. Alice and Bob own
// separate sites, databases and domains, so each has entries that are foreign to the other's
// schedule.
class BackupRestoreTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, databases, extensions, extension_settings "
        "RESTART IDENTITY CASCADE"));
    srv_ = agent_server(agent_, "web1", "web").id;
    // The container redeploy is expected to send these two limits, 512 MB and 2 CPUs.
    pkg_ = h_.package({.max_container_ram_mb = 512, .max_container_cpus = 2});
    alice_ = h_.customer();
    bob_ = h_.customer();
    alice_sub_ = h_.subscription(alice_, pkg_);
    bob_sub_ = h_.subscription(bob_, pkg_);
    alice_site_ = h_.site(alice_sub_, srv_, "alice.example", "web_alice");
    h_.site(bob_sub_, srv_, "bob.example", "web_bob");
    alice_auth_ = bearer_of(alice_.user_id);
    alice_sched_ = schedule(alice_.id);
    bob_sched_ = schedule(bob_.id);
    database(alice_sub_, "a_one");
    database(alice_sub_, "a_two");
    database(bob_sub_, "b_one");
    // Only the first of Alice's domains has SSL, so the SSL list and the mail list differ. The
    // capital letters in the second show which spelling is sent to the agent.
    domain(alice_sub_, "alice.example", true);
    domain(alice_sub_, "Shop.Alice.example", false);
    domain(bob_sub_, "bob.example", true);
    // The empty log in this default answer leaves the summary in the job's details. A test that
    // wants another outcome registers its own answer for the path.
    agent_.on("POST", std::string(kRestorePath), {.body = R"({"data":{"log":""}})"});
  }

  uint64_t schedule(std::optional<uint64_t> customer_id, std::string type = "customer") {
    BackupSchedule s{.customer_id = customer_id, .backup_type = std::move(type), .name = "n",
                     .scope = "full", .frequency = "daily", .retention = 3, .target = "local",
                     .active = true};
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  void database(const models::Subscription& sub, std::string name) {
    models::Database d{.subscription_id = sub.id, .customer_id = sub.customer_id, .server_id = srv_,
                       .name = name, .db_user = name, .engine = "mysql"};
    auto st = db::insert(pool(), d);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(st) << st.error().message();
  }
  void domain(const models::Subscription& sub, std::string name, bool ssl) {
    models::Domain d{.subscription_id = sub.id, .customer_id = sub.customer_id, .name = name,
                     .status = "active", .ssl_enabled = ssl};
    auto st = db::insert(pool(), d);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Ordered by id, so back() is the job started last.
  std::vector<BackupJob> jobs() {
    return db::list(pool(), db::Query<BackupJob>().order_by(&BackupJob::id))
        .value_or(std::vector<BackupJob>{});
  }
  std::vector<AgentCall> calls_to(std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  // Schedule 0 stands for Alice's own, as ids start at 1. The path is the same for both roles;
  // as_admin picks the administrator's routes and token.
  HttpResponse restore(const std::string& body, uint64_t sched = 0, bool as_admin = false) {
    const std::string path = "/backup/schedules/" + std::to_string(sched ? sched : alice_sched_) + "/restore";
    return as_admin ? admin("POST", path, body) : as(alice_auth_, "POST", path, body);
  }
  // The restore request the agent received last.
  boost::json::object sent() {
    // The agent keeps the calls of earlier restores in the same test, so the last one is taken.
    auto c = calls_to(kRestorePath);
    if (c.empty()) {
      ADD_FAILURE() << "no restore call";
      return {};
    }
    return boost::json::parse(c.back().body).as_object();
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  uint64_t srv_ = 0;
  models::Package pkg_;
  models::Customer alice_, bob_;
  models::Subscription alice_sub_, bob_sub_;
  models::Site alice_site_;
  std::string alice_auth_;
  uint64_t alice_sched_ = 0, bob_sched_ = 0;
};

TEST_F(BackupRestoreTest, EachTypeSendsItsListsAndTheRowRecordsTheOutcome) {
  // The four middle fields are the expected lists as JSON text. The type decides which lists are
  // sent, and a selection for another type is ignored, even a foreign one such as "b_one" in the
  // mail case. Without a selection a type gets everything the customer owns. "SHOP.alice.example."
  // matches regardless of case and final dot and goes out as stored. file_path joins file_paths
  // only when it is not in there yet.
  struct Case {
    std::string body;
    std::string mail, ssl, dbs, paths;
    std::string summary;
  } cases[] = {
      {R"({"snapshot_id":"abc123","type":"db"})", "null", "null", R"(["a_one","a_two"])", "null",
       "Snapshot: abc123\nTyp: db\nDatenbanken: a_one, a_two"},
      {R"({"snapshot_id":"abc123","type":"db","selected_databases":["a_two"],"selected_mail_domains":["x.example"]})",
       "null", "null", R"(["a_two"])", "null", "Snapshot: abc123\nTyp: db\nDatenbanken: a_two"},
      {R"({"snapshot_id":"abc123","type":"mail","selected_mail_domains":["SHOP.alice.example."],"selected_databases":["b_one"]})",
       R"(["Shop.Alice.example"])", "null", "null", "null",
       "Snapshot: abc123\nTyp: mail\nMail-Domains: Shop.Alice.example"},
      {R"({"snapshot_id":"abc123","type":"ssl","selected_mail_domains":["alice.example"]})", "null",
       R"(["alice.example"])", "null", "null", "Snapshot: abc123\nTyp: ssl\nSSL-Domains: alice.example"},
      {R"({"snapshot_id":"abc123","type":"full"})", R"(["alice.example","Shop.Alice.example"])",
       R"(["alice.example"])", R"(["a_one","a_two"])", "null",
       "Snapshot: abc123\nTyp: full\nDatenbanken: a_one, a_two\nMail-Domains: alice.example, "
       "Shop.Alice.example\nSSL-Domains: alice.example"},
      {R"({"snapshot_id":"abc123","type":"file","file_path":"/var/www/a.txt","file_paths":["/var/www/b","/var/www/a.txt"]})",
       "null", "null", "null", R"(["/var/www/b","/var/www/a.txt"])",
       "Snapshot: abc123\nTyp: file\nDateien: /var/www/b, /var/www/a.txt"},
      {R"({"snapshot_id":"abc123","type":"web","file_path":"/x","file_paths":[]})", "null", "null",
       "null", R"(["/x"])", "Snapshot: abc123\nTyp: web\nDateien: /x"},
      {R"({"snapshot_id":"abc123","type":"config","file_paths":[]})", "null", "null", "null", "[]",
       "Snapshot: abc123\nTyp: config"},
  };
  for (const auto& c : cases) {
    auto r = restore(c.body);
    ASSERT_EQ(r.status, 202) << c.body << " " << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "Restore gestartet");
    const uint64_t id = o["data"].as_object()["job_id"].to_number<uint64_t>();
    // The 202 is answered before the work is done, so reading the request or the row without this
    // wait would be a race.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
    auto req = sent();
    // Indexing a JSON object with an absent key yields null, so "null" covers both a missing list
    // and one sent as null. An empty array stays "[]", as in the config case.
    EXPECT_EQ(json::encode(req["mail_domains"]), c.mail) << c.body;
    EXPECT_EQ(json::encode(req["ssl_domains"]), c.ssl) << c.body;
    EXPECT_EQ(json::encode(req["selected_databases"]), c.dbs) << c.body;
    EXPECT_EQ(json::encode(req["file_paths"]), c.paths) << c.body;
    EXPECT_EQ(req["customer_id"].to_number<uint64_t>(), alice_.id);
    EXPECT_EQ(text(req["target"]), "local");
    EXPECT_FALSE(text(req["restic_password"]).empty());
    auto row = db::find<BackupJob>(pool(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->type, "restore");
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->snapshot_id, "abc123");
    EXPECT_EQ(row->details, c.summary);
    EXPECT_TRUE(row->finished_at);
  }
}

// A restore of many single files is taken whole, on the customer's route
// and on the administrator's: one job, every path at the agent.
TEST_F(BackupRestoreTest, ARestoreOfManyFilesIsTakenWhole) {
  constexpr int kPaths = 40000;
  boost::json::array paths;
  for (int i = 0; i < kPaths; ++i)
    paths.emplace_back("/var/www/public_html/wp-content/uploads/2026/11/img-" + std::to_string(i) +
                       ".jpg");
  const std::string body = boost::json::serialize(boost::json::object{
      {"snapshot_id", "abcdef0123456789"}, {"type", "file"}, {"file_paths", paths}});
  // The test is only meaningful with a body above 1 MiB. 40000 paths of about 60 characters make
  // roughly 2.5 million bytes, well beyond it.
  ASSERT_GT(body.size(), size_t(1) << 20);
  for (const bool as_admin : {false, true}) {
    SCOPED_TRACE(as_admin ? "admin" : "customer");
    const size_t before = jobs().size();
    auto r = restore(body, 0, as_admin);
    ASSERT_EQ(r.status, 202) << r.body.substr(0, 300);
    ASSERT_TRUE(services_->lifecycle->wait_jobs(60s));
    // One more row in each round shows that the long list was not split over several jobs.
    EXPECT_EQ(jobs().size(), before + 1);
    EXPECT_EQ(sent()["file_paths"].as_array(), paths);
  }
}

TEST_F(BackupRestoreTest, AgentLogReplacesTheSummaryAndAFailureIsRecorded) {
  // The answers are used in order, so the first restore has to finish before the second starts.
  // The wait inside the loop takes care of that.
  agent_.on_sequence("POST", std::string(kRestorePath),
                     {{.body = R"({"data":{"log":"restored 12 files"}})"},
                      {.status = 500, .body = R"({"error":"snapshot gone"})"}});
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(restore(R"({"snapshot_id":"s1","type":"web"})").status, 202);
    ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  }
  auto rows = jobs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "success");
  // A log that is not empty takes the place of the summary in the details.
  EXPECT_EQ(rows[0].details, "restored 12 files");
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_NE(rows[1].error_msg.find("snapshot gone"), std::string::npos) << rows[1].error_msg;
  // The summary is still there after the failure; the agent's message goes into error_msg.
  EXPECT_EQ(rows[1].details, "Snapshot: s1\nTyp: web");
}

TEST_F(BackupRestoreTest, RefusedRestoresStartNothing) {
  agent_.strict();
  // This schedule is Alice's own, yet its kind "panel" is enough for the customer's route to
  // refuse it.
  const uint64_t panel = schedule(alice_.id, "panel");
  // One answer serves foreign and unknown names, paths with ".." and paths with control
  // characters, so it does not tell which entry was at fault.
  const std::string sel = "400 invalid_selection | Auswahl enthält fremde Einträge";
  // A single bad entry refuses the whole request: "a_one" is Alice's, but next to "b_one" it is
  // not restored either. A sched of 0 means her own schedule.
  struct Case {
    std::string body;
    uint64_t sched;
    std::string want;
  } cases[] = {
      {R"({"snapshot_id":"s","type":"db","selected_databases":["a_one","b_one"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"full","selected_databases":["nope"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"mail","selected_mail_domains":["bob.example"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"full","selected_mail_domains":["alice.example","bob.example"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"file","file_paths":["/var/www/../../etc/shadow"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"file","file_path":".."})", 0, sel},
      {R"({"snapshot_id":"s","type":"web","file_paths":["/a\u0007b"]})", 0, sel},
      {R"({"snapshot_id":"s","type":"panel"})", 0, "400 invalid restore type | Bad Request"},
      {R"({"snapshot_id":"s","type":"files"})", 0, "400 invalid restore type | Bad Request"},
      {R"({"snapshot_id":"s/../x","type":"web"})", 0, "400 invalid snapshot id | Bad Request"},
      {R"({"snapshot_id":"s","type":"web"})", bob_sched_, "403 access denied | Forbidden"},
      {R"({"snapshot_id":"s","type":"web"})", panel, "403 access denied | Forbidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(restore(c.body, c.sched)), c.want) << c.body;
  EXPECT_EQ(restore(R"({"type":"web"})").status, 400);
  EXPECT_EQ(restore("{").status, 400);
  EXPECT_EQ(restore(R"({"snapshot_id":"s","type":"web","file_paths":["/a\u0000b"]})").status, 400);
  // The administrator names Bob's database on Alice's schedule: refused too.
  EXPECT_EQ(head(restore(R"({"snapshot_id":"s","type":"db","selected_databases":["b_one"]})",
                         alice_sched_, true)),
            sel);
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // No job row exists either, so each check runs before the row is inserted.
  EXPECT_TRUE(jobs().empty());

  // Without an agent even a broken body answers 503.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  // The same body answered 400 a moment ago. The 503 shows that the agent is looked up before the
  // body is parsed.
  EXPECT_EQ(head(restore("{")), "503 agent not available | Service Unavailable");
  EXPECT_TRUE(jobs().empty());
}

TEST_F(BackupRestoreTest, KeyThatDoesNotDecryptRestoresNothing) {
  agent_.strict();
  // The value is properly encrypted but under a key derived from another secret, so opening it
  // with the panel's own key fails.
  const std::string foreign =
      crypto::Encrypt(crypto::DeriveKey("another panel"), std::string(64, 'a')).value();
  ASSERT_TRUE(pool().exec("UPDATE backup_schedules SET repo_key_enc = $1 WHERE id = $2",
                          {foreign, alice_sched_}));
  for (bool as_admin : {false, true}) {
    auto r = restore(R"({"snapshot_id":"abcd1234","type":"full"})", 0, as_admin);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.body,
              R"({"error":"backup encryption key unavailable","message":"Backup-Passwort )"
              R"(konnte nicht ermittelt werden"})");
  }
  // The key is opened before the agent is called and before a row is written, so the failure
  // leaves no trace in either place.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_TRUE(jobs().empty());
}

TEST_F(BackupRestoreTest, ServerWideScheduleRestoresAsServerWithEveryDatabase) {
  // A schedule without a customer uses "server" in the agent path and sends customer_id 0. With no
  // selection it covers the databases of both customers.
  const uint64_t wide = schedule(std::nullopt);
  agent_.on("POST", "/api/v1/backup/server/restore", {.body = R"({"data":{}})"});
  ASSERT_EQ(restore(R"({"snapshot_id":"s","type":"db"})", wide, true).status, 202);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  auto c = calls_to("/api/v1/backup/server/restore");
  ASSERT_EQ(c.size(), 1u);
  auto req = boost::json::parse(c[0].body).as_object();
  EXPECT_EQ(json::encode(req["selected_databases"]), R"(["a_one","a_two","b_one"])");
  EXPECT_EQ(req["customer_id"].to_number<uint64_t>(), 0u);
}

TEST_F(BackupRestoreTest, ContainerSiteIsRedeployedAfterFilesAreRestored) {
  // The stored environment has outer blanks and an empty line. It has to reach the agent as "A=1"
  // and "B=2", one entry per line, trimmed and with empty lines dropped.
  ASSERT_TRUE(pool().exec(
      "UPDATE sites SET app_type = 'container', app_command = 'nginx:1.27', app_port = 18080, "
      "app_internal_port = 80, app_env = ' A=1 \n\nB=2', app_volume_path = '/data' WHERE id = $1",
      {alice_site_.id}));
  models::Extension ext{.id = "docker-runtime", .name = "{}", .version = "1", .type = "native",
                        .enabled = true};
  ASSERT_TRUE(db::insert(pool(), ext));
  // The setting is stored encrypted and with blanks around it; the deploy request must carry the
  // plain "gvisor".
  auto sealed = crypto::Encrypt(test_secret_key(), "  gvisor ");
  ASSERT_TRUE(sealed);
  models::ExtensionSetting setting{.extension_id = "docker-runtime", .key = "container_isolation",
                                   .value = *sealed};
  ASSERT_TRUE(db::insert(pool(), setting));
  const std::string deploy = "/api/v1/sites/web_alice/container/deploy";
  agent_.on("POST", deploy, {.body = R"({"data":{"host_port":18080}})"});

  // db and config restores touch no files: no redeploy.
  for (std::string type : {"db", "config", "full"}) {
    ASSERT_EQ(restore(R"({"snapshot_id":"s","type":")" + type + R"("})").status, 202) << type;
    ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
    // The recorded calls add up over the loop. "full" comes last, so a redeploy after "db" or
    // "config" would already show as a count above 0.
    EXPECT_EQ(calls_to(deploy).size(), type == "full" ? 1u : 0u) << type;
  }
  auto deployed = boost::json::parse(calls_to(deploy)[0].body).as_object();
  EXPECT_EQ(text(deployed["image"]), "nginx:1.27");
  EXPECT_EQ(deployed["internal_port"].to_number<int64_t>(), 80);
  EXPECT_EQ(deployed["host_port"].to_number<int64_t>(), 18080);
  EXPECT_EQ(json::encode(deployed["env"]), R"(["A=1","B=2"])");
  EXPECT_EQ(deployed["memory_mb"].to_number<int64_t>(), 512);
  EXPECT_EQ(deployed["cpus"].to_number<double>(), 2.0);
  EXPECT_TRUE(deployed["force"].as_bool());
  EXPECT_EQ(text(deployed["cve_gate"]), "off");
  EXPECT_EQ(text(deployed["isolation"]), "gvisor");
  EXPECT_EQ(text(deployed["volume_path"]), "/data");

  // A failed redeploy leaves the restore a success.
  agent_.on("POST", deploy, {.status = 500, .body = R"({"error":"no docker"})"});
  ASSERT_EQ(restore(R"({"snapshot_id":"s","type":"web"})").status, 202);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  EXPECT_EQ(jobs().back().status, "success");
  EXPECT_EQ(logs_.with_msg("container auto-redeploy after restore failed").size(), 1u);

  // A stored value with a control character never reaches the agent.
  const size_t deploys = calls_to(deploy).size();
  // The E string turns \n into a line break and \x01 into a control character. The line break only
  // separates two entries; the control character in the second stops the redeploy.
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_env = E'A=1\\n--x\\x01' WHERE id = $1", {alice_site_.id}));
  ASSERT_EQ(restore(R"({"snapshot_id":"s","type":"file"})").status, 202);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(30s));
  EXPECT_EQ(calls_to(deploy).size(), deploys);
  // The refusal is logged with the same message as the failed deploy, which makes two. It also
  // shows that a restore of type "file" tries a redeploy.
  EXPECT_EQ(logs_.with_msg("container auto-redeploy after restore failed").size(), 2u);
}

TEST_F(BackupRestoreTest, LiveDatabasesAreThePanelNamesTheAgentAlsoReports) {
  // The three answers are used up by the three requests below, in this order.
  agent_.on_sequence("GET", "/api/v1/databases",
                     {{.body = R"({"data":["b_one","a_two","stray"]})"},
                      {.body = R"({"data":[]})"},
                      {.status = 500, .body = R"({"error":"mysql down"})"}});
  const std::string path = "/backup/schedules/" + std::to_string(alice_sched_) + "/live-databases";
  auto names = [&](const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::encode(json_of(r)["data"]);
  };
  // The agent reports three names, but "b_one" is Bob's and "stray" is unknown to the panel.
  // "a_one" is left out because the agent does not report it.
  EXPECT_EQ(names(as(alice_auth_, "GET", path)), R"([{"name":"a_two"}])");
  // An empty list from the agent is a valid answer and empties the result. Only the failure in the
  // next request falls back to all the names the panel has for the customer.
  EXPECT_EQ(names(admin("GET", path)), "[]");
  EXPECT_EQ(names(as(alice_auth_, "GET", path)), R"([{"name":"a_one"},{"name":"a_two"}])");

  auto missing = admin("GET", "/backup/schedules/abc/live-databases");
  EXPECT_EQ(head(missing), "404 schedule not found | not found");
  EXPECT_TRUE(json_of(missing)["data"].is_null());
  // The agent already has calls from above, so the check needs this count. Bob's schedule must
  // look to Alice like one that does not exist, and be refused before the agent is asked.
  const size_t before = agent_.calls().size();
  agent_.strict();
  EXPECT_EQ(head(as(alice_auth_, "GET",
                    "/backup/schedules/" + std::to_string(bob_sched_) + "/live-databases")),
            "404 schedule not found | not found");
  EXPECT_EQ(agent_.calls().size(), before);
}

}  // namespace
}  // namespace zorvik::testing
