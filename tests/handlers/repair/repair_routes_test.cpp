// The administrator's repair routes on the assembled API, with the site
// vhost repairer against a stand-in agent.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

// Each test seeds site rows, posts to a repair route as the administrator, then checks both the
// JSON report and the requests the agent recorded. SetUp leaves one web server and one
// subscription for the tests to hang their sites on. The report's counters show what a run claims,
// while reconfigures() shows what was really sent, so dry runs and refusals are judged by the
// absence of calls. Failures are provoked either by spoiling rows with SQL or by scripting a bad
// agent reply before the request.
class RepairRoutesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // CASCADE also empties tables that reference these three, and RESTART IDENTITY sets their
    // sequences back. A fatal failure here keeps the test body from running on leftover rows.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, cert_registry RESTART IDENTITY CASCADE"));
    server_ = agent_server(agent_, "web1", "web");
    sub_ = subscription(server_.id);
  }
  // Keeps the order in which the agent recorded the calls, so tests may compare by index. The
  // agent's record grows through the whole test, so a count covers every request made so far.
  std::vector<AgentCall> reconfigures() const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == "PUT" && c.path.ends_with("/reconfigure")) out.push_back(c);
    return out;
  }
  StandInAgent agent_;
  models::Server server_;
  uint64_t sub_ = 0;
};

// Expected by both the listing and the run of all repairers. A new repairer needs its name here at
// the right position, and the literal 11 in the log check of the run-all test has to follow.
const std::vector<std::string> kOrder{
    "RepairTLS",          "RepairGhostSites",     "RepairSSL",
    "RepairNginxVhosts",  "RepairApacheVhosts",   "RepairNginxRedirects",
    "RepairNginxStaging", "RepairNginxIncludes",  "RepairBackupSnapshots",
    "RepairOrphans",      "RepairWebspacePermissions"};

TEST_F(RepairRoutesTest, ListsTheRepairersInRegistryOrder) {
  auto r = admin("GET", "/repair");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string want = R"j({"data":[)j";
  // The comma is put before every entry but the first. The whole body is compared as text, so key
  // order and spacing count too.
  for (size_t i = 0; i < kOrder.size(); ++i)
    want += std::string(i ? "," : "") + R"j({"name":")j" + kOrder[i] + R"j("})j";
  want += R"j(],"error":null,"message":"OK"})j";
  EXPECT_EQ(r.body, want);
}

TEST_F(RepairRoutesTest, RoutesAreForAdministratorsOnly) {
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  const std::string bearer = bearer_of(user->id);
  EXPECT_EQ(as(bearer, "GET", "/admin/repair").status, 403);
  // With a site in place, a run that slipped past the role check would leave a reconfigure call,
  // which gives the empty check below its meaning.
  site(sub_, server_.id, "u1");
  EXPECT_EQ(as(bearer, "POST", "/admin/repair/RepairNginxVhosts").status, 403);
  EXPECT_EQ(as(bearer, "POST", "/admin/repair/all").status, 403);
  EXPECT_TRUE(reconfigures().empty());
}

TEST_F(RepairRoutesTest, DryRunPlansEveryActiveSiteWithOneDiffEach) {
  agent_.strict();
  site(sub_, server_.id, "u1");
  site(sub_, server_.id, "u2");
  // The third site is inactive and must not be counted: three rows, but planned is 2.
  site(sub_, server_.id, "u3", false);
  auto r = admin("POST", "/repair/RepairNginxVhosts?dry_run=true");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["name"], "RepairNginxVhosts");
  EXPECT_EQ(data["planned"], 2);
  EXPECT_EQ(data["written"], 0);
  // In a dry run the planned sites are booked as unchanged: 2 planned, 0 written, 2 unchanged.
  EXPECT_EQ(data["unchanged"], 2);
  EXPECT_TRUE(data["errors"].is_null());
  EXPECT_EQ(data["dry_run"], true);
  EXPECT_EQ(boost::json::serialize(data["diffs"]),
            R"j([{"entity":"u1 (u1.example)","reason":"vhost would be re-rendered from DB state"},)j"
            R"j({"entity":"u2 (u2.example)","reason":"vhost would be re-rendered from DB state"}])j");
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(RepairRoutesTest, OnlyTheExactValueTrueIsADryRun) {
  site(sub_, server_.id, "u1");
  size_t expected = 0;
  // Each of these spellings starts a real run. With one site, every pass adds one call, so the
  // running total goes 1, 2, 3, 4.
  for (std::string q : {"?dry_run=TRUE", "?dry_run=1", "?dry_run=", ""}) {
    auto r = admin("POST", "/repair/RepairNginxVhosts" + q);
    ASSERT_EQ(r.status, 200) << q << r.body;
    EXPECT_EQ(json_of(r)["data"].as_object()["dry_run"], false) << q;
    EXPECT_EQ(reconfigures().size(), ++expected) << q;
  }
}

TEST_F(RepairRoutesTest, ApplySendsOneReconfigurePerSite) {
  site(sub_, server_.id, "u1");
  site(sub_, server_.id, "u2");
  auto r = admin("POST", "/repair/RepairNginxVhosts");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["planned"], 2);
  EXPECT_EQ(data["written"], 2);
  EXPECT_EQ(data["unchanged"], 0);
  // Asked with contains() because operator[] on a mutable JSON object would insert a null under
  // the missing key.
  EXPECT_FALSE(data.contains("diffs"));
  auto calls = reconfigures();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v1/sites/u1/reconfigure");
  EXPECT_EQ(calls[1].path, "/api/v1/sites/u2/reconfigure");
  auto body = boost::json::parse(calls[0].body).as_object();
  EXPECT_EQ(body["domain"], "u1.example");
  EXPECT_EQ(body["document_root"], "/var/www/customers/u1/public");
}

TEST_F(RepairRoutesTest, EntityFailuresAreReportedAndTheRestGoesOn) {
  site(sub_, server_.id, "u1");
  site(sub_, server_.id, "u2");
  site(sub_, server_.id, "u3");
  site(sub_, server_.id, "u4");
  // The inactive server shares the live agent's URL, so a call made in spite of active = false
  // would be recorded and break the count at the end.
  auto dead = server({.name = "off", .hostname = "off.example", .agent_url = agent_.url(),
                      .agent_token = "tok", .active = false});
  // Without the username the entity label begins with a blank, which is why the lookup key below
  // is " (u1.example)".
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE linux_username = 'u1'"));
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE linux_username = 'u2'", {dead.id}));
  // A stored row that would reach the vhost file: refused, never sent.
  ASSERT_TRUE(pool().exec("UPDATE sites SET domain = 'u3.example;return 200' "
                          "WHERE linux_username = 'u3'"));
  agent_.on("PUT", "/api/v1/sites/u4/reconfigure", {.status = 500, .body = R"j({"error":"boom"})j"});
  // Both passes see the same rows, because neither writes to them. The dry pass sends no
  // reconfigure, so the single call expected at the end belongs to the second pass.
  for (bool dry : {true, false}) {
    auto r = admin("POST", std::string("/repair/RepairNginxVhosts") + (dry ? "?dry_run=true" : ""));
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json_of(r)["data"].as_object();
    // Rows come in the database's order.
    std::map<std::string, std::string> errors;
    for (auto& e : data["errors"].as_array())
      errors[text(e.as_object().at("entity"))] = text(e.as_object().at("message"));
    EXPECT_EQ(errors[" (u1.example)"], "site has no linux_username");
    EXPECT_EQ(errors["u2 (u2.example)"], "no agent for server " + std::to_string(dead.id));
    EXPECT_EQ(errors["u3 (u3.example;return 200)"], "refused domain: not a safe value");
    // Refused sites still count as planned. The dry run splits 4 into 3 errors and 1 unchanged;
    // the real run has 4 errors, since u4 fails only once the agent is asked.
    EXPECT_EQ(data["planned"], 4);
    if (dry) {
      EXPECT_EQ(errors.size(), 3u) << r.body;
      EXPECT_EQ(data["unchanged"], 1);
      EXPECT_EQ(data["diffs"].as_array().size(), 1u);
    } else {
      EXPECT_EQ(errors.size(), 4u) << r.body;
      EXPECT_TRUE(errors["u4 (u4.example)"].starts_with("agent ReconfigureSite: ")) << r.body;
      EXPECT_EQ(data["written"], 0);
      EXPECT_EQ(data["unchanged"], 0);
    }
  }
  auto calls = reconfigures();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/v1/sites/u4/reconfigure");
}

TEST_F(RepairRoutesTest, AnUnknownNameIsNotFound) {
  // Names match in full and by exact case, and "all2" must not be taken for the "all" route.
  for (std::string name : {"RepairTls", "repairnginxvhosts", "all2"}) {
    auto r = admin("POST", "/repair/" + name);
    EXPECT_EQ(r.body, R"j({"data":null,"error":"not_found","message":"Repairer nicht gefunden: )j" +
                          name + R"j("})j");
    EXPECT_EQ(r.status, 404);
  }
}

TEST_F(RepairRoutesTest, RunAllReportsEveryRepairerInOrder) {
  site(sub_, server_.id, "u1");
  site(sub_, server_.id, "u2");
  for (auto u : {"u1", "u2"})
    ASSERT_TRUE(pool().exec(
        "INSERT INTO domains (subscription_id, customer_id, site_id, name, status, ssl_enabled) "
        "SELECT subscription_id, customer_id, id, domain, 'active', true FROM sites "
        "WHERE linux_username = $1",
        {std::string(u)}));
  // Both domains have ssl_enabled set, but the agent lists a certificate for u2 only, so u1 must
  // be the one diff of RepairSSL.
  agent_.on("GET", "/api/v1/ssl/list", {.body = R"j({"data":[{"domain":"u2.example"}]})j"});
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_schedules (customer_id, backup_type, name, scope, frequency, target, "
      "active) VALUES ($1, 'customer', 'nightly', 'full', 'daily', 'local', true)",
      {customer_id_}));
  // A successful job with a snapshot id, against an agent that lists no snapshots, sets up the
  // contradiction that must end in a refusal to prune.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO backup_jobs (schedule_id, backup_type, type, status, snapshot_id, created_at) "
      "SELECT id, 'customer', 'backup', 'success', 'aaaa0001', now() FROM backup_schedules"));
  agent_.on("POST", "/api/v1/backup/u1/snapshots", {.body = R"j({"data":[]})j"});

  auto r = admin("POST", "/repair/all?dry_run=true");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["completed"], true);
  EXPECT_EQ(data["dry_run"], true);
  std::vector<std::string> names;
  // The map gives access by name but sorts its keys, so the order of the reports is kept apart in
  // names.
  std::map<std::string, boost::json::object> by_name;
  for (auto& rep : data["reports"].as_array()) {
    names.emplace_back(rep.as_object().at("name").as_string());
    by_name[names.back()] = rep.as_object();
  }
  EXPECT_EQ(names, kOrder);
  EXPECT_EQ(logs_.with_msg("repair: running").size(), 11u);
  EXPECT_EQ(boost::json::serialize(by_name["RepairSSL"]["diffs"]),
            R"j([{"entity":"u1.example","reason":"certificate missing on disk (ssl_enabled in DB) )j"
            R"j(→ would re-issue covering 1 name(s)"}])j");
  EXPECT_EQ(text(by_name["RepairBackupSnapshots"]["errors"].as_array()[0].as_object()["message"]),
            "snapshot listing came back empty while 1 active backup(s) exist — refusing to prune "
            "(treated as a repo-read problem, not real deletions)");
  // A dry run changes nothing on the servers.
  for (auto& c : agent_.calls()) {
    EXPECT_NE(c.method, "PUT") << c.path;
    EXPECT_NE(c.path, "/api/v1/ssl/obtain");
    if (c.path == "/api/v1/system/webroot-permissions") {
      EXPECT_NE(c.body.find("\"apply\":false"), std::string::npos);
    }
  }

  // A listing that fails is one error of the server and re-issues nothing.
  agent_.on("GET", "/api/v1/ssl/list", {.status = 500, .body = "{}"});
  auto applied = admin("POST", "/repair/RepairSSL");
  ASSERT_EQ(applied.status, 200) << applied.body;
  auto rep = json_of(applied)["data"].as_object();
  EXPECT_EQ(boost::json::serialize(rep["errors"]),
            R"j([{"entity":"server #)j" + std::to_string(server_.id) +
                R"j(","message":"list certificates: agent: request GET /api/v1/ssl/list returned HTTP 500: {}"}])j");
  EXPECT_FALSE(rep.contains("diffs"));
  // The agent's record still holds the calls of the dry run, so this covers both runs.
  for (auto& c : agent_.calls()) EXPECT_NE(c.path, "/api/v1/ssl/obtain");
}

TEST_F(RepairRoutesTest, AFailedSingleRunAnswers500WithoutAReport) {
  // A missing column makes the site query itself fail, which ends the run as a whole instead of
  // adding one entity error.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME COLUMN php_handler TO php_handler_gone"));
  auto r = admin("POST", "/repair/RepairApacheVhosts");
  // Renamed back before any check on the answer, so a failed assertion cannot leave the altered
  // table to later tests.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME COLUMN php_handler_gone TO php_handler"));
  EXPECT_EQ(r.status, 500);
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].is_null());
  EXPECT_EQ(o["message"], "Repair RepairApacheVhosts fehlgeschlagen (Infrastruktur-Fehler)");
  // What the database said is the log line's, never the answer's.
  EXPECT_EQ(o["error"], "database error") << r.body;
  const auto failed = logs_.with_msg("repair run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].at("error").as_string().starts_with("load apache-mode sites: "));
}

}  // namespace
}  // namespace zorvik::testing
