// POST /admin/system/repair: the site form (heals, reconfigure, WordPress
// address fix, per-site report) and the system form.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "handlers/servers/remote_agent.h"
#include "handlers/servers/system_fixture.h"
#include "models/apps.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

class RepairTest : public SystemFixture {
 protected:
  // A site of a fresh subscription as older rows hold it: relative root,
  // PHP version as given (empty allowed).
  uint64_t add_site(uint64_t server_id, std::string user, std::string root,
                    std::string php = "8.3", bool active = true) {
    // sub_ is empty until the first call, so a test that reads sub_ must add a site before it
    // does.
    if (!sub_) sub_ = h_.subscription(h_.customer(), h_.package());
    // The domain is derived from the user: "web_2" gives "web_2.example", which the report checks
    // rely on.
    auto rows = pool().exec(
        "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain,"
        " document_root, php_version, active, created_at, updated_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, now(), now()) RETURNING id",
        {sub_->id, sub_->customer_id, server_id, user, user + ".example", root, php, active});
    // ASSERT_TRUE needs a void function, so a failed insert is recorded here and the caller gets
    // id 0.
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // The statement must take the row id as its only parameter. A missing row records a failure and
  // yields "", so the test goes on without reading an empty result.
  std::string site_column(uint64_t id, db::Sql sql) {
    auto rows = pool().exec(sql, {id});
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->get<std::string>(0, 0) : "";
  }
  // Built together with the fixture object, so pool() has to work before SetUp runs.
  Hosting h_{pool()};
  std::optional<models::Subscription> sub_;
};

TEST_F(RepairTest, SiteFormReportsHealsAndReconfigures) {
  StandInAgent a(agent_at_2("tok")), off(agent_at_2("tok"));
  off.strict();
  const auto on = agent_server(a, "one");
  // The false registers the server as inactive; its sites are still active.
  const auto down = agent_server(off, "down", false);
  // Needs both heals: the relative root and the empty PHP version.
  const uint64_t healed = add_site(on.id, "web_1_ab12", "public_html", "");
  // An active site on an inactive server is still selected, and is reported as failed.
  const uint64_t stranded = add_site(down.id, "web_2", "public_html");
  const uint64_t climbing = add_site(on.id, "web_3", "../../etc");
  // The root is already absolute, so this site can fail only through the scripted 500 of its
  // reconfigure.
  add_site(on.id, "web_4", "/var/www/customers/web_4/public_html");
  add_site(on.id, "web_5", "/srv/x", "8.2", false);  // inactive: not selected
  a.on("PUT", "/api/v1/sites/web_4/reconfigure", {.status = 500, .body = R"({"error":"boom"})"});

  // A body that is not JSON is no error: it counts as a site repair without a server filter.
  auto r = admin("POST", "/system/repair", "not json");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = parse(r);
  // web_1 succeeds; web_2 (inactive server), web_3 (climbing root) and web_4 (agent error) fail.
  // The status stays 200 although sites failed.
  EXPECT_EQ(v.at("message"), "1 repariert, 3 fehlgeschlagen");
  EXPECT_EQ(v.at("data").at("repaired"), 1);
  EXPECT_EQ(v.at("data").at("failed"), 3);
  const auto& results = v.at("data").at("results").as_array();
  ASSERT_EQ(results.size(), 4u);
  // Comparing the serialized text also fixes the key order and shows that a repaired site carries
  // no "error" key.
  EXPECT_EQ(boost::json::serialize(results[0]),
            R"({"site_id":)" + std::to_string(healed) + R"(,"domain":"web_1_ab12.example","server_id":)" +
                std::to_string(on.id) + R"(,"status":"ok"})");
  EXPECT_EQ(results[1].at("site_id"), stranded);
  EXPECT_TRUE(text(results[1].at("error")).starts_with("Agent nicht erreichbar: server ")) << results[1];
  EXPECT_EQ(results[2].at("error"), "document_root enthält \"..\"");
  EXPECT_EQ(results[3].at("status"), "error");
  EXPECT_TRUE(text(results[3].at("error")).starts_with("agent: request PUT")) << results[3];

  // A relative root is placed below the user's own directory, and the result is stored, not just
  // sent.
  EXPECT_EQ(site_column(healed, "SELECT document_root FROM sites WHERE id = $1"),
            "/var/www/customers/web_1_ab12/public_html");
  EXPECT_EQ(site_column(healed, "SELECT php_version FROM sites WHERE id = $1"), "8.4");
  // Nothing of a site without an agent or with a climbing root changes or is sent.
  EXPECT_EQ(site_column(stranded, "SELECT document_root FROM sites WHERE id = $1"), "public_html");
  EXPECT_EQ(site_column(climbing, "SELECT document_root FROM sites WHERE id = $1"), "../../etc");
  // The server of web_3 is reachable, so the missing call shows that the root is checked before
  // anything is sent.
  EXPECT_TRUE(calls_to(a, "/api/v1/sites/web_3/reconfigure").empty());
  EXPECT_TRUE(off.calls().empty());
  off.strict(false);
  auto sent = calls_to(a, "/api/v1/sites/web_1_ab12/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  auto body = boost::json::parse(sent[0].body);
  // The agent must get the healed values; the old ones would be "public_html" and an empty
  // version.
  EXPECT_EQ(body.at("document_root"), "/var/www/customers/web_1_ab12/public_html");
  EXPECT_EQ(body.at("php_version"), "8.4");

  // Narrowed to a server with no active site.
  auto none = admin("POST", "/system/repair", R"({"server_id":)" + std::to_string(down.id + 100) + "}");
  // With no site selected, results is an empty array, whereas the system form answers null.
  EXPECT_EQ(none.body, R"({"data":{"results":[],"repaired":0,"failed":0},"error":null,)"
                       R"("message":"Keine Sites gefunden"})");
  // "System" in another case is the site form.
  auto narrowed = admin("POST", "/system/repair",
                        R"({"repair_type":"System","server_id":)" + std::to_string(down.id) + "}");
  // The one site on this server is web_2. Taken as the system form, the request would answer with
  // the "System-Reparatur" message instead.
  EXPECT_EQ(parse(narrowed).at("message"), "0 repariert, 1 fehlgeschlagen");
}

TEST_F(RepairTest, WordPressAddressFollowsTheCertificate) {
  StandInAgent a(agent_at_2("tok"));
  const auto on = agent_server(a, "one");
  // This must come first: the inserts below read sub_, which add_site fills.
  const uint64_t site = add_site(on.id, "wp_1", "/var/www/customers/wp_1/public_html");
  // The site's own domain row has a certificate.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (subscription_id, customer_id, site_id, name, ssl_enabled)"
      " VALUES ($1, $2, $3, 'wp_1.example', true)",
      {sub_->id, sub_->customer_id, site}));
  // The url and the staging parent are what the three installations differ in, and they decide
  // whether an address is rewritten.
  const auto insert_wp = [&](std::string path, std::string url, std::optional<uint64_t> staging) {
    models::WordPressInstallation wp{.site_id = site, .subscription_id = sub_->id,
                                     .customer_id = sub_->customer_id, .wp_path = path,
                                     .site_url = url};
    wp.staging_of_id = staging;
    EXPECT_TRUE(db::insert(pool(), wp));
    return wp.id;
  };
  const uint64_t plain = insert_wp("/", "http://wp_1.example/blog", std::nullopt);
  // Already on https, so there is nothing to replace.
  const uint64_t secure = insert_wp("/shop", "https://wp_1.example/shop", std::nullopt);
  // Has an http address like the first one, but is a staging copy of it and must be left alone.
  const uint64_t staging = insert_wp("/staging", "http://wp_1.example/staging", plain);
  // The reconfigure fails; the address is fixed all the same.
  a.on("PUT", "/api/v1/sites/wp_1/reconfigure", {.status = 502, .body = "{}"});

  auto r = admin("POST", "/system/repair", "{}");
  EXPECT_EQ(parse(r).at("data").at("failed"), 1);
  auto replaced = calls_to(a, "/api/v1/wordpress/search-replace");
  // One call for three installations: the https one and the staging copy cause none.
  ASSERT_EQ(replaced.size(), 1u);
  // Only scheme and host are sent, without "/blog", so the replacement covers every address below
  // the host.
  EXPECT_EQ(replaced[0].body,
            R"({"linux_username":"wp_1","document_root":"/var/www/customers/wp_1/public_html",)"
            R"("wp_path":"/","old_url":"http://wp_1.example","new_url":"https://wp_1.example"})");
  const auto url = [&](uint64_t id) {
    return site_column(id, "SELECT site_url FROM wordpress_installations WHERE id = $1");
  };
  // The stored address keeps its path.
  EXPECT_EQ(url(plain), "https://wp_1.example/blog");
  EXPECT_EQ(url(secure), "https://wp_1.example/shop");
  EXPECT_EQ(url(staging), "http://wp_1.example/staging");

  // A failed search-replace leaves the address as it was.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET site_url = 'http://wp_1.example'"
                          " WHERE id = $1", {plain}));
  // The row was just set back to http; with the https address the second repair would have nothing
  // to replace.
  a.on("POST", "/api/v1/wordpress/search-replace", {.status = 500, .body = "{}"});
  admin("POST", "/system/repair", "{}");
  // The row is changed only after the agent succeeded, so stored address and site content do not
  // drift apart.
  EXPECT_EQ(url(plain), "http://wp_1.example");
}

TEST_F(RepairTest, SystemForm) {
  StandInAgent a(agent_at_2("tok")), b(agent_at_2("tok"));
  const auto one = agent_server(a, "one");
  const auto two = agent_server(b, "two");
  // Shares the agent of "two", but is inactive and must not appear in the results.
  const auto off = agent_server(b, "off", false);
  a.on("POST", "/api/v1/system/repair", {.body = R"({"data":{"repairs":["restarted nginx"]}})"});
  b.on("POST", "/api/v1/system/repair", {.status = 500, .body = R"({"error":"no"})"});
  auto r = admin("POST", "/system/repair", R"({"repair_type":"system"})");
  auto v = parse(r);
  // The count is of servers tried, not of servers repaired: "two" fails and is still included.
  EXPECT_EQ(v.at("message"), "System-Reparatur auf 2 Servern durchgeführt");
  const auto& results = v.at("data").at("results").as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(boost::json::serialize(results[0]),
            R"({"server_id":)" + std::to_string(one.id) +
                R"(,"server_name":"one","status":"ok","repairs":["restarted nginx"]})");
  EXPECT_EQ(results[1].at("server_id"), two.id);
  EXPECT_EQ(results[1].at("status"), "error");
  // A failed server has no "repairs" key at all, not an empty list.
  EXPECT_FALSE(results[1].as_object().contains("repairs"));

  auto inactive = admin("POST", "/system/repair",
                        R"({"repair_type":"system","server_id":)" + std::to_string(off.id) + "}");
  // An inactive server named by id is filtered out without an error, leaving null results and a
  // count of 0.
  EXPECT_EQ(inactive.body, R"({"data":{"results":null},"error":null,)"
                           R"("message":"System-Reparatur auf 0 Servern durchgeführt"})");
}

}  // namespace
}  // namespace zorvik::testing
