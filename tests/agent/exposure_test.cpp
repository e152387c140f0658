// The start-up reconcile of the agents' exposure on a real database, with
// stand-in agents: which servers are called, what is sent, and the one log
// line of each outcome.

#include "agent/exposure.h"

#include <gtest/gtest.h>

#include "db/schema.h"
#include "models/registry.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::agent {
namespace {

using std::chrono::milliseconds;
using testing::AgentReply;
using testing::DbTest;
using testing::LogCapture;
using testing::StandInAgent;

// Used for the canned replies and for counting calls. The expected error texts spell the paths out
// again, so a changed path has to be changed there too.
constexpr std::string_view kBindPath = "/api/v1/agent/bind-mode";
constexpr std::string_view kTrustPath = "/api/v1/agent/trusted-source";

AgentReply data(std::string payload) {
  return {.status = 200, .body = "{\"data\":" + payload + "}"};
}
AgentReply changed(bool yes) {
  return data(std::string(R"({"changed":)") + (yes ? "true" : "false") +
              R"(,"bind_addr":"127.0.0.1"})");
}
// The source is pasted between quotes without escaping, so it must be text that needs none, such
// as an IP address.
AgentReply trusted(bool yes, std::string_view source) {
  return data(std::string(R"({"changed":)") + (yes ? "true" : "false") + R"(,"trusted_source":")" +
              std::string(source) + "\"}");
}

// Short waits, so that the restart check runs in milliseconds.
constexpr ExposureOptions kFast{.call_timeout = milliseconds(2000),
                                .verify_interval = milliseconds(5),
                                .verify_timeout = milliseconds(500),
                                .verify_budget = milliseconds(80)};

// Adds the result of each comparison as 0 or 1. The method is not looked at, and the count covers
// the agent's whole life, so tests that reuse an agent compare against an earlier count.
size_t callsTo(const StandInAgent& a, std::string_view path) {
  size_t n = 0;
  for (const auto& c : a.calls()) n += c.path == path;
  return n;
}

// The exposure lines only (other parts of the process may log meanwhile).
std::vector<std::string> exposureLines(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.messages())
    if (m.starts_with("auto-bind:") || m.starts_with("trusted-source:")) out.push_back(m);
  return out;
}

// Gives each test an empty servers table and a new resolver. Tests add rows with addServer(), run
// a reconcile on pool() and then read the captured log and the calls the agents recorded.
class ExposureTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Shared by all tests of the process, so the schema is synced once. It is set only after the
    // sync succeeded, so a failed sync is tried again by the next test and not taken as done.
    static bool synced = false;
    if (!synced) {
      auto st = db::sync_schema(pool(), models::AllModels());
      ASSERT_TRUE(st) << st.error().message();
      synced = true;
    }
    // Rows from the test before would change the number of active servers, on which the bind task
    // depends. CASCADE is there for tables that refer to servers, which PostgreSQL would otherwise
    // refuse to leave behind.
    auto st = pool().exec_script("TRUNCATE servers RESTART IDENTITY CASCADE");
    ASSERT_TRUE(st) << st.error().message();
    // No waits between connection attempts: a refused agent fails at once.
    resolver_ =
        NewResolver(database().pool_ptr(),
                    std::make_shared<Pool>([](const std::string& url, const std::string& token,
                                              const std::string& fp) {
                      ClientOptions o;
                      // Returns at once, whatever delay was asked for.
                      o.sleep = [](const CallContext&, milliseconds) { return false; };
                      return NewClient(url, token, fp, std::move(o));
                    }));
  }

  // The id is given by the caller, so tests can expect a fixed server_id and order. The token
  // "tok" is what the agents later see as "Bearer tok". The ASSERT inside leaves only this helper,
  // not the test that called it.
  void addServer(uint64_t id, std::string_view name, std::string_view url,
                 std::string_view fingerprint = "", bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO servers (id, name, hostname, agent_url, agent_token, agent_tls_fingerprint, "
        "roles, active) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {id, std::string(name), std::string(name) + ".example", std::string(url), "tok",
         std::string(fingerprint), "web", active});
    ASSERT_TRUE(rows) << rows.error().message();
  }

  // Held as a shared_ptr because the lifecycle tasks take a share of it, while the direct
  // reconcile calls get the plain pointer.
  std::shared_ptr<Resolver> resolver_;
};

// --- the loopback bind of a single-server installation -----------------------------

TEST_F(ExposureTest, BindLocalOnlyForASingleAgentOn127001) {
  // Both agents would accept the call and report a change. A call made by mistake would therefore
  // succeed and show up in the counts and in the log.
  StandInAgent local;
  local.on("POST", std::string(kBindPath), changed(true));
  StandInAgent other;
  other.on("POST", std::string(kBindPath), changed(true));

  struct Case {
    std::string name;
    std::vector<std::tuple<uint64_t, std::string, bool>> servers;  // id, url, active
    // The exact exposure lines expected, in order; an empty list means that the task says nothing.
    std::vector<std::string> lines;
  };
  // No server or two active ones give silence, while a single active server elsewhere gives the
  // skip line. In the last case an inactive row stands beside one active remote: had it counted,
  // there would be two servers and no line, so the line proves that it does not.
  const Case cases[] = {
      {"no server", {}, {}},
      {"two active servers", {{1, local.url(), true}, {2, other.url(), true}}, {}},
      {"localhost is skipped",
       {{1, local.url_with_host("localhost"), true}},
       {"auto-bind: skipping — agent_url is not 127.0.0.1"}},
      {"::1 is skipped",
       {{1, "https://[::1]:8443", true}},
       {"auto-bind: skipping — agent_url is not 127.0.0.1"}},
      {"another host is skipped",
       {{1, "https://web1.example:8443", true}},
       {"auto-bind: skipping — agent_url is not 127.0.0.1"}},
      {"an inactive server neither counts nor is called",
       {{1, other.url(), false}, {2, "https://web9.example:8443", true}},
       {"auto-bind: skipping — agent_url is not 127.0.0.1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp runs once for the whole test, so each case has to empty the table itself. That also
    // frees ids 1 and 2 for use again.
    ASSERT_TRUE(pool().exec_script("TRUNCATE servers"));
    for (const auto& [id, url, active] : tc.servers)
      addServer(id, "s" + std::to_string(id), url, "", active);
    // The agents live through all cases and keep their record, so each case compares with the
    // count taken just before its own run.
    const size_t local_before = callsTo(local, kBindPath);
    const size_t other_before = callsTo(other, kBindPath);
    LogCapture logs;
    ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
    EXPECT_EQ(exposureLines(logs), tc.lines);
    EXPECT_EQ(callsTo(local, kBindPath), local_before);
    EXPECT_EQ(callsTo(other, kBindPath), other_before);
  }
  // The skip line names the URL.
  ASSERT_TRUE(pool().exec_script("TRUNCATE servers"));
  addServer(1, "s1", local.url_with_host("localhost"));
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
  auto skip = logs.with_msg("auto-bind: skipping — agent_url is not 127.0.0.1");
  ASSERT_EQ(skip.size(), 1u);
  EXPECT_EQ(skip[0].at("level").as_string(), "INFO");
  EXPECT_EQ(skip[0].at("agent_url").as_string(), local.url_with_host("localhost"));
}

// The agent reports that nothing changed, so there was no restart to follow: no check is made and
// no line is written. The count is taken over all paths, so a call to another endpoint would fail
// the test as well.
TEST_F(ExposureTest, BindLocalAlreadyCorrectMakesOneCall) {
  StandInAgent agent;
  agent.on("POST", std::string(kBindPath), changed(false));
  addServer(1, "panel", agent.url());
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
  EXPECT_TRUE(exposureLines(logs).empty());
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, kBindPath);
  EXPECT_EQ(calls[0].body, R"({"mode":"auto-local"})");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
}

TEST_F(ExposureTest, BindLocalRestartIsFollowedUntilTheAgentAnswers) {
  StandInAgent agent;
  // The first answer reports the change, which starts the checks. Two of them meet an agent that
  // is still restarting, and the third gets a normal reply and ends the loop: 1 + 3 = 4 calls.
  agent.on_sequence("POST", std::string(kBindPath),
                    {changed(true),
                     {.status = 503, .body = "restarting"},
                     {.status = 503, .body = "restarting"},
                     changed(false)});
  addServer(1, "panel", agent.url());
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), 
      pool(), resolver_.get(),
      {.verify_interval = milliseconds(5), .verify_budget = milliseconds(5000)});
  // The two failed checks in between leave no line of their own; only the start and the good end
  // are logged.
  EXPECT_EQ(exposureLines(logs),
            (std::vector<std::string>{
                "auto-bind: single-server detected, restricting agent to loopback; agent "
                "restarting, verifying reachability",
                "auto-bind: agent reachable on loopback after restart"}));
  EXPECT_EQ(callsTo(agent, kBindPath), 4u);
  // The reachability check is the same bind call sent again, with the same mode, and not a
  // separate health endpoint.
  for (const auto& c : agent.calls()) EXPECT_EQ(c.body, R"({"mode":"auto-local"})");
}

TEST_F(ExposureTest, BindLocalUnreachableAfterRestartLogsTheLastFailure) {
  StandInAgent agent;
  // The two failures differ in status and body, so the logged last_error tells which was kept.
  // More checks are made than there are entries, and the last entry answers those too.
  agent.on_sequence(
      "POST", std::string(kBindPath),
      {changed(true), {.status = 502, .body = "first"}, {.status = 503, .body = "last"}});
  addServer(1, "panel", agent.url());
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), 
      pool(), resolver_.get(),
      {.verify_interval = milliseconds(20), .verify_budget = milliseconds(200)});
  const auto lines = exposureLines(logs);
  // The line announcing the restart comes first and the error second.
  ASSERT_EQ(lines.size(), 2u);
  auto err = logs.with_msg(
      "auto-bind: agent NOT reachable after loopback restart — check zorvik-agent; set "
      "AGENT_BIND_ADDR=0.0.0.0 in agent.env to revert");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].at("level").as_string(), "ERROR");
  EXPECT_EQ(err[0].at("last_error").as_string(),
            "agent: request POST /api/v1/agent/bind-mode returned HTTP 503: last");
  // The checks stop once the budget is spent: 200 ms at 20 ms apart.
  const size_t checks = callsTo(agent, kBindPath) - 1;
  EXPECT_GE(checks, 3u);
  // 200 ms at 20 ms apart gives 10 checks, and one more is allowed for the edge. The lower bound
  // of 3 is loose because a busy machine may fit in fewer.
  EXPECT_LE(checks, 11u);
}

TEST_F(ExposureTest, BindLocalFailures) {
  {
    SCOPED_TRACE("an agent URL that does not parse");
    addServer(1, "panel", "https://127.0.0.1:8443/a b");
    LogCapture logs;
    ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
    auto w = logs.with_msg("auto-bind: cannot parse agent_url");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].at("level").as_string(), "WARN");
    EXPECT_EQ(w[0].at("agent_url").as_string(), "https://127.0.0.1:8443/a b");
    EXPECT_FALSE(w[0].at("error").as_string().empty());
  }
  {
    SCOPED_TRACE("the agent refuses the call");
    // The row of the block before still has id 1 and would clash with the new one, besides making
    // two active servers.
    ASSERT_TRUE(pool().exec_script("TRUNCATE servers"));
    StandInAgent agent;
    agent.on("POST", std::string(kBindPath), {.status = 401, .body = "bad token"});
    addServer(1, "panel", agent.url());
    LogCapture logs;
    ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
    // A refused first call gives this one line; the restart line is written only after the agent
    // reported a change.
    EXPECT_EQ(exposureLines(logs), std::vector<std::string>{"auto-bind: SetBindMode failed"});
    EXPECT_EQ(logs.with_msg("auto-bind: SetBindMode failed")[0].at("error").as_string(),
              "agent: request POST /api/v1/agent/bind-mode returned HTTP 401: bad token");
    EXPECT_EQ(callsTo(agent, kBindPath), 1u) << "no restart check after a failure";
  }
  {
    SCOPED_TRACE("without a resolver nothing happens");
    LogCapture logs;
    // The server row of the block before is still in the table, so the silence comes from the
    // missing resolver and not from an empty list.
    ReconcileAgentBindLocal(CallContext::background(), pool(), nullptr, kFast);
    ReconcileAgentTrustedSource(CallContext::background(), pool(), nullptr, kFast);
    EXPECT_TRUE(exposureLines(logs).empty());
  }
}

// A database without the tables: the lookup fails and each task says so.
TEST_F(ExposureTest, ServerLookupFailure) {
  // A new database on which sync_schema was not run, so it has no servers table. The resolver
  // still belongs to the fixture's database; only the pool used for the lookup differs.
  auto bare = testing::TestDatabase::create();
  ASSERT_TRUE(bare) << bare.error().message();
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), (*bare)->pool(), resolver_.get(), kFast);
  ReconcileAgentTrustedSource(CallContext::background(), (*bare)->pool(), resolver_.get(), kFast);
  EXPECT_EQ(exposureLines(logs),
            (std::vector<std::string>{"auto-bind: server lookup failed",
                                      "trusted-source: server lookup failed"}));
  for (const auto& l : logs.with_msg("trusted-source: server lookup failed")) {
    EXPECT_EQ(l.at("level").as_string(), "WARN");
    // The database's own message is passed on, and it names the missing table.
    EXPECT_NE(l.at("error").as_string().find("servers"), std::string::npos) << l.at("error");
  }
}

// --- the trusted source of remote agents --------------------------------------------

TEST_F(ExposureTest, TrustedSourceCallsEachRemoteAgentInTurn) {
  // 127.0.0.2 is a remote agent as far as the panel can tell: it is pinned
  // and reconciled like any other host.
  StandInAgent a({.address = "127.0.0.2"});
  // Three remote agents cover the three outcomes of a call: a reports a change and gets an info
  // line, b is already right and stays silent, and c fails and is logged as skipped.
  a.on("POST", std::string(kTrustPath), trusted(true, "198.51.100.10"));
  StandInAgent b({.address = "127.0.0.2"});
  b.on("POST", std::string(kTrustPath), trusted(false, "198.51.100.10"));
  StandInAgent c({.address = "127.0.0.2"});
  c.on("POST", std::string(kTrustPath), {.status = 500, .body = "nft failed"});
  StandInAgent local;
  StandInAgent inactive({.address = "127.0.0.2"});
  // An address where connections are refused, for the case of a node that is down, as opposed to
  // c, which answers with an error.
  testing::RefusingPort refusing("127.0.0.3");

  addServer(1, "node-a", a.url(), a.fingerprint());
  addServer(2, "panel", local.url());
  addServer(3, "node-b", b.url(), b.fingerprint());
  addServer(4, "gone", refusing.url(), "00");
  // "%zz" is not a valid percent escape, so this URL fails to parse before any connection is
  // tried.
  addServer(5, "bad", "https://node:8443/%zz");
  addServer(6, "node-c", c.url(), c.fingerprint());
  addServer(7, "off", inactive.url(), inactive.fingerprint(), false);
  // localhost and ::1 count as local here and are passed over without a line. The bind task treats
  // them differently: it writes its skip line for them.
  addServer(8, "lh", local.url_with_host("localhost"));
  addServer(9, "v6", "https://[::1]:8443");

  LogCapture logs;
  ReconcileAgentTrustedSource(CallContext::background(), pool(), resolver_.get(), kFast);

  // The lines follow the server ids: 1 restricted, 4 refused, 5 not parsable, 6 answered 500.
  // Servers 4 and 5 failing does not keep 6 from being called, and 2, 3, 7, 8 and 9 add nothing.
  EXPECT_EQ(
      exposureLines(logs),
      (std::vector<std::string>{"trusted-source: restricted node agent port to controller",
                                "trusted-source: skipped (node unreachable or reconcile failed)",
                                "trusted-source: cannot parse agent_url",
                                "trusted-source: skipped (node unreachable or reconcile failed)"}));
  // Every remote agent gets exactly one call, including c: its error reply is not followed by
  // another attempt.
  for (auto* agent : {&a, &b, &c}) {
    auto calls = agent->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].path, kTrustPath);
    EXPECT_EQ(calls[0].body, R"({"mode":"controller"})");
  }
  // Servers 2 and 8 both point at this agent, by address and by name, so one check covers the two.
  EXPECT_TRUE(local.calls().empty());
  EXPECT_TRUE(inactive.calls().empty());

  auto done = logs.with_msg("trusted-source: restricted node agent port to controller");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("level").as_string(), "INFO");
  EXPECT_EQ(done[0].at("server_id").as_int64(), 1);
  EXPECT_EQ(done[0].at("name").as_string(), "node-a");
  // Taken from the agent's reply: the request names only the mode "controller" and no address.
  EXPECT_EQ(done[0].at("trusted_source").as_string(), "198.51.100.10");

  auto skipped = logs.with_msg("trusted-source: skipped (node unreachable or reconcile failed)");
  ASSERT_EQ(skipped.size(), 2u);
  // A refused connection and an HTTP error share one message, so the server_id and the error field
  // are what tells them apart.
  EXPECT_EQ(skipped[0].at("server_id").as_int64(), 4);
  EXPECT_EQ(skipped[0].at("name").as_string(), "gone");
  EXPECT_EQ(skipped[1].at("server_id").as_int64(), 6);
  EXPECT_EQ(skipped[1].at("error").as_string(),
            "agent: request POST /api/v1/agent/trusted-source returned HTTP 500: nft failed");

  auto bad = logs.with_msg("trusted-source: cannot parse agent_url");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].at("server_id").as_int64(), 5);
  EXPECT_EQ(bad[0].at("agent_url").as_string(), "https://node:8443/%zz");
}

TEST_F(ExposureTest, TwoServersBindDoesNothingTrustedSourceCallsTheRemote) {
  StandInAgent local;
  StandInAgent remote({.address = "127.0.0.2"});
  remote.on("POST", std::string(kTrustPath), trusted(true, "10.0.0.1"));
  addServer(1, "panel", local.url());
  addServer(2, "node", remote.url(), remote.fingerprint());
  LogCapture logs;
  ReconcileAgentBindLocal(CallContext::background(), pool(), resolver_.get(), kFast);
  ReconcileAgentTrustedSource(CallContext::background(), pool(), resolver_.get(), kFast);
  EXPECT_TRUE(local.calls().empty());
  EXPECT_EQ(callsTo(remote, kTrustPath), 1u);
  EXPECT_EQ(callsTo(remote, kBindPath), 0u);
  EXPECT_EQ(exposureLines(logs),
            std::vector<std::string>{"trusted-source: restricted node agent port to controller"});
}

// Started the way the router starts them: components of the lifecycle,
// both at once. A single server whose URL does not parse gives each task
// one line of its own.
TEST_F(ExposureTest, TasksRunOnceOnTheLifecycle) {
  // With a URL that cannot be parsed each task reaches its one warning without any agent, so the
  // test needs no replies.
  addServer(1, "panel", "https://127.0.0.1:8443/%zz");
  LogCapture logs;
  worker::Lifecycle life;
  auto& bind = life.start(AgentBindLocalTask(database().pool_ptr(), resolver_, kFast));
  auto& trust = life.start(AgentTrustedSourceTask(database().pool_ptr(), resolver_, kFast));
  EXPECT_EQ(bind.name(), "agent bind-address reconcile");
  EXPECT_EQ(trust.name(), "agent trusted-source reconcile");
  // start() does not wait for the work to be done, so the test waits for each line before it stops
  // the lifecycle.
  EXPECT_TRUE(logs.wait_for("auto-bind: cannot parse agent_url"));
  EXPECT_TRUE(logs.wait_for("trusted-source: cannot parse agent_url"));
  // The returned list is empty when nothing had to be abandoned within the time given.
  EXPECT_TRUE(life.stop(std::chrono::seconds(20)).empty());
}

// A stop while the agent sits on the call: the call ends at once, the
// agent sees the connection go, and nothing is left to abandon.
TEST_F(ExposureTest, StopEndsAHeldCallAtOnce) {
  StandInAgent agent;
  // The agent takes the request and holds back its answer, which keeps the task inside the call.
  agent.on("POST", std::string(kBindPath), {.hold = true});
  addServer(1, "panel", agent.url());
  LogCapture logs;
  worker::Lifecycle life;
  // With a call timeout of one hour, only the stop can end the call while the test runs.
  life.start(AgentBindLocalTask(database().pool_ptr(), resolver_,
                                {.call_timeout = std::chrono::hours(1)}));
  // The stop must come after the call has reached the agent; an earlier one would not test how a
  // running call is cut.
  ASSERT_TRUE(agent.wait_calls(1, milliseconds(20000)));
  EXPECT_TRUE(life.stop(std::chrono::seconds(20)).empty());
  EXPECT_TRUE(agent.wait_hangups(1, milliseconds(1000)));
  // A call cut by the stop is still logged as a failure, with the cancellation as its error. The
  // restart check in the next test ends without such a line.
  auto failed = logs.with_msg("auto-bind: SetBindMode failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(std::string(failed[0].at("error").as_string()).find("context canceled"),
            std::string::npos);
}

// A stop during the reachability check after a restart ends the check
// without the error line meant for an agent that never came back.
TEST_F(ExposureTest, StopDuringTheRestartCheckEndsItQuietly) {
  StandInAgent agent;
  agent.on_sequence("POST", std::string(kBindPath), {changed(true), {.status = 503, .body = "down"}});
  addServer(1, "panel", agent.url());
  LogCapture logs;
  // Declared after the log capture and the agent, so it is destroyed before them and its task
  // cannot outlive what it uses.
  worker::Lifecycle life;
  // The interval of one hour parks the task in its wait before the first check, and the larger
  // budget keeps the check from running out by itself.
  life.start(AgentBindLocalTask(database().pool_ptr(), resolver_,
                                {.verify_interval = std::chrono::hours(1),
                                 .verify_budget = std::chrono::hours(2)}));
  ASSERT_TRUE(logs.wait_for(
      "auto-bind: single-server detected, restricting agent to loopback; agent restarting, "
      "verifying reachability"));
  EXPECT_TRUE(life.stop(std::chrono::seconds(20)).empty());
  // Only the call that asked for the change was made: the wait comes before the first check, so
  // the 503 in the sequence is not reached.
  EXPECT_EQ(callsTo(agent, kBindPath), 1u);
  // The one line is the restart notice already waited for, so neither the success line nor the
  // error line followed it.
  EXPECT_EQ(exposureLines(logs).size(), 1u);
}

}  // namespace
}  // namespace zorvik::agent
