// A reseller's new subscription: the reads that decide whether it may be
// made fail as the route's 500, never as "not your customer" or a refused
// placement, with no row written.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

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

}  // namespace
}  // namespace zorvik::testing
