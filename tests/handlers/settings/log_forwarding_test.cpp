// Log forwarding through the assembled routes, and the start-up push.
#include <gtest/gtest.h>

#include "handlers/settings/settings_fixture.h"
#include "services/fleet/log_forwarding.h"

namespace zorvik::testing {
namespace {

constexpr std::string_view kCA = "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----";

class LogForwardingTest : public SettingsApiTest {
 protected:
  void SetUp() override {
    SettingsApiTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE log_forwarding_configs"));
  }
  // An enabled row left behind would be pushed by the start-up task of the
  // next test's API to that test's agents.
  void TearDown() override {
    // EXPECT rather than ASSERT: a failed ASSERT would return here and skip the base tear-down.
    EXPECT_TRUE(pool().exec("TRUNCATE log_forwarding_configs"));
    SettingsApiTest::TearDown();
  }
  // Host and port are spliced in unescaped, so callers must pass text that is valid inside a JSON
  // string. kCA holds backslash and n as two characters, which the JSON decoder turns into line
  // breaks. Only src_mail is given, so the other sources can be checked as absent.
  std::string enabled_body(std::string_view host, int64_t port) {
    return R"({"enabled":true,"host":")" + std::string(host) + R"(","port":)" +
           std::to_string(port) + R"(,"ca_cert":")" + std::string(kCA) + R"(","src_mail":true})";
  }
};

TEST_F(LogForwardingTest, DefaultRowAndSavingAsSent) {
  auto r = admin("GET", "/api/v1/admin/settings/log-forwarding");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = parse(r).at("data");
  EXPECT_EQ(row.at("enabled"), false);
  EXPECT_EQ(row.at("port"), 6514);
  for (const char* k : {"src_auth", "src_nginx", "src_mail", "src_fail2ban", "src_panel_audit", "src_journal"})
    EXPECT_EQ(row.at(k), true) << k;
  // The table was emptied in SetUp and nothing has been saved yet, so the default row must already
  // be stored by the time the read has answered.
  EXPECT_EQ(scalar("SELECT count(*) FROM log_forwarding_configs WHERE id = 1"), 1);

  StandInAgent a, b;
  RefusingPort dead;
  add_agent_server(a, "a");
  add_agent_server(b, "b");
  add_server("dead", dead.url());
  // The body names only "enabled". Fields left out are not taken from the stored row: the six
  // sources go from true to false, while a missing port becomes 6514 again.
  auto saved = admin("PUT", "/api/v1/admin/settings/log-forwarding", R"({"enabled":false})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto data = parse(saved).at("data");
  EXPECT_EQ(parse(saved).at("message"), "Gespeichert");
  EXPECT_EQ(data.at("config").at("port"), 6514);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_forwarding_configs WHERE NOT enabled AND port = 6514 "
                   "AND NOT (src_auth OR src_nginx OR src_mail OR src_fail2ban OR src_panel_audit "
                   "OR src_journal)"),
            1);
  auto servers = data.at("servers").as_array();
  ASSERT_EQ(servers.size(), 3u);
  // Compared as a whole object, so a server that took the config must carry no "error" key. The
  // unreachable third server gets its own entry, and the save still answers 200.
  EXPECT_EQ(servers[0], (boost::json::object{{"server_id", 1}, {"name", "a"}, {"ok", true}}));
  EXPECT_EQ(servers[1].at("ok"), true);
  EXPECT_EQ(servers[2].at("ok"), false);
  EXPECT_FALSE(servers[2].at("error").as_string().empty());
  ASSERT_EQ(calls(a).size(), 1u);
  EXPECT_EQ(calls(a)[0].path, "/api/v1/system/log-forwarding");
  EXPECT_EQ(calls(a)[0].body,
            R"({"enabled":false,"host":"","port":6514,"ca_cert":"","src_auth":false,"src_nginx":false,)"
            R"("src_mail":false,"src_fail2ban":false,"src_panel_audit":false,"src_journal":false})");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE resource_type = 'log_forwarding'"), 1);
}

TEST_F(LogForwardingTest, EnabledNeedsHostCertificateAndPort) {
  struct Case {
    std::string body;
    const char* error;
  };
  // Each body breaks one rule. A host of blanks counts as missing, and the second body shows that
  // a missing port is no error, since the certificate is what gets reported. A null error means
  // that only the status is checked.
  const Case cases[] = {
      {enabled_body("   ", 514), "host_required"},
      {R"({"enabled":true,"host":"log.example","ca_cert":"no pem"})", "ca_required"},
      {enabled_body("log.example", 70000), "invalid_port"},
      {enabled_body("log.example", -1), "invalid_port"},
      {R"({"enabled":"yes"})", nullptr},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    auto r = admin("PUT", "/api/v1/admin/settings/log-forwarding", cs.body);
    EXPECT_EQ(r.status, 400) << r.body;
    if (cs.error) {
      EXPECT_EQ(error_of(r), cs.error);
    }
  }
  // A refused save leaves no row at all, not even the default one that a read produces.
  EXPECT_EQ(scalar("SELECT count(*) FROM log_forwarding_configs"), 0);
  // Port 0 is treated as not given and stored as 6514, whereas -1 was refused above. The host
  // keeps its leading blank: blanks matter only when there is nothing else.
  ASSERT_EQ(admin("PUT", "/api/v1/admin/settings/log-forwarding", enabled_body(" log.example", 0)).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_forwarding_configs WHERE enabled AND port = 6514 "
                   "AND host = ' log.example' AND src_mail AND NOT src_auth"),
            1);
}

TEST_F(LogForwardingTest, TestReachesEveryServerWithoutSaving) {
  StandInAgent a;
  add_agent_server(a, "a");
  a.on("POST", "/api/v1/system/log-forwarding/test",
       {.body = R"({"data":{"ok":false,"error":"handshake","server_cn":"log.example"}})"});
  EXPECT_EQ(error_of(admin("POST", "/api/v1/admin/settings/log-forwarding/test", R"({"host":"x"})")),
            "host_ca_required");
  // Port 70000 is refused when saving but goes through to the agent here, as the test route asks
  // only for host and certificate.
  auto r = admin("POST", "/api/v1/admin/settings/log-forwarding/test", enabled_body("log.example", 70000));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"servers":[{"server_id":1,"name":"a","ok":false,"error":"handshake","server_cn":"log.example"}]},"error":null,"message":"OK"})");
  EXPECT_NE(calls(a).back().body.find("\"port\":70000"), std::string::npos);
  EXPECT_EQ(scalar("SELECT count(*) FROM log_forwarding_configs"), 0);
}

TEST_F(LogForwardingTest, StartUpPushReachesEachActiveAgentOnce) {
  // The start-up tasks of the assembled API end first, so that only the
  // pushes below reach the agents.
  (void)services_->lifecycle->stop(std::chrono::seconds(10));
  StandInAgent a, b, off;
  a.strict();
  off.strict();
  add_agent_server(a, "a");
  add_agent_server(b, "b");
  add_agent_server(off, "off");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE name = 'off'"));
  // Builds a new task for each push, so nothing is carried over from one run to the next and only
  // the table decides what is sent.
  auto push = [&] {
    services::LogForwardingReconcileTask(database().pool_ptr(), services_->resolver)
        ->run_once(CallContext::background());
  };
  push();  // no row: nobody is contacted
  ASSERT_TRUE(pool().exec(
      "INSERT INTO log_forwarding_configs (id, enabled, host, port, ca_cert) VALUES (1, false, 'h', 1, '')"));
  push();
  EXPECT_TRUE(calls(a).empty());
  a.strict(false);
  ASSERT_TRUE(pool().exec("UPDATE log_forwarding_configs SET enabled = true"));
  push();
  EXPECT_EQ(calls_of(a), std::vector<std::string>{"POST /api/v1/system/log-forwarding"});
  EXPECT_EQ(calls_of(b), std::vector<std::string>{"POST /api/v1/system/log-forwarding"});
  EXPECT_TRUE(calls(off).empty());
  off.strict(false);
  // One line for each of the two agents reached. The two earlier pushes, without a row and with a
  // disabled one, must not log it.
  EXPECT_EQ(logs_.with_msg("log-forwarding reconciled").size(), 2u);
}

}  // namespace
}  // namespace zorvik::testing

namespace zorvik::testing {
namespace {

// The fleet workers start with the assembled API, except in demo mode; the
// start-up push runs in every mode.
class WorkerStartTest : public SettingsApiTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Set in the constructor, which GoogleTest runs before SetUp, so the value is in place before
  // any set-up step can read it.
  WorkerStartTest() { demo_mode_ = GetParam(); }
};

TEST_P(WorkerStartTest, FleetWorkersOnlyOutsideDemoMode) {
  for (const char* line : {"server monitor worker started", "failed-unit monitor worker started",
                           "metrics worker started", "disk usage worker started",
                           "mailbox usage worker started", "resource throttle worker started",
                           "login anomaly worker started"})
    EXPECT_EQ(logs_.with_msg(line).size(), GetParam() ? 0u : 1u) << line;
  auto monitor = logs_.with_msg("server monitor worker started");
  // The size is asserted before monitor[0] is read, since in demo mode the list is empty.
  if (!GetParam()) {
    ASSERT_EQ(monitor.size(), 1u);
    EXPECT_EQ(monitor[0].at("interval"), "5m");
  }
}

INSTANTIATE_TEST_SUITE_P(DemoMode, WorkerStartTest, ::testing::Bool());

}  // namespace
}  // namespace zorvik::testing
