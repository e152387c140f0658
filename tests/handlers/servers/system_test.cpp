// The system screen through the assembled API and the stand-in agents: the
// pass-throughs and the choice of server, the start page's counts and
// checklist, the site and system repair, and the system log browser.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "handlers/servers/remote_agent.h"
#include "handlers/servers/system_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

class SystemTest : public SystemFixture {
 protected:
  // Matches the raw text of the JSON line, so it depends on the logger writing no blank after the
  // colon. The result is a copy and does not grow with later requests.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (auto& line : logs_.lines())
      if (line.find(R"("level":"ERROR")") != std::string::npos) out.push_back(line);
    return out;
  }
  // Joins the keys in their order of appearance, each followed by a comma: an answer with error
  // and message gives "error,message,". This checks the shape of an answer without its texts.
  static std::string keys_of(const boost::json::value& v) {
    std::string out;
    for (const auto& kv : v.as_object()) out += std::string(kv.key()) + ",";
    return out;
  }
};

// A full agent answer plus one unknown key, "extra", which must not reach the client.
constexpr std::string_view kMetrics =
    R"({"collected_at":"2026-12-15T10:00:00Z","cpu":{"usage_pct":12.5,"cores":4},)"
    R"("memory":{"total_bytes":8,"used_bytes":4,"free_bytes":4,"buffers_bytes":0,)"
    R"("cached_bytes":1,"usage_pct":50},"disk":[],"load":{"load1":0.5,"load5":0.25,)"
    R"("load15":0.125},"uptime_seconds":99,"extra":"dropped"})";

TEST_F(SystemTest, PassThroughsAskTheChosenServerOnly) {
  StandInAgent first(agent_at_2("tok")), second(agent_at_2("tok")), off(agent_at_2("tok"));
  off.strict();
  first.on("GET", "/api/v1/system/metrics", {.body = "{\"data\":" + std::string(kMetrics) + "}"});
  // The uptime tells the agents apart: 99 comes from the first, 7 from the second.
  second.on("GET", "/api/v1/system/metrics", {.body = R"({"data":{"uptime_seconds":7}})"});
  agent_server(first, "one");
  const auto two = agent_server(second, "two");
  const auto three = agent_server(off, "three", false);

  // Without a server_id the first active server answers.
  auto m = admin("GET", "/system/metrics");
  ASSERT_EQ(m.status, 200) << m.body;
  auto data = parse(m).at("data");
  EXPECT_EQ(data.at("cpu").at("cores"), 4);
  EXPECT_EQ(data.at("uptime_seconds"), 99);
  // The answer is rebuilt from known fields rather than copied through.
  EXPECT_FALSE(data.as_object().contains("extra"));
  EXPECT_EQ(parse(admin("GET", "/system/metrics?server_id=" + std::to_string(two.id)))
                .at("data").at("uptime_seconds"), 7);
  // Leading zeros are accepted: "00" before the id still names the second server.
  EXPECT_EQ(parse(admin("GET", "/system/metrics?server_id=00" + std::to_string(two.id)))
                .at("data").at("uptime_seconds"), 7);

  // A wrong id is refused, never sent to the default server.
  struct Case {
    // query holds just the value of server_id; the loop puts the parameter name in front.
    std::string method, path, query, error;
    int status;
  };
  const std::string inactive = "server " + std::to_string(three.id) + " (three) is inactive";
  // A well-formed id that cannot be used gives 404, a malformed one 400. The twenty nines count as
  // malformed because they exceed the largest 64-bit value, 18446744073709551615.
  for (const Case& c : std::vector<Case>{
           {"GET", "/system/metrics", std::to_string(three.id), inactive, 404},
           {"POST", "/system/reboot", std::to_string(three.id), inactive, 404},
           {"POST", "/system/opcache/8.3/reset", std::to_string(three.id), inactive, 404},
           {"POST", "/system/fail2ban/unban", "999", "server 999 not found: record not found", 404},
           {"GET", "/system/services", "abc", "ungültige server_id", 400},
           {"POST", "/system/reboot", "-1", "ungültige server_id", 400},
           {"GET", "/system/fail2ban", "99999999999999999999", "ungültige server_id", 400},
       }) {
    SCOPED_TRACE(c.path + "?server_id=" + c.query);
    // The body is valid for the unban route, so a refusal there can only come from the server id.
    auto r = admin(c.method, c.path + "?server_id=" + c.query, R"({"jail":"sshd","ip":"192.0.2.1"})");
    EXPECT_EQ(r.status, c.status);
    // A bad server id is answered with all three keys, unlike the two-key answers for agent
    // failures.
    EXPECT_EQ(boost::json::serialize(parse(r)),
              boost::json::serialize(boost::json::object{
                  {"data", nullptr}, {"error", c.error}, {"message", ""}}));
  }
  // Not even the inactive server's own agent was contacted.
  EXPECT_TRUE(off.calls().empty());
  off.strict(false);
  // The reboot with id -1 and the unban with id 999 must not fall back to the default server,
  // where they would hit the wrong machine.
  EXPECT_TRUE(calls_to(first, "/api/v1/server/reboot").empty());
  EXPECT_TRUE(calls_to(first, "/api/v1/system/fail2ban/unban").empty());

  auto reboot = admin("POST", "/system/reboot?server_id=" + std::to_string(two.id));
  EXPECT_EQ(reboot.status, 200);
  EXPECT_EQ(parse(reboot).at("message"), "Neustart wird durchgeführt");
  EXPECT_EQ(calls_to(second, "/api/v1/server/reboot").size(), 1u);
}

TEST_F(SystemTest, ListsFail2banOPcacheAndAgentFailures) {
  StandInAgent a(agent_at_2("tok"));
  agent_server(a, "one");
  a.on("GET", "/api/v1/system/services", {.body = R"({"data":null})"});
  // A null list stays null and an empty one stays empty; the next check is the counterpart.
  EXPECT_EQ(boost::json::serialize(parse(admin("GET", "/system/services")).at("data")), "null");
  a.on("GET", "/api/v1/system/services", {.body = R"({"data":[]})"});
  EXPECT_EQ(boost::json::serialize(parse(admin("GET", "/system/services")).at("data")), "[]");
  a.on("GET", "/api/v1/system/fail2ban",
       {.body = R"({"data":[{"jail":"sshd","total_banned":2,"currently_banned_ips":["192.0.2.9"]}]})"});
  EXPECT_EQ(parse(admin("GET", "/system/fail2ban")).at("data").at(0).at("total_banned"), 2);

  // Unban: the body is checked after the server, with the two-key answer.
  auto bad = admin("POST", "/system/fail2ban/unban", R"({"jail":"sshd"})");
  // The "ip" is missing, so the request is refused.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(keys_of(parse(bad)), "error,message,");
  EXPECT_EQ(parse(bad).at("message"), "Bad Request");
  auto ok = admin("POST", "/system/fail2ban/unban", R"({"jail":"sshd","ip":"192.0.2.9"})");
  EXPECT_EQ(ok.status, 200);
  auto unbans = calls_to(a, "/api/v1/system/fail2ban/unban");
  // One call only: the incomplete request above never reached the agent.
  ASSERT_EQ(unbans.size(), 1u);
  EXPECT_EQ(unbans[0].body, R"({"jail":"sshd","ip":"192.0.2.9"})");

  a.on("GET", "/api/v1/opcache/8.3/status", {.body = R"({"data":{"enabled":true,"hit_rate":99.5}})"});
  auto op = admin("GET", "/system/opcache/8.3");
  ASSERT_EQ(op.status, 200) << op.body;
  EXPECT_EQ(parse(op).at("data").at("hit_rate"), 99.5);
  // The version becomes part of the agent's path, so it is checked first. Being two numbers with a
  // dot is not enough: "10.0" and "4.4" are refused like "8.3a".
  for (std::string_view v : {"10.0", "8.3a", "4.4"}) {
    auto r = admin("GET", "/system/opcache/" + std::string(v));
    EXPECT_EQ(r.status, 400) << v;
    EXPECT_EQ(parse(r).at("error"), "invalid php_version") << v;
  }
  a.on("POST", "/api/v1/opcache/8.2/reset", {.status = 404, .body = R"({"error":"no such pool"})"});
  auto reset = admin("POST", "/system/opcache/8.2/reset");
  // The agent's 404 is not passed on; to the client an agent failure is a 500.
  EXPECT_EQ(reset.status, 500);
  EXPECT_EQ(keys_of(parse(reset)), "error,message,");
  EXPECT_TRUE(text(parse(reset).at("error")).starts_with("agent error: agent: request POST")) << reset.body;
  EXPECT_EQ(parse(reset).at("message"), "Internal Server Error");
}

TEST_F(SystemTest, NoActiveServer) {
  // No server is registered in this test, so each route shows its own answer for that case.
  auto m = admin("GET", "/system/metrics");
  EXPECT_EQ(m.status, 503);
  EXPECT_EQ(m.body, R"({"error":"no server configured","message":"Service Unavailable"})");
  // With no server the unban answers 503 before it reads the body.
  EXPECT_EQ(admin("POST", "/system/fail2ban/unban", "{}").status, 503);
  auto r = admin("POST", "/system/reboot");
  EXPECT_EQ(r.status, 503);
  // The reboot keeps the three-key shape and a German message, while metrics and logs answer with
  // two keys.
  EXPECT_EQ(r.body, R"({"data":null,"error":"no agent configured","message":"Kein Agent verfügbar"})");
  // The type is given because it is required; without it the request would be incomplete as well.
  auto logs = admin("GET", "/system/logs?type=syslog");
  EXPECT_EQ(logs.status, 503);
  EXPECT_EQ(logs.body, R"({"error":"no agent configured","message":"Service Unavailable"})");
}

// Every 5xx of the system screen writes one error line that names its
// cause, with the route's method and path: none is answered unnamed
// ("server error answered") or logged twice.
TEST_F(SystemTest, EachServerErrorNamesItsCauseOnce) {
  struct Case {
    std::string method, path, msg;
    int status;
  };
  // Takes the cases in batches because the first one needs a fixture without servers. A failed
  // ASSERT leaves only this lambda, not the whole test.
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      // Taken anew for each case, since lines of earlier cases stay in the log.
      const auto errors_before = error_lines().size();
      const auto named_before = logs_.with_msg(c.msg).size();
      auto r = admin(c.method, c.path, "{}");
      EXPECT_EQ(r.status, c.status) << r.body;
      const auto errors = error_lines();
      // Exactly one more line: none would mean a silent failure, two a failure logged at two
      // levels.
      ASSERT_EQ(errors.size(), errors_before + 1) << (errors.empty() ? "" : errors.back());
      const auto named = logs_.with_msg(c.msg);
      // Ties the new line to the expected cause; the count above alone would accept any error.
      ASSERT_EQ(named.size(), named_before + 1) << errors.back();
      EXPECT_EQ(named.back().at("method").as_string(), c.method);
      const std::string path(named.back().at("path").as_string());
      // The query is not logged: "/system/logs?type=syslog" must appear as
      // "/api/v1/admin/system/logs". A path without "?" is compared whole.
      EXPECT_EQ(path, "/api/v1/admin" + c.path.substr(0, c.path.find('?')));
    }
  };
  // Has to run before the agent below is registered, or these requests would find a server.
  check({
      {"GET", "/system/metrics", "system screen: no agent for the server", 503},
      {"POST", "/system/reboot", "reboot: no agent for the server", 503},
      {"GET", "/system/logs?type=syslog", "system logs: no agent for the server", 503},
  });

  StandInAgent a(agent_at_2("tok"));
  agent_server(a, "one");
  a.on("GET", "/api/v1/system/metrics", {.status = 500, .body = R"({"error":"down"})"});
  a.on("POST", "/api/v1/opcache/8.2/reset", {.status = 404, .body = R"({"error":"no such pool"})"});
  a.on("POST", "/api/v1/server/reboot", {.status = 500, .body = R"({"error":"busy"})"});
  // The client's status depends on the route, not on the agent: the agent's 500, 404 and 500 turn
  // into 500, 500 and 502.
  check({
      {"GET", "/system/metrics", "system metrics fetch failed", 500},
      {"POST", "/system/opcache/8.2/reset", "opcache reset failed", 500},
      {"POST", "/system/reboot", "reboot request to agent failed", 502},
  });
}

TEST_F(SystemTest, StatsAndOnboarding) {
  // Asked before any row is added, so each step is still open.
  auto fresh = parse(admin("GET", "/onboarding/status")).at("data");
  EXPECT_EQ(boost::json::serialize(fresh),
            R"({"has_package":false,"has_customer":false,"has_subscription":false,)"
            R"("has_site":false,"has_remote_server":false,"completed":false})");
  Hosting h(pool());
  const auto pkg = h.package();
  const auto cust = h.customer();
  const auto active = h.subscription(cust, pkg);
  // The suspended and the expired subscription are there to separate the total from the counts by
  // state.
  h.subscription(cust, pkg, "suspended");
  h.subscription(cust, pkg, "expired");
  server({.name = "panel", .hostname = "p.example", .active = true});
  server({.name = "remote", .hostname = "r.example", .active = false});
  auto steps = parse(admin("GET", "/onboarding/status")).at("data");
  // Package, customer and subscription are enough to complete the checklist; site and remote
  // server are shown but not required.
  EXPECT_EQ(steps.at("completed"), true);
  EXPECT_EQ(steps.at("has_site"), false);
  // The second server exists but is inactive, so it does not count as a remote one.
  EXPECT_EQ(steps.at("has_remote_server"), false);

  h.add("domain", active, 2);
  // An alias counts as a domain too, which makes 2 + 1 = 3 in the statistics.
  h.add("domain", active, 1, {.is_alias = true});
  h.add("wordpress", active, 2);  // and the site they live on
  h.add("ftp", active, 1);
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET vulnerability_count = 3"
      " WHERE id = (SELECT min(id) FROM wordpress_installations)"));
  // The second active server is what turns has_remote_server true below.
  server({.name = "remote2", .hostname = "r2.example", .active = true});
  auto stats = parse(admin("GET", "/system/stats")).at("data");
  // The expired subscription is in the total of 3 but in neither state count. One of the two
  // installations has 3 vulnerabilities, giving 1 vulnerable install and 3 in total.
  EXPECT_EQ(boost::json::serialize(stats),
            R"({"customers":1,"sites":1,"domains":3,"databases":0,"subscriptions":3,)"
            R"("active_subs":1,"suspended_subs":1,"mailboxes":0,"ftp_accounts":1,"cron_jobs":0,)"
            R"("wp_vulnerable_installs":1,"wp_vulnerabilities_total":3})");
  steps = parse(admin("GET", "/onboarding/status")).at("data");
  EXPECT_EQ(steps.at("has_site"), true);
  EXPECT_EQ(steps.at("has_remote_server"), true);
}

TEST_F(SystemTest, SystemLogsBrowser) {
  StandInAgent panel(agent_at_2("tok")), web(agent_at_2("tok"));
  web.strict();
  // Registered first on purpose: picking simply the first active server would ask this one.
  agent_server(web, "web", true, "web");
  // Chosen for the logs because "panel" is among its comma-separated roles, although it comes
  // second.
  agent_server(panel, "panel", true, "web,panel");
  const auto off = agent_server(web, "off", false, "standalone");
  const std::string result = R"({"entries":[{"raw":"x","level":"info"}],"type":"syslog","total":1})";
  panel.on("GET", "/api/v1/system-logs", {.body = "{\"data\":" + result + "}"});

  auto r = admin("GET", "/system/logs?type=syslog&lines=5000&filter=a%20b%26c&since=yesterday");
  ASSERT_EQ(r.status, 200) << r.body;
  // Entries, type and total come back unchanged and in the agent's order.
  EXPECT_EQ(boost::json::serialize(parse(r).at("data")), result);
  auto calls = calls_to(panel, "/api/v1/system-logs");
  ASSERT_EQ(calls.size(), 1u);
  // lines is capped from 5000 to 2000. The filter is decoded to "a b&c" and encoded again, so its
  // "&" cannot start a new parameter. since goes through as given.
  EXPECT_EQ(calls[0].query, "type=syslog&lines=2000&filter=a+b%26c&since=yesterday");
  EXPECT_TRUE(web.calls().empty());
  web.strict(false);

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // The first case has two mistakes and reports the missing type, so the type is checked before
  // lines. Errors about the server have the "data" key, errors about parameters do not.
  for (const Case& c : std::vector<Case>{
           {"lines=abc", 400, R"({"error":"type is required","message":"Bad Request"})"},
           {"type=syslog&lines=0", 400,
            R"({"error":"lines must be a positive integer","message":"Bad Request"})"},
           {"type=syslog&lines=x", 400,
            R"({"error":"lines must be a positive integer","message":"Bad Request"})"},
           {"type=syslog&server_id=" + std::to_string(off.id), 404,
            R"({"data":null,"error":"server )" + std::to_string(off.id) +
                R"( (off) is inactive","message":""})"},
           {"type=syslog&server_id=x", 400,
            R"({"data":null,"error":"ungültige server_id","message":""})"},
       }) {
    auto a = admin("GET", "/system/logs?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.body) << c.query;
  }
  // Still the one call from above: no refused query reached the agent.
  EXPECT_EQ(calls_to(panel, "/api/v1/system-logs").size(), 1u);
  admin("GET", "/system/logs?type=syslog&lines=");
  // An empty lines value means the default of 200, unlike "0" or "x", which are refused. Unset
  // filter and since are left out of the query.
  EXPECT_EQ(calls_to(panel, "/api/v1/system-logs").back().query, "type=syslog&lines=200");
  panel.on("GET", "/api/v1/system-logs", {.status = 500, .body = R"({"error":"journal gone"})"});
  auto failed = admin("GET", "/system/logs?type=syslog");
  // An agent failure here is a 502, where metrics answer 500.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(parse(failed).at("message"), "Log-Abfrage fehlgeschlagen");
  EXPECT_EQ(keys_of(parse(failed)), "error,message,");
}

}  // namespace
}  // namespace zorvik::testing
