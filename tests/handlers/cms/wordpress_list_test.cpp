// The WordPress registry's lists, the get and refresh with live details
// and risk data, the jobs a list leaves behind and the discovery scan,
// through the assembled API with stand-ins for the agent, the plugin
// directory and the vulnerability feed.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "db/record.h"
#include "agent/resolver.h"
#include "http/url.h"
#include "support/loopback.h"
#include "support/statement_calls.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::WordPressInstallation;

// The fixture's owners 5 and 6 get these document roots. The tests compare agent requests and
// shell commands with them letter for letter, and the scan tests key their listings by them.
const std::string kRoot5 = "/var/www/customers/web_5_abcd/public_html";
const std::string kRoot6 = "/var/www/customers/web_6_abcd/public_html";

// Runs the API against local servers for the plugin directory and the vulnerability feed. Risk
// data can then come only from what a test stores with vuln() and from the one plugin the
// directory knows. Lists start background jobs, so a test calls settle() before it checks what
// they sent or wrote, and before it ends.
class WPListTest : public WordPressTest {
 protected:
  // The members are built before this body runs, so the two servers already have their addresses
  // and certificates. gtest constructs the fixture ahead of SetUp, so env_ is complete when the
  // base SetUp begins.
  WPListTest() {
    env_["WP_PLUGIN_API_URL"] = dir_.url();
    env_["WP_PLUGIN_API_CA_FILE"] = dir_trust_.path;
    env_["WP_VULN_FEED_URL"] = feed_.url();
    env_["WP_VULN_FEED_CA_FILE"] = feed_trust_.path;
  }
  // The base SetUp has to come first because the pool is used right after it. A fatal failure in
  // there returns from the base function alone, hence the check before going on.
  void SetUp() override {
    WordPressTest::SetUp();
    if (HasFatalFailure()) return;
    // Vulnerability rows or cache marks left by an earlier test would change the counts and decide
    // which components the feed is asked for.
    ASSERT_TRUE(pool().exec("TRUNCATE wp_vulnerabilities, wp_vuln_caches RESTART IDENTITY"));
    // The directory knows the slug akismet and answers 404 for the rest, so a test can have one
    // plugin with directory data and one without.
    dir_.handle([](const AgentCall& c) -> AgentReply {
      for (auto& [k, v] : http::parse_query(c.query))
        if (k == "slug" && v == "akismet")
          return {.body = R"({"last_updated":"2024-01-02","active_installs":5000,)"
                          R"("tested":"6.4","rating":90})"};
      return {.status = 404, .body = "{}"};
    });
    // The feed fails every request but still records it. Tests can check what was asked for, while
    // the vulnerabilities found come from the table alone.
    feed_.otherwise({.status = 503, .body = "{}"});
  }

  // Waits up to 30 seconds for the background jobs. The assertion returns from this function only,
  // so the calling test carries on after a timeout, with the failure recorded.
  void settle() { ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30))); }

  // A stored row with its creation time set, so that orders are certain.
  WordPressInstallation stored(const Owner& o, std::string wp_path, std::string version,
                               std::string title, int minute) {
    // installed() makes the row with the fixture's own values; the update then sets version, title
    // and time. Minute 3, for example, becomes 00:03 on 1 January 2024.
    auto w = installed(o, std::move(wp_path));
    EXPECT_TRUE(pool().exec(
        "UPDATE wordpress_installations SET wp_version = $1, site_title = $2, "
        "created_at = '2024-01-01 00:00:00+00'::timestamptz + make_interval(mins => $3) "
        "WHERE id = $4",
        {version, title, int64_t(minute), w.id}));
    // Read again, because the struct from installed() still holds the values from before the
    // update.
    return row(w.id);
  }
  // Stores one feed entry as if it had been fetched earlier. Both feed_id and cve may be empty,
  // which leaves the title to tell entries apart. The versions the tests read, 6.4 and 1.0, lie
  // below the upper bound 9.
  void vuln(std::string type, std::string slug, std::string feed_id, std::string cve,
            std::string title) {
    models::WPVulnerability v{.feed_id = std::move(feed_id),
                              .software_type = std::move(type),
                              .slug = std::move(slug),
                              .title = std::move(title),
                              .cve = std::move(cve),
                              .severity = "high",
                              .to_version = "9"};
    auto st = db::insert(pool(), v);
    ASSERT_TRUE(st) << st.error().message();
  }

  // ids of a list answer's items, in order
  static std::vector<uint64_t> ids(const boost::json::object& page) {
    // A gtest ASSERT cannot be used in a function that returns a value, so a page without items
    // records a failure and gives an empty list.
    std::vector<uint64_t> out;
    const auto* items = page.if_contains("data");
    if (!items || !items->is_array()) {
      ADD_FAILURE() << "no items in " << page;
      return out;
    }
    for (const auto& it : items->as_array()) out.push_back(it.at("id").to_number<uint64_t>());
    return out;
  }
  // Gives the "data" object of a list answer. Anything else gives an empty object; reading a
  // number such as "total" from it then throws, and gtest reports that as a failure of the test.
  boost::json::object page_of(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json_of(r);
    return body.contains("data") && body["data"].is_object() ? body["data"].as_object()
                                                              : boost::json::object{};
  }

  // Each server is declared before its trust file, since members are built in this order and the
  // file is filled from the server's certificate.
  StandInAgent dir_;
  TrustFile dir_trust_{dir_.certificate_pem()};
  StandInAgent feed_;
  TrustFile feed_trust_{feed_.certificate_pem()};
};

// Puts four rows on two sites and runs a table of queries, first as administrator and then as
// customer 5. Each case fixes the order of the ids as well as the paging numbers.
TEST_F(WPListTest, ListsPageSortAndSearchByTheWhitelist) {
  // Customer 5 gets site 12 and customer 6 gets site 13, so sorting by site_id puts all rows of
  // the first before the second's.
  auto a = owner(5, 12);
  auto b = owner(6, 13);
  // The minutes differ from the order of creation: by time the rows run r2, r3, r1, r4, by id r1,
  // r2, r3, r4. A mix-up of the two orders therefore shows.
  auto r1 = stored(a, "/", "6.4", "abc shop", 3);
  auto r2 = stored(a, "/blog", "6.2", "News", 1);
  auto r3 = stored(b, "/", "5.9", "Other", 2);
  auto r4 = stored(a, "/x", "6.3", "a_c literal", 4);
  // The count refresher that every administrators' list starts finds
  // nothing to write.
  agent_.on("POST", "/api/v1/wordpress/details", {.status = 500, .body = R"({"error":"x"})"});

  // "want" holds the ids of the requested page, while "total" counts the matches on all pages.
  // total_pages is total divided by per_page, rounded up: 4 rows at 3 a page make 2, and no rows
  // make 0.
  struct Case {
    std::string query;
    std::vector<uint64_t> want;
    int64_t total, page, per_page, total_pages;
  };
  // Rows equal in the sort column follow by id: r1, r2 and r4 share site 12 and come in that
  // order, not by time. per_page is cut to 200 at the top, and -4 falls back to 25. Page 0 becomes
  // 1, but page 9 stays 9 and is empty. The search ignores case and, for administrators, covers
  // title, domain and version.
  const std::vector<Case> cases = {
      {"", {r2.id, r3.id, r1.id, r4.id}, 4, 1, 25, 1},
      {"?sort=wp_version&order=desc", {r1.id, r4.id, r2.id, r3.id}, 4, 1, 25, 1},
      {"?sort=site_id", {r1.id, r2.id, r4.id, r3.id}, 4, 1, 25, 1},
      // Not whitelisted: the creation time; only "desc" turns the order.
      {"?sort=domain&order=desc", {r4.id, r1.id, r3.id, r2.id}, 4, 1, 25, 1},
      {"?sort=wp_version&order=DESC", {r3.id, r2.id, r4.id, r1.id}, 4, 1, 25, 1},
      {"?per_page=3&page=2", {r4.id}, 4, 2, 3, 2},
      {"?per_page=3&page=9", {}, 4, 9, 3, 2},
      {"?per_page=500&page=0", {r2.id, r3.id, r1.id, r4.id}, 4, 1, 200, 1},
      {"?per_page=-4", {r2.id, r3.id, r1.id, r4.id}, 4, 1, 25, 1},
      // The search text is a pattern: "_" stands for any one character.
      {"?search=a_c", {r1.id, r4.id}, 2, 1, 25, 1},
      {"?search=C6.EXAMPLE", {r3.id}, 1, 1, 25, 1},
      {"?search=5.9", {r3.id}, 1, 1, 25, 1},
  };
  for (const auto& tc : cases) {
    auto page = page_of(admin("GET", "/wordpress" + tc.query));
    EXPECT_EQ(ids(page), tc.want) << tc.query;
    EXPECT_EQ(page["total"].to_number<int64_t>(), tc.total) << tc.query;
    EXPECT_EQ(page["page"].to_number<int64_t>(), tc.page) << tc.query;
    EXPECT_EQ(page["per_page"].to_number<int64_t>(), tc.per_page) << tc.query;
    EXPECT_EQ(page["total_pages"].to_number<int64_t>(), tc.total_pages) << tc.query;
  }

  auto page = page_of(admin("GET", "/wordpress?search=Other"));
  ASSERT_EQ(ids(page).size(), 1u) << page;
  // This reference points into page, so it must not be used after page is assigned again further
  // down.
  const auto& item = page["data"].as_array().at(0).as_object();
  EXPECT_EQ(item.at("customer_name"), "Erika Muster");
  EXPECT_EQ(item.at("site_domain"), "c6.example");
  // A list shows stored rows without asking the agent for details, and the administrator's
  // password is not among the fields.
  EXPECT_FALSE(item.contains("live_details"));
  EXPECT_FALSE(item.contains("admin_password"));

  // The customer sees its own rows, without names; its search leaves out
  // the version.
  const std::vector<Case> mine = {
      {"", {r2.id, r1.id, r4.id}, 3, 1, 25, 1},
      {"?search=5.9", {}, 0, 1, 25, 0},
      {"?search=6.4", {}, 0, 1, 25, 0},
      {"?search=news", {r2.id}, 1, 1, 25, 1},
      {"?subscription_id=" + std::to_string(a.sub.id), {r2.id, r1.id, r4.id}, 3, 1, 25, 1},
      {"?subscription_id=" + std::to_string(b.sub.id), {}, 0, 1, 25, 0},
      {"?subscription_id=abc", {}, 0, 1, 25, 0},
      {"?subscription_id=1e3", {}, 0, 1, 25, 0},
  };
  // A subscription_id that is not a plain number, such as "abc" or "1e3", matches nothing instead
  // of dropping the filter. "6.4" is the version of the customer's own r1, yet finds nothing. The
  // loop checks ids, total and total_pages, not page and per_page.
  for (const auto& tc : mine) {
    auto p = page_of(as(a.auth, "GET", "/wordpress" + tc.query));
    EXPECT_EQ(ids(p), tc.want) << tc.query;
    EXPECT_EQ(p["total"].to_number<int64_t>(), tc.total) << tc.query;
    EXPECT_EQ(p["total_pages"].to_number<int64_t>(), tc.total_pages) << tc.query;
  }
  page = page_of(as(a.auth, "GET", "/wordpress"));
  for (const auto& it : page["data"].as_array()) {
    // The customer_name field stays in the answer but is empty, so a client can rely on it being
    // there.
    EXPECT_EQ(it.at("customer_name"), "");
    EXPECT_EQ(it.at("site_domain"), "c5.example");
  }
  settle();
}

TEST_F(WPListTest, ListCallersAreCheckedAndDatabaseErrorsAnswer500) {
  auto a = owner(5, 12);
  // This customer lacks the toolkit permission. The list refuses it with 403, whereas the scan
  // does not look at this permission.
  auto gated = owner(7, 14, {.perm_word_press_toolkit = false});
  installed(a, "/");

  EXPECT_EQ(call("GET", "/api/v1/wordpress").status, 401);
  auto r = as(gated.auth, "GET", "/wordpress");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");

  // A user without a customer record.
  Identity id(pool());
  auto lone = id.user();
  ASSERT_TRUE(lone);
  // List and scan both need the customer record behind a user and refuse with the same text when
  // there is none.
  for (auto [method, path] : {std::pair{"GET", "/wordpress"}, std::pair{"POST", "/wordpress/scan"}}) {
    r = as(bearer_of(lone->id), method, path);
    EXPECT_EQ(head(r), "403 no customer record | Kein Kunden-Datensatz") << path;
  }

  // Only log lines from here on are searched below, so an earlier line that names the table cannot
  // satisfy the check.
  const size_t mark = logs_.lines().size();
  // Moving the table away makes both the administrators' and the customer's query fail. It is
  // renamed back before the answers are checked, so a failed expectation cannot leave the database
  // without it.
  ASSERT_TRUE(pool().exec("ALTER TABLE wordpress_installations RENAME TO wp_moved_away"));
  r = admin("GET", "/wordpress");
  auto mine = as(a.auth, "GET", "/wordpress");
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_moved_away RENAME TO wordpress_installations"));
  for (const auto& got : {r, mine}) {
    EXPECT_EQ(got.status, 500) << got.body;
    auto body = json_of(got);
    EXPECT_EQ(text(body["message"]), "Datenbankfehler");
    // The missing table is named on the log line, not to the caller.
    EXPECT_EQ(text(body["error"]), "database error") << got.body;
    EXPECT_TRUE(body["data"].is_null());
  }
  bool logged = false;
  const auto lines = logs_.lines();
  for (size_t i = mark; i < lines.size(); ++i)
    logged = logged || lines[i].find("wordpress_installations") != std::string::npos;
  EXPECT_TRUE(logged);
  // The jobs have to be done before the next line can show that something did not happen.
  settle();
  // No agent read came of the failed lists, although the row for "/" had not been read yet.
  EXPECT_TRUE(calls("POST", "/api/v1/wordpress/details").empty());
}

// Follows three lists and the jobs they start: the customer's asks for screenshots, the first
// administrators' list also reads unread rows, and the next one finds nothing left to read.
TEST_F(WPListTest, ListsLeaveCountAndScreenshotJobsBehind) {
  auto a = owner(5, 12);
  auto fresh = installed(a, "/");
  // A plugin_count above zero marks this row as read before. The count refresher passes it over,
  // and its version stays 6.3.
  auto counted = installed(a, "/blog");
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET plugin_count = 3 WHERE id = $1",
                          {counted.id}));
  // A staging copy has its files outside the site's document root. Its details request must carry
  // staging_path as document_root, together with its unchanged wp_path.
  auto copy = installed(a, "/stg");
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, staging_path = '/srv/stg' "
      "WHERE id = $2",
      {fresh.id, copy.id}));
  agent_.on("POST", "/api/v1/wordpress/details",
            {.body = R"({"data":{"wp_version":"6.5","site_url":"https://c5.example",)"
                     R"("site_title":"Fresh","plugins":[{"name":"a","update":"available"},)"
                     R"({"name":"b","update":"none"}],"themes":[{"name":"t","update":"available"}]}})"});

  // The customer's list makes screenshots only.
  EXPECT_EQ(as(a.auth, "GET", "/wordpress").status, 200);
  // Without this wait, a job that had not started yet would look the same as no job at all.
  settle();
  EXPECT_TRUE(calls("POST", "/api/v1/wordpress/details").empty());
  auto shots = calls("POST", "/api/v1/screenshots/refresh");
  ASSERT_EQ(shots.size(), 1u);
  // One request covers all rows of the list, including the one already counted and the staging
  // copy, in the order they were made.
  const boost::json::array want_sites = {
      {{"username", "web_5_abcd"}, {"domain", "c5.example"}, {"wp_path", "/"}},
      {{"username", "web_5_abcd"}, {"domain", "c5.example"}, {"wp_path", "/blog"}},
      {{"username", "web_5_abcd"}, {"domain", "c5.example"}, {"wp_path", "/stg"}}};
  EXPECT_EQ(body_of(shots[0]), (boost::json::object{{"sites", want_sites}}));

  // The administrators' list reads the rows no read has reached yet, the
  // staging copy where it lives.
  agent_.on("POST", "/api/v1/screenshots/refresh", {.status = 500, .body = R"({"error":"x"})"});
  // The screenshot request now fails. The details reads of the same list must go through all the
  // same.
  EXPECT_EQ(admin("GET", "/wordpress").status, 200);
  settle();
  auto details = calls("POST", "/api/v1/wordpress/details");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(body_of(details[0]), (boost::json::object{{"linux_username", "web_5_abcd"},
                                                       {"document_root", kRoot5},
                                                       {"wp_path", "/"}}));
  EXPECT_EQ(body_of(details[1]), (boost::json::object{{"linux_username", "web_5_abcd"},
                                                       {"document_root", "/srv/stg"},
                                                       {"wp_path", "/stg"}}));
  // The counters come from the agent's answer: two plugins, of which "a" has an update and "b" has
  // none, and one theme with an update, giving 2, 1, 1 and 1. No vulnerabilities are stored, so
  // that count is 0.
  for (uint64_t id : {fresh.id, copy.id}) {
    auto w = row(id);
    EXPECT_EQ(w.wp_version, "6.5");
    EXPECT_EQ(w.site_title, "Fresh");
    EXPECT_EQ(w.plugin_count, 2);
    EXPECT_EQ(w.theme_count, 1);
    EXPECT_EQ(w.plugin_updates, 1);
    EXPECT_EQ(w.theme_updates, 1);
    EXPECT_EQ(w.vulnerability_count, 0);
    EXPECT_EQ(w.status, "active");
  }
  EXPECT_EQ(row(counted.id).wp_version, "6.3");
  // The customer's list had a working agent, so the single line belongs to the administrators'
  // list. It has to be counted before the next list runs, which may log another.
  EXPECT_EQ(logs_.with_msg("failed to trigger screenshot refresh").size(), 1u);

  // Read once, the rows are left alone.
  EXPECT_EQ(admin("GET", "/wordpress").status, 200);
  settle();
  // The agent's record of calls adds up over the test, so still 2 means that the last list asked
  // for no details.
  EXPECT_EQ(calls("POST", "/api/v1/wordpress/details").size(), 2u);
}

// Follows one get from agent and feed to the answer and the stored row, then compares it with a
// second get and a refresh. The get answers the record as it was before its own write; the refresh
// answers it afterwards.
TEST_F(WPListTest, GetCarriesLiveDetailsWithRiskAndWritesTheCounters) {
  auto a = owner(5, 12);
  auto other = owner(6, 13);
  auto w = installed(a, "/blog");
  // Four core entries stand for two vulnerabilities: the first two share a CVE number, and the
  // last two have neither feed id nor CVE but the same title. With the akismet entry, three count
  // in all.
  vuln("core", "6.4", "f1", "CVE-2024-1", "Core XSS");
  vuln("core", "6.4", "f2", "CVE-2024-1", "Core XSS again");
  vuln("core", "6.4", "", "", "Untracked");
  vuln("core", "6.4", "", "", "Untracked");
  vuln("plugin", "akismet", "p1", "", "Akismet SQLi");
  agent_.on("POST", "/api/v1/wordpress/details",
            {.body = R"({"data":{"wp_version":"6.4","site_url":"https://c5.example/blog",)"
                     R"("site_title":"Blog","core_update":"none","plugins":[)"
                     R"({"name":"akismet","status":"active","version":"1.0","update":"available"},)"
                     R"({"name":"hello","status":"inactive","version":"1.0","update":"Available"}],)"
                     R"("themes":[{"name":"astra","status":"active","version":"2.0","update":"available"}]}})"});
  const std::string path = "/wordpress/" + std::to_string(w.id);

  auto r = as(a.auth, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json_of(r)["data"].as_object();
  // The record as stored before the read ...
  EXPECT_EQ(d["wp_version"], "6.3");
  EXPECT_EQ(d["plugin_count"], 0);
  // ... the live details as just read.
  auto live = d["live_details"].as_object();
  EXPECT_EQ(live["wp_version"], "6.4");
  EXPECT_EQ(live["site_title"], "Blog");
  EXPECT_EQ(live["core_update"], "none");
  const auto& core = live["core_vulnerabilities"].as_array();
  // Of entries that count as the same, the first one stays, so the title is "Core XSS" and not
  // "Core XSS again". The CVE number serves as the id.
  ASSERT_EQ(core.size(), 2u) << r.body;
  EXPECT_EQ(core[0].at("id"), "CVE-2024-1");
  EXPECT_EQ(core[0].at("title"), "Core XSS");
  EXPECT_EQ(core[1].at("title"), "Untracked");
  const auto& plugins = live["plugins"].as_array();
  ASSERT_EQ(plugins.size(), 2u);
  // The directory's answer and the stored vulnerability are joined under "risk", although the feed
  // itself answered 503.
  EXPECT_EQ(plugins[0].at("risk").at("active_installs"), 5000);
  EXPECT_EQ(plugins[0].at("risk").at("vulnerabilities").as_array().size(), 1u);
  // "hello" is unknown to the directory and has no stored vulnerability, so the whole member is
  // left out rather than sent empty.
  EXPECT_FALSE(plugins[1].as_object().contains("risk"));
  EXPECT_EQ(live["themes"].as_array().size(), 1u);
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/details").at(0)),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", kRoot5},
                                 {"wp_path", "/blog"}}));
  // The feed was asked for the stale components: core, plugins, themes.
  std::vector<std::string> asked;
  for (const auto& c : feed_.calls()) asked.push_back(c.path);
  // The paths are sorted because the order in which the components are asked for is not part of
  // what is checked. Core is asked by version, plugins and themes by slug.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/core/6.4", "/plugin/akismet", "/plugin/hello",
                                             "/theme/astra"}));

  auto stored = row(w.id);
  EXPECT_EQ(stored.wp_version, "6.4");
  EXPECT_EQ(stored.site_url, "https://c5.example/blog");
  EXPECT_EQ(stored.plugin_count, 2);
  EXPECT_EQ(stored.theme_count, 1);
  EXPECT_EQ(stored.plugin_updates, 1);  // "Available" is no update
  EXPECT_EQ(stored.theme_updates, 1);
  // Two distinct core entries plus one for akismet. Counting the stored rows without merging the
  // repeats would give 5.
  EXPECT_EQ(stored.vulnerability_count, 3);
  EXPECT_EQ(stored.status, "active");

  // The next get shows what the first one wrote.
  d = json_of(admin("GET", path))["data"].as_object();
  EXPECT_EQ(d["wp_version"], "6.4");
  EXPECT_EQ(d["vulnerability_count"], 3);
  EXPECT_EQ(d["customer_name"], "Erika Muster");

  // The refresh answers the row as just written.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET plugin_count = 0 WHERE id = $1",
                          {w.id}));
  // With the stored count set back to 0, a get would show 0 here. The refresh has to show 2, which
  // proves that it reads the row after writing it.
  r = as(a.auth, "GET", path + "/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  d = json_of(r)["data"].as_object();
  EXPECT_EQ(d["plugin_count"], 2);
  EXPECT_TRUE(d.contains("live_details"));
  EXPECT_EQ(row(w.id).plugin_count, 2);

  // Another customer's installation is missing for this one.
  for (const auto& p : {path, path + "/refresh"}) {
    // The answer is 404 and not 403, the same status that an id with no row gets, for the get and
    // the refresh alike.
    EXPECT_EQ(head(as(other.auth, "GET", p)), "404 not found | WordPress-Installation nicht gefunden");
  }
  EXPECT_EQ(head(admin("GET", "/wordpress/abc")), "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(admin("GET", "/wordpress/999/refresh").status, 404);
}

// Tries two kinds of failure, an agent that answers with an error and a server that is switched
// off. In both, the get falls back to the stored record with status 200, while the refresh, whose
// purpose is the fresh read, answers 502.
TEST_F(WPListTest, AnUnreachableAgentLeavesTheGetWithoutDetailsAndTheRefreshAt502) {
  auto a = owner(5, 12);
  auto w = installed(a, "/");
  const std::string path = "/wordpress/" + std::to_string(w.id);
  agent_.on("POST", "/api/v1/wordpress/details", {.status = 500, .body = R"({"error":"broken"})"});

  auto r = as(a.auth, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json_of(r)["data"].as_object();
  EXPECT_FALSE(d.contains("live_details"));
  EXPECT_EQ(d["wp_version"], "6.3");
  // Customer and administrator gets log different messages. The administrators' line further down
  // is counted apart from this one.
  EXPECT_EQ(logs_.with_msg("failed to get live wp details (customer)").size(), 1u);

  r = admin("GET", path + "/refresh");
  EXPECT_EQ(r.status, 502) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Agent nicht erreichbar");
  // Only the start of the text is fixed; what follows is the agent client's own description of the
  // error.
  EXPECT_TRUE(text(body["error"]).starts_with("agent WPGetDetails: ")) << r.body;

  // Without a server that can be had: "no agent".
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  // The change went straight into the table, so the resolver has to be told to forget the server
  // it may still hold as active.
  services_->resolver->InvalidateServer(web_.id);
  EXPECT_EQ(head(admin("GET", path + "/refresh")), "502 no agent | Agent nicht erreichbar");
  r = admin("GET", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["data"].as_object().contains("live_details"));
  EXPECT_EQ(logs_.with_msg("failed to get live wp details").size(), 1u);

  // None of the failed reads may write to the row: the version stays, and the status does not turn
  // to "error".
  auto stored = row(w.id);
  EXPECT_EQ(stored.wp_version, "6.3");
  EXPECT_EQ(stored.status, "active");
}

// The scan's stand-in: a listing per site root and the command-line
// tool's answers per directory and words.
// The administrator's first page costs the same at any size: the total is
// the table's counter, the page's ids come from the index of the default
// order, and only their rows are read.
TEST_F(WPListTest, TheAdminListCountsNoRowsAndPagesThroughAnIndex) {
  // The cost is measured with the database's own statement statistics. Calls and blocks are noted
  // before the request and compared afterwards, so earlier runs of the same statements do not
  // matter.
  auto a = owner(5, 12);
  // Rows of about a kilobyte (the sealed password stands in for a real
  // row's width), so that the table takes more pages than a page's 25
  // look-ups touch.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, wp_path, "
      "admin_user, admin_email, admin_password_enc, status, created_at, updated_at) "
      "SELECT $1, $2, $3, '/w' || g, 'a', 'a@x.test', repeat('x', 1000), 'active', "
      "now() - g * interval '1 second', now() FROM generate_series(1, 5000) g",
      {a.site.id, a.sub.id, a.customer.id}));
  // Gives the planner current statistics on the 5000 new rows. Without them it could choose a plan
  // that reads the whole table, and the block check would fail for that reason.
  ASSERT_TRUE(pool().exec("VACUUM ANALYZE wordpress_installations"));
  // These fragments pick statements out of the statistics by their text, so they have to change
  // along with the wording of the queries.
  constexpr std::string_view kCounted = "(SELECT count(*) FROM wordpress_installations))";
  constexpr std::string_view kCounting = "SELECT count(*) FROM wordpress_installations LEFT JOIN";
  // The LIMIT stands inside the subquery named page and before the JOIN. The joined tables are
  // thus looked up for at most 25 ids and not for all 5000 rows.
  constexpr std::string_view kPage =
      R"(ORDER BY wordpress_installations."created_at" ASC, wordpress_installations.id ASC )"
      R"(LIMIT $1) page JOIN)";
  const auto counted = StatementCalls(pool(), kCounted);
  const auto counting = StatementCalls(pool(), kCounting);
  // This local name hides the fixture's calls() function for the rest of the test.
  const auto calls = StatementCalls(pool(), kPage);
  const auto blocks = StatementBlocksBefore(pool(), kPage);
  ASSERT_TRUE(counted && counting && calls && blocks);
  auto page = page_of(admin("GET", "/wordpress"));
  EXPECT_EQ(page["total"].as_int64(), 5000);
  EXPECT_EQ(ids(page).size(), 25u);
  // The first page takes its total from the statement that does without the join, and the joined
  // count below must not run at all.
  EXPECT_EQ(*StatementCalls(pool(), kCounted), *counted + 1);
  EXPECT_EQ(*StatementCalls(pool(), kCounting), *counting);
  // Exactly one more run is required, because otherwise the block difference below would not be
  // the cost of a single page.
  ASSERT_EQ(*StatementCalls(pool(), kPage), *calls + 1) << "another page statement";
  const auto after = StatementBlocks(pool(), kPage);
  // With more than 1000 bytes a row, at most 8 rows fit into a default 8 kB page. The 5000 rows
  // therefore fill at least 625 pages, which leaves ample room above 25 index look-ups.
  const auto pages = TablePages(pool(), "wordpress_installations");
  ASSERT_TRUE(after && pages);
  // Below a read of the whole table, planning blocks of a first run included.
  EXPECT_LT(*after - *blocks, *pages) << *after - *blocks << " of " << *pages << " pages";
  // A search is counted exactly, by the count the first page did without.
  page = page_of(admin("GET", "/wordpress?search=no-such-title"));
  EXPECT_EQ(page["total"].as_int64(), 0);
  EXPECT_EQ(*StatementCalls(pool(), kCounting), *counting + 1);
  settle();
}

// Turns the agent into a small shell: the handler picks the answer from the command text, using
// listings_ for "find" and reads_ for the WordPress tool. Both maps are consulted at call time, so
// a test may fill them after SetUp and change them between scans.
class WPScanTest : public WPListTest {
 protected:
  void SetUp() override {
    WPListTest::SetUp();
    if (HasFatalFailure()) return;
    // Replies to paths other than run-command are left at their default. Within run-command, an
    // unknown command gets 500, so a changed command format shows up as failed reads.
    agent_.handle([this](const AgentCall& c) -> AgentReply {
      if (c.path != "/api/v1/system/run-command") return {};
      const std::string cmd =
          std::string(boost::json::parse(c.body).at("command").as_string());
      std::smatch m;
      if (std::regex_search(cmd, m, std::regex(" find '([^']*)' "))) {
        auto it = listings_.find(m[1]);
        // A root without a listing acts like a directory that cannot be read, which tests use to
        // let one site fail while another succeeds.
        if (it == listings_.end()) return {.status = 500, .body = R"({"error":"no such dir"})"};
        return out(it->second);
      }
      // The words arrive quoted one by one. With the quotes removed, 'option' 'get' 'blogname' in
      // /x becomes the key "/x | option get blogname".
      if (std::regex_search(cmd, m, std::regex("--path='([^']*)' --skip-plugins --skip-themes (.*)$"))) {
        std::string words = m[2];
        words.erase(std::remove(words.begin(), words.end(), '\''), words.end());
        auto it = reads_.find(std::string(m[1]) + " | " + words);
        // An unset read gives empty output with exit code 0, not an error. Known values end in a
        // newline, as a command's output does, so the scan has to trim them.
        return out(it == reads_.end() ? "" : it->second + "\n");
      }
      return {.status = 500, .body = R"({"error":"unknown command"})"};
    });
  }
  static AgentReply out(const std::string& text) {
    boost::json::object data{{"stdout", text}, {"stderr", ""}, {"exit_code", 0}};
    return {.body = boost::json::serialize(boost::json::object{{"data", data}})};
  }
  void wp(const std::string& dir, const std::string& version, const std::string& title = {},
          const std::string& login = {}) {
    reads_[dir + " | core version"] = version;
    if (!title.empty()) {
      reads_[dir + " | option get siteurl"] = "https://" + title + ".example";
      reads_[dir + " | option get blogname"] = title;
    }
    if (!login.empty()) {
      reads_[dir + " | user list --role=administrator --field=user_login --number=1"] = login;
      reads_[dir + " | user list --role=administrator --field=user_email --number=1"] =
          login + "@example.com";
      reads_[dir + " | config get DB_NAME"] = login + "_db";
    }
  }
  // The commands come in the order in which the agent received them, over the whole test and not
  // just the last scan.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : calls("POST", "/api/v1/system/run-command"))
      out.emplace_back(body_of(c).at("command").as_string());
    return out;
  }
  // Finds a row whose id the test cannot know because the scan made it. A missing row gives a
  // default one, so the checks that follow fail instead of crashing.
  WordPressInstallation at(uint64_t site_id, std::string_view wp_path) {
    auto w = db::first(pool(), db::Query<WordPressInstallation>()
                                   .where_eq(&WordPressInstallation::site_id, site_id)
                                   .where_eq(&WordPressInstallation::wp_path, std::string(wp_path)));
    EXPECT_TRUE(w) << wp_path;
    return w ? *w : WordPressInstallation{};
  }

  // Document root to the text that "find" prints for it.
  std::map<std::string, std::string> listings_;
  // "directory | words" to the value the WordPress tool prints, without the newline.
  std::map<std::string, std::string> reads_;
};

// One listing mixes new, known, busy, stale and refused directories, and a second site fails to
// list. A second scan then shows that the result is stable and that rows in error recover.
TEST_F(WPScanTest, ScanRegistersFoundDirectoriesAndLeavesBusyRowsAlone) {
  auto a = owner(5, 12);
  auto b = owner(6, 13);
  auto busy = installed(a, "/mig", "migrating");
  auto failed = installed(a, "/a/b", "error");
  // The database the blog's configuration names is the customer's own.
  database(a, "anna_db");
  // This name was not created as a database of the customer, and the scan will read no name for
  // /a/b, so it can only survive by being left alone.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET db_name = 'ab_db' WHERE id = $1",
                          {std::to_string(failed.id)}));
  // Blanks around a path are trimmed; the .bak file and the path outside the root are dropped.
  // That leaves six directories: the root, blog, a/b, old, mig and it's.
  listings_[kRoot5] = "\n " + kRoot5 + "/wp-config.php\n" + kRoot5 + "/blog/wp-config.php \n" +
                      kRoot5 + "/a/b/wp-config.php\n" + kRoot5 + "/old/wp-config.php\n" +
                      kRoot5 + "/mig/wp-config.php\n" + kRoot5 + "/it's/wp-config.php\n" +
                      kRoot5 + "/blog/wp-config.php.bak\n" + "/elsewhere/wp-config.php\n";
  wp(kRoot5, "");                               // root: no version, still registered
  wp(kRoot5 + "/blog", "6.4", "blog", "anna");  // a full read
  wp(kRoot5 + "/a/b", "6.1", "ab");             // no administrator read
  wp(kRoot5 + "/mig", "6.5", "mig", "mig");
  wp(kRoot5 + "/it's", "6.5");
  // /old has no version: a left-over copy.

  auto r = admin("POST", "/wordpress/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  // Both sites count as scanned, even the one whose listing failed. Of six directories, old has no
  // version and it's is refused, which leaves 4 found. Only the root and blog had no row yet, so 2
  // are registered.
  EXPECT_EQ(body["data"], (boost::json::object{{"scanned", 2}, {"found", 4}, {"registered", 2}}));
  EXPECT_EQ(text(body["message"]), "2 neue WordPress-Installationen gefunden");

  auto root = at(12, "/");
  // For the site's root a missing version is no reason to skip, unlike in /old. The row gets the
  // version "unknown" and the user "admin" as stand-bys.
  EXPECT_EQ(root.wp_version, "unknown");
  EXPECT_EQ(root.admin_user, "admin");
  EXPECT_EQ(root.admin_email, "");
  EXPECT_EQ(root.status, "active");
  EXPECT_EQ(root.customer_id, 5u);
  EXPECT_EQ(root.subscription_id, a.sub.id);
  auto blog = at(12, "/blog");
  EXPECT_EQ(blog.wp_version, "6.4");
  EXPECT_EQ(blog.site_title, "blog");
  EXPECT_EQ(blog.site_url, "https://blog.example");
  EXPECT_EQ(blog.admin_user, "anna");
  EXPECT_EQ(blog.admin_email, "anna@example.com");
  // The name is taken over because it is among the customer's own databases.
  EXPECT_EQ(blog.db_name, "anna_db");
  auto ab = row(failed.id);
  EXPECT_EQ(ab.status, "active");
  EXPECT_EQ(ab.wp_version, "6.1");
  EXPECT_EQ(ab.site_title, "ab");
  EXPECT_EQ(ab.admin_user, "admin");  // empty reads are written too
  EXPECT_EQ(ab.admin_email, "");
  EXPECT_EQ(ab.db_name, "ab_db");  // a failed read keeps the known database
  auto mig = row(busy.id);
  // The migrating row was counted as found, yet none of the values set for mig, such as version
  // 6.5, may reach it.
  EXPECT_EQ(mig.status, "migrating");
  EXPECT_EQ(mig.wp_version, "6.3");
  EXPECT_EQ(mig.admin_user, "wpadmin");
  // The two rows from before plus the two new ones; /old and it's have left nothing behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations"), 4);

  auto cmds = commands();
  ASSERT_FALSE(cmds.empty());
  // The listing runs as the site's own system user. Depth 3 is just enough for a/b: the file lies
  // below the root as a, then b, then wp-config.php.
  EXPECT_EQ(cmds[0], "sudo -u 'web_5_abcd' find '" + kRoot5 +
                         "' -maxdepth 3 -type f -name 'wp-config.php'");
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "sudo -u 'web_5_abcd' wp --path='" + kRoot5 +
                          "/blog' --skip-plugins --skip-themes 'option' 'get' 'blogname'"),
            cmds.end());
  // The unaccepted directory name is refused before any read in it.
  for (const auto& c : cmds) EXPECT_EQ(c.find("it'\\''s"), std::string::npos) << c;
  // The second site is listed under its own user and root, so the commands do not carry over the
  // first site's.
  EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                      "sudo -u 'web_6_abcd' find '" + kRoot6 +
                          "' -maxdepth 3 -type f -name 'wp-config.php'"),
            cmds.end());
  auto checks = logs_.with_msg("wp scan: check site");
  ASSERT_EQ(checks.size(), 2u);
  // The log counts the directories left after the listing is filtered, before any is read or
  // refused, hence 6 here and 4 in the answer.
  EXPECT_EQ(checks[0]["installs"], 6);
  EXPECT_TRUE(checks[0]["err"].is_null());
  EXPECT_NE(text(checks[1]["err"]).find("no such dir"), std::string::npos);

  // Unchanged sites: nothing new, every installation found again.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET status = 'error', site_title = 'x' "
                          "WHERE wp_path = '/blog'"));
  r = admin("POST", "/wordpress/scan");
  body = json_of(r);
  // The root and blog now have rows, so the same four directories are found and none is new.
  EXPECT_EQ(body["data"], (boost::json::object{{"scanned", 2}, {"found", 4}, {"registered", 0}}));
  EXPECT_EQ(text(body["message"]), "0 neue WordPress-Installationen gefunden");
  // A successful read turns "error" back to "active" and replaces the title, while the migrating
  // row again stays as it is.
  EXPECT_EQ(at(12, "/blog").status, "active");
  EXPECT_EQ(at(12, "/blog").site_title, "blog");
  EXPECT_EQ(row(busy.id).status, "migrating");
}

TEST_F(WPScanTest, CustomerScanCoversTheCallersActiveSitesOnly) {
  auto a = owner(5, 12, {.perm_word_press_toolkit = false});  // the scan is not gated
  auto b = owner(6, 13);
  // Both sites have a listing and a version, so site 13 stays out because of the caller's scope
  // and not for want of files.
  listings_[kRoot5] = kRoot5 + "/wp-config.php\n";
  listings_[kRoot6] = kRoot6 + "/wp-config.php\n";
  wp(kRoot5, "6.4");
  wp(kRoot6, "6.4");

  auto r = as(a.auth, "POST", "/wordpress/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 1}, {"found", 1}, {"registered", 1}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations WHERE site_id = 13"), 0);

  ASSERT_TRUE(pool().exec("UPDATE sites SET active = false WHERE id = 13"));
  // The customer's one site is inactive, so the scan has nothing to visit and still answers with
  // zeros.
  r = as(b.auth, "POST", "/wordpress/scan");
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 0}, {"found", 0}, {"registered", 0}}));
  EXPECT_EQ(text(json_of(r)["message"]), "0 neue WordPress-Installationen gefunden");
  EXPECT_EQ(call("POST", "/api/v1/wordpress/scan").status, 401);

  // No server to be had: the site is passed over and not counted.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  services_->resolver->InvalidateServer(web_.id);
  // Taken before the last scan because commands() covers the whole test; an equal size afterwards
  // means that nothing was sent.
  const size_t before = commands().size();
  r = as(a.auth, "POST", "/wordpress/scan");
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 0}, {"found", 0}, {"registered", 0}}));
  EXPECT_EQ(commands().size(), before);
  EXPECT_EQ(logs_.with_msg("wordpress scan: server inactive").size(), 1u);
}

// Gives the two sites different servers, one of them switched off, and checks that the second site
// is skipped rather than listed through the other server's agent.
TEST_F(WPScanTest, EachSiteIsListedOnItsOwnServerOnly) {
  auto a = owner(5, 12);
  auto b = owner(6, 13);
  // Site 13's server is switched off; site 13 with no server at all
  // would be no better.
  StandInAgent other;
  // The second server has an agent of its own, which records calls. A request sent to it in spite
  // of the switched-off server would be seen.
  auto off = agent_server(other, "web2", "web");
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = 13", {off.id}));
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {off.id}));
  services_->resolver->InvalidateServer(off.id);
  listings_[kRoot5] = kRoot5 + "/wp-config.php\n";
  listings_[kRoot6] = kRoot6 + "/wp-config.php\n";
  wp(kRoot5, "6.4");
  wp(kRoot6, "6.4");

  auto r = admin("POST", "/wordpress/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 1}, {"found", 1}, {"registered", 1}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations WHERE site_id = 13"), 0);
  // Site 13's root would have a valid listing on the first agent, so a wrong fallback to that
  // server would register a row and show up in these commands.
  for (const auto& c : commands()) EXPECT_EQ(c.find(kRoot6), std::string::npos) << c;
  EXPECT_TRUE(other.calls().empty());
  auto skipped = logs_.with_msg("wordpress scan: server inactive");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["site_id"], 13);

  // Server id 0 stands for no server. The site must again be passed over and not be given to the
  // remaining active one.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = 0 WHERE id = 13"));
  r = admin("POST", "/wordpress/scan");
  EXPECT_EQ(json_of(r)["data"].as_object()["scanned"], 1);
  for (const auto& c : commands()) EXPECT_EQ(c.find(kRoot6), std::string::npos) << c;
}

// The name in a configuration file is under the customer's control, so the scan records it only if
// the database belongs to that customer. Covered are a new row, a known row that already carries
// the foreign name, and a permitted name.
TEST_F(WPScanTest, AScanRecordsNoDatabaseOfAnotherCustomer) {
  auto a = owner(5, 12);
  auto b = owner(6, 13);
  database(b, "c6_xdb");
  database(a, "c5_own");
  // A configuration in the web space names another customer's database.
  auto known = installed(a, "/old");
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET db_name = 'c6_xdb' WHERE id = $1",
                          {std::to_string(known.id)}));
  listings_[kRoot5] = kRoot5 + "/wp-config.php\n" + kRoot5 + "/old/wp-config.php\n" + kRoot5 +
                      "/mine/wp-config.php\n";
  wp(kRoot5, "6.4");
  wp(kRoot5 + "/old", "6.4");
  wp(kRoot5 + "/mine", "6.4");
  reads_[kRoot5 + " | config get DB_NAME"] = "c6_xdb";
  // The same foreign name in capitals: a difference in case must not let it through.
  reads_[kRoot5 + "/old | config get DB_NAME"] = "C6_XDB";
  reads_[kRoot5 + "/mine | config get DB_NAME"] = "c5_own";

  auto r = admin("POST", "/wordpress/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(at(12, "/").db_name, "");
  // The foreign name is cleared from the known row. This differs from a read that returns nothing,
  // which keeps the stored name.
  EXPECT_EQ(row(known.id).db_name, "");
  EXPECT_EQ(at(12, "/mine").db_name, "c5_own");
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations WHERE lower(db_name) = 'c6_xdb'"),
            0);
  // One line each for the root and /old; /mine passes.
  EXPECT_EQ(logs_.with_msg("wp scan: database not among the customer's databases").size(), 2u);
}

// The copy's files live under its staging_path, so a directory at /stg in the live web space is a
// different installation, although site and wp_path match the row.
TEST_F(WPScanTest, AStagingRowIsNeverTakenForAFoundDirectory) {
  auto a = owner(5, 12);
  auto live = installed(a, "/");
  auto copy = installed(a, "/stg");
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, staging_path = '/srv/stg', "
      "status = 'error' WHERE id = $2",
      {live.id, copy.id}));
  listings_[kRoot5] = kRoot5 + "/stg/wp-config.php\n";
  // Every value differs from the stored row, so any write to it would show in the checks below.
  wp(kRoot5 + "/stg", "6.6", "stg", "stg");

  EXPECT_EQ(admin("POST", "/wordpress/scan").status, 200);
  auto kept = row(copy.id);
  // A row taken for the found directory would have been set to "active" with version 6.6 and the
  // user stg.
  EXPECT_EQ(kept.status, "error");
  EXPECT_EQ(kept.wp_version, "6.3");
  EXPECT_EQ(kept.admin_user, "wpadmin");
}

}  // namespace
}  // namespace zorvik::testing
