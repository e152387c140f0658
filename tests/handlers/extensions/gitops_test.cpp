// The git-deploy command routes: the extension's service token, the
// administrator's and the customer's route, against the stand-in agent.

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "handlers/extensions/extensions_fixture.h"

namespace zorvik::testing {
namespace {

class GitOpsTest : public ExtensionsTest {
 protected:
  // The base SetUp comes first because the helpers below write to the database it prepares. Panel
  // routes name the site by its number 1, while the agent's path uses its Linux user u1.
  void SetUp() override {
    ExtensionsTest::SetUp();
    server_ = agent_server(agent_, "web1", "web");
    sub_ = subscription(server_.id);
    site(sub_, server_.id, "u1");  // site 1, the customer's
    // The exit code of 1 is deliberate: a command that fails on the site is still a successful
    // agent call and is answered with 200.
    agent_.on("POST", "/api/v1/sites/u1/cli",
              {.body = R"({"data":{"stdout":"done\n","stderr":"warn","exit_code":1}})"});
  }
  // Returns a copied snapshot holding just the command calls, so other traffic to the agent does
  // not disturb the counts.
  std::vector<AgentCall> cli_calls() const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path.ends_with("/cli")) out.push_back(c);
    return out;
  }
  // Without a WHERE clause this reaches every package, including the one behind the test's
  // subscription. Denial is tested by leaving the key out, not by setting it to false.
  void allow_git_deploy(bool allowed) {
    ASSERT_TRUE(pool().exec("UPDATE packages SET extension_permissions = $1",
                            {std::string(allowed ? R"({"perm_git_deploy":true})" : "{}")}));
  }
  // Sends no login bearer, only the token header. The path starts at the site id, so a test can
  // pass malformed ids such as "x/exec".
  HttpResponse service(std::string token, std::string path, std::string body) {
    return call("POST", "/api/v1/ext-gitops-service/sites/" + path, std::move(body),
                {{"X-Ext-Service-Token", std::move(token)}});
  }

  StandInAgent agent_;
  models::Server server_;
  uint64_t sub_ = 0;
};

constexpr std::string_view kCommand =
    R"({"binary":"git","args":["pull","--ff-only"],"cwd":"/var/www/u1","timeout_seconds":60})";
// The agent's data object wrapped with error and message. Tests compare it as exact text, so key
// order and spacing count.
constexpr std::string_view kOutput =
    R"({"data":{"stdout":"done\n","stderr":"warn","exit_code":1},"error":null,"message":"OK"})";

TEST_F(GitOpsTest, TheServiceTokenOfGitDeployRunsTheCommandOnAnySite) {
  install_and_enable("git-deploy", FixtureManifest("git-deploy", "http"));
  // The token as the git-deploy process got it.
  std::string token;
  // The prefix "env EXT_SERVICE_TOKEN=" is 22 characters long, hence substr(22). If no such line
  // is found the token stays empty and the length check below stops the test.
  for (const auto& l : WaitLines(dirs_.log("git-deploy"), "listening"))
    if (l.starts_with("env EXT_SERVICE_TOKEN=")) token = l.substr(22);
  ASSERT_EQ(token.size(), 64u);
  auto r = service(token, "1/exec", std::string(kCommand));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOutput);
  auto calls = cli_calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compared as parsed JSON, so the panel may reorder keys but must pass on each field, the
  // timeout included.
  EXPECT_EQ(boost::json::parse(calls[0].body), boost::json::parse(kCommand));

  // An empty token, one character short, one too many, and the right length with the wrong
  // content.
  for (std::string bad : {std::string(), token.substr(0, 63), token + "0", std::string(64, '0')})
    EXPECT_EQ(head(service(bad, "1/exec", std::string(kCommand))),
              "401 bad_service_token | Ungültiger Service-Token")
        << bad;
  EXPECT_EQ(cli_calls().size(), 1u);
  // The body is not JSON, yet the answer is 404: the site is looked up before the body is parsed.
  EXPECT_EQ(head(service(token, "99/exec", "not json")), "404 site not found | Site nicht gefunden");
  EXPECT_EQ(head(service(token, "x/exec", std::string(kCommand))),
            "400 invalid id | ID must be a positive integer");
  // The binary is required; without it the body is refused with an empty message.
  auto bad_body = service(token, "1/exec", R"({"args":["x"]})");
  EXPECT_EQ(bad_body.status, 400);
  EXPECT_EQ(text(json_of(bad_body)["message"]), "");
  // A NUL would cut an argument short where the agent hands it on.
  EXPECT_EQ(service(token, "1/exec", R"({"binary":"git","args":["a\u0000b"]})").status, 400);
  EXPECT_EQ(service(token, "1/exec", R"({"binary":"git\n","args":[]})").status, 400);
  // Still the one call from the start: no refused request got as far as the agent.
  EXPECT_EQ(cli_calls().size(), 1u);
}

TEST_F(GitOpsTest, NoTokenOpensTheRouteWhileGitDeployIsNotRunning) {
  // True only for this exact 401. False alone does not prove that the command ran; the call count
  // at the end of the test does.
  auto refused = [&](const std::string& token) {
    return head(service(token, "1/exec", std::string(kCommand))) ==
           "401 bad_service_token | Ungültiger Service-Token";
  };
  // What any extension could work out from its own environment or the
  // panel's old derivation opens nothing.
  const std::string derived = crypto::SHA256Hex(std::string(kTestJwtSecret) + ":ext-service:git-deploy");
  EXPECT_TRUE(refused(derived));
  EXPECT_TRUE(refused(std::string(64, 'a')));

  // Another extension's own token is its own.
  install_and_enable("other-ext", FixtureManifest("other-ext", "http"));
  const std::string other = registry_->GetRunning("other-ext")->service_token;
  EXPECT_TRUE(refused(other));

  install("git-deploy", FixtureManifest("git-deploy", "http"));  // installed, not enabled
  EXPECT_TRUE(refused(derived));
  ASSERT_EQ(admin("POST", "/extensions/git-deploy/enable").status, 200);
  const std::string token = registry_->GetRunning("git-deploy")->service_token;
  EXPECT_FALSE(refused(token));
  EXPECT_TRUE(refused(other));

  // Disabled: its token works no more, and again once it is enabled.
  ASSERT_EQ(admin("POST", "/extensions/git-deploy/disable").status, 200);
  EXPECT_TRUE(refused(token));
  ASSERT_EQ(admin("POST", "/extensions/git-deploy/enable").status, 200);
  // The token survives disabling and enabling, so the refusal in between came from the extension's
  // state and not from a changed token.
  EXPECT_EQ(registry_->GetRunning("git-deploy")->service_token, token);
  EXPECT_FALSE(refused(token));
  // A row that says disabled counts, whatever still runs.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET enabled = false WHERE id = 'git-deploy'"));
  EXPECT_TRUE(refused(token));
  // Set back first, so that the refusal after the removal cannot come from the disabled flag.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET enabled = true WHERE id = 'git-deploy'"));
  // Removed: nothing is left that opens the route.
  ASSERT_EQ(admin("DELETE", "/extensions/git-deploy").status, 200);
  EXPECT_TRUE(refused(token));
  // One command after the first enable and one after the second.
  EXPECT_EQ(cli_calls().size(), 2u);
}

TEST_F(GitOpsTest, AgentFailuresAnswer502) {
  // Takes the place of the successful reply registered in SetUp for the same route.
  agent_.on("POST", "/api/v1/sites/u1/cli", {.status = 500, .body = R"({"error":"boom"})"});
  auto r = admin("POST", "/sites/1/ext-gitops/exec", std::string(kCommand));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent-Aufruf fehlgeschlagen");
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("agent: request POST /api/v1/sites/u1/cli")) << r.body;
  EXPECT_FALSE(logs_.with_msg("ext-gitops: agent cli failed").empty());
  // With the server inactive the answer is 502 as well, but with its own error code, so callers
  // can tell it from a failed call.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(head(admin("POST", "/sites/1/ext-gitops/exec", std::string(kCommand))),
            "502 agent_unreachable | Agent nicht erreichbar");
}

TEST_F(GitOpsTest, CustomersRunOnlyOnTheirOwnPermittedSites) {
  const std::string me = customer_bearer();
  auto exec = [&](std::string id, std::string_view body = kCommand) {
    return as(me, "POST", "/sites/" + id + "/ext-gitops/exec", std::string(body));
  };
  allow_git_deploy(true);
  auto r = exec("1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kOutput);

  // Another customer's site is no site of this one's, before the gate.
  Identity id(pool());
  auto other_user = id.user();
  ASSERT_TRUE(other_user);
  auto rows = pool().exec(
      "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
      "VALUES ($1, 'O', 'T', $2, now(), now()) RETURNING id",
      {other_user->id, other_user->email});
  ASSERT_TRUE(rows);
  // The site hangs on the first customer's subscription but carries the other customer's id, so
  // the 404 below shows that ownership follows the site's customer_id. As the second site made, it
  // is expected to get id 2.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) VALUES ($1, $2, $3, 'u2', 'u2.example', "
      "'public', true, now(), now())",
      {sub_, rows->get<uint64_t>(0, 0), server_.id}));
  EXPECT_EQ(head(exec("2")), "404 site not found | Site nicht gefunden");
  // A foreign site and a missing one get the same answer, and the unparsable body does not change
  // it.
  EXPECT_EQ(head(exec("77", "bad")), "404 site not found | Site nicht gefunden");

  allow_git_deploy(false);
  r = exec("1");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");

  // The site's own subscription must be active.
  allow_git_deploy(true);
  // The permission has just been granted again, so the status alone causes this refusal.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended'"));
  EXPECT_EQ(head(exec("1")), "403 no_subscription | Keine aktive Subscription vorhanden");
  // Only the first, permitted request reached the agent.
  EXPECT_EQ(cli_calls().size(), 1u);

  // A login without a customer row.
  EXPECT_EQ(head(call("POST", "/api/v1/sites/1/ext-gitops/exec", std::string(kCommand),
                      bearer_of_new("customer"))),
            "403 customer not found | ");
}

}  // namespace
}  // namespace zorvik::testing
