// Application sites, runtime versions, resource usage and staging copies
// through the assembled API against a stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/common/secure_password.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_staging.h"
#include "handlers/sites/site_usage.h"
#include "handlers/sites/sites_fixture.h"
#include "models/hosting.h"
#include "models/sites.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// A command must be a single line without a NUL byte. Each non-blank line of the environment must
// be KEY=value with a key that could be a shell variable name, and a version may hold only plain
// characters. Empty values pass for all three.
TEST(AppConfig, OneLineCommandKeyValueEnvAndAPlainVersion) {
  struct Case {
    std::string command, env, version;
    bool ok;
  };
  // Each row from the fourth on breaks one rule, so a failure points to that rule. Blank lines,
  // CRLF endings, spaces and a dollar sign in a value are accepted, but a control character is
  // not. The NUL case gives its length explicitly, since a string built from the bare literal
  // would end at "node".
  const Case cases[] = {
      {"node server.js --port 3000", "A=1\nB_2=x y\n\n", "20.11.1", true},
      {"", "", "", true},
      {"npm start", "PATH=/usr/bin:$PATH\r\nTZ=UTC", "3.12", true},
      {"node a.js\nrm -rf /", "", "", false},
      {std::string("node\0x", 6), "", "", false},
      {"", "NOVALUE", "", false},
      {"", "=x", "", false},
      {"", "1A=x", "", false},
      {"", "A-B=x", "", false},
      {"", "A=x\x01", "", false},
      {"", "", "20; rm -rf /", false},
      {"", "", "20 ", false},
      {"", "", "$(id)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::validAppConfig(c.command, c.env, c.version), c.ok)
        << c.command << "|" << c.env << "|" << c.version;
}

// The suffix _stg takes four characters, so a database name is cut to 59 to end at 63 and a user
// name to 27 to end at 31. Here 70 and 30 characters are cut to those lengths, and an empty engine
// is read as mysql.
TEST(StagingNames, CutAndSuffixed) {
  models::Database d{.name = std::string(70, 'n'), .db_user = std::string(30, 'u'), .engine = ""};
  auto info = handlers::stagingNamesFor(d);
  EXPECT_EQ(info.staging_name, std::string(59, 'n') + "_stg");
  EXPECT_EQ(info.staging_user, std::string(27, 'u') + "_stg");
  EXPECT_EQ(info.engine, "mysql");
  // A name of exactly 59 characters is the longest that keeps all of them.
  d = {.name = std::string(59, 'n'), .db_user = "u", .engine = "postgres"};
  info = handlers::stagingNamesFor(d);
  EXPECT_EQ(info.staging_name, std::string(59, 'n') + "_stg");
  EXPECT_EQ(info.engine, "postgres");
  // Dots and the slash in the staging domain both become dashes, so the result stays one file name
  // directly in the sites-enabled directory.
  EXPECT_EQ(handlers::stagingNginxPath("web_1", "preview-ab.panel.example/x"),
            "/etc/nginx/sites-enabled/web_1-staging-preview-ab-panel-example-x.conf");
}

// The alphabet is 26 lower-case letters, 26 capitals, 10 digits and 7 symbols, 69 in all. Each
// draw from the random source is asked for an index below that number.
TEST(DBPassword, TwentyOfTheSixtyNineOrNothing) {
  auto p = handlers::generateDBPassword();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 20u);
  EXPECT_EQ(p->find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*"),
            std::string::npos);
  // The injected source gives index 0 four times and fails on the fifth draw. The result must then
  // be an error that carries the cause, not a password of four characters.
  int calls = 0;
  auto broken = handlers::generateDBPassword([&](uint64_t bound) -> Result<uint64_t> {
    EXPECT_EQ(bound, 69u);
    if (++calls == 5) return fail("no entropy");
    return 0;
  });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "generate random index: no entropy");
}

TEST(Hotspots, RankedByTheLargerPercentageThrottledFirst) {
  // A row's score is the larger of its memory percentage and its share of allowed tasks, and a
  // throttled row ranks above the others. With max_tasks at 0 only memory counts.
  auto row = [](uint64_t id, double mem, int64_t tasks, int64_t max_tasks, bool throttled,
                int64_t mem_max = 512, bool available = true) {
    handlers::customerResourceRow r;
    r.site_id = id;
    r.available = available;
    r.memory_max_mb = mem_max;
    r.memory_percent = mem;
    r.tasks_current = tasks;
    r.tasks_max = max_tasks;
    r.cpu_throttled = throttled;
    return r;
  };
  // Row 2 scores 1000 + 5 for being throttled. Row 3 scores 90 because 90 of 100 tasks beats its
  // 40 % memory, and so ties with row 6. Row 4 has a memory limit of 0 and row 5 is not available,
  // so both drop out despite their 80 %.
  std::vector<handlers::customerResourceRow> rows = {
      row(1, 99, 0, 0, false), row(2, 5, 0, 0, true),      row(3, 40, 90, 100, false),
      row(4, 80, 0, 0, false, 0), row(5, 80, 0, 0, false, 512, false), row(6, 90, 0, 0, false)};
  std::vector<uint64_t> order;
  for (auto& r : handlers::topResourceHotspots(rows, 60)) order.push_back(r.site_id);
  // 1005, 99, then 90 twice in the order given; no limit, not available.
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 1, 3, 6}));
  // The limit is applied after ranking: the two best rows remain, not the first two of the input.
  order.clear();
  for (auto& r : handlers::topResourceHotspots(rows, 2)) order.push_back(r.site_id);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 1}));
}

// A customer under a reseller owns two sites on the same server: app_, a Node.js application, and
// php_, which is none. Requests can thus be made as the administrator with auth_, as the reseller
// with reseller_auth_ and as the customer with o_.auth. Each test sets the agent's answers, sends
// requests through the API and then checks the reply, the stored row and the calls the agent
// recorded.
class SiteRuntimeTest : public SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    // The staging tests expect exactly the databases they add, so any left over from an earlier
    // test have to go first.
    ASSERT_TRUE(pool().exec("TRUNCATE databases RESTART IDENTITY CASCADE"));
    auto reseller = h_.reseller();
    reseller_auth_ = bearer_of(reseller.user_id);
    // The customer is created under this reseller, which is what lets the reseller's routes reach
    // its sites.
    o_ = owner(reseller.id);
    allow(o_, true);
    app_ = stored_site(o_, "app.example", "web_1_app");
    // Only the database row becomes an application. The app_ member keeps the values it had before
    // this update, so tests read current settings through row().
    ASSERT_TRUE(pool().exec("UPDATE sites SET app_type = 'nodejs', app_port = 3001, "
                            "app_runtime_version = '20' WHERE id = $1",
                            {app_.id}));
    php_ = stored_site(o_, "php.example", "web_1_php");
  }
  // The permission is stored on the package, so the switch affects every subscription that uses
  // the same package. Both the application and the staging permission are set together.
  void allow(const Owner& o, bool yes) {
    ASSERT_TRUE(pool().exec(
        "UPDATE packages SET perm_nodejs_python = $2, perm_staging = $2 WHERE id = $1",
        {o.sub.package_id, yes}));
  }
  // A missing row is recorded as a failure and answered with an empty Site, so the caller can go
  // on reading fields without touching an empty result.
  Site row(uint64_t id) {
    auto s = db::find<Site>(pool(), id);
    EXPECT_TRUE(s);
    return s.value_or(Site{});
  }
  // The setting is inserted or overwritten, so this works whether or not the key is already there.
  void panel_url(std::string url) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO panel_settings (key, value) VALUES ('panel_url', $1) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {url}));
  }

  Owner o_;
  Site app_, php_;
  std::string reseller_auth_;
};

TEST_F(SiteRuntimeTest, ApplicationRoutesOfAllThreeScopesReachTheAgent) {
  agent_.on("GET", "/api/v1/sites/web_1_app/app/status",
            {.body = R"({"data":{"exists":true,"active_state":"active","sub_state":"running",)"
                     R"("main_pid":"42","since":"x"}})"});
  agent_.on("GET", "/api/v1/sites/web_1_app/app/logs",
            {.body = R"({"data":{"logs":"line1\nline2"}})"});
  agent_.on("POST", "/api/v1/sites/web_1_app/app/install-deps",
            {.body = R"({"data":{"output":"added 3"}})"});
  const std::string id = std::to_string(app_.id);
  struct Scope {
    std::string prefix, auth;
  };
  // The customer's routes have no prefix. The three entries reach the same site through three
  // different access checks.
  const Scope scopes[] = {{"/admin", auth_}, {"/reseller", reseller_auth_}, {"", o_.auth}};
  for (const auto& s : scopes) {
    const std::string base = s.prefix + "/sites/" + id + "/app/";
    auto r = as(s.auth, "GET", base + "status");
    ASSERT_EQ(r.status, 200) << s.prefix << r.body;
    EXPECT_EQ(text(json_of(r)["data"].as_object()["main_pid"]), "42");
    r = as(s.auth, "GET", base + "logs?lines=5");
    EXPECT_EQ(text(json_of(r)["data"].as_object()["logs"]), "line1\nline2") << r.body;
    r = as(s.auth, "POST", base + "control", R"({"action":"restart"})");
    EXPECT_EQ(r.body, R"({"data":{"action":"restart"},"error":null,"message":"OK"})");
    r = as(s.auth, "POST", base + "install-deps");
    EXPECT_EQ(text(json_of(r)["data"].as_object()["output"]), "added 3") << r.body;
    // Saving the configuration also makes the API send a reconfigure to the agent, which the count
    // of three below confirms for each scope.
    r = as(s.auth, "POST", base + "config",
           R"({"app_command":"node a.js","app_port":3005,"app_env":"A=1"})");
    EXPECT_EQ(r.body, R"({"data":{"status":"saved"},"error":null,"message":"OK"})");
  }
  // Each scope sends every request once, so three calls per route mean that none of the scopes was
  // answered without the agent.
  EXPECT_EQ(calls("GET", "/api/v1/sites/web_1_app/app/status").size(), 3u);
  EXPECT_EQ(calls("POST", "/api/v1/sites/web_1_app/app/control").size(), 3u);
  EXPECT_EQ(calls("PUT", "/api/v1/sites/web_1_app/reconfigure").size(), 3u);
  auto deps = calls("POST", "/api/v1/sites/web_1_app/app/install-deps");
  ASSERT_EQ(deps.size(), 3u);
  // The first entry is the administrator's request, sent before any configuration was saved. That
  // is why it still carries runtime version 20, although the saves that follow clear it.
  auto sent = boost::json::parse(deps[0].body).as_object();
  EXPECT_EQ(text(sent["runtime"]), "nodejs");
  EXPECT_EQ(text(sent["document_root"]), "public_html");
  EXPECT_EQ(text(sent["runtime_version"]), "20");
  // The body's four settings replace the stored ones, absent ones cleared.
  auto s = row(app_.id);
  EXPECT_EQ(s.app_command, "node a.js");
  EXPECT_EQ(s.app_port, 3005);
  EXPECT_EQ(s.app_env, "A=1");
  EXPECT_EQ(s.app_runtime_version, "");
}

TEST_F(SiteRuntimeTest, LogLinesOutsideTheirRangeAskForTwoHundred) {
  const std::string base = "/sites/" + std::to_string(app_.id) + "/app/logs";
  // Values from 1 to 2000 are passed on, both ends included. A missing value, 0, a negative
  // number, 2001 and text that is no number are not refused but replaced, so each request is
  // answered with 200.
  for (std::string q : {"", "?lines=0", "?lines=-5", "?lines=2001", "?lines=x", "?lines=1",
                        "?lines=2000"})
    ASSERT_EQ(admin("GET", base + q).status, 200) << q;
  std::vector<std::string> asked;
  for (auto& c : calls("GET", "/api/v1/sites/web_1_app/app/logs")) asked.push_back(c.query);
  EXPECT_EQ(asked, (std::vector<std::string>{"lines=200", "lines=200", "lines=200", "lines=200",
                                             "lines=200", "lines=1", "lines=2000"}));
}

TEST_F(SiteRuntimeTest, ScopeRefusalsComeBeforeTheAgent) {
  // The cases need a reseller to whom the customer does not belong, and a customer without a
  // reseller whose package lacks the application permission.
  auto other_reseller = h_.reseller();
  auto loner = owner();
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_nodejs_python = false WHERE id = $1",
                          {loner.sub.package_id}));
  auto loner_site = stored_site(loner, "loner.example", "web_9_app");
  const std::string app = "/sites/" + std::to_string(app_.id) + "/app/status";
  struct Case {
    std::string auth, path, want;
  };
  // A site outside the caller's scope gets the same 404 as one that does not exist. The
  // administrator's account has no customer profile, so it fails on the customer's route even for
  // an existing site. The loner gets 403 only for its own site, because the site is looked up
  // among the caller's before its package's permission is tested.
  const Case cases[] = {
      {auth_, "/admin/sites/" + std::to_string(php_.id) + "/app/status",
       "400 not_an_app | Diese Website ist keine Node.js-/Python-App"},
      {auth_, "/admin/sites/999999/app/status", "404 not_found | Site nicht gefunden"},
      {auth_, "/admin/sites/abc/app/status", "400 invalid id | ID must be a positive integer"},
      {bearer_of(other_reseller.user_id), "/reseller" + app, "404 not_found | Site nicht gefunden"},
      {reseller_auth_, "/reseller/sites/" + std::to_string(loner_site.id) + "/app/status",
       "404 not_found | Site nicht gefunden"},
      {o_.auth, "/reseller" + app, "403 insufficient permissions"},
      {auth_, app, "404 customer_not_found | Kunden-Profil nicht gefunden"},
      // The site's own subscription decides: first the site, then its gate.
      {loner.auth, app, "404 not_found | Site nicht gefunden"},
      {loner.auth, "/sites/999999/app/status", "404 not_found | Site nicht gefunden"},
      {loner.auth, "/sites/" + std::to_string(loner_site.id) + "/app/status",
       "403 permission_denied"},
      {o_.auth, "/sites/" + std::to_string(loner_site.id) + "/app/status",
       "404 not_found | Site nicht gefunden"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    auto got = head(as(c.auth, "GET", c.path));
    // Only as many characters as the expected text has are compared, so a case may give just the
    // status and the error code.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.path;
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
}

TEST_F(SiteRuntimeTest, ConfigRefusesUnitFileBreakersAndOverlongVersions) {
  const std::string base = "/sites/" + std::to_string(app_.id) + "/app/config";
  struct Case {
    std::string body, want;
  };
  // In these raw strings \n is a JSON escape and becomes a real line break only when the body is
  // parsed, which is when it could add a line to the unit file. The version of 17 digits passes
  // the character rule and fails later, so it ends in a 500 and not in a 400.
  const Case cases[] = {
      {R"({"app_env":"A=1\nrm -rf /"})", "400 invalid_app_config"},
      {R"({"app_command":"node a.js\nExecStartPre=/bin/sh"})", "400 invalid_app_config"},
      {R"({"app_runtime_version":"20; curl x|sh"})", "400 invalid_app_config"},
      {R"({"app_port":"3000"})", "400 json: cannot unmarshal string"},
      {"", "400 EOF | Ungültige Anfrage"},
      {R"({"app_runtime_version":"12345678901234567"})", "500 "},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    auto got = head(admin("POST", base, c.body));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
  }
  // None of the refused bodies changed the stored version, not even the one that failed with 500.
  EXPECT_EQ(row(app_.id).app_runtime_version, "20");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // Site creation and update take the same rule.
  EXPECT_EQ(head(admin("PUT", "/sites/" + std::to_string(app_.id),
                       R"({"document_root":"public_html","php_version":"8.3",)"
                       R"("app_env":"X"})"))
                .substr(0, 22),
            "400 invalid_app_config");
  // Creation is tried as the customer, with a command that holds a line break.
  EXPECT_EQ(head(as(o_.auth, "POST", "/sites",
                    R"({"domain":"neu.example","php_version":"8.3","app_type":"nodejs",)"
                    R"("app_command":"a\nb"})"))
                .substr(0, 22),
            "400 invalid_app_config");
}

TEST_F(SiteRuntimeTest, AVhostThatCannotBeBuiltIsNotReportedAsApplied) {
  // The builder reads the site's subdomains; without that table it fails.
  ASSERT_TRUE(pool().exec("ALTER TABLE subdomains RENAME TO subdomains_away"));
  // The destructor puts the table back even when an assertion leaves the test early. Otherwise the
  // following tests would run against a database without it.
  struct Restore {
    db::Pool& db;
    ~Restore() { EXPECT_TRUE(db.exec("ALTER TABLE subdomains_away RENAME TO subdomains")); }
  } restore{pool()};
  const std::string id = std::to_string(app_.id);
  // The settings are stored first and the vhost is built afterwards, so this request answers with
  // an error although its port has been saved.
  EXPECT_EQ(head(admin("POST", "/sites/" + id + "/app/config", R"({"app_port":3009})")),
            "500 reconfigure_failed | Konfiguration konnte nicht angewendet werden");
  // The settings stay saved; only the vhost is missing.
  EXPECT_EQ(row(app_.id).app_port, 3009);
  // The general update route fails on the same missing table, but answers with the generic message
  // instead of a code of its own.
  auto r = admin("PUT", "/sites/" + id,
                 R"({"document_root":"public_html","php_version":"8.3","perf_gzip_level":3})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "An unexpected error occurred");
  // The failure comes before anything is sent, so the agent never receives a partly built vhost
  // from either request.
  EXPECT_TRUE(calls("PUT", "/api/v1/sites/web_1_app/reconfigure").empty());
}

TEST_F(SiteRuntimeTest, RuntimeVersionsAndTheUninstallGuard) {
  agent_.on("GET", "/api/v1/runtime-versions", {.body = R"({"data":["20","18"]})"});
  // The value 0 for server_id is accepted and answered like a request that names no server.
  auto r = admin("GET", "/runtime-versions?type=nodejs&server_id=0");
  EXPECT_EQ(r.body, R"({"data":["20","18"],"error":null,"message":"OK"})");
  r = as(o_.auth, "GET", "/sites/runtime-versions?type=nodejs");
  EXPECT_EQ(r.status, 200) << r.body;
  r = as(reseller_auth_, "GET", "/reseller/runtime-versions?type=python");
  EXPECT_EQ(r.status, 200) << r.body;
  // Registering the route again replaces the earlier answer. An empty list has to come back as []
  // and not as null.
  agent_.on("GET", "/api/v1/runtime-versions", {.body = R"({"data":[]})"});
  EXPECT_EQ(admin("GET", "/runtime-versions?type=python").body,
            R"({"data":[],"error":null,"message":"OK"})");
  EXPECT_EQ(head(admin("GET", "/runtime-versions?type=ruby")),
            "400 invalid type | type muss nodejs oder python sein");
  EXPECT_EQ(head(as(o_.auth, "GET", "/sites/runtime-versions?type=ruby")), "400 invalid type | ");

  // Site app_ runs nodejs 20 on the web server.
  const std::string srv = std::to_string(web_.id);
  // No server is named, yet the use by app_ is still found, and the answer tells how many sites
  // are in the way.
  EXPECT_EQ(admin("POST", "/runtime-versions/uninstall", R"({"type":"nodejs","version":"20"})")
                .body,
            R"({"data":{"in_use":1},"error":"in_use","message":"Diese Runtime-Version wird noch )"
            R"(von Website(s) genutzt — dort zuerst die Runtime wechseln."})");
  EXPECT_EQ(admin("POST", "/runtime-versions/uninstall",
                  R"({"type":"nodejs","version":"20","server_id":)" + srv + "}")
                .status,
            409);
  // An unknown server answers 502, because no agent can be had for it.
  EXPECT_EQ(admin("POST", "/runtime-versions/uninstall",
                  R"({"type":"nodejs","version":"20","server_id":999})")
                .status,
            502);
  // None of the three refused requests got as far as the agent.
  EXPECT_TRUE(calls("POST", "/api/v1/runtime-versions/uninstall").empty());
  // No site runs version 18, so this removal goes through.
  EXPECT_EQ(admin("POST", "/runtime-versions/uninstall", R"({"type":"nodejs","version":"18"})")
                .body,
            R"({"data":{"version":"18"},"error":null,"message":"OK"})");
  // The body contains a closing parenthesis followed by a quote, which would end an ordinary raw
  // string, hence the delimiter j.
  EXPECT_EQ(head(admin("POST", "/runtime-versions/install", R"j({"type":"nodejs","version":"$(id)"})j"))
                .substr(0, 22),
            "400 invalid_app_config");
  EXPECT_EQ(admin("POST", "/runtime-versions/install", R"({"type":"python","version":"3.12"})")
                .status,
            200);
  auto installs = calls("POST", "/api/v1/runtime-versions/install");
  // Only the Python install is recorded. The refused version with the shell expression was stopped
  // before the agent.
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].body, R"({"type":"python","version":"3.12"})");
}

// The agent's slices of the web server, by Linux user.
std::string slices(const std::vector<std::string>& entries) {
  std::string out = R"({"data":[)";
  // The comma goes before each entry except the first, so an empty list still gives valid JSON.
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}";
}
// The memory limit is always 512 and the slice always available, since a row without either would
// be left out of the ranking. The task limit of 0 leaves the score to memory alone.
std::string slice(std::string user, double mem, int64_t tasks = 0, int64_t max_tasks = 0,
                  bool throttled = false) {
  return R"({"username":")" + user + R"(","available":true,"memory_max_mb":512,)" +
         R"("memory_percent":)" + std::to_string(mem) + R"(,"tasks_current":)" +
         std::to_string(tasks) + R"(,"tasks_max":)" + std::to_string(max_tasks) +
         R"(,"cpu_throttled":)" + (throttled ? "true" : "false") + "}";
}

TEST_F(SiteRuntimeTest, HotspotsAreTheTopSixtyInScoreOrder) {
  std::vector<std::string> reported;
  std::vector<uint64_t> ids;
  // Site number i reports i percent of memory, so its place in the ranking can be worked out from
  // its name. With app_ and php_ there are 64 candidates for 60 places.
  for (int i = 0; i < 62; ++i) {
    auto s = stored_site(o_, "h" + std::to_string(i) + ".example", "web_h" + std::to_string(i));
    ids.push_back(s.id);
    reported.push_back(slice(s.linux_username, i));
  }
  // Being throttled puts this site first in spite of its 5 % memory.
  reported.push_back(slice("web_1_app", 5, 0, 0, true));
  // The 90 of 100 tasks count here, not the 40 % memory, so this site ranks above h61 with its 61
  // %.
  reported.push_back(slice("web_1_php", 40, 90, 100));
  agent_.on("GET", "/api/v1/slices/metrics", {.body = slices(reported)});
  auto r = admin("GET", "/dashboard/resource-hotspots");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = json_of(r)["data"].as_array();
  ASSERT_EQ(rows.size(), 60u);
  // Throttled first, then 90 (tasks), then 61 % down.
  EXPECT_EQ(text(rows[0].as_object()["domain"]), "app.example");
  EXPECT_EQ(text(rows[1].as_object()["domain"]), "php.example");
  EXPECT_EQ(text(rows[2].as_object()["domain"]), "h61.example");
  // After the two special sites the rows run down from h61 at index 2, so index 59 holds h4. The
  // four sites h0 to h3 do not fit.
  EXPECT_EQ(text(rows[59].as_object()["domain"]), "h4.example");
  EXPECT_EQ(text(rows[0].as_object()["customer_name"]), "Erika Mustermann");
  // The SliceMetrics keys come first.
  EXPECT_EQ(rows[0].as_object().begin()->key(), "username");
  // One call for the whole server.
  EXPECT_EQ(calls("GET", "/api/v1/slices/metrics").size(), 1u);

  // The reseller sees its customers' sites.
  r = as(reseller_auth_, "GET", "/reseller/dashboard/resource-hotspots");
  // All 64 sites belong to a customer of this reseller, so its list is cut at 60 as well.
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 60u) << r.body;
}

TEST_F(SiteRuntimeTest, UsageListsFillTheGapsAndNameTheOwners) {
  // With a company set, the company is expected as the customer's name instead of the person's.
  ASSERT_TRUE(pool().exec("UPDATE customers SET company = 'ACME GmbH' WHERE id = $1",
                          {o_.customer.id}));
  // This customer has no company and no last name, so the expected name is the bare first name
  // without a trailing space. It belongs to no reseller.
  auto solo = owner(std::nullopt, "Solo", "");
  stored_site(solo, "solo.example", "web_solo");
  // The agent reports nothing for web_1_php and reports one user that belongs to no site. The two
  // lists below treat these cases differently.
  agent_.on("GET", "/api/v1/slices/metrics",
            {.body = slices({slice("web_1_app", 10), slice("web_solo", 20),
                             slice("stray_user", 30)})});
  auto r = as(o_.auth, "GET", "/my/resource-usage");
  ASSERT_EQ(r.status, 200) << r.body;
  auto rows = json_of(r)["data"].as_array();
  // The customer's list is built from its own sites. The silent web_1_php is filled in as not
  // available with zero values, while the other customer's slice and the stray user do not appear.
  ASSERT_EQ(rows.size(), 2u);
  auto php = rows[1].as_object();
  EXPECT_EQ(text(php["username"]), "web_1_php");
  EXPECT_EQ(php["available"], false);
  EXPECT_EQ(php["memory_percent"].to_number<double>(), 0.0);
  // The customer's own list leaves the owner's name out altogether. Only the server's list carries
  // it.
  EXPECT_FALSE(php.contains("customer_name"));

  r = admin("GET", "/servers/" + std::to_string(web_.id) + "/resource-usage");
  ASSERT_EQ(r.status, 200) << r.body;
  rows = json_of(r)["data"].as_array();
  // The server's list follows what the agent reported, so web_1_php is missing and the stray user
  // is kept, with customer id 0 and an empty name.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(text(rows[0].as_object()["customer_name"]), "ACME GmbH");
  EXPECT_EQ(text(rows[1].as_object()["customer_name"]), "Solo");
  EXPECT_EQ(rows[2].as_object()["customer_id"].as_int64(), 0);
  EXPECT_EQ(text(rows[2].as_object()["customer_name"]), "");

  // A server whose agent is down drops its sites without an error.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  r = as(o_.auth, "GET", "/my/resource-usage");
  EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":"OK"})");
}

TEST_F(SiteRuntimeTest, SiteMetricsKeepToTheirScope) {
  // The agent is asked by the site's Linux user name, not by its id.
  agent_.on("GET", "/api/v1/customers/web_1_app/slice-metrics",
            {.body = R"({"username":"web_1_app","available":true,"memory_max_mb":256})"});
  auto r = admin("GET", "/sites/" + std::to_string(app_.id) + "/slice-metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["memory_max_mb"].as_int64(), 256);
  EXPECT_EQ(as(o_.auth, "GET", "/sites/" + std::to_string(app_.id) + "/slice-metrics").status,
            200);
  auto other = owner();
  // A site of another customer is answered as not found, not as forbidden.
  EXPECT_EQ(head(as(other.auth, "GET", "/sites/" + std::to_string(app_.id) + "/slice-metrics")),
            "404 not_found | Website nicht gefunden");
  // An id that is no number counts as an unknown site here, unlike on the application routes,
  // which answer 400.
  EXPECT_EQ(head(admin("GET", "/sites/abc/slice-metrics")), "404 not_found | Site nicht gefunden");
  EXPECT_EQ(head(as(auth_, "GET", "/my/resource-usage")), "404 no_customer | Kein Kundenprofil");
  // Without a Linux user there is no name to ask the agent for, so the request is refused with a
  // 400 of its own.
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE id = $1", {php_.id}));
  EXPECT_EQ(head(admin("GET", "/sites/" + std::to_string(php_.id) + "/slice-metrics")),
            "400 no_linux_user | Site hat keinen Linux-User");
}

// A server whose agent cannot be had: each metrics route answers its own
// 502, asks no agent, and leaves one error line that names the server.
TEST_F(SiteRuntimeTest, MetricsOfAnInactiveServerAreA502LoggedOnce) {
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  const std::string site = "/sites/" + std::to_string(app_.id) + "/slice-metrics";
  auto by_admin = admin("GET", site);
  EXPECT_EQ(by_admin.status, 502);
  // The administrator's answer gives the reason in its error field, whereas the customer only gets
  // the fixed code agent_unreachable.
  EXPECT_NE(text(json_of(by_admin)["error"]).find("is inactive"), std::string::npos)
      << by_admin.body;
  EXPECT_EQ(text(json_of(by_admin)["message"]), "Agent nicht erreichbar");
  EXPECT_EQ(head(as(o_.auth, "GET", site)), "502 agent_unreachable | Agent nicht erreichbar");
  EXPECT_EQ(head(admin("GET", "/servers/" + std::to_string(web_.id) + "/resource-usage")),
            "502 agent_unreachable | Agent nicht erreichbar");

  const auto by_site = logs_.with_msg("slice metrics: no agent for the site's server");
  ASSERT_EQ(by_site.size(), 1u);
  EXPECT_EQ(by_site[0].at("site_id").to_number<uint64_t>(), app_.id);
  const auto lookups = logs_.with_msg("resource usage: agent lookup failed");
  // Three requests were made, and they leave three lines: one under the first message and two
  // under this one.
  ASSERT_EQ(lookups.size(), 2u);
  for (const auto& line : lookups) {
    EXPECT_EQ(line.at("server_id").to_number<uint64_t>(), web_.id) << line;
    EXPECT_EQ(line.at("method").as_string(), "GET") << line;
  }
  // The general line for server errors must not be added on top, or a single failure would be
  // logged twice.
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
  // Only the paths are checked, because the agent's full record may also hold calls that have
  // nothing to do with metrics.
  for (const auto& call : agent_.calls())
    EXPECT_EQ(call.path.find("metrics"), std::string::npos) << call.path;
}

// Adds two databases to the customer of the base fixture and works on the plain PHP site. One
// database has names long enough to be cut and no engine, the other has short names and an engine,
// so a single clone request covers both ways of deriving staging names.
class StagingTest : public SiteRuntimeTest {
 protected:
  void SetUp() override {
    SiteRuntimeTest::SetUp();
    database(std::string(70, 'd'), std::string(30, 'u'), "");
    database("c1_shop", "c1_shop", "postgres");
    path_ = "/sites/" + std::to_string(php_.id) + "/staging";
  }
  // The row names a subscription and a customer but no site, so a site's staging copy finds its
  // databases through these.
  void database(std::string name, std::string user, std::string engine) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO databases (subscription_id, customer_id, name, db_user, engine, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, $5, now(), now())",
        {o_.sub.id, o_.customer.id, name, user, engine}));
  }
  std::string path_;
};

TEST_F(StagingTest, CreateShowDeleteWithStagingDatabases) {
  agent_.strict();
  // The preview host is derived from the panel's address. While that is not set, creation has to
  // stop before the agent is asked to copy anything, which strict mode checks.
  EXPECT_EQ(head(as(o_.auth, "POST", path_)),
            "422 no_preview_domain | Preview-Domain nicht konfiguriert (panel_url in den "
            "Einstellungen setzen)");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // The port and the trailing slash are there on purpose: only the host name may end up in the
  // staging domain.
  panel_url("https://panel.example.com:8443/");

  auto r = as(o_.auth, "POST", path_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  const std::string host = text(data["staging_domain"]);
  EXPECT_TRUE(host.starts_with("preview-") && host.ends_with(".panel.example.com")) << host;
  // Between the prefix and the panel's host stands a label of 16 characters.
  EXPECT_EQ(host.size(), std::string("preview-.panel.example.com").size() + 16);
  // The staging address is plain https without the panel's port 8443.
  EXPECT_EQ(text(data["staging_url"]), "https://" + host);

  auto clone = calls("POST", "/api/v1/staging/clone");
  ASSERT_EQ(clone.size(), 1u);
  auto sent = boost::json::parse(clone[0].body).as_object();
  // The copy lives inside the site's own directory, and the site's id in its name keeps it
  // distinct.
  EXPECT_EQ(text(sent["staging_path"]),
            "/var/www/customers/web_1_php/.staging_" + std::to_string(php_.id));
  EXPECT_EQ(text(sent["prod_domain"]), "php.example");
  auto dbs = sent["databases"].as_array();
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(text(dbs[0].as_object()["staging_name"]), std::string(59, 'd') + "_stg");
  EXPECT_EQ(text(dbs[0].as_object()["staging_user"]), std::string(27, 'u') + "_stg");
  EXPECT_EQ(text(dbs[0].as_object()["engine"]), "mysql");
  EXPECT_EQ(text(dbs[1].as_object()["engine"]), "postgres");
  // A staging database gets a newly generated password, with the 20 characters that
  // generateDBPassword() gives.
  EXPECT_EQ(text(dbs[1].as_object()["staging_pass"]).size(), 20u);

  auto s = row(php_.id);
  EXPECT_TRUE(s.staging_active);
  EXPECT_EQ(s.staging_domain, host);
  // The passwords go to the agent in the clone request only. The stored list does not even contain
  // the key.
  EXPECT_EQ(s.staging_dbs.find("staging_pass"), std::string::npos);
  // A site has at most one staging copy, so a second request is refused while the first copy
  // exists.
  EXPECT_EQ(head(as(o_.auth, "POST", path_)),
            "409 exists | Für diese Website existiert bereits ein Staging");

  auto shown = json_of(as(reseller_auth_, "GET", "/reseller" + path_))["data"].as_object();
  EXPECT_EQ(shown["active"], true);
  EXPECT_EQ(shown["databases"].as_array().size(), 2u);
  EXPECT_FALSE(shown["created_at"].is_null());

  // Created by the customer, read by the reseller and deleted by the administrator: the three
  // scopes work on the same copy.
  r = admin("DELETE", path_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto del = calls("POST", "/api/v1/staging/delete");
  ASSERT_EQ(del.size(), 1u);
  auto gone = boost::json::parse(del[0].body).as_object();
  // The config path must be the one stagingNginxPath() gives for this host, so the expected name
  // is built by the same replacement of dots.
  std::string dashed = host;
  for (char& ch : dashed)
    if (ch == '.') ch = '-';
  EXPECT_EQ(text(gone["nginx_config_path"]),
            "/etc/nginx/sites-enabled/web_1_php-staging-" + dashed + ".conf");
  // Since the password was never stored, the delete request can only send it empty.
  EXPECT_EQ(text(gone["databases"].as_array()[1].as_object()["staging_pass"]), "");
  s = row(php_.id);
  EXPECT_FALSE(s.staging_active);
  EXPECT_FALSE(s.staging_created_at.has_value());
  shown = json_of(as(o_.auth, "GET", path_))["data"].as_object();
  // After deletion the fields are reset, and the databases read null and not an empty list.
  EXPECT_EQ(boost::json::serialize(shown),
            R"({"active":false,"staging_domain":"","staging_url":"","created_at":null,)"
            R"("databases":null})");
  EXPECT_EQ(head(admin("DELETE", path_)), "404 no_staging | Kein Staging vorhanden");
}

TEST_F(StagingTest, PushSendsOnlyTheDatabasesNamed) {
  panel_url("https://panel.example.com");
  ASSERT_EQ(as(o_.auth, "POST", path_).status, 200);
  const std::string push = path_ + "/push-to-live";
  const std::string long_name = std::string(70, 'd');
  struct Case {
    std::string body, want;
  };
  // Asking for the databases without naming any is refused and does not mean all of them. One
  // unknown name refuses the whole request, even though c1_shop beside it is valid.
  const Case cases[] = {
      {R"({"include_db":true})", "400 invalid_database | Ungültige Eingabe"},
      {R"({"include_db":true,"databases":["c1_shop","other_db"]})",
       "400 invalid_database | Ungültige Eingabe"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(as(o_.auth, "POST", push, c.body)), c.want);
  EXPECT_TRUE(calls("POST", "/api/v1/staging/push-to-live").empty());

  ASSERT_EQ(as(o_.auth, "POST", push, R"({"include_db":true,"databases":["c1_shop"]})").status,
            200);
  // A body that does not read pushes the files.
  ASSERT_EQ(as(o_.auth, "POST", push, "{not json").status, 200);
  auto pushes = calls("POST", "/api/v1/staging/push-to-live");
  ASSERT_EQ(pushes.size(), 2u);
  auto first = boost::json::parse(pushes[0].body).as_object();
  EXPECT_EQ(first["include_db"], true);
  ASSERT_EQ(first["databases"].as_array().size(), 1u);
  // The staging copy has two databases, and the one that was not named must stay out of the push.
  EXPECT_EQ(text(first["databases"].as_array()[0].as_object()["prod_name"]), "c1_shop");
  // An unreadable body falls back to the defaults, which leave the live databases alone.
  EXPECT_EQ(boost::json::parse(pushes[1].body).as_object()["include_db"], false);
  // A push does not use up the staging copy, so it can be pushed again.
  EXPECT_TRUE(row(php_.id).staging_active);

  // Without the package's permission the gate answers first.
  allow(o_, false);
  // The staging copy still exists and the body is valid, so the withdrawn permission is what
  // refuses this push.
  EXPECT_EQ(as(o_.auth, "POST", push, "{}").status, 403);
}

}  // namespace
}  // namespace zorvik::testing
