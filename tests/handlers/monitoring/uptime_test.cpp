// Uptime monitors through the assembled API: the input rules, the own-host
// check of the customer routes, the guard mark, and one worker pass against
// loopback fixtures read back as history, summary and site uptime.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/monitoring/uptime_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "models/domains.h"
#include "models/sites.h"
#include "services/monitoring/uptime.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/loopback.h"
#include "support/statement_calls.h"
#include "support/test_server.h"

namespace zorvik::testing {
namespace {

using models::UptimeCheck;
using models::UptimeMonitor;

// HTTP answers a probe meets: 405 to HEAD, redirect chains, a body with
// and without the keyword, a server error.
class ProbeTargets {
 public:
  // The routes go in before the server is built, so no request can meet a half-filled table. Where
  // a path has separate HEAD and GET handlers, the two answers differ on purpose, so the stored
  // result shows which method the probe ended with.
  ProbeTargets() {
    // HEAD gets 405 and GET gets 200, so this target counts as up with status 200 only if the
    // probe repeats a refused HEAD as a GET.
    engine_.HEAD("/no-head", [](http::Context& c) { c.string(405, ""); });
    engine_.GET("/no-head", [](http::Context& c) { c.string(200, "fine"); });
    engine_.GET("/hop/:n", [](http::Context& c) { hop(c); });
    engine_.HEAD("/hop/:n", [](http::Context& c) { hop(c); });
    engine_.GET("/word", [](http::Context& c) { c.string(200, "some text with needle inside"); });
    // The keyword starts at offset 1,048,576, behind 1 MiB of filler. The pass below expects
    // status 200 but no match, so this route pins that the keyword search stops before that point.
    engine_.GET("/late-word", [](http::Context& c) {
      c.string(200, std::string(1 << 20, 'a') + "needle");
    });
    // No GET route exists for this path, so the 503 the test expects can only come from the HEAD
    // answer itself.
    engine_.HEAD("/broken", [](http::Context& c) { c.string(503, ""); });
    // Redirects with a body, the way most servers send them; GET only.
    engine_.HEAD("/moved-broken", [](http::Context& c) { c.string(405, ""); });
    // The target of the redirect answers 503. A probe that took the 302 as its final answer would
    // store the wrong status.
    engine_.GET("/moved-broken", [](http::Context& c) { moved(c, "/down"); });
    engine_.GET("/down", [](http::Context& c) { c.string(503, "Service Unavailable"); });
    engine_.HEAD("/moved-fine", [](http::Context& c) { c.string(405, ""); });
    engine_.GET("/moved-fine", [](http::Context& c) { moved(c, "/hop/0"); });
    // The non-empty body also selects the /bhop/ prefix in hop(), so a GET chain stays on routes
    // whose redirects carry a body.
    engine_.GET("/bhop/:n", [](http::Context& c) { hop(c, "Found. Redirecting"); });
    // The empty body makes hop() continue under /hop/: HEAD /bhop/4 points to /hop/3. The number
    // of redirects is the same as in the GET chain.
    engine_.HEAD("/bhop/:n", [](http::Context& c) { hop(c, ""); });
    // The path is recorded as the server received it, so the test can check that its case survived
    // and how often it was asked. The handler and the test body share seen_, hence the lock.
    engine_.HEAD("/seen/*rest", [this](http::Context& c) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::string(c.path()));
      c.string(200, "");
    });
    server_ = std::make_unique<TestServer>(engine_);
  }
  // The path is appended directly after the port, so it has to begin with a slash.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  uint16_t port() const { return server_->port(); }
  // Returns a copy made under the lock, so the caller can compare it while requests may still add
  // to the list.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // The parameter counts the redirects still to come: /hop/4 sends 302 to 3, 2, 1 and 0, and
  // /hop/0 answers 200 with "end". The parameter must be a number, as std::stoi throws on anything
  // else. The body is used for the redirects alone; the last answer is "end" on either chain.
  static void hop(http::Context& c, std::string_view body = "") {
    const int n = std::stoi(std::string(c.param("n")));
    if (n == 0) return c.string(200, "end");
    const std::string prefix = body.empty() ? "/hop/" : "/bhop/";
    c.set_header("Location", prefix + std::to_string(n - 1));
    c.string(302, std::string(body));
  }
  // Location is a bare path without scheme or host, so the probe has to resolve it against the
  // address it just asked. The same holds for hop().
  static void moved(http::Context& c, std::string_view to) {
    c.set_header("Location", std::string(to));
    c.string(302, "Found. Redirecting to " + std::string(to));
  }
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  http::Engine engine_;
  // Declared last and therefore destroyed first: the server goes away while the engine, the list
  // and the mutex that its handlers use still exist.
  std::unique_ptr<TestServer> server_;
};

// Builds customers with a site and a bearer token, sends requests through the API and reads the
// monitor rows directly from the database. The direct read is needed because the answers leave out
// customer_managed, which several tests check.
class UptimeTest : public FleetTest {
 protected:
  // The base class is set up first, then the tables are emptied. RESTART IDENTITY makes ids begin
  // anew, and CASCADE also empties tables that refer to these. A failed ASSERT here keeps the test
  // body from running on leftover rows.
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE uptime_monitors, uptime_checks, subdomains RESTART IDENTITY CASCADE"));
  }
  // The records of one customer together with the authorization value that as() sends for that
  // customer.
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    models::Site site;
    std::string auth;
  };
  // The package grants the monitor permission and allows ten monitors, so the customer routes can
  // be used. The customer id is part of the site's user name, so two owners in one test get
  // different names: customer 1 gets web_1_u and customer 2 gets web_2_u.
  Owner owner(std::string domain) {
    auto pkg = h_.package({.max_uptime_monitors = 10, .perm_uptime_monitor = true});
    auto cust = h_.customer();
    auto sub = h_.subscription(cust, pkg);
    auto site = h_.site(sub, 1, domain, "web_" + std::to_string(cust.id) + "_u");
    return {cust, sub, site, bearer_of(cust.user_id)};
  }
  // The suffix _v keeps the user name apart from the _u of the first site. A second call for the
  // same owner would repeat the name.
  models::Site another_site(const Owner& o, std::string domain) {
    return h_.site(o.sub, 1, domain, "web_" + std::to_string(o.customer.id) + "_v");
  }
  static std::string body(const boost::json::object& o) { return boost::json::serialize(o); }
  // Reads past the API. A find without a record becomes nullopt, so a deleted monitor can be
  // checked as false.
  std::optional<UptimeMonitor> monitor(uint64_t id) {
    auto m = db::find<UptimeMonitor>(pool(), id);
    if (!m) return std::nullopt;
    return *m;
  }
  // The status check is an EXPECT, so the test goes on after a failure and the answer's body is
  // printed. Without a data object the result is 0, which no generated id equals.
  uint64_t created_id(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = json_of(r);
    if (!j["data"].is_object()) return 0;
    return j["data"].as_object()["id"].to_number<uint64_t>();
  }

  // Initialized while the fixture is constructed, thus before SetUp runs; pool() must already work
  // at that point.
  Hosting h_{pool()};
};

// --- the rules ---------------------------------------------------------------------

TEST(UptimeRules, InputRulesInOrder) {
  // Stands in for the URL check and answers a default Status to every address, so the outcomes
  // below depend on the input rules alone.
  const auto any_url = [](std::string_view) { return Status{}; };
  // The three numbers are compared for accepted input only, which is why the refused cases leave
  // them at zero.
  struct Case {
    const char* what;
    handlers::monitorInput in;
    std::optional<std::string> error;
    int64_t interval = 0, fail = 0, recover = 0;
  };
  // A value left out gets its default (300 seconds, 3 failures, 2 recoveries), while one outside
  // the range moves to the nearest bound: 30 becomes 60, 7200 becomes 3600, a threshold of -5
  // becomes 1 and one of 50 becomes 10. Type is compared as written, so "HTTPS" is refused and not
  // folded.
  const Case cases[] = {
      {"interval below", {.interval_sec = 30}, std::nullopt, 60, 3, 2},
      {"interval above", {.interval_sec = 7200}, std::nullopt, 3600, 3, 2},
      {"defaults", {}, std::nullopt, 300, 3, 2},
      {"thresholds clamped", {.fail_threshold = -5, .recover_threshold = 50}, std::nullopt, 300, 1, 10},
      {"upper-case type", {.type = "HTTPS"}, "invalid type"},
      {"tcp bare host", {.target = "db.example", .type = "tcp"}, "tcp monitor needs a port"},
      {"tcp host and port", {.target = "db.example:5432", .type = "tcp"}, std::nullopt, 300, 3, 2},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh monitor, since a value left from the case before could hide a default
    // that was not set.
    UptimeMonitor m;
    auto err = handlers::applyMonitorInput(m, "shop.example", c.in, any_url);
    EXPECT_EQ(err, c.error) << c.what;
    if (err) continue;
    EXPECT_EQ(m.interval_sec, c.interval) << c.what;
    EXPECT_EQ(m.fail_threshold, c.fail) << c.what;
    EXPECT_EQ(m.recover_threshold, c.recover) << c.what;
  }
  // With empty input, name and target both fall back to the domain passed in, and the type becomes
  // https.
  UptimeMonitor m;
  ASSERT_FALSE(handlers::applyMonitorInput(m, "shop.example", {}, any_url));
  EXPECT_EQ(m.name, "shop.example");
  EXPECT_EQ(m.target, "shop.example");
  EXPECT_EQ(m.type, "https");
  // Without a domain there is nothing to fall back to, so the same empty input is refused.
  UptimeMonitor none;
  EXPECT_EQ(handlers::applyMonitorInput(none, "", {}, any_url), "target required");
}

TEST(UptimeRules, TextsAreBoundedAndTheSchemeIsFolded) {
  const auto any_url = [](std::string_view) { return Status{}; };
  std::string umlauts;
  // Each "ä" takes two bytes in UTF-8, so this name has 255 characters but 510 bytes. It passes,
  // and one more ASCII letter is refused: the limit counts characters, not bytes.
  for (int i = 0; i < 255; ++i) umlauts += "ä";
  struct Case {
    const char* what;
    handlers::monitorInput in;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"name of 255 characters", {.name = umlauts}, std::nullopt},
      {"name of 256", {.name = umlauts + "a"}, "name too long (at most 255 characters)"},
      {"name of 900 KiB", {.name = std::string(900 << 10, 'n')}, "name too long (at most 255 characters)"},
      {"target of 512", {.target = "a.example/" + std::string(502, 'p')}, std::nullopt},
      {"target of 513", {.target = "a.example/" + std::string(503, 'p')},
       "target too long (at most 512 characters)"},
      {"keyword of 257", {.keyword = std::string(257, 'k')}, "keyword too long (at most 256 characters)"},
      {"webhook of 513", {.webhook_url = "https://h.example/" + std::string(495, 'w')},
       "webhook_url too long (at most 512 characters)"},
  };
  for (const auto& c : cases) {
    UptimeMonitor m;
    EXPECT_EQ(handlers::applyMonitorInput(m, "shop.example", c.in, any_url), c.error) << c.what;
  }
  const struct {
    const char* given;
    const char* stored;
  } targets[] = {
      {"HTTP://A.EXAMPLE:8080/X?Q=1", "http://A.EXAMPLE:8080/X?Q=1"},
      {"HttpS://Shop.Example/", "https://Shop.Example/"},
      {"Shop.Example/HTTP://x", "Shop.Example/HTTP://x"},
      {"FTP://a.example/", "FTP://a.example/"},
  };
  for (const auto& t : targets) {
    UptimeMonitor m;
    // The domain is empty here, so the stored target can come from the input alone.
    ASSERT_FALSE(handlers::applyMonitorInput(m, "", {.target = t.given}, any_url)) << t.given;
    EXPECT_EQ(m.target, t.stored);
  }
}

TEST(UptimeRules, HostOfATarget) {
  struct Case {
    const char* target;
    const char* type;
    const char* host;
  };
  const Case cases[] = {
      {" Shop.Example/path ", "https", "shop.example"},
      {"http://WWW.shop.example.:8080/x", "http", "www.shop.example"},
      {"https://[2001:db8::1]:443/", "https", "2001:db8::1"},
      {"DB.example:5432", "tcp", "db.example"},
      {"[::1]:22", "tcp", "::1"},
      {"db.example", "tcp", "db.example"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::ExtractMonitorHost(c.target, c.type), c.host) << c.target;
}

// --- the routes ---------------------------------------------------------------------

// Over-long texts are the caller's fault: 400 with the rule's text,
// nothing stored, on create and update alike; 255 characters still pass.
TEST_F(UptimeTest, OverLongNamesAreRefusedAndNothingIsStored) {
  auto a = owner("own.example");
  const std::string too_long = "name too long (at most 255 characters)";
  // Error and message carry the same text and data is null. Comparing the whole body also catches
  // an extra key or a changed order.
  const std::string refused =
      R"({"data":null,"error":")" + too_long + R"(","message":")" + too_long + R"("})";
  // Again 255 characters in 510 bytes, this time sent through the API and read back from the row.
  std::string longest;
  for (int i = 0; i < 255; ++i) longest += "é";
  const uint64_t id = created_id(
      as(a.auth, "POST", "/uptime/monitors", body({{"site_id", a.site.id}, {"name", longest}})));
  EXPECT_EQ(monitor(id)->name, longest);
  // One name is a single character over the limit, the other 921,600 bytes long. The large one has
  // to reach the rule and get the same answer as the small one.
  for (const std::string& name : {longest + "x", std::string(900 << 10, 'n')}) {
    // The trace prints the length, as the long name itself would flood the log.
    SCOPED_TRACE(name.size());
    auto r = as(a.auth, "POST", "/uptime/monitors", body({{"site_id", a.site.id}, {"name", name}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refused);
    r = admin("POST", "/uptime/monitors", body({{"site_id", a.site.id}, {"name", name}}));
    EXPECT_EQ(r.body, refused);
    r = as(a.auth, "PUT", "/uptime/monitors/" + std::to_string(id), body({{"name", name}}));
    EXPECT_EQ(r.body, refused);
  }
  // The one row is the monitor with the longest allowed name. A failed count turns into -1 and so
  // cannot pass as 1.
  EXPECT_EQ(db::count<UptimeMonitor>(pool()).value_or(-1), 1);
  EXPECT_EQ(monitor(id)->name, longest);
}

TEST_F(UptimeTest, CustomerCreatesForOwnHostsOnly) {
  auto a = owner("own.example");
  auto b = owner("foreign.example");
  auto alias_site = another_site(a, "second.example");
  // Stored in mixed case and requested below in lower case, so the match has to ignore case.
  models::Domain alias{.customer_id = a.customer.id, .name = "Alias.Example", .is_alias = true};
  // The alias hangs on the second site while the request names the first. That makes the move
  // visible in site_id.
  alias.site_id = alias_site.id;
  ASSERT_TRUE(db::insert(pool(), alias));

  // Own domain: stored, marked as the customer's.
  auto r = as(a.auth, "POST", "/uptime/monitors",
              body({{"site_id", a.site.id}, {"target", "https://OWN.example./health"}}));
  const uint64_t id = created_id(r);
  EXPECT_EQ(text(json_of(r)["message"]), "Monitor erstellt");
  // The mark is not part of the answer, so the checks below read it from the row.
  EXPECT_FALSE(json_of(r)["data"].as_object().contains("customer_managed"));
  auto stored = monitor(id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->customer_managed);
  EXPECT_EQ(stored->site_id, a.site.id);
  // No name was sent, so the site's domain took its place.
  EXPECT_EQ(stored->name, "own.example");
  EXPECT_EQ(stored->last_status, "unknown");

  // An alias of another own site moves the monitor there.
  r = as(a.auth, "POST", "/uptime/monitors",
         body({{"site_id", a.site.id}, {"target", "alias.example"}, {"enabled", false},
               {"notify_email", false}}));
  stored = monitor(created_id(r));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->site_id, alias_site.id);
  // Both switches were sent as false and must be stored that way, not taken as missing and
  // replaced by a default.
  EXPECT_FALSE(stored->enabled);
  EXPECT_FALSE(stored->notify_email);

  // A foreign host, or a foreign site: refused, nothing stored.
  const int64_t before = db::count<UptimeMonitor>(pool()).value_or(-1);
  r = as(a.auth, "POST", "/uptime/monitors",
         body({{"site_id", a.site.id}, {"target", "foreign.example"}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "target must be one of your own domains");
  // A tcp target passes the same host check as a web address: a loopback address is none of the
  // customer's domains.
  r = as(a.auth, "POST", "/uptime/monitors",
         body({{"site_id", a.site.id}, {"target", "127.0.0.1:5432"}, {"type", "tcp"}}));
  EXPECT_EQ(r.status, 400) << r.body;
  // The other customer's site is answered as not found, just like one that does not exist.
  r = as(a.auth, "POST", "/uptime/monitors", body({{"site_id", b.site.id}}));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Website nicht gefunden");
  EXPECT_EQ(db::count<UptimeMonitor>(pool()).value_or(-1), before);

  // The other customer neither sees nor changes it.
  r = as(b.auth, "PUT", "/uptime/monitors/" + std::to_string(id), body({{"name", "x"}}));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Monitor nicht gefunden");
  r = as(b.auth, "DELETE", "/uptime/monitors/" + std::to_string(id));
  EXPECT_EQ(r.status, 404);
  r = as(b.auth, "GET", "/uptime/monitors");
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 0u);
  // "abc" is no number and gives 400. The 0 further down is a number but matches no monitor, so it
  // gives 404.
  r = as(a.auth, "GET", "/uptime/monitors/abc/history");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(json_of(r)["message"]), "Ungültige ID");
  r = as(a.auth, "GET", "/uptime/monitors/0/history");
  EXPECT_EQ(r.status, 404);
}

// The whole list is written as it is read: the same bytes as one encoded
// answer, its rows read by one statement, whatever their number.
TEST_F(UptimeTest, TheWholeListArrivesAsOneAnswerReadByOneStatement) {
  auto a = owner("whole-a.example");
  auto b = owner("whole-b.example");
  // Inserted by SQL, as the package allows a customer ten monitors. Every third row goes to the
  // second customer: 3, 6 and so on up to 2499 make 833 rows, which leaves 1,667 for the first.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO uptime_monitors (site_id, customer_id, name, target, created_at, updated_at) "
      "SELECT CASE WHEN g % 3 = 0 THEN $3::bigint ELSE $1::bigint END, "
      "CASE WHEN g % 3 = 0 THEN $4::bigint ELSE $2::bigint END, 'm' || g, "
      "'https://whole.example/' || g, now(), now() FROM generate_series(1, 2500) g",
      {a.site.id, a.customer.id, b.site.id, b.customer.id}));
  // Builds the answer from one complete list, with 0 standing for all customers. The order is by
  // id, newest first, and has to match the route's, since the comparison is byte for byte.
  auto expected = [&](uint64_t customer) {
    db::Query<UptimeMonitor> q;
    if (customer != 0) q.where_eq(&UptimeMonitor::customer_id, customer);
    q.order_by(&UptimeMonitor::id, true);
    auto all = db::list(pool(), q);
    EXPECT_TRUE(all);
    return R"({"data":)" + json::encode(all.value_or(std::vector<UptimeMonitor>{})) +
           R"(,"error":null,"message":"OK"})";
  };
  constexpr std::string_view kList = "FROM \"uptime_monitors\"";
  // The count is taken before and after the request and only the difference matters, so earlier
  // statements do not disturb it. expected() reads the same table and must therefore run after the
  // difference is taken.
  auto before = StatementCalls(pool(), kList);
  ASSERT_TRUE(before);
  auto r = admin("GET", "/uptime/monitors");
  // 2,500 rows, some 1.2 MB written in pieces: one statement.
  EXPECT_EQ(*StatementCalls(pool(), kList) - *before, 1);
  ASSERT_EQ(r.status, 200);
  // A plain comparison with the first 300 bytes as its message; EXPECT_EQ would print both bodies
  // of more than a megabyte.
  EXPECT_TRUE(r.body == expected(0)) << r.body.substr(0, 300);
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 2500u);
  r = as(b.auth, "GET", "/uptime/monitors");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == expected(b.customer.id));
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 833u);
  // None at all: an empty list.
  ASSERT_TRUE(pool().exec("DELETE FROM uptime_monitors"));
  r = admin("GET", "/uptime/monitors");
  EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":"OK"})");
}

// A row that cannot be read (a time the records do not hold): before the
// first write the route answers its failure; after it the answer is cut
// off, never short and whole. The next request is answered whole.
TEST_F(UptimeTest, AFailureWhileTheListIsReadAnswersAnErrorOrBreaksTheAnswerOff) {
  auto a = owner("unreadable.example");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO uptime_monitors (site_id, customer_id, name, target, created_at, updated_at) "
      "SELECT $1::bigint, $2::bigint, 'm' || g, 'https://unreadable.example/' || g, now(), now() "
      "FROM generate_series(1, 2500) g",
      {a.site.id, a.customer.id}));
  // The list runs from the newest id down, so max(id) is the first row read and min(id) the last.
  auto newest = pool().exec("SELECT max(id), min(id) FROM uptime_monitors");
  ASSERT_TRUE(newest);
  struct Case {
    std::string name;
    uint64_t id;
    bool written;  // the rows before it fill a write
  };
  const Case cases[] = {
      {"the first row", newest->get<uint64_t>(0, 0), false},
      {"the last row", newest->get<uint64_t>(0, 1), true},
  };
  // Calls http_request directly because its result can be a failed transfer, which is the very
  // outcome the second case expects.
  auto list = [&](const std::string& auth) {
    return http_request(port(), {.method = "GET",
                                 .target = "/api/v1/uptime/monitors",
                                 .headers = {{"Authorization", auth}}});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 'infinity' is a valid timestamp to PostgreSQL, so the update succeeds and the trouble begins
    // only when the row is read into a record.
    ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET last_checked_at = 'infinity' WHERE id = $1",
                            {c.id}));
    auto r = list(a.auth);
    if (c.written) {
      // The client must see a broken transfer. A 200 with the 2,499 readable rows would look like
      // a complete list.
      EXPECT_FALSE(r) << r->status << " " << r->body.size();
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 500);
      EXPECT_EQ(r->body, R"({"data":null,"error":"db error","message":"Datenbankfehler"})");
    }
    // The row is repaired before the next request, so one bad row exists at a time and the list
    // afterwards has to hold all 2,500 again.
    ASSERT_TRUE(
        pool().exec("UPDATE uptime_monitors SET last_checked_at = NULL WHERE id = $1", {c.id}));
    r = list(a.auth);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json_of(*r)["data"].as_array().size(), 2500u);
  }
}

TEST_F(UptimeTest, UpdateKeepsAndClearsAndAdministratorLiftsTheMark) {
  auto a = owner("own.example");
  auto r = as(a.auth, "POST", "/uptime/monitors",
              body({{"site_id", a.site.id}, {"name", "Shop"}, {"keyword", "ok"}, {"port", 8},
                    {"interval_sec", 600}, {"fail_threshold", 5}}));
  const uint64_t id = created_id(r);
  // Puts the monitor into a failing state by hand, so the update below can show that it leaves
  // status and failure count alone.
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET last_status = 'down', consecutive_fails = 7 "
                          "WHERE id = $1",
                          {id}));
  r = as(a.auth, "PUT", "/uptime/monitors/" + std::to_string(id), body({{"type", "http"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Monitor gespeichert");
  auto m = monitor(id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, "Shop");
  EXPECT_EQ(m->interval_sec, 600);
  EXPECT_EQ(m->fail_threshold, 5);
  // Missing fields are not all treated alike: name, interval and threshold kept their values,
  // while keyword and port, also not sent, are emptied.
  EXPECT_EQ(m->keyword, "");
  EXPECT_EQ(m->port, 0);
  EXPECT_EQ(m->type, "http");
  EXPECT_EQ(m->last_status, "down");
  EXPECT_EQ(m->consecutive_fails, 7);
  EXPECT_TRUE(m->customer_managed);

  // The administrator may point it anywhere; the mark goes.
  r = admin("PUT", "/uptime/monitors/" + std::to_string(id), body({{"target", "10.0.0.5"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  m = monitor(id);
  EXPECT_EQ(m->target, "10.0.0.5");
  EXPECT_FALSE(m->customer_managed);
  // ... and the customer's next change brings it back, behind the host check.
  r = as(a.auth, "PUT", "/uptime/monitors/" + std::to_string(id), body({}));
  EXPECT_EQ(r.status, 400) << r.body;
  r = as(a.auth, "PUT", "/uptime/monitors/" + std::to_string(id), body({{"target", "own.example"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(monitor(id)->customer_managed);

  r = as(a.auth, "DELETE", "/uptime/monitors/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Monitor gelöscht");
  EXPECT_FALSE(monitor(id));
}

TEST_F(UptimeTest, HostnamesOfTheCustomer) {
  auto a = owner("Own.Example");
  auto second = another_site(a, "second.example");
  models::Domain alias{.customer_id = a.customer.id, .name = "alias.example", .is_alias = true};
  alias.site_id = second.id;
  ASSERT_TRUE(db::insert(pool(), alias));
  // The same host as the first site's domain, apart from case, but on the second site. The list
  // has to show it once, under the first site.
  models::Domain twin{.customer_id = a.customer.id, .name = "own.example"};
  twin.site_id = second.id;
  ASSERT_TRUE(db::insert(pool(), twin));
  auto r = as(a.auth, "GET", "/uptime/hostnames");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as one text, so the order counts too: the sites' domains come first, then the alias.
  // "Own.Example" is listed in lower case.
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            "[{\"site_id\":" + std::to_string(a.site.id) +
                ",\"host\":\"own.example\",\"kind\":\"domain\"},{\"site_id\":" +
                std::to_string(second.id) +
                ",\"host\":\"second.example\",\"kind\":\"domain\"},{\"site_id\":" +
                std::to_string(second.id) + ",\"host\":\"alias.example\",\"kind\":\"alias\"}]");
}

// --- one worker pass, read back ------------------------------------------------------

TEST_F(UptimeTest, OnePassGivesHistorySummaryAndSiteUptime) {
  ProbeTargets targets;
  uint16_t open_port = 0;
  // The socket listens but nothing accepts. The kernel completes the connection anyway, which is
  // enough for a tcp probe. The call fills in open_port.
  const int listener = listen_loopback("127.0.0.1", open_port, "tcp target");
  auto a = owner("own.example");
  // A status of 0 means that no final HTTP answer was stored: on a tcp check and on a chain with
  // too many redirects.
  struct Probe {
    std::string target, type, keyword;
    bool up;
    int64_t status;
    std::string error;  // contained in the check's error
  };
  const std::vector<Probe> probes = {
      {targets.url("/no-head"), "https", "", true, 200, ""},
      {targets.url("/hop/4"), "http", "", true, 200, ""},
      {targets.url("/hop/5"), "http", "", false, 0, "too many redirects"},
      {targets.url("/word"), "http", "needle", true, 200, ""},
      {targets.url("/late-word"), "http", "needle", false, 200, "Schluesselwort nicht gefunden"},
      {targets.url("/broken"), "http", "", false, 503, "HTTP 503"},
      // The GET after HEAD 405 follows redirects as HEAD does.
      {targets.url("/moved-broken"), "http", "", false, 503, "HTTP 503"},
      {targets.url("/moved-fine"), "http", "", true, 200, ""},
      {targets.url("/bhop/4"), "http", "", true, 200, ""},
      {targets.url("/bhop/5"), "http", "", false, 0, "too many redirects"},
      {targets.url("/bhop/5"), "http", "end", false, 0, "too many redirects"},
      // A redirect's own body is not searched.
      {targets.url("/bhop/1"), "http", "Redirecting", false, 200, "Schluesselwort nicht gefunden"},
      {targets.url("/bhop/1"), "http", "end", true, 200, ""},
      // An upper-case scheme is stored and probed in lower case.
      {"HTTP://LOCALHOST:" + std::to_string(targets.port()) + "/seen/X", "https", "", true, 200, ""},
      {"127.0.0.1:" + std::to_string(open_port), "tcp", "", true, 0, ""},
  };
  std::vector<uint64_t> ids;
  for (const auto& p : probes) {
    // Created by the administrator, as a customer would be refused these loopback targets and may
    // hold ten monitors, not fifteen. With both thresholds at 1, a single check decides between up
    // and down.
    auto r = admin("POST", "/uptime/monitors",
                   body({{"site_id", a.site.id}, {"target", p.target}, {"type", p.type},
                         {"keyword", p.keyword}, {"fail_threshold", 1},
                         {"recover_threshold", 1}}));
    ids.push_back(created_id(r));
    ASSERT_FALSE(monitor(ids.back())->customer_managed);
  }
  services::UptimeWorker w(services_);
  // The histories are read right after this call, so the pass has to have stored its checks by the
  // time it returns. The 60 seconds cover all monitors together.
  w.runUptimeChecks(CallContext::with_timeout(std::chrono::seconds(60)));
  ::close(listener);

  for (size_t i = 0; i < probes.size(); ++i) {
    auto r = admin("GET", "/uptime/monitors/" + std::to_string(ids[i]) + "/history");
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json_of(r)["data"].as_object();
    // An ASSERT, because the next line takes the first history entry and needs it to exist.
    ASSERT_EQ(data["checks"].as_int64(), 1) << probes[i].target;
    auto entry = data["history"].as_array()[0].as_object();
    EXPECT_EQ(entry["is_up"].as_bool(), probes[i].up) << probes[i].target;
    EXPECT_EQ(entry["status_code"].as_int64(), probes[i].status) << probes[i].target;
    if (probes[i].up) {
      EXPECT_FALSE(entry.contains("error")) << probes[i].target;
      EXPECT_EQ(data["uptime_pct"].to_number<double>(), 100.0);
      EXPECT_EQ(text(data["monitor"].as_object()["last_status"]), "up");
    } else {
      // The expected text only has to occur in the stored error, which may say more around it.
      EXPECT_NE(text(entry["error"]).find(probes[i].error), std::string::npos)
          << probes[i].target << ": " << text(entry["error"]);
      EXPECT_EQ(data["uptime_pct"].to_number<double>(), 0.0);
      EXPECT_EQ(text(data["monitor"].as_object()["last_status"]), "down");
    }
  }

  // Counts back from the end of the table to the upper-case target, so that row has to stay second
  // to last when probes are added.
  EXPECT_EQ(monitor(ids[probes.size() - 2])->target,
            "http://LOCALHOST:" + std::to_string(targets.port()) + "/seen/X");
  // Exactly one request arrived, with the path's case intact: without a keyword, the successful
  // HEAD was enough.
  EXPECT_EQ(targets.seen(), std::vector<std::string>{"/seen/X"});

  // A second pass probes nothing: none is due yet.
  w.runUptimeChecks(CallContext::with_timeout(std::chrono::seconds(60)));
  EXPECT_EQ(db::count<UptimeCheck>(pool()).value_or(-1), int64_t(probes.size()));

  // Three of four up for the first monitor.
  for (bool up : {true, true, false})
    ASSERT_TRUE(pool().exec("INSERT INTO uptime_checks (monitor_id, site_id, is_up, status_code, "
                            "response_ms, checked_at) VALUES ($1, $2, $3, 200, 5, now())",
                            {ids[0], a.site.id, up}));
  // The worker's check was up, and two of the three rows added by hand are up: 3 of 4 give 75.
  auto r = admin("GET", "/uptime/monitors/" + std::to_string(ids[0]) + "/history");
  EXPECT_EQ(json_of(r)["data"].as_object()["uptime_pct"].to_number<double>(), 75.0);

  r = as(a.auth, "GET", "/uptime/summary");
  ASSERT_EQ(r.status, 200) << r.body;
  auto summary = json_of(r)["data"].as_object();
  // The summary is an object keyed by site id, written as text.
  ASSERT_TRUE(summary.contains(std::to_string(a.site.id))) << r.body;
  EXPECT_TRUE(summary[std::to_string(a.site.id)].as_object().contains("checked_at"));

  r = as(a.auth, "GET", "/sites/" + std::to_string(a.site.id) + "/uptime");
  ASSERT_EQ(r.status, 200) << r.body;
  auto site = json_of(r)["data"].as_object();
  EXPECT_EQ(text(site["domain"]), "own.example");
  // The site's history joins the checks of all its monitors: fifteen from the pass and the three
  // added by hand make 18.
  EXPECT_EQ(site["history"].as_array().size(), probes.size() + 3);
  EXPECT_TRUE(site["current"].is_object());

  // Old checks leave the summary; a customer without sites gets {}.
  ASSERT_TRUE(pool().exec_script("UPDATE uptime_checks SET checked_at = now() - interval '20 minutes'"));
  r = as(a.auth, "GET", "/uptime/summary");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), "{}");
  auto other = owner("other.example");
  // The customer still has the site row, but an inactive site does not count for the summary.
  ASSERT_TRUE(pool().exec("UPDATE sites SET active = false WHERE id = $1", {other.site.id}));
  r = as(other.auth, "GET", "/uptime/summary");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), "{}");
}

}  // namespace
}  // namespace zorvik::testing
