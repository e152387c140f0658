#pragma once
// The mail route tests' fixture: the assembled API, a customer with a
// subscription, its domains, and the calls stand-in mail servers saw.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/packages.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {

class MailTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE forwarders, catch_alls RESTART IDENTITY CASCADE"));
    pkg_ = h_.package();
    cust_ = h_.customer();
    sub_ = h_.subscription(cust_, pkg_);
    auth_cust_ = bearer_of(cust_.user_id);
  }

  // A domain row of the customer; mail_server_id 0 for none.
  models::Domain domain(std::string name, uint64_t mail_server_id = 0) {
    models::Domain d{.subscription_id = sub_.id,
                     .customer_id = cust_.id,
                     .name = std::move(name),
                     .status = "active",
                     .mail_enabled = true};
    if (mail_server_id) d.mail_server_id = mail_server_id;
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&models::Domain::mail_enabled}}));
    return d;
  }
  // One standalone server behind the stand-in, holding "post.example".
  models::Server single_layout(const StandInAgent& mail) {
    auto s = agent_server(mail, "mx1", "standalone");
    domain("post.example");
    return s;
  }
  // A gateway in front of the storage server of "split.example".
  void split_layout(const StandInAgent& gateway, const StandInAgent& storage) {
    agent_server(gateway, "gw1", "mail_gateway");
    domain("split.example", agent_server(storage, "store1", "mail_storage").id);
  }
  // "METHOD path body" of each call, without the certificate reconciles.
  static std::vector<std::string> seen(const StandInAgent& agent) {
    std::vector<std::string> out;
    for (const auto& c : calls(agent))
      if (c.path.find("/mail/sni") == std::string::npos)
        out.push_back(c.method + " " + c.path + (c.body.empty() ? "" : " " + c.body));
    return out;
  }
  void settle() { ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(10))); }

  Hosting h_{pool()};
  models::Package pkg_;
  models::Customer cust_;
  models::Subscription sub_;
  std::string auth_cust_;
};

}  // namespace zorvik::testing
