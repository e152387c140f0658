// A reseller's new subscription: the reads that decide whether it may be
// made fail as the route's 500, never as "not your customer" or a refused
// placement, with no row written.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/mail.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Both tests build a table of SQL fragment, request and expected error text and pass it to
// expect_each_fails. The set-up supplies web_, the server that the order names and that the
// deleted subscription sits on.
class ResellerSubscriptionReadFaultTest : public ReadFaultTest {
 protected:
  void SetUp() override {
    ReadFaultTest::SetUp();
    watched_.insert(watched_.end(), {"subscriptions", "customers"});
    web_ = agent_server(agent_, "web1", "web,dns");
    agent_.strict();
  }
  models::Server web_;
};

TEST_F(ResellerSubscriptionReadFaultTest, TheChecksOfANewSubscriptionFailAsTheRoute) {
  const auto reseller = h_.reseller();
  const auto cust = h_.customer(reseller.id);
  const auto package = h_.package();
  // The customer belongs to this reseller and the server is web_, so with working reads neither
  // check has a reason to refuse the order. The failed read is then the one cause left for the
  // 500.
  const std::string body = R"({"customer_id":)" + std::to_string(cust.id) +
                           R"(,"package_id":)" + std::to_string(package.id) +
                           R"(,"server_id":)" + std::to_string(web_.id) + "}";
  const Case cases[] = {
      {"reseller subscription: the customer is the reseller's", R"(FROM "customers")", "POST",
       "/api/v1/reseller/subscriptions", body, "reseller: failed to check the new subscription"},
      {"reseller subscription: the chosen server", "SELECT 1 FROM servers WHERE id", "POST",
       "/api/v1/reseller/subscriptions", body, "reseller: failed to check the new subscription"},
  };
  expect_each_fails(cases, bearer_of(reseller.user_id));
}

TEST_F(ResellerSubscriptionReadFaultTest, ADeletionReadsAllItsServersHoldBeforeAnyCall) {
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  // The link to web_ is written by SQL after the row is made, so that the deletion has a server
  // whose objects it must read.
  ASSERT_TRUE(
      pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, sub.id}));
  (void)h_.site(sub, web_.id, "gone.example", "web_1_gone");
  models::Mailbox box{.subscription_id = sub.id,
                      .customer_id = cust.id,
                      .email = "box@gone.example",
                      .domain = "gone.example",
                      .quota_mb = 100,
                      .active = true};
  ASSERT_TRUE(db::insert(pool(), box, {.as_given = {&models::Mailbox::active}}));
  watched_.insert(watched_.end(), {"sites", "databases", "mailboxes", "dns_zones", "ftp_accounts"});
  const std::string target = "/api/v1/admin/subscriptions/" + std::to_string(sub.id);
  // The six rows send the same DELETE and expect the same message; what differs is the SQL
  // fragment. Each one shows that this particular read is not taken for an empty list, which would
  // let the deletion go on and leave objects behind on the server.
  const Case cases[] = {
      {"subscription delete: its sites", "linux_username, domain, active FROM sites", "DELETE",
       target, "", "subscription delete: failed to read its objects"},
      {"subscription delete: its databases", "FROM databases WHERE subscription_id", "DELETE",
       target, "", "subscription delete: failed to read its objects"},
      {"subscription delete: its FTP accounts", "FROM ftp_accounts WHERE subscription_id",
       "DELETE", target, "", "subscription delete: failed to read its objects"},
      {"subscription delete: its mailboxes", "FROM mailboxes m LEFT JOIN domains", "DELETE", target,
       "", "subscription delete: failed to read its objects"},
      {"subscription delete: the mail gateway", "(roles LIKE $2 OR roles LIKE $3)", "DELETE",
       target, "", "subscription delete: failed to read its objects"},
      {"subscription delete: its zones", "FROM dns_zones WHERE subscription_id", "DELETE", target,
       "", "subscription delete: failed to read its objects"},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
