// The AppArmor and PostgreSQL tools through the assembled API against
// stand-in agents: the fleet status, the mode switch and the denials of one
// server, the PostgreSQL status and the upgrade with its one-at-a-time rule.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers/security/admin_tools.h"
#include "handlers/security/security_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// Requests go in as the administrator, and the checks cover the answer as well as how many calls
// reached which agent, since a refused request must reach none. The steady clock is replaced by a
// value the tests move by hand, so an upgrade's deadline can pass without waiting. HeldUpgrade
// keeps an agent's reply back while further requests are made, which makes the overlap certain and
// not a matter of timing. The last test works on the upgrade bookkeeping directly, with time
// points of its own.
class AdminToolsTest : public SecurityTest {
 protected:
  AdminToolsTest() {
    // Locked because an upgrade request running on its own thread may read the time while the test
    // moves it.
    clock_.steady = [this] {
      std::lock_guard lock(steady_mu_);
      return steady_;
    };
  }
  void advance_steady(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(steady_mu_);
    steady_ += d;
  }
  // Counts exact matches of method and path over the agent's whole record, so the figure adds up
  // across all requests of a test.
  static size_t count(const StandInAgent& a, std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& call : a.calls())
      if (call.method == method && call.path == path) ++n;
    return n;
  }

  std::mutex steady_mu_;
  // Stands still after construction; time passes only through advance_steady().
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

// Serves both as the agent's reply and as part of the expected answer, so the status has to come
// through with its fields and their order unchanged.
constexpr std::string_view kAvailable =
    R"({"available":true,"kernel_version":"6.1","current_mode":"enforce","total":40,"enforced":30,)"
    R"("complain":8,"unconfined":2,"brantul_profiles":5,"brantul_enforced":4,"brantul_complain":1,)"
    R"("loaded_brantul":["brantul-web_1_ab"]})";

TEST_F(AdminToolsTest, FleetStatusKeepsEveryActiveServerAndSumsOnlyAvailableOnes) {
  StandInAgent off;
  RefusingPort refusing;
  auto one = agent_server(agent_one_, "web1", "web");
  auto two = agent_server(off, "web2", "web");
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = true});
  // Shares web1's agent but is inactive. It must be missing from the list, which leaves three
  // servers.
  server({.name = "retired", .hostname = "retired.example", .agent_url = agent_one_.url(),
          .agent_token = "tok", .active = false});
  agent_one_.on("GET", "/api/v1/apparmor/status", {.body = std::string(kAvailable)});
  // The nines are there to be noticed: if this unavailable server were summed as well,
  // brantul_profiles would come to 14 and not 5.
  off.on("GET", "/api/v1/apparmor/status",
         {.body = R"({"available":false,"current_mode":"","brantul_profiles":9,"brantul_enforced":9})"});

  auto r = admin("GET", "/security/apparmor");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "OK");
  auto& servers = o["data"].at("servers").as_array();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(boost::json::serialize(servers[0]),
            R"({"server_id":)" + std::to_string(one.id) + R"(,"server_name":"web1","status":)" +
                std::string(kAvailable) + "}");
  EXPECT_EQ(servers[1].at("server_id").as_int64(), int64_t(two.id));
  EXPECT_FALSE(servers[1].at("status").at("available").as_bool());
  EXPECT_FALSE(servers[1].as_object().contains("error"));
  EXPECT_EQ(servers[2].at("server_id").as_int64(), int64_t(down.id));
  // An entry carries either a status or an error. An agent that answers "unavailable" still has a
  // status; one that cannot be reached has only the error.
  EXPECT_FALSE(servers[2].as_object().contains("status"));
  EXPECT_TRUE(text(servers[2].at("error")).starts_with("agent call: ")) << servers[2];
  EXPECT_EQ(boost::json::serialize(o["data"].at("summary")),
            R"({"servers":3,"servers_available":1,"brantul_profiles":5,"brantul_enforced":4,)"
            R"("brantul_complain":1})");
}

TEST_F(AdminToolsTest, ModeSwitchChecksBodyModeAndServerBeforeTheAgent) {
  auto web = agent_server(agent_one_, "web1", "web");
  auto retired = server({.name = "retired", .hostname = "r.example", .agent_url = agent_one_.url(),
                         .agent_token = "tok", .active = false});
  const std::string id = std::to_string(web.id);
  struct Case {
    std::string id, body;
    int status;
    std::string error;  // empty: the binder's or resolver's own text
  };
  // Ids fail in two ways: "abc" and "-1" are not accepted as ids and give 400, while "0" is well
  // formed but finds no server and gives 404, as does the inactive one.
  const Case cases[] = {
      {id, "not json", 400, ""},
      {id, "{}", 400, "Key: 'mode' Error:Field validation for 'mode' failed on the 'required' tag"},
      {id, R"({"mode":"Enforce"})", 400, "mode must be 'complain' or 'enforce'"},
      // The binder itself refuses NUL.
      {id, R"({"mode":"enforce\u0000"})", 400,
       "json: cannot unmarshal string containing U+0000 into field mode of type string"},
      {"abc", R"({"mode":"complain"})", 400, "invalid server id"},
      {"-1", R"({"mode":"complain"})", 400, "invalid server id"},
      {"0", R"({"mode":"complain"})", 404, ""},
      {std::to_string(retired.id), R"({"mode":"complain"})", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    auto r = admin("POST", "/servers/" + c.id + "/apparmor/mode", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(text(o["message"]), c.status == 404 ? "Server not found" : "Bad request");
    if (!c.error.empty()) {
      EXPECT_EQ(text(o["error"]), c.error);
    }
    // Also covers the cases whose exact text is left open above.
    EXPECT_FALSE(text(o["error"]).empty());
  }
  // None of the eight cases may have got as far as the agent.
  EXPECT_EQ(count(agent_one_, "POST", "/api/v1/apparmor/mode"), 0u);

  auto r = admin("POST", "/servers/" + id + "/apparmor/mode", R"({"mode":"enforce"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"mode":"enforce"},"error":null,"message":"AppArmor mode switched to enforce"})");
  auto calls = agent_one_.calls();
  ASSERT_FALSE(calls.empty());
  // Looks at the last call only, so other calls recorded earlier do not matter.
  EXPECT_EQ(calls.back().path, "/api/v1/apparmor/mode");
  EXPECT_EQ(calls.back().body, R"({"mode":"enforce"})");

  // Replaces the agent's behaviour for this path from here on; the same valid request now has to
  // end in a 500 and one log line.
  agent_one_.on("POST", "/api/v1/apparmor/mode", failing());
  r = admin("POST", "/servers/" + id + "/apparmor/mode", R"({"mode":"complain"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(head(r).ends_with("| Mode switch failed")) << r.body;
  EXPECT_EQ(logs_.with_msg("apparmor mode switch failed").size(), 1u);
}

TEST_F(AdminToolsTest, DenialsOfOneServer) {
  auto web = agent_server(agent_one_, "web1", "web");
  const std::string path = "/servers/" + std::to_string(web.id) + "/apparmor/denials";
  // No denials are scripted yet, and the answer must be an empty array, not null.
  auto r = admin("GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":"OK"})");

  agent_one_.on("GET", "/api/v1/apparmor/denials",
                data_reply(R"([{"time":"t","profile":"p","operation":"open","target":"/etc/x"}])"));
  r = admin("GET", path);
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"([{"time":"t","profile":"p","operation":"open","target":"/etc/x"}])");

  agent_one_.on("GET", "/api/v1/apparmor/denials", failing());
  r = admin("GET", path);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(head(r).ends_with("| Could not read denials")) << r.body;
  EXPECT_EQ(head(admin("GET", "/servers/x1/apparmor/denials")), "400 invalid server id | Bad request");
}

TEST_F(AdminToolsTest, PostgresStatusChoosesItsServerStrictly) {
  StandInAgent second;
  // This server is the default: the queries that name no server are expected to get its version
  // 15, and db2 answers 16 only when asked for by id.
  agent_server(agent_one_, "panel", "standalone");
  auto other = agent_server(second, "db2", "web");
  agent_one_.on("GET", "/api/v1/system/postgres-status", data_reply(R"({"version":"15"})"));
  second.on("GET", "/api/v1/system/postgres-status", data_reply(R"({"version":"16"})"));
  struct Case {
    std::string query, head, version;
  };
  // A missing, an empty and a zero server_id all mean the default. "7x" is refused as a whole and
  // not read as 7.
  const Case cases[] = {
      {"", "200 null | OK", "15"},
      {"?server_id=", "200 null | OK", "15"},
      {"?server_id=0", "200 null | OK", "15"},
      {"?server_id=" + std::to_string(other.id), "200 null | OK", "16"},
      {"?server_id=7x", "400 ungültige server_id | ", ""},
      {"?server_id=-1", "400 ungültige server_id | ", ""},
      {"?server_id=abc", "400 ungültige server_id | ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken over both agents before each request, so a refused query is shown to have reached
    // neither.
    const size_t before = agent_one_.calls().size() + second.calls().size();
    auto r = admin("GET", "/system/postgres-status" + c.query);
    EXPECT_EQ(head(r), c.head);
    if (c.version.empty()) {
      EXPECT_EQ(r.body, R"({"data":null,"error":"ungültige server_id","message":""})");
      EXPECT_EQ(agent_one_.calls().size() + second.calls().size(), before);
    } else {
      EXPECT_EQ(text(json_of(r)["data"].at("version")), c.version);
    }
  }
  // A well-formed id that matches no server is a 404 and does not fall back to the default.
  auto r = admin("GET", "/system/postgres-status?server_id=99");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(head(r).ends_with("| Server not found")) << r.body;

  second.on("GET", "/api/v1/system/postgres-status", failing());
  r = admin("GET", "/system/postgres-status?server_id=" + std::to_string(other.id));
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(head(r).ends_with("| Status nicht abrufbar")) << r.body;

  // With no active server there is no default to choose, and both the status and the upgrade must
  // say so with a 502.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(head(admin("GET", "/system/postgres-status")),
            "502 no default agent | Server nicht erreichbar");
  EXPECT_EQ(head(admin("POST", "/system/postgres-upgrade")),
            "502 no default agent | Server nicht erreichbar");
}

TEST_F(AdminToolsTest, UpgradeAnswersTheAgentsDataOrItsFailure) {
  agent_server(agent_one_, "panel", "standalone");
  agent_one_.on("POST", "/api/v1/system/postgres-upgrade", data_reply(R"({"from":"15","to":"16"})"));
  auto r = admin("POST", "/system/postgres-upgrade");
  EXPECT_EQ(r.body, R"({"data":{"from":"15","to":"16"},"error":null,"message":"OK"})");
  EXPECT_EQ(logs_.with_msg("postgres upgrade completed").size(), 1u);

  // The agent's own 409 comes out as a 502, which keeps it apart from the 409 that reports an
  // upgrade already running.
  agent_one_.on("POST", "/api/v1/system/postgres-upgrade",
                {.status = 409, .body = R"({"error":"nothing to upgrade"})"});
  r = admin("POST", "/system/postgres-upgrade");
  EXPECT_EQ(r.status, 502);
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].is_null());
  EXPECT_EQ(text(o["message"]), "PostgreSQL-Upgrade fehlgeschlagen oder nicht möglich");
  EXPECT_TRUE(text(o["error"]).find("returned HTTP 409") != std::string::npos) << r.body;
  EXPECT_EQ(logs_.with_msg("postgres upgrade failed or refused").size(), 1u);
  EXPECT_EQ(head(admin("POST", "/system/postgres-upgrade?server_id=1x")),
            "400 ungültige server_id | ");
  // One success and one failure reached the agent; the malformed id did not.
  EXPECT_EQ(count(agent_one_, "POST", "/api/v1/system/postgres-upgrade"), 2u);
}

// The agent holds the first upgrade until the test lets it go.
class HeldUpgrade {
 public:
  // Other paths are answered at once with an empty reply. An upgrade first counts itself and wakes
  // the test, then blocks until release(). The wait gives up mu_, so a second upgrade can enter
  // and be counted while the first still hangs. Since released_ is never reset, upgrades after the
  // release pass straight through.
  explicit HeldUpgrade(StandInAgent& agent) {
    agent.handle([this](const AgentCall& call) -> AgentReply {
      if (call.path != "/api/v1/system/postgres-upgrade") return {};
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      return {.body = R"({"data":{"done":true}})"};
    });
  }
  ~HeldUpgrade() { release(); }
  // True once at least n upgrades have arrived in total, including those from before this call;
  // false if that has not happened within 20 seconds.
  bool wait_arrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return arrived_ >= n; });
  }
  // Wakes all waiters, because held upgrades and wait_arrived() share one condition variable with
  // different conditions.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

TEST_F(AdminToolsTest, SecondUpgradeOfTheSameServerWaitsForTheFirst) {
  StandInAgent second;
  agent_server(agent_one_, "panel", "standalone");
  auto other = agent_server(second, "db2", "web");
  second.on("POST", "/api/v1/system/postgres-upgrade", data_reply(R"({"other":true})"));
  HeldUpgrade held(agent_one_);
  HttpResponse first;
  // The request blocks until the release, so it needs its own thread. The response is declared
  // before the thread and read only after the join.
  std::jthread running([&] { first = admin("POST", "/system/postgres-upgrade"); });
  // Without this wait the next request might arrive first, take the slot itself and block the
  // test.
  ASSERT_TRUE(held.wait_arrived(1));

  EXPECT_EQ(admin("POST", "/system/postgres-upgrade").body,
            R"({"data":null,"error":"upgrade_running","message":"Ein Upgrade läuft bereits"})");
  // Names the default server by its id, which this test takes to be 1. The refusal must depend on
  // the server reached and not on how the query chose it.
  EXPECT_EQ(head(admin("POST", "/system/postgres-upgrade?server_id=1")),
            "409 upgrade_running | Ein Upgrade läuft bereits");
  // Another server is not held up.
  EXPECT_EQ(head(admin("POST", "/system/postgres-upgrade?server_id=" + std::to_string(other.id))),
            "200 null | OK");
  // The two refused requests were answered without asking the agent.
  EXPECT_EQ(count(agent_one_, "POST", "/api/v1/system/postgres-upgrade"), 1u);

  // Has to come before the join, since the first request cannot return while its reply is held.
  held.release();
  running.join();
  EXPECT_EQ(first.body, R"({"data":{"done":true},"error":null,"message":"OK"})");
  // Cleared with the answer: the next one reaches the agent.
  EXPECT_EQ(head(admin("POST", "/system/postgres-upgrade")), "200 null | OK");
  EXPECT_EQ(count(agent_one_, "POST", "/api/v1/system/postgres-upgrade"), 2u);
}

TEST_F(AdminToolsTest, UpgradeFlagLapsesWithItsDeadline) {
  agent_server(agent_one_, "panel", "standalone");
  HeldUpgrade held(agent_one_);
  HttpResponse first;
  std::jthread running([&] { first = admin("POST", "/system/postgres-upgrade"); });
  ASSERT_TRUE(held.wait_arrived(1));
  // At 34 minutes the first run still blocks others. One minute more reaches 35, and the flag has
  // lapsed although that run has not returned.
  advance_steady(34min);
  EXPECT_EQ(admin("POST", "/system/postgres-upgrade").status, 409);
  advance_steady(1min);
  HttpResponse late;
  std::jthread again([&] { late = admin("POST", "/system/postgres-upgrade"); });
  // The second arrival proves that the late request got through to the agent while the first one
  // was still held.
  ASSERT_TRUE(held.wait_arrived(2));
  held.release();
  running.join();
  again.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(late.status, 200);
}

TEST(RunningUpgrades, AnEndedRunNeverClearsALaterOne) {
  handlers::RunningUpgrades runs;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // The returned value identifies this run and is what end() later needs beside the key.
  auto a = runs.try_begin("https://a", t0, t0 + 35min);
  ASSERT_TRUE(a);
  EXPECT_FALSE(runs.try_begin("https://a", t0 + 34min, t0 + 69min));
  EXPECT_TRUE(runs.try_begin("https://b", t0, t0 + 35min));
  // Starts exactly at the first run's deadline: t0 + 35min already counts as lapsed, while t0 +
  // 34min above was refused.
  auto later = runs.try_begin("https://a", t0 + 35min, t0 + 70min);
  ASSERT_TRUE(later);
  runs.end("https://a", *a);  // the lapsed run returns at last
  // Still refused, because the end of the old run carried the old value and left the later run's
  // entry in place.
  EXPECT_FALSE(runs.try_begin("https://a", t0 + 36min, t0 + 71min));
  runs.end("https://a", *later);
  // The same moment that was refused two steps earlier now succeeds, so it was the later run's own
  // end() that freed the key and not the passing of time.
  EXPECT_TRUE(runs.try_begin("https://a", t0 + 36min, t0 + 71min));
}

}  // namespace
}  // namespace zorvik::testing
