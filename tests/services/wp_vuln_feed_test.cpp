// The WordPress vulnerability feed on a real database against a stand-in
// of the vulnerability API: what a reply turns into, freshness on a moved
// clock, failures that write nothing, the bound on fetches in flight and
// the lock that keeps two refreshes of one component from adding up.
#include "services/cms/wp_vuln_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <mutex>
#include <stop_token>
#include <thread>

#include "db/pool.h"
#include "db/record.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using models::WPVulnerability;
using testing::AgentReply;

// --- pure parts ------------------------------------------------------------

TEST(WPVulnVersions, CompareAndRange) {
  struct Cmp {
    std::string a, b;
    int want;
  };
  for (const auto& c : std::vector<Cmp>{{"6.4", "6.4.0", 0},
                                        {"6.4.10", "6.4.9", 1},
                                        {"6.5-RC1", "6.5", 0},
                                        {"rc1", "0", 0},
                                        {"2-beta.1", "2.1", 0},
                                        {"", "0", 0},
                                        {" 5.0 ", "5", 0},
                                        {"4.9.9", "5.0", -1},
                                        {"1..2", "1.0.2", 0},
                                        {"99999999999999999999", "1", 1}})
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;

  struct Range {
    std::string v, from;
    bool from_incl;
    std::string to;
    bool to_incl, want;
  };
  for (const auto& r : std::vector<Range>{{"4.9.9", "", false, "5.0", false, true},
                                          {"5.0", "", false, "5.0", false, false},
                                          {"5.0.1", "", false, "5.0", false, false},
                                          {"5.0", "", false, "5.0", true, true},
                                          {"1.2", "1.2", false, "", false, false},
                                          {"1.2.1", "1.2", false, "", false, true},
                                          {"1.2", "1.2", true, "", false, true},
                                          {"1.1", "1.2", true, "", false, false},
                                          {"7", "", false, "", false, true}})
    EXPECT_EQ(versionInRange(r.v, r.from, r.from_incl, r.to, r.to_incl), r.want)
        << r.v << " in " << r.from << ".." << r.to;
}

TEST(WPVulnVersions, SeverityCVSSAndURL) {
  struct Sev {
    std::string severity, score, want;
  };
  for (const auto& s : std::vector<Sev>{{"C", "", "critical"},
                                        {" High ", "", "high"},
                                        {"m", "", "medium"},
                                        {"l", "9.9", "low"},
                                        {"moderate", "5.3", "medium"},
                                        {"", "9.0", "critical"},
                                        {"", "7", "high"},
                                        {"", "0.1", "low"},
                                        {"", "0.0", ""},
                                        {"", "-3", ""},
                                        {"", "n/a", ""},
                                        {"", "", ""}})
    EXPECT_EQ(normalizeSeverity(s.severity, s.score), s.want) << s.severity << "/" << s.score;

  auto c = cvssOf("4.3", "medium", "  ", "high");
  EXPECT_EQ(c.score, "4.3");
  EXPECT_EQ(c.severity, "medium");
  c = cvssOf("4.3", "medium", " 8.1", "high");
  EXPECT_EQ(c.score, " 8.1");
  EXPECT_EQ(c.severity, "high");

  EXPECT_EQ(componentURL("https://f.example", "core", "6.4.2"), "https://f.example/core/6.4.2");
  EXPECT_EQ(componentURL("https://f.example", "theme", "astra"), "https://f.example/theme/astra");
  EXPECT_EQ(componentURL("https://f.example", "", "a b/c"), "https://f.example/plugin/a%20b%2Fc");
  EXPECT_EQ(componentURL("https://f.example", "plugin", ".."), "https://f.example/plugin/%2E%2E");
}

// --- against the database and the stand-in -------------------------------

// A reply of the API with the given entries.
std::string reply(boost::json::array entries) {
  return boost::json::serialize(
      boost::json::object{{"error", 0}, {"data", {{"vulnerability", std::move(entries)}}}});
}
boost::json::object entry(std::string uuid, boost::json::value op,
                          boost::json::value impact = nullptr) {
  return {{"uuid", uuid},
          {"name", "Name of " + uuid},
          {"description", "About " + uuid},
          {"operator", std::move(op)},
          {"source", boost::json::array{{{"id", "CVE-" + uuid}, {"link", "https://ref/" + uuid}}}},
          {"impact", std::move(impact)}};
}
boost::json::object lt(std::string max) { return {{"max_version", max}, {"max_operator", "lt"}}; }

class WPVulnFeedTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE wp_vulnerabilities, wp_vuln_caches RESTART IDENTITY"));
    feed_ = std::make_unique<WPVulnFeed>(database().pool_ptr(),
                                         OutboundEndpoint{api_.url(), trust_.path}, clock());
    api_.otherwise({.body = reply({})});
  }
  Clock clock() {
    return {.wall = [this] {
      std::lock_guard lock(mu_);
      return now_;
    }};
  }
  void advance(Time::Micros d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : api_.calls()) out.push_back(c.path);
    return out;
  }
  std::vector<WPVulnerability> rows(std::string_view type, std::string_view slug) {
    auto r = db::list(pool(), db::Query<WPVulnerability>()
                                  .where_eq(&WPVulnerability::software_type, std::string(type))
                                  .where_eq(&WPVulnerability::slug, std::string(slug))
                                  .order_by(&WPVulnerability::id, false));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<WPVulnerability>{};
  }
  int64_t count(db::Sql sql) {
    auto r = pool().exec(sql);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->get<int64_t>(0, 0) : -1;
  }
  void ensure(std::vector<Component> list, const CallContext& ctx = {}) {
    feed_->EnsureComponents(ctx, list);
  }

  std::mutex mu_;
  Time now_ = *Time::parse_rfc3339("2026-03-01T10:00:00.25Z");
  testing::StandInAgent api_;
  testing::TrustFile trust_{api_.certificate_pem()};
  testing::LogCapture logs_;
  std::unique_ptr<WPVulnFeed> feed_;
};

TEST_F(WPVulnFeedTest, RefreshFillsTheTablesAndFetchesAgainOnlyAfterADay) {
  api_.on("GET", "/plugin/akismet", {.body = reply({entry("a1", lt("5.0"))})});
  ensure({{"core", "6.4.2"},
          {" Plugin", " Akismet "},
          {"plugin", "akismet"},
          {"theme", "astra"},
          {"plugin", "  "}});
  auto asked = paths();  // in parallel, so in any order
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/core/6.4.2", "/plugin/akismet", "/theme/astra"}));
  for (const auto& c : api_.calls()) EXPECT_EQ(c.header("User-Agent"), "zorvik-tarnwick");
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches WHERE fetched_at = "
                  "'2026-03-01T10:00:00.25Z'"),
            3);
  auto stored = rows("plugin", "akismet");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].feed_id, "a1");
  EXPECT_EQ(stored[0].updated_at, now_);
  EXPECT_EQ(feed_->MatchCached("Plugin ", "AKISMET", "4.9.9").size(), 1u);

  // A day less a microsecond later nothing is asked; a day later all three.
  advance(std::chrono::hours(24) - 1us);
  ensure({{"core", "6.4.2"}, {"plugin", "akismet"}, {"theme", "astra"}});
  EXPECT_EQ(api_.calls().size(), 3u);
  advance(1us);
  api_.on("GET", "/plugin/akismet", {.body = reply({entry("a2", lt("6.0")), entry("a3", lt("6.1"))})});
  ensure({{"core", "6.4.2"}, {"plugin", "akismet"}, {"theme", "astra"}});
  EXPECT_EQ(api_.calls().size(), 6u);
  stored = rows("plugin", "akismet");
  ASSERT_EQ(stored.size(), 2u);  // replaced, not added
  EXPECT_EQ(stored[0].feed_id, "a2");
  EXPECT_EQ(stored[1].feed_id, "a3");
}

TEST_F(WPVulnFeedTest, EntriesBecomeRowsAsTheReplySays) {
  const std::string long_title = std::string(511, 'a') + "\xC3\xA9";  // é across byte 512
  auto blank_desc = entry("d", lt("2"));
  blank_desc["description"] = "   ";
  auto no_source = entry("e", {{"min_version", "1.2"}, {"min_operator", "gt"}});
  no_source["source"] = boost::json::array{};
  auto long_desc = entry("f", {{"max_version", " 5.0 "}, {"max_operator", "le"}});
  long_desc["description"] = long_title;
  api_.on("GET", "/plugin/p",
          {.body = reply({
               entry("a", lt("5.0"), {{"cvss", {{"score", "5.3"}, {"severity", "moderate"}}},
                                      {"cvss3", {{"score", "  "}, {"severity", "high"}}}}),
               entry("b", {{"min_version", "1.0"}, {"min_operator", "ge"}},
                     {{"cvss3", {{"score", " 9.8 "}, {"severity", "C"}}}}),
               entry("c", lt("3"), "not an impact"),
               blank_desc,
               no_source,
               long_desc,
               entry("skip-null", nullptr),
               entry("skip-empty", ""),
               entry("skip-bad", boost::json::array{1}),
               entry("skip-no-bounds", {{"min_operator", "ge"}, {"max_version", "  "}}),
               entry("skip-bad-field", {{"max_version", 5}}),
           })});
  ensure({{"plugin", "p"}});
  auto got = rows("plugin", "p");
  ASSERT_EQ(got.size(), 6u);

  EXPECT_EQ(got[0].title, "About a");
  EXPECT_EQ(got[0].cve, "CVE-a");
  EXPECT_EQ(got[0].ref_url, "https://ref/a");
  EXPECT_EQ(got[0].cvss_score, "5.3");  // blank cvss3 falls back
  EXPECT_EQ(got[0].severity, "medium");
  EXPECT_EQ(got[0].to_version, "5.0");
  EXPECT_FALSE(got[0].to_inclusive);
  EXPECT_EQ(got[0].patched_version, "5.0");
  EXPECT_EQ(got[0].from_version, "");

  EXPECT_EQ(got[1].cvss_score, "9.8");
  EXPECT_EQ(got[1].severity, "critical");
  EXPECT_TRUE(got[1].from_inclusive);
  EXPECT_EQ(got[1].patched_version, "");

  EXPECT_EQ(got[2].cvss_score, "");  // a bad impact keeps the entry
  EXPECT_EQ(got[2].severity, "");
  EXPECT_EQ(got[3].title, "Name of d");
  EXPECT_EQ(got[4].cve, "");
  EXPECT_EQ(got[4].ref_url, "");
  EXPECT_FALSE(got[4].from_inclusive);

  // Cut to 512 bytes at the last whole character, so the row is stored.
  EXPECT_EQ(got[5].title, std::string(511, 'a'));
  EXPECT_TRUE(got[5].to_inclusive);
  EXPECT_EQ(got[5].to_version, "5.0");
  EXPECT_EQ(got[5].patched_version, "5.0");

  auto ids = [&](std::string_view version) {
    std::string out;
    for (const auto& v : feed_->MatchCached("plugin", "p", version)) out += v.feed_id;
    return out;
  };
  EXPECT_EQ(ids("4.9.9"), "abef");
  EXPECT_EQ(ids("5.0"), "bef");
  EXPECT_EQ(ids("1.2"), "abcdf");
  EXPECT_EQ(ids("1.2.1"), "abcdef");
  EXPECT_EQ(ids("0.9"), "acdf");
  EXPECT_EQ(ids(""), "");
  EXPECT_EQ(feed_->MatchCached("plugin", " ", "1.0").size(), 0u);

  std::vector<std::pair<std::string, std::string>> many = {
      {"P", "4.9.9"}, {"q", "1"}, {"p", ""}, {" p", "1.2.1"}};
  auto all = feed_->MatchCachedAll("plugin", many);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].size(), 4u);
  EXPECT_EQ(all[1].size(), 0u);
  EXPECT_EQ(all[2].size(), 0u);
  EXPECT_EQ(all[3].size(), 6u);
}

TEST_F(WPVulnFeedTest, FailuresWriteNothingAndKeepTheOldRows) {
  api_.on("GET", "/plugin/gone", {.status = 404, .body = "{}"});
  api_.on("GET", "/plugin/junk", {.body = "<html>"});
  api_.on("GET", "/plugin/kept", {.body = reply({entry("k1", lt("2"))})});
  ensure({{"plugin", "gone"}, {"plugin", "junk"}, {"plugin", "kept"}});
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches"), 1);
  auto warned = logs_.with_msg("wp vuln fetch failed");
  ASSERT_EQ(warned.size(), 2u);
  std::set<std::string> errors;
  for (auto& w : warned) errors.insert(std::string(w["error"].as_string()));
  EXPECT_TRUE(errors.contains("wpvulnerability plugin/gone: HTTP 404"));

  // Not cached, so asked again at once.
  ensure({{"plugin", "gone"}, {"plugin", "kept"}});
  EXPECT_EQ(paths().back(), "/plugin/gone");
  EXPECT_EQ(api_.calls().size(), 4u);

  // A store that fails (a feed id longer than its column) leaves the old
  // rows and the old fetch time.
  advance(std::chrono::hours(25));
  api_.on("GET", "/plugin/kept",
          {.body = reply({entry("k2", lt("3")), entry(std::string(80, 'x'), lt("3"))})});
  ensure({{"plugin", "kept"}});
  ASSERT_EQ(logs_.with_msg("wp vuln store failed").size(), 1u);
  auto kept = rows("plugin", "kept");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].feed_id, "k1");
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches WHERE fetched_at = "
                  "'2026-03-01T10:00:00.25Z'"),
            1);
}

TEST_F(WPVulnFeedTest, AtMostEightFetchesRunAtOnce) {
  api_.otherwise({.hold = true});
  std::vector<Component> list;
  for (int i = 0; i < 12; ++i) list.push_back({"plugin", "p" + std::to_string(i)});
  std::stop_source stop;
  std::jthread run([&] { ensure(list, CallContext{std::nullopt, stop.get_token()}); });
  ASSERT_TRUE(api_.wait_calls(8, 20s));
  // The caller's stop ends the eight; the rest start on a stopped context
  // and send nothing.
  stop.request_stop();
  run.join();
  EXPECT_EQ(api_.calls().size(), 8u);
  EXPECT_EQ(paths().size(), 8u);
  EXPECT_EQ(logs_.with_msg("wp vuln fetch failed").size(), 12u);
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches"), 0);
}

TEST_F(WPVulnFeedTest, ConcurrentRefreshesOfOneComponentReplaceInTurn) {
  api_.on("GET", "/plugin/twice", {.body = reply({entry("t1", lt("2")), entry("t2", lt("2"))})});
  // Hold the component's lock so that both stores wait for it together.
  auto tx = pool().begin();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->exec("SELECT pg_advisory_xact_lock(1280262987, hashtext('plugin' || '/' || 'twice'))"));
  std::jthread a([&] { ensure({{"plugin", "twice"}}); });
  std::jthread b([&] { ensure({{"plugin", "Twice"}}); });
  // No event tells that a backend waits for a lock: pg_locks is asked.
  std::string failed;
  const bool both_wait = testing::Eventually(
      [&] {
        auto waiting = tx->exec(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
            "AND classid = 1280262987");
        if (!waiting) failed = waiting.error().message();
        return !waiting || waiting->get<int64_t>(0, 0) == 2;
      },
      20s, 50ms);
  ASSERT_TRUE(failed.empty()) << failed;
  EXPECT_TRUE(both_wait);
  ASSERT_TRUE(tx->commit());
  a.join();
  b.join();
  EXPECT_EQ(api_.calls().size(), 2u);
  EXPECT_EQ(rows("plugin", "twice").size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM wp_vuln_caches"), 1);
}

TEST_F(WPVulnFeedTest, ClearCacheEmptiesBothTablesAndTheNextRefreshAsksAgain) {
  auto empty = feed_->CacheStatus();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->count, 0);
  EXPECT_TRUE(empty->latest.is_zero());

  api_.on("GET", "/plugin/a", {.body = reply({entry("x", lt("2"))})});
  ensure({{"plugin", "a"}, {"theme", "b"}});
  advance(1h);
  ensure({{"plugin", "c"}});
  auto st = feed_->CacheStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 3);
  EXPECT_EQ(st->latest, now_);

  ASSERT_TRUE(feed_->ClearCache());
  st = feed_->CacheStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 0);
  EXPECT_TRUE(st->latest.is_zero());
  EXPECT_EQ(count("SELECT count(*) FROM wp_vulnerabilities"), 0);
  ensure({{"plugin", "a"}, {"theme", "b"}});
  EXPECT_EQ(api_.calls().size(), 5u);
}

}  // namespace
}  // namespace zorvik::services
