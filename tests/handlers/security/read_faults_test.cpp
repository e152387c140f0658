// A failed read of the malware routes is the route's 500: never a start
// beside a scan that is already running.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class SecurityReadFaultTest : public ReadFaultTest {};

TEST_F(SecurityReadFaultTest, TheReadsAScanStartDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web-1", "standalone");
  agent_.on("POST", "/api/v1/sites/web_1_abcd/malware-scan",
            {.body = R"({"data":{"status":"started"}})"});
  const auto pkg = h_.package({.extension_permissions = {R"({"perm_malware_scan":true})"}});
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, pkg);
  const auto site = h_.site(sub, web.id, "shop.example", "web_1_abcd");
  watched_.push_back("malware_scans");

  const std::string path = "/sites/" + std::to_string(site.id) + "/malware-scans";
  const Case admin_cases[] = {
      {"admin start: the running scans", "status IN ('pending', 'running')", "POST",
       "/api/v1/admin" + path, "", "malware: failed to count running scans"},
  };
  expect_each_fails(admin_cases, auth_);
  const Case customer_cases[] = {
      {"customer start: the running scans", "status IN ('pending', 'running')", "POST",
       "/api/v1" + path, "", "malware: failed to count running scans"},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
}

}  // namespace
}  // namespace zorvik::testing
