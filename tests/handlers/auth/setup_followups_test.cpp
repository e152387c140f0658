// What a completed setup starts on the panel host (its vhost and
// certificate, the mail host, the public addresses in the IP pool), and the
// recovery routes that relay to the panel host's agent.
#include <gtest/gtest.h>

#include "handlers/auth/setup_handler.h"
#include "support/api_fixture.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

class SetupFollowupsTest : public ApiTest {
 protected:
  // Email and password are written last and replace any the caller put in, so a case lists just
  // the fields it is about.
  HttpResponse complete(boost::json::object body) {
    body["email"] = "root@example.test";
    body["password"] = "a long enough password";
    return call("POST", "/api/v1/setup/complete", boost::json::serialize(body));
  }
  // A failed query and an absent row both come back as "<missing>", and the cases below use that
  // text to say a setting was never written.
  std::string setting(std::string_view key) {
    auto r = pool().exec("SELECT value FROM panel_settings WHERE key = $1", {key});
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }
  std::string server_text(db::Sql sql) {
    auto r = pool().exec(sql);
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }
  // The body is appended even when it is empty, which leaves a trailing space: the expected entry
  // for the certificate info request ends in one for that reason.
  static std::vector<std::string> calls_of(const StandInAgent& agent) {
    std::vector<std::string> out;
    for (const auto& c : calls(agent)) out.push_back(c.method + " " + c.path + " " + c.body);
    return out;
  }
};

TEST_F(SetupFollowupsTest, PanelDomainThenMailHostOnTheDefaultAgent) {
  StandInAgent agent;
  agent.on("GET", "/api/v1/ssl/panel.example.com/info",
           {.body = R"({"data":{"domain":"panel.example.com","cert_type":"letsencrypt",)"
                    R"("obtained_at":"2026-12-01T00:00:00Z","expires_at":"2099-01-01T00:00:00Z"}})"});
  add_server("local", agent.url());
  auto r = complete({{"panel_url", "https://panel.example.com"},
                     {"mail_hostname", "mail.example.com"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The response does not show that the jobs are done, so the call list could still be growing
  // without this wait. The list then pins the order: the vhost is written, the certificate
  // obtained, the vhost written again, and the mail host follows only after the panel host.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));

  // Without ssl_default_email in the request the contact is admin@ the name.
  EXPECT_EQ(calls_of(agent),
            (std::vector<std::string>{
                R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example.com"})",
                R"(POST /api/v1/ssl/obtain {"domain":"panel.example.com","email":"admin@panel.example.com"})",
                R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example.com"})",
                "GET /api/v1/ssl/panel.example.com/info ",
                R"(POST /api/v1/ssl/obtain {"domain":"mail.example.com","email":"admin@mail.example.com"})",
                R"(POST /api/v1/system/mail-hostname {"hostname":"mail.example.com"})"}));
  EXPECT_EQ(setting("panel_ssl_status"), "success");
  // There is a single servers row, so no WHERE is needed. In SQL a NULL on either side makes the
  // whole concatenation NULL, so both modes must be set for the text to match.
  EXPECT_EQ(server_text("SELECT panel_ssl_mode || ' ' || mail_ssl_mode FROM servers"),
            "letsencrypt letsencrypt");
  EXPECT_EQ(server_text("SELECT cert_type FROM cert_registry WHERE domain = 'panel.example.com'"),
            "letsencrypt");
  // The status route reports secured once the registry holds the certificate, so this ties the
  // job's result to what the setup page reads.
  EXPECT_EQ(parse(call("GET", "/api/v1/setup/status")).at("data").at("panel_ssl"),
            (boost::json::object{{"status", "success"}, {"secured", true}}));
}

TEST_F(SetupFollowupsTest, OptOutAndFailures) {
  // Members with defaults let each case name just the fields that differ from a reachable agent
  // that answers normally.
  struct Case {
    const char* name;
    boost::json::object body;
    bool server = true;
    AgentReply vhost = {};
    std::string status;  // "<missing>": never written
    // Empty means the error setting is not looked at, not that it has to be empty.
    std::string error;
    std::vector<std::string> calls;  // method and path
  };
  // Opting out drops only the panel certificate: the vhost is still written and the one obtain
  // request left is for the mail host. A failing vhost ends the panel chain after one call, and it
  // is recorded as failed only if a certificate was wanted. Without a server, or with localhost as
  // the host, the agent sees nothing, but only the missing server counts as a failure.
  const Case cases[] = {
      {.name = "opt-out",
       .body = {{"panel_url", "panel.example.com"}, {"panel_ssl_enable", false},
                {"mail_hostname", "mail.example.com"}, {"ssl_default_email", "le@example.test"}},
       .status = "skipped",
       .calls = {"POST /api/v1/system/panel-nginx", "POST /api/v1/ssl/obtain",
                 "POST /api/v1/system/mail-hostname"}},
      {.name = "vhost fails",
       .body = {{"panel_url", "https://panel.example.com"}},
       .vhost = {.status = 500, .body = "nope"},
       .status = "failed",
       .error = "nginx-Vhost konnte nicht geschrieben werden",
       .calls = {"POST /api/v1/system/panel-nginx"}},
      {.name = "vhost fails, no certificate asked",
       .body = {{"panel_url", "https://panel.example.com"}, {"panel_ssl_enable", false}},
       .vhost = {.status = 500, .body = "nope"},
       .status = "<missing>",
       .calls = {"POST /api/v1/system/panel-nginx"}},
      {.name = "no server",
       .body = {{"panel_url", "https://panel.example.com"}, {"mail_hostname", "mail.example.com"}},
       .server = false,
       .status = "failed",
       .error = "Kein Agent erreichbar"},
      {.name = "localhost",
       .body = {{"panel_url", "http://localhost:3000"}},
       .status = "<missing>"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Each case needs a panel without an administrator, otherwise the guard would answer 403 from
    // the second case on. RESTART IDENTITY also starts the ids afresh.
    ASSERT_TRUE(pool().exec("TRUNCATE users, servers, panel_settings RESTART IDENTITY CASCADE"));
    StandInAgent agent;
    agent.on("POST", "/api/v1/system/panel-nginx", cs.vhost);
    if (cs.server) add_server("local", agent.url());
    auto r = complete(cs.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The jobs must also end inside the iteration, since the agent is destroyed with it and the
    // next round truncates the tables they write to.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
    EXPECT_EQ(setting("panel_ssl_status"), cs.status);
    if (!cs.error.empty()) {
      EXPECT_EQ(setting("panel_ssl_error"), cs.error);
    }
    std::vector<std::string> seen;
    for (const auto& c : calls(agent)) seen.push_back(c.method + " " + c.path);
    // The whole list is compared, so an extra request fails the case just as a missing one does.
    EXPECT_EQ(seen, cs.calls);
    if (cs.status == "skipped") {
      // The mail certificate is asked for all the same, with the contact as sent.
      EXPECT_EQ(calls(agent)[1].body,
                R"({"domain":"mail.example.com","email":"le@example.test"})");
    }
  }
}

TEST_F(SetupFollowupsTest, PublicAddressesJoinThePool) {
  // The expected rows are read in id order and counted without a filter, so the table has to start
  // out empty.
  ASSERT_TRUE(pool().exec("TRUNCATE ip_addresses RESTART IDENTITY CASCADE"));
  add_server("first", "https://127.0.0.1:1");
  add_server("second", "https://127.0.0.2:1");
  // Server 2 already owns an address that eth0 reports as well. It has to keep its owner and its
  // dedicated type, and must not appear a second time under server 1.
  ASSERT_TRUE(pool().exec("INSERT INTO ip_addresses (server_id, address, type, active, created_at, "
                          "updated_at) VALUES (2, '198.51.100.20', 'dedicated', true, now(), now())"));
  auto interfaces = [] {
    return Result<std::vector<handlers::HostInterface>>(std::vector<handlers::HostInterface>{
        {.name = "lo", .addresses = {"127.0.0.1/8", "::1/128"}},
        {.name = "eth0",
         .addresses = {"203.0.113.5/24", "10.0.0.4/8", "172.20.1.1/12", "192.168.1.2/24",
                       "169.254.3.3/16", "fe80::1/64", "fd12::5/64", "2001:db8:0:0::7/64",
                       "198.51.100.20/24", "::ffff:198.51.100.30"}},
        {.name = "eth1", .addresses = {"203.0.113.5/32", "no address"}},
        {.name = "broken", .addresses = {"203.0.113.99/24"}, .failed = true},
    });
  };
  auto h = std::make_shared<handlers::SetupHandler>(
      *services_, handlers::SetupHandlerOptions{.interfaces = interfaces});
  h->autoDetectIPs();
  auto rows = pool().exec("SELECT server_id, address, type, active FROM ip_addresses ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  // Each row becomes one string, with " active" added only for active rows, so an inactive one
  // would show up as a mismatch.
  for (int i = 0; i < rows->size(); ++i)
    got.push_back(std::to_string(rows->get<int64_t>(i, 0)) + " " + std::string(rows->text(i, 1)) +
                  " " + std::string(rows->text(i, 2)) + (rows->get<bool>(i, 3) ? " active" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"2 198.51.100.20 dedicated active",
                                           "1 203.0.113.5 shared active",
                                           "1 2001:db8::7 shared active",
                                           "1 198.51.100.30 shared active"}));
  EXPECT_EQ(logs_.with_msg("auto-detected IP registered").size(), 3u);
  h->autoDetectIPs();  // a second run finds them all in the pool
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 4);

  // The real interface list reads; what it holds depends on the machine.
  EXPECT_TRUE(handlers::ListHostInterfaces());
}

TEST_F(SetupFollowupsTest, RecoveryRoutesRelayToTheDefaultAgent) {
  struct Route {
    const char* method;
    const char* path;
    const char* agent_path;
  };
  // The paths mostly differ only by the setup prefix, but start-panel is relayed to restore-panel,
  // so the agent path cannot be derived from the public one.
  const Route routes[] = {
      {"POST", "/api/v1/setup/recovery/list-snapshots", "/api/v1/recovery/list-snapshots"},
      {"POST", "/api/v1/setup/recovery/preview", "/api/v1/recovery/preview"},
      {"POST", "/api/v1/setup/recovery/start-panel", "/api/v1/recovery/restore-panel"},
      {"GET", "/api/v1/setup/recovery/state", "/api/v1/recovery/state"},
  };
  // No servers row exists yet, so this pass covers the missing agent. It has to stay ahead of
  // add_server below.
  for (const auto& rt : routes) {
    // Wrapping the literal in std::string makes this compare text; two const char pointers would
    // be compared by address.
    auto r = call(rt.method, rt.path, rt.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 503) << rt.path;
    EXPECT_EQ(r.body, R"({"data":null,"error":"no agent","message":"Agent nicht verfügbar"})");
  }

  StandInAgent agent;
  add_server("local", agent.url());
  for (const auto& rt : routes) {
    SCOPED_TRACE(rt.path);
    // The reply carries its own agent path in "via", so the answer the client gets also proves
    // which agent route produced it.
    agent.on(rt.method, rt.agent_path,
             {.body = std::string(R"({"snapshots":[1,2],"state":"idle","via":")") + rt.agent_path +
                      R"("})"});
    // The agent is shared by all rounds and its list keeps growing, so each round checks the
    // increase, not the total.
    const size_t before = calls(agent).size();
    auto r = call(rt.method, rt.path,
                  rt.method == std::string("POST") ? R"({"repo":"s3:b","nested":{"k":[1]}})" : "");
    ASSERT_EQ(r.status, 200) << r.body;
    // On success the agent's object is the whole response, without the data, error and message
    // envelope that the refusals use.
    EXPECT_EQ(parse(r), (boost::json::object{{"snapshots", boost::json::array{1, 2}},
                                             {"state", "idle"},
                                             {"via", rt.agent_path}}));
    ASSERT_EQ(calls(agent).size(), before + 1);
    // The list is kept in a variable of its own because sent is a reference into it.
    const auto all = calls(agent);
    const auto& sent = all.back();
    EXPECT_EQ(sent.method, rt.method);
    EXPECT_EQ(sent.path, rt.agent_path);
    if (rt.method == std::string("POST"))
      EXPECT_EQ(boost::json::parse(sent.body),
                boost::json::parse(R"({"repo":"s3:b","nested":{"k":[1]}})"));
    else
      EXPECT_EQ(sent.body, "");
  }

  struct Refusal {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    AgentReply reply;
    int status;
    std::string error;  // prefix
    std::string message;
  };
  // The 400 cases fail on the request body before any relaying. The 502 cases are relayed and fail
  // on the agent's answer: a 404, or valid JSON that is not an object.
  const Refusal refusals[] = {
      {"no body", "POST", "/api/v1/setup/recovery/preview", "", {}, 400, "EOF", "Ungültige Anfrage"},
      {"array body", "POST", "/api/v1/setup/recovery/preview", "[1]", {}, 400, "json: cannot",
       "Ungültige Anfrage"},
      {"agent 404", "GET", "/api/v1/setup/recovery/state", "", {.status = 404, .body = "gone"}, 502,
       "agent: request GET /api/v1/recovery/state returned HTTP 404: gone",
       "Recovery-Anfrage fehlgeschlagen"},
      {"agent answers an array", "GET", "/api/v1/setup/recovery/state", "", {.body = "[1,2]"}, 502,
       "agent: ", "Recovery-Anfrage fehlgeschlagen"},
  };
  for (const auto& rf : refusals) {
    SCOPED_TRACE(rf.name);
    // Set in each round, also for the preview cases that never get as far as the agent. It
    // replaces the good reply the state route was given above.
    agent.on("GET", "/api/v1/recovery/state", rf.reply);
    const size_t before = calls(agent).size();
    auto r = call(rf.method, rf.path, rf.body);
    EXPECT_EQ(r.status, rf.status) << r.body;
    auto v = parse(r);
    EXPECT_EQ(v.at("data"), nullptr);
    EXPECT_TRUE(error_of(r).starts_with(rf.error)) << error_of(r);
    EXPECT_EQ(v.at("message"), rf.message.c_str());
    // A refused body adds no call, a bad agent answer exactly one.
    EXPECT_EQ(calls(agent).size(), before + (rf.status == 400 ? 0 : 1));
  }

  // Once an administrator exists the routes close and the agent is not asked.
  Identity id(pool());
  // An admin row inserted directly is enough to close the routes; no setup request has to have
  // completed.
  ASSERT_TRUE(id.user({.role = "admin"}));
  const size_t before = calls(agent).size();
  agent.strict();
  for (const auto& rt : routes)
    EXPECT_EQ(call(rt.method, rt.path, "{}").status, 403) << rt.path;
  EXPECT_EQ(calls(agent).size(), before);
}

}  // namespace
}  // namespace zorvik::testing
