// The customer's security posture: the weighted score, the route against
// stand-in agents (unreachable servers and sites never fail it), and the
// daily sweep with its snapshots, the 20-hour rule and the cap of 90.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "handlers/sites/security_posture.h"
#include "handlers/sites/site_handler.h"
#include "models/security.h"
#include "sites_fixture.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::PostureLayers;
using models::SecurityPostureSnapshot;

// Checks the score arithmetic on hand-built layer maps, then drives the route, the sweep and its
// worker against an agent whose answers each test chooses. The answers sit in a map keyed by Linux
// user, and a user without an entry gets an agent error. Time stands still at now_ until a test
// moves it, which makes snapshot ages exact. Requests go through the assembled API, while sweeps
// are called on a handler the fixture builds from the same services, so both work on the same
// tables.
constexpr std::string_view kPosturePath = "/api/v1/system/site-security-posture";

// Every layer, less the ones named.
std::string layers_json(std::initializer_list<std::string_view> missing, std::string_view mode) {
  std::string out = "{";
  for (const auto& l : handlers::kPostureLayers) {
    const bool off = std::find(missing.begin(), missing.end(), l.code) != missing.end();
    // Each layer leaves a trailing comma, which is valid JSON only because apparmor_mode always
    // follows the last one.
    out += "\"" + std::string(l.code) + "\":" + (off ? "false" : "true") + ",";
  }
  return out + "\"apparmor_mode\":\"" + std::string(mode) + "\"}";
}

// Holds the clock, the agent's answers and the handler whose sweep is tested. A test calls
// answer_for before it asks for a posture, and moves now_ forward to make a new snapshot due.
class PostureTest : public SitesTest {
 protected:
  // The lambda reads now_ at each call, so assigning now_ is enough to move time. It is installed
  // in the constructor and so is in place before SetUp runs.
  PostureTest() { clock_.wall = [this] { return now_; }; }
  void SetUp() override {
    SitesTest::SetUp();
    // Leftover snapshots would count for the 20-hour rule and the green run, so each test starts
    // with an empty table.
    ASSERT_TRUE(pool().exec_script("TRUNCATE security_posture_snapshots RESTART IDENTITY"));
    handler_ = std::make_shared<handlers::SiteHandler>(services_);
    // The agent answers by the Linux user in the body.
    agent_.handle([this](const AgentCall& call) -> AgentReply {
      // Other agent routes get a default reply; only the posture question depends on the map.
      if (call.path != kPosturePath) return {};
      auto user = std::string(boost::json::parse(call.body).at("username").as_string());
      // The reply is made on another thread than the test's, which may be changing answers_
      // through answer_for.
      std::lock_guard lock(mu_);
      auto it = answers_.find(user);
      // The handler counts a site with this reply as unreachable, not as a site with a score of 0.
      if (it == answers_.end()) return {.status = 500, .body = R"({"error":"no such user"})"};
      return {.body = "{\"data\":" + it->second + "}"};
    });
  }
  void answer_for(std::string user, std::string layers) {
    std::lock_guard lock(mu_);
    answers_[std::move(user)] = std::move(layers);
  }
  // Counts from the start of the test, so a check on a single sweep has to compare with the number
  // taken before it.
  size_t posture_calls() { return calls("POST", kPosturePath).size(); }
  // Newest first; the id decides between rows of the same instant. A failed read is reported and
  // gives an empty list.
  std::vector<SecurityPostureSnapshot> snapshots(uint64_t customer_id) {
    auto rows = db::list(pool(), db::Query<SecurityPostureSnapshot>()
                                     .where_eq(&SecurityPostureSnapshot::customer_id, customer_id)
                                     .order_by(&SecurityPostureSnapshot::created_at, true)
                                     .order_by(&SecurityPostureSnapshot::id, true));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<SecurityPostureSnapshot>{};
  }
  // Writes a snapshot past the sweep, so that a test can choose its age and score freely.
  void snapshot_at(uint64_t customer_id, Time at, int64_t score, bool green) {
    SecurityPostureSnapshot s{.customer_id = customer_id, .created_at = at, .score = score,
                              .all_green = green, .sites_evaluated = 1, .sites_total = 1};
    auto st = db::insert(pool(), s);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Runs the pass on the calling thread: its snapshots can be read as soon as it returns.
  void sweep() { handler_->runSecurityPostureSweep(CallContext::background()); }

  // 2026-12-16T14:03:09Z
  Time now_ = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  // The worker test resets this pointer to end the handler's life, so no other lasting copy may be
  // kept here.
  std::shared_ptr<handlers::SiteHandler> handler_;
  // Guards answers_.
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

// The weights add up to 20: five critical layers at 3, two warnings at 2 and one info at 1. The
// score is the passed weight as a percentage, so losing slice_limits gives 19 of 20, which is 95.
TEST(PostureScore, WeightsFollowTheSeverities) {
  const auto all_but = [](std::initializer_list<std::string_view> off) {
    // Puts every layer in the map, the named ones as false. That differs from a layer that is
    // absent, which is tried further down.
    PostureLayers m;
    for (const auto& l : handlers::kPostureLayers)
      m[std::string(l.code)] = std::find(off.begin(), off.end(), l.code) == off.end();
    return m;
  };
  EXPECT_EQ(handlers::postureScore(all_but({})), 100);
  EXPECT_EQ(handlers::postureScore(all_but({"slice_limits"})), 95);
  EXPECT_EQ(handlers::postureScore(all_but({"tmp_isolated"})), 90);
  // The losses are 2, 2 and 1, which leaves 15 of 20.
  EXPECT_EQ(handlers::postureScore(all_but({"tmp_isolated", "apparmor_loaded", "slice_limits"})), 75);
  EXPECT_EQ(handlers::postureScore(all_but({"fpm_pool", "open_basedir", "disable_functions",
                                            "ffi_disabled", "webroot_perms", "tmp_isolated",
                                            "apparmor_loaded", "slice_limits"})),
            0);
  // A layer missing from the map counts as failed; the divisor stays 20, so an empty map is 0 and
  // no division by zero.
  EXPECT_EQ(handlers::postureScore({}), 0);
  // 12 of 20 is 60; 1 of 20 is 5: every score is a multiple of 5.
  EXPECT_EQ(handlers::postureScore({{"fpm_pool", true}, {"slice_limits", true}, {"tmp_isolated", true},
                                    {"open_basedir", true}, {"ffi_disabled", true}}),
            60);
  // A code outside kPostureLayers adds neither to the passed weight nor to the total.
  EXPECT_EQ(handlers::postureScore({{"slice_limits", true}, {"unknown", true}}), 5);
  int64_t total = 0;
  // Ties the expected percentages above to the table: a new layer or another weight changes the
  // divisor and fails here.
  for (const auto& l : handlers::kPostureLayers) total += handlers::postureWeight(l.severity);
  EXPECT_EQ(total, 20);
}

// greenRunDays takes the snapshots newest first, follows them up to the first one that is not
// green, and returns the age in whole days of the last green one reached.
TEST(PostureScore, GreenRunCountsFromItsOldestSnapshot) {
  const Time now = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  // The extra hour keeps each age clear of the day's edge: three days ago is 73 hours, which
  // rounds down to 3.
  const auto snap = [&](int64_t days_ago, bool green) {
    return SecurityPostureSnapshot{.created_at = now + Time::Micros(-24h * days_ago - 1h),
                                   .all_green = green};
  };
  EXPECT_EQ(handlers::greenRunDays({}, now), 0);
  // The newest snapshot is not green, so the run is over before the green one behind it is looked
  // at.
  EXPECT_EQ(handlers::greenRunDays({snap(0, false), snap(1, true)}, now), 0);
  // green, green, not green, green: counted from the second.
  EXPECT_EQ(handlers::greenRunDays({snap(0, true), snap(3, true), snap(4, false), snap(9, true)}, now), 3);
  EXPECT_EQ(handlers::greenRunDays({snap(0, true), snap(2, true)}, now), 2);
  // A snapshot from the future, as after a clock change, gives 0 and not a negative number.
  EXPECT_EQ(handlers::greenRunDays({{.created_at = now + 1h, .all_green = true}}, now), 0);
}

TEST_F(PostureTest, RouteScoresTheReachableSitesOnly) {
  // Its address belongs to a server that is marked active but accepts no connection.
  RefusingPort refusing;
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = true});
  auto o = owner();
  // b is stored before a and gets the lower id; the reply lists a first, which shows that sites
  // are ordered by domain and not by id.
  stored_site(o, "b.example", "u_b");
  stored_site(o, "a.example", "u_a");
  stored_site(o, "c.example", "u_c");  // the agent fails for this one
  Site off1 = stored_site(o, "d.example", "u_d");
  Site off2 = stored_site(o, "e.example", "u_e");
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = ANY($2)",
                          {down.id, std::vector<int64_t>{int64_t(off1.id), int64_t(off2.id)}}));
  // This sixth site is in neither sites_total nor unreachable: the reply says 5 and 3, the latter
  // being c, d and e.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) VALUES ($1, $2, $3, '', 'nouser.example', "
      "'x', true, now(), now())",
      {o.sub.id, o.customer.id, web_.id}));
  answer_for("u_a", layers_json({"slice_limits"}, "enforce"));
  answer_for("u_b", layers_json({"tmp_isolated"}, "complain"));

  auto r = as(o.auth, "GET", "/my/security-posture");
  ASSERT_EQ(r.status, 200) << r.body;
  // The score is the mean of the evaluated sites, (95 + 90) / 2 = 92.5, rounded to 93. The layer
  // totals are 2 for the same reason, and enforce beside complain makes the common mode mixed. The
  // whole body is compared, so the order of the keys counts too.
  EXPECT_EQ(
      r.body,
      R"({"data":{"score":93,"sites_evaluated":2,"sites_total":5,"unreachable":3,"apparmor_mode":"mixed",)"
      R"("all_green_days":0,"layers":[)"
      R"({"code":"fpm_pool","severity":"critical","passed":2,"total":2},)"
      R"({"code":"open_basedir","severity":"critical","passed":2,"total":2},)"
      R"({"code":"disable_functions","severity":"critical","passed":2,"total":2},)"
      R"({"code":"ffi_disabled","severity":"critical","passed":2,"total":2},)"
      R"({"code":"webroot_perms","severity":"critical","passed":2,"total":2},)"
      R"({"code":"tmp_isolated","severity":"warning","passed":1,"total":2},)"
      R"({"code":"apparmor_loaded","severity":"warning","passed":2,"total":2},)"
      R"({"code":"slice_limits","severity":"info","passed":1,"total":2}],"sites":[)"
      R"({"site_id":2,"domain":"a.example","score":95,"apparmor_mode":"enforce","layers":{)"
      R"("apparmor_loaded":true,"disable_functions":true,"ffi_disabled":true,"fpm_pool":true,)"
      R"("open_basedir":true,"slice_limits":false,"tmp_isolated":true,"webroot_perms":true}},)"
      R"({"site_id":1,"domain":"b.example","score":90,"apparmor_mode":"complain","layers":{)"
      R"("apparmor_loaded":true,"disable_functions":true,"ffi_disabled":true,"fpm_pool":true,)"
      R"("open_basedir":true,"slice_limits":true,"tmp_isolated":false,"webroot_perms":true}}]},)"
      R"("error":null,"message":"OK"})");
  EXPECT_EQ(posture_calls(), 3u);  // a, b, c; the down server's sites are never asked

  answer_for("u_c", layers_json({}, "enforce"));
  answer_for("u_b", layers_json({}, ""));
  auto data = json_of(as(o.auth, "GET", "/my/security-posture"))["data"].as_object();
  EXPECT_EQ(text(data["apparmor_mode"]), "enforce");
  // 295 / 3 is 98.33, rounded down this time.
  EXPECT_EQ(data["score"].as_int64(), 98);  // (95 + 100 + 100) / 3
  // The second site by domain is b. It has no mode of its own, and that does not turn the common
  // mode into mixed.
  EXPECT_FALSE(data["sites"].as_array()[1].as_object().contains("apparmor_mode"));
}

// With nothing to evaluate the score is 0, not 100, yet the list of layers is complete and the
// list of sites is an empty array, not null. A user without a customer profile gets a 404 from
// both routes.
TEST_F(PostureTest, RouteWithoutSitesOrCustomer) {
  auto o = owner();
  auto r = as(o.auth, "GET", "/my/security-posture");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(data["score"].as_int64(), 0);
  EXPECT_EQ(data["sites_total"].as_int64(), 0);
  EXPECT_EQ(data["unreachable"].as_int64(), 0);
  EXPECT_FALSE(data.contains("apparmor_mode"));
  EXPECT_EQ(data["layers"].as_array().size(), 8u);
  for (const auto& l : data["layers"].as_array()) {
    EXPECT_EQ(l.at("passed").as_int64(), 0);
    EXPECT_EQ(l.at("total").as_int64(), 0);
  }
  EXPECT_EQ(boost::json::serialize(data["sites"]), "[]");
  EXPECT_EQ(as(o.auth, "GET", "/my/security-posture/history").body,
            R"({"data":[],"error":null,"message":"OK"})");
  for (std::string path : {"/my/security-posture", "/my/security-posture/history"})
    expect_fail(as(auth_, "GET", path), 404, "no_customer", "Kein Kundenprofil");
}

TEST_F(PostureTest, SweepWritesOneSnapshotPerCustomerADay) {
  RefusingPort refusing;
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = true});
  // Three customers for the three outcomes: every site reached, one of two reached, and none
  // reached.
  auto green = owner();
  stored_site(green, "g.example", "u_g");
  auto partly = owner();
  stored_site(partly, "p.example", "u_p");
  Site lost = stored_site(partly, "q.example", "u_q");
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = $2", {down.id, lost.id}));
  auto silent = owner();
  stored_site(silent, "s.example", "u_s");  // the agent fails: no snapshot
  answer_for("u_g", layers_json({}, "enforce"));
  answer_for("u_p", layers_json({}, "enforce"));

  sweep();
  auto g = snapshots(green.customer.id);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].score, 100);
  EXPECT_TRUE(g[0].all_green);
  EXPECT_EQ(g[0].created_at, now_);
  auto p = snapshots(partly.customer.id);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].score, 100);
  // The score of 100 covers the reached site alone, so all_green asks for more than a full score:
  // no site may be missing.
  EXPECT_FALSE(p[0].all_green);  // a site was unreachable
  EXPECT_EQ(p[0].sites_evaluated, 1);
  EXPECT_EQ(p[0].sites_total, 2);
  EXPECT_TRUE(snapshots(silent.customer.id).empty());
  auto done = logs_.with_msg("posture snapshot: sweep complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["written"].as_int64(), 2);
  EXPECT_EQ(done[0]["customers"].as_int64(), 3);

  // Within 20 hours only the customer without a snapshot is asked again.
  const size_t asked = posture_calls();
  // One second short of 20 hours. The one new question is for the customer that got no snapshot;
  // the partly reached customer has one and is not tried again.
  now_ = now_ + Time::Micros(20h - 1s);
  sweep();
  EXPECT_EQ(posture_calls(), asked + 1);
  EXPECT_EQ(snapshots(green.customer.id).size(), 1u);
  // Now exactly 20 hours have passed, and that is enough for a new snapshot.
  now_ = now_ + Time::Micros(1s);
  sweep();
  EXPECT_EQ(snapshots(green.customer.id).size(), 2u);
  EXPECT_EQ(snapshots(partly.customer.id).size(), 2u);

  // The green run: two days of green snapshots behind the newest one.
  auto data = json_of(as(green.auth, "GET", "/my/security-posture"))["data"].as_object();
  // The oldest green snapshot is 20 hours old, less than a day. After another 48 hours it is 68
  // hours old, which makes 2 whole days.
  EXPECT_EQ(data["all_green_days"].as_int64(), 0);
  now_ = now_ + Time::Micros(48h);
  data = json_of(as(green.auth, "GET", "/my/security-posture"))["data"].as_object();
  EXPECT_EQ(data["all_green_days"].as_int64(), 2);
}

TEST_F(PostureTest, SweepKeepsTheNewestNinetyAndTheHistoryShowsThirty) {
  auto o = owner();
  stored_site(o, "g.example", "u_g");
  answer_for("u_g", layers_json({"slice_limits"}, ""));
  // The score doubles as the row's number: 0 is 95 days old and 94 is one day old, old enough for
  // the sweep to add its own.
  for (int i = 0; i < 95; ++i)
    snapshot_at(o.customer.id, now_ + Time::Micros(-24h * (95 - i)), i, i % 2 == 0);
  sweep();
  auto rows = snapshots(o.customer.id);
  // 95 rows and the new one make 96, so the six oldest have to go.
  ASSERT_EQ(rows.size(), 90u);
  EXPECT_EQ(rows.front().score, 95);  // the new one
  EXPECT_EQ(rows.back().score, 6);    // 0 … 5 went

  auto r = as(o.auth, "GET", "/my/security-posture/history");
  ASSERT_EQ(r.status, 200) << r.body;
  auto points = json_of(r)["data"].as_array();
  ASSERT_EQ(points.size(), 30u);
  // The history takes the newest 30 and returns them oldest first, hence 66 up to 95.
  EXPECT_EQ(points.front().at("score").as_int64(), 66);
  EXPECT_EQ(points.back().at("score").as_int64(), 95);
  EXPECT_EQ(boost::json::serialize(points.back()),
            R"({"score":95,"all_green":false,"created_at":")" + now_.rfc3339() + R"("})");
  EXPECT_EQ(points[28].at("created_at").as_string(), (now_ + Time::Micros(-24h)).rfc3339());
}

// 450 customers of one site each, three batches: the statements grow with
// the batches, each customer gets the snapshot of its own site, and a
// sweep within 20 hours writes nothing.
TEST_F(PostureTest, SweepWorksInBatchesOfCustomers) {
  constexpr int kCustomers = 450;
  Owner o = owner();
  for (int i = 0; i < kCustomers; ++i) {
    // The customer changes from site to site while the subscription stays the first one's. After
    // the loop o holds the last customer, whose snapshot is looked at near the end.
    if (i > 0) o.customer = h_.customer();
    const std::string user = "u_c" + std::to_string(i);
    stored_site(o, "c" + std::to_string(i) + ".example", user);
    if (i % 3 == 0)
      answer_for(user, layers_json({"slice_limits"}, ""));
    else
      answer_for(user, layers_json({}, ""));
  }
  struct Statement {
    std::string_view text;
    int64_t first, second;  // calls in the first sweep and in the next
  };
  // The first two statements find the customers and their latest snapshots, so each sweep needs
  // them. The other three do work for customers that are due, and in the second sweep there are
  // none.
  const Statement stmts[] = {
      {"SELECT DISTINCT customer_id FROM sites", 3, 3},
      {"SELECT DISTINCT ON (customer_id) customer_id, created_at", 3, 3},
      {"customer_id = ANY($1)) AND (linux_username", 3, 0},
      {"INSERT INTO security_posture_snapshots", 3, 0},
      {"DELETE FROM security_posture_snapshots", 3, 0},
  };
  for (bool first : {true, false}) {
    std::vector<int64_t> before;
    // The statistics outlast a single test, so only the difference over a sweep says anything. The
    // -1 marks statistics that could not be read.
    for (const auto& st : stmts) before.push_back(StatementCalls(pool(), st.text).value_or(-1));
    ASSERT_NE(before.front(), -1)
        << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
    sweep();
    for (size_t i = 0; i < std::size(stmts); ++i)
      EXPECT_EQ(StatementCalls(pool(), stmts[i].text).value_or(-1) - before[i],
                first ? stmts[i].first : stmts[i].second)
          << stmts[i].text << (first ? " (first sweep)" : " (second sweep)");
    // Leaves the second sweep inside the 20 hours. After both rounds the first sweep lies two
    // hours back, which is the created_at the query below looks for.
    now_ = now_ + Time::Micros(1h);
  }
  EXPECT_EQ(posture_calls(), size_t(kCustomers));
  // u_c0, u_c3 … lack a layer: 95 and not green; the others 100 and green.
  auto rows = pool().exec(
      "SELECT count(DISTINCT s.customer_id), count(*) FILTER (WHERE s.sites_evaluated = 1 AND "
      "s.sites_total = 1 AND s.created_at = $1 AND s.all_green = (s.score = 100) AND s.score = "
      "CASE WHEN substr(t.linux_username, 4)::int % 3 = 0 THEN 95 ELSE 100 END) "
      "FROM security_posture_snapshots s JOIN sites t ON t.customer_id = s.customer_id",
      {now_ + Time::Micros(-2h)});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->get<int64_t>(0, 0), kCustomers);
  // Equal counts mean that each row also passed the filter: right time, one site of one, and the
  // score that follows from the number in its own site's Linux user.
  EXPECT_EQ(rows->get<int64_t>(0, 1), kCustomers);
  EXPECT_EQ(snapshots(o.customer.id).size(), 1u);
  auto done = logs_.with_msg("posture snapshot: sweep complete");
  // Two sweeps but one message: the pass with no customer due does not log a completion.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["written"].as_int64(), kCustomers);
  EXPECT_EQ(done[0]["customers"].as_int64(), kCustomers);
}

// Holds the first sweep inside its agent call, so that the second one surely starts while the
// first is running.
TEST_F(PostureTest, ASecondSweepWhileOneRunsIsSkipped) {
  auto o = owner();
  stored_site(o, "g.example", "u_g");
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, released = false;
  agent_.handle([&](const AgentCall& call) -> AgentReply {
    if (call.path != kPosturePath) return {};
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    // Waiting gives up m, so the test can take it to see arrived and later to set released. Once
    // released is true, later calls pass straight through, which the other handler's sweep below
    // relies on.
    cv.wait(lock, [&] { return released; });
    return {.body = "{\"data\":" + layers_json({}, "") + "}"};
  });
  std::jthread first([&] { sweep(); });
  {
    std::unique_lock lock(m);
    // Without this wait the second sweep could win the race and be the one that blocks.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; }));
  }
  sweep();  // returns at once: the first one holds the flag
  EXPECT_EQ(posture_calls(), 1u);
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  // The first sweep writes its snapshot after the agent's reply, so it has to end before the rows
  // are counted.
  first.join();
  EXPECT_EQ(snapshots(o.customer.id).size(), 1u);
  // The flag is the handler's own: another handler sweeps meanwhile.
  now_ = now_ + Time::Micros(21h);
  auto other = std::make_shared<handlers::SiteHandler>(services_);
  other->runSecurityPostureSweep(CallContext::background());
  EXPECT_EQ(snapshots(o.customer.id).size(), 2u);
}

TEST_F(PostureTest, WorkerRunsTheSweepThroughItsHandler) {
  auto o = owner();
  stored_site(o, "g.example", "u_g");
  answer_for("u_g", layers_json({}, ""));
  worker::Lifecycle life;
  auto& w = handler_->StartSecurityPostureWorker(life);
  // Runs one pass directly, without waiting for the worker's schedule.
  w.run_once(CallContext::background());
  EXPECT_EQ(snapshots(o.customer.id).size(), 1u);
  // Held weakly: once the handler is gone a pass does nothing.
  handler_.reset();
  // Past the 20 hours a living handler would write a second snapshot, so the unchanged count is
  // due to the missing handler alone.
  now_ = now_ + Time::Micros(21h);
  w.run_once(CallContext::background());
  EXPECT_EQ(snapshots(o.customer.id).size(), 1u);
  EXPECT_TRUE(life.stop(5s).empty());
}

}  // namespace
}  // namespace zorvik::testing
