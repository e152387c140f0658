// A failed read of the malware and fail2ban routes is the route's 500:
// never a start beside a scan that is already running, a cancel that
// clears the row while the agent scans on, an empty whitelist or one
// pushed to the panel alone.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Adds nothing to ReadFaultTest; the separate name only gives these tests their own suite.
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
  // Each row holds a label, a fragment of the SQL statement meant to fail, the method, the path,
  // the body and the error message expected back.
  const Case admin_cases[] = {
      {"admin start: the running scans", "status IN ('pending', 'running')", "POST",
       "/api/v1/admin" + path, "", "malware: failed to count running scans"},
  };
  expect_each_fails(admin_cases, auth_);
  const Case customer_cases[] = {
      {"customer start: the running scans", "status IN ('pending', 'running')", "POST",
       "/api/v1" + path, "", "malware: failed to count running scans"},
  };
  // The same start is checked again on the customer route, this time with the site owner's own
  // token.
  expect_each_fails(customer_cases, bearer_of(cust.user_id));

  // The cancel URL and the agent route below both name scan 1, so this has to be the first row to
  // draw an id from malware_scans. It is stored after the start cases, which count running scans
  // themselves.
  ASSERT_TRUE(pool().exec("INSERT INTO malware_scans (site_id, subscription_id, server_id, status, "
                          "started_at) VALUES ($1, $2, $3, 'running', now())",
                          {site.id, sub.id, web.id}));
  // The agent would accept the cancel, so a failure can't be put down to an unanswered agent call.
  agent_.on("POST", "/api/v1/malware-scan/cancel/1", {});
  const Case cancel[] = {
      {"cancel: the scan's site", R"(FROM "sites")", "POST", "/api/v1/admin" + path + "/1/cancel",
       "", "malware: failed to read the site for cancel"},
  };
  expect_each_fails(cancel, auth_);
}

TEST_F(SecurityReadFaultTest, TheReadsOfTheFail2banWhitelistDecideByFailAsTheRoute) {
  (void)agent_server(agent_, "web-1", "standalone");
  agent_.on("POST", "/api/v1/fail2ban/whitelist", {});
  // With an address stored, a reply with an empty list would differ from what the panel really
  // holds.
  ASSERT_TRUE(services_->settings->set("fail2ban_whitelist", "198.51.100.4"));
  watched_.push_back("panel_settings");
  const Case cases[] = {
      {"whitelist: the stored list", "FROM panel_settings WHERE key", "GET",
       "/api/v1/admin/fail2ban/whitelist", "", "fail2ban whitelist: read setting failed"},
      {"whitelist change: the active servers", R"(FROM "servers")", "PUT",
       "/api/v1/admin/fail2ban/whitelist", R"({"ips":["203.0.113.7"]})",
       "fail2ban whitelist: failed to read active servers"},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
