// A managed server's own certificate through POST /admin/settings/servers/:id/ssl.
#include <gtest/gtest.h>

#include "handlers/servers/settings_handler.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

TEST(ServerCertHostname, ChoosesByService) {
  struct Case {
    const char* service;
    const char* panel_url;
    const char* hostname;
    const char* mail;
    const char* want;
  };
  const Case cases[] = {
      {"panel", "https://panel.example:8443/x", "host.example", "mx.example", "panel.example"},
      {"panel", "https://http://odd.example", "", "", "odd.example"},
      {"panel", "", "host.example", "mx.example", "host.example"},
      {"panel", "", "", "mx.example", "mx.example"},
      {"both", "https://panel.example", "host.example", "", ""},
      {"mail", "https://panel.example", "host.example", "mx.example", "mx.example"},
      {"other", "", "host.example", "mx.example", "mx.example"},
  };
  for (const auto& cs : cases) {
    models::Server s{.hostname = cs.hostname, .panel_url = cs.panel_url, .mail_hostname = cs.mail};
    EXPECT_EQ(handlers::serverCertHostname(s, cs.service), cs.want) << cs.service << " " << cs.panel_url;
  }
  for (auto [host, ok] : {std::pair{"mx.example", true}, {"localhost", false}, {"intranet", false},
                          {"192.0.2.1", false}, {"2001:db8::1", false}, {"a.b", true}})
    EXPECT_EQ(handlers::letsEncryptCanIssue(host), ok) << host;
}

class ServerSSLTest : public FleetTest {
 protected:
  HttpResponse install(uint64_t id, std::string body) {
    return admin("POST", "/settings/servers/" + std::to_string(id) + "/ssl", std::move(body));
  }
};

TEST_F(ServerSSLTest, InstallsAndRecords) {
  StandInAgent agent;
  agent.strict();
  // With panel_url empty, panel falls back to intranet, while mail and both use mx.example. One
  // row thus serves the refused and the accepted requests.
  auto s = server({.name = "web1", .hostname = "intranet", .agent_url = agent.url(),
                   .agent_token = "tok", .panel_url = "", .mail_hostname = "mx.example",
                   .active = true});

  // One label: Let's Encrypt is refused before any agent is asked; custom goes.
  auto refused = install(s.id, R"({"service":"panel","mode":"letsencrypt"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), "letsencrypt requires a public domain (FQDN), not an IP");
  EXPECT_NE(parse(refused).at("message").as_string().find("„intranet“"), std::string::npos);
  EXPECT_TRUE(calls(agent).empty());
  agent.strict(false);

  auto custom = install(s.id, R"({"service":"both","mode":"custom","cert_pem":"CERT","key_pem":"KEY","chain_pem":"CHAIN"})");
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(custom.body, R"({"data":{"hostname":"mx.example","service":"both","mode":"custom"},"error":null,"message":"SSL-Zertifikat installiert"})");
  ASSERT_EQ(calls(agent).size(), 1u);
  EXPECT_EQ(calls(agent)[0].path, "/api/v1/ssl/install-server");
  // Parsed objects compare without regard to key order. The email key is sent as an empty string
  // although the request had none.
  EXPECT_EQ(parse({.body = calls(agent)[0].body}),
            (boost::json::object{{"service", "both"}, {"hostname", "mx.example"}, {"mode", "custom"},
                                 {"email", ""}, {"cert_pem", "CERT"}, {"key_pem", "KEY"},
                                 {"chain_pem", "CHAIN"}}));
  auto row = stored(s.id);
  EXPECT_EQ(row.panel_ssl_mode, "custom");
  EXPECT_EQ(row.mail_ssl_mode, "custom");
  EXPECT_EQ(row.panel_ssl_cert, "CERT");
  EXPECT_EQ(row.mail_ssl_cert, "CERT");
  // The key column holds ciphertext, so it is decrypted before comparing, while the certificate
  // columns hold the text as posted.
  auto key = crypto::Decrypt(test_secret_key(), row.mail_ssl_key);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "KEY");

  // Let's Encrypt for mail sends no PEM fields and keeps the old columns.
  ASSERT_EQ(install(s.id, R"({"service":"mail","mode":"letsencrypt","email":"a@b.example"})").status, 200);
  // This compares raw text, so the four keys must arrive in alphabetical order and even an empty
  // PEM key would fail it.
  EXPECT_EQ(calls(agent).back().body,
            R"({"email":"a@b.example","hostname":"mx.example","mode":"letsencrypt","service":"mail"})");
  row = stored(s.id);
  EXPECT_EQ(row.mail_ssl_mode, "letsencrypt");
  // The mail install changes the mail mode alone, so the panel mode set by the earlier install for
  // both survives.
  EXPECT_EQ(row.panel_ssl_mode, "custom");
  EXPECT_EQ(row.mail_ssl_cert, "CERT");

  // Another service reaches the agent and records nothing.
  ASSERT_EQ(install(s.id, R"({"service":"ftp","mode":"custom","cert_pem":"X"})").status, 200);
  EXPECT_EQ(stored(s.id).mail_ssl_cert, "CERT");
}

TEST_F(ServerSSLTest, Refusals) {
  StandInAgent agent;
  // Each row stops a request at a different point: bare has no name to certify, off has a name but
  // is inactive, and up gets as far as the agent.
  auto nohost = server({.name = "bare", .agent_url = agent.url(), .agent_token = "t", .active = true});
  auto off = server({.name = "off", .agent_url = agent.url(), .agent_token = "t",
                     .mail_hostname = "mx.example", .active = false});
  auto up = server({.name = "up", .agent_url = agent.url(), .agent_token = "t",
                    .mail_hostname = "mx.example", .active = true});
  agent.on("POST", "/api/v1/ssl/install-server", {.status = 500, .body = "acme failed"});
  struct Case {
    std::string path_id;
    const char* body;
    int status;
    // Matched as a substring; null leaves the text unchecked and compares the status alone.
    const char* error;
  };
  const Case cases[] = {
      {"x", R"({"service":"mail","mode":"custom"})", 400, "invalid id"},
      {std::to_string(up.id), R"({"service":"mail"})", 400, nullptr},
      {std::to_string(up.id), R"({"service":"","mode":"custom"})", 400, nullptr},
      {"999", R"({"service":"mail","mode":"custom"})", 404, "server not found"},
      {std::to_string(nohost.id), R"({"service":"both","mode":"custom"})", 400, "no hostname configured"},
      {std::to_string(off.id), R"({"service":"mail","mode":"custom"})", 502, "is inactive"},
      {std::to_string(up.id), R"({"service":"mail","mode":"letsencrypt"})", 502, "acme failed"},
      // What reaches the agent's certificate configuration is checked first.
      {std::to_string(up.id), R"({"service":"ftp;reload","mode":"custom"})", 400, "invalid service"},
      {std::to_string(up.id), R"({"service":"Mail","mode":"custom"})", 400, "invalid service"},
      {std::to_string(up.id), R"({"service":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","mode":"custom"})", 400,
       "invalid service"},
      {std::to_string(up.id), R"({"service":"ftp","mode":"custom\nx"})", 400, "invalid mode"},
      {std::to_string(up.id), R"({"service":"mail","mode":"letsencrypt","email":"a b@x.example"})",
       400, "invalid email"},
      {std::to_string(up.id), R"({"service":"mail","mode":"letsencrypt","email":"a@x.example\n"})",
       400, "invalid email"},
      {std::to_string(up.id), R"({"service":"mail","mode":"custom","cert_pem":"A\u0007B"})", 400,
       "invalid cert_pem"},
      {std::to_string(up.id), R"({"service":"mail","mode":"custom","key_pem":"A\u001bB"})", 400,
       "invalid key_pem"},
  };
  agent.strict();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.path_id + " " + cs.body);
    auto r = admin("POST", "/settings/servers/" + cs.path_id + "/ssl", cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    if (cs.error) {
      EXPECT_NE(error_of(r).find(cs.error), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(stored(up.id).mail_ssl_mode, "letsencrypt");  // the column default, untouched
  // The one call is the letsencrypt request that the agent answered with acme failed; the other
  // rows were turned down before the agent was contacted.
  EXPECT_EQ(calls(agent).size(), 1u);
  agent.strict(false);
}

}  // namespace
}  // namespace zorvik::testing
