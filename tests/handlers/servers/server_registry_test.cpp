// The server registry through the assembled routes: registration with
// first-use pinning and the post-create job, the live list, re-pinning,
// removal, partial updates with their checks and jobs, and the sealed
// agent tokens.
#include <gtest/gtest.h>

#include <thread>

#include "handlers/servers/remote_agent.h"
#include "support/eventually.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

using models::Server;

class RegistryTest : public FleetTest {
 protected:
  // Until the jobs started by requests have ended.
  void wait_jobs() {
    // Polls the lifecycle's list of running jobs until it is empty, and fails the calling test if
    // that does not happen in time.
    ASSERT_TRUE(Eventually([&] { return services_->lifecycle->running_jobs().empty(); }));
  }
  // Copies the matching calls in the order the agent recorded them, so back() is the latest one.
  // The path must match exactly.
  static std::vector<AgentCall> calls_to(const StandInAgent& a, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& call : a.calls())
      if (call.path == path) out.push_back(call);
    return out;
  }
};

TEST_F(RegistryTest, CreatePinsSealsTheTokenAndConfiguresTheAgent) {
  StandInAgent agent(agent_at_2("agent-secret"));
  agent.on("GET", "/api/v1/system/version", version_reply("2.4.0"));
  // The update mode has to be set before the server is created, because the job started by the
  // creation reads it. The value "auto" is what becomes "enabled":true in the call checked below.
  set_setting("update_mode", "auto");
  auto r = admin("POST", "/settings/servers",
                 R"({"name":"web1","hostname":"web1.example","agent_url":")" + agent.url() +
                     R"(","agent_token":"agent-secret","roles":"web"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = parse(r).at("data");
  // The request named none of these three, so the values are the defaults given to a new server.
  EXPECT_EQ(item.at("webserver"), "nginx");
  EXPECT_EQ(item.at("phpmyadmin_path"), "/phpmyadmin");
  EXPECT_EQ(item.at("roundcube_path"), "/webmail");
  // The version is not known from the registration itself. It shows up in the list further down,
  // which asks the agent.
  EXPECT_EQ(item.at("agent_version"), "");
  EXPECT_FALSE(item.as_object().contains("agent_token"));

  const Server s = stored(item.at("id").as_int64());
  EXPECT_EQ(s.agent_tls_fingerprint, agent.fingerprint());
  // The token is stored sealed, so the column must differ from what was sent and must open to it
  // again with the secret key. The hash beside it is computed from the clear token and the same
  // key, which allows a lookup by token without opening the sealed values.
  EXPECT_NE(s.agent_token, "agent-secret");
  EXPECT_EQ(crypto::OpenToken(test_secret_key(), s.agent_token), "agent-secret");
  EXPECT_EQ(s.agent_token_hash, crypto::TokenLookupHash(test_secret_key(), "agent-secret"));

  wait_jobs();
  auto roles = calls_to(agent, "/api/v1/agent/apply-roles");
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_NE(roles[0].body.find("\"roles\":\"web\""), std::string::npos) << roles[0].body;
  auto updates = calls_to(agent, "/api/v1/agent/configure-auto-updates");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body, R"({"enabled":true})");
  // No log forwarding is configured in this test, so the job must leave that call out.
  EXPECT_TRUE(calls_to(agent, "/api/v1/system/log-forwarding").empty());

  auto list = admin("GET", "/settings/servers");
  ASSERT_EQ(list.status, 200) << list.body;
  auto first = parse(list).at("data").at(0);
  EXPECT_EQ(first.at("agent_version"), "2.4.0");
  EXPECT_EQ(first.at("reachable"), true);
  // The only server is also the one the others are measured against, so it cannot be behind.
  EXPECT_EQ(first.at("update_available"), false);
}

TEST_F(RegistryTest, ANewServerGetsTheEnabledLogForwarding) {
  StandInAgent agent(agent_at_2("t"));
  agent.on("POST", "/api/v1/system/log-forwarding", {.body = R"({"data":{"rsyslog_active":true}})"});
  // The forwarding settings must be in the table before the server is created, since the job for
  // the new server picks them up from there.
  ASSERT_TRUE(pool().exec("INSERT INTO log_forwarding_configs (id, enabled, host, port, ca_cert, "
                          "updated_at) VALUES (1, true, 'logs.example', 6514, 'CA', now())"));
  auto r = admin("POST", "/settings/servers",
                 R"({"name":"w","hostname":"w","agent_url":")" + agent.url() +
                     R"(","agent_token":"t","roles":"web"})");
  ASSERT_EQ(r.status, 201) << r.body;
  wait_jobs();
  auto lf = calls_to(agent, "/api/v1/system/log-forwarding");
  ASSERT_EQ(lf.size(), 1u);
  EXPECT_NE(lf[0].body.find("\"host\":\"logs.example\""), std::string::npos) << lf[0].body;
  // The log line is written when the agent has accepted the settings, so it shows that the job
  // went through and did not merely send the request.
  EXPECT_EQ(logs_.with_msg("log-forwarding applied on new server").size(), 1u);
  // Without a panel-wide update mode nothing is said about updates.
  EXPECT_TRUE(calls_to(agent, "/api/v1/agent/configure-auto-updates").empty());
}

TEST_F(RegistryTest, ARowHoldingAClearTokenStillReachesItsAgent) {
  StandInAgent agent(agent_at_2("old-clear-token"));
  agent.on("GET", "/api/v1/system/version", version_reply("2.4.0"));
  // With clear_token the helper stores the token as it stands instead of sealing it. The agent
  // wants exactly this token, so "reachable" can be true only if the row's value is used
  // unchanged.
  server({.name = "legacy", .hostname = "l", .agent_url = agent.url(),
          .agent_token = "old-clear-token", .agent_tls_fingerprint = agent.fingerprint(),
          .active = true},
         /*clear_token=*/true);
  auto list = admin("GET", "/settings/servers");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(parse(list).at("data").at(0).at("reachable"), true) << list.body;
}

// The first server is the reference: its 2.5.0 makes the 2.4.0 of "b" outdated, while "e" is level
// with it. The list follows the order of creation, so the expected order is a, b, d, e, c.
TEST_F(RegistryTest, ListShowsLiveStateLoadAndCounts) {
  StandInAgent reference(agent_at_2("t1"));
  reference.on("GET", "/api/v1/system/version", version_reply("2.5.0"));
  StandInAgent older(agent_at_2("t2"));
  older.on("GET", "/api/v1/system/version", version_reply("2.4.0"));
  StandInAgent unpinned(agent_at_2("t4"));
  unpinned.on("GET", "/api/v1/system/version", version_reply("2.5.0"));
  RefusingPort down("127.0.0.2");
  auto a = server({.name = "a", .hostname = "a", .agent_url = reference.url(), .agent_token = "t1",
                   .agent_tls_fingerprint = reference.fingerprint(), .active = true});
  server({.name = "b", .hostname = "b", .agent_url = older.url(), .agent_token = "t2",
          .agent_tls_fingerprint = older.fingerprint(), .active = true});
  StandInAgent inactive_agent(agent_at_2("t5"));
  // This agent belongs to an inactive server, which the list must show without contacting it. The
  // empty call record further down proves that.
  inactive_agent.strict();
  server({.name = "d", .hostname = "d", .agent_url = inactive_agent.url(), .agent_token = "t5",
          .agent_tls_fingerprint = inactive_agent.fingerprint(), .active = false});
  // Stored without a fingerprint as the fourth row, which is why the last check of this test reads
  // stored(4).
  server({.name = "e", .hostname = "e", .agent_url = unpinned.url(), .agent_token = "t4",
          .active = true});
  // Last: its refused connection is retried until the shared budget ends.
  server({.name = "c", .hostname = "c", .agent_url = down.url(), .agent_token = "t3",
          .agent_tls_fingerprint = std::string(64, 'a'), .active = true});
  ASSERT_TRUE(pool().exec("INSERT INTO server_metrics (server_id, cpu_usage_pct, disk_free_gb, "
                          "collected_at) VALUES ($1, 12.5, 40, now())",
                          {a.id}));
  const uint64_t sub = subscription(a.id);
  site(sub, a.id, "u1");
  // The second site is created with false as its last argument and still counts, so the account
  // count below is 2.
  site(sub, a.id, "u2", false);

  auto r = admin("GET", "/settings/servers");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = parse(r);
  const auto& data = body.at("data").as_array();
  ASSERT_EQ(data.size(), 5u);
  struct Want {
    const char* name;
    const char* version;
    bool update_available;
  };
  const Want want[] = {{"a", "2.5.0", false}, {"b", "2.4.0", true}, {"d", "", false},
                       {"e", "2.5.0", false}, {"c", "", false}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(text(data[i].at("name")), want[i].name);
    EXPECT_EQ(text(data[i].at("agent_version")), want[i].version);
    // This compares the first character of the version with zero: an empty string gives false,
    // "2.5.0" gives true. A server is thus expected to be reachable exactly when a version is
    // expected for it.
    EXPECT_EQ(data[i].at("reachable"), *want[i].version != 0);
    EXPECT_EQ(data[i].at("update_available"), want[i].update_available);
  }
  EXPECT_EQ(data[0].at("cpu_usage_pct"), 12.5);
  EXPECT_EQ(data[0].at("disk_free_gb"), 40);
  EXPECT_EQ(data[0].at("account_count"), 2);
  // A server without sites gets a count of 0.
  EXPECT_EQ(data[1].at("account_count"), 0);
  EXPECT_TRUE(inactive_agent.calls().empty());
  inactive_agent.strict(false);
  // The unpinned server was pinned on sight.
  EXPECT_EQ(stored(4).agent_tls_fingerprint, unpinned.fingerprint());
}

TEST_F(RegistryTest, ReferenceDownMeansNoUpdateAvailable) {
  // Failing at once: a refused connection would be retried into the
  // shared budget.
  StandInAgent broken(agent_at_2("t"));
  broken.otherwise({.status = 500, .body = "{\"error\":\"broken\"}"});
  StandInAgent agent(agent_at_2("t"));
  agent.on("GET", "/api/v1/system/version", version_reply("1.0.0"));
  // The failing server is stored first and so becomes the reference. Its 500 leaves no version to
  // compare with, so "x" reports no update although it runs 1.0.0 and is reachable.
  server({.name = "ref", .hostname = "r", .agent_url = broken.url(), .agent_token = "t",
          .agent_tls_fingerprint = broken.fingerprint(), .active = true});
  server({.name = "x", .hostname = "x", .agent_url = agent.url(), .agent_token = "t",
          .agent_tls_fingerprint = agent.fingerprint(), .active = true});
  auto r = admin("GET", "/settings/servers");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("data").at(1).at("reachable"), true);
  EXPECT_EQ(parse(r).at("data").at(1).at("update_available"), false);
}

TEST_F(RegistryTest, OneMailGateway) {
  server({.name = "p", .hostname = "p", .agent_url = "https://127.0.0.1:1", .agent_token = "t",
          .roles = "standalone", .active = true});
  struct Case {
    const char* roles;
    int status;
  };
  // A standalone server holds the gateway; lists naming standalone beside
  // other roles neither fire the rule nor hold it.
  const Case cases[] = {{"web,mail_gateway", 409}, {"", 409},          {"standalone", 409},
                        {"web,dns", 201},          {"standalone,web", 201}};
  // An empty role list is treated like standalone and refused as well. The two accepted cases add
  // active servers that stay in place for the check after the loop.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.roles);
    auto r = admin("POST", "/settings/servers",
                   std::string(R"({"name":"n","hostname":"h","agent_url":"https://127.0.0.1:2",)") +
                       R"("agent_token":"t","roles":")" + k.roles + R"("})");
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 409) {
      EXPECT_EQ(error_of(r), "mail_gateway_exists");
    }
  }
  // With the first server inactive the gateway is free again. The "standalone,web" server created
  // in the loop is still active, so the 201 also shows that such a list does not hold the gateway.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto r = admin("POST", "/settings/servers",
                 R"({"name":"n","hostname":"h","agent_url":"https://127.0.0.1:2","agent_token":"t","roles":"web,mail_gateway"})");
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(RegistryTest, CreateRefusesMissingFieldsAndStoresLoopbackUnpinned) {
  // The agent token is missing, among others. The request is refused before anything is stored, as
  // the row count shows.
  auto bad = admin("POST", "/settings/servers", R"({"name":"n","hostname":"h","agent_url":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad).at("message"), "Ungültige Anfrage");
  EXPECT_EQ(scalar("SELECT count(*) FROM servers"), 0);

  StandInAgent agent({.address = "127.0.0.1", .token = "t"});
  auto r = admin("POST", "/settings/servers",
                 R"({"name":"n","hostname":"h","agent_url":")" + agent.url() +
                     R"(","agent_token":"t","roles":"web"})");
  ASSERT_EQ(r.status, 201) << r.body;
  wait_jobs();
  // The list pins a remote server that has no fingerprint, so it is called here to show that a
  // loopback agent stays unpinned after the creation, its job and a listing.
  ASSERT_EQ(admin("GET", "/settings/servers").status, 200);
  EXPECT_EQ(stored(1).agent_tls_fingerprint, "");
}

TEST_F(RegistryTest, Repin) {
  StandInAgent agent(agent_at_2("t"));
  // The stored fingerprint is 64 times the letter c and does not match the agent. The re-pin must
  // work in spite of it, as replacing an outdated pin is its purpose.
  server({.name = "a", .hostname = "a", .agent_url = agent.url(), .agent_token = "t",
          .agent_tls_fingerprint = std::string(64, 'c'), .active = true});
  server({.name = "plain", .hostname = "p", .agent_url = "http://203.0.113.9:8443",
          .agent_token = "t", .agent_tls_fingerprint = std::string(64, 'd'), .active = true});
  server({.name = "none", .hostname = "n", .agent_url = "", .agent_token = "t", .active = true});

  auto r = admin("POST", "/settings/servers/1/repin-tls");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r).at("data").at("old_fingerprint")), std::string(64, 'c'));
  EXPECT_EQ(text(parse(r).at("data").at("new_fingerprint")), agent.fingerprint());
  EXPECT_EQ(stored(1).agent_tls_fingerprint, agent.fingerprint());

  r = admin("POST", "/settings/servers/2/repin-tls");
  ASSERT_EQ(r.status, 200) << r.body;
  // The second server has a plain http URL and thus no certificate to pin. The re-pin succeeds and
  // clears the old fingerprint instead of keeping one that cannot apply.
  EXPECT_EQ(parse(r).at("data").at("new_fingerprint"), "");
  EXPECT_EQ(stored(2).agent_tls_fingerprint, "");

  // Two different failures: a server that exists but has no URL to connect to, and an id that does
  // not exist.
  EXPECT_EQ(error_of(admin("POST", "/settings/servers/3/repin-tls")), "no agent_url");
  EXPECT_EQ(admin("POST", "/settings/servers/99/repin-tls").status, 404);

  RefusingPort down("127.0.0.2");
  // The row now points at a port that refuses connections. The re-pin must fail with 502 and leave
  // the earlier fingerprint in place, or a short outage would cost the server its pin.
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_url = $1 WHERE id = 1", {down.url()}));
  r = admin("POST", "/settings/servers/1/repin-tls");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(stored(1).agent_tls_fingerprint, agent.fingerprint());
}

TEST_F(RegistryTest, Delete) {
  server({.name = "panel", .hostname = "p", .agent_url = "", .agent_token = "", .active = true});
  server({.name = "mail", .hostname = "m", .agent_url = "", .agent_token = "", .active = true});
  server({.name = "spare", .hostname = "s", .agent_url = "", .agent_token = "", .active = true});
  // Server 2 appears only as the second argument, and that is enough to block its removal below.
  subscription(1, 2);
  ASSERT_TRUE(pool().exec("INSERT INTO ip_addresses (server_id, address, type, created_at, "
                          "updated_at) VALUES (3, '198.51.100.3', 'shared', now(), now())"));

  auto r = admin("DELETE", "/settings/servers/1");
  // Server 1 also has the subscription, yet the answer is 400 and not 409: the rule for the panel
  // server is decided before the resources are counted.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "cannot_delete_panel_server");
  r = admin("DELETE", "/settings/servers/2");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(r).at("message"), "Server hat noch 1 Abonnement(s) — bitte zuerst verschieben");
  r = admin("DELETE", "/settings/servers/3");
  EXPECT_EQ(r.status, 200) << r.body;
  // The address belonged to server 3 and must go with it. Servers 1 and 2 remain, as both refusals
  // left their rows alone.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM servers"), 2);
  // Removing an id that does not exist counts as done, so repeating a removal does no harm. An id
  // that is not a number is still a 400.
  EXPECT_EQ(admin("DELETE", "/settings/servers/77").status, 200);
  EXPECT_EQ(admin("DELETE", "/settings/servers/abc").status, 400);
}

TEST_F(RegistryTest, PartialUpdateKeepsWhatItDoesNotName) {
  server({.name = "a", .hostname = "a", .agent_url = "", .agent_token = "",
          .panel_url = "https://a.example", .phpmyadmin_path = "/pma", .roundcube_path = "/mail",
          .active = true});
  // Only "active" is sent. If absent keys were read as empty values, the three fields checked
  // below would be wiped.
  auto r = admin("PUT", "/settings/servers/1", R"({"active":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  Server s = stored(1);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.panel_url, "https://a.example");
  EXPECT_EQ(s.phpmyadmin_path, "/pma");
  EXPECT_EQ(s.roundcube_path, "/mail");
  EXPECT_EQ(parse(r).at("data").at("panel_url"), "https://a.example");

  // A key sent empty still clears its value.
  r = admin("PUT", "/settings/servers/1", R"({"panel_url":"","name":"renamed"})");
  ASSERT_EQ(r.status, 200) << r.body;
  s = stored(1);
  EXPECT_EQ(s.panel_url, "");
  // Clearing one field and setting another in the same request leaves the paths alone, because
  // neither is named.
  EXPECT_EQ(s.name, "renamed");
  EXPECT_EQ(s.phpmyadmin_path, "/pma");

  // Certificate keys are stored sealed; a certificate without a key clears it.
  r = admin("PUT", "/settings/servers/1",
            R"({"panel_ssl_mode":"custom","panel_ssl_cert":"CERT","panel_ssl_key":"KEY","mail_ssl_cert":"MC"})");
  ASSERT_EQ(r.status, 200) << r.body;
  s = stored(1);
  EXPECT_EQ(s.panel_ssl_cert, "CERT");
  // The certificate is public and stored as it is, but the key must not be readable in the row.
  // Decrypting it with the secret key has to give back the text that was sent.
  EXPECT_NE(s.panel_ssl_key, "KEY");
  auto key = crypto::Decrypt(test_secret_key(), s.panel_ssl_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "KEY");
  EXPECT_EQ(s.mail_ssl_cert, "MC");
  EXPECT_EQ(s.mail_ssl_key, "");

  EXPECT_EQ(admin("PUT", "/settings/servers/9", R"({"name":"x"})").status, 404);
  r = admin("PUT", "/settings/servers/1", R"({"panel_ssl_mode":"selfmade"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r).at("error"), "invalid panel_ssl_mode");
  EXPECT_EQ(parse(r).at("message"),
            "Panel-SSL-Modus muss leer, 'letsencrypt', 'custom' oder 'none' sein");
  // A value of the wrong type, here text for a number, refuses the request with 400.
  r = admin("PUT", "/settings/servers/1", R"({"max_accounts":"many"})");
  EXPECT_EQ(r.status, 400);
}

TEST_F(RegistryTest, UpdateChannelIsNormalisedStoredAndPushed) {
  StandInAgent agent(agent_at_2("t"));
  server({.name = "a", .hostname = "a", .agent_url = agent.url(), .agent_token = "t",
          .agent_tls_fingerprint = agent.fingerprint(), .active = true});
  struct Case {
    const char* sent;
    const char* setting;  // panel-wide channel, nullptr for none
    int status;
    const char* stored;
    const char* pushed;  // nullptr: nothing pushed
  };
  const Case cases[] = {
      {"  Testing ", nullptr, 200, "testing", "testing"},
      {"", nullptr, 200, "", "stable"},
      {"", "testing", 200, "", "testing"},
      {"nightly", nullptr, 400, "", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    // Each case starts from "stable", so a refused request can be told apart from one that stored
    // something.
    ASSERT_TRUE(pool().exec("UPDATE servers SET update_channel = 'stable' WHERE id = 1"));
    // A setting made here stays for the cases after it. The case that expects "stable" for an
    // empty channel must therefore come before the one that sets "testing".
    if (k.setting) set_setting("update_channel", k.setting);
    // The agent keeps its calls over the whole loop, so each case compares with the count taken
    // before its own request.
    const size_t before = calls_to(agent, "/api/v1/agent/apt-channel").size();
    auto r = admin("PUT", "/settings/servers/1",
                   std::string(R"({"update_channel":")") + k.sent + R"("})");
    EXPECT_EQ(r.status, k.status) << r.body;
    wait_jobs();
    EXPECT_EQ(stored(1).update_channel, k.status == 200 ? k.stored : "stable");
    auto pushed = calls_to(agent, "/api/v1/agent/apt-channel");
    // For a refused channel neither the row nor the agent may change, so the count has to be the
    // same as before.
    if (!k.pushed) {
      EXPECT_EQ(pushed.size(), before);
      EXPECT_EQ(error_of(r), "invalid channel");
      continue;
    }
    ASSERT_EQ(pushed.size(), before + 1);
    EXPECT_EQ(pushed.back().body, std::string(R"({"channel":")") + k.pushed + R"("})");
  }
}

TEST_F(RegistryTest, TokenChangeRepinsFromTheStoredURLAndSealsTheToken) {
  StandInAgent agent(agent_at_2("new-token"));
  agent.on("GET", "/api/v1/system/version", version_reply("3.0.0"));
  // Both the token and the fingerprint are wrong for this agent, so the server cannot be reached
  // until the update replaces the two together.
  server({.name = "a", .hostname = "a", .agent_url = agent.url(), .agent_token = "old-token",
          .agent_tls_fingerprint = std::string(64, 'e'), .active = true});
  // The pooled client with the old token is built first.
  auto before = admin("GET", "/settings/servers");
  EXPECT_EQ(parse(before).at("data").at(0).at("reachable"), false);

  // The request carries no URL, so the new fingerprint can only come from the agent at the stored
  // one.
  auto r = admin("PUT", "/settings/servers/1", R"({"agent_token":"new-token"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Server s = stored(1);
  EXPECT_EQ(s.agent_tls_fingerprint, agent.fingerprint());
  EXPECT_EQ(crypto::OpenToken(test_secret_key(), s.agent_token), "new-token");
  EXPECT_NE(s.agent_token, "new-token");
  EXPECT_EQ(s.agent_token_hash, crypto::TokenLookupHash(test_secret_key(), "new-token"));
  // Had the client built with the old token been kept, this list would still show the server as
  // unreachable.
  auto after = admin("GET", "/settings/servers");
  EXPECT_EQ(parse(after).at("data").at(0).at("reachable"), true) << after.body;
}

TEST_F(RegistryTest, RoleRemovalIsBlockedWhileResourcesRemain) {
  server({.name = "a", .hostname = "a", .agent_url = "", .agent_token = "", .roles = "web,dns",
          .active = true});
  server({.name = "b", .hostname = "b", .agent_url = "", .agent_token = "", .roles = "standalone",
          .active = false});
  subscription(1);  // the customer the zones belong to
  // A zone row names a customer and no server. It counts for server 1 because that customer has a
  // subscription there.
  auto zones = pool().exec("INSERT INTO dns_zones (customer_id, zone_name, created_at, updated_at) "
                           "VALUES ($1, 'x.example', now(), now()), ($1, 'y.example', now(), now())",
                           {customer_id_});
  ASSERT_TRUE(zones) << zones.error().message();
  // Only dns is dropped. The subscription needs the web role, which stays, so the two zones are
  // the sole reason for the refusal.
  auto r = admin("PUT", "/settings/servers/1", R"({"roles":"web"})");
  ASSERT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error_of(r), "role_removal_blocked");
  EXPECT_EQ(parse(r).at("data").at("warnings").at(0), "2 DNS-Zonen würden nicht mehr aufgelöst");
  EXPECT_EQ(stored(1).roles, "web,dns");

  const uint64_t sub = subscription(2);
  // With its subscription gone, nothing ties the customer's zones to server 1 any more. They now
  // belong with server 2.
  ASSERT_TRUE(pool().exec("DELETE FROM subscriptions WHERE server_id = 1"));
  auto mb = pool().exec("INSERT INTO mailboxes (subscription_id, customer_id, email, domain, "
                        "created_at, updated_at) VALUES ($1, $2, 'a@x.example', 'x.example', "
                        "now(), now())",
                        {sub, customer_id_});
  ASSERT_TRUE(mb) << mb.error().message();
  // Going from standalone to dns drops web and mail but keeps dns, so the zones raise no warning
  // and exactly two remain. The server is inactive, and its resources are checked all the same.
  r = admin("PUT", "/settings/servers/2", R"({"roles":"dns"})");
  ASSERT_EQ(r.status, 409) << r.body;
  const auto blocked = parse(r);
  const auto& w = blocked.at("data").at("warnings").as_array();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], "1 Subscriptions nutzen diesen Server — Rolle 'web' wird benötigt");
  EXPECT_EQ(w[1], "1 Mailboxen auf diesem Server — Mail-Rolle wird benötigt");

  // Standalone always passes; no agent, so the role job only logs.
  r = admin("PUT", "/settings/servers/1", R"({"roles":"standalone"})");
  EXPECT_EQ(r.status, 200) << r.body;
  wait_jobs();
  EXPECT_EQ(stored(1).roles, "standalone");
}

TEST_F(RegistryTest, WebserverChangeAppliesRolesOnceAndReconfiguresTheServersSites) {
  StandInAgent agent(agent_at_2("t"));
  server({.name = "a", .hostname = "a", .agent_url = agent.url(), .agent_token = "t",
          .webserver = "nginx", .roles = "web", .agent_tls_fingerprint = agent.fingerprint(),
          .active = true});
  const uint64_t sub = subscription(1);
  site(sub, 1, "u1");
  // This site is created with false as its last argument and must be left out when the server's
  // sites are reconfigured.
  site(sub, 1, "u2", false);
  auto r = admin("PUT", "/settings/servers/1", R"({"webserver":"apache"})");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_jobs();
  // Exactly one call is expected: the new web server must not lead to a second round of role work.
  EXPECT_EQ(calls_to(agent, "/api/v1/agent/apply-roles").size(), 1u);
  auto reconf = calls_to(agent, "/api/v1/sites/u1/reconfigure");
  ASSERT_EQ(reconf.size(), 1u);
  EXPECT_TRUE(calls_to(agent, "/api/v1/sites/u2/reconfigure").empty());

  // The same web server and roles again start no job.
  const size_t calls = agent.calls().size();
  agent.strict();
  // Both keys are named but hold the stored values. What starts a job is a changed value, not the
  // presence of a key.
  r = admin("PUT", "/settings/servers/1", R"({"webserver":"apache","roles":"web"})");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_jobs();
  EXPECT_EQ(agent.calls().size(), calls);
}

}  // namespace
}  // namespace zorvik::testing
