// The server routes' reads that decide a row or what a server is told: each
// failed read is the route's 500, with no agent call and no row changed.

#include <gtest/gtest.h>

#include <string>

#include "crypto/stored_token.h"
#include "db/record.h"
#include "models/servers.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Makes one database read of a server route fail at a time and expects the route to answer 500
// with its own error text. The fixture stores one server with the roles web and dns plus two panel
// settings. Each test then hands expect_each_fails a table of cases: a label, a fragment of the
// SQL that is to fail, the request and the expected error.
constexpr const char* kSettings = "FROM panel_settings";

class ServerReadFaultTest : public ReadFaultTest {
 protected:
  void SetUp() override {
    ReadFaultTest::SetUp();
    // These tables join the ones the base fixture already watches, so a row changed in them
    // despite the failed read is noticed.
    watched_.insert(watched_.end(), {"servers", "panel_settings", "subscriptions"});
    set_setting("panel_url", "https://panel.example/");
    set_setting("update_channel", "testing");
    web_ = agent_server(agent_, "web1", "web,dns");
    agent_.strict();
  }
  // The path is built from web_.id, so it is valid only after SetUp has stored the server.
  std::string server() const { return "/api/v1/admin/settings/servers/" + std::to_string(web_.id); }
  models::Server web_;
};

TEST_F(ServerReadFaultTest, TheReadsAServerChangeDecidesByFailAsTheRoute) {
  // Each body steers the route to one read. Sending "dns" drops web and leads to the subscription
  // count, sending "web" drops dns and leads to the zone count, and an empty channel needs the
  // panel's own.
  const Case cases[] = {
      {"server update: the subscriptions on a role taken off",
       "SELECT count(*) FROM subscriptions WHERE server_id", "PUT", server(), R"({"roles":"dns"})",
       "failed to check the server's resources for the role change"},
      {"server update: the DNS zones of a role taken off", "SELECT count(*) FROM dns_zones", "PUT",
       server(), R"({"roles":"web"})", "failed to check the server's resources for the role change"},
      {"server update: the panel's update channel", kSettings, "PUT", server(),
       R"({"update_channel":""})", "failed to read the panel's update channel"},
      {"provision: the panel URL", kSettings, "POST", "/api/v1/admin/settings/servers/provision",
       R"({"name":"n1","hostname":"new.example"})", "failed to read the panel URL"},
  };
  expect_each_fails(cases, auth_);
}

TEST_F(ServerReadFaultTest, TheInstallScriptIsNotMadeFromAFailedRead) {
  auto sealed = crypto::SealToken(test_secret_key(), "install-token-1");
  ASSERT_TRUE(sealed);
  // The row gets the sealed token and its lookup value, while the clear token appears only in the
  // URL. The expiry lies an hour ahead, so the token is still valid when the faults run.
  ASSERT_TRUE(pool().exec(
      "UPDATE servers SET install_token = $1, install_token_hash = $2, "
      "install_token_expires_at = now() + interval '1 hour' WHERE id = $3",
      {sealed->sealed, sealed->lookup, web_.id}));
  const std::string script = "/api/v1/agent-install/install-token-1";
  // The middleware's cached settings are read once before the faults.
  ASSERT_EQ(call("GET", "/api/v1/agent-install/unknown", "", {}).status, 404);
  const Case cases[] = {
      {"install script: the server of the token", R"(FROM "servers")", "GET", script, "",
       "failed to read the install script's values"},
      {"install script: the update channel", kSettings, "GET", script, "",
       "failed to read the install script's values"},
      {"install script: the panel URL", kSettings, "GET", script, "",
       "failed to read the install script's values", 1},
  };
  // No credentials are passed here, unlike the auth_ above: the token in the path stands in for a
  // login.
  expect_each_fails(cases, "");
}

}  // namespace
}  // namespace zorvik::testing
