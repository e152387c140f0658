// The traffic worker's pass on a real database against stand-in agents:
// the day rows summed per subscription, the month's limit with each
// overuse policy, and a "block" that stops the sites on their agent.
#include "services/monitoring/traffic.h"

#include <gtest/gtest.h>

#include <atomic>

#include "db/pool.h"
#include "db/record.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using testing::AgentReply;
using testing::StandInAgent;

// A decimal million, for readable figures only. Limits are counted in kTrafficGiB, which is
// binary, so the two must not be mixed when a test works close to a limit.
constexpr int64_t kMB = 1000 * 1000;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
Time at(std::string_view rfc3339) { return *Time::parse_rfc3339(rfc3339); }

// The last case is 01:00 on 1 March at +02:00, which is 23:00 UTC on 29 February 2028. Both the
// day and the month must therefore come out as February's, leap day included.
TEST(TrafficCalendar, DayAndMonthInUTC) {
  struct Case {
    const char* now;
    const char* day;
    const char* month_start;
    const char* month_end;
  } cases[] = {
      {"2026-12-16T15:30:00.25Z", "2026-12-16T00:00:00Z", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"2026-12-31T23:59:59.999999Z", "2026-12-31T00:00:00Z", "2026-12-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z"},
      // An offset is a moment like any other; the day is UTC's.
      {"2028-03-01T01:00:00+02:00", "2028-02-29T00:00:00Z", "2028-02-01T00:00:00Z", "2028-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTCDayOf(at(c.now)).rfc3339(), c.day) << c.now;
    // The end is the first moment of the next month, not the last of this one, so December's end
    // lies in the next year and one month's end equals the next one's start.
    const UTCMonth m = UTCMonthOf(at(c.now));
    EXPECT_EQ(m.start.rfc3339(), c.month_start) << c.now;
    EXPECT_EQ(m.end.rfc3339(), c.month_end) << c.now;
  }
}

class TrafficWorkerTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE users, customers, servers, subscriptions, sites, packages, traffic_records "
        "RESTART IDENTITY CASCADE"));
    // The clock reads now_us_ each time it is asked, so set_now() also moves the time for services
    // that already exist.
    Clock clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }};
    svc_ = make_services(database().pool_ptr(), clock);
  }
  // The clock given to the services holds this fixture's pointer, so whatever the lifecycle runs
  // has to be stopped before the fixture goes away.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  // Numbers the servers web1, web2 and so on, so that each has its own name. Returns the new id,
  // or 0 after a failed insert, which is reported but does not stop the test.
  uint64_t add_server(const StandInAgent& a, bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active, created_at, "
        "updated_at) VALUES ($1, 'h', $2, 'token', 'standalone', $3, now(), now()) RETURNING id",
        {"web" + std::to_string(++servers_), a.url(), active});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // The agent answers these figures for the user.
  static void figures(StandInAgent& a, const std::string& user, int64_t in, int64_t out, int64_t req) {
    a.on("GET", "/api/v1/traffic/" + user,
         {.body = "{\"data\":{\"inbound_bytes\":" + std::to_string(in) + ",\"outbound_bytes\":" +
                  std::to_string(out) + ",\"requests\":" + std::to_string(req) + "}}"});
  }
  struct Day {
    int64_t in = -1, out = -1, req = -1;
    bool operator==(const Day&) const = default;
  };
  // The subscription's row of the day, -1 each when there is none.
  Day day_row(uint64_t sub, std::string_view day) {
    auto rows = pool().exec("SELECT inbound_bytes, outbound_bytes, requests FROM traffic_records "
                            "WHERE subscription_id = $1 AND date = $2",
                            {sub, at(day)});
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows || rows->empty()) return {};
    return {rows->get<int64_t>(0, 0), rows->get<int64_t>(0, 1), rows->get<int64_t>(0, 2)};
  }
  // The subscription must exist, as the lookup is dereferenced unchecked.
  std::string status_of(uint64_t sub) {
    return db::find<models::Subscription>(pool(), sub)->status;
  }
  // Sets only the outbound bytes, the figure the limit is measured against. A failed ASSERT_TRUE
  // here leaves this helper and marks the test as failed, but the caller goes on.
  void record(uint64_t sub, std::string_view day, int64_t outbound) {
    auto st = pool().exec("INSERT INTO traffic_records (subscription_id, date, outbound_bytes, created_at) "
                          "VALUES ($1, $2, $3, now())",
                          {sub, at(day), outbound});
    ASSERT_TRUE(st) << st.error().message();
  }
  void set_now(std::string_view t) { now_us_ = at(t).unix_micros(); }
  // "METHOD path" of the agent's calls since mark.
  static std::vector<std::string> since(const StandInAgent& a, size_t mark) {
    // The mark is the number of calls seen earlier, so a test takes a.calls().size() before the
    // step it wants to look at.
    std::vector<std::string> out;
    auto calls = a.calls();
    for (size_t i = mark; i < calls.size(); ++i) out.push_back(calls[i].method + " " + calls[i].path);
    return out;
  }

  // Declared above svc_, so it is destroyed after it and the services' clock never reads a dead
  // value. It is atomic because a started worker may read it from another thread.
  std::atomic<int64_t> now_us_{at("2026-12-16T10:00:00Z").unix_micros()};
  std::shared_ptr<Services> svc_;
  testing::Hosting h_{pool()};
  int servers_ = 0;
};

TEST_F(TrafficWorkerTest, SitesSumIntoOneDayRowThatLaterPassesOverwrite) {
  StandInAgent a;
  const uint64_t web = add_server(a);
  auto sub = h_.subscription(h_.customer(), h_.package());
  h_.site(sub, web, "one.example", "u_one");
  h_.site(sub, web, "two.example", "u_two");
  figures(a, "u_one", 1000, 10 * kMB, 70);
  figures(a, "u_two", 500, 5 * kMB, 30);
  TrafficWorker w(svc_);

  testing::LogCapture logs;
  w.runTrafficCollection(CallContext::background());
  // The two sites' figures are added: 1000 + 500 inbound, 10 + 5 million outbound and 70 + 30
  // requests.
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{1500, 15 * kMB, 100}));
  auto collected = logs.with_msg("traffic data collected");
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected[0].at("outbound_bytes").to_number<int64_t>(), 15 * kMB);
  EXPECT_EQ(collected[0].at("requests").to_number<int64_t>(), 100);

  // One agent fails later that day: the row holds the other's figures.
  set_now("2026-12-16T11:00:00Z");
  a.on("GET", "/api/v1/traffic/u_two", {.status = 500, .body = "busy"});
  figures(a, "u_one", 2000, 12 * kMB, 90);
  w.runTrafficCollection(CallContext::background());
  // The pass writes its own sum over the row, without adding to it or keeping the larger value:
  // outbound drops from 15 to 12 million, because u_two is missing from this pass.
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{2000, 12 * kMB, 90}));
  EXPECT_EQ(logs.with_msg("traffic worker: agent GetTraffic failed").size(), 1u);

  // Both fail: the row keeps the last pass that had an answer.
  a.on("GET", "/api/v1/traffic/u_one", {.status = 500, .body = "busy"});
  w.runTrafficCollection(CallContext::background());
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{2000, 12 * kMB, 90}));

  // After midnight UTC a new row starts; yesterday's stays.
  set_now("2026-12-17T00:30:00Z");
  figures(a, "u_one", 1, 2, 3);
  figures(a, "u_two", 4, 5, 6);
  w.runTrafficCollection(CallContext::background());
  // Two answers again, summed under the new date: 1 + 4, 2 + 5 and 3 + 6.
  EXPECT_EQ(day_row(sub.id, "2026-12-17T00:00:00Z"), (Day{5, 7, 9}));
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{2000, 12 * kMB, 90}));
  // Four passes over two days leave two rows, one for each subscription and day.
  EXPECT_EQ(db::count<models::TrafficRecord>(pool()).value_or(-1), 2);
}

// One site of six can be counted. The others each fail in a different way, and none of them may
// spoil the subscription's sum or stop the pass.
TEST_F(TrafficWorkerTest, SitesThatCannotBeAskedContributeNothing) {
  StandInAgent a, gone;
  const uint64_t web = add_server(a);
  const uint64_t off = add_server(gone, false);
  auto sub = h_.subscription(h_.customer(), h_.package());
  h_.site(sub, web, "counted.example", "u_counted");
  auto no_server = h_.site(sub, web, "none.example", "u_none");
  // The broken values are written by SQL after the site was created normally, as is done for the
  // user name below.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = 0 WHERE id = $1", {no_server.id}));
  auto inactive = h_.site(sub, off, "off.example", "u_off");
  auto odd = h_.site(sub, web, "odd.example", "u_odd");
  // The user name becomes part of the request path, where this one would climb out of
  // /api/v1/traffic/. It has to be refused before a request is sent; the check on the agent's
  // calls below looks for that.
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '../etc' WHERE id = $1", {odd.id}));
  auto stopped = h_.site(sub, web, "stopped.example", "u_stopped");
  ASSERT_TRUE(pool().exec("UPDATE sites SET active = false WHERE id = $1", {stopped.id}));
  // Negative figures would make the table refuse the whole row.
  auto negative = h_.site(sub, web, "neg.example", "u_neg");
  // One negative figure rejects the whole answer. Its 100 outbound bytes are dropped too, so the
  // day's outbound sum stays 20 and not 120.
  figures(a, "u_neg", -1, 100, 1);
  figures(a, "u_counted", 10, 20, 30);
  figures(a, "u_stopped", 1, 1, 1);

  testing::LogCapture logs;
  TrafficWorker(svc_).runTrafficCollection(CallContext::background());
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{10, 20, 30}));
  auto line = logs.with_msg("traffic worker: site has no server_id");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].at("site_id").to_number<uint64_t>(), no_server.id);
  line = logs.with_msg("traffic worker: resolve agent");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].at("site_id").to_number<uint64_t>(), inactive.id);
  EXPECT_EQ(line[0].at("server_id").to_number<uint64_t>(), off);
  line = logs.with_msg("traffic worker: agent GetTraffic failed");
  // The refused user name and the negative answer share one message, and are told apart by
  // site_id. They come in the order the sites were created.
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].at("site_id").to_number<uint64_t>(), odd.id);
  EXPECT_EQ(line[1].at("site_id").to_number<uint64_t>(), negative.id);
  // Neither the odd name nor the inactive server nor the stopped site
  // reached an agent.
  for (const auto& c : a.calls()) {
    EXPECT_NE(c.path, "/api/v1/traffic/u_stopped");
    EXPECT_EQ(c.path.find("etc"), std::string::npos) << c.path;
  }
  EXPECT_TRUE(gone.calls().empty());
}

TEST_F(TrafficWorkerTest, TheMonthsOutboundBytesAgainstEachPolicy) {
  constexpr int64_t kLimit = 10 * kTrafficGiB;  // 10,737,418,240
  // The defaults describe an active subscription that stays active and logs nothing, so a case
  // spells out only what differs from that.
  struct Case {
    const char* what;
    std::string policy;
    int64_t max_gb;
    int64_t this_month;  // outbound bytes, split over two days
    int64_t last_month;
    std::string status = "active";
    std::string status_after = "active";
    std::vector<std::string> lines = {};
  } cases[] = {
      {"at the limit", "block", 10, kLimit, 0},
      {"one byte over", "block", 10, kLimit + 1, 0, "active", "suspended",
       {"subscription suspended due to traffic overuse"}},
      {"last month does not count", "block", 10, 1, kLimit * 2},
      {"no limit", "block", 0, kLimit * 100, 0},
      {"notify", "notify", 10, kLimit + 1, 0, "active", "active",
       {"subscription traffic quota exceeded (notify policy)"}},
      {"allow", "allow", 10, kLimit + 1, 0},
      {"unknown policy", "shrug", 10, kLimit + 1, 0},
      {"suspended already", "block", 10, kLimit + 1, 0, "suspended", "suspended"},
      {"expired", "notify", 10, kLimit + 1, 0, "expired", "expired"},
      // The largest limit a package holds, in bytes, is far beyond int64.
      {"huge limit", "block", std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's subscription, so the enforcement pass and its log lines concern
    // this case alone.
    ASSERT_TRUE(pool().exec_script("TRUNCATE subscriptions, traffic_records RESTART IDENTITY CASCADE"));
    models::Package p{.max_traffic_gb = c.max_gb};
    p.overuse_policy = c.policy;
    auto sub = h_.subscription(h_.customer(), h_.package(p), c.status);
    // The usage is split so that neither day is over by itself. One byte over 10,737,418,240
    // becomes 5,368,709,120 and 5,368,709,121, and only their sum passes the limit.
    record(sub.id, "2026-12-01T00:00:00Z", c.this_month / 2);
    record(sub.id, "2026-12-15T00:00:00Z", c.this_month - c.this_month / 2);
    // The last day before the month starts, so a range that began one day too early would count
    // it.
    if (c.last_month) record(sub.id, "2026-11-30T00:00:00Z", c.last_month);
    testing::LogCapture logs;
    TrafficWorker(svc_).enforceTrafficLimits(CallContext::background());
    EXPECT_EQ(status_of(sub.id), c.status_after);
    // Compares the complete list of messages, so an unexpected line fails the case as well as a
    // missing one.
    EXPECT_EQ(logs.messages(), c.lines);
    for (const auto& line : logs.lines()) {
      auto o = boost::json::parse(line).as_object();
      EXPECT_EQ(o.at("subscription_id").to_number<uint64_t>(), sub.id);
      EXPECT_EQ(o.at("limit_gb").to_number<int64_t>(), c.max_gb);
      // The logged usage is a fraction in units of kTrafficGiB and covers this month only, so one
      // byte over shows as slightly more than 10, not as a rounded 10.
      EXPECT_DOUBLE_EQ(o.at("usage_gb").to_number<double>(), double(c.this_month) / double(kTrafficGiB));
    }
  }
}

// A "block" over the limit suspends the subscription and, by its package's
// suspended-site policy, its sites on the subscription's server.
TEST_F(TrafficWorkerTest, ABlockStopsTheSitesOnTheirAgent) {
  struct Case {
    std::string policy;
    std::vector<std::string> want;  // {u} for the site's user
  } cases[] = {
      {"disabled", {"POST /api/v1/sites/{u}_a/disable", "POST /api/v1/sites/{u}_b/disable"}},
      {"suspended_page", {"POST /api/v1/sites/{u}_a/suspend", "POST /api/v1/sites/{u}_b/suspend"}},
      {"active", {}},
  };
  StandInAgent a;
  const uint64_t web = add_server(a);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    models::Package p{.max_traffic_gb = 1};
    p.overuse_policy = "block";
    p.suspended_site_status = c.policy;
    auto sub = h_.subscription(h_.customer(), h_.package(p));
    // The calls that stop the sites go to the subscription's own server, so it is set here in
    // addition to the server each site is given.
    ASSERT_TRUE(db::update_id<models::Subscription>(pool(), sub.id, {{&models::Subscription::server_id, web}}));
    const std::string u = "s" + std::to_string(++n);
    h_.site(sub, web, u + "a.example", u + "_a");
    h_.site(sub, web, u + "b.example", u + "_b");
    // The second site is inactive and its traffic is not asked for, yet the expected calls include
    // it: a suspension covers all of the subscription's sites.
    ASSERT_TRUE(pool().exec("UPDATE sites SET active = false WHERE linux_username = $1", {u + "_b"}));
    // One byte over the package's limit of 1, all of it from the first site.
    figures(a, u + "_a", 0, kTrafficGiB + 1, 1);
    const size_t mark = a.calls().size();
    // This single call both stores the day's figures and enforces the limit on them, so the
    // suspension below happens in the same pass that measured the overuse.
    TrafficWorker(svc_).runTrafficCollection(CallContext::background());
    // Holds for all three policies. With "active" the subscription is suspended too, but no call
    // is sent and its sites keep running.
    EXPECT_EQ(status_of(sub.id), "suspended");
    std::vector<std::string> want;
    // Each entry is copied because replace() changes it in place. In the first case {u} becomes
    // s1, giving POST /api/v1/sites/s1_a/disable.
    for (std::string w : c.want) want.push_back(w.replace(w.find("{u}"), 3, u));
    // The earlier cases' sites are still counted; only this one is over.
    std::vector<std::string> got;
    for (auto& call : since(a, mark))
      if (!call.starts_with("GET /api/v1/traffic/")) got.push_back(call);
    EXPECT_EQ(got, want);
  }
  // The suspended subscriptions are not looked at again.
  const size_t mark = a.calls().size();
  TrafficWorker(svc_).enforceTrafficLimits(CallContext::background());
  EXPECT_EQ(since(a, mark), std::vector<std::string>{});
}

TEST_F(TrafficWorkerTest, StartsOnlyWithAResolverAndRunsAtOnce) {
  {
    // Services with a database and nothing else. Without an agent resolver the start is declined
    // with one log line and a null pointer, so callers have to expect null.
    auto bare = std::make_shared<Services>();
    bare->db = database().pool_ptr();
    testing::LogCapture logs;
    EXPECT_EQ(StartTrafficWorker(bare), nullptr);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"traffic worker: no agent resolver configured, skipping"});
  }
  StandInAgent a;
  const uint64_t web = add_server(a);
  auto sub = h_.subscription(h_.customer(), h_.package());
  h_.site(sub, web, "one.example", "u_one");
  figures(a, "u_one", 1, 2, 3);
  // Captures from before the start, so that the worker's first line cannot be missed.
  testing::LogCapture logs;
  worker::Component* w = StartTrafficWorker(svc_);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(logs.wait_for("traffic worker started"));
  // The first pass is due at start.
  ASSERT_TRUE(svc_->lifecycle->wait_settled(30s));
  // Only valid once the lifecycle has settled; read sooner, the first pass might not have written
  // the row yet.
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{1, 2, 3}));
  figures(a, "u_one", 4, 5, 6);
  // Runs one more pass and returns when it is done, so the new figures can be read straight away
  // without waiting.
  w->run_once(CallContext::background());
  EXPECT_EQ(day_row(sub.id, "2026-12-16T00:00:00Z"), (Day{4, 5, 6}));
}

}  // namespace
}  // namespace zorvik::services
