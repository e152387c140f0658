// Web statistics through the assembled API against the stand-in agent: the
// switch and its row, the domains per site, the report's choice of site
// and what it sends, the customer's subscription and own host names.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/monitoring/web_stats_handler.h"
#include "models/domains.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using models::WebStatsConfig;

// Covers two readers of numbers with opposite habits. leadingNumber takes the digits at the start
// and ignores what follows; clampedInt64 wants the whole text to be a number. "12abc" is therefore
// 12 for the first and 0 for the second.
TEST(WebStatsQuery, Numbers) {
  struct Lead {
    const char* in;
    // A sign, a leading space or no digit at all gives 0. So does a number beyond the 64-bit
    // range: twenty nines exceed 18446744073709551615 and are not cut to the maximum.
    uint64_t want;
  } leads[] = {{"12", 12}, {"12abc", 12}, {"007", 7}, {"", 0}, {"abc", 0}, {"-3", 0},
               {" 4", 0},  {"0", 0},      {"99999999999999999999", 0}};
  for (const auto& c : leads) EXPECT_EQ(handlers::leadingNumber(c.in), c.want) << c.in;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Signed {
    const char* in;
    // Here a number out of range moves to the nearest end of the range, up or down, while text
    // that is no whole number, such as "1.5" or a lone "-", gives 0.
    int64_t want;
  } signs[] = {{"1700000000", 1700000000},  {"-5", -5}, {"+5", 5}, {"", 0}, {"abc", 0},
               {"12abc", 0}, {"-", 0},       {"1.5", 0}, {"99999999999999999999", kMax},
               {"-99999999999999999999", kMin}, {"9223372036854775807", kMax}};
  for (const auto& c : signs) EXPECT_EQ(handlers::clampedInt64(c.in), c.want) << c.in;
}

class WebStatsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE web_stats_configs, subdomains RESTART IDENTITY CASCADE"));
    // Sets web_, whose id hosted() gives to its subscriptions and sites, so it has to happen
    // before a test calls hosted().
    web_ = agent_server(agent_, "web1", "standalone");
    // The default answer to a report; a test can replace it with another on() for the same route.
    agent_.on("POST", "/api/v1/stats/data", {.body = kReport});
  }
  // A subscription on web1 with two sites (users <p>_1 and <p>_2, domains
  // <p>1.example and <p>2.example), a domain row "<p>-alias.example" of
  // the second site and a subdomain "blog.<p>1.example".
  struct Hosted {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  // The permission is set on the package. Passing a customer adds a further subscription to that
  // customer, which the tests on choosing a subscription need; otherwise a new customer is made.
  Hosted hosted(std::string p, bool perm = true, std::optional<models::Customer> owner = std::nullopt) {
    models::Package pkg;
    pkg.perm_access_web_stats = perm;
    auto cust = owner ? *owner : h_.customer();
    auto sub = h_.subscription(cust, h_.package(pkg));
    EXPECT_TRUE(db::update_id<models::Subscription>(pool(), sub.id, {{&models::Subscription::server_id, web_.id}}));
    // The update above changes the row only, so the copy in memory is brought in line before sites
    // are built from it.
    sub.server_id = web_.id;
    auto first = h_.site(sub, web_.id, p + "1.example", p + "_1");
    auto second = h_.site(sub, web_.id, p + "2.example", p + "_2");
    // The alias belongs to the second site and the subdomain to the first, so the user name sent
    // to the agent shows which site a host name led to.
    models::Domain alias{.subscription_id = sub.id, .customer_id = cust.id, .name = p + "-alias.example",
                         .is_alias = true};
    alias.site_id = second.id;
    EXPECT_TRUE(db::insert(pool(), alias));
    models::Subdomain blog{.site_id = first.id, .subscription_id = sub.id, .customer_id = cust.id,
                           .name = "blog", .full_name = "blog." + p + "1.example", .document_root = "blog"};
    EXPECT_TRUE(db::insert(pool(), blog));
    return {cust, sub, bearer_of(cust.user_id)};
  }
  std::string admin_path(uint64_t sub, std::string_view op) {
    return "/subscriptions/" + std::to_string(sub) + "/web-stats/" + std::string(op);
  }
  // The bodies the report route sent to the agent since mark.
  std::vector<boost::json::object> reports_since(size_t mark) {
    // The mark is the size of the call list before the request. Calls to other agent routes are
    // skipped, so the result holds report bodies alone, in the order sent.
    std::vector<boost::json::object> out;
    auto calls = agent_.calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].path == "/api/v1/stats/data") out.push_back(boost::json::parse(calls[i].body).as_object());
    return out;
  }
  // Tells a subscription that was never switched on (nullopt) from one that was switched off (a
  // row with enabled false). The config route answers enabled false for both.
  std::optional<WebStatsConfig> config_row(uint64_t sub) {
    auto r = db::first(pool(), db::Query<WebStatsConfig>().where_eq(&WebStatsConfig::subscription_id, sub));
    if (!r) return std::nullopt;
    return *r;
  }

  // Carries one key, "engine", that the API must not pass on, and leaves out the referrers, which
  // the API has to fill with null.
  static constexpr const char* kReport =
      R"({"data":{"since":10,"until":20,"bucket":"hour","summary":{"unique_visitors":5,"total_hits":9,)"
      R"("valid_requests":8,"failed_requests":1,"not_found":1,"bandwidth_bytes":4096},)"
      R"("series":[{"t":10,"hits":9,"visitors":5,"bytes":4096}],)"
      R"("top_pages":[{"name":"/","hits":7,"visitors":4,"bytes":3000}],"engine":"dropped"}})";

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
};

TEST_F(WebStatsTest, TheSwitchAndItsRow) {
  auto s = hosted("sw");
  // Never switched on: the zero configuration, and a disable writes nothing.
  auto r = admin("GET", admin_path(s.sub.id, "config"));
  EXPECT_EQ(r.body, R"({"data":{"id":0,"subscription_id":)" + std::to_string(s.sub.id) +
                        R"(,"enabled":false,"report_path":"","last_generated":null,)"
                        R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"},)"
                        R"("error":null,"message":"OK"})");
  r = admin("POST", admin_path(s.sub.id, "disable"));
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Web-Statistiken deaktiviert"})");
  EXPECT_FALSE(config_row(s.sub.id));

  // Enabling twice has to give the same answer both times, and the count after the loop shows that
  // the second call added no row.
  for (int i = 0; i < 2; ++i) {
    r = admin("POST", admin_path(s.sub.id, "enable"));
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json_of(r)["data"].as_object();
    EXPECT_EQ(text(json_of(r)["message"]), "Web-Statistiken aktiviert");
    EXPECT_EQ(data["enabled"], true);
    EXPECT_EQ(data["subscription_id"].to_number<uint64_t>(), s.sub.id);
    // An id above zero proves that a stored row was answered and not the zero configuration seen
    // before.
    EXPECT_GT(data["id"].to_number<int64_t>(), 0);
  }
  EXPECT_EQ(db::count<WebStatsConfig>(pool()).value_or(-1), 1);
  r = admin("GET", admin_path(s.sub.id, "config"));
  EXPECT_EQ(json_of(r)["data"].as_object()["enabled"], true);

  r = admin("POST", admin_path(s.sub.id, "disable"));
  EXPECT_EQ(head(r), "200 null | Web-Statistiken deaktiviert");
  // Disabling keeps the row and clears its flag; the row is not deleted.
  EXPECT_FALSE(config_row(s.sub.id)->enabled);
  EXPECT_EQ(head(admin("POST", admin_path(999999, "enable"))),
            "404 subscription not found | Subscription nicht gefunden");
  // "0x1" is refused as a whole, not read as the 0 at its start.
  EXPECT_EQ(head(admin("POST", "/subscriptions/0x1/web-stats/enable")),
            "400 invalid id | ID must be a positive integer");
}

TEST_F(WebStatsTest, DomainsAskEverySiteWithAUser) {
  auto s = hosted("dm");
  // A third site on the same server. Its user name is cleared by SQL afterwards, so the site
  // exists but has no user to ask about.
  auto nameless = h_.site(s.sub, web_.id, "nameless.example", "tmp");
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE id = $1", {nameless.id}));
  agent_.on("GET", "/api/v1/stats/dm_1/domains", {.body = R"({"data":["dm1.example","shared.example"]})"});
  // One site's failure does not fail the request: the answer below is still whole and lists what
  // the other site returned.
  agent_.on("GET", "/api/v1/stats/dm_2/domains", {.status = 500, .body = "down"});
  const size_t mark = agent_.calls().size();
  // The switch is off: the domains list does not look at it.
  auto r = admin("GET", admin_path(s.sub.id, "domains"));
  EXPECT_EQ(r.body, R"({"data":["dm1.example","shared.example"],"error":null,"message":"OK"})");
  std::vector<std::string> asked;
  auto calls = agent_.calls();
  for (size_t i = mark; i < calls.size(); ++i) asked.push_back(calls[i].path);
  // Both sites with a user were asked, in this order and once each; the site without one caused no
  // call.
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/v1/stats/dm_1/domains", "/api/v1/stats/dm_2/domains"}));

  // Without a server of its own the first active server serves; with
  // none active the list is empty.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = NULL WHERE id = $1", {s.sub.id}));
  r = admin("GET", admin_path(s.sub.id, "domains"));
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 2u) << r.body;
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(admin("GET", admin_path(s.sub.id, "domains")).body, R"({"data":[],"error":null,"message":"OK"})");
  // Its own server inactive: 502 with the resolver's text.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, s.sub.id}));
  r = admin("GET", admin_path(s.sub.id, "domains"));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(text(json_of(r)["error"]).find("is inactive"), std::string::npos) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  // An unknown subscription, 0 included, is not found; a report whose
  // switch outlived its subscription too.
  for (uint64_t unknown : {uint64_t{0}, uint64_t{999999}}) {
    auto gone = admin("GET", admin_path(unknown, "domains"));
    EXPECT_EQ(gone.body,
              R"({"data":null,"error":"subscription not found","message":"Subscription nicht gefunden"})");
    EXPECT_EQ(gone.status, 404);
  }
  // The switch is on for a subscription that does not exist. That gets the request past the check
  // of the switch, so the 404 has to come from looking up the subscription.
  ASSERT_TRUE(pool().exec("INSERT INTO web_stats_configs (subscription_id, enabled) VALUES (999999, true)"));
  EXPECT_EQ(head(admin("GET", admin_path(999999, "report"))),
            "404 subscription not found | Subscription nicht gefunden");
}

TEST_F(WebStatsTest, TheReportChoosesTheSiteAndPassesTheQueryOn) {
  auto s = hosted("rp");
  // The query is appended as it is, so each one has to bring its own question mark.
  const auto report = [&](std::string query) { return admin("GET", admin_path(s.sub.id, "report") + query); };
  EXPECT_EQ(head(report("")), "404 web stats not enabled | Web-Statistiken sind nicht aktiviert");
  ASSERT_EQ(admin("POST", admin_path(s.sub.id, "enable")).status, 200);

  // An empty user name marks a query that must be refused. Times left out are expected as 0, the
  // value the route sends for a missing or unreadable number.
  struct Case {
    std::string query;
    std::string username;  // sent; empty: refused, nothing sent
    std::string domain;
    int64_t since = 0, until = 0;
  } cases[] = {
      {"", "rp_1", ""},
      {"?domain=rp2.example", "rp_2", "rp2.example"},
      {"?domain=RP2.Example.", "rp_2", "RP2.Example."},
      {"?domain=rp-alias.example", "rp_2", "rp-alias.example"},
      {"?domain=blog.rp1.example", "rp_1", "blog.rp1.example"},
      // The administrator may name a host name of no site; it goes on as given.
      {"?domain=elsewhere.example", "rp_1", "elsewhere.example"},
      {"?since=abc&until=99999999999999999999", "rp_1", "", 0, std::numeric_limits<int64_t>::max()},
      {"?since=-7&until=1700000000", "rp_1", "", -7, 1700000000},
      {"?domain=a%20b.example", ""},
      {"?domain=x%0A.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Taken anew for each case, so reports from earlier cases are not counted.
    const size_t mark = agent_.calls().size();
    auto r = report(c.query);
    auto sent = reports_since(mark);
    if (c.username.empty()) {
      EXPECT_EQ(head(r), "400 invalid_domain | Ungültiger Domainname");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(sent.size(), 1u);
    // Comparing the whole object also fails on a key that should not be sent.
    EXPECT_EQ(sent[0], (boost::json::object{
                           {"username", c.username}, {"domain", c.domain}, {"since", c.since}, {"until", c.until}}));
  }

  // The agent's record, only its keys; what it left out is null.
  const size_t before_ok = agent_.calls().size();
  auto r = report("");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_FALSE(data.contains("engine"));
  EXPECT_TRUE(data["referrers"].is_null());
  EXPECT_EQ(data["summary"].as_object()["bandwidth_bytes"], 4096);
  EXPECT_EQ(data["top_pages"].as_array().size(), 1u);
  EXPECT_EQ(reports_since(before_ok).size(), 1u);
  // A successful report records its time. The value is kept to show further down that a failed
  // report leaves it alone.
  const auto generated = config_row(s.sub.id)->last_generated;
  ASSERT_TRUE(generated);

  // This failing answer stays in place for the rest of the test. The cases after it expect
  // refusals with other texts, so they would fail if they reached the agent.
  agent_.on("POST", "/api/v1/stats/data", {.status = 500, .body = "no data"});
  r = report("");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Statistik konnte nicht abgerufen werden");
  // rfind from position 0 tests for a prefix; what follows the status in the error text is left
  // open.
  EXPECT_EQ(text(json_of(r)["error"]).rfind("agent: request POST /api/v1/stats/data returned HTTP 500", 0), 0u)
      << r.body;
  EXPECT_EQ(config_row(s.sub.id)->last_generated, generated);

  // No site with a user; no active server at all.
  auto bare = h_.subscription(h_.customer(), h_.package());
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, bare.id}));
  auto nameless = h_.site(bare, web_.id, "nameless.example", "tmp");
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE id = $1", {nameless.id}));
  // The switch has to be on first, or the answer would be "not enabled" and the missing site would
  // not come up.
  ASSERT_EQ(admin("POST", admin_path(bare.id, "enable")).status, 200);
  EXPECT_EQ(head(admin("GET", admin_path(bare.id, "report"))),
            "404 no site in subscription | Keine Website in dieser Subscription gefunden");
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = NULL WHERE id = $1", {s.sub.id}));
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(head(report("")), "503 no agent configured | Kein Agent konfiguriert");
  ASSERT_EQ(admin("POST", admin_path(s.sub.id, "disable")).status, 200);
  // There is still no active server, but the answer is now about the switch: it is checked before
  // the server is looked for.
  EXPECT_EQ(head(report("")), "404 web stats not enabled | Web-Statistiken sind nicht aktiviert");
}

// A customer's report names only the subscription's own host names.
TEST_F(WebStatsTest, ACustomersReportKeepsToOwnHostNames) {
  auto own = hosted("me");
  auto other = hosted("you");
  ASSERT_EQ(as(own.auth, "POST", "/web-stats/enable").status, 200);
  // The last rows are another customer's domain, alias and subdomain, a name of no site, and one
  // with an underscore. All get the same refusal, and nothing reaches the agent. The
  // administrator's report lets a name of no site through; this one does not.
  struct Case {
    std::string domain;
    std::string username;  // empty: refused
  } cases[] = {
      {"", "me_1"},
      {"me2.example", "me_2"},
      {"ME2.example.", "me_2"},
      {"me-alias.example", "me_2"},
      {"blog.me1.example", "me_1"},
      {"you1.example", ""},
      {"you-alias.example", ""},
      {"blog.you1.example", ""},
      {"elsewhere.example", ""},
      {"bad_name.example", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    const size_t mark = agent_.calls().size();
    auto r = as(own.auth, "GET", "/web-stats/report" + (c.domain.empty() ? "" : "?domain=" + c.domain));
    auto sent = reports_since(mark);
    if (c.username.empty()) {
      EXPECT_EQ(head(r), "400 invalid_domain | Domain gehört nicht zu diesem Abonnement");
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text(sent[0]["username"]), c.username);
    // The name is passed on as typed, "ME2.example." included, and stays empty when none was
    // given.
    EXPECT_EQ(text(sent[0]["domain"]), c.domain);
  }
  // The other customer's statistics stay off whatever this one does.
  EXPECT_FALSE(config_row(other.sub.id));
}

TEST_F(WebStatsTest, TheCustomersSubscriptionAndPermission) {
  auto s = hosted("cu");
  // Passing the customer gives the same person three subscriptions, the last of them suspended in
  // the next lines.
  auto second = hosted("cv", true, s.customer);
  auto suspended = hosted("cw", true, s.customer);
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {suspended.sub.id}));
  auto foreign = hosted("cx");
  // The config answer names its subscription even when no row is stored, so it shows which one was
  // chosen without switching anything on.
  const auto config_for = [&](std::string query) {
    auto r = as(s.auth, "GET", "/web-stats/config" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["data"].as_object()["subscription_id"].to_number<uint64_t>();
  };
  EXPECT_EQ(config_for(""), s.sub.id);
  EXPECT_EQ(config_for("?subscription_id=" + std::to_string(second.sub.id)), second.sub.id);
  // The digits at the start count and the rest is ignored, as leadingNumber reads them.
  EXPECT_EQ(config_for("?subscription_id=" + std::to_string(second.sub.id) + "xyz"), second.sub.id);
  // Foreign, suspended, zero: the first active one, without an error.
  for (uint64_t id : {foreign.sub.id, suspended.sub.id, uint64_t(0)})
    EXPECT_EQ(config_for("?subscription_id=" + std::to_string(id)), s.sub.id) << id;
  // Enabling a foreign id enables the own first subscription only.
  ASSERT_EQ(as(s.auth, "POST", "/web-stats/enable?subscription_id=" + std::to_string(foreign.sub.id)).status, 200);
  EXPECT_TRUE(config_row(s.sub.id));
  EXPECT_FALSE(config_row(foreign.sub.id));

  auto locked = hosted("cy", false);
  // Taken after the setup, so an unchanged count shows that the refused requests never got as far
  // as the agent.
  const size_t mark = agent_.calls().size();
  agent_.strict();
  for (std::string op : {"config", "domains", "report"})
    EXPECT_EQ(head(as(locked.auth, "GET", "/web-stats/" + op)).substr(0, 21), "403 permission_denied") << op;
  // "403 permission_denied" is 21 characters long; the message behind it is left open.
  EXPECT_EQ(head(as(locked.auth, "POST", "/web-stats/enable")).substr(0, 21), "403 permission_denied");
  EXPECT_EQ(agent_.calls().size(), mark);
  agent_.strict(false);
  // The refused enable must not leave a row behind.
  EXPECT_FALSE(config_row(locked.sub.id));

  // Two different reasons for a 404: this customer exists but has no subscription, while the
  // account in the last check has no customer profile at all.
  auto idle = h_.customer();
  EXPECT_EQ(head(as(bearer_of(idle.user_id), "GET", "/web-stats/config")),
            "404 no_subscription | Keine aktive Subscription vorhanden");
  EXPECT_EQ(head(as(auth_, "GET", "/web-stats/config")), "404 customer profile not found | Kein Kundenprofil gefunden");
}

}  // namespace
}  // namespace zorvik::testing
