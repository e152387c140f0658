// A failed read of the backup schedule routes is the route's 500: never a
// schedule stored beside another that holds the same repository, "schedule
// not found", "subscription not found", an empty list of databases or an
// audit row that names no jobs; nor a run that leaves out what it could not
// read, or a repository of another user.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/domains.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// The tests store their rows through working routes first and then hand a table of cases to
// expect_each_fails. A case gives a label, a fragment of the SQL of the read that is to fail, the
// request with its body, and the log message that belongs to this failure.
class BackupReadFaultTest : public ReadFaultTest {};

// Creates and updates decide by the same query, the search for another schedule on the same
// repository. One fragment and one log message therefore serve the four kinds of administrator's
// create, the update and the customer's create.
TEST_F(BackupReadFaultTest, TheReadsAScheduleWriteDecidesByFailAsTheRoute) {
  // CASCADE also empties the tables that refer to these two, and RESTART IDENTITY sets the id
  // sequences back. Rows of an earlier test can then neither conflict with the schedules made here
  // nor shift their ids.
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  models::Package wanted{.perm_manage_backup = true};
  const auto pkg = h_.package(wanted);
  const auto cust = h_.customer();
  (void)h_.subscription(cust, pkg);
  const auto node = server({.name = "node1", .hostname = "node1.example", .agent_token = "t"});
  // Stored while reads still work, because the update case needs the id of an existing schedule.
  // The helper takes the path without the /api/v1/admin prefix that the cases below spell out.
  auto made = admin("POST", "/backup/schedules",
                    R"({"name":"kept","scope":"full","frequency":"weekly","scope_level":"server"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string kept = std::to_string(json_of(made)["data"].as_object()["id"].to_number<uint64_t>());

  // The object has no closing brace yet: each create case appends its own fields and the brace.
  // The customer create appends the brace alone and so names no customer.
  const std::string daily = R"({"name":"nightly","scope":"full","frequency":"daily")";
  const std::string line = "repository conflict check: schedules unreadable";
  // The fragment is the condition that keeps a schedule from conflicting with itself. It is part
  // of the query for a create too, although no stored row is being rewritten there.
  const Case admin_cases[] = {
      {"admin create: a customer's", "id <> $", "POST", "/api/v1/admin/backup/schedules",
       daily + R"(,"customer_id":)" + std::to_string(cust.id) + "}", line},
      {"admin create: a server-wide", "id <> $", "POST", "/api/v1/admin/backup/schedules",
       daily + R"(,"scope_level":"server"})", line},
      {"admin create: the panel's", "id <> $", "POST", "/api/v1/admin/backup/schedules",
       daily + R"(,"backup_type":"panel","scope_level":"server"})", line},
      {"admin create: a node's", "id <> $", "POST", "/api/v1/admin/backup/schedules",
       daily + R"(,"backup_type":"node","customer_id":)" + std::to_string(cust.id) +
           R"(,"node_server_id":)" + std::to_string(node.id) + "}",
       line},
      {"admin update", "id <> $", "PUT", "/api/v1/admin/backup/schedules/" + kept,
       R"({"name":"kept","scope":"full","frequency":"daily","scope_level":"server","active":true})",
       line},
  };
  expect_each_fails(admin_cases, auth_);
  // The customer's route has no /admin in its path and is called with the customer's own token;
  // the package of the subscription made above carries perm_manage_backup.
  const Case customer_cases[] = {
      {"customer create", "id <> $", "POST", "/api/v1/backup/schedules", daily + "}", line},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
}

// The update and the live-databases routes do more than one read, so they have a case for each.
// The later read is reached because the earlier one has a different SQL text and still succeeds.
TEST_F(BackupReadFaultTest, TheReadsOfAScheduleRouteAreNeverItsAbsence) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  // The agent of the schedules answers no list of databases: the panel's
  // list is read after it.
  StandInAgent lister;
  (void)agent_server(lister, "web1", "standalone");
  models::Package wanted{.perm_manage_backup = true};
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  auto made = admin("POST", "/backup/schedules",
                    R"({"name":"own","scope":"full","frequency":"daily","customer_id":)" +
                        std::to_string(cust.id) + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(json_of(made)["data"].as_object()["id"].to_number<uint64_t>());
  // The sequences were restarted, so a job with id 1 exists for the delete case, whose body names
  // the ids 1 and 2.
  ASSERT_TRUE(pool().exec("INSERT INTO backup_jobs (schedule_id, type, status, created_at) "
                          "VALUES ($1, 'backup', 'failed', now())",
                          {json_of(made)["data"].as_object()["id"].to_number<uint64_t>()}));
  watched_.push_back("backup_jobs");
  const std::string one = "/api/v1/admin/backup/schedules/" + id;
  // Fragments follow the spelling of the query itself: the table name is quoted here, while the
  // panel's list is read with a bare FROM databases.
  const std::string schedule = R"(FROM "backup_schedules")";
  const std::string lookup = "backup schedule lookup failed";
  // The two updates differ in their bodies: the one with a subscription_id is the one that leads
  // to the read of the subscription.
  const Case admin_cases[] = {
      {"update: the schedule", schedule, "PUT", one,
       R"({"name":"own","scope":"full","frequency":"weekly"})", lookup},
      {"delete: the schedule", schedule, "DELETE", one, "", lookup},
      {"update: the named subscription", R"(FROM "subscriptions")", "PUT", one,
       R"({"name":"own","scope":"full","frequency":"weekly","active":false,"subscription_id":)" +
           std::to_string(sub.id) + "}",
       "backup schedule: subscription lookup failed"},
      {"live databases: the schedule", schedule, "GET", one + "/live-databases", "", lookup},
      {"live databases: the panel's list", "SELECT name FROM databases", "GET",
       one + "/live-databases", "", "live-databases: panel list failed"},
      {"delete jobs: the ids that exist", "SELECT id FROM backup_jobs WHERE id = ANY", "DELETE",
       "/api/v1/admin/backup/jobs", R"({"ids":[1,2]})", "failed to read backup job ids"},
  };
  expect_each_fails(admin_cases, auth_);
  // The same two reads through the customer's route, with the same log messages as for the
  // administrator.
  const Case customer_cases[] = {
      {"live databases: the schedule", schedule, "GET",
       "/api/v1/backup/schedules/" + id + "/live-databases", "", lookup},
      {"live databases: the panel's list", "SELECT name FROM databases", "GET",
       "/api/v1/backup/schedules/" + id + "/live-databases", "", "live-databases: panel list failed"},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
}

// A run collects the agent user, the databases and the domains in separate reads and logs a
// failure of each under one message. If one failure passed for an empty result, the backup would
// lack that part without saying so.
TEST_F(BackupReadFaultTest, TheReadsOfARunDecideByFailAsTheRoute) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  const auto web = agent_server(agent_, "web1", "standalone");
  // The agent would accept a run, so a 500 in these cases comes from the read and not from the
  // agent.
  agent_.on("POST", "/api/v1/backup/run", {});
  models::Package wanted{.perm_manage_backup = true};
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "b.example", "web_b");
  (void)h_.domain(site);
  auto made = admin("POST", "/backup/schedules",
                    R"({"name":"own","scope":"full","frequency":"daily","customer_id":)" +
                        std::to_string(cust.id) + "}");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(json_of(made)["data"].as_object()["id"].to_number<uint64_t>());
  watched_.push_back("backup_jobs");
  // Shared by the run and the snapshot listing, which log the failure of this lookup under
  // different messages.
  const std::string first_site = "SELECT linux_username FROM sites WHERE customer_id";
  const std::string databases = R"(FROM "databases")";
  const std::string domains = R"(FROM "domains")";
  const std::string run = "/api/v1/admin/backup/schedules/" + id + "/trigger";
  const std::string site_backup = "/api/v1/admin/backup/sites/" + std::to_string(site.id) + "/backup";
  // Asks for databases as well as files, so that the databases case has a read that can fail. With
  // schedule 1 the body is {"schedule_id":1,"files":true,"databases":true}.
  const std::string chosen = R"({"schedule_id":)" + id + R"(,"files":true,"databases":true})";
  const Case cases[] = {
      {"run: the agent user", first_site, "POST", run, "", "backup trigger: content failed"},
      {"run: the databases", databases, "POST", run, "", "backup trigger: content failed"},
      {"run: the domains", domains, "POST", run, "", "backup trigger: content failed"},
      {"site backup: the site", R"(FROM "sites")", "POST", site_backup, chosen,
       "backup site lookup failed"},
      {"site backup: the schedule", R"(FROM "backup_schedules")", "POST", site_backup, chosen,
       "backup schedule lookup failed"},
      {"site backup: the databases", databases, "POST", site_backup, chosen,
       "site backup: content failed"},
      {"snapshots: the agent user", first_site, "GET",
       "/api/v1/admin/backup/schedules/" + id + "/snapshots?refresh=1", "",
       "backup repository: agent user lookup failed"},
  };
  expect_each_fails(cases, auth_);
}

TEST_F(BackupReadFaultTest, TheCountsOfAReconcileAreNeverZeroByFailure) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  // The listing comes first, from an agent of its own: the fault is in the
  // counts around the reconcile.
  StandInAgent lister;
  (void)agent_server(lister, "web1", "standalone");
  lister.on("POST", "/api/v1/backup/server/snapshots", {.body = R"({"data":[]})"});
  auto made = admin("POST", "/backup/schedules",
                    R"({"name":"wide","scope":"full","frequency":"daily","scope_level":"server"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const uint64_t sid = json_of(made)["data"].as_object()["id"].to_number<uint64_t>();
  // A successful job whose snapshot is not in the agent's empty list gives the reconcile a row to
  // deal with.
  ASSERT_TRUE(pool().exec("INSERT INTO backup_jobs (schedule_id, type, status, snapshot_id, "
                          "created_at) VALUES ($1, 'backup', 'success', 'abc123', now())",
                          {sid}));
  watched_.push_back("backup_jobs");
  const std::string reconcile = "/api/v1/admin/backup/schedules/" + std::to_string(sid) + "/reconcile";
  // The fragment stops at the column name, before its condition, so it matches a count of pruned
  // rows as well as one of rows not pruned.
  const std::string count = "SELECT count(*) FROM backup_jobs WHERE schedule_id = $1 AND pruned_at";
  const Case cases[] = {
      {"reconcile: the rows before", count, "POST", reconcile, "",
       "backup: counting snapshot rows failed"},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
