// Tests of the demo middleware: the guard, the visitor analytics and the
// report route, on a small engine with the /api/v1 chain in place.

#include "middleware/demo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/engine.h"
#include "support/log_capture.h"
#include "worker/lifecycle.h"

namespace zorvik::middleware {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Part of the hash input behind the expected visitor id and session key below, together with
// kPublicIP. Changing either one means recomputing those hex literals.
constexpr std::string_view kUA = "Mozilla/5.0 test";
constexpr std::string_view kPublicIP = "203.0.113.9";
constexpr std::string_view kToken = "s3cret-token";

// A settable time source. The tick count sits behind a shared_ptr, so the functions handed to
// stores and the Clock they came from all read the same value, and a test can move time after a
// store is built. The start has a quarter second in it so that tests can tell where fractions are
// kept (snapshot times) and where they are cut (the summary's "updated").
struct Clock {
  std::shared_ptr<std::atomic<int64_t>> us = std::make_shared<std::atomic<int64_t>>(
      Time::parse_rfc3339("2026-03-04T12:00:00.25Z")->unix_micros());
  DemoAnalyticsStore::Clock fn() const {
    // Captures a copy of the shared_ptr and not this, so the function stays valid even if it
    // outlives the Clock.
    return [us = us] { return Time::from_unix_micros(us->load()); };
  }
  void advance(std::chrono::microseconds d) { *us += d.count(); }
};

// Sends one request straight through the engine, with no socket involved. The default peer is a
// public address, so that requests count as visitors unless a test passes an internal one.
http::Response dispatch(const http::Engine& e, std::string method, std::string target,
                        Headers headers = {}, std::string peer = std::string(kPublicIP)) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.peer_ip = std::move(peer);
  req.headers.set("Host", "panel.example");
  req.headers.set("User-Agent", kUA);
  for (auto& [k, v] : headers) req.headers.set(k, v);
  return e.dispatch(req);
}

// Returns the text between "zvdemo=" (7 characters) and the first semicolon. Without a semicolon
// find gives npos and substr takes the rest. A missing header or another cookie gives an empty
// string.
std::string cookie_value(const http::Response& r) {
  std::string_view sc = r.headers.get("Set-Cookie");
  if (!sc.starts_with("zvdemo=")) return {};
  sc.remove_prefix(7);
  return std::string(sc.substr(0, sc.find(';')));
}

// The /api/v1 chain as the router builds it, minus the rate limit.
class DemoEngineTest : public ::testing::Test {
 protected:
  // The store is made once per test and outlives every later build(), so a test can swap the
  // engine and still look at the same records.
  void SetUp() override {
    store = std::make_shared<DemoAnalyticsStore>(DemoAnalyticsStore::Options{.clock = clock.fn()});
    build(true);
  }

  // Replaces the engine with one for the given mode and mounts the same routes on it. Whatever is
  // not a store or a handler is rebuilt, while the store and the handled counter carry on.
  void build(bool demo) {
    engine = std::make_unique<http::Engine>();
    // The guard comes ahead of the analytics, and both run before any route of the group, the
    // report route included.
    auto& api = engine->group("/api/v1", DemoGuard(demo),
                              DemoAnalytics(demo, store));
    api.GET("/demo-analytics", DemoAnalyticsReport(demo, std::string(kToken), store));
    // Counts its runs in handled, so a test can tell a request that reached the route from one
    // that was answered on the way.
    auto handler = [this](http::Context& c) {
      ++handled;
      c.ok(nullptr);
    };
    // "/x/:name" accepts any segment, which lets the guard tests place fragments such as "backup"
    // in a parameter. The other paths are a mix of ones the guard refuses and ones it lets
    // through.
    for (auto path :
         {"/admin/settings/servers", "/admin/settings/panel/reissue-ssl", "/wp-import/source-ready",
          "/sites", "/domains", "/x/:name", "/admin/db-import/run", "/admin/uptime/monitors"}) {
      api.GET(path, handler);
      api.POST(path, handler);
      api.HEAD(path, handler);
      api.PUT(path, handler);
    }
    api.DELETE("/admin/backup/schedules/:id", handler);
    api.GET("/sites/:id", handler);
    for (auto path :
         {"/dashboard", "/admin/customers", "/my/sites", "/health-check", "/agent-install/script"})
      api.GET(path, handler);
    // Stands in for Auth refusing the caller.
    api.GET(
        "/auth/me",
        [](http::Context& c) {
          c.fail(401, "missing authorization header", "Authentication required");
          c.abort();
        },
        handler);
  }

  // GET through the current engine. A test that calls build() again gets the new engine here
  // without further changes.
  http::Response get(std::string target, Headers h = {},
                     std::string peer = std::string(kPublicIP)) {
    return dispatch(*engine, "GET", std::move(target), std::move(h), std::move(peer));
  }

  Clock clock;
  std::shared_ptr<DemoAnalyticsStore> store;
  std::unique_ptr<http::Engine> engine;
  int handled = 0;
};

// --- guard ------------------------------------------------------------------------

TEST_F(DemoEngineTest, GuardRefusesChangesToBlockedPathsOnly) {
  // One request and whether the guard should refuse it. The table pairs the same path with reading
  // and writing methods: GET and HEAD on the server settings pass while POST and PUT do not.
  struct Case {
    const char* method;
    const char* target;
    bool refused;
  };
  const Case cases[] = {
      {"POST", "/api/v1/admin/settings/servers", true},
      {"PUT", "/api/v1/admin/settings/servers", true},
      {"GET", "/api/v1/admin/settings/servers", false},
      {"HEAD", "/api/v1/admin/settings/servers", false},
      {"DELETE", "/api/v1/admin/backup/schedules/7", true},
      // Below the panel settings.
      {"POST", "/api/v1/admin/settings/panel/reissue-ssl", true},
      // The migrator plugin's call-in is an import like any other.
      {"POST", "/api/v1/wp-import/source-ready", true},
      {"POST", "/api/v1/admin/db-import/run", true},
      {"PUT", "/api/v1/admin/uptime/monitors", true},
      {"POST", "/api/v1/sites", false},
      {"PUT", "/api/v1/domains", false},
      // The decoded path counts: an escaped slash does not slip past.
      {"POST", "/api/v1/x/a%2Fbackup", true},
      {"POST", "/api/v1/x/abackup", false},
      // The query string is not part of the test.
      {"POST", "/api/v1/sites?next=/backup", false},
  };
  for (const auto& tc : cases) {
    // Reset for each case, so that the count checked below belongs to this request alone.
    handled = 0;
    auto r = dispatch(*engine, tc.method, tc.target);
    if (tc.refused) {
      EXPECT_EQ(r.status, 403) << tc.method << " " << tc.target;
      EXPECT_EQ(
          r.body,
          R"({"data":null,"error":"demo_mode","message":"In der Demo ist diese Aktion deaktiviert."})")
          << tc.target;
      // The status alone would not show that the action was held back; the counter proves that the
      // route handler did not run.
      EXPECT_EQ(handled, 0) << tc.target;
    } else {
      EXPECT_EQ(r.status, 200) << tc.method << " " << tc.target;
      EXPECT_EQ(handled, 1) << tc.target;
    }
  }
}

TEST(DemoGuardFragments, FirstMatchingFragmentInListOrder) {
  EXPECT_EQ(DemoBlockedFragment("/api/v1/admin/db-import/x"), "/db-import");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/wp-import/source-ready"), "/wp-import");
  // This path contains both "/import" and "/wp-import", and the answer is "/import". The plain
  // "/wp-import" path above has a hyphen before "import", so "/import" does not occur in it.
  EXPECT_EQ(DemoBlockedFragment("/api/v1/import/wp-import"), "/import");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/admin/settings/log-forwarding"),
            "/settings/log-forwarding");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/sites/1/mysql-remote"), "/mysql-remote");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/admin/servers/1/migrate"), "/migrate");
  // A fragment is a plain substring and need not end at a segment border: "/backup" is found in
  // "/backups", just as "/settings/oidc" is found in "/settings/oidcx" below. The leading slash
  // does count, which is why "/x/abackup" passes the guard.
  EXPECT_EQ(DemoBlockedFragment("/api/v1/backups"), "/backup");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/admin/settings/general"), "");
  EXPECT_EQ(DemoBlockedFragment("/api/v1/settings/oidcx"), "/settings/oidc");
}

TEST_F(DemoEngineTest, OutsideDemoModeNothingIsRefusedOrRecorded) {
  // Swaps in an engine with demo mode off. The store is still the one handed to the analytics, so
  // the zero visitor count below shows that the store was left alone.
  build(false);
  for (auto t : {"/api/v1/admin/settings/servers", "/api/v1/admin/settings/panel/reissue-ssl",
                 "/api/v1/wp-import/source-ready", "/api/v1/x/backup"}) {
    auto r = dispatch(*engine, "POST", t);
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_FALSE(r.headers.has("Set-Cookie")) << t;
  }
  EXPECT_EQ(dispatch(*engine, "DELETE", "/api/v1/admin/backup/schedules/1").status, 200);
  EXPECT_EQ(store->visitor_count(), 0u);

  // The pass-throughs without a store too.
  http::Engine e;
  // Counted locally, because this engine is built by hand and does not use the fixture's handler.
  int runs = 0;
  e.group("/api/v1", DemoGuard(false), DemoAnalytics(false, nullptr))
      .POST("/admin/settings/servers", [&](http::Context& c) {
        ++runs;
        c.ok(nullptr);
      });
  auto r = dispatch(e, "POST", "/api/v1/admin/settings/servers");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(r.headers.has("Set-Cookie"));
}

// --- visitor cookie and recording -------------------------------------------------

TEST_F(DemoEngineTest, NewBrowserGetsCookieAndKeepsItsIdAcrossAddresses) {
  auto first = get("/api/v1/sites");
  EXPECT_EQ(first.status, 200);
  // SHA-256 of "zvdemo-vid:203.0.113.9|Mozilla/5.0 test", first 12 bytes.
  EXPECT_EQ(
      first.headers.get("Set-Cookie"),
      "zvdemo=183c3b728d037ac448641c2a; Path=/; Max-Age=31536000; HttpOnly; Secure; SameSite=Lax");
  // The id from the first answer is sent back below from another address and behind a second
  // cookie. The cookie wins over the address: one visitor, two addresses, and no new Set-Cookie.
  const std::string id = cookie_value(first);
  ASSERT_TRUE(store->has_visitor(id));

  auto again = get("/api/v1/domains", {{"Cookie", "theme=dark; zvdemo=" + id}}, "198.51.100.20");
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(again.headers.has("Set-Cookie"));
  EXPECT_EQ(store->visitor_count(), 1u);
  // Both visits are in one path, in the order they were made, which shows that the second request
  // was added to the existing visitor.
  EXPECT_EQ(store->visitor_path(id), (std::vector<std::string>{"Websites", "Domains"}));
  auto s = store->summary();
  EXPECT_EQ(s.distinct_ips, 2);
  EXPECT_EQ(s.distinct_total, 1);
}

// The issued form is 24 lowercase hex digits. The samples break it by length, by upper case and by
// a "g" in the last place. The replacement id is a hash of address and user agent, both the same
// here, so each bad cookie leads to the same new id.
TEST_F(DemoEngineTest, CookieNotInIssuedFormIsReplaced) {
  for (std::string bad :
       std::vector<std::string>{"", "abc", "183C3B728D037AC448641C2A", std::string(4000, 'a'),
                                "183c3b728d037ac448641c2g"}) {
    auto r = get("/api/v1/sites", {{"Cookie", "zvdemo=" + bad}});
    EXPECT_EQ(cookie_value(r), "183c3b728d037ac448641c2a") << bad.substr(0, 30);
  }
  // Quoted values are unquoted as browsers send them.
  auto r = get("/api/v1/sites", {{"Cookie", "zvdemo=\"0123456789abcdef01234567\""}});
  EXPECT_FALSE(r.headers.has("Set-Cookie"));
  EXPECT_TRUE(store->has_visitor("0123456789abcdef01234567"));
  // One visitor for the replaced cookies, which all became the same id, and one for the quoted id
  // that was accepted.
  EXPECT_EQ(store->visitor_count(), 2u);
}

// Being internal affects only the recording. The request is still answered and the browser still
// gets its cookie.
TEST_F(DemoEngineTest, InternalAddressesAreAnsweredButNotRecorded) {
  for (auto peer : {"127.0.0.1", "10.1.2.3", "192.168.1.1", "172.16.0.1", "172.31.255.254",
                    "169.254.1.1", "::1", "fe80::1", "fd00::1"}) {
    auto r = get("/api/v1/sites", {}, peer);
    EXPECT_EQ(r.status, 200) << peer;
    EXPECT_TRUE(r.headers.has("Set-Cookie")) << peer;
  }
  EXPECT_EQ(store->visitor_count(), 0u);

  // Behind the local proxy the forwarded client address is the one judged.
  get("/api/v1/sites", {{"X-Forwarded-For", "198.51.100.7"}}, "127.0.0.1");
  get("/api/v1/sites", {{"X-Forwarded-For", "10.0.0.5"}}, "127.0.0.1");
  auto s = store->summary();
  ASSERT_EQ(s.top_ips.size(), 1u);
  EXPECT_EQ(s.top_ips[0], (DemoNameCount{"198.51.100.7", 1}));
}

TEST(DemoInternalIP, Table) {
  struct Case {
    const char* addr;
    bool internal;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.0.0.1", true},
      {" 10.0.0.1 ", true},
      {"172.16.0.1", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"169.254.10.10", true},
      {"::1", true},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"::ffff:10.0.0.1", true},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"0.0.0.0", false},
      {"", false},
      {"not-an-ip", false},
      {"10.0.0.1:80", false},
      {"fe80::1%eth0", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsInternalIP(tc.addr), tc.internal) << tc.addr;
}

TEST(DemoArea, Labels) {
  struct Case {
    const char* path;
    const char* area;
  };
  // The label comes from the first segment after "/api/v1/", whatever its case. Known segments
  // have fixed labels; others are lowercased and capitalised at the start and after "-" or ".",
  // but not after "_": "foo_bar-baz.qux" gives "Foo_bar-Baz.Qux". In "2fa-x" the digit takes the
  // first place, so the "f" stays small. An empty label means the request is not recorded.
  const Case cases[] = {
      {"/api/v1/dashboard", ""},
      {"/api/v1/dashboard/stats", ""},
      {"/api/v1/demo-analytics", ""},
      {"/api/v1/notifications/inbox", ""},
      {"/api/v1/admin/customers", "Admin"},
      {"/api/v1/my/sites", "Kundenbereich"},
      {"/api/v1/sites/3", "Websites"},
      {"/api/v1/SITES", "Websites"},
      {"/api/v1/mail", "E-Mail"},
      {"/api/v1/files/x", "Dateimanager"},
      {"/api/v1/agent-install/script", "Agent-Install"},
      {"/api/v1/foo_bar-baz.qux", "Foo_bar-Baz.Qux"},
      {"/api/v1/2fa-x", "2fa-X"},
      {"/api/v1/RESELLER", "Reseller"},
      {"/api/v1/reseller", "Reseller"},
      {"/api/v1/", ""},
      {"/api/v1//sites", ""},
      {"/api/v1", ""},
      {"/api/v2/sites", ""},
      {"/health", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizeDemoArea(tc.path), tc.area) << tc.path;
}

TEST_F(DemoEngineTest, UnrecordedAreasAndRefusedRequests) {
  get("/api/v1/dashboard");
  // The dashboard has an empty area label, so the request does not even create a visitor.
  EXPECT_EQ(store->visitor_count(), 0u);
  handled = 0;
  // Recorded whatever the outcome, a refusal of the login check included.
  auto r = get("/api/v1/auth/me");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(handled, 0);
  get("/api/v1/admin/customers");
  get("/api/v1/my/sites");
  auto s = store->summary();
  // None of these requests sent a cookie, yet they are one visitor, because the id is derived from
  // the same address and user agent each time.
  EXPECT_EQ(s.distinct_total, 1);
  // Areas with equal counts are listed by name. The requests came in the order Login, Admin,
  // Kundenbereich.
  std::vector<DemoNameCount> want = {{"Admin", 1}, {"Kundenbereich", 1}, {"Login", 1}};
  EXPECT_EQ(s.top_areas, want);
}

TEST_F(DemoEngineTest, SessionKeyFollowsAuthorizationElseAddress) {
  http::Request req;
  req.method = "GET";
  req.target = "/";
  req.peer_ip = std::string(kPublicIP);
  req.headers.set("User-Agent", kUA);
  http::Response res;
  {
    http::Context c(req, res);
    // SHA-256 of "zvdemo:203.0.113.9|Mozilla/5.0 test", first 8 bytes.
    EXPECT_EQ(DemoSessionKey(c), "1b9ca04499467036");
  }
  // The address and user agent stay as they were, so the different key below is due to the
  // Authorization header alone.
  req.headers.set("Authorization", "Bearer abc");
  {
    http::Context c(req, res);
    EXPECT_EQ(DemoSessionKey(c), "8bd15f104757df30");
  }

  const std::string cookie = "zvdemo=0123456789abcdef01234567";
  get("/api/v1/sites", {{"Cookie", cookie}, {"Authorization", "Bearer one"}});
  get("/api/v1/sites", {{"Cookie", cookie}, {"Authorization", "Bearer one"}});
  get("/api/v1/sites", {{"Cookie", cookie}, {"Authorization", "Bearer two"}});
  get("/api/v1/sites", {{"Cookie", cookie}});
  // Four requests by one visitor carry three different keys: "Bearer one" (used twice), "Bearer
  // two", and the address key when there is no Authorization header.
  EXPECT_EQ(store->summary().sessions, 3);
}

// --- summary ----------------------------------------------------------------------

TEST_F(DemoEngineTest, JourneysCollapseRepeatsAndNeedTwoAreas) {
  // Two well-formed ids, sent as cookies so that requests from the same address count as two
  // visitors.
  const std::string a = "zvdemo=aaaaaaaaaaaaaaaaaaaaaaaa", b = "zvdemo=bbbbbbbbbbbbbbbbbbbbbbbb";
  for (auto t : {"/api/v1/sites", "/api/v1/sites/1", "/api/v1/domains", "/api/v1/sites"})
    get(t, {{"Cookie", a}});
  get("/api/v1/sites", {{"Cookie", b}});
  get("/api/v1/sites", {{"Cookie", b}});
  EXPECT_EQ(store->visitor_path("aaaaaaaaaaaaaaaaaaaaaaaa"),
            (std::vector<std::string>{"Websites", "Domains", "Websites"}));
  auto s = store->summary();
  // Visitor a went to Websites, Websites, Domains, Websites, and the first two merge into one
  // step. Visitor b saw only Websites, so there is no journey to report.
  std::vector<DemoPathCount> want = {{"Websites \u2192 Domains \u2192 Websites", 1}};
  EXPECT_EQ(s.top_paths, want);
  // The area counts do not merge repeats: three requests by a and two by b make five for Websites.
  EXPECT_EQ(s.top_areas, (std::vector<DemoNameCount>{{"Websites", 5}, {"Domains", 1}}));
}

TEST(DemoStore, PathIsCappedAndJourneyUsesFirstFive) {
  DemoAnalyticsStore st;
  const char* areas[] = {"A", "B", "C", "D", "E", "F"};
  // The area changes on each call, so no step is merged and the path grows until it reaches its
  // cap of 40. Index 39 falls on area 39 % 6 = 3, which is "D".
  for (int i = 0; i < 100; ++i) st.record("v", "k", areas[i % 6], "198.51.100.1");
  auto path = st.visitor_path("v");
  EXPECT_EQ(path.size(), 40u);
  EXPECT_EQ(path.back(), "D");  // 40th visit: index 39
  auto s = st.summary();
  ASSERT_EQ(s.top_paths.size(), 1u);
  EXPECT_EQ(s.top_paths[0].path, "A \u2192 B \u2192 C \u2192 D \u2192 E");
  // Counts go on after the path is full.
  int64_t total = 0;
  for (const auto& a : s.top_areas) total += a.count;
  EXPECT_EQ(total, 100);
}

TEST(DemoStore, OldestVisitorDropsOutBeyondTwentyThousand) {
  DemoAnalyticsStore st;
  // Pads the number to 24 hex digits, the length of an issued visitor id. The buffer has room for
  // those and the closing null.
  auto id = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%024x", i);
    return std::string(buf);
  };
  auto ip = [](int i) {
    return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  };
  for (int i = 0; i < 20000; ++i) st.record(id(i), "k", "Websites", ip(i));
  EXPECT_EQ(st.visitor_count(), 20000u);
  EXPECT_TRUE(st.has_visitor(id(0)));

  // One visitor over the limit. The first one recorded goes, and the total stays at 20000.
  st.record(id(20000), "k", "Websites", ip(20000));
  EXPECT_EQ(st.visitor_count(), 20000u);
  EXPECT_FALSE(st.has_visitor(id(0)));
  EXPECT_TRUE(st.has_visitor(id(1)));
  EXPECT_TRUE(st.has_visitor(id(20000)));
  auto s = st.summary();
  EXPECT_EQ(s.distinct_total, 20000);
  // Sessions are added up per visitor: all records use the key "k", yet each remaining visitor
  // contributes one. The session of the dropped visitor went with it.
  EXPECT_EQ(s.sessions, 20000);
  // The area and address counts keep the dropped visitor's request.
  EXPECT_EQ(s.top_areas, (std::vector<DemoNameCount>{{"Websites", 20001}}));
  EXPECT_EQ(s.distinct_ips, 20001);

  // A known visitor coming back is not new and evicts nobody.
  st.record(id(1), "k", "Domains", ip(1));
  EXPECT_TRUE(st.has_visitor(id(2)));
  EXPECT_EQ(st.visitor_count(), 20000u);
}

TEST(DemoStore, TimeWindowsReturningAndUpdated) {
  Clock clock;
  DemoAnalyticsStore st({.clock = clock.fn()});
  // Visitors last seen 30 days, 7 days, 25 hours, 23 hours and 0 s before
  // the summary: a window counts what lies strictly inside it.
  st.record("v30d", "k", "A", "198.51.100.1");
  clock.advance(23 * 24h);
  st.record("v7d", "k", "A", "198.51.100.1");
  // 143 hours. Together with the 2 and 23 hours that follow, this puts the summary exactly 7 days
  // after the v7d visit and exactly 30 days after v30d.
  clock.advance(7 * 24h - 25h);
  st.record("v25h", "k", "A", "198.51.100.1");
  clock.advance(2h);
  st.record("v23h", "k", "A", "198.51.100.1");
  clock.advance(23h);
  st.record("vnow", "k", "A", "198.51.100.1");
  auto s = st.summary();
  EXPECT_EQ(s.distinct_total, 5);
  // "Today" is the last 24 hours, not the calendar day: v23h and vnow count, v25h does not. The
  // 7-day window adds v25h, and the 30-day window adds v7d. The visitors that lie exactly on a
  // border are left out, so v30d shows only in the total.
  EXPECT_EQ(s.distinct_today, 2);
  EXPECT_EQ(s.distinct_7d, 3);
  EXPECT_EQ(s.distinct_30d, 4);
  EXPECT_EQ(s.returning, 0);

  // A second calendar date makes a returning visitor; the same date does not.
  st.record("vnow", "k", "A", "198.51.100.1");
  clock.advance(48h);
  st.record("v23h", "k", "A", "198.51.100.1");
  s = st.summary();
  // Only v23h has two dates, 2 April and 5 April. The second visit of vnow fell on the same date
  // as its first.
  EXPECT_EQ(s.returning, 1);
  // 2026-03-04T12:00:00.25Z + 32 days.
  EXPECT_EQ(s.updated, "2026-04-05T12:00:00Z");
}

TEST(DemoStore, TopListsSortedAndCut) {
  DemoAnalyticsStore st;
  // Area i gets i+1 requests from address i; visitor i walks A then area i.
  for (int i = 0; i < 60; ++i) {
    const std::string area = "Area" + std::to_string(i);
    const std::string ip = "198.51.100." + std::to_string(i);
    // Sixty areas over 15 ids give each visitor four areas; v0 walks Area0, Area15, Area30 and
    // Area45. That makes 15 different journeys compete for the ten places in top_paths.
    const std::string vid = "v" + std::to_string(i % 15);
    for (int n = 0; n <= i; ++n) st.record(vid, "k", area, ip);
  }
  auto s = st.summary();
  ASSERT_EQ(s.top_areas.size(), 12u);
  EXPECT_EQ(s.top_areas[0], (DemoNameCount{"Area59", 60}));
  // Twelve areas are listed, from Area59 down to Area48, which had 48 + 1 = 49 requests.
  EXPECT_EQ(s.top_areas[11], (DemoNameCount{"Area48", 49}));
  ASSERT_EQ(s.top_ips.size(), 50u);
  EXPECT_EQ(s.top_ips[0], (DemoNameCount{"198.51.100.59", 60}));
  // Fifty addresses are listed, from 59 down to 10, and address 10 had 11 requests.
  EXPECT_EQ(s.top_ips[49].count, 11);
  EXPECT_EQ(s.top_paths.size(), 10u);
  for (std::size_t i = 1; i < s.top_paths.size(); ++i)
    EXPECT_GE(s.top_paths[i - 1].count, s.top_paths[i].count);
  EXPECT_EQ(s.distinct_ips, 60);
}

TEST(DemoStore, WhatAClientControlsStaysBounded) {
  // Small limits make the caps reachable with a few records. The cap on sessions per visitor is
  // not set here and keeps its default, which shows below as 64 out of 200 keys.
  DemoAnalyticsLimits lim;
  lim.max_addresses = 3;
  lim.max_areas = 2;
  lim.max_area_length = 10;
  DemoAnalyticsStore st({.limits = lim});
  for (int i = 0; i < 200; ++i)
    st.record("v", "key" + std::to_string(i), "A", "198.51.100." + std::to_string(i % 250));
  st.record("v", "k", "B", "198.51.100.1");
  st.record("v", "k", "C", "198.51.100.1");            // a third label: not kept
  st.record("w", "k", "ABCDEFGHIJK", "198.51.100.1");  // too long: not kept
  auto s = st.summary();
  EXPECT_EQ(s.sessions, 64);
  // The addresses ending in 0, 1 and 2 came first and fill the table. Later new ones are not
  // added, but their requests still count for area "A", which reaches 200.
  EXPECT_EQ(s.distinct_ips, 3);
  EXPECT_EQ(s.top_areas, (std::vector<DemoNameCount>{{"A", 200}, {"B", 1}}));
  // The request by "w" had a label of 11 characters against a limit of 10. It was dropped as a
  // whole, so "w" did not become a visitor.
  EXPECT_EQ(s.distinct_total, 1);
  // Known addresses go on counting.
  EXPECT_EQ(s.top_ips[0], (DemoNameCount{"198.51.100.1", 2}));
}

// --- report route -----------------------------------------------------------------

TEST_F(DemoEngineTest, ReportNeedsTheToken) {
  // Outside demo mode: 404 whatever the token.
  build(false);
  // The second set of headers carries the right token and still gets 404, so the demo switch is
  // decided before the token.
  for (Headers h : {Headers{}, Headers{{"X-Demo-Stats-Token", std::string(kToken)}}}) {
    auto r = get("/api/v1/demo-analytics", h);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"data":null,"error":"not_found","message":"not found"})");
  }

  build(true);
  const std::string refused = R"({"data":null,"error":"unauthorized","message":"invalid token"})";
  // The token must match exactly: one character short, a trailing space or upper case is refused.
  // Each refusal has the same body, so the answer does not tell what was wrong.
  for (Headers h : {Headers{}, Headers{{"X-Demo-Stats-Token", ""}},
                    Headers{{"X-Demo-Stats-Token", "s3cret-toke"}},
                    Headers{{"X-Demo-Stats-Token", "s3cret-token "}},
                    Headers{{"X-Demo-Stats-Token", "S3CRET-TOKEN"}}}) {
    auto r = get("/api/v1/demo-analytics", h);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, refused);
  }

  auto r = get("/api/v1/demo-analytics", {{"X-Demo-Stats-Token", std::string(kToken)}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  // The report itself is not counted.
  EXPECT_EQ(store->visitor_count(), 0u);
  // Compares the whole body, which pins the field names, their order, and empty lists written as
  // [] and not null. "updated" is predictable because the store runs on the test clock, and its
  // quarter second is cut.
  EXPECT_EQ(r.body,
            R"({"data":{"distinct_total":0,"distinct_today":0,"distinct_7d":0,"distinct_30d":0,)"
            R"("returning":0,"sessions":0,"distinct_ips":0,"top_areas":[],"top_paths":[],)"
            R"("top_ips":[],"updated":"2026-03-04T12:00:00Z"},"error":null,"message":"OK"})");
}

TEST(DemoReport, EmptyConfiguredTokenNeverOpens) {
  auto st = std::make_shared<DemoAnalyticsStore>();
  // The report route is mounted without the guard and the analytics, so the answers here come from
  // the report handler alone.
  http::Engine e;
  e.group("/api/v1").GET("/demo-analytics", DemoAnalyticsReport(true, "", st));
  for (Headers h :
       {Headers{}, Headers{{"X-Demo-Stats-Token", ""}}, Headers{{"X-Demo-Stats-Token", "x"}}}) {
    EXPECT_EQ(dispatch(e, "GET", "/api/v1/demo-analytics", h).status, 401);
  }
  // Outside demo mode the route is not there, whatever the token.
  http::Engine off;
  off.group("/api/v1").GET("/demo-analytics", DemoAnalyticsReport(false, "t", st));
  EXPECT_EQ(dispatch(off, "GET", "/api/v1/demo-analytics", {{"X-Demo-Stats-Token", "t"}}).status,
            404);
}

TEST_F(DemoEngineTest, ReportShowsRecordedUse) {
  get("/api/v1/sites");
  get("/api/v1/domains", {{"Cookie", "zvdemo=183c3b728d037ac448641c2a"}});
  auto r = get("/api/v1/demo-analytics", {{"X-Demo-Stats-Token", std::string(kToken)}});
  ASSERT_EQ(r.status, 200);
  auto data = boost::json::parse(r.body).at("data").as_object();
  // The first request has no cookie and gets the id that the second one sends, so both belong to
  // one visitor with a two-step journey.
  EXPECT_EQ(data.at("distinct_total").as_int64(), 1);
  EXPECT_EQ(data.at("distinct_today").as_int64(), 1);
  EXPECT_EQ(data.at("top_paths").at(0).at("path").as_string(), "Websites \u2192 Domains");
  EXPECT_EQ(data.at("top_ips").at(0).at("name").as_string(), kPublicIP);
  EXPECT_EQ(data.at("top_areas").as_array().size(), 2u);
}

// --- snapshot ---------------------------------------------------------------------

class DemoSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. The directory is only named here,
    // not created: some tests need it absent, and others create it themselves.
    dir = std::filesystem::temp_directory_path() /
          ("demo-snap-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Fills a store with data that exercises each saved field. Visitor a has two dates, two session
  // keys, two addresses and a path of three steps; b appears between a's visits. The clock ends 48
  // hours later, so a store built afterwards on the same clock has the same present as this one.
  static void fill(DemoAnalyticsStore& st, Clock& clock) {
    st.record("aaaaaaaaaaaaaaaaaaaaaaaa", "1b9ca04499467036", "Websites", "198.51.100.1");
    st.record("aaaaaaaaaaaaaaaaaaaaaaaa", "8bd15f104757df30", "Domains", "2001:db8::5");
    clock.advance(48h);
    st.record("bbbbbbbbbbbbbbbbbbbbbbbb", "1b9ca04499467036", "Login", "198.51.100.2");
    st.record("aaaaaaaaaaaaaaaaaaaaaaaa", "8bd15f104757df30", "Websites", "198.51.100.1");
  }

  std::filesystem::path dir;
  Clock clock;
};

TEST_F(DemoSnapshotTest, RestartRestoresTheStore) {
  DemoAnalyticsStore before({.clock = clock.fn()});
  fill(before, clock);
  const std::string path = (dir / "sub" / "demo-analytics.json").string();
  // The target directory does not exist yet, so save has to create it. The second save in the
  // message is evaluated only if the assertion fails.
  ASSERT_TRUE(before.save(path)) << before.save(path).error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The snapshot holds visitor addresses, so the file and the directory made for it are open to
  // the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file next to the snapshot must be gone after a successful save.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = boost::json::parse(text).as_object();
  // The order is that of first appearance. Visitor a stays in front although its latest request
  // came after b's.
  EXPECT_EQ(doc.at("order"),
            boost::json::parse(R"(["aaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbb"])"));
  EXPECT_EQ(doc.at("routes"), boost::json::parse(R"({"Domains":1,"Login":1,"Websites":2})"));
  auto a = doc.at("visitors").at("aaaaaaaaaaaaaaaaaaaaaaaa").as_object();
  // Snapshot times keep their fraction of a second, unlike "updated" in the report.
  EXPECT_EQ(a.at("first").as_string(), "2026-03-04T12:00:00.25Z");
  EXPECT_EQ(a.at("last_ip").as_string(), "198.51.100.1");
  EXPECT_EQ(a.at("path"), boost::json::parse(R"(["Websites","Domains","Websites"])"));
  EXPECT_EQ(a.at("sessions").as_array().size(), 2u);
  EXPECT_EQ(a.at("days").as_array().size(), 2u);
  EXPECT_EQ(a.at("ips").as_array().size(), 2u);

  DemoAnalyticsStore after({.clock = clock.fn()});
  after.load(path);
  auto s1 = before.summary(), s2 = after.summary();
  // Comparing the encoded text covers each field of the report at once. It works because both
  // stores read the same clock and so agree on "updated".
  EXPECT_EQ(EncodeDemoAnalyticsSummary(s1), EncodeDemoAnalyticsSummary(s2));
  EXPECT_EQ(s2.returning, 1);
  EXPECT_EQ(s2.sessions, 3);
  EXPECT_EQ(after.visitor_path("aaaaaaaaaaaaaaaaaaaaaaaa"),
            (std::vector<std::string>{"Websites", "Domains", "Websites"}));

  // The restored order still decides who drops out first.
  DemoAnalyticsLimits lim;
  // Two visitors are loaded, so the store is full and the next new one pushes out the first in the
  // restored order, which is a.
  lim.max_visitors = 2;
  DemoAnalyticsStore small({.clock = clock.fn(), .limits = lim});
  small.load(path);
  small.record("cccccccccccccccccccccccc", "k", "Websites", "198.51.100.3");
  EXPECT_FALSE(small.has_visitor("aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(small.has_visitor("bbbbbbbbbbbbbbbbbbbbbbbb"));
}

TEST_F(DemoSnapshotTest, MissingOrUnreadableSnapshotLeavesStoreAsItIs) {
  DemoAnalyticsStore st({.clock = clock.fn()});
  st.record("aaaaaaaaaaaaaaaaaaaaaaaa", "k", "Websites", "198.51.100.1");
  testing::LogCapture logs;
  st.load((dir / "absent.json").string());
  // A snapshot that is absent is the normal first start and is not worth a warning, unlike one
  // that cannot be read.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(st.visitor_count(), 1u);

  std::filesystem::create_directories(dir);
  for (std::string bad :
       std::vector<std::string>{"", "{", "[1,2]", R"({"visitors":{"x":{"first":"yesterday"}}})",
                                R"({"routes":{"A":"many"}})"}) {
    const std::string path = (dir / "bad.json").string();
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before load reads it.
    std::ofstream(path) << bad;
    // A fresh capture for each sample, so that exactly one warning can be expected every time.
    testing::LogCapture cap;
    st.load(path);
    auto lines = cap.with_msg("demo analytics: ignoring unreadable snapshot");
    ASSERT_EQ(lines.size(), 1u) << bad;
    EXPECT_EQ(lines[0].at("level").as_string(), "WARN");
    EXPECT_EQ(lines[0].at("path").as_string(), path);
    EXPECT_FALSE(lines[0].at("error").as_string().empty());
    // A failed load must not leave the store half replaced: the visitor recorded before the loop
    // is still there after each sample.
    EXPECT_EQ(st.visitor_count(), 1u) << bad;
  }
}

TEST_F(DemoSnapshotTest, LoadKeepsCountsTheFileLacksAndRepairsTheOrder) {
  DemoAnalyticsStore st({.clock = clock.fn()});
  // This visitor is replaced by the ones in the file, but its area and address counts stay,
  // because the file brings none of its own. That is why the count of 1 for Websites below stems
  // from this record.
  st.record("zzzzzzzzzzzzzzzzzzzzzzzz", "k", "Websites", "198.51.100.1");
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.json").string();
  // No area or address counts; "b" listed twice, "c" unlisted, "x" has no entry.
  std::ofstream(path) << R"({"visitors":{
      "a":{"first":"2026-03-01T00:00:00Z","last":"2026-03-04T11:00:00Z","path":["Websites","Domains"]},
      "b":{"first":"2026-03-02T00:00:00Z","last":"2026-03-04T11:00:00Z","days":["2026-03-02","2026-03-03","bad"]},
      "c":{"first":"2026-02-01T00:00:00Z","last":"2026-03-04T11:00:00Z"}},
    "routes":null,"order":["b","x","a","b"]})";
  st.load(path);
  EXPECT_EQ(st.visitor_count(), 3u);
  EXPECT_FALSE(st.has_visitor("zzzzzzzzzzzzzzzzzzzzzzzz"));
  auto s = st.summary();
  EXPECT_EQ(s.top_areas, (std::vector<DemoNameCount>{{"Websites", 1}}));
  EXPECT_EQ(s.top_ips, (std::vector<DemoNameCount>{{"198.51.100.1", 1}}));
  // Only b counts as returning: it has two valid dates, and "bad" does no harm. The entries a and
  // c list no days, and their differing first and last times do not make them returning.
  EXPECT_EQ(s.returning, 1);
  // All three were last seen at 11:00, an hour before the test clock's noon.
  EXPECT_EQ(s.distinct_today, 3);
  ASSERT_EQ(s.top_paths.size(), 1u);
  EXPECT_EQ(s.top_paths[0].path, "Websites \u2192 Domains");

  // Order is now b, a, c: the next saves list each once.
  ASSERT_TRUE(st.save(path));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The repeated "b" is kept once, "x" is dropped because it has no visitor entry, and the
  // unlisted "c" is put at the end.
  EXPECT_EQ(boost::json::parse(text).at("order"), boost::json::parse(R"(["b","a","c"])"));
}

TEST_F(DemoSnapshotTest, SaveFailureIsReturned) {
  std::filesystem::create_directories(dir);
  // A regular file where the path needs a directory makes the save fail on its own, without
  // relying on permissions, which would not stop a test run as root.
  std::ofstream(dir / "file") << "x";
  DemoAnalyticsStore st;
  auto r = st.save((dir / "file" / "snap.json").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("not a directory"), std::string::npos) << r.error().message();
}

TEST_F(DemoSnapshotTest, TaskSavesEachIntervalAndLogsFailures) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  auto st = std::make_shared<DemoAnalyticsStore>();
  {
    // Capturing starts before the task does, so the first failure cannot be missed.
    testing::LogCapture logs;
    const std::string bad = (dir / "file" / "snap.json").string();
    worker::Lifecycle life;
    life.start(DemoSnapshotTask(st, bad, 1ms));
    ASSERT_TRUE(logs.wait_for("demo analytics: snapshot save failed"));
    // With an interval of 1 ms there may be several such lines by now; the first one is enough.
    auto line = logs.with_msg("demo analytics: snapshot save failed").at(0);
    EXPECT_EQ(line.at("level").as_string(), "WARN");
    EXPECT_EQ(line.at("path").as_string(), bad);
    EXPECT_TRUE(life.stop(5s).empty());
  }

  // No save before the first interval, and none when stopping.
  const std::string good = (dir / "snap.json").string();
  st->record("aaaaaaaaaaaaaaaaaaaaaaaa", "k", "Websites", "198.51.100.1");
  {
    worker::Lifecycle life;
    // The interval is far longer than the test, so a file found afterwards could only come from a
    // save at the start or on stopping.
    life.start(DemoSnapshotTask(st, good, 1h));
    EXPECT_TRUE(life.stop(5s).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(good));
  // Runs a single save directly, without the lifecycle and without waiting for the interval.
  DemoSnapshotTask(st, good, 1h)->run_once(CallContext::background());
  ASSERT_TRUE(std::filesystem::exists(good));
  DemoAnalyticsStore back;
  back.load(good);
  EXPECT_TRUE(back.has_visitor("aaaaaaaaaaaaaaaaaaaaaaaa"));
}

// In demo mode the store starts from the snapshot and is saved by a
// component of the lifecycle; outside it starts empty and nothing runs.
TEST_F(DemoSnapshotTest, StartLoadsTheSnapshotOnlyInDemoMode) {
  std::filesystem::create_directories(dir);
  const std::string snap = (dir / "snap.json").string();
  {
    // The seed store writes a snapshot with one known visitor, whose presence later tells whether
    // the file was loaded.
    DemoAnalyticsStore seed;
    seed.record("bbbbbbbbbbbbbbbbbbbbbbbb", "k", "Websites", "198.51.100.2");
    ASSERT_TRUE(seed.save(snap));
  }
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    worker::Lifecycle life;
    auto store = StartDemoAnalytics(life, demo, snap);
    // Callers get a store in both modes, so they need no null check; outside demo mode it is
    // merely empty.
    ASSERT_TRUE(store);
    EXPECT_EQ(store->has_visitor("bbbbbbbbbbbbbbbbbbbbbbbb"), demo);
    EXPECT_TRUE(life.stop(5s).empty());
  }
}

// --- concurrency ------------------------------------------------------------------

TEST(DemoStore, ConcurrentRecordingSummaryAndSave) {
  // Eight threads write while a ninth reads and saves. The exact totals at the end show that no
  // record was lost or counted twice.
  auto st = std::make_shared<DemoAnalyticsStore>();
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("demo-conc-" + std::to_string(::getpid()) + ".json"))
                               .string();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        char id[32];
        // The thread number fills the first 8 digits and the visit the other 16, so the 300 ids of
        // one thread do not meet those of another. That gives 8 * 300 = 2400 visitors, well below
        // the default limit.
        std::snprintf(id, sizeof id, "%08x%016x", t, i % 300);
        st->record(id, std::to_string(i % 7), i % 2 ? "Websites" : "Domains",
                   "198.51.100." + std::to_string(t));
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      (void)st->summary();
      (void)st->save(path);
    }
  });
  for (auto& t : threads) t.join();
  // Set only after all writers have finished, so the reader can keep running for as long as
  // records come in.
  done = true;
  reader.join();
  auto s = st->summary();
  EXPECT_EQ(s.distinct_total, 8 * 300);
  int64_t total = 0;
  for (const auto& a : s.top_areas) total += a.count;
  EXPECT_EQ(total, 8 * 2000);
  EXPECT_EQ(s.distinct_ips, 8);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zorvik::middleware
