// The traffic routes through the assembled API: the current UTC month's
// day rows with their totals and the package's limit, and who may read
// which subscription.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "db/record.h"
#include "services/monitoring/traffic.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

// Writes daily traffic rows around the bounds of the current month and checks which of them the
// routes list and add up, and for whom. The rows go straight into the table, and the month's
// bounds come from the same helper family as the service. Three ways in are covered: an admin
// names any subscription, a reseller only one of its customers', and a customer names none and
// gets one chosen. The remaining tests look in the log for the start of the traffic worker, with
// and without demo mode.
class TrafficRoutesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE traffic_records RESTART IDENTITY CASCADE"));
    // Taken from the real clock, so expected dates are derived from month_ and never written out.
    // start is the first day of the month, end already the first day of the next.
    month_ = services::UTCMonthOf(Time::now());
  }
  // One row for one subscription and day. Tests give in, out and req different values where they
  // need to tell the columns apart.
  void record(uint64_t sub, Time day, int64_t in, int64_t out, int64_t req) {
    auto st = pool().exec(
        "INSERT INTO traffic_records (subscription_id, date, inbound_bytes, outbound_bytes, "
        "requests, created_at) VALUES ($1, $2, $3, $4, $5, now())",
        {sub, day, in, out, req});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Takes negative numbers too: -1 from the month's start is the last day of the month before.
  static Time plus_days(Time t, int d) { return t + std::chrono::hours(24 * d); }
  // The first ten characters of an RFC 3339 time are its date, such as 2026-12-16.
  static std::string date_of(Time t) { return t.rfc3339().substr(0, 10); }

  Hosting h_{pool()};
  services::UTCMonth month_;
};

TEST_F(TrafficRoutesTest, TheMonthsRowsTotalsAndLimit) {
  auto sub = h_.subscription(h_.customer(), h_.package({.max_traffic_gb = 50}));
  // Inserted before the row of the first day, so the answer has to sort by date to match. The
  // totals are 1 + 10 = 11 inbound, 100 + 200 = 300 outbound and 2 + 3 = 5 requests.
  record(sub.id, plus_days(month_.start, 1), 10, 200, 3);
  record(sub.id, month_.start, 1, 100, 2);
  // The last day of the month before, and the first of the next: neither
  // listed nor counted.
  record(sub.id, plus_days(month_.start, -1), 1000, 1000, 1000);
  // month_.end must be left out, so the range includes its start and excludes its end. A row of
  // 1000 slipping in would be plain in the totals.
  record(sub.id, month_.end, 1000, 1000, 1000);
  auto other = h_.subscription(h_.customer(), h_.package());
  // Another subscription on the same day, to show that the sums are not taken over the whole
  // table.
  record(other.id, month_.start, 7, 7, 7);

  auto r = admin("GET", "/subscriptions/" + std::to_string(sub.id) + "/traffic");
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value want = {
      {"data",
       {{"records",
         boost::json::array{
             {{"date", date_of(month_.start)}, {"inbound_bytes", 1}, {"outbound_bytes", 100}, {"requests", 2}},
             {{"date", date_of(plus_days(month_.start, 1))}, {"inbound_bytes", 10}, {"outbound_bytes", 200},
              {"requests", 3}}}},
        {"total_inbound", 11},
        {"total_outbound", 300},
        {"total_requests", 5},
        {"max_traffic_gb", 50}}},
      {"error", nullptr},
      {"message", "OK"}};
  EXPECT_EQ(boost::json::parse(r.body), want);
  // Keys in the order of the answer record.
  EXPECT_LT(r.body.find("\"records\""), r.body.find("\"total_inbound\""));
  // Comparing parsed objects ignores the order of keys, so the order is checked on the raw text.
  EXPECT_LT(r.body.find("\"total_requests\""), r.body.find("\"max_traffic_gb\""));

  // No rows yet this month: an empty list, and the limit still shown.
  auto fresh = h_.subscription(h_.customer(), h_.package({.max_traffic_gb = 5}));
  r = admin("GET", "/subscriptions/" + std::to_string(fresh.id) + "/traffic");
  EXPECT_EQ(r.body,
            R"({"data":{"records":[],"total_inbound":0,"total_outbound":0,"total_requests":0,"max_traffic_gb":5},"error":null,"message":"OK"})");
  // An id without a subscription is not looked up.
  r = admin("GET", "/subscriptions/999999/traffic");
  // The admin route answers with zeros and a limit of 0 here, not with 404. Only an id that is no
  // positive integer is refused.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["max_traffic_gb"], 0);
  EXPECT_EQ(head(admin("GET", "/subscriptions/abc/traffic")), "400 invalid id | ID must be a positive integer");
}

TEST_F(TrafficRoutesTest, AResellerReadsOnlyItsCustomers) {
  auto reseller = h_.reseller();
  auto other_reseller = h_.reseller();
  auto pkg = h_.package({.max_traffic_gb = 3});
  auto own = h_.subscription(h_.customer(reseller.id), pkg);
  auto foreign = h_.subscription(h_.customer(other_reseller.id), pkg);
  // A customer without any reseller, who must be as closed to this login as one of another
  // reseller.
  auto direct = h_.subscription(h_.customer(), pkg);
  record(own.id, month_.start, 1, 2, 3);
  record(foreign.id, month_.start, 4, 5, 6);
  const std::string auth = bearer_of(reseller.user_id);
  const auto path = [](uint64_t id) { return "/reseller/subscriptions/" + std::to_string(id) + "/traffic"; };

  auto r = as(auth, "GET", path(own.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["total_outbound"], 2);
  EXPECT_EQ(json_of(r)["data"].as_object()["max_traffic_gb"], 3);
  EXPECT_EQ(head(as(auth, "GET", path(foreign.id))), "403 not your customer | Zugriff verweigert");
  EXPECT_EQ(head(as(auth, "GET", path(direct.id))), "403 not your customer | Zugriff verweigert");
  // Unlike a foreign subscription, an unknown id gives 404.
  EXPECT_EQ(head(as(auth, "GET", path(999999))), "404 not found | Subscription nicht gefunden");
  EXPECT_EQ(head(as(auth, "GET", "/reseller/subscriptions/x/traffic")),
            "400 invalid id | ID must be a positive integer");
  // A reseller login without its reseller row.
  Identity id(pool());
  auto bare = id.user({.role = "reseller"});
  ASSERT_TRUE(bare);
  // The missing reseller row is reported as such, before the question of whose customer it is.
  EXPECT_EQ(head(as(bearer_of(bare->id), "GET", path(own.id))), "403 not a reseller | Zugriff verweigert");
}

TEST_F(TrafficRoutesTest, ACustomerReadsTheFirstActiveSubscription) {
  auto cust = h_.customer();
  auto pkg = h_.package({.max_traffic_gb = 9});
  // Created first and so given the lowest id: passing over it shows that the status is looked at
  // and not just the order.
  auto suspended = h_.subscription(cust, pkg, "suspended");
  auto first = h_.subscription(cust, pkg);
  auto second = h_.subscription(cust, pkg);
  record(suspended.id, month_.start, 1, 1, 1);
  record(first.id, month_.start, 2, 20, 200);
  record(second.id, month_.start, 3, 30, 300);
  auto r = as(bearer_of(cust.user_id), "GET", "/traffic");
  ASSERT_EQ(r.status, 200) << r.body;
  // The three outbound values 1, 20 and 30 tell which subscription was chosen. The second active
  // one is neither picked nor added.
  EXPECT_EQ(json_of(r)["data"].as_object()["total_outbound"], 20);

  auto idle = h_.customer();
  // An expired subscription does not count as active, so this customer has a profile but nothing
  // to show.
  h_.subscription(idle, pkg, "expired");
  EXPECT_EQ(head(as(bearer_of(idle.user_id), "GET", "/traffic")),
            "404 no_subscription | Keine aktive Subscription vorhanden");
  // This login has no customer profile, which gives a different 404 from the customer without an
  // active subscription. The call below carries no login at all and gets 401.
  EXPECT_EQ(head(as(auth_, "GET", "/traffic")), "404 customer profile not found | Kein Kundenprofil gefunden");
  EXPECT_EQ(call("GET", "/api/v1/traffic").status, 401);
}

TEST_F(TrafficRoutesTest, TheWorkerRunsOutsideDemoMode) {
  EXPECT_EQ(logs_.with_msg("traffic worker started").size(), 1u);
}

class TrafficDemoTest : public FleetTest {
 protected:
  // Set before SetUp runs, so that it already holds when the API and its workers are brought up.
  TrafficDemoTest() { demo_mode_ = true; }
};

TEST_F(TrafficDemoTest, NoWorkerInDemoMode) {
  EXPECT_TRUE(logs_.with_msg("traffic worker started").empty());
}

}  // namespace
}  // namespace zorvik::testing
