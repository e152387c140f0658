// PHP-FPM pool drift against stand-in agents: which pools differ from the
// database, the scan's retries and its stop, and the start-up task that
// clamps worker counts and rebuilds the pools that differ.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/sites.h"
#include "services/provisioning/package_sync.h"
#include "services/services.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kPools = "/api/v1/phpfpm/pool-drift";

// One pool as an agent reports it. Trailing fields may be left out: {"u_one", 2} is a pool of 2
// children whose short_open_tag is off and not known.
struct PoolSeen {
  std::string username;
  int64_t max_children = 0;
  bool short_open_tag = false;
  // False says the agent could not tell the tag. A difference in the tag then counts for nothing,
  // as u_tag_unknown shows.
  bool known = false;
};

// Wraps the pools in the "data" envelope of an agent's answer. The order of the vector is kept,
// and the expected drift lists rely on it.
AgentReply pools_reply(const std::vector<PoolSeen>& pools) {
  boost::json::array a;
  for (const auto& p : pools)
    a.push_back(boost::json::object{{"username", p.username},
                                    {"php_version", "8.3"},
                                    {"max_children", p.max_children},
                                    {"short_open_tag", p.short_open_tag},
                                    {"short_open_tag_known", p.known}});
  return {.body = boost::json::serialize(boost::json::object{{"data", a}})};
}

// Two active web servers, each with its own agent, and one subscription that the sites made by
// site() share. h_ takes its pool while the fixture is constructed, before SetUp runs, so pool()
// has to work by then.
class PoolDriftTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    a_ = agent_server(agent_a_, "web1", "web");
    b_ = agent_server(agent_b_, "web2", "web");
    // A package without a worker limit of its own is 1: give it room.
    sub_ = h_.subscription(h_.customer(), h_.package({.php_workers = 50}));
  }
  // Makes a site and then writes the worker count and the tag straight into its row. The returned
  // object was read before that UPDATE, so use it for its id and load the row again for the worker
  // count.
  models::Site site(uint64_t server_id, std::string user, int64_t workers,
                    bool short_open_tag = false) {
    auto s = h_.site(sub_, server_id, user + ".example", user);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a Site cannot do.
    EXPECT_TRUE(pool().exec(
        "UPDATE sites SET php_workers = $1, php_short_open_tag = $2 WHERE id = $3",
        {workers, short_open_tag, s.id}));
    return s;
  }
  // Writes each record as "user old->new", old being what the agent reported and new what the site
  // calls for. A pool that differs by its tag alone shows equal numbers, such as "u_tag 5->5".
  static std::vector<std::string> drift_text(const std::vector<models::PHPWorkersDrift>& d) {
    std::vector<std::string> out;
    for (const auto& r : d)
      out.push_back(r.linux_username + " " + std::to_string(r.old_value) + "->" +
                    std::to_string(r.new_value));
    return out;
  }
  // Counts the exact matches of method and path, so a retry of the same request adds one.
  static size_t calls_to(const StandInAgent& agent, std::string_view method, std::string_view path) {
    size_t n = 0;
    for (auto& c : agent.calls()) n += c.method == method && c.path == path;
    return n;
  }
  // Scans with no pause between tries, so the tests that make an agent fail do not wait for the
  // real one.
  std::vector<models::PHPWorkersDrift> detect(const CallContext& ctx = CallContext::background()) {
    return services::DetectFPMPoolDrift(ctx, pool(), services_->resolver.get(),
                                        {.pause = std::chrono::milliseconds(0)});
  }

  StandInAgent agent_a_, agent_b_;
  Hosting h_{pool()};
  models::Server a_, b_;
  models::Subscription sub_;
};

TEST_F(PoolDriftTest, PoolsDifferingFromTheirSiteAreFound) {
  // A site with 1 worker expects a pool of 2, so u_one is in order at 2 while u_small drifts at 1.
  // From 3 workers on, the cases here expect the site's own number.
  site(a_.id, "u_one", 1);
  site(a_.id, "u_small", 1);
  site(a_.id, "u_tag", 5, false);
  site(a_.id, "u_tag_unknown", 5, false);
  site(a_.id, "u_many", 8);
  site(b_.id, "u_b", 3);
  site(b_.id, "u_b_only", 3);
  agent_a_.on("GET", std::string(kPools),
              pools_reply({{"u_one", 2},                  // 1 expects 2
                           {"u_small", 1},                // drift
                           {"u_tag", 5, true, true},      // the tag differs, known
                           {"u_tag_unknown", 5, true},    // the tag differs, unknown
                           {"u_many", 10},                // drift
                           {"u_stranger", 1},             // no site
                           {"u_b", 1}}));                 // a site of another server
  // u_b belongs to this server and matches at 3. The pool of the same name on the first server, at
  // 1, is no drift, because a pool is compared with the sites of the server that reported it.
  agent_b_.on("GET", std::string(kPools), pools_reply({{"u_b", 3}, {"u_b_only", 2}}));
  // An inactive server is not asked.
  StandInAgent off;
  off.strict();
  auto off_server = agent_server(off, "off", "web");
  // The site below stays in the database although its server is off. It gives the scan a reason to
  // ask that server, if the active flag were ignored.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {off_server.id}));
  site(off_server.id, "u_off", 3);

  // The order counts too: the first server's pools as its agent listed them, then the second's.
  EXPECT_EQ(drift_text(detect()), (std::vector<std::string>{"u_small 1->2", "u_tag 5->5",
                                                            "u_many 10->8", "u_b_only 2->3"}));
  EXPECT_TRUE(off.calls().empty());
}

// Over two full batches of a server's pools and a part of a third: one
// read of the sites a batch, and the drift found is what a comparison of
// each pool with its own site gives.
TEST_F(PoolDriftTest, AServersPoolsAreComparedABatchAtATime) {
  // The 100 sites beyond two batches make the third one partial, so both the full batches and the
  // remainder are covered.
  constexpr int kSites = 2 * int(services::kDriftBatch) + 100;
  std::vector<PoolSeen> seen_a;
  std::vector<std::string> want;
  for (int i = 0; i < kSites; ++i) {
    const std::string user = "u" + std::to_string(i);
    // Worker counts run from 1 to 5 and repeat. The UPDATE further down works out the same number
    // from the digits of the user name, so the two formulas have to change together: u9 gets 9 % 5
    // + 1 = 5 in both.
    const int64_t workers = i % 5 + 1;
    h_.site(sub_, a_.id, user + ".example", user);
    PoolSeen p{user, services::ExpectedPoolSize(workers)};
    // Every ninth pool is one child too large and every eleventh has a differing tag. u9 gives "u9
    // 6->5", u11 gives "u11 2->2", and u0, which is both, gives the single entry "u0 3->2".
    if (i % 9 == 0) ++p.max_children;
    if (i % 11 == 0) p.short_open_tag = p.known = true;
    if (i % 9 == 0 || i % 11 == 0)
      want.push_back(user + " " + std::to_string(p.max_children) + "->" +
                     std::to_string(services::ExpectedPoolSize(workers)));
    seen_a.push_back(p);
    // Pools without a site are mixed in and add nothing to want.
    if (i % 300 == 0) seen_a.push_back({"stranger" + std::to_string(i), 1});
  }
  // One statement for all the sites instead of an UPDATE each. The pattern leaves out names such
  // as u_b, whose rest is no number.
  ASSERT_TRUE(pool().exec(
      "UPDATE sites SET php_workers = substr(linux_username, 2)::bigint % 5 + 1 "
      "WHERE linux_username ~ '^u[0-9]+$'"));
  // Not compared here: a site of the other server.
  site(b_.id, "u_b", 3);
  seen_a.push_back({"u_b", 1});
  agent_a_.on("GET", std::string(kPools), pools_reply(seen_a));
  agent_b_.on("GET", std::string(kPools), pools_reply({{"u_b", 2}}));
  want.push_back("u_b 2->3");

  // Part of the text of the scan's query, by which its calls are counted. If that query is
  // reworded, this text has to follow.
  constexpr std::string_view kRead = "FROM sites WHERE linux_username = ANY($2::text[])";
  // The counter runs on across tests, so the difference to this reading is what counts. -1 stands
  // for no reading at all.
  const int64_t before = StatementCalls(pool(), kRead).value_or(-1);
  ASSERT_NE(before, -1) << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  EXPECT_EQ(drift_text(detect()), want);
  // Three batches of the first server's pools, one of the second's.
  EXPECT_EQ(StatementCalls(pool(), kRead).value_or(-1) - before, 4);
}

TEST_F(PoolDriftTest, AnAgentThatIsNotReadyIsAskedAgain) {
  site(a_.id, "u_late", 1);
  site(b_.id, "u_b", 4);
  const AgentReply down{.status = 503, .body = "starting"};
  // Two failures and then an answer: three calls, two retry lines, and the drift is still found.
  agent_a_.on_sequence("GET", std::string(kPools), {down, down, pools_reply({{"u_late", 1}})});
  // This agent never gets ready. It is asked once and then three more times, after which the scan
  // gives the server up with one error line and keeps what the other server gave.
  agent_b_.on("GET", std::string(kPools), down);
  LogCapture logs;
  EXPECT_EQ(drift_text(detect()), (std::vector<std::string>{"u_late 1->2"}));
  EXPECT_EQ(calls_to(agent_a_, "GET", kPools), 3u);
  EXPECT_EQ(calls_to(agent_b_, "GET", kPools), 4u);
  auto retries = logs.with_msg("fpm-pool-drift: agent not ready, retrying");
  ASSERT_EQ(retries.size(), 5u);  // two for the first server, three for the second
  EXPECT_EQ(retries[0].at("attempt").as_int64(), 1);
  EXPECT_EQ(retries[1].at("attempt").as_int64(), 2);
  // The lines come server by server: indexes 0 and 1 are the first server's, 2 to 4 the second's,
  // so index 4 is its third and last retry.
  EXPECT_EQ(retries[4].at("attempt").as_int64(), 3);
  auto failed = logs.with_msg("fpm-pool-drift: agent scan failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("server_id").as_int64(), static_cast<int64_t>(b_.id));
}

TEST_F(PoolDriftTest, AStopEndsThePauseAndTheScan) {
  site(a_.id, "u_a", 1);
  agent_a_.on("GET", std::string(kPools), {.status = 503, .body = "starting"});
  std::stop_source stop;
  // Requested before the scan starts. The first server is still asked once, and the stop takes
  // effect at the pause that follows.
  stop.request_stop();
  LogCapture logs;
  // The full pause of 8 s: a stopped context does not wait it out.
  auto found = services::DetectFPMPoolDrift({std::nullopt, stop.get_token()}, pool(),
                                            services_->resolver.get());
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(logs.with_msg("fpm-pool-drift: agent not ready, retrying").size(), 1u);
  // A stop is not a failure of the agent, so it is not logged as one.
  EXPECT_TRUE(logs.with_msg("fpm-pool-drift: agent scan failed").empty());
  EXPECT_EQ(calls_to(agent_b_, "GET", kPools), 0u);  // the next server is not asked
}

TEST_F(PoolDriftTest, StartUpTaskClampsThenRebuildsWhatDiffers) {
  // Worker limit 2 of the package: u_big's 4 is clamped and rebuilt.
  auto small_pkg = h_.subscription(h_.customer(), h_.package({.php_workers = 2}));
  auto big = h_.site(small_pkg, a_.id, "u_big.example", "u_big");
  // Written past the package's limit directly in the database, which is the state the clamp has to
  // correct.
  ASSERT_TRUE(pool().exec("UPDATE sites SET php_workers = 4 WHERE id = $1", {big.id}));
  site(a_.id, "u_small", 1);
  site(a_.id, "u_fine", 3);
  // The agent already runs u_big with 2, the clamped number. After the clamp u_big no longer
  // counts as drift, so its rebuild comes from the clamp alone. Were the pools compared first, 2
  // against 4 would make it a second drift.
  agent_a_.on("GET", std::string(kPools),
              pools_reply({{"u_big", 2}, {"u_small", 1}, {"u_fine", 3}}));

  LogCapture logs;
  auto task = services::PHPPoolDriftTask(database().pool_ptr(), services_->resolver,
                                         {.pause = std::chrono::milliseconds(0)});
  task->run_once(CallContext::background());

  EXPECT_EQ(db::find<models::Site>(pool(), big.id)->php_workers, 2);
  EXPECT_EQ(calls_to(agent_a_, "PUT", "/api/v1/sites/u_big/reconfigure"), 1u);
  EXPECT_EQ(calls_to(agent_a_, "PUT", "/api/v1/sites/u_small/reconfigure"), 1u);
  EXPECT_EQ(calls_to(agent_a_, "PUT", "/api/v1/sites/u_fine/reconfigure"), 0u);
  auto detected = logs.with_msg("fpm-pool-drift: detected");
  ASSERT_EQ(detected.size(), 1u);
  // Only u_small.
  EXPECT_EQ(detected[0].at("count").as_int64(), 1);
  auto runs = logs.with_msg("fpm-regen: fan-out complete");
  // Two fan-outs of one site each: one for the clamped site, one for the drifted one.
  ASSERT_EQ(runs.size(), 2u);
  for (auto& r : runs) {
    EXPECT_EQ(r.at("source").as_string(), "heal");
    EXPECT_EQ(r.at("ok").as_int64(), 1);
  }
}

TEST_F(PoolDriftTest, ASiteWhoseServerIsGoneIsNotRebuiltElsewhere) {
  agent_a_.strict();
  agent_b_.strict();
  auto moved = site(a_.id, "u_moved", 1);
  // The site's row still names this server, but it is no longer active and so has no client.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {a_.id}));
  LogCapture logs;
  // The record is built by hand with just the id and the user name, so the fan-out is tested
  // without a scan before it.
  services::RegenSitePoolsForDrift(CallContext::background(), pool(), services_->resolver.get(),
                                   {{.site_id = moved.id, .linux_username = "u_moved"}});
  EXPECT_TRUE(agent_a_.calls().empty());
  agent_a_.strict(false);
  EXPECT_TRUE(agent_b_.calls().empty());  // an active "web" server
  agent_b_.strict(false);
  auto skipped = logs.with_msg("fpm-regen: no agent client");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].at("site_id").as_int64(), static_cast<int64_t>(moved.id));
  auto end = logs.with_msg("fpm-regen: fan-out complete");
  ASSERT_EQ(end.size(), 1u);
  // The site skipped is counted as failed in the closing line.
  EXPECT_EQ(end[0].at("failed").as_int64(), 1);
}

// A stop ends the fan-out before the next site: no build, no call, one
// line with what was left.
TEST_F(PoolDriftTest, AStoppedFanOutEndsBeforeTheNextSite) {
  agent_a_.strict();
  auto one = site(a_.id, "u_one", 1);
  auto two = site(a_.id, "u_two", 1);
  std::stop_source stop;
  stop.request_stop();
  LogCapture logs;
  services::RegenSitePoolsForDrift(CallContext{std::nullopt, stop.get_token()}, pool(),
                                   services_->resolver.get(),
                                   {{.site_id = one.id, .linux_username = "u_one"},
                                    {.site_id = two.id, .linux_username = "u_two"}});
  EXPECT_TRUE(agent_a_.calls().empty());
  agent_a_.strict(false);
  auto early = logs.with_msg("fpm-regen: fan-out ended early");
  ASSERT_EQ(early.size(), 1u);
  // The stop came before the first site, so both are left.
  EXPECT_EQ(early[0].at("left").as_int64(), 2);
  EXPECT_EQ(early[0].at("reason").as_string(), "context canceled");
  EXPECT_TRUE(logs.with_msg("fpm-regen: agent reconfigure failed").empty());
}

}  // namespace
}  // namespace zorvik::testing
