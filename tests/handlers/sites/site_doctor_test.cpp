// The site doctor: the rules as tables of readings, the score and the
// summaries; the routes against a stand-in agent (diagnosis and its
// history, the customer's view, the fixes) and the sweep with its alerts.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "agent/app_endpoints.h"
#include "agent/site_endpoints.h"
#include "handlers/sites/site_doctor.h"
#include "handlers/sites/site_handler.h"
#include "models/apps.h"
#include "models/hosting.h"
#include "models/security.h"
#include "sites_fixture.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::doctorFacts;
using handlers::doctorFinding;

// The one path the fixture's default agent handler answers with data; it replies 404 to the
// others.
constexpr std::string_view kSignalsPath = "/api/v1/system/site-diagnostics";

// Keeps the order of the findings, so comparing the result also checks the order in which the
// rules report.
std::vector<std::string> codes(const std::vector<doctorFinding>& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.code);
  return out;
}
std::string ev(const doctorFinding& f, const std::string& key) {
  auto it = f.evidence.find(key);
  return it == f.evidence.end() ? "<none>" : it->second.text;
}

// --- the rules as tables ---------------------------------------------------------

TEST(SiteDoctorRules, ServerSignalsThresholds) {
  struct Case {
    std::string_view name;
    agent::SiteDiagnosticsResult d;
    bool admin;
    std::vector<std::string> want;  // codes, then severity of the last one
    std::string last_severity;
  };
  // Builds readings with only the disk fields set; the other signals stay at their defaults and
  // add no finding.
  const auto disk = [](int64_t used, int64_t limit, bool active = true) {
    return agent::SiteDiagnosticsResult{
        .disk_quota_active = active, .disk_used_kb = used, .disk_limit_kb = limit};
  };
  // Disk use warns from 90 % and is critical from 95 %; 8999 of 10000 is still quiet. A limit of 0
  // or an inactive quota switches the check off. Five 5xx errors or three slow requests are
  // needed, and slow requests are shown to the administrator only. A stopped pool counts only if
  // its unit exists. The last case triggers every rule at once and fixes their order; its severity
  // is that of inodes at 90 %.
  const std::vector<Case> cases = {
      {"disk 90 %", disk(9000, 10000), true, {"disk_full"}, "warning"},
      {"disk 95 %", disk(9500, 10000), true, {"disk_full"}, "critical"},
      {"disk 89.99 %", disk(8999, 10000), true, {}, ""},
      {"limit 0", disk(9000, 0), true, {}, ""},
      {"quota off", disk(9900, 10000, false), true, {}, ""},
      {"4 errors", {.http_5xx_count = 4}, true, {}, ""},
      {"5 errors", {.http_5xx_count = 5}, true, {"http_5xx_spike"}, "warning"},
      {"2 slow", {.slowlog_count = 2}, true, {}, ""},
      {"3 slow", {.slowlog_count = 3}, true, {"slow_requests"}, "info"},
      {"3 slow, customer", {.slowlog_count = 3}, false, {}, ""},
      {"unit gone", {.fpm_unit_exists = false, .fpm_active = false}, true, {}, ""},
      {"pool stopped", {.fpm_unit_exists = true, .fpm_active = false}, true, {"fpm_down"}, "critical"},
      {"inodes 96 %", {.disk_quota_active = true, .inode_used = 96, .inode_limit = 100}, true,
       {"inode_full"}, "critical"},
      {"all in order",
       {.fpm_unit_exists = true, .php_fatal_count = 1, .http_5xx_count = 9, .slowlog_count = 5,
        .disk_quota_active = true, .disk_used_kb = 95, .disk_limit_kb = 100, .inode_used = 90,
        .inode_limit = 100},
       true,
       {"fpm_down", "http_5xx_spike", "php_fatal_errors", "slow_requests", "disk_full", "inode_full"},
       "warning"},
  };
  for (const auto& c : cases) {
    std::vector<doctorFinding> out;
    handlers::serverSignalFindings(out, c.d, 7, c.admin);
    EXPECT_EQ(codes(out), c.want) << c.name;
    // back() on an empty vector is undefined, so cases that expect no finding stop at the
    // comparison of codes.
    if (!out.empty()) {
      EXPECT_EQ(out.back().severity, c.last_severity) << c.name;
    }
  }

  std::vector<doctorFinding> out;
  // 9216 of 10240 KB is exactly 90 %, and in the evidence it becomes 9 of 10 MB. The 7 passed in
  // returns as the site_id of the fix.
  handlers::serverSignalFindings(out, disk(9216, 10240), 7, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::encode(out[0]),
            R"({"code":"disk_full","category":"storage","severity":"warning","confidence":1,)"
            R"("customer_visible":true,"evidence":{"limit_mb":10,"percent":90,"used_mb":9},)"
            R"("fix":{"action":"cleanup_logs","params":{"site_id":7}}})");
  out.clear();
  // Without samples the evidence still holds an empty list, and a finding without a fix leaves the
  // "fix" key out.
  handlers::serverSignalFindings(out, {.php_fatal_count = 2, .php_fatal_last = "boom"}, 7, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(json::encode(out[0]),
            R"({"code":"php_fatal_errors","category":"application","severity":"warning",)"
            R"("confidence":0.9,"customer_visible":true,)"
            R"("evidence":{"count":2,"last":"boom","samples":[]}})");
}

// However many certificates are close to expiry, one finding comes out. It names the nearest and
// counts the affected ones.
TEST(SiteDoctorRules, CertificatesNearestExpiryNamesTheFinding) {
  // A fixed time is passed to the rule, so the days left do not depend on when the test runs.
  const Time now = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  const auto in = [&](std::chrono::microseconds d) { return now + d; };
  const auto one = [&](doctorFacts f) {
    std::vector<doctorFinding> out;
    handlers::ruleSSLExpiring(out, f, now);
    return out;
  };
  // 10 and 5 days lie inside the window and 40 days outside, so affected_count is 2. The nearest,
  // at 5 days, gives the domain, the critical severity and the domain id in the fix.
  auto out = one({.certs = {{3, "ten.example", in(24h * 10)},
                            {4, "five.example", in(24h * 5)},
                            {5, "far.example", in(24h * 40)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].severity, "critical");
  EXPECT_EQ(ev(out[0], "domain"), R"("five.example")");
  EXPECT_EQ(ev(out[0], "days_left"), "5");
  EXPECT_EQ(ev(out[0], "affected_count"), "2");
  EXPECT_EQ(json::encode(*out[0].fix),
            R"({"action":"reissue_ssl","params":{"domain":"five.example","domain_id":4}})");

  // 13 days and 23 hours count as 13: part days are cut off, not rounded up.
  out = one({.certs = {{1, "a.example", in(24h * 13 + 23h)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ev(out[0], "days_left"), "13");
  EXPECT_EQ(out[0].severity, "warning");

  // An expired certificate is still reported, with negative days.
  out = one({.certs = {{1, "gone.example", in(-24h * 3)}}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ev(out[0], "days_left"), "-3");
  EXPECT_EQ(out[0].severity, "critical");

  // The window is open at its far end: exactly 14 days left gives no finding.
  EXPECT_TRUE(one({.certs = {{1, "a.example", in(24h * 14)}}}).empty());
  // A tie keeps the first one read.
  out = one({.certs = {{1, "first.example", in(24h * 2)}, {2, "second.example", in(24h * 2)}}});
  EXPECT_EQ(ev(out[0], "domain"), R"("first.example")");
}

TEST(SiteDoctorRules, WordPressMalwareAndContainer) {
  std::vector<doctorFinding> out;
  // The first installation has both vulnerabilities and updates but yields only wp_vulnerable. The
  // third has neither and yields nothing. Findings are made per installation, so the same code can
  // occur twice.
  handlers::ruleWordPress(out, {.wordpress = {{.id = 1, .wp_path = "/", .vulnerability_count = 2,
                                               .plugin_updates = 4},
                                              {.id = 2, .wp_path = "/blog", .theme_updates = 1},
                                              {.id = 3, .wp_path = "/shop"},
                                              {.id = 4, .wp_path = "/x", .vulnerability_count = 1}}});
  EXPECT_EQ(codes(out), (std::vector<std::string>{"wp_vulnerable", "wp_updates_available",
                                                  "wp_vulnerable"}));
  // The joined codes are sorted and keep duplicates, while the findings themselves stay in reading
  // order.
  EXPECT_EQ(handlers::findingCodes(out), "wp_updates_available,wp_vulnerable,wp_vulnerable");
  EXPECT_EQ(json::encode(*out[1].fix),
            R"({"action":"wp_update","params":{"installation_id":2,"wp_path":"/blog"}})");

  out.clear();
  handlers::ruleMalware(out, 9, {.active_malware = 0});
  EXPECT_TRUE(out.empty());
  handlers::ruleMalware(out, 9, {.active_malware = 3});
  ASSERT_EQ(out.size(), 1u);
  // "destructive" appears only on this kind of fix; the other fixes checked here leave the key
  // out. The fix route asks for confirmation before it carries out this action.
  EXPECT_EQ(json::encode(*out[0].fix),
            R"({"action":"quarantine_malware","destructive":true,"params":{"count":3,"site_id":9}})");

  struct Case {
    agent::ContainerStatusInfo st;
    std::string want;  // empty: nothing
  };
  // The health text is compared without regard to case. A container that is still starting is no
  // problem, and one that does not exist is told apart from one that has stopped.
  const std::vector<Case> cases = {
      {{.exists = false}, "container_down"},
      {{.exists = true, .status = "running", .health = "UnHealthy"}, "container_unhealthy"},
      {{.exists = true, .status = "running", .health = "UNHEALTHY"}, "container_unhealthy"},
      {{.exists = true, .status = "running", .health = "starting"}, ""},
      {{.exists = true, .status = "exited"}, "container_stopped"},
  };
  for (const auto& c : cases) {
    out.clear();
    handlers::containerFindings(out, c.st, 9, "nginx:latest");
    EXPECT_EQ(out.empty() ? "" : out[0].code, c.want) << c.st.status << " " << c.st.health;
    // The states exclude one another, so a container never gets two findings here.
    EXPECT_LE(out.size(), 1u);
  }
  out.clear();
  handlers::containerFindings(out, {.exists = true, .status = "exited"}, 9, "nginx:latest");
  EXPECT_EQ(ev(out[0], "status"), R"("exited")");
  EXPECT_EQ(ev(out[0], "image"), R"("nginx:latest")");
}

TEST(SiteDoctorRules, ThrottleFixOnlyForTheAdministrator) {
  // Both resources are throttled in these readings, yet one finding results and it names memory,
  // the one that takes precedence. CPU is named only when memory is not throttled, as the copy
  // further down shows.
  const agent::SliceMetrics m{.available = true, .memory_max_mb = 512, .memory_percent = 97.5,
                              .cpu_quota_pct = 100, .cpu_throttled = true,
                              .memory_throttled = true};
  std::vector<doctorFinding> admin, customer, none;
  handlers::throttleFindings(admin, m, 4, true);
  handlers::throttleFindings(customer, m, 4, false);
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(json::encode(admin[0].evidence),
            R"({"cpu_quota_pct":100,"cpu_throttled":true,"memory_max_mb":512,)"
            R"("memory_percent":97.5,"memory_throttle":true,"resource":"memory"})");
  EXPECT_EQ(json::encode(*admin[0].fix),
            R"({"action":"raise_limit","params":{"resource":"memory","site_id":4}})");
  ASSERT_EQ(customer.size(), 1u);
  // A customer is told about the throttling but is not offered the raised limit. The key is
  // missing from the JSON altogether, not set to null.
  EXPECT_FALSE(customer[0].fix);
  EXPECT_EQ(json::encode(customer[0]).find("\"fix\""), std::string::npos);
  // With metrics marked unavailable the flags are ignored, even a set one.
  handlers::throttleFindings(none, {.available = false, .cpu_throttled = true}, 4, true);
  handlers::throttleFindings(none, {.available = true}, 4, true);
  EXPECT_TRUE(none.empty());
  auto cpu = m;
  cpu.memory_throttled = false;
  handlers::throttleFindings(none, cpu, 4, true);
  EXPECT_EQ(ev(none[0], "resource"), R"("cpu")");
}

TEST(SiteDoctorRules, ScoreCodesAndTitles) {
  const auto f = [](std::string code, std::string sev) {
    return doctorFinding{.code = std::move(code), .severity = std::move(sev)};
  };
  // An info costs 5 points, a warning 15 and a critical 35: 100 - 5 - 15 - 35 = 45. Three
  // criticals would come to -5, so the score stops at 0.
  EXPECT_EQ(handlers::healthScore({}), 100);
  EXPECT_EQ(handlers::healthScore({f("a", "info"), f("b", "warning"), f("c", "critical")}), 45);
  EXPECT_EQ(handlers::healthScore({f("a", "critical"), f("b", "critical"), f("c", "critical")}), 0);
  EXPECT_EQ(handlers::findingCodes({}), "");
  // The sort goes by byte value, which puts the capital Z before the lower-case codes.
  EXPECT_EQ(handlers::findingCodes({f("fpm_down", ""), f("disk_full", ""), f("Z", "")}),
            "Z,disk_full,fpm_down");
  EXPECT_EQ(handlers::findingTitle("fpm_down").value_or(""), "PHP-Dienst gestoppt");
  // Codes without a title have no name to show. The sweep test relies on this: its readings
  // include slow requests, but the logged issues do not list them.
  EXPECT_FALSE(handlers::findingTitle("slow_requests"));
  EXPECT_FALSE(handlers::findingTitle("wp_updates_available"));

  // 100 - 15 - 5 - 15 = 65. The summary takes the worst severity present, here "warning", and
  // gives "ok" when there is no finding.
  auto s = handlers::summarizeFindings(5, {f("a", "warning"), f("b", "info"), f("c", "warning")});
  EXPECT_EQ(json::encode(s), R"({"site_id":5,"health_score":65,"severity":"warning","count":3})");
  EXPECT_EQ(json::encode(handlers::summarizeFindings(6, {})),
            R"({"site_id":6,"health_score":100,"severity":"ok","count":0})");
}

TEST(SiteDoctorRules, IDList) {
  // Spaces around an id are trimmed. Empty parts, zero, negative numbers and anything not wholly
  // numeric are dropped without an error; order and duplicates stay.
  EXPECT_EQ(handlers::parseIDList(""), std::vector<uint64_t>{});
  EXPECT_EQ(handlers::parseIDList(" 3 , x, 0,7,3,,-1, 12a, 9"),
            (std::vector<uint64_t>{3, 7, 3, 9}));
  // A list of 150 ids is cut to its first 100, which bounds the work one request can ask for.
  std::string many;
  for (int i = 1; i <= 150; ++i) many += std::to_string(i) + ",";
  auto ids = handlers::parseIDList(many);
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.back(), 100u);
}

TEST(SiteDoctorRules, FleetHealthFigures) {
  using handlers::fleetSite;
  const auto site = [](uint64_t id, int64_t score, std::string sev, int64_t count) {
    return fleetSite{.domain = "s" + std::to_string(id) + ".example",
                     .summary = {.site_id = id, .health_score = score, .severity = std::move(sev),
                                 .count = count}};
  };
  // An empty fleet averages 100, so no division by zero takes place and it reads as healthy.
  EXPECT_EQ(json::encode(handlers::buildFleetHealth({})),
            R"({"total":0,"ok":0,"info":0,"warning":0,"critical":0,"avg_score":100,"problems":[]})");
  // (100 + 85 + 50) / 3 is 78.33 and comes out as 78.
  auto r = handlers::buildFleetHealth(
      {site(1, 100, "ok", 0), site(2, 85, "warning", 1), site(3, 50, "info", 10)});
  EXPECT_EQ(r.avg_score, 78);
  EXPECT_EQ(r.ok + r.info + r.warning + r.critical, 3);

  // 61 problem sites against a list of 50. Sites 61 and 30 move to the front, 1 to 29 follow at
  // indexes 2 to 30, and from index 31 on the index equals the id again. The counters still cover
  // all 61.
  std::vector<fleetSite> sixty;
  for (uint64_t i = 1; i <= 60; ++i) sixty.push_back(site(i, 85, "warning", i == 30 ? 5 : 1));
  sixty.push_back(site(61, 65, "critical", 1));
  r = handlers::buildFleetHealth(sixty);
  ASSERT_EQ(r.problems.size(), 50u);
  EXPECT_EQ(r.problems[0].site_id, 61u);  // critical first
  EXPECT_EQ(r.problems[1].site_id, 30u);  // then more findings
  EXPECT_EQ(r.problems[2].site_id, 1u);   // then read order
  EXPECT_EQ(r.problems[49].site_id, 49u);
  EXPECT_EQ(r.warning, 60);
  EXPECT_EQ(r.critical, 1);
}

// --- the routes and the sweep against a stand-in agent ------------------------------

// What the sweep raises.
struct Alerts : Raised {
  struct Alert {
    std::string event;
    // 0 stands for an alert raised without a customer.
    uint64_t customer = 0;
    std::string language;
    std::map<std::string, std::string> vars;
  };
  std::vector<Alert> alerts;
  // The lock lets alerts arrive from another thread than the one that reads them.
  void Notify(std::string_view event, std::optional<uint64_t> customer, std::string_view language,
              const std::map<std::string, std::string>& vars) override {
    std::lock_guard lock(mu);
    alerts.push_back({std::string(event), customer.value_or(0), std::string(language), vars});
  }
  // Hands over the alerts and empties the list, so each check sees just those raised since the one
  // before.
  std::vector<Alert> taken() {
    std::lock_guard lock(mu);
    return std::exchange(alerts, {});
  }
};

class SiteDoctorTest : public SitesTest {
 protected:
  // The clock reads now_ on each call, so it stands still unless a test changes the member.
  SiteDoctorTest() { clock_.wall = [this] { return now_; }; }
  void configure(config::Config& cfg) override {
    // Set before the base configures the services, so that they are built with the recorder in
    // place.
    raised_ = alerts_;
    SitesTest::configure(cfg);
  }
  void SetUp() override {
    SitesTest::SetUp();
    // Restarting the ids matters as well as emptying the tables: the summaries test refers to its
    // first WordPress installation as id 1.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE site_diagnoses, malware_findings, malware_scans, wordpress_installations "
        "RESTART IDENTITY CASCADE"));
    // The agent answers the signals by the Linux user in the body.
    agent_.handle([this](const AgentCall& call) -> AgentReply {
      if (call.path != kSignalsPath) return {.status = 404, .body = R"({"error":"no route"})"};
      auto user = std::string(boost::json::parse(call.body).at("username").as_string());
      std::lock_guard lock(mu_);
      auto it = signals_.find(user);
      // A site whose readings were not set gets an agent error, and its diagnosis then rests on
      // the database alone.
      if (it == signals_.end()) return {.status = 500, .body = R"({"error":"no such user"})"};
      return {.body = "{\"data\":" + it->second + "}"};
    });
    o_ = owner();
  }
  // May be called between requests to change what the agent reports next. The data is inserted
  // unchanged as the value of "data", so it must be valid JSON; "null" stands for no readings.
  void signals_for(std::string user, std::string data) {
    std::lock_guard lock(mu_);
    signals_[std::move(user)] = std::move(data);
  }
  // Sorted by id, so front() is the oldest stored row and back() the newest.
  std::vector<models::SiteDiagnosis> diagnoses(uint64_t site_id) {
    auto rows = db::list(pool(), db::Query<models::SiteDiagnosis>()
                                     .where_eq(&models::SiteDiagnosis::site_id, site_id)
                                     .order_by(&models::SiteDiagnosis::id));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<models::SiteDiagnosis>{};
  }
  void stored_diagnosis(uint64_t site_id, int64_t score, std::string codes,
                        std::string trigger = "auto") {
    models::SiteDiagnosis d{.site_id = site_id, .health_score = score, .trigger = trigger,
                            .codes = std::move(codes), .findings = "[]"};
    auto st = db::insert(pool(), d);
    ASSERT_TRUE(st) << st.error().message();
  }
  // A finding refers to its scan, so the scan is inserted first and its new id is used. Returns
  // the id of the finding.
  uint64_t malware(uint64_t site_id, std::string path, std::string status = "active") {
    models::MalwareScan scan{.site_id = site_id, .status = "completed"};
    EXPECT_TRUE(db::insert(pool(), scan));
    models::MalwareFinding f{.scan_id = scan.id, .file_path = std::move(path),
                             .status = std::move(status)};
    EXPECT_TRUE(db::insert(pool(), f));
    return f.id;
  }
  // With staging_of set, the row is a staging copy of that installation.
  void wordpress(const Site& s, int64_t vulns, int64_t plugin_updates, std::string path = "/",
                 std::optional<uint64_t> staging_of = std::nullopt) {
    models::WordPressInstallation wp{.site_id = s.id, .subscription_id = s.subscription_id,
                                     .customer_id = s.customer_id, .wp_path = std::move(path),
                                     .plugin_updates = plugin_updates,
                                     .vulnerability_count = vulns, .status = "active",
                                     .staging_of_id = staging_of};
    auto st = db::insert(pool(), wp);
    ASSERT_TRUE(st) << st.error().message();
  }
  int64_t audits() { return scalar("SELECT count(*) FROM audit_logs WHERE action = 'site_doctor_fix'"); }
  // Certificate calls are left out, so that they cannot disturb a comparison of the number of
  // calls before and after a step.
  std::vector<AgentCall> doctor_calls() {
    std::vector<AgentCall> out;
    for (auto& c : ApiTest::calls(agent_))
      if (!c.path.starts_with("/api/v1/ssl")) out.push_back(c);
    return out;
  }
  // Built on first use and then kept, so that a test that calls it twice, such as the one with
  // overlapping sweeps, works on the same handler.
  handlers::SiteHandler& handler() {
    if (!handler_) handler_ = std::make_shared<handlers::SiteHandler>(services_);
    return *handler_;
  }

  // A stopped pool (35), a disk at 93 % (15) and four slow requests (5) give an administrator a
  // score of 45. Several tests depend on these numbers.
  static constexpr std::string_view kStopped =
      R"({"fpm_unit_exists":true,"fpm_active":false,"disk_quota_active":true,)"
      R"("disk_used_kb":9300,"disk_limit_kb":10000,"slowlog_count":4,"slowlog_last":"/index.php"})";

  Time now_ = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  std::shared_ptr<Alerts> alerts_ = std::make_shared<Alerts>();
  std::shared_ptr<handlers::SiteHandler> handler_;
  Owner o_;
  // Guards signals_, which the agent's handler reads while a test may be writing it.
  std::mutex mu_;
  std::map<std::string, std::string> signals_;
};

// Follows one site through three diagnoses: the first stores a row, an equal one stores nothing, a
// changed one stores a second row.
TEST_F(SiteDoctorTest, AdminDiagnosisStoresOnlyChanges) {
  Site s = stored_site(o_, "shop.example", "u_shop");
  signals_for("u_shop", std::string(kStopped));

  auto r = admin("GET", "/sites/" + std::to_string(s.id) + "/doctor");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  // fpm_down (critical), slow_requests (info), disk_full (warning at 93 %).
  EXPECT_EQ(data["health_score"].as_int64(), 45);
  // The key is absent on a first diagnosis, since no earlier row exists to compare with.
  EXPECT_FALSE(data.contains("previous_score"));
  EXPECT_EQ(text(data["domain"]), "shop.example");
  // Exact equality is possible because the fixture's clock does not move.
  EXPECT_EQ(text(data["checked_at"]), now_.rfc3339());
  std::vector<std::string> got;
  for (auto& f : data["findings"].as_array()) got.emplace_back(f.at("code").as_string());
  EXPECT_EQ(got, (std::vector<std::string>{"fpm_down", "slow_requests", "disk_full"}));
  auto signals = calls("POST", std::string(kSignalsPath));
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(boost::json::parse(signals[0].body),
            boost::json::parse(R"({"username":"u_shop","domain":"shop.example"})"));

  auto rows = diagnoses(s.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trigger, "manual");
  // The stored codes are sorted, unlike the findings in the answer, so two diagnoses can be
  // compared whatever the order of their findings.
  EXPECT_EQ(rows[0].codes, "disk_full,fpm_down,slow_requests");
  EXPECT_EQ(rows[0].finding_count, 3);
  EXPECT_EQ(boost::json::parse(rows[0].findings).as_array().size(), 3u);

  // The same result again stores nothing and names the previous score.
  data = json_of(admin("GET", "/sites/" + std::to_string(s.id) + "/doctor"))["data"].as_object();
  EXPECT_EQ(data["previous_score"].as_int64(), 45);
  EXPECT_EQ(diagnoses(s.id).size(), 1u);

  // The agent gone: only the database's findings, and a row for the change.
  signals_for("u_shop", "null");
  malware(s.id, "/home/u_shop/x.php");
  data = json_of(admin("GET", "/sites/" + std::to_string(s.id) + "/doctor"))["data"].as_object();
  // A malware finding is critical: 100 - 35 = 65. The pool and disk problems are gone along with
  // the readings.
  EXPECT_EQ(data["health_score"].as_int64(), 65);
  EXPECT_EQ(data["previous_score"].as_int64(), 45);
  EXPECT_EQ(diagnoses(s.id).size(), 2u);
  EXPECT_EQ(diagnoses(s.id).back().codes, "malware_found");

  // On this route a malformed id gets the same 404 as an unknown one.
  for (std::string path : {"/sites/999/doctor", "/sites/abc/doctor"})
    expect_fail(admin("GET", path), 404, "not_found", "Site nicht gefunden");
}

TEST_F(SiteDoctorTest, HistoryKeepsFiftyAndShowsTheNewestThirty) {
  Site s = stored_site(o_, "h.example", "u_h");
  // Scores 0 to 49 number the rows, so that a later check can tell which ones were dropped.
  for (int i = 0; i < 50; ++i) stored_diagnosis(s.id, i, "x" + std::to_string(i));
  // The 51st row pushes out the one with score 0. A diagnosis without findings is stored too, with
  // empty codes.
  ASSERT_TRUE(handler().persistDiagnosis(s.id, {}, 100, "auto"));
  auto rows = diagnoses(s.id);
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().health_score, 1);  // the oldest went
  EXPECT_EQ(rows.back().codes, "");

  auto r = admin("GET", "/sites/" + std::to_string(s.id) + "/doctor/history");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = json_of(r)["data"].as_array();
  ASSERT_EQ(items.size(), 30u);
  // The list runs from old to new. The newest 30 are the row with 100 and the 29 before it, with
  // scores 21 to 49.
  EXPECT_EQ(items.front().at("health_score").as_int64(), 21);
  auto last = items.back().as_object();
  EXPECT_EQ(last["health_score"].as_int64(), 100);
  EXPECT_EQ(last["finding_count"].as_int64(), 0);
  EXPECT_EQ(text(last["trigger"]), "auto");
  // RFC 3339 in whole seconds, UTC.
  const std::string at = text(last["created_at"]);
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_TRUE(at.ends_with("Z")) << at;
  EXPECT_TRUE(Time::parse_rfc3339(at)) << at;
  // For an administrator an unknown site simply has an empty history. A customer gets a 404 for a
  // site that is not their own.
  EXPECT_EQ(admin("GET", "/sites/777/doctor/history").body,
            R"({"data":[],"error":null,"message":"OK"})");
  EXPECT_EQ(as(o_.auth, "GET", "/sites/" + std::to_string(s.id) + "/doctor/history").status, 200);
  auto other = owner();
  expect_fail(as(other.auth, "GET", "/sites/" + std::to_string(s.id) + "/doctor/history"), 404,
              "not_found", "Website nicht gefunden");
}

TEST_F(SiteDoctorTest, CustomerViewHidesAdminFindingsAndStoresNothing) {
  Site s = stored_site(o_, "c.example", "u_c");
  signals_for("u_c", std::string(kStopped));
  // The slice is throttled on memory, which adds a warning ahead of the findings from the signals.
  agent_.on("GET", "/api/v1/customers/u_c/slice-metrics",
            {.body = R"({"available":true,"memory_max_mb":256,"memory_percent":99,)"
                     R"("cpu_quota_pct":50,"cpu_throttled":false,"memory_throttled":true})"});
  auto r = as(o_.auth, "GET", "/sites/" + std::to_string(s.id) + "/doctor");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  std::vector<std::string> got;
  for (auto& f : data["findings"].as_array()) got.emplace_back(f.at("code").as_string());
  // slow_requests is missing although four were reported, and it does not lower the score either:
  // the customer's score counts only what the customer can see.
  EXPECT_EQ(got, (std::vector<std::string>{"resource_throttled", "fpm_down", "disk_full"}));
  EXPECT_FALSE(data["findings"].as_array()[0].as_object().contains("fix"));
  EXPECT_EQ(data["health_score"].as_int64(), 35);  // 100 - 15 - 35 - 15
  EXPECT_FALSE(data.contains("previous_score"));
  // A customer's look leaves no row behind, so it cannot change what the next sweep takes as
  // already known.
  EXPECT_TRUE(diagnoses(s.id).empty());

  auto other = owner();
  expect_fail(as(other.auth, "GET", "/sites/" + std::to_string(s.id) + "/doctor"), 404,
              "not_found", "Website nicht gefunden");
  // A login without a customer row gets the shared lookup's answer.
  expect_fail(as(auth_, "GET", "/sites/" + std::to_string(s.id) + "/doctor"), 404,
              "customer profile not found", "Kein Kundenprofil gefunden");
}

// Each request here has to fail or stop for confirmation, with no agent call and no audit entry by
// the end.
TEST_F(SiteDoctorTest, FixesRefuseBeforeTheyTouchAnything) {
  Site php = stored_site(o_, "php.example", "u_php");
  const std::string fix = "/sites/" + std::to_string(php.id) + "/doctor/fix";
  // Written with plain SQL to get a site whose Linux user is empty.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) VALUES ($1, $2, $3, '', 'nouser.example', "
      "'x', true, now(), now())",
      {o_.sub.id, o_.customer.id, web_.id}));
  auto nouser = db::first(pool(), db::Query<Site>().where_eq(&Site::domain, "nouser.example"));
  ASSERT_TRUE(nouser);
  // Counted after the sites are set up, so calls made by the set-up do not matter.
  const size_t before = doctor_calls().size();

  expect_fail(admin("POST", fix, R"({"action":"container_restart"})"), 400, "not_a_container",
              "Diese Website ist kein Container");
  expect_fail(admin("POST", "/sites/" + std::to_string(nouser->id) + "/doctor/fix",
                    R"({"action":"cleanup_logs"})"),
              400, "no_linux_user", "Site hat keinen Linux-User");
  // wp_update and raise_limit are named as fixes in findings, but this route does not carry them
  // out. Action names are matched with their case.
  for (std::string body : {R"({"action":"wp_update"})", R"({"action":"Restart_Pool"})",
                           R"({"action":"raise_limit"})"})
    expect_fail(admin("POST", fix, body), 400, "unsupported_action", "Aktion nicht unterstützt");
  // A missing, empty or non-string action is an invalid body, a different answer from an action
  // that is not supported.
  for (std::string body : {"", R"({"confirm":true})", R"({"action":""})", R"({"action":5})"})
    expect_fail(admin("POST", fix, body), 400, "invalid_body", "Ungültige Anfrage");
  malware(php.id, "/var/www/customers/u_php/evil.php");
  // Without "confirm" the route answers with a question in place of an error, and the finding
  // stays active.
  auto r = as(o_.auth, "POST", fix, R"({"action":"quarantine_malware"})");
  EXPECT_EQ(r.body, R"({"data":{"requires_confirmation":true,"action":"quarantine_malware"},)"
                    R"("error":null,"message":"Bestätigung erforderlich"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM malware_findings WHERE status = 'active'"), 1);
  auto other = owner();
  expect_fail(as(other.auth, "POST", fix, R"({"action":"restart_pool"})"), 404, "not_found",
              "Website nicht gefunden");

  EXPECT_EQ(doctor_calls().size(), before);
  EXPECT_EQ(audits(), 0);
}

// Walks through the fixes on one site. The audit count grows by one for each action carried out
// and not for one the agent refused.
TEST_F(SiteDoctorTest, FixesCallTheAgentAndWriteTheAudit) {
  Site s = stored_site(o_, "fix.example", "u_fix");
  const std::string fix = "/sites/" + std::to_string(s.id) + "/doctor/fix";
  // The freed_kb value reaches the caller unchanged.
  agent_.on("POST", "/api/v1/system/cleanup-site-logs", {.body = R"({"data":{"freed_kb":2048}})"});
  EXPECT_EQ(admin("POST", fix, R"({"action":"cleanup_logs"})").body,
            R"({"data":{"action":"cleanup_logs","freed_kb":2048},"error":null,"message":"OK"})");
  auto logs = calls("POST", "/api/v1/system/cleanup-site-logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(boost::json::parse(logs[0].body), boost::json::parse(R"({"username":"u_fix"})"));
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'site_doctor_fix' AND "
                   "resource_type = 'site' AND resource_id = $1 AND resource_name = 'fix.example' "
                   "AND details = 'cleanup_logs'",
                   {s.id}),
            1);

  agent_.on("POST", "/api/v1/phpfpm/restart-user", {.status = 500, .body = R"({"error":"busy"})"});
  auto r = as(o_.auth, "POST", fix, R"({"action":"restart_pool"})");
  // The agent's 500 becomes a 502. The agent's own text goes into "error" and a fixed sentence
  // into "message".
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_NE(text(json_of(r)["error"]).find("busy"), std::string::npos) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "PHP-Pool konnte nicht neu gestartet werden");
  EXPECT_EQ(audits(), 1);

  // The answer says "async", and the audit entry is already there when it returns.
  EXPECT_EQ(admin("POST", fix, R"({"action":"reissue_ssl"})").body,
            R"({"data":{"action":"reissue_ssl","async":true},"error":null,"message":"OK"})");
  EXPECT_EQ(audits(), 2);

  // Quarantine: one file moved, one refused by the agent, one path refused
  // here; only the moved one changes its row.
  const auto good = malware(s.id, "/var/www/customers/u_fix/a.php");
  const auto bad = malware(s.id, "/var/www/customers/u_fix/b.php");
  // It starts in the site's directory but leads out of it through "..". It is counted as failed
  // and never sent to the agent.
  const auto climbing = malware(s.id, "/var/www/customers/u_fix/../../etc/passwd");
  // Already quarantined, so it appears in neither count.
  malware(s.id, "/var/www/customers/u_fix/old.php", "quarantined");
  // Tells the files apart by the request body: b.php fails, other calls succeed.
  agent_.handle([](const AgentCall& call) -> AgentReply {
    if (call.body.find("b.php") != std::string::npos)
      return {.status = 500, .body = R"({"error":"locked"})"};
    return {};
  });
  r = as(o_.auth, "POST", fix, R"({"action":"quarantine_malware","confirm":true})");
  EXPECT_EQ(r.body, R"({"data":{"action":"quarantine_malware","quarantined":1,"failed":2},)"
                    R"("error":null,"message":"OK"})");
  // Two calls for three active findings: the path that climbs out was refused before any call.
  EXPECT_EQ(calls("POST", "/api/v1/sites/u_fix/malware-scan/quarantine").size(), 2u);
  auto status = [&](uint64_t id) {
    auto f = db::find<models::MalwareFinding>(pool(), id);
    EXPECT_TRUE(f);
    return f ? f->status : std::string();
  };
  EXPECT_EQ(status(good), "quarantined");
  EXPECT_EQ(status(bad), "active");
  EXPECT_EQ(status(climbing), "active");
  // One entry for the whole action, although two of the three files failed.
  EXPECT_EQ(audits(), 3);

  // Container sites restart through the container control.
  ASSERT_TRUE(pool().exec("UPDATE sites SET app_type = 'container', app_command = 'img' WHERE id = $1",
                          {s.id}));
  // Works only because the site was just turned into a container; for a PHP site the same action
  // is refused as not_a_container.
  EXPECT_EQ(admin("POST", fix, R"({"action":"container_restart"})").status, 200);
  auto ctl = calls("POST", "/api/v1/sites/u_fix/container/control");
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(boost::json::parse(ctl[0].body), boost::json::parse(R"({"action":"restart"})"));

  // With nothing left to quarantine the answer counts nothing.
  ASSERT_TRUE(pool().exec("UPDATE malware_findings SET status = 'ignored'"));
  // Confirming with no active finding succeeds with zeros and is not an error.
  EXPECT_EQ(json_of(admin("POST", fix, R"({"action":"quarantine_malware","confirm":true})"))["data"],
            boost::json::parse(R"({"action":"quarantine_malware","quarantined":0,"failed":0})"));
}

TEST_F(SiteDoctorTest, FixWithoutAnAgent) {
  RefusingPort refusing;
  auto down = server({.name = "down", .hostname = "down.example", .agent_url = refusing.url(),
                      .agent_token = "tok", .active = false});
  Site s = stored_site(o_, "down.example", "u_down");
  // Moves the site to a server whose agent cannot be reached, so only the path to the agent
  // differs from the other tests.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = $2", {down.id, s.id}));
  expect_fail(admin("POST", "/sites/" + std::to_string(s.id) + "/doctor/fix",
                    R"({"action":"restart_pool"})"),
              502, "agent_unreachable", "Agent nicht erreichbar");
  // No audit entry is written for a fix that did not reach the agent.
  EXPECT_EQ(audits(), 0);
  // A diagnosis still answers, from the database alone.
  auto r = admin("GET", "/sites/" + std::to_string(s.id) + "/doctor");
  ASSERT_EQ(r.status, 200) << r.body;
  // No readings and no findings in the database leave the full 100; an unreachable agent is not
  // itself a finding.
  EXPECT_EQ(json_of(r)["data"].as_object()["health_score"].as_int64(), 100);
}

TEST_F(SiteDoctorTest, SummariesReadTheDatabaseOnly) {
  Site a = stored_site(o_, "a.example", "u_a");
  Site b = stored_site(o_, "b.example", "u_b");
  Site c = stored_site(o_, "c.example", "u_c");
  signals_for("u_a", std::string(kStopped));  // never asked here
  // Two infected files on one site make a single finding, so the count for this site is 1 and its
  // score 65.
  malware(b.id, "/home/u_b/x.php");
  malware(b.id, "/home/u_b/y.php");
  // Pending updates cost 5 and the certificate with 10 days left costs 15, hence 80 with two
  // findings.
  wordpress(c, 0, 3);
  wordpress(c, 5, 0, "/staging", 1);  // a staging copy does not count
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (customer_id, subscription_id, site_id, name, status, created_at, "
      "updated_at) VALUES ($1, $2, $3, 'c.example', 'active', now(), now())",
      {o_.customer.id, o_.sub.id, c.id}));
  // The certificate is tied to the site only by its name, through the row in domains inserted just
  // before.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, expires_at, "
      "obtained_at, created_at, updated_at) VALUES ('c.example', 'letsencrypt', '/c', '/k', $1, "
      "now(), now(), now())",
      {now_ + Time::Micros(24h * 10)}));
  auto other = owner();
  Site foreign = stored_site(other, "f.example", "u_f");
  malware(foreign.id, "/home/u_f/z.php");
  const size_t before = doctor_calls().size();

  // The ids are out of order, with a space, a word and an unknown id among them. The answer is
  // ordered by id and leaves out what does not exist.
  const std::string ids = std::to_string(c.id) + ",%20" + std::to_string(a.id) + ",x," +
                          std::to_string(b.id) + "," + std::to_string(foreign.id) + ",999";
  auto r = admin("GET", "/sites/doctor-summary?ids=" + ids);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"],
            boost::json::parse(
                "[{\"site_id\":" + std::to_string(a.id) +
                ",\"health_score\":100,\"severity\":\"ok\",\"count\":0},"
                "{\"site_id\":" + std::to_string(b.id) +
                ",\"health_score\":65,\"severity\":\"critical\",\"count\":1},"
                "{\"site_id\":" + std::to_string(c.id) +
                ",\"health_score\":80,\"severity\":\"warning\",\"count\":2},"
                "{\"site_id\":" + std::to_string(foreign.id) +
                ",\"health_score\":65,\"severity\":\"critical\",\"count\":1}]"));
  // The other customer's site is dropped from the answer silently; the request does not fail.
  auto mine = json_of(as(o_.auth, "GET", "/sites/doctor-summary?ids=" + ids))["data"].as_array();
  EXPECT_EQ(mine.size(), 3u);
  EXPECT_EQ(admin("GET", "/sites/doctor-summary").body, R"({"data":[],"error":null,"message":"OK"})");

  // (100 + 65 + 80 + 65) / 4 is 77.5 and comes out as 77: the fraction is cut off. The two
  // critical sites tie on count and keep the order in which they were read.
  r = admin("GET", "/dashboard/health");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"],
            boost::json::parse(
                "{\"total\":4,\"ok\":1,\"info\":0,\"warning\":1,\"critical\":2,\"avg_score\":77,"
                "\"problems\":[{\"site_id\":" + std::to_string(b.id) +
                ",\"domain\":\"b.example\",\"severity\":\"critical\",\"count\":1},"
                "{\"site_id\":" + std::to_string(foreign.id) +
                ",\"domain\":\"f.example\",\"severity\":\"critical\",\"count\":1},"
                "{\"site_id\":" + std::to_string(c.id) +
                ",\"domain\":\"c.example\",\"severity\":\"warning\",\"count\":2}]}"));
  // Neither the summaries nor the dashboard called the agent, and no diagnosis was stored.
  EXPECT_EQ(doctor_calls().size(), before);
  EXPECT_TRUE(diagnoses(a.id).empty());
}

TEST_F(SiteDoctorTest, ResellerFleetHealthCoversItsCustomersOnly) {
  auto res = h_.reseller();
  const std::string res_auth = bearer_of(res.user_id);
  // Asked before the reseller has any customer, when the fleet must be empty even if other sites
  // exist.
  EXPECT_EQ(as(res_auth, "GET", "/reseller/dashboard/health").body,
            R"({"data":{"total":0,"ok":0,"info":0,"warning":0,"critical":0,"avg_score":100,)"
            R"("problems":[]},"error":null,"message":"OK"})");
  auto theirs = owner(res.id);
  Site s = stored_site(theirs, "r.example", "u_r");
  // Belongs to a customer outside this reseller, so the total below stays at 1.
  stored_site(o_, "n.example", "u_n");
  malware(s.id, "/home/u_r/x.php");
  auto data = json_of(as(res_auth, "GET", "/reseller/dashboard/health"))["data"].as_object();
  EXPECT_EQ(data["total"].as_int64(), 1);
  EXPECT_EQ(data["critical"].as_int64(), 1);
  EXPECT_EQ(data["avg_score"].as_int64(), 65);
}

TEST_F(SiteDoctorTest, SweepStoresAutoRowsAndAlertsNewProblemsOnce) {
  Site s = stored_site(o_, "sweep.example", "u_sweep");
  signals_for("u_sweep", std::string(kStopped));
  // Readings without a problem: the first sweep stores a row for this site but raises no alert.
  Site quiet = stored_site(o_, "quiet.example", "u_quiet");
  signals_for("u_quiet", "{}");
  Site off = stored_site(o_, "off.example", "u_off");
  // Its readings would report a stopped pool, so a missing row shows that inactive sites are
  // skipped.
  ASSERT_TRUE(pool().exec("UPDATE sites SET active = false WHERE id = $1", {off.id}));
  signals_for("u_off", R"({"fpm_unit_exists":true})");

  worker::Lifecycle life;
  auto& w = handler().StartSiteDoctorWorker(life);
  // Runs one sweep at once and returns when it is done, so the test need not wait for the
  // interval.
  w.run_once(CallContext::background());

  auto rows = diagnoses(s.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].trigger, "auto");
  EXPECT_EQ(diagnoses(quiet.id).size(), 1u);
  EXPECT_TRUE(diagnoses(off.id).empty());
  auto got = alerts_->taken();
  // Two titled problems on one site make one alert. It names the first, and "(und weitere)" stands
  // for the rest.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, "site_issue_detected");
  EXPECT_EQ(got[0].customer, o_.customer.id);
  EXPECT_EQ(got[0].language, "de");
  EXPECT_EQ(got[0].vars,
            (std::map<std::string, std::string>{
                {"username", "u_sweep"},
                {"domain", "sweep.example"},
                {"issue", "PHP-Dienst gestoppt"},
                {"severity", "critical"},
                {"link", "/sites?exp=" + std::to_string(s.id)},
                {"message", "Auf der Website sweep.example wurde ein neues Problem erkannt: "
                            "PHP-Dienst gestoppt (und weitere)"}}));
  auto alerted = logs_.with_msg("site doctor: issue alerted");
  ASSERT_EQ(alerted.size(), 1u);
  EXPECT_EQ(boost::json::serialize(alerted[0]["issues"]),
            R"(["PHP-Dienst gestoppt","Speicher fast voll"])");

  // Unchanged: no row, no alert. The pool back but the disk fuller: the
  // disk problem is known, so still no alert.
  w.run_once(CallContext::background());
  EXPECT_TRUE(alerts_->taken().empty());
  // 99 % raises disk_full from warning to critical, but the code was already known. The codes as a
  // whole changed, because the pool problem is gone, so a second row is stored.
  signals_for("u_sweep", R"({"disk_quota_active":true,"disk_used_kb":9900,"disk_limit_kb":10000})");
  w.run_once(CallContext::background());
  EXPECT_TRUE(alerts_->taken().empty());
  EXPECT_EQ(diagnoses(s.id).size(), 2u);
  // The stopped pool comes back: it is new against the newest row again.
  signals_for("u_sweep", std::string(kStopped));
  w.run_once(CallContext::background());
  got = alerts_->taken();
  ASSERT_EQ(got.size(), 1u);
  // Only fpm_down is new against the newest row; disk_full was in it. That is why the message has
  // no "(und weitere)" this time.
  EXPECT_EQ(got[0].vars["issue"], "PHP-Dienst gestoppt");
  EXPECT_EQ(got[0].vars["message"],
            "Auf der Website sweep.example wurde ein neues Problem erkannt: PHP-Dienst gestoppt");

  // A problem a manual diagnosis already recorded is not alerted.
  signals_for("u_quiet", R"({"http_5xx_count":12,"http_lines":400})");
  ASSERT_EQ(admin("GET", "/sites/" + std::to_string(quiet.id) + "/doctor").status, 200);
  // The manual diagnosis stored http_5xx_spike for the quiet site, so the sweep finds that code
  // already in the newest row.
  w.run_once(CallContext::background());
  EXPECT_TRUE(alerts_->taken().empty());
  EXPECT_TRUE(life.stop(5s).empty());
}

// A sweep's statements grow with its batches of sites, not with the
// sites: none is read, stored or pruned one site at a time.
TEST_F(SiteDoctorTest, TheSweepWorksInBatchesOfSites) {
  constexpr int kSites = 300;  // two batches
  // One statement creates all the sites. No readings are set for their users, so the agent answers
  // with an error and the diagnoses are empty; being the first for each site, they are still
  // stored.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, active, created_at, updated_at) SELECT $1, $2, $3, 'u_b' || g, "
      "'b' || g || '.example', 'public_html', true, now(), now() "
      "FROM generate_series(1, $4::int) g",
      {o_.sub.id, o_.customer.id, web_.id, kSites}));
  // A piece of a statement's text and how often one sweep may run it. 2 means once per batch; 0
  // means it must not run at all.
  struct Stmt {
    std::string_view text;
    int64_t per_sweep;
  };
  const Stmt stmts[] = {
      {"SELECT DISTINCT ON (site_id) site_id", 2},  // the newest rows of a batch
      {"INSERT INTO site_diagnoses", 2},
      {"DELETE FROM site_diagnoses d USING", 2},
      {"FROM \"site_diagnoses\" WHERE \"site_id\" = $1", 0},  // no read of one site
      {"FROM \"sites\" WHERE \"active\" = $1", 2},
  };
  std::vector<int64_t> before;
  // Counters are read before the sweep and only the difference is checked, so statements run
  // during set-up do not count.
  for (const auto& st : stmts) before.push_back(StatementCalls(pool(), st.text).value_or(-1));
  worker::Lifecycle life;
  auto& w = handler().StartSiteDoctorWorker(life);
  w.run_once(CallContext::background());
  for (size_t i = 0; i < std::size(stmts); ++i)
    EXPECT_EQ(StatementCalls(pool(), stmts[i].text).value_or(-1) - before[i], stmts[i].per_sweep)
        << stmts[i].text;
  auto rows = pool().exec("SELECT count(DISTINCT site_id), count(*) FROM site_diagnoses");
  ASSERT_TRUE(rows);
  // Both counts are equal, so each site got exactly one row.
  EXPECT_EQ(rows->get<int64_t>(0, 0), kSites);
  EXPECT_EQ(rows->get<int64_t>(0, 1), kSites);
  // Nothing changed: no row stored, so no statement either.
  w.run_once(CallContext::background());
  // before[1] belongs to the INSERT, the second entry of stmts; reordering that table would break
  // this check. The difference is still 2, all of it from the first sweep.
  EXPECT_EQ(StatementCalls(pool(), "INSERT INTO site_diagnoses").value_or(-1) - before[1], 2);
  rows = pool().exec("SELECT count(*) FROM site_diagnoses");
  EXPECT_EQ(rows->get<int64_t>(0, 0), kSites);
  EXPECT_TRUE(life.stop(5s).empty());
}

// Holds the first sweep inside its agent call and starts another one meanwhile. The second must
// return at once, log the skip and store nothing.
TEST_F(SiteDoctorTest, ASecondSweepWhileOneRunsIsSkipped) {
  Site s = stored_site(o_, "slow.example", "u_slow");
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false, released = false;
  // Keeps the agent call waiting until the test releases it, so the first sweep cannot finish
  // early.
  agent_.handle([&](const AgentCall& call) -> AgentReply {
    if (call.path != kSignalsPath) return {.status = 404};
    std::unique_lock lock(m);
    arrived = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return {.body = R"({"data":{}})"};
  });
  std::jthread first([&] { handler().runSiteDoctorSweep(CallContext::background()); });
  {
    std::unique_lock lock(m);
    // Waits for the first sweep to reach the agent. Without this the second could start before it
    // and be the one that runs.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return arrived; }));
  }
  // Runs on the test's own thread. If it were not skipped it would wait for the same release,
  // which comes only after this call.
  handler().runSiteDoctorSweep(CallContext::background());
  EXPECT_EQ(logs_.with_msg("site doctor sweep: previous sweep still running — skipping this tick")
                .size(),
            1u);
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  // The row is stored after the agent has answered, so the sweep must have ended before the rows
  // are counted.
  first.join();
  EXPECT_EQ(diagnoses(s.id).size(), 1u);
}

class SiteDoctorDemoTest : public SiteDoctorTest {
 protected:
  // Set in the constructor, because the services are put together during SetUp.
  SiteDoctorDemoTest() { demo_mode_ = true; }
};

TEST_F(SiteDoctorDemoTest, NoSweepInDemoMode) {
  // The normal fixture logs this message during set-up, as the next test shows, so its absence
  // means the worker was not started.
  EXPECT_TRUE(logs_.with_msg("site doctor worker started").empty());
}

TEST_F(SiteDoctorTest, WorkerStartsWithItsInterval) {
  // Nothing in the test starts a worker: the entry comes from the set-up of the API itself, and
  // there must be exactly one.
  auto started = logs_.with_msg("site doctor worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(text(started[0]["interval"]), "30m0s");
}

}  // namespace
}  // namespace zorvik::testing
