// The site log routes: administrator and customer scope, the query checks,
// the permission on the site's own subscription, and the download streamed
// from the stand-in agent through the real server.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "handlers/servers/remote_agent.h"
#include "handlers/servers/system_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

class SiteLogsTest : public SystemFixture {
 protected:
  void SetUp() override {
    SystemFixture::SetUp();
    on_ = agent_server(agent_, "web");
    agent_.on("GET", "/api/v1/logs/web_a", {.body = R"({"data":{"lines":["l1"],"path":"/x"}})"});
  }
  // A site of the subscription on the agent's server (or on server_id).
  uint64_t site_of(const models::Subscription& sub, std::string user,
                   std::optional<uint64_t> server_id = std::nullopt) {
    // The domain is derived from the user, so web_a becomes web_a.example, the value the agent
    // queries below are compared with. An omitted server_id means the server from SetUp(), whereas
    // an explicit 0 is stored as 0 and makes a site without a server.
    auto rows = pool().exec(
        "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain,"
        " document_root, created_at, updated_at)"
        " VALUES ($1, $2, $3, $4, $5, '/var/www', now(), now()) RETURNING id",
        {sub.id, sub.customer_id, server_id.value_or(on_.id), user, user + ".example"});
    // ASSERT_TRUE needs a void function, so a failed insert is reported here and 0 is returned as
    // the id.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  HttpResponse as(const std::string& bearer, const std::string& path) {
    return call("GET", "/api/v1" + path, {}, {{"Authorization", bearer}});
  }
  // Keeps only log requests, so other traffic to the agent cannot disturb the counts. The result
  // is a copy and does not grow with later calls.
  std::vector<AgentCall> log_calls() const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path.starts_with("/api/v1/logs/")) out.push_back(c);
    return out;
  }

  StandInAgent agent_{agent_at_2("tok")};
  models::Server on_;
  // Constructed with the fixture, so pool() has to work before SetUp() runs.
  Hosting h_{pool()};
};

TEST_F(SiteLogsTest, AdministratorQueryChecks) {
  const auto sub = h_.subscription(h_.customer(), h_.package());
  const std::string id = std::to_string(site_of(sub, "web_a"));
  struct Case {
    std::string query;
    int status;
    std::string error;
    std::string agent_query;  // what reaches the agent; empty: nothing
  };
  // A missing type becomes access and a missing or empty lines becomes 200, but an empty type is
  // an error, and type is case-sensitive. The limits of lines are inclusive: 2000 passes, 2001 and
  // 0 do not. The agent's query is built anew with sorted keys, so GET%20/ is decoded and goes out
  // as GET+%2F.
  for (const Case& c : std::vector<Case>{
           {"", 200, "", "domain=web_a.example&lines=200&type=access"},
           {"?type=error&lines=2000&filter=GET%20/&status=404", 200, "",
            "domain=web_a.example&filter=GET+%2F&lines=2000&status=404&type=error"},
           {"?lines=", 200, "", "domain=web_a.example&lines=200&type=access"},
           {"?type=ERROR", 400, "invalid_type", ""},
           {"?type=", 400, "invalid_type", ""},
           {"?lines=2001", 400, "invalid_lines", ""},
           {"?lines=0", 400, "invalid_lines", ""},
           {"?lines=-5", 400, "invalid_lines", ""},
           {"?lines=many", 400, "invalid_lines", ""},
       }) {
    SCOPED_TRACE(c.query);
    // The agent's record keeps growing through the loop, so each case is measured against the
    // count just before it.
    const size_t before = log_calls().size();
    auto r = admin("GET", "/sites/" + id + "/logs" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(text(parse(r).at("error")), c.error);
      if (c.error == "invalid_lines") {
        EXPECT_EQ(parse(r).at("message"), "lines muss zwischen 1 und 2000 liegen");
      }
      EXPECT_EQ(log_calls().size(), before);
      continue;
    }
    EXPECT_EQ(boost::json::serialize(parse(r).at("data")), R"({"lines":["l1"],"path":"/x"})");
    ASSERT_EQ(log_calls().size(), before + 1);
    EXPECT_EQ(log_calls().back().query, c.agent_query);
  }
  EXPECT_EQ(parse(admin("GET", "/sites/999999/logs")).at("error"), "not_found");
  EXPECT_EQ(admin("GET", "/sites/abc/logs").status, 400);

  agent_.on("GET", "/api/v1/logs/web_a/rotation",
            {.body = R"({"data":[{"file":"access.log.1","index":1,"size":10,"modified":"m"}]})"});
  auto rot = admin("GET", "/sites/" + id + "/logs/rotation?type=error");
  ASSERT_EQ(rot.status, 200) << rot.body;
  EXPECT_EQ(parse(rot).at("data").at(0).at("index"), 1);
  // Registering the same path again replaces the answer given above. The agent's 500 reaches the
  // caller as 502 with a general message.
  agent_.on("GET", "/api/v1/logs/web_a/rotation", {.status = 500, .body = R"({"error":"x"})"});
  auto failed = admin("GET", "/sites/" + id + "/logs/rotation");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(parse(failed).at("message"), "Agent-Fehler");

  // A site without a server reaches no agent.
  const std::string loose = std::to_string(site_of(sub, "web_z", 0));
  auto r = admin("GET", "/sites/" + loose + "/logs");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(parse(r).at("message"), "Server nicht erreichbar");
}

TEST_F(SiteLogsTest, CustomerScopeAndTheSitesOwnSubscription) {
  const auto no_logs = h_.package();
  // Packages from the helper allow log access, as the logs package below shows, so the permission
  // has to be switched off explicitly.
  ASSERT_TRUE(db::update_id<models::Package>(pool(), no_logs.id,
                                             {{&models::Package::perm_access_logs, false}}));
  const auto logs = h_.package();
  const auto me = h_.customer();
  // The first active subscription lacks the permission; the site's own has it.
  const auto first = h_.subscription(me, no_logs);
  const auto second = h_.subscription(me, logs);
  const auto frozen = h_.subscription(me, logs, "suspended");
  const std::string permitted = std::to_string(site_of(second, "web_a"));
  const std::string refused = std::to_string(site_of(first, "web_b"));
  const std::string suspended = std::to_string(site_of(frozen, "web_c"));
  // The other customer gets the same permitting package, so ownership is the only reason left for
  // the refusal.
  const auto other = h_.customer();
  const std::string foreign =
      std::to_string(site_of(h_.subscription(other, logs), "web_d"));
  const std::string bearer = bearer_of(me.user_id);

  auto ok = as(bearer, "/sites/" + permitted + "/logs");
  EXPECT_EQ(ok.status, 200) << ok.body;
  struct Case {
    std::string site;
    int status;
    std::string error;
  };
  // The package of the suspended subscription does allow logs, so its 403 comes from the status. A
  // foreign site and an id that does not exist give the same 404, which keeps a customer from
  // learning that the foreign site exists.
  for (const Case& c : std::vector<Case>{{refused, 403, "permission_denied"},
                                         {suspended, 403, "no_subscription"},
                                         {foreign, 404, "not_found"},
                                         {"424242", 404, "not_found"}}) {
    for (std::string_view route : {"/logs", "/logs/rotation", "/logs/download"}) {
      auto r = as(bearer, "/sites/" + c.site + std::string(route));
      EXPECT_EQ(r.status, c.status) << c.site << route;
      EXPECT_EQ(text(parse(r).at("error")), c.error) << c.site << route;
    }
  }
  EXPECT_EQ(parse(as(bearer, "/sites/" + suspended + "/logs")).at("message"),
            "Keine aktive Subscription vorhanden");
  // An administrator has no customer record.
  auto admin_as_customer = call("GET", "/api/v1/sites/" + permitted + "/logs", {},
                                {{"Authorization", auth_}});
  // The site is one that its owner can read, so the 404 comes from the caller having no customer
  // record.
  EXPECT_EQ(admin_as_customer.status, 404);
  EXPECT_EQ(parse(admin_as_customer).at("error"), "customer_not_found");
  // Only the permitted site reached the agent.
  ASSERT_EQ(log_calls().size(), 1u);
  EXPECT_EQ(log_calls()[0].path, "/api/v1/logs/web_a");
}

TEST_F(SiteLogsTest, DownloadStreamsTheAgentsFile) {
  const auto me = h_.customer();
  const auto sub = h_.subscription(me, h_.package());
  const std::string id = std::to_string(site_of(sub, "web_a"));
  std::vector<std::string> chunks;
  std::string whole;
  // Each chunk is 16385 bytes, 16 KiB of one letter and a newline, which makes 655400 bytes in
  // all. Neighbouring chunks differ in their letter, so a chunk that is lost, repeated or swapped
  // with its neighbour changes the body compared below.
  for (int i = 0; i < 40; ++i) {
    chunks.push_back(std::string(16 * 1024, char('a' + i % 26)) + "\n");
    whole += chunks.back();
  }
  agent_.on("GET", "/api/v1/logs/web_a/download",
            {.content_type = "text/plain",
             .headers = {{"Content-Disposition", "attachment; filename=\"access.log\""},
                         {"X-Agent-Secret", "no"}},
             .chunks = chunks});
  const std::string bearer = bearer_of(me.user_id);
  auto r = as(bearer, "/sites/" + id + "/logs/download?file=2&type=error");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, whole);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"access.log\"");
  // Type and disposition are passed on from the agent's answer, but this header has to stop at the
  // server.
  EXPECT_FALSE(r.has_header("X-Agent-Secret"));
  auto calls = log_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "domain=web_a.example&file=2&type=error");
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");

  // No number, 0 or below: the current file, without a file key.
  for (std::string_view f : {"0", "-1", "word"}) {
    auto again = admin("GET", "/sites/" + id + "/logs/download?file=" + std::string(f));
    EXPECT_EQ(again.status, 200) << f;
    // The type falls back to access here as well, since these requests give none.
    EXPECT_EQ(log_calls().back().query, "domain=web_a.example&type=access") << f;
  }
  // The agent's length is not passed on; its status is.
  agent_.on("GET", "/api/v1/logs/web_a/download",
            {.body = "0123456789", .content_type = "", .headers = {}});
  auto sized = admin("GET", "/sites/" + id + "/logs/download");
  EXPECT_EQ(sized.body, "0123456789");
  EXPECT_FALSE(sized.has_header("Content-Length"));
  EXPECT_FALSE(sized.has_header("Content-Disposition"));
  // The status goes through unchanged, but the agent's body is replaced by the API's own error
  // object.
  agent_.on("GET", "/api/v1/logs/web_a/download", {.status = 404, .body = "gone"});
  auto missing = admin("GET", "/sites/" + id + "/logs/download");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"data":null,"error":"agent error","message":"Agent-Fehler beim Download"})");
}

}  // namespace
}  // namespace zorvik::testing
