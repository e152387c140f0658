// The administrator dashboard's figures over HTTP: the database counts and
// the first active server's agent, answering, failing or holding its answer
// past the budget.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {


class DashboardKPIsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    server({.name = "web1", .hostname = "web1.example", .agent_url = agent_.url(),
            .agent_token = "tok", .active = true});
  }
  // The EXPECTs record a failure and let the function go on; a reply whose "data" is no object
  // then ends the test at as_object(), which throws.
  boost::json::object kpis() {
    auto r = admin("GET", "/dashboard/kpis");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), "OK");
    return o["data"].as_object();
  }
  // Inserted directly, with the status fixed at 'active', so only the alias and certificate flags
  // vary. A failed ASSERT leaves this helper alone; the calling test runs on.
  void domain(const models::Subscription& sub, std::string name, bool alias, bool ssl) {
    auto r = pool().exec(
        "INSERT INTO domains (subscription_id, customer_id, name, status, is_alias, ssl_enabled, "
        "created_at, updated_at) VALUES ($1, $2, $3, 'active', $4, $5, now(), now())",
        {sub.id, sub.customer_id, name, alias, ssl});
    ASSERT_TRUE(r) << r.error().message();
  }
  StandInAgent agent_;
  Hosting h_{pool()};
};

TEST_F(DashboardKPIsTest, DatabaseFigures) {
  // The agent fails throughout, so these figures can come only from the database.
  agent_.otherwise({.status = 500});
  auto d = kpis();
  // With no domains the percentage is 0, not a division by zero.
  EXPECT_EQ(boost::json::serialize(d["ssl_coverage"]),
            R"({"total_domains":0,"with_cert":0,"without_cert":0,"percent_covered":0})");
  EXPECT_EQ(boost::json::serialize(d["over_quota"]), R"({"count":0,"items":[]})");

  auto pkg = h_.package({.disk_quota_mb = 100});
  auto unlimited = h_.package({.disk_quota_mb = 0});
  auto cust = h_.customer();
  auto host = h_.subscription(cust, unlimited);
  // Three domains count, two of them with a certificate, and the alias does not: 2 * 100 / 3 is
  // 66.67, cut to 66.
  domain(host, "a.example", false, true);
  domain(host, "b.example", false, true);
  domain(host, "c.example", false, false);
  domain(host, "alias.example", true, true);
  ASSERT_TRUE(pool().exec("UPDATE customers SET first_name = '', last_name = 'Berg' WHERE id = $1",
                          {cust.id}));
  // Twelve over quota, excess 1 … 12; one suspended and one unlimited never count.
  for (int i = 1; i <= 12; ++i) {
    auto s = h_.subscription(cust, pkg);
    ASSERT_TRUE(pool().exec("UPDATE subscriptions SET disk_usage_mb = $2 WHERE id = $1",
                            {s.id, int64_t(100 + i)}));
  }
  for (auto s : {h_.subscription(cust, pkg, "suspended"), h_.subscription(cust, unlimited)})
    ASSERT_TRUE(pool().exec("UPDATE subscriptions SET disk_usage_mb = 500 WHERE id = $1", {s.id}));

  d = kpis();
  EXPECT_EQ(boost::json::serialize(d["ssl_coverage"]),
            R"({"total_domains":3,"with_cert":2,"without_cert":1,"percent_covered":66})");
  auto q = d["over_quota"].as_object();
  // The count covers all twelve while the list stops at eight, largest excess first: usage 112
  // down to 105.
  EXPECT_EQ(q["count"].as_int64(), 12);
  const auto& items = q["items"].as_array();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0].at("used_mb").as_int64(), 112);
  EXPECT_EQ(items[7].at("used_mb").as_int64(), 105);
  // An empty first name leaves no leading space.
  EXPECT_EQ(text(items[0].at("customer_name")), "Berg");
  EXPECT_EQ(items[0].at("limit_mb").as_int64(), 100);
}

TEST_F(DashboardKPIsTest, AgentFigures) {
  // The expected text is the mail queue object, a space and the fail2ban object. Bans are added up
  // over the jails, 2 + 1 = 3 in the first case. An empty list is an available 0, a failed call an
  // unavailable 0, and one figure failing leaves the other alone.
  struct Case {
    AgentReply queue, fail2ban;
    std::string want;
  } cases[] = {
      {{.body = R"({"data":[{"id":"A1"},{"id":"B2"}]})"},
       {.body = R"({"data":[{"jail":"sshd","currently_banned_ips":["1.2.3.4","5.6.7.8"]},)"
                R"({"jail":"postfix","currently_banned_ips":["9.9.9.9"]}]})"},
       R"({"total":2,"available":true} {"banned":3,"available":true})"},
      {{.body = R"({"data":[]})"},
       {.status = 500, .body = R"({"error":"boom"})"},
       R"({"total":0,"available":true} {"banned":0,"available":false})"},
      // Held past the 4 s budget: the figures are given up, not waited for.
      {{.delay = std::chrono::seconds(6)},
       {.delay = std::chrono::seconds(6)},
       R"({"total":0,"available":false} {"banned":0,"available":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    agent_.on("GET", "/api/v1/mail/queue", c.queue);
    agent_.on("GET", "/api/v1/system/fail2ban", c.fail2ban);
    auto d = kpis();
    EXPECT_EQ(boost::json::serialize(d["mail_queue"]) + " " + boost::json::serialize(d["fail2ban"]),
              c.want);
  }
}

TEST_F(DashboardKPIsTest, NoActiveServerAndNoAdministrator) {
  agent_.strict();
  // Without an active server there is nobody to ask: the figure is unavailable and the agent sees
  // no request.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  auto d = kpis();
  EXPECT_FALSE(d["mail_queue"].at("available").as_bool());
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  auto cust = h_.customer();
  EXPECT_EQ(as(bearer_of(cust.user_id), "GET", "/admin/dashboard/kpis").status, 403);
}

}  // namespace
}  // namespace zorvik::testing
