// Risk data of plugins and themes against stand-ins of the plugin
// directory and the commercial API, with the feed's rows stored directly;
// the administrators' feed status and refresh through the assembled API.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/wordpress_endpoints.h"
#include "cache/cache.h"
#include "handlers/cms/wordpress_handler.h"
#include "http/url.h"
#include "services/cms/wp_vuln_feed.h"
#include "support/loopback.h"
#include "support/manual_clock.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::WPVulnSources;
using handlers::wpEnrichedPlugin;
using models::WPVulnerability;

std::string slugOf(const AgentCall& c) {
  for (auto& [k, v] : http::parse_query(c.query))
    if (k == "slug") return v;
  return {};
}

// Builds its own handler over the fixture's services, so that the endpoints, trust files, cache
// and API key are all under the test's control. Rows that vuln() stores reach the handler through
// the database, while the requests the handler sends out are recorded by dir_ and scan_.
class WPRiskTest : public WordPressTest {
 protected:
  // The constructor body runs once all members exist, so steady_ is ready here, and the clock is
  // replaced before SetUp() runs.
  WPRiskTest() { clock_.steady = steady_.fn(); }
  void SetUp() override {
    WordPressTest::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function. Without this check
    // the lines below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // Both tables start out empty, so the exact results compared below come only from rows the
    // test itself stores.
    ASSERT_TRUE(pool().exec("TRUNCATE wp_vulnerabilities, wp_vuln_caches RESTART IDENTITY"));
    wp_ = std::make_shared<handlers::WordPressHandler>(*services_, test_secret_key());
    use_key("");
    // The directory has three kinds of answer: facts for three known slugs, a server error for
    // "broken", and a plain "not found" for all others. The slug is compared exactly, so " Both"
    // with its capital and leading space gets the 404 although "both" is known.
    dir_.handle([this](const AgentCall& c) -> AgentReply {
      const std::string slug = slugOf(c);
      if (slug == "described" || slug == "both" || slug == "astra")
        return {.body = R"({"name":"x","last_updated":"2024-01-02 3:04pm GMT",)"
                        R"("active_installs":5000,"tested":"6.4.2","rating":88})"};
      if (slug == "broken") return {.status = 500, .body = "<html>"};
      return {.status = 404, .body = R"({"error":"Plugin not found."})"};
    });
  }
  // Wires a new set of sources into the handler and passes the key along. A test may call it again
  // after SetUp() to change the key; the directory cache info_ is shared by both sets.
  void use_key(std::string key) {
    // The feed gets a default-constructed endpoint, as these tests put its rows in the tables
    // themselves.
    auto feed = std::make_shared<const services::WPVulnFeed>(
        services_->db, services::OutboundEndpoint{}, services_->clock);
    wp_->set_vuln_sources(std::make_shared<const WPVulnSources>(WPVulnSources{
                              .feed = feed,
                              .plugin_api = {dir_.url(), dir_trust_.path},
                              .vuln_api = {scan_.url(), scan_trust_.path},
                              .settings = services_->settings,
                              .plugin_info = info_}),
                          std::move(key));
  }
  // Stores one feed row. The argument "to" fills both the end of the affected range and the
  // patched version: with the default "9" an installed 1.0 is affected and the entry reports
  // fixed_in 9, while "0.5" leaves 1.0 out of range.
  void vuln(std::string type, std::string slug, std::string feed_id, std::string cve,
            std::string title, std::string ref = {}, std::string to = "9") {
    WPVulnerability v{.feed_id = std::move(feed_id),
                      .software_type = std::move(type),
                      .slug = std::move(slug),
                      .title = std::move(title),
                      .cve = std::move(cve),
                      .cvss_score = "6.1",
                      .severity = "medium",
                      .to_version = to,
                      .patched_version = to,
                      .ref_url = std::move(ref)};
    // The assertion leaves only this helper when the insert fails. The test is marked as failed
    // but its body carries on.
    auto st = db::insert(pool(), v);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Encodes the result as JSON, so a comparison also covers field names, their order and which
  // fields are absent.
  std::string enrich(std::string_view type, std::vector<agent::WPPlugin> list) {
    return json::encode(wp_->enrichExtensions(CallContext{}, type, list));
  }
  // Each extension is an active 1.0, and it is this version that the stored ranges are matched
  // against.
  static agent::WPPlugin plugin(std::string name) { return {name, "active", "1.0", "none"}; }
  // Lists the requests in the order they arrived: the slug for a directory request, the path for
  // any other.
  std::vector<std::string> asked(const StandInAgent& s) {
    std::vector<std::string> out;
    for (const auto& c : s.calls()) out.push_back(c.path == "/plugins/info/1.2/" ? slugOf(c) : c.path);
    return out;
  }

  ManualClock steady_;
  StandInAgent dir_;
  TrustFile dir_trust_{dir_.certificate_pem()};
  StandInAgent scan_;
  TrustFile scan_trust_{scan_.certificate_pem()};
  std::shared_ptr<cache::Cache> info_ = cache::New({.clock = steady_.fn()});
  std::shared_ptr<handlers::WordPressHandler> wp_;
};

// Compares the complete JSON for five plugins that cover the combinations: neither source knows
// it, only the feed, only the directory, a name in different spelling, and duplicate rows.
TEST_F(WPRiskTest, EntriesCarryTheDirectorysFactsAndTheFeedsMatches) {
  vuln("plugin", "vulnonly", "uuid-1", "", "XSS in vulnonly");
  vuln("plugin", "both", "uuid-2", "CVE-2024-1", "SQLi", "https://ref.example/1");
  vuln("plugin", "both", "uuid-3", "", "Old one", "", "0.5");  // 1.0 is not in range
  vuln("plugin", "twins", "", "", "Same title");
  vuln("plugin", "twins", "", "", "Same title");
  // Stored under a slug that the plugin list also contains, to show that the software type is part
  // of the match. It must be missing from the plugin result and appear in the theme result further
  // down.
  vuln("theme", "unknown", "uuid-4", "", "a theme's, not a plugin's");

  auto got = enrich("plugin", {plugin("unknown"), plugin("vulnonly"), plugin("described"),
                               plugin(" Both"), plugin("twins")});
  // With neither directory facts nor a feed match the "risk" member is left out altogether, not
  // written as an empty object.
  const std::string risk_none = R"({"name":"unknown","status":"active","version":"1.0","update":"none"})";
  // A feed match alone is enough for a risk object. The directory's fields then take their zero
  // values, and a row without a reference gives a null url, not an empty list.
  const std::string vulnonly =
      R"({"name":"vulnonly","status":"active","version":"1.0","update":"none","risk":)"
      R"({"last_updated":"","active_installs":0,"tested":"","rating":0,"vulnerabilities":)"
      R"([{"id":"uuid-1","title":"XSS in vulnonly","cvss_score":"6.1","severity":"medium",)"
      R"("fixed_in":"9","references":{"url":null}}]}})";
  // The opposite case: directory facts without a match give an empty vulnerabilities array.
  const std::string described =
      R"({"name":"described","status":"active","version":"1.0","update":"none","risk":)"
      R"({"last_updated":"2024-01-02 3:04pm GMT","active_installs":5000,"tested":"6.4.2",)"
      R"("rating":88,"vulnerabilities":[]}})";
  // The feed match ignores the capital and the leading space, so the row of "both" is found, while
  // the entry keeps the name as given. The facts are zero because the directory did not know "
  // Both". The id shown is the CVE, which is preferred to the feed's own uuid-2.
  const std::string both =
      R"({"name":" Both","status":"active","version":"1.0","update":"none","risk":)"
      R"({"last_updated":"","active_installs":0,"tested":"","rating":0,"vulnerabilities":)"
      R"([{"id":"CVE-2024-1","title":"SQLi","cvss_score":"6.1","severity":"medium",)"
      R"("fixed_in":"9","references":{"url":["https://ref.example/1"]}}]}})";
  // The two identical rows are reported as one entry.
  const std::string twins =
      R"({"name":"twins","status":"active","version":"1.0","update":"none","risk":)"
      R"({"last_updated":"","active_installs":0,"tested":"","rating":0,"vulnerabilities":)"
      R"([{"id":"","title":"Same title","cvss_score":"6.1","severity":"medium",)"
      R"("fixed_in":"9","references":{"url":null}}]}})";
  EXPECT_EQ(got, "[" + risk_none + "," + vulnonly + "," + described + "," + both + "," + twins + "]");
  // The directory is asked with the name as the agent gave it, for themes too.
  EXPECT_EQ(asked(dir_),
            (std::vector<std::string>{"unknown", "vulnonly", "described", " Both", "twins"}));
  const auto q = dir_.calls().front().query;
  EXPECT_EQ(q, "action=plugin_information&slug=unknown&fields=last_updated,active_installs,tested,rating");
  EXPECT_TRUE(scan_.calls().empty());

  // The directory knows "astra" and the feed has a theme row for "unknown", so each half of the
  // theme result comes from a different source.
  got = enrich("theme", {plugin("astra"), plugin("unknown")});
  EXPECT_NE(got.find(R"("rating":88)"), std::string::npos);
  EXPECT_NE(got.find("a theme's, not a plugin's"), std::string::npos);
  // The 404 for "unknown" was cached during the plugin read and serves the theme read too, so
  // "astra" is the only new request.
  EXPECT_EQ(asked(dir_).back(), "astra");  // "unknown" was kept from before

  // The direct feed lookup returns both stored rows; repeats are dropped only when the entries are
  // enriched.
  auto core = wp_->matchFeedVulns("plugin", "twins", "1.0");
  EXPECT_EQ(core.size(), 2u);  // no de-duplication there
  EXPECT_TRUE(enrich("plugin", {}) == "[]");
}

// Feed entries come first and the API's are appended, skipping those whose key is already present.
// The key is the id, or the title where there is no id.
TEST_F(WPRiskTest, CommercialEntriesFollowTheFeedsWithoutRepeats) {
  use_key("sekrit-key");
  vuln("plugin", "both", "uuid-2", "CVE-2024-1", "SQLi");
  // Three API entries for one plugin: the first repeats the feed's CVE, the second has its own id
  // and nested fields, and the third has only a title, the same one as the second.
  scan_.on("GET", "/api/v3/plugins/both",
           {.body = R"({"both":{"vulnerabilities":[)"
                    R"({"id":"CVE-2024-1","title":"the API's copy"},)"
                    R"({"id":"WPS-2","title":"CSRF","cvss":{"score":"7.5"},"fixed_in":null,)"
                    R"("references":{"url":["https://a","https://b"]}},)"
                    R"({"id":"","title":"CSRF"}]}})"});
  scan_.on("GET", "/api/v3/plugins/cased", {.body = R"({"Cased":{"vulnerabilities":[{"id":"X"}]}})"});
  auto got = wp_->enrichExtensions(CallContext{}, "plugin",
                                   std::vector<agent::WPPlugin>{plugin("both"), plugin("cased")});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0].risk);
  const auto& v = got[0].risk->vulnerabilities;
  // One feed entry plus three from the API, less the repeated CVE-2024-1, makes three.
  ASSERT_EQ(v.size(), 3u);
  // The feed's title stays in place, which shows that the API's copy was dropped and did not
  // overwrite it.
  EXPECT_EQ(v[0].title, "SQLi");
  EXPECT_EQ(v[1].id, "WPS-2");
  // The score is taken out of the nested "cvss" object. The missing severity and the null fixed_in
  // below both become empty strings.
  EXPECT_EQ(v[1].cvss_score, "7.5");
  EXPECT_EQ(v[1].severity, "");
  EXPECT_EQ(v[1].fixed_in, "");
  EXPECT_EQ(v[1].references.url, (std::vector<std::string>{"https://a", "https://b"}));
  EXPECT_EQ(v[2].title, "CSRF");  // keyed by title, which no id took
  EXPECT_FALSE(got[1].risk);       // the member is looked up exactly by the slug

  auto calls = scan_.calls();
  // One request per plugin, made even where the feed already has a match.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Token token=sekrit-key");
  EXPECT_EQ(calls[0].header("User-Agent"), "Brantul-Tarnwick/1.0");
  // The key travels in the request header and must not turn up in any log line.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("sekrit-key"), std::string::npos);
}

// Counts directory requests to show what is cached: facts and the 404 are kept, the 500 is not.
TEST_F(WPRiskTest, DirectoryAnswersAreKeptADayAndFailuresAreNot) {
  const std::vector<agent::WPPlugin> list = {plugin("described"), plugin("unknown"),
                                             plugin("broken")};
  (void)enrich("plugin", list);
  (void)enrich("plugin", list);
  // The first read asks for all three. The second asks only for "broken", because a 404 is a
  // definite answer and a 500 is not.
  EXPECT_EQ(asked(dir_), (std::vector<std::string>{"described", "unknown", "broken", "broken"}));
  // At exactly 24 hours the kept answers still count, so only "broken" is asked again: 4 + 1 = 5.
  steady_.advance(24h);
  (void)enrich("plugin", list);
  EXPECT_EQ(asked(dir_).size(), 5u);
  // One second later they have expired and all three are asked: 5 + 3 = 8.
  steady_.advance(1s);
  auto got = enrich("plugin", list);
  EXPECT_EQ(asked(dir_).size(), 8u);
  EXPECT_NE(got.find(R"("active_installs":5000)"), std::string::npos);
}

// A directory that never answers must not hold up or spoil the rest: the feed's match is still
// delivered, with zero values for the directory's facts.
TEST_F(WPRiskTest, AHangingDirectoryEndsAtItsDeadlineAndLeavesNoData) {
  set_setting("wp_plugin_api_timeout_s", "1");
  // Replaces the handler from SetUp() with one that holds each request open, so only the
  // one-second limit set above ends the call.
  dir_.handle([](const AgentCall&) { return AgentReply{.hold = true}; });
  vuln("plugin", "hit", "uuid-9", "", "RCE");
  auto got = wp_->enrichExtensions(CallContext{}, "plugin",
                                   std::vector<agent::WPPlugin>{plugin("quiet"), plugin("hit")});
  ASSERT_EQ(got.size(), 2u);
  // No facts and no feed match, so there is no risk object, just as after a 404.
  EXPECT_FALSE(got[0].risk);
  ASSERT_TRUE(got[1].risk);
  EXPECT_EQ(got[1].risk->active_installs, 0);
  EXPECT_EQ(got[1].risk->last_updated, "");
  ASSERT_EQ(got[1].risk->vulnerabilities.size(), 1u);
  // One line for each of the two plugins: the second is still tried after the first timed out.
  EXPECT_EQ(logs_.with_msg("wp plugin directory request failed").size(), 2u);
  // The failures are not kept: the next read asks again.
  (void)wp_->enrichExtensions(CallContext{}, "plugin", std::vector<agent::WPPlugin>{plugin("quiet")});
  EXPECT_EQ(dir_.calls().size(), 3u);
}

// Uses the base fixture and the real routes, going through an empty feed, a filled one, refused
// access and a refresh.
TEST_F(WordPressTest, FeedStatusAndRefresh) {
  ASSERT_TRUE(pool().exec("TRUNCATE wp_vulnerabilities, wp_vuln_caches RESTART IDENTITY"));
  auto status = admin("GET", "/wordpress/vuln-feed/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body,
            R"({"data":{"updated_at":"","count":0,"source":"wpvulnerability.net"},)"
            R"("error":null,"message":"OK"})");

  // Two cache rows of different types and ages against a single vulnerability, so the status shows
  // which table and which row it reports.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO wp_vuln_caches (software_type, slug, fetched_at) VALUES "
      "('plugin', 'a', '2026-03-01T10:00:00.75Z'), ('core', '6.4', '2026-02-01T00:00:00Z')"));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO wp_vulnerabilities (feed_id, software_type, slug, title) "
      "VALUES ('u', 'plugin', 'a', 't')"));
  status = admin("GET", "/wordpress/vuln-feed/status");
  // The time is the newest fetched_at, with its fraction of 0.75 seconds cut off. The count is 2
  // because it counts cache rows, not vulnerabilities.
  EXPECT_EQ(status.body,
            R"({"data":{"updated_at":"2026-03-01T10:00:00Z","count":2,)"
            R"("source":"wpvulnerability.net"},"error":null,"message":"OK"})");

  // Administrators only.
  auto o = owner(5, 12);
  EXPECT_EQ(as(o.auth, "POST", "/admin/wordpress/vuln-feed/refresh").status, 403);
  EXPECT_EQ(as(o.auth, "GET", "/admin/wordpress/vuln-feed/status").status, 403);
  // The refused refresh must not have deleted anything before it answered 403.
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_vuln_caches"), 2);

  // Taken before the refresh and compared at the end: neither the refresh nor the status read
  // after it adds an audit entry.
  const int64_t audits = scalar("SELECT count(*) FROM audit_logs");
  auto refresh = admin("POST", "/wordpress/vuln-feed/refresh");
  EXPECT_EQ(refresh.status, 200);
  EXPECT_EQ(refresh.body, R"({"data":{"status":"cleared"},"error":null,"message":"OK"})");
  // A refresh empties both tables, and the status then reads as it did before the first fetch.
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_vuln_caches"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_vulnerabilities"), 0);
  status = admin("GET", "/wordpress/vuln-feed/status");
  EXPECT_EQ(json_of(status)["data"].as_object()["count"], 0);
  EXPECT_EQ(json_of(status)["data"].as_object()["updated_at"], "");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs"), audits);
}

// Reported as done only when it is: a refresh whose deletes fail, or a
// status that cannot be read, answers 500 and the cache stays whole.
TEST_F(WordPressTest, FeedRoutesThatCannotReachTheTablesAnswer500) {
  ASSERT_TRUE(pool().exec("TRUNCATE wp_vulnerabilities, wp_vuln_caches RESTART IDENTITY"));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO wp_vuln_caches (software_type, slug, fetched_at) VALUES ('plugin', 'a', now())"));
  // Renaming the table makes statements that use it fail while the database itself stays
  // reachable. The name is put back straight after the request, ahead of the checks, so that a
  // failed check does not leave the schema changed.
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_vulnerabilities RENAME TO wp_vulnerabilities_away"));
  auto refresh = admin("POST", "/wordpress/vuln-feed/refresh");
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_vulnerabilities_away RENAME TO wp_vulnerabilities"));
  EXPECT_EQ(refresh.status, 500);
  EXPECT_EQ(json_of(refresh)["message"], "Datenbankfehler");
  // The cache row is still there although the request failed, so the clear takes effect for both
  // tables or for neither.
  EXPECT_EQ(scalar("SELECT count(*) FROM wp_vuln_caches"), 1);
  EXPECT_EQ(logs_.with_msg("wp vuln feed clear failed").size(), 1u);

  // The same method for the status route, this time with the table that holds the fetch times.
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_vuln_caches RENAME TO wp_vuln_caches_away"));
  auto status = admin("GET", "/wordpress/vuln-feed/status");
  ASSERT_TRUE(pool().exec("ALTER TABLE wp_vuln_caches_away RENAME TO wp_vuln_caches"));
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(json_of(status)["message"], "Datenbankfehler");
  // Each failure is one error line with its route; none is left to the
  // line of a 5xx that names no cause.
  const auto read_failed = logs_.with_msg("wp vuln feed status read failed");
  ASSERT_EQ(read_failed.size(), 1u);
  EXPECT_EQ(read_failed[0].at("method").as_string(), "GET");
  EXPECT_TRUE(
      std::string_view(read_failed[0].at("path").as_string()).ends_with("/vuln-feed/status"))
      << read_failed[0];
  EXPECT_EQ(logs_.with_msg("wp vuln feed clear failed")[0].at("method").as_string(), "POST");
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
}

}  // namespace
}  // namespace zorvik::testing
