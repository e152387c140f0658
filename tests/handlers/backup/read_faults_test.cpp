// A failed read of the backup schedule routes is the route's 500: never a
// schedule stored beside another that holds the same repository.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class BackupReadFaultTest : public ReadFaultTest {};

TEST_F(BackupReadFaultTest, TheReadsAScheduleWriteDecidesByFailAsTheRoute) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  models::Package wanted{.perm_manage_backup = true};
  const auto pkg = h_.package(wanted);
  const auto cust = h_.customer();
  (void)h_.subscription(cust, pkg);
  const auto node = server({.name = "node1", .hostname = "node1.example", .agent_token = "t"});
  auto made = admin("POST", "/backup/schedules",
                    R"({"name":"kept","scope":"full","frequency":"weekly","scope_level":"server"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string kept = std::to_string(json_of(made)["data"].as_object()["id"].to_number<uint64_t>());

  const std::string daily = R"({"name":"nightly","scope":"full","frequency":"daily")";
  const std::string line = "repository conflict check: schedules unreadable";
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
  const Case customer_cases[] = {
      {"customer create", "id <> $", "POST", "/api/v1/backup/schedules", daily + "}", line},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
}

}  // namespace
}  // namespace zorvik::testing
