// The repairers that compare the database with what the servers hold
// (ghost sites, web-root permissions, backup snapshots, orphans) against
// stand-in agents.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "support/fleet_fixture.h"
#include "repair/report_lines.h"
#include "models/hosting.h"
#include "repair/backup_snapshots.h"
#include "repair/orphans.h"
#include "repair/site_checks.h"
#include "services/backup/backup_requests.h"

namespace zorvik::testing {
namespace {

class ServerRepairersTest : public FleetTest {
 protected:
  // The base is set up first, as the pool is used right after it. The server row must exist before
  // the subscription, which is created with its id.
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE backup_schedules, backup_jobs, domain_aliases, subdomains RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web");
    sub_ = subscription(web_.id);
  }
  // Copies the recorded calls to one path in the order they arrived, so a test can count the
  // requests of a run and compare their bodies by index.
  std::vector<AgentCall> calls_to(const StandInAgent& a, std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : a.calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  // Looks the id up by user name, because the reports and action URLs contain it. A second site
  // with the same user would fail the expectation; a failed query gives 0.
  uint64_t site_id_of(std::string_view user) {
    auto rows = pool().exec("SELECT id FROM sites WHERE linux_username = $1", {std::string(user)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }

  StandInAgent agent_;
  models::Server web_;
  uint64_t sub_ = 0;
};

// Seven sites are planned: u1 and u2 on the first server and five on the inactive one; the
// inactive site u3 is not counted. The unreachable server is one error, however many sites it has,
// so unchanged is 7 - 1 ghost - 1 error = 5.
TEST_F(ServerRepairersTest, GhostSitesAreListedWithTheirDeleteActionInBothModes) {
  site(sub_, web_.id, "u1");
  site(sub_, web_.id, "u2");
  site(sub_, web_.id, "u3", false);
  auto off = server({.name = "off", .hostname = "off.example", .agent_url = agent_.url(),
                     .agent_token = "tok", .active = false});
  for (auto u : {"o1", "o2", "o3", "o4", "o5"}) site(sub_, off.id, u);
  agent_.on("POST", "/api/v1/system/site-presence",
            {.body = R"j({"data":{"present":["u1"],"missing":["u2"]}})j"});
  repair::RepairGhostSites ghosts(services_->db, services_->resolver);
  const uint64_t u2 = site_id_of("u2");
  // The repairer only reports, so written stays 0 in apply mode as well. Deleting is left to the
  // action that each entry carries.
  for (bool dry : {true, false}) {
    auto r = ghosts.Run(CallContext::background(), dry);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->planned, 7);
    EXPECT_EQ(r->written, 0);
    EXPECT_EQ(r->unchanged, 5);
    EXPECT_EQ(lines(*r),
              (std::vector<std::string>{
                  "u2 (u2.example) — site #" + std::to_string(u2) +
                      " | DB-Row vorhanden, aber kein Linux-User und kein Home-Dir auf dem Server",
                  "error server #" + std::to_string(off.id) + " | agent not reachable"}));
    EXPECT_EQ(json::encode(r->diffs[0].action),
              R"j({"label_key":"repairSystem.actions.deleteGhostSite","method":"DELETE","url":"/admin/sites/)j" +
                  std::to_string(u2) +
                  R"j(?force=true","confirm":"repairSystem.actions.deleteGhostSiteConfirm"})j");
  }
  auto calls = calls_to(agent_, "/api/v1/system/site-presence");
  // Two runs make two calls. The inactive server has the same agent URL, so a question sent for it
  // would make the count four.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"j({"usernames":["u1","u2"]})j");
  EXPECT_EQ(logs_.with_msg("repair complete").back()["ghosts"], 1);
}

// The question is asked once for all users of a server, so its failure is one error and not one
// per site. Of the two planned sites, 2 - 0 ghosts - 1 error = 1 is left as unchanged.
TEST_F(ServerRepairersTest, AFailedPresenceQuestionIsOneServerError) {
  site(sub_, web_.id, "u1");
  site(sub_, web_.id, "u2");
  agent_.on("POST", "/api/v1/system/site-presence", {.status = 500, .body = R"j({"error":"x"})j"});
  auto r = repair::RepairGhostSites(services_->db, services_->resolver)
               .Run(CallContext::background(), true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->diffs.empty());
  ASSERT_EQ(r->error_count(), 1u);
  EXPECT_EQ((*r->errors)[0].entity, "server #" + std::to_string(web_.id));
  EXPECT_EQ((*r->errors)[0].message,
            "agent: request POST /api/v1/system/site-presence returned HTTP 500: {\"error\":\"x\"}");
  EXPECT_EQ(r->unchanged, 1);
}

TEST_F(ServerRepairersTest, PermissionsAreCheckedInDryRunAndFixedInApplyMode) {
  for (auto u : {"u1", "u2", "u3", "u4"}) site(sub_, web_.id, u);
  // A stored name that could reach a chmod on the server is never sent.
  site(sub_, web_.id, "bad");
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '../etc' WHERE linux_username = 'bad'"));
  // The same answer serves both runs, whatever "apply" says. That is why the two reports are
  // equal, and why only the request bodies below tell the modes apart. It covers a wrong site that
  // was not fixed, one that was, and one whose fix failed; u4 is not mentioned and so counts as in
  // order.
  agent_.on("POST", "/api/v1/system/webroot-permissions",
            {.body = R"j({"data":{"wrong":[{"username":"u1","reason":"mode 0777","fixed":false},)j"
                     R"j({"username":"u2","reason":"owner root","fixed":true},)j"
                     R"j({"username":"u3","reason":"mode 0700","fixed":false,"error":"chmod failed"}]}})j"});
  repair::RepairWebspacePermissions perms(services_->db, services_->resolver);
  auto dry = perms.Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  auto applied = perms.Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  for (const auto* r : {&*dry, &*applied}) {
    // The five sites split into one reported (u1), one written (u2), two errors (../etc and u3)
    // and one unchanged (u4). The refused name still counts as planned.
    EXPECT_EQ(r->planned, 5);
    EXPECT_EQ(r->written, 1);
    EXPECT_EQ(r->unchanged, 1);  // u4
    EXPECT_EQ(lines(*r), (std::vector<std::string>{
                             "u1 | mode 0777", "error ../etc | refused linux_username: not a safe value",
                             "error u3 | chmod failed"}));
  }
  auto calls = calls_to(agent_, "/api/v1/system/webroot-permissions");
  ASSERT_EQ(calls.size(), 2u);
  // The refused name is missing from both bodies, in the dry run too, while the other four users
  // are still sent.
  EXPECT_EQ(calls[0].body, R"j({"usernames":["u1","u2","u3","u4"],"apply":false})j");
  EXPECT_EQ(calls[1].body, R"j({"usernames":["u1","u2","u3","u4"],"apply":true})j");
}

class BackupSnapshotRepairTest : public ServerRepairersTest {
 protected:
  // Adds the customer's site after the base has made the server and the subscription. Its user u1
  // is the name in the agent path that the listings below are registered for.
  void SetUp() override {
    ServerRepairersTest::SetUp();
    site(sub_, web_.id, "u1");
  }
  uint64_t schedule(std::string name, std::optional<uint64_t> customer_id) {
    models::BackupSchedule s{.customer_id = customer_id,
                             .backup_type = "customer",
                             .name = std::move(name),
                             .scope = "full",
                             .frequency = "daily",
                             .target = "local",
                             .active = true};
    EXPECT_TRUE(db::insert(pool(), s));
    return s.id;
  }
  // Inserts the row by SQL with just the columns the repairer's choice depends on: type, status
  // and snapshot id. pruned_at is left unset, so each job starts as not pruned.
  uint64_t job(uint64_t schedule_id, std::string type, std::string status, std::string snapshot) {
    auto rows = pool().exec(
        "INSERT INTO backup_jobs (schedule_id, backup_type, type, status, snapshot_id, created_at) "
        "VALUES ($1, 'customer', $2, $3, $4, now()) RETURNING id",
        {schedule_id, type, status, snapshot});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // Reads the row anew, so it sees what a run really stored. A row that is gone reads as not
  // pruned.
  bool pruned(uint64_t id) {
    auto j = db::find<models::BackupJob>(pool(), id);
    return j && j->pruned_at.has_value();
  }
  // Builds the agent's answer with one object per snapshot id. An empty list gives "data":[], a
  // successful but empty listing, which is a different case from a failed request.
  static AgentReply listing(std::vector<std::string> ids) {
    boost::json::array a;
    for (auto& id : ids) a.push_back(boost::json::object{{"id", id}, {"time", "2026-12-15T01:00:00Z"}});
    return {.body = boost::json::serialize(boost::json::object{{"data", a}})};
  }
  repair::RepairBackupSnapshots repairer() {
    return repair::RepairBackupSnapshots(
        services_->db, services_->resolver,
        services::MakeBackupCredFunc(services_->db, services_->settings, test_secret_key(),
                                     std::string(kTestJwtSecret)));
  }
};

// Of the five jobs, three count as live backups: the two successful ones and the one whose pruning
// failed. The failed backup and the restore are left alone although the listing lacks their ids.
// With only aaaa0001 listed, two rows are stale.
TEST_F(BackupSnapshotRepairTest, StaleRowsAreMarkedAndAnEmptyListingMarksNothing) {
  const uint64_t a = schedule("a", customer_id_);
  const uint64_t live = job(a, "backup", "success", "aaaa0001");
  const uint64_t gone = job(a, "backup", "success", "aaaa0002");
  const uint64_t gone_pf = job(a, "backup", "prune_failed", "aaaa0003");
  const uint64_t failed = job(a, "backup", "failed", "aaaa0004");
  const uint64_t restore = job(a, "restore", "success", "aaaa0005");
  agent_.on("POST", "/api/v1/backup/u1/snapshots", listing({"aaaa0001"}));
  auto r = repairer();

  auto dry = r.Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(lines(*dry),
            (std::vector<std::string>{"schedule " + std::to_string(a) + " (a) | would mark 2 rows as pruned"}));
  // The counts are of schedules and not of rows: one schedule with two stale rows is one unchanged
  // in the dry run and one written in apply mode.
  EXPECT_EQ(dry->unchanged, 1);
  for (auto id : {live, gone, gone_pf, failed, restore}) EXPECT_FALSE(pruned(id));

  auto applied = r.Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->written, 1);
  EXPECT_EQ(applied->unchanged, 0);
  EXPECT_FALSE(pruned(live));
  EXPECT_TRUE(pruned(gone));
  EXPECT_TRUE(pruned(gone_pf));
  EXPECT_FALSE(pruned(failed));
  EXPECT_FALSE(pruned(restore));
  auto line = logs_.with_msg("backup snapshot repair");
  // Two runs have passed but just one line was logged, so the dry run writes none.
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["pruned"], 2);
  EXPECT_EQ(line[0]["live"], 1);
  auto body = boost::json::parse(calls_to(agent_, "/api/v1/backup/u1/snapshots")[0].body).as_object();
  EXPECT_EQ(body["customer_id"], customer_id_);
  EXPECT_EQ(body["target"], "local");
  EXPECT_FALSE(text(body["restic_password"]).empty());

  // The repository reads back empty while two rows name snapshots.
  agent_.on("POST", "/api/v1/backup/u1/snapshots", listing({}));
  // Clears the marks of the run above, so that the row "gone" counts as an active backup again.
  // The delete then keeps only "live" and "gone", which gives the 2 in the expected message.
  ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET pruned_at = NULL"));
  ASSERT_TRUE(pool().exec("DELETE FROM backup_jobs WHERE id <> ALL($1)",
                          {std::vector<int64_t>{int64_t(live), int64_t(gone)}}));
  auto guarded = r.Run(CallContext::background(), false);
  ASSERT_TRUE(guarded);
  EXPECT_EQ(lines(*guarded),
            (std::vector<std::string>{
                "error schedule " + std::to_string(a) +
                " (a) | snapshot listing came back empty while 2 active backup(s) exist — refusing "
                "to prune (treated as a repo-read problem, not real deletions)"}));
  EXPECT_FALSE(pruned(live));
  EXPECT_FALSE(pruned(gone));

  // Nothing left that names a snapshot: an empty listing is no problem.
  ASSERT_TRUE(pool().exec("DELETE FROM backup_jobs"));
  auto empty = r.Run(CallContext::background(), false);
  ASSERT_TRUE(empty);
  // The guard depends on rows that would be lost, not on the empty listing alone: with no job left
  // the schedule is simply unchanged.
  EXPECT_EQ(empty->error_count(), 0u);
  EXPECT_EQ(empty->unchanged, 1);
}

// The site is moved to the second server. The first one would answer with a listing that has
// neither snapshot, so asking it would mark both rows instead of one; the check for no calls there
// settles it.
TEST_F(BackupSnapshotRepairTest, TheRepositoryIsReadOnTheServerOfTheSchedulesSite) {
  // The first web server holds no repository of this customer.
  StandInAgent other;
  auto node = agent_server(other, "web2", "web");
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1", {node.id}));
  const uint64_t a = schedule("a", customer_id_);
  const uint64_t gone = job(a, "backup", "success", "aaaa0002");
  job(a, "backup", "success", "aaaa0001");
  other.on("POST", "/api/v1/backup/u1/snapshots", listing({"aaaa0001"}));
  agent_.on("POST", "/api/v1/backup/u1/snapshots", listing({"ffff0000"}));
  auto r = repairer().Run(CallContext::background(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->written, 1);
  EXPECT_TRUE(pruned(gone));
  EXPECT_TRUE(calls_to(agent_, "/api/v1/backup/u1/snapshots").empty());

  // A failed listing or a schedule without its customer is the schedule's error.
  other.on("POST", "/api/v1/backup/u1/snapshots", {.status = 500, .body = "{}"});
  // Customer 999 does not exist, so this schedule fails before a listing can be asked for.
  // Schedule a fails on its own listing, and neither error keeps the other from being reported.
  const uint64_t b = schedule("b", 999);
  auto failed = repairer().Run(CallContext::background(), false);
  ASSERT_TRUE(failed);
  auto l = lines(*failed);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("error schedule " + std::to_string(a) +
                               " (a) | agent list snapshots: agent: request POST"))
      << l[0];
  // Compares only the part up to the bar, as the wording behind it is not this test's concern.
  EXPECT_EQ(l[1].substr(0, l[1].find('|')), "error schedule " + std::to_string(b) + " (b) ");
}

// Adds nothing to its base; the separate name groups the orphan tests.
class OrphanRepairTest : public ServerRepairersTest {};

TEST_F(OrphanRepairTest, OrphansOfEveryServerWithTheirCleanUpActions) {
  site(sub_, web_.id, "u1");
  site(sub_, web_.id, "u2", false);
  // The name is stored with capitals and a closing dot on purpose. The request below must carry
  // both this spelling and the plain one, since a vhost known under either is no orphan.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, name, status) VALUES ($1, $2, "
      "'Shop.Example.', 'active')",
      {sub_, customer_id_}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
      "SELECT id, $1, $2, 'alias.example' FROM domains LIMIT 1",
      {sub_, customer_id_}));
  RefusingPort refusing;
  // This server is active but its port refuses connections, so it is scanned and fails, unlike an
  // inactive one.
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = true});
  // The answer has zz before aa, and the report keeps that order instead of sorting.
  agent_.on("POST", "/api/v1/system/orphans",
            {.body = R"j({"data":[{"username":"zz","has_user":true},)j"
                     R"j({"username":"aa","has_dir":true,"dir_mode":"0755","dir_owner":"aa:aa"}]})j"});
  agent_.on("POST", "/api/v1/system/apache-orphans",
            {.body = R"j({"data":[{"domain":"old.example","available_path":"/a/old.conf",)j"
                     R"j("enabled":true,"size_bytes":10}]})j"});
  repair::RepairOrphans orphans(services_->db, services_->resolver);
  auto dry = orphans.Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  auto applied = orphans.Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  for (const auto* r : {&*dry, &*applied}) {
    // Here the counts are of servers: two planned, one error, one unchanged. The orphans found do
    // not lower unchanged. Nothing is written in apply mode either, as the clean-up is left to the
    // actions.
    EXPECT_EQ(r->planned, 2);
    EXPECT_EQ(r->written, 0);
    EXPECT_EQ(r->unchanged, 1);
    auto l = lines(*r);
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "zz @ web1.example | linux-user");
    EXPECT_EQ(l[1], "aa @ web1.example | dir 0755 aa:aa");
    EXPECT_EQ(l[2], "apache: old.example @ web1.example | stale apache vhost /a/old.conf (enabled, 10 bytes)");
    EXPECT_TRUE(l[3].starts_with("error down.example (#" + std::to_string(down.id) + ") | ")) << l[3];
  }
  // The server id goes into the payload with the name, because the same user name may be an orphan
  // on one server and in use on another.
  EXPECT_EQ(json::encode(applied->diffs[0].action),
            R"j({"label_key":"repairSystem.actions.cleanupOrphan","method":"POST","url":"/admin/system/orphans/cleanup",)j"
            R"j("payload":{"server_id":)j" + std::to_string(web_.id) +
                R"j(,"username":"zz"},"confirm":"repairSystem.actions.cleanupOrphanConfirm"})j");
  EXPECT_EQ(json::encode(applied->diffs[2].action),
            R"j({"label_key":"repairSystem.actions.cleanupApacheOrphan","method":"POST","url":"/admin/system/apache-orphans/cleanup",)j"
            R"j("payload":{"domain":"old.example","server_id":)j" + std::to_string(web_.id) +
                R"j(},"confirm":"repairSystem.actions.cleanupApacheOrphanConfirm"})j");
  // Users of inactive sites are known too; names also in their plain spelling.
  auto user_call = calls_to(agent_, "/api/v1/system/orphans");
  ASSERT_FALSE(user_call.empty());
  EXPECT_EQ(user_call[0].body, R"j({"known_usernames":["u1","u2"]})j");
  auto domains = boost::json::parse(calls_to(agent_, "/api/v1/system/apache-orphans")[0].body)
                     .as_object()["known_domains"];
  // The list is sorted by bytes, so the capital S comes before all small letters. It joins the
  // domain in both spellings, the alias and the domains of the sites, the inactive one included.
  EXPECT_EQ(boost::json::serialize(domains),
            R"j(["Shop.Example.","alias.example","shop.example","u1.example","u2.example"])j");
  auto done = logs_.with_msg("repair complete").back();
  // The unreachable server counts as scanned as well. The three orphans are two users and one
  // vhost.
  EXPECT_EQ(done["servers_scanned"], 2);
  EXPECT_EQ(done["orphans_found"], 3);
  EXPECT_EQ(done["errors"], 1);
}

// The two scans of a server are judged apart: a failed user scan is an error of the report, as
// above, while a failed vhost scan leaves the user orphans standing and the error count at 0. The
// entry for x1 has nothing but its name, hence "stale metadata".
TEST_F(OrphanRepairTest, AFailedApacheScanIsOnlyLogged) {
  agent_.on("POST", "/api/v1/system/orphans", {.body = R"j({"data":[{"username":"x1"}]})j"});
  agent_.on("POST", "/api/v1/system/apache-orphans", {.status = 500, .body = "{}"});
  auto r = repair::RepairOrphans(services_->db, services_->resolver).Run(CallContext::background(), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error_count(), 0u);
  EXPECT_EQ(r->unchanged, 1);
  EXPECT_EQ(lines(*r), (std::vector<std::string>{"x1 @ web1.example | stale metadata"}));
  auto warn = logs_.with_msg("apache orphan scan failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["server_id"], web_.id);
}

}  // namespace
}  // namespace zorvik::testing
