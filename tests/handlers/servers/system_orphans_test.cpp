// The orphan list and clean-ups on the assembled API against stand-in
// agents: sorted listings per server, and a name removed only while the
// agent lists it and no row uses it.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

// Exercises the listing of leftover users and vhosts and their removal through the admin routes.
// SetUp() gives one server, one subscription and an agent that reports two orphaned users and one
// orphaned vhost. The tests add rows that claim a name, send a clean-up and count what arrived at
// the agent's cleanup path. That count is the real proof in the refusal cases, because a removal
// happens on the agent and not in the database.
class SystemOrphansTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // Rows left by an earlier test would make their names count as in use.
    ASSERT_TRUE(pool().exec_script("TRUNCATE domain_aliases, subdomains RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web");
    sub_ = subscription(web_.id);
    // The users are given in reverse order, zz_old before aa_old, so that the sorting done by the
    // API becomes visible.
    agent_.on("POST", "/api/v1/system/orphans",
              {.body = R"j({"data":[{"username":"zz_old","has_user":true},)j"
                       R"j({"username":"aa_old","has_dir":true,"dir_size":4096}]})j"});
    agent_.on("POST", "/api/v1/system/apache-orphans",
              {.body = R"j({"data":[{"domain":"stale.example","available_path":"/a/stale.conf"}]})j"});
  }
  // The path must match exactly, so calls to the listing are not mixed up with those to its
  // cleanup path, which starts with the same text.
  std::vector<AgentCall> calls_to(std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  std::string body(std::string_view key, std::string_view name, uint64_t server_id) const {
    return boost::json::serialize(boost::json::object{{"server_id", server_id}, {key, name}});
  }

  StandInAgent agent_;
  models::Server web_;
  uint64_t sub_ = 0;
};

TEST_F(SystemOrphansTest, ListsEachServersOrphansSortedByName) {
  site(sub_, web_.id, "u1", false);
  // Two ways of not answering are set apart. The active server behind the refusing port stays in
  // the list with an error, while the inactive one is left out, although its URL leads to an agent
  // that would answer.
  RefusingPort refusing;
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = true});
  server({.name = "off", .hostname = "off.example", .agent_url = agent_.url(),
          .agent_token = "tok", .active = false});
  auto r = admin("GET", "/system/orphans");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "OK");
  auto& list = o["data"].as_array();
  ASSERT_EQ(list.size(), 2u) << r.body;
  auto first = list[0].as_object();
  EXPECT_EQ(first["server_id"], web_.id);
  EXPECT_EQ(first["hostname"], "web1.example");
  // Checked with contains() because operator[] on a mutable object would insert the missing key as
  // null.
  EXPECT_FALSE(first.contains("error"));
  auto& orphans = first["orphans"].as_array();
  ASSERT_EQ(orphans.size(), 2u);
  EXPECT_EQ(orphans[0].as_object().at("username"), "aa_old");
  EXPECT_EQ(orphans[0].as_object().at("dir_size"), 4096);
  EXPECT_EQ(orphans[1].as_object().at("username"), "zz_old");
  auto second = list[1].as_object();
  EXPECT_EQ(second["server_id"], down.id);
  // Null marks a scan that failed; an empty array would read as a server without orphans.
  EXPECT_TRUE(second["orphans"].is_null());
  EXPECT_FALSE(text(second["error"]).empty());
  EXPECT_EQ(logs_.with_msg("orphan scan failed").size(), 1u);
  // The users of inactive sites count as known.
  EXPECT_EQ(calls_to("/api/v1/system/orphans")[0].body, R"j({"known_usernames":["u1"]})j");
}

TEST_F(SystemOrphansTest, AUserIsRemovedOnlyWhileListedAndUnused) {
  // The user is stored as web_Used and asked for as WEB_used, so the comparison must ignore case.
  // The site is inactive, and its user still counts as in use.
  site(sub_, web_.id, "web_Used", false);
  struct Case {
    std::string body, want;
  } cases[] = {
      {body("username", "WEB_used", web_.id),
       "409 still_in_use | Username ist noch einer aktiven Site zugeordnet — nicht entfernen."},
      {body("username", "root", web_.id), "400 not_an_orphan | Kein verwaister Eintrag"},
      {body("username", "../x", web_.id), "400 not_an_orphan | Kein verwaister Eintrag"},
      {body("username", "a/b", web_.id), "400 not_an_orphan | Kein verwaister Eintrag"},
      {body("username", "zz_old", 999), "502 agent_unreachable | Agent nicht erreichbar"},
      {R"j({"username":"zz_old"})j",
       "400 Key: 'server_id' Error:Field validation for 'server_id' failed on the 'required' tag | "
       "Invalid request body"},
      {body("username", "", web_.id),
       "400 Key: 'username' Error:Field validation for 'username' failed on the 'required' tag | "
       "Invalid request body"},
  };
  // head() puts status, error and message into one string, so each row checks all three. WEB_used
  // is not in the agent's list either, yet it gets 409: the use check comes before the list check.
  for (const auto& c : cases) EXPECT_EQ(head(admin("POST", "/system/orphans/cleanup", c.body)), c.want) << c.body;
  EXPECT_TRUE(calls_to("/api/v1/system/orphans/cleanup").empty());

  auto r = admin("POST", "/system/orphans/cleanup", body("username", "zz_old", web_.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"j({"data":{"username":"zz_old","server_id":)j" + std::to_string(web_.id) +
                        R"j(},"error":null,"message":"Entfernt"})j");
  auto removed = calls_to("/api/v1/system/orphans/cleanup");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].body, R"j({"username":"zz_old"})j");
  EXPECT_EQ(logs_.with_msg("orphan cleaned").size(), 1u);

  // The listing answer is fixed, so aa_old still counts as an orphan and the request gets as far
  // as the failing cleanup call.
  agent_.on("POST", "/api/v1/system/orphans/cleanup", {.status = 500, .body = R"j({"error":"busy"})j"});
  EXPECT_EQ(head(admin("POST", "/system/orphans/cleanup", body("username", "aa_old", web_.id))),
            "502 agent: request POST /api/v1/system/orphans/cleanup returned HTTP 500: "
            "{\"error\":\"busy\"} | Cleanup fehlgeschlagen");
  // Without a listing there is no proof that the name is an orphan, so nothing is sent for
  // removal. The total stays at two: the successful zz_old and the failed aa_old above.
  agent_.on("POST", "/api/v1/system/orphans", {.status = 500, .body = "{}"});
  EXPECT_EQ(admin("POST", "/system/orphans/cleanup", body("username", "aa_old", web_.id)).status, 502);
  EXPECT_EQ(calls_to("/api/v1/system/orphans/cleanup").size(), 2u);
}

TEST_F(SystemOrphansTest, AVhostIsRemovedOnlyWhileNoRowHasItsDomain) {
  site(sub_, web_.id, "u1");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, name, status) VALUES ($1, $2, "
      "'main.example', 'active')",
      {sub_, customer_id_}));
  // The domain row has to exist first, because this and the next statement take its id by SELECT.
  // With no domain they would insert nothing and raise no SQL error.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
      "SELECT id, $1, $2, 'Alias.Example' FROM domains LIMIT 1",
      {sub_, customer_id_}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
      "document_root) SELECT d.id, s.id, $1, $2, 'blog', 'blog.main.example', '/x' "
      "FROM domains d, sites s LIMIT 1",
      {sub_, customer_id_}));
  const std::string in_use =
      "409 still_in_use | Domain ist noch einer aktiven Site/Alias/Subdomain zugeordnet — nicht "
      "entfernen.";
  // One name for each kind of row: site, domain, alias and subdomain. Case and a trailing dot must
  // not matter, so MAIN.example. matches main.example and alias.example matches Alias.Example. The
  // agent lists none of the four, so 409 again shows that use is checked first.
  for (std::string name : {"u1.example", "MAIN.example.", "alias.example", "blog.main.example"})
    EXPECT_EQ(head(admin("POST", "/system/apache-orphans/cleanup", body("domain", name, web_.id))),
              in_use)
        << name;
  EXPECT_EQ(head(admin("POST", "/system/apache-orphans/cleanup", body("domain", "other.example", web_.id))),
            "400 not_an_orphan | Kein verwaister Eintrag");
  EXPECT_TRUE(calls_to("/api/v1/system/apache-orphans/cleanup").empty());

  auto r = admin("POST", "/system/apache-orphans/cleanup", body("domain", "stale.example", web_.id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"j({"data":{"domain":"stale.example","server_id":)j" + std::to_string(web_.id) +
                        R"j(},"error":null,"message":"Entfernt"})j");
  auto removed = calls_to("/api/v1/system/apache-orphans/cleanup");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].body, R"j({"domain":"stale.example"})j");
}

TEST_F(SystemOrphansTest, AFailedInUseCountRemovesNothing) {
  // With the column renamed, the query that looks for sites using the name fails.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME COLUMN linux_username TO linux_username_gone"));
  auto r = admin("POST", "/system/orphans/cleanup", body("username", "zz_old", web_.id));
  // The name is restored before the response is checked, so a failed expectation cannot leave the
  // table altered for later tests.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME COLUMN linux_username_gone TO linux_username"));
  // A failed count must not be taken for zero, since zz_old is listed by the agent and would then
  // be removed.
  EXPECT_EQ(head(r), "500 db_error | Datenbankfehler");
  EXPECT_TRUE(calls_to("/api/v1/system/orphans/cleanup").empty());
}

TEST_F(SystemOrphansTest, OnlyAdministratorsReachTheRoutes) {
  agent_.strict();
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  const std::string bearer = bearer_of(user->id);
  // The bodies sent below are complete and name listed orphans, so 403 can only come from the
  // caller's role. The empty call list at the end shows that the agent was not even asked for its
  // listing.
  EXPECT_EQ(as(bearer, "GET", "/admin/system/orphans").status, 403);
  EXPECT_EQ(as(bearer, "POST", "/admin/system/orphans/cleanup", body("username", "zz_old", web_.id)).status, 403);
  EXPECT_EQ(as(bearer, "POST", "/admin/system/apache-orphans/cleanup",
               body("domain", "stale.example", web_.id))
                .status,
            403);
  EXPECT_TRUE(agent_.calls().empty());
}

}  // namespace
}  // namespace zorvik::testing
