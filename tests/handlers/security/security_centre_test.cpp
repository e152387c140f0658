// The security centre through the assembled API against stand-in agents:
// the report switches and caches, the SBOM export, the audit and its fixes,
// the incident register and the security.txt policy.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/process.h"
#include "handlers/security/report_cache.h"
#include "handlers/security/security_fixture.h"
#include "models/security.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::generateSecurityTxt;
using handlers::normalizeContact;
using handlers::SecurityTxtPolicy;

// --- report switches and caches --------------------------------------------------------

TEST_F(SecurityTest, ReportSwitchesStoreExactlyTrueOrFalse) {
  struct Case {
    std::string path, key, body;
    int status;
    std::string stored, data;
  };
  // The rows run in order against the same settings. A body without "enabled" stores false, and
  // the last row expects the "true" left by the row before it, which shows that an unreadable body
  // changes nothing.
  const Case cases[] = {
      {"/security/cra/cve/settings", "cve_feed_enabled", "{}", 200, "false", R"({"enabled":false})"},
      {"/security/cra/cve/settings", "cve_feed_enabled", R"({"enabled":true})", 200, "true",
       R"({"enabled":true})"},
      {"/security/cra/sbom-cve/settings", "sbom_cve_enabled", R"({"enabled":true})", 200, "true",
       R"({"enabled":true})"},
      {"/security/cra/sbom-cve/settings", "sbom_cve_enabled", "not json", 400, "true", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = admin("PUT", c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(boost::json::serialize(o["data"]), c.data);
    EXPECT_EQ(text(o["message"]), c.status == 200 ? "OK" : "Ungültige Eingabe");
    // Reads the stored text back, so a reply that only echoes the request isn't enough to pass.
    EXPECT_EQ(setting(c.key), c.stored);
  }
}

// The first three checks run before the test stores a switch, so they pin the defaults: CVE and
// PHP support are on, SBOM CVE is off.
TEST_F(SecurityTest, ReportSwitchesAreOnOnlyForExactlyTrue) {
  auto& settings = *services_->settings;
  EXPECT_TRUE(handlers::reportEnabled(settings, handlers::kCVESwitch));
  EXPECT_FALSE(handlers::reportEnabled(settings, handlers::kSBOMCVESwitch));
  EXPECT_TRUE(handlers::reportEnabled(settings, handlers::kPHPSupportSwitch));
  // PHP support is on by default, so each of these values has to turn it off. A stored value that
  // isn't exactly "true" counts as off and doesn't fall back to the default.
  for (const std::string v : {"TRUE", "1", "yes", ""}) {
    set("php_support_enabled", v);
    EXPECT_FALSE(handlers::reportEnabled(settings, handlers::kPHPSupportSwitch)) << v;
  }
  set("sbom_cve_enabled", "true");
  EXPECT_TRUE(handlers::reportEnabled(settings, handlers::kSBOMCVESwitch));
}

// The smallest report the cache and route templates can work with. A default-constructed one is
// what a cache miss and a switched-off route return. The optional findings keep "no list" (null in
// JSON) apart from an empty list.
struct fakeReport {
  bool enabled = false;
  std::string checked_at;
  std::string source;
  int64_t open_count = 0;
  std::optional<std::vector<std::string>> findings;
};
// Describes the members so that the templates can convert the struct to and from JSON. The order
// here is the order of the keys in the reply, which the switched-off case of the route test
// compares as a whole string.
BOOST_DESCRIBE_STRUCT(fakeReport, (), (enabled, checked_at, source, open_count, findings))

TEST_F(SecurityTest, ReportCacheIsServedForTwelveHoursAndOnlyFromItsSource) {
  auto& settings = *services_->settings;
  // Only the time and the source vary between saves. The count of 7 is fixed, so reading it back
  // proves that the stored report was returned.
  const auto save_at = [&](Time at, std::string source) {
    handlers::saveReportCache(settings, handlers::kCVECache,
                              fakeReport{true, at.rfc3339(), std::move(source), 7, {{"a"}}});
  };
  struct Case {
    std::string name;
    Time checked;
    std::string source;
    bool hit;
  };
  // The age limit is inclusive: exactly 12 hours is still a hit and one microsecond more is a
  // miss, which also needs the saved time to keep its microseconds. Only the upper end is limited,
  // so a time in the future is a hit. A fresh report from another source is a miss.
  const Case cases[] = {
      {"fresh", now_ + Time::Micros(-1h), "Debian Security Tracker", true},
      {"exactly 12 h", now_ + Time::Micros(-12h), "Debian Security Tracker", true},
      {"a microsecond older", now_ + Time::Micros(-12h - 1us), "Debian Security Tracker", false},
      {"in the future", now_ + 1h, "Debian Security Tracker", true},
      {"another source", now_ + Time::Micros(-1h), "edited", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_at(c.checked, c.source);
    auto [r, hit] = handlers::loadReportCache<fakeReport>(settings, handlers::kCVECache, now_);
    EXPECT_EQ(hit, c.hit);
    // A miss must hand back the zero report along with the false flag, not the stale content it
    // has just rejected.
    EXPECT_EQ(r.open_count, c.hit ? 7 : 0);
    EXPECT_EQ(r.findings.has_value(), c.hit);  // the zero report has findings null
  }
  // A report without a required source takes any; garbage is a miss.
  handlers::saveReportCache(settings, handlers::kContainerCVECache,
                            fakeReport{true, now_.rfc3339(), "whatever", 1, {}});
  EXPECT_TRUE((handlers::loadReportCache<fakeReport>(settings, handlers::kContainerCVECache,
                                                     now_).second));
  set("container_cve_cache", "{not json");
  // Text that isn't JSON and, below, JSON with an unreadable time both end as a plain miss, so a
  // damaged cache entry leads to a rebuild and not to an error.
  EXPECT_FALSE((handlers::loadReportCache<fakeReport>(settings, handlers::kContainerCVECache,
                                                      now_).second));
  set("container_cve_cache", R"({"checked_at":"yesterday"})");
  EXPECT_FALSE((handlers::loadReportCache<fakeReport>(settings, handlers::kContainerCVECache,
                                                      now_).second));
  // Loading has no side effect: the rejected text is still stored until something saves over it.
  EXPECT_EQ(settings.getPanelSetting("container_cve_cache", ""), R"({"checked_at":"yesterday"})");
}

// The shared report route on an engine of its own, with a build the test
// scripts: the switch, the cache, refresh=1 and a failed build.
TEST_F(SecurityTest, ReportRouteServesTheCacheUnlessRefreshIsExactlyOne) {
  // The handler captures settings, on, builds and fail_with by reference, so the test can change
  // the route's behaviour between requests. They are declared before the server and therefore
  // outlive it.
  auto& settings = *services_->settings;
  bool on = true;
  int builds = 0;
  std::optional<std::string> fail_with;
  http::Engine engine;
  engine.GET("/report", [&](http::Context& c) {
    handlers::serveReport<fakeReport>(
        c, settings, now_, on, handlers::kCVECache,
        {"tracker_unreachable", "Debian-Security-Tracker"},
        [&](const CallContext&) -> Result<fakeReport> {
          // Counted before the failure check, so a failed build counts as well.
          ++builds;
          if (fail_with) return std::unexpected(Error(*fail_with));
          // The build number doubles as open_count, so each reply tells which build it came from.
          // The source has to be the one the CVE cache accepts, or the next request would miss and
          // build again.
          fakeReport r{true, now_.rfc3339(), "Debian Security Tracker", builds, {{}}};
          // The build saves its own result. A failed build returns before this line, which leaves
          // the earlier cache entry in place.
          handlers::saveReportCache(settings, handlers::kCVECache, r);
          return r;
        });
  });
  TestServer srv(engine);
  // Uses a new client for each request. A transport failure is recorded by EXPECT_TRUE and yields
  // an empty response, so the caller isn't left dereferencing a missing one.
  const auto get = [&](std::string target) {
    HttpClient client(srv.port());
    auto r = client.send({.target = std::move(target)});
    EXPECT_TRUE(r);
    return r ? *r : HttpResponse{};
  };
  // Gives -1 when data is null, so an error reply can't be mistaken for a report with a count of
  // zero.
  const auto count_of = [&](const HttpResponse& r) {
    auto o = json_of(r);
    return o["data"].is_null() ? -1 : o["data"].at("open_count").as_int64();
  };

  EXPECT_EQ(count_of(get("/report")), 1);            // built and saved
  EXPECT_EQ(count_of(get("/report")), 1);            // the cache
  EXPECT_EQ(count_of(get("/report?refresh=true")), 1);
  EXPECT_EQ(count_of(get("/report?refresh=1")), 2);  // rebuilt
  // Four requests made two builds: the first, which found no cache, and the one with refresh=1.
  // The value "true" doesn't force a rebuild.
  EXPECT_EQ(builds, 2);

  fail_with = "connection refused";
  auto r = get("/report?refresh=1");
  // A failed refresh is reported as an error even though a usable cache entry exists; the stale
  // report isn't passed off as a fresh one.
  EXPECT_EQ(head(r), "502 tracker_unreachable | Debian-Security-Tracker nicht erreichbar: connection refused");
  EXPECT_EQ(count_of(get("/report")), 2);  // the cache as it was

  on = false;
  r = get("/report");
  ASSERT_EQ(r.status, 200);
  // With the switch off the cached report with count 2 is ignored and the zero report goes out
  // with status 200, so a client sees "disabled" and not old findings.
  EXPECT_EQ(r.body, R"({"data":{"enabled":false,"checked_at":"","source":"","open_count":0,"findings":null},"error":null,"message":"OK"})");
  // Two successful builds and the failed one make three; the request with the switch off added
  // none.
  EXPECT_EQ(builds, 3);
}

// --- SBOM -------------------------------------------------------------------------------

TEST_F(SecurityTest, SBOMMergesByNameAndVersionInServerOrder) {
  // Three servers cover the merge: web1 and web2 overlap in one component, web1 lists another
  // twice, and web3 fails. The order in which they are registered is the order the export is
  // expected to follow.
  StandInAgent a2({.address = "127.0.0.1"}), a3;
  agent_server(agent_one_, "web1", "web");
  agent_server(a2, "web2", "web");
  agent_server(a3, "web3", "web");
  // nginx 1.22.1 is reported by both servers with a different type and purl, which shows whose
  // details survive the merge.
  agent_one_.on("GET", "/api/v1/agent/sbom",
                data_reply(R"({"os":"debian","components":[
      {"name":"nginx","version":"1.22.1","type":"library","purl":""},
      {"name":"openssl","version":"3.0.11","type":"library","purl":"pkg:deb/debian/openssl@3.0.11"},
      {"name":"openssl","version":"3.0.11","type":"library","purl":"pkg:deb/debian/openssl@3.0.11"}]})"));
  a2.on("GET", "/api/v1/agent/sbom",
        data_reply(R"({"os":"debian","components":[
      {"name":"nginx","version":"1.22.1","type":"application","purl":"pkg:deb/debian/nginx@1.22.1"},
      {"name":"nginx","version":"1.24.0","type":"library","purl":"pkg:deb/debian/nginx@1.24.0"}]})"));
  a3.on("GET", "/api/v1/agent/sbom", failing());

  auto r = admin("GET", "/security/cra/sbom");
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = json_of(r);
  // Tools that read CycloneDX expect the document at the top level, so this route differs from the
  // others, which wrap their result in data, error and message.
  EXPECT_FALSE(doc.contains("data"));  // the document itself, no envelope
  EXPECT_EQ(text(doc["bomFormat"]), "CycloneDX");
  EXPECT_EQ(text(doc["specVersion"]), "1.5");
  EXPECT_EQ(doc["version"].as_int64(), 1);
  EXPECT_EQ(text(doc["metadata"].at("timestamp")), "2026-12-16T14:03:09Z");
  EXPECT_EQ(boost::json::serialize(doc["metadata"].at("tools")),
            R"([{"vendor":"Brantul IT","name":"zorvik CRA cockpit","version":")" +
                std::string(process::kVersion) + "\"}]");
  EXPECT_EQ(boost::json::serialize(doc["metadata"].at("component")),
            R"({"type":"application","name":"zorvik-tarnwick","version":")" +
                std::string(process::kVersion) + "\"}");
  // Name and version form the key, and the first report of a key fixes its other fields. nginx
  // 1.22.1 therefore stays a "library" without a purl, although web2 supplies both differently,
  // while 1.24.0 is a separate entry. The server list gains a name per occurrence, so the double
  // openssl gives "web1, web1". Entries stand in the order they were first seen.
  EXPECT_EQ(boost::json::serialize(doc["components"]),
            R"([{"type":"library","name":"nginx","version":"1.22.1","properties":[{"name":"zorvik:servers","value":"web1, web2"}]},)"
            R"({"type":"library","name":"openssl","version":"3.0.11","purl":"pkg:deb/debian/openssl@3.0.11","properties":[{"name":"zorvik:servers","value":"web1, web1"}]},)"
            R"({"type":"library","name":"nginx","version":"1.24.0","purl":"pkg:deb/debian/nginx@1.24.0","properties":[{"name":"zorvik:servers","value":"web2"}]}])");
  // The failing third server costs one log entry and its own components; the export still answers
  // 200 with the rest.
  EXPECT_EQ(logs_.with_msg("cra sbom: agent GetSBOM failed").size(), 1u);
}

// Covers both ways to get no components: no server at all, then one server whose port refuses the
// connection. Both must give an empty array and not null.
TEST_F(SecurityTest, SBOMWithoutAnswersHasAnEmptyComponentList) {
  auto r = admin("GET", "/security/cra/sbom");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["components"]), "[]");
  RefusingPort refusing;
  server({.name = "gone", .hostname = "gone.example", .agent_url = refusing.url(),
          .agent_token = "tok", .active = true});
  r = admin("GET", "/security/cra/sbom");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["components"]), "[]");
}

// --- audit and fixes --------------------------------------------------------------------

TEST_F(SecurityTest, AuditWithoutServersGivesThePanelChecks) {
  struct Case {
    std::optional<std::string> min_len, attempts;
    std::string pw_status, pw_message, bf_message;
  };
  // The rows share one settings store, so an empty optional leaves the default only because the
  // first row runs before anything is set. An 8 is accepted but too short, hence the warning. An
  // attempt limit of 0 and a length of 200 are not used as stored; they fall back to 5 and 12.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "pass", "Password minimum length is 12 characters",
       "Login protection active: 5 attempts, 15 min lockout"},
      {"8", "0", "warn", "Password minimum length is 8 — recommend at least 12 characters",
       "Login protection active: 5 attempts, 15 min lockout"},
      {"200", "7", "pass", "Password minimum length is 12 characters",
       "Login protection active: 7 attempts, 15 min lockout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pw_message);
    if (c.min_len) set("password_min_length", *c.min_len);
    if (c.attempts) set("login_max_attempts", *c.attempts);
    auto r = admin("GET", "/security/audit");
    ASSERT_EQ(r.status, 200) << r.body;
    auto data = json_of(r)["data"].as_object();
    EXPECT_EQ(boost::json::serialize(data["servers"]), "[]");
    auto& checks = data["panel_checks"].as_array();
    // The checks are addressed by position below, so their number and order are part of what is
    // tested.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(text(checks[0].at("check")), "password_policy_min_length");
    EXPECT_EQ(text(checks[0].at("status")), c.pw_status);
    EXPECT_EQ(text(checks[0].at("message")), c.pw_message);
    EXPECT_EQ(text(checks[0].at("fix_action")), "password_policy");
    EXPECT_EQ(text(checks[1].at("check")), "brute_force_protection");
    EXPECT_EQ(text(checks[1].at("status")), "pass");
    EXPECT_EQ(text(checks[1].at("message")), c.bf_message);
    EXPECT_EQ(text(checks[1].at("fix_action")), "login_protection");
  }
}

// One server answers and one fails. The audit as a whole must still succeed, with the failure
// shown only in the entry of the server it belongs to.
TEST_F(SecurityTest, AuditKeepsEachServersOwnResult) {
  StandInAgent bad;
  auto ok = agent_server(agent_one_, "web1", "web");
  auto failing_one = agent_server(bad, "web2", "web");
  agent_one_.on("GET", "/api/v1/security/audit",
                data_reply(R"([{"check":"ssh_port","status":"warn","message":"port 22","fix_action":"ssh_port"}])"));
  bad.on("GET", "/api/v1/security/audit", failing());
  auto r = admin("GET", "/security/audit");
  ASSERT_EQ(r.status, 200) << r.body;
  auto servers = json_of(r)["data"].at("servers").as_array();
  ASSERT_EQ(servers.size(), 2u);
  // Compared as a whole string, which also proves that a successful entry carries no "error" key.
  EXPECT_EQ(boost::json::serialize(servers[0]),
            R"({"server_id":)" + std::to_string(ok.id) +
                R"(,"server_name":"web1","checks":[{"check":"ssh_port","status":"warn","message":"port 22","fix_action":"ssh_port"}]})");
  EXPECT_EQ(servers[1].at("server_id").as_int64(), int64_t(failing_one.id));
  // Null, not an empty list: an empty list would read as an audit that ran and found nothing.
  EXPECT_TRUE(servers[1].at("checks").is_null());
  EXPECT_TRUE(text(servers[1].at("error")).starts_with("agent audit: ")) << servers[1];
  EXPECT_EQ(logs_.with_msg("security audit: agent call failed").size(), 1u);
}

TEST_F(SecurityTest, FixesWritePanelSettingsOrAskTheServersAgent) {
  auto web = agent_server(agent_one_, "web1", "web");
  agent_one_.on("POST", "/api/v1/security/fix", {.body = R"({"message":"SSH root login disabled"})"});
  struct Case {
    std::string body, head;
  };
  const std::string sid = std::to_string(web.id);
  // Without a server_id, or with 0, the check must be one of the panel's own; with a server_id it
  // must be one the agent knows. So brute_force_protection is unknown for server 3, and ssh_port
  // is unknown without a server. An empty head marks a body that is refused as malformed, such as
  // an empty check or a negative id.
  const Case cases[] = {
      {R"({"check":"password_policy_min_length"})", "200 null | Passwort-Mindestlänge auf 12 gesetzt"},
      {R"({"check":"brute_force_protection","server_id":0})", "200 null | Brute-Force-Schutz aktiviert"},
      {R"({"check":"brute_force_protection","server_id":3})", "400 unknown_check | Unbekannter Security-Check"},
      {R"({"check":"ssh_port"})", "400 unknown_check | Unbekannter Security-Check"},
      {R"({"check":"rm_rf","server_id":)" + sid + "}", "400 unknown_check | Unbekannter Security-Check"},
      {R"({"check":"ssh_root_login","server_id":)" + sid + "}", "200 null | SSH root login disabled"},
      {R"({"check":""})", ""},
      {R"({"check":"ssh_port","server_id":-1})", ""},
  };
  set("password_min_length", "8");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("POST", "/security/fix", c.body);
    if (c.head.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Anfrage");
    } else {
      EXPECT_EQ(head(r), c.head);
    }
  }
  // The earlier 8 has been replaced by 12, and the brute-force fix has written both the attempt
  // limit and the lockout time.
  EXPECT_EQ(setting("password_min_length"), "12");
  EXPECT_EQ(setting("login_max_attempts"), "5");
  EXPECT_EQ(setting("login_lockout_minutes"), "15");
  auto calls = agent_one_.calls();
  // Of the eight bodies only ssh_root_login with a real server reached the agent. In particular,
  // the unknown name rm_rf was turned away in the panel, although its server exists.
  ASSERT_EQ(calls.size(), 1u);
  // The agent gets only the check; the server_id serves to choose the agent and isn't passed on.
  EXPECT_EQ(calls[0].body, R"({"check":"ssh_root_login"})");

  // The audit now shows the password check as passing.
  auto audit = json_of(admin("GET", "/security/audit"));
  EXPECT_EQ(text(audit["data"].at("panel_checks").at(0).at("status")), "pass");

  // An unknown server and an agent that fails both give 502. Only the message tells them apart, so
  // both texts are checked.
  auto r = admin("POST", "/security/fix", R"({"check":"ssh_root_login","server_id":99})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Agent nicht erreichbar");
  agent_one_.on("POST", "/api/v1/security/fix", failing());
  r = admin("POST", "/security/fix", R"({"check":"ssh_root_login","server_id":)" + sid + "}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Fix fehlgeschlagen");
}

// --- incidents --------------------------------------------------------------------------

TEST_F(SecurityTest, IncidentInputIsCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string body, head;
  };
  // A title of spaces counts as missing, and severities are compared with case, so "High" is
  // refused. The rows with an empty head fail while the body is read, which gives a general
  // message and no specific code.
  const Case cases[] = {
      {R"({"title":"   "})", "400 title_required | Titel ist erforderlich"},
      {R"({"title":"x","severity":"High"})", "400 invalid_severity | Ungültiger Schweregrad"},
      {R"({"title":"x","status":"closed"})", "400 invalid_status | Ungültiger Status"},
      {R"({"title":"x","detected_at":"yesterday"})", ""},
      {"[", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("POST", "/security/incidents", c.body);
    if (c.head.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Eingabe");
    } else {
      EXPECT_EQ(head(r), c.head);
    }
  }
  // A count that fails turns into -1, so a database error can't pass for an empty table.
  EXPECT_EQ(db::count<models::SecurityIncident>(pool()).value_or(-1), 0);
}

TEST_F(SecurityTest, IncidentsAreCreatedUpdatedListedAndDeleted) {
  // The title, component and reference are trimmed, but the description is kept as sent. Severity
  // and status are filled in as medium and open, the detection time comes from the test clock, and
  // the unknown key "extra" is ignored.
  auto r = admin("POST", "/security/incidents",
                 R"({"title":"  Leak  ","description":" raw ","affected_component":" db ",)"
                 R"("reportable":true,"reference":" A-1 ","extra":1})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "OK");
  auto d = o["data"].as_object();
  const uint64_t first = d["id"].as_int64();
  EXPECT_EQ(text(d["title"]), "Leak");
  EXPECT_EQ(text(d["severity"]), "medium");
  EXPECT_EQ(text(d["status"]), "open");
  EXPECT_EQ(text(d["description"]), " raw ");
  EXPECT_EQ(text(d["affected_component"]), "db");
  EXPECT_EQ(text(d["reference"]), "A-1");
  EXPECT_EQ(text(d["detected_at"]), "2026-12-16T14:03:09Z");
  EXPECT_TRUE(d["resolved_at"].is_null());

  // Resolved without a time: now; open with a time keeps it.
  r = admin("POST", "/security/incidents", R"({"title":"b","status":"resolved","detected_at":"2026-12-01T00:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].at("resolved_at")), "2026-12-16T14:03:09Z");
  r = admin("POST", "/security/incidents", R"({"title":"c","resolved_at":"2026-12-02T00:00:00Z","detected_at":"2026-11-01T00:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].at("resolved_at")), "2026-12-02T00:00:00Z");

  // The CRA check counts the one reportable, unreported incident.
  EXPECT_EQ(handlers::incidentRegisterCraCheck(pool()).message,
            "1 meldepflichtiger Vorfall noch nicht an die Behörde gemeldet");

  // Update replaces all but detected_at; an absent reported_at clears it.
  now_ = now_ + 1h;
  // The clock has just moved on an hour to 15:03:09, so a detected_at that still reads 14:03:09
  // was kept and not set anew.
  r = admin("PUT", "/security/incidents/" + std::to_string(first),
            R"({"title":"Leak","reportable":true,"reported_at":"2026-12-16T15:00:00Z","severity":"critical"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].at("detected_at")), "2026-12-16T14:03:09Z");
  EXPECT_EQ(text(json_of(r)["data"].at("description")), "");
  // With reported_at filled in, the incident no longer counts as outstanding.
  EXPECT_EQ(handlers::incidentRegisterCraCheck(pool()).message,
            "Incident-Register geführt — keine offenen Meldepflichten");
  // This body leaves out reported_at and severity. The first becomes null and the second drops
  // from critical back to medium, because an update doesn't merge with the stored row. Clearing
  // reported_at also makes the incident outstanding again, so the check returns to "warn".
  r = admin("PUT", "/security/incidents/" + std::to_string(first),
            R"({"title":"Leak","reportable":true,"status":"resolved"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto upd = json_of(r)["data"].as_object();
  EXPECT_TRUE(upd["reported_at"].is_null());
  EXPECT_EQ(text(upd["severity"]), "medium");
  // Resolving without a time takes the current clock, one hour after the incident was created.
  EXPECT_EQ(text(upd["resolved_at"]), "2026-12-16T15:03:09Z");
  EXPECT_EQ(handlers::incidentRegisterCraCheck(pool()).status, "warn");

  EXPECT_EQ(head(admin("PUT", "/security/incidents/999", R"({"title":"x"})")),
            "404 not_found | Vorfall nicht gefunden");
  // An id that isn't a number gets the same 404 as one that doesn't exist.
  EXPECT_EQ(head(admin("PUT", "/security/incidents/abc", R"({"title":"x"})")),
            "404 not_found | Vorfall nicht gefunden");
  EXPECT_EQ(head(admin("PUT", "/security/incidents/" + std::to_string(first), R"({"title":" "})")),
            "400 title_required | Titel ist erforderlich");

  // Newest detection first.
  auto list = json_of(admin("GET", "/security/incidents"))["data"].as_array();
  // The detection dates are 16 December, 1 December and 1 November. The update of "Leak" has not
  // moved it, as its detection time was kept.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(text(list[0].at("title")), "Leak");
  EXPECT_EQ(text(list[1].at("title")), "b");
  EXPECT_EQ(text(list[2].at("title")), "c");

  EXPECT_EQ(admin("DELETE", "/security/incidents/" + std::to_string(first)).status, 200);
  // Deleting an id that doesn't exist also answers 200. The count of 2 below confirms that just
  // the one real row went.
  EXPECT_EQ(admin("DELETE", "/security/incidents/424242").status, 200);
  EXPECT_EQ(db::count<models::SecurityIncident>(pool()).value_or(-1), 2);
  // An empty register has its own message, distinct from one whose incidents have all been
  // reported.
  ASSERT_TRUE(pool().exec_script("TRUNCATE security_incidents"));
  EXPECT_EQ(handlers::incidentRegisterCraCheck(pool()).message,
            "Incident-Register vorhanden — keine Vorfälle erfasst");
}

// --- security.txt -----------------------------------------------------------------------

TEST(SecurityTxt, ContactsAreNormalised) {
  // A value with a known scheme is left alone, and one without a scheme but with an "@" becomes a
  // mailto address. The scheme is matched with case, so "Mailto:" gets a second prefix. Text with
  // neither, such as "security-team", passes through unchanged apart from trimming.
  const std::pair<std::string, std::string> cases[] = {
      {"  sec@example.com ", "mailto:sec@example.com"},
      {"https://example.com/report", "https://example.com/report"},
      {"tel:+49301234", "tel:+49301234"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"Mailto:a@b.c", "mailto:Mailto:a@b.c"},
      {"security-team", "security-team"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeContact(in), want) << in;
}

TEST(SecurityTxt, TheFileHasItsLinesInOrderAndCalendarMonths) {
  // The half second is there to show that the expiry is written in whole seconds.
  const Time t = *Time::parse_rfc3339("2026-01-31T10:00:00.5Z");
  // An empty contact still produces its line, while the other empty fields leave theirs out.
  auto g = generateSecurityTxt(t, SecurityTxtPolicy{.expires_months = 6,
                                                    .preferred_languages = "de, en"});
  EXPECT_EQ(g.expires, "2026-07-31T10:00:00Z");
  EXPECT_EQ(g.text,
            "# Coordinated vulnerability disclosure — RFC 9116\n# Managed by zorvik Tarnwick\n"
            "Contact: \nExpires: 2026-07-31T10:00:00Z\nPreferred-Languages: de, en\n");
  SecurityTxtPolicy p{.enabled = true, .contact = "a@b.c", .expires_months = 1,
                      .encryption = " https://k ", .policy_url = "https://p",
                      .acknowledgments = "https://a", .preferred_languages = "",
                      .canonical = "https://c/.well-known/security.txt"};
  g = generateSecurityTxt(t, p);
  // One month after 31 January is 31 February, which runs over into March: 2026 has 28 days in
  // February, so the extra three days give 3 March. The date isn't cut back to the end of the
  // month.
  EXPECT_EQ(g.expires, "2026-03-03T10:00:00Z");  // 31 January + 1 month
  EXPECT_EQ(g.text,
            "# Coordinated vulnerability disclosure — RFC 9116\n# Managed by zorvik Tarnwick\n"
            "Contact: mailto:a@b.c\nExpires: 2026-03-03T10:00:00Z\nEncryption: https://k\n"
            "Policy: https://p\nAcknowledgments: https://a\n"
            "Canonical: https://c/.well-known/security.txt\n");
}

TEST(SecurityTxt, TheCraCheckFollowsPublicationAndExpiry) {
  const Time now = *Time::parse_rfc3339("2026-12-16T12:00:00Z");
  struct Case {
    SecurityTxtPolicy p;
    std::string status, message;
  };
  // The conditions build on each other: enabled with a contact, then published, then not expired.
  // Published on 1 July 2026, six months last until 1 January 2027, which is after the test's 16
  // December, so the check passes; three months ended on 1 October, so it warns. An unreadable
  // publication time skips the expiry check and passes.
  const Case cases[] = {
      {{.enabled = false, .contact = "a@b.c"}, "warn",
       "Keine Coordinated-Vulnerability-Disclosure-Policy (security.txt) hinterlegt"},
      {{.enabled = true}, "warn",
       "Keine Coordinated-Vulnerability-Disclosure-Policy (security.txt) hinterlegt"},
      {{.enabled = true, .contact = "a@b.c"}, "warn",
       "Policy konfiguriert, aber noch nicht auf einer Domain veröffentlicht"},
      {{.enabled = true, .contact = "a@b.c", .expires_months = 6, .published_domain = "x.example",
        .published_at = "2026-07-01T00:00:00Z"},
       "pass", "security.txt veröffentlicht auf x.example"},
      {{.enabled = true, .contact = "a@b.c", .expires_months = 3, .published_domain = "x.example",
        .published_at = "2026-07-01T00:00:00Z"},
       "warn", "Veröffentlichte security.txt auf x.example ist abgelaufen — neu veröffentlichen"},
      {{.enabled = true, .contact = "a@b.c", .published_domain = "x.example",
        .published_at = "garbage"},
       "pass", "security.txt veröffentlicht auf x.example"},
  };
  for (const auto& c : cases) {
    auto got = handlers::securityTxtCraCheck(now, c.p);
    EXPECT_EQ(got.check, "security_txt");
    EXPECT_EQ(got.status, c.status) << c.message;
    EXPECT_EQ(got.message, c.message);
  }
}

TEST_F(SecurityTest, SecurityTxtPolicyIsCheckedStoredAndPreviewed) {
  auto r = admin("GET", "/security/cra/security-txt");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json_of(r)["data"].as_object();
  // Nothing has been stored yet, so this shows the defaults: the clock's 16 December 2026 plus six
  // months.
  EXPECT_EQ(text(d["expires"]), "2027-06-16T14:03:09Z");
  EXPECT_EQ(text(d["policy"].at("preferred_languages")), "de, en");
  EXPECT_EQ(d["policy"].at("expires_months").as_int64(), 6);

  struct Case {
    std::string body, head;
  };
  // Each field becomes one line of the published file, so a line break inside a value would add a
  // line of its own, here a second "Expires". The raw strings keep the backslash, and it is the
  // JSON parser that turns the escapes into real control characters. The check applies to a
  // disabled policy too, whereas a contact is required only when it is enabled.
  const Case cases[] = {
      {R"({"enabled":false,"canonical":"https://x\nExpires: never"})",
       "400 invalid_field | Felder dürfen keine Zeilenumbrüche enthalten"},
      {R"({"enabled":false,"policy_url":"https://x\u0007y"})",
       "400 invalid_field | Felder dürfen keine Zeilenumbrüche enthalten"},
      {R"({"enabled":true,"contact":"   "})",
       "400 contact_required | Bei aktiver Policy ist eine Kontakt-Adresse (E-Mail oder URL) erforderlich"},
      {"nope", "400 invalid character 'o' in literal null (expecting 'u') | Ungültige Eingabe"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(admin("PUT", "/security/cra/security-txt", c.body)), c.head);
  // None of the refused bodies may have stored a part of its policy; the switch isn't even set.
  EXPECT_FALSE(setting("securitytxt_enabled"));

  // Both values lie just outside the range of 1 to 12 and are replaced by 6 without an error.
  for (const std::string months : {"0", "13"}) {
    r = admin("PUT", "/security/cra/security-txt",
              R"({"enabled":true,"contact":" sec@example.com ","expires_months":)" + months +
                  R"(,"encryption":" https://k ","published_domain":"evil.example"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(setting("securitytxt_expires_months"), "6");
  }
  EXPECT_EQ(setting("securitytxt_contact"), "sec@example.com");
  EXPECT_EQ(setting("securitytxt_encryption"), "https://k");
  // Saving without the languages stores an empty value and not the default "de, en", which is why
  // the preview below has no Preferred-Languages line.
  EXPECT_EQ(setting("securitytxt_preferred_languages"), "");
  // The body named a published_domain, but a client can't set it here; publishing is what records
  // it.
  EXPECT_FALSE(setting("securitytxt_published_domain"));
  d = json_of(r)["data"].as_object();
  EXPECT_EQ(text(d["preview"]),
            "# Coordinated vulnerability disclosure — RFC 9116\n# Managed by zorvik Tarnwick\n"
            "Contact: mailto:sec@example.com\nExpires: 2027-06-16T14:03:09Z\n"
            "Encryption: https://k\n");
}

// Walks one site through publishing in order: no policy, bad site ids, a failing agent, success,
// and a user name that must be refused. Later steps rely on the settings the earlier ones left
// behind.
TEST_F(SecurityTest, SecurityTxtIsPublishedThroughTheSitesAgent) {
  Hosting h(pool());
  auto web = agent_server(agent_one_, "web1", "web");
  auto cust = h.customer();
  auto sub = h.subscription(cust, h.package({}));
  auto site = h.site(sub, web.id, "shop.example", "web_shop");
  const std::string body = R"({"site_id":)" + std::to_string(site.id) + "}";

  EXPECT_EQ(head(admin("POST", "/security/cra/security-txt/publish", body)),
            "400 not_configured | Bitte zuerst eine aktive Policy mit Kontakt hinterlegen");
  // From here on a policy exists, so the next refusals come from the site_id: missing gives 400,
  // unknown gives 404.
  ASSERT_EQ(admin("PUT", "/security/cra/security-txt", R"({"enabled":true,"contact":"sec@example.com"})").status, 200);
  EXPECT_EQ(admin("POST", "/security/cra/security-txt/publish", "{}").status, 400);
  EXPECT_EQ(head(admin("POST", "/security/cra/security-txt/publish", R"({"site_id":999})")),
            "404 site_not_found | Website nicht gefunden");

  agent_one_.on("POST", "/api/v1/filemanager/security-txt", failing());
  auto r = admin("POST", "/security/cra/security-txt/publish", body);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["error"]), "publish_failed");
  EXPECT_TRUE(text(json_of(r)["message"]).starts_with("security.txt konnte nicht veröffentlicht werden: "));
  // The publication is recorded only after the agent has succeeded. Otherwise the CRA check would
  // report a file that isn't on the site.
  EXPECT_FALSE(setting("securitytxt_published_domain"));

  agent_one_.on("POST", "/api/v1/filemanager/security-txt", {});
  r = admin("POST", "/security/cra/security-txt/publish", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"published_domain":"shop.example","published_at":"2026-12-16T14:03:09Z","url":"https://shop.example/.well-known/security.txt"})");
  auto calls = agent_one_.calls();
  ASSERT_FALSE(calls.empty());
  // The failed attempt may be among the recorded calls as well, so the last one is taken.
  auto sent = boost::json::parse(calls.back().body).as_object();
  EXPECT_EQ(text(sent["username"]), "web_shop");
  EXPECT_EQ(text(sent["doc_root"]), site.document_root);
  // The policy has no canonical address of its own, so the one sent is made from the domain of the
  // chosen site.
  EXPECT_NE(text(sent["content"]).find("Canonical: https://shop.example/.well-known/security.txt\n"),
            std::string::npos);
  EXPECT_EQ(setting("securitytxt_published_domain"), "shop.example");
  // The stored time is what the expiry check counts its months from.
  EXPECT_EQ(setting("securitytxt_published_at"), "2026-12-16T14:03:09Z");
  // The stored policy has no canonical: the preview has none either.
  auto preview = text(json_of(admin("GET", "/security/cra/security-txt"))["data"].at("preview"));
  EXPECT_EQ(preview.find("Canonical"), std::string::npos);

  // A stored user name outside its pattern never reaches the agent.
  const size_t before = agent_one_.calls().size();
  agent_one_.strict();
  // This is an ordinary string, so the name really contains a line break as well as a space. It is
  // written straight to the table to get past the checks of the routes.
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = 'web shop\nroot' WHERE id = $1", {site.id}));
  EXPECT_EQ(admin("POST", "/security/cra/security-txt/publish", body).status, 502);
  // The 502 alone would also fit a failed agent call; the unchanged number of calls proves that
  // the request was stopped in the panel.
  EXPECT_EQ(agent_one_.calls().size(), before);
}

}  // namespace
}  // namespace zorvik::testing
