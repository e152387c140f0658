// The client hosting report through the assembled API (every section from
// seeded rows, the days window, who may read which subscription), the
// report settings, the mail text and the monthly mail pass against the
// SMTP sink.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/common/panel_mailer.h"
#include "handlers/domains/deliverability.h"
#include "handlers/monitoring/report_handler.h"
#include "handlers/sites/sites_fixture.h"
#include "models/hosting.h"
#include "models/security.h"
#include "models/servers.h"
#include "services/smtp/mail.h"
#include "services/settings/settings.h"
#include "support/smtp_sink.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::clientReport;

// Seeds hosting rows under a fixed wall clock and compares what the report code makes of them with
// figures worked out by hand. The helpers write monitors, backups, domains, scans and findings
// straight to the database and put the deliverability result in the settings cache, while the live
// memory figures come from a scripted agent reply. Tests then read the answer over HTTP, render a
// filled report struct without a database, or run the monthly pass and look at what the SMTP sink
// received. The tests share now_: the service clock and the ages of seeded rows both derive from
// it, so assigning it moves the month the mail pass sees.
class ReportTest : public SitesTest {
 protected:
  // The lambda reads now_ at each call instead of copying it, so a test that later assigns now_
  // also moves the time the services see. It is installed in the constructor, which runs before
  // SetUp.
  ReportTest() { clock_.wall = [this] { return now_; }; }
  void SetUp() override {
    SitesTest::SetUp();
    // Runs after the base SetUp and clears what an earlier test may have left. The pattern
    // 'report%' covers the mail switch, the last month sent and the per-month list of mailed ids.
    // The cached deliverability result has its own key and must go too, or a test that expects no
    // cache would find one.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE uptime_checks, uptime_monitors, backup_jobs, backup_schedules, "
        "malware_findings, malware_scans, resource_limits RESTART IDENTITY CASCADE; "
        "DELETE FROM panel_settings WHERE key LIKE 'report%' OR key = "
        "'deliverability_dashboard_cache'"));
  }
  // Relative to now_ at the moment of the call, so rows seeded before a test moves the clock keep
  // their old time. The past is reached by adding a negative duration.
  Time ago(Time::Micros d) const { return now_ + Time::Micros(-d); }
  static std::string at(Time t) { return t.rfc3339(); }

  // Adds one monitor for the site and returns its id for checks(). The enabled flag is passed
  // through as_given because a test depends on a false value really reaching the row.
  uint64_t monitor(const Site& s, bool enabled, std::string status) {
    models::UptimeMonitor m{.site_id = s.id, .customer_id = s.customer_id, .name = s.domain,
                            .target = "https://" + s.domain, .type = "http", .interval_sec = 60,
                            .enabled = enabled, .last_status = std::move(status)};
    EXPECT_TRUE(db::insert(pool(), m, {.as_given = {&models::UptimeMonitor::enabled}}));
    return m.id;
  }
  // Writes up + down checks, all at the same instant, the first ones up: 2 and 1 give up, up,
  // down. is_up is listed in as_given for the failed checks, whose value is false.
  void checks(uint64_t monitor_id, const Site& s, int up, int down, Time when) {
    for (int i = 0; i < up + down; ++i) {
      models::UptimeCheck c{.monitor_id = monitor_id, .site_id = s.id, .is_up = i < up,
                            .checked_at = when};
      EXPECT_TRUE(db::insert(pool(), c, {.as_given = {&models::UptimeCheck::is_up}}));
    }
  }
  // Backup jobs reach their subscription through a schedule, so a test needs one of these before
  // calling job(). The insert fills in s.id. Helpers that return a value use EXPECT, since a gtest
  // ASSERT compiles only in a void function.
  uint64_t schedule(uint64_t sub) {
    models::BackupSchedule s{.subscription_id = sub, .backup_type = "customer", .name = "daily",
                             .scope = "full", .frequency = "daily", .target = "local"};
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s.id;
  }
  // The job is inserted first and its times are set by a second statement, so the row can be as
  // old as the test wants. A pruned job gets its creation time as pruned_at, any other gets NULL.
  void job(uint64_t schedule_id, std::string type, std::string status, int64_t size, Time created,
           bool pruned = false) {
    models::BackupJob j{.schedule_id = schedule_id, .type = std::move(type),
                        .status = std::move(status), .size_bytes = size};
    auto st = db::insert(pool(), j);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(pool().exec("UPDATE backup_jobs SET created_at = $2, pruned_at = $3 WHERE id = $1",
                            {j.id, created, pruned ? db::Param(created) : db::Param(std::nullopt)}));
  }
  // Both flags go through as_given so that false is stored as false. The new id is appended to
  // domain_ids_, which is how a test later ties a deliverability entry to this domain.
  void domain(const Owner& o, std::string name, bool ssl, std::optional<Time> expiry,
              bool alias = false) {
    models::Domain d{.subscription_id = o.sub.id, .customer_id = o.customer.id,
                     .name = std::move(name), .status = "active", .ssl_enabled = ssl,
                     .ssl_expiry = expiry, .is_alias = alias};
    ASSERT_TRUE(db::insert(pool(), d,
                           {.as_given = {&models::Domain::ssl_enabled, &models::Domain::is_alias}}));
    domain_ids_.push_back(d.id);
  }
  // Backdates the scan after inserting it, as job() does. Without a completion time the column is
  // set to NULL, which is the state of a scan still running.
  uint64_t scan(const Owner& o, const Site& s, std::string status, Time created,
                std::optional<Time> completed) {
    models::MalwareScan m{.site_id = s.id, .subscription_id = o.sub.id, .server_id = web_.id,
                          .triggered_by = "manual", .scan_type = "full",
                          .status = std::move(status)};
    EXPECT_TRUE(db::insert(pool(), m));
    EXPECT_TRUE(pool().exec(
        "UPDATE malware_scans SET created_at = $2, completed_at = $3 WHERE id = $1",
        {m.id, created, completed ? db::Param(*completed) : db::Param(std::nullopt)}));
    return m.id;
  }
  void finding(uint64_t scan_id, std::string severity, std::string status) {
    models::MalwareFinding f{.scan_id = scan_id, .file_path = "/x.php", .threat_name = "t",
                             .threat_type = "webshell", .severity = std::move(severity),
                             .status = std::move(status)};
    auto st = db::insert(pool(), f);
    EXPECT_TRUE(st) << st.error().message();
  }
  // Stores the entries through the handlers' own cache writer, so the report reads them in the
  // form the dashboard leaves them. Entries are tied to domains by domain_id, and a second call in
  // the same test replaces what the report sees.
  void deliverability(std::vector<handlers::deliverabilityDashboardEntry> entries) {
    handlers::saveDeliverabilityCache(
        *services_->settings,
        {.enabled = true, .checked_at = at(now_), .source = "live-dns", .total = 1,
         .summary = std::map<std::string, int64_t>{}, .entries = std::move(entries)});
  }
  // The slice metrics the agent reports, by Linux user.
  void slices(std::string body) {
    // Only the slice metrics path gets the canned body, wrapped in the data envelope. Other agent
    // calls get a default reply, so setting up sites is not disturbed by this handler.
    agent_.handle([body = std::move(body)](const AgentCall& call) -> AgentReply {
      if (call.path == "/api/v1/slices/metrics") return {.body = "{\"data\":" + body + "}"};
      return {};
    });
  }
  HttpResponse report(uint64_t id, std::string query = {}) {
    return admin("GET", "/subscriptions/" + std::to_string(id) + "/report" + query);
  }
  // Gives an empty object when data is null or missing, so an error answer shows up as a failed
  // comparison and not as an exception from as_object().
  static boost::json::object data_of(const HttpResponse& r) {
    auto o = json_of(r);
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }

  // 2026-12-16T14:03:09Z
  Time now_ = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  // Ids in the order of the domain() calls: index 0 is the first domain of the test, back() the
  // latest one.
  std::vector<uint64_t> domain_ids_;
};

TEST_F(ReportTest, EverySectionFromSeededRows) {
  auto o = owner();
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET disk_usage_mb = 1234 WHERE id = $1", {o.sub.id}));
  auto a = stored_site(o, "a.example", "u_a");
  auto b = stored_site(o, "b.example", "u_b");
  auto c = stored_site(o, "c.example", "u_c");
  // a: 2 of 3 up in the window, 5 down before it; b: no checks; c: only a
  // disabled monitor, so not listed.
  const uint64_t ma = monitor(a, true, "up");
  // Gives a.example 66.67. The overall figure is the mean of the listed sites and not of the
  // checks: (66.67 + 0) / 2 = 33.33, with b.example counting as 0 because it has no checks.
  checks(ma, a, 2, 1, ago(1h));
  // 31 days back lies just outside the default window of 30. If these five were counted, the site
  // would show 2 of 8, or 25.
  checks(ma, a, 0, 5, ago(24h * 31));
  monitor(b, true, "down");
  checks(monitor(c, false, "up"), c, 1, 0, ago(1h));

  // The period counts five backup jobs: two successes (the first and the pruned one), two failures
  // and one still running, which appears in the total alone. That is why success and failed add up
  // to 4 and not 5.
  const uint64_t sched = schedule(o.sub.id);
  job(sched, "backup", "success", 100, ago(48h));
  job(sched, "backup", "failed", 0, ago(47h));
  // A backup whose pruning failed counts as failed, next to the plain failure above, which makes
  // the 2 in the answer.
  job(sched, "backup", "prune_failed", 0, ago(46h));
  job(sched, "backup", "running", 0, ago(45h));
  job(sched, "backup", "success", 7, ago(24h * 40));          // before the period
  // A restore is left out of the period's counts, yet it may be the last success: its time and its
  // 555 bytes are what the answer shows, ahead of the older backup with 100.
  job(sched, "restore", "success", 555, ago(24h));            // the last success
  job(sched, "backup", "success", 9, ago(1h), /*pruned=*/true);  // pruned: not a last success

  // Whole days are rounded down: 36 hours ahead gives 1. This is also the nearest expiry, since
  // neither the lapsed d2.example nor d3.example without a date is taken for it.
  domain(o, "d1.example", true, now_ + Time::Micros(36h));
  // Five hours past expiry gives -1, where cutting off the fraction would give 0 and look like a
  // certificate that ends today.
  domain(o, "d2.example", false, ago(5h));
  // SSL is on but no expiry is known: the domain is listed with days_left 0 and without
  // expires_at, and it does not count as secured. So secured is 1 although two listed domains have
  // SSL enabled.
  domain(o, "d3.example", true, std::nullopt);
  // Aliases are not part of the section. Counted, this one would raise total to 4 and secured to
  // 2.
  domain(o, "alias.example", true, now_ + Time::Micros(24h * 90), /*alias=*/true);

  // Open findings are summed over the scans of the subscription, not taken from the latest one:
  // two high ones here and the low one of the running scan make 3. The quarantined critical
  // finding is not open, so its severity has no key in by_severity.
  const uint64_t old_scan = scan(o, a, "completed", ago(72h), ago(71h));
  finding(old_scan, "high", "active");
  finding(old_scan, "high", "active");
  finding(old_scan, "critical", "quarantined");
  // The newest scan supplies status and last_scan_at. It has not completed, so its creation time
  // two hours ago, 12:03:09, stands in for the completion time.
  finding(scan(o, a, "running", ago(2h), std::nullopt), "low", "active");

  // These are the configured limits. The live values come from the agent reply below, so
  // memory_max_mb is 512 for the subscription and 256 or 128 for its sites.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO resource_limits (subscription_id, cpu_quota_percent, memory_max_mb, tasks_max, "
      "created_at, updated_at) VALUES ($1, 150, 512, 256, now(), now())",
      {o.sub.id}));
  // The average takes in only sites whose slice is available: (40.126 + 45.5) / 2 = 42.813, shown
  // as 42.81. u_c is left out of live_sites. One throttled site is enough to set throttled for the
  // section, and a missing cpu_throttled reads as false.
  slices(R"([{"username":"u_a","available":true,"memory_max_mb":256,"memory_current_mb":100.555,
              "memory_percent":40.126,"cpu_throttled":true},
             {"username":"u_b","available":true,"memory_max_mb":128,"memory_current_mb":58.24,
              "memory_percent":45.5},
             {"username":"u_c","available":false}])");
  // The cache holds the whole panel's domains, so the entry with id 9999 has to be filtered out by
  // the subscription's own domain ids. The remaining grades A and B average to A.
  deliverability({{.domain_id = domain_ids_[0], .domain = "d1.example", .score = 95, .grade = "A"},
                  {.domain_id = domain_ids_[1], .domain = "d2.example", .score = 80, .grade = "B"},
                  {.domain_id = 9999, .domain = "foreign.example", .score = 10, .grade = "F"}});

  auto r = report(o.sub.id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole data object is compared, so a field that is added, dropped or renamed fails here as
  // well. Optional fields without a value, such as expires_at of d3.example, must be absent and
  // not null.
  const boost::json::value want = {
      {"subscription",
       {{"id", o.sub.id},
        {"customer_name", "Erika Mustermann"},
        {"main_domain", o.sub.main_domain},
        {"package", db::find<models::Package>(pool(), o.sub.package_id)->name},
        {"status", "active"}}},
      {"period", {{"days", 30}, {"from", "2026-11-16T14:03:09Z"}, {"to", "2026-12-16T14:03:09Z"}}},
      {"generated_at", "2026-12-16T14:03:09Z"},
      {"uptime",
       {{"monitored", 2},
        {"overall_pct", 33.33},
        {"sites",
         boost::json::array{
             {{"domain", "a.example"}, {"status", "up"}, {"uptime_pct", 66.67}, {"checks", 3}},
             {{"domain", "b.example"}, {"status", "down"}, {"uptime_pct", 0}, {"checks", 0}}}}}},
      {"backups",
       {{"total", 5},  // the pruned success counts in the period
        {"success", 2},
        {"failed", 2},
        {"last_success_at", "2026-12-15T14:03:09Z"},
        {"last_size_bytes", 555}}},
      {"ssl",
       {{"total", 3},
        {"secured", 1},
        {"nearest_expiry_days", 1},
        {"domains",
         boost::json::array{
             {{"domain", "d1.example"}, {"enabled", true}, {"expires_at", "2026-12-18T02:03:09Z"},
              {"days_left", 1}},
             {{"domain", "d2.example"}, {"enabled", false}, {"expires_at", "2026-12-16T09:03:09Z"},
              {"days_left", -1}},
             {{"domain", "d3.example"}, {"enabled", true}, {"days_left", 0}}}}}},
      {"malware",
       {{"last_scan_at", "2026-12-16T12:03:09Z"},
        {"status", "running"},
        {"open_findings", 3},
        {"by_severity", {{"high", 2}, {"low", 1}}}}},
      {"resources",
       {{"disk_usage_mb", 1234},
        {"memory_max_mb", 512},
        {"cpu_quota_percent", 150},
        {"tasks_max", 256},
        {"limits_set", true},
        {"live_available", true},
        {"memory_percent_avg", 42.81},
        {"throttled", true},
        {"live_sites",
         boost::json::array{{{"domain", "a.example"}, {"memory_percent", 40.13},
                             {"memory_current_mb", 100.56}, {"memory_max_mb", 256}, {"throttled", true}},
                            {{"domain", "b.example"}, {"memory_percent", 45.5},
                             {"memory_current_mb", 58.24}, {"memory_max_mb", 128}, {"throttled", false}}}}}},
      {"deliverability",
       {{"available", true},
        {"average_grade", "A"},
        {"domains",
         boost::json::array{{{"domain", "d1.example"}, {"score", 95}, {"grade", "A"}},
                            {{"domain", "d2.example"}, {"score", 80}, {"grade", "B"}}}}}}};
  // Rows come back in the database's order; these were inserted in order.
  EXPECT_EQ(boost::json::value(data_of(r)), want) << r.body;
  EXPECT_EQ(json_of(r)["message"], "OK");
  // The three sites share one web server, so a single call must bring the metrics for all of them.
  EXPECT_EQ(calls("GET", "/api/v1/slices/metrics").size(), 1u);
}

// Sections without rows stay in the answer with zero counts and empty arrays, so a client need not
// test for their presence. Values that have no sensible zero are left out, for example
// last_success_at, last_scan_at and average_grade.
TEST_F(ReportTest, EmptySourcesGiveZeroSections) {
  auto o = owner();
  // A company name takes the place of the person's name, which the test above sees when no company
  // is set.
  ASSERT_TRUE(pool().exec("UPDATE customers SET company = 'ACME GmbH' WHERE id = $1", {o.customer.id}));
  auto r = report(o.sub.id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = data_of(r);
  EXPECT_EQ(d["subscription"].as_object()["customer_name"], "ACME GmbH");
  EXPECT_EQ(d["uptime"], (boost::json::value{{"monitored", 0}, {"overall_pct", 0},
                                              {"sites", boost::json::array{}}}));
  EXPECT_EQ(d["backups"], (boost::json::value{{"total", 0}, {"success", 0}, {"failed", 0},
                                               {"last_size_bytes", 0}}));
  // -1 is the marker for no known expiry. 0 would not do, as it is a real number of days left.
  EXPECT_EQ(d["ssl"], (boost::json::value{{"total", 0}, {"secured", 0}, {"nearest_expiry_days", -1},
                                           {"domains", boost::json::array{}}}));
  EXPECT_EQ(d["malware"], (boost::json::value{{"open_findings", 0}, {"by_severity", boost::json::object{}}}));
  auto res = d["resources"].as_object();
  EXPECT_EQ(res["limits_set"], false);
  EXPECT_EQ(res["live_available"], false);
  EXPECT_EQ(res["live_sites"], boost::json::array{});
  EXPECT_EQ(d["deliverability"], (boost::json::value{{"available", false}, {"domains", boost::json::array{}}}));
  // No sites: no agent is asked.
  EXPECT_TRUE(calls("GET", "/api/v1/slices/metrics").empty());

  // A cached dashboard without this subscription's domains.
  deliverability({{.domain_id = 9999, .domain = "x.example", .score = 1, .grade = "F"}});
  // available tells whether a cached result exists, not whether it covers this subscription. With
  // no matching domain the list is empty and average_grade is missing.
  EXPECT_EQ(data_of(report(o.sub.id))["deliverability"],
            (boost::json::value{{"available", true}, {"domains", boost::json::array{}}}));

  // A subscription without its customer row.
  ASSERT_TRUE(pool().exec("ALTER TABLE subscriptions DISABLE TRIGGER ALL"));
  // PostgreSQL enforces foreign keys through triggers, so they are switched off around this update
  // to let the row point at a customer that does not exist. They are switched on again at once
  // because the table outlives the test.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET customer_id = 999999 WHERE id = $1", {o.sub.id}));
  ASSERT_TRUE(pool().exec("ALTER TABLE subscriptions ENABLE TRIGGER ALL"));
  r = report(o.sub.id);
  ASSERT_EQ(r.status, 200) << r.body;
  // The report is still answered with 200, and the name is an empty string.
  EXPECT_EQ(data_of(r)["subscription"].as_object()["customer_name"], "");
}

TEST_F(ReportTest, DaysAndIds) {
  auto o = owner();
  // Accepted values run from 1 to 365. Anything else falls back to 30 without an error, including
  // 0, 366 and negative numbers, and text with a numeric start such as 7x, which must not be read
  // as 7.
  const struct {
    std::string query;
    int64_t days;
  } cases[] = {{"", 30},        {"?days=", 30},    {"?days=0", 30},  {"?days=366", 30},
               {"?days=-5", 30}, {"?days=abc", 30}, {"?days=7x", 30}, {"?days=365", 365},
               {"?days=1", 1},  {"?days=14", 14}};
  for (const auto& tc : cases) {
    auto r = report(o.sub.id, tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << " " << r.body;
    auto period = data_of(r)["period"].as_object();
    EXPECT_EQ(period["days"], tc.days) << tc.query;
    // The start of the period is counted back from the current second and not from midnight, so
    // one day means exactly 24 hours before now_.
    const Time from = ago(std::chrono::hours(24) * tc.days);
    EXPECT_EQ(text(period["from"]), at(from)) << tc.query;
  }
  // 0 is a well-formed id that matches no row, hence 404. Text and negative numbers already fail
  // in parsing and give 400.
  EXPECT_EQ(head(report(0)), "404 not_found | subscription not found");
  EXPECT_EQ(head(report(999999)), "404 not_found | subscription not found");
  EXPECT_EQ(head(admin("GET", "/subscriptions/abc/report")), "400 invalid_id | invalid subscription id");
  EXPECT_EQ(head(admin("GET", "/subscriptions/-1/report")), "400 invalid_id | invalid subscription id");
}

TEST_F(ReportTest, AResellerReadsOnlyItsCustomers) {
  auto reseller = h_.reseller();
  auto other = h_.reseller();
  // Three owners for the three cases: a customer of this reseller, a customer of another one, and
  // a direct customer who belongs to no reseller.
  auto own = owner(reseller.id);
  auto foreign = owner(other.id);
  auto direct = owner();
  // Only the foreign subscription gets a site. The reseller's own has none and causes no agent
  // call, so a single slice request recorded by the end of the test would mean that the foreign
  // report had been built.
  stored_site(foreign, "f.example", "u_f");
  const std::string auth = bearer_of(reseller.user_id);
  const auto path = [](uint64_t id) { return "/reseller/subscriptions/" + std::to_string(id) + "/report"; };

  auto r = as(auth, "GET", path(own.sub.id) + "?days=7");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data_of(r)["subscription"].as_object()["id"], own.sub.id);
  EXPECT_EQ(data_of(r)["period"].as_object()["days"], 7);
  // Subscriptions that exist but belong to others and ids that do not exist get the same answer,
  // so a reseller cannot find out which ids are in use. The admin route answers 404 for the
  // latter.
  for (uint64_t id : {foreign.sub.id, direct.sub.id, uint64_t(999999), uint64_t(0)})
    EXPECT_EQ(head(as(auth, "GET", path(id))), "403 not your customer | access denied") << id;
  EXPECT_EQ(head(as(auth, "GET", "/reseller/subscriptions/x/report")),
            "400 invalid_id | invalid subscription id");
  // A reseller login without its reseller row owns nothing.
  Identity id(pool());
  // The role alone lets this login through to the route. Ownership is decided by the reseller row,
  // and without one even an existing subscription of a real reseller is denied.
  auto bare = id.user({.role = "reseller"});
  ASSERT_TRUE(bare);
  EXPECT_EQ(head(as(bearer_of(bare->id), "GET", path(own.sub.id))),
            "403 not your customer | access denied");
  // Nothing of the foreign subscription was read from its agent.
  EXPECT_TRUE(calls("GET", "/api/v1/slices/metrics").empty());
  // Customers have no report route; other roles are refused by the chains.
  EXPECT_EQ(as(own.auth, "GET", path(own.sub.id)).status, 403);
  // The reseller may read this very subscription on its own route, so the 403 comes from the admin
  // prefix and not from the ownership check.
  EXPECT_EQ(as(auth, "GET", "/admin/subscriptions/" + std::to_string(own.sub.id) + "/report").status, 403);
}

TEST_F(ReportTest, SettingsRoutes) {
  const auto get = [this] { return admin("GET", "/reports/settings"); };
  EXPECT_EQ(get().body, R"({"data":{"monthly_email_enabled":false},"error":null,"message":"OK"})");
  auto r = admin("PUT", "/reports/settings", R"({"monthly_email_enabled":true})");
  EXPECT_EQ(r.body, R"({"data":{"monthly_email_enabled":true},"error":null,"message":"OK"})");
  // The switch is stored as the text true or false under this key, the same one the monthly pass
  // reads.
  EXPECT_EQ(services_->settings->getPanelSetting("reports_monthly_email_enabled", ""), "true");
  EXPECT_EQ(json_of(get())["data"].as_object()["monthly_email_enabled"], true);
  // {} turns it off.
  r = admin("PUT", "/reports/settings", "{}");
  EXPECT_EQ(r.body, R"({"data":{"monthly_email_enabled":false},"error":null,"message":"OK"})");
  EXPECT_EQ(services_->settings->getPanelSetting("reports_monthly_email_enabled", ""), "false");
  // An empty array is valid JSON but no object, so it is refused, while the empty object above is
  // accepted with the field at its default. A string in place of the boolean is refused and not
  // converted.
  for (std::string bad : {"", "not json", R"({"monthly_email_enabled":"yes"})", "[]"}) {
    EXPECT_EQ(head(admin("PUT", "/reports/settings", bad)), "400 invalid_body | invalid request") << bad;
  }
  EXPECT_EQ(services_->settings->getPanelSetting("reports_monthly_email_enabled", ""), "false");
  // Only exactly "true" counts as on.
  for (std::string stored : {"TRUE", "1", "yes"}) {
    // Written past the route, which itself stores only true or false, to show how reading treats
    // other spellings: they count as off, so no mail goes out by accident.
    services_->settings->setPanelSetting("reports_monthly_email_enabled", stored);
    EXPECT_EQ(json_of(get())["data"].as_object()["monthly_email_enabled"], false) << stored;
  }
}

// Renders from a filled struct alone, so each line of the mail can be traced to its field. The
// memory line shows that whole percents round a half to the even neighbour: 42.5 becomes 42, and
// 43.5 further down becomes 44.
TEST(ReportMail, TextOfTheMail) {
  clientReport r;
  r.subscription = {.id = 1, .customer_name = "ACME", .main_domain = "shop.example"};
  r.period.days = 30;
  r.uptime = {.monitored = 2, .overall_pct = 99.5};
  r.backups = {.total = 4, .success = 3};
  r.ssl = {.total = 3, .secured = 2, .nearest_expiry_days = 12};
  r.malware.open_findings = 1;
  r.resources.live_available = true;
  r.resources.memory_percent_avg = 42.5;
  r.deliverability = {.available = true, .average_grade = "B"};
  auto [subject, body] = handlers::renderReportEmail(r);
  EXPECT_EQ(subject, "Hosting-Bericht shop.example \u2014 letzte 30 Tage");
  EXPECT_EQ(body,
            "Guten Tag,\r\n\r\n"
            "anbei die Zusammenfassung f\u00fcr shop.example (Zeitraum: letzte 30 Tage):\r\n\r\n"
            "\u2022 Verf\u00fcgbarkeit: 99.50% (2 Website(s))\r\n"
            "\u2022 Backups: 3 von 4 erfolgreich\r\n"
            "\u2022 SSL: 2 von 3 Domain(s) gesichert (n\u00e4chster Ablauf in 12 Tagen)\r\n"
            "\u2022 Sicherheit: 1 offene(r) Malware-Fund(e)\r\n"
            "\u2022 Arbeitsspeicher: \u00d8 42%\r\n"
            "\u2022 Mail-Zustellbarkeit: Note B\r\n"
            "\r\nMit freundlichen Gr\u00fc\u00dfen\r\n");

  // The optional lines left out; the customer name stands in for the domain.
  clientReport bare;
  bare.subscription.customer_name = "ACME";
  bare.period.days = 30;
  // -1 drops the bracket with the days from the SSL line but keeps the line. The uptime line goes
  // because monitored is 0, and the memory line because live_available is false.
  bare.ssl.nearest_expiry_days = -1;
  bare.deliverability.available = true;  // but no grade
  // Reuses the two names bound above, since a second structured binding could not declare them
  // again in this scope.
  std::tie(subject, body) = handlers::renderReportEmail(bare);
  EXPECT_EQ(subject, "Hosting-Bericht ACME \u2014 letzte 30 Tage");
  EXPECT_EQ(body,
            "Guten Tag,\r\n\r\n"
            "anbei die Zusammenfassung f\u00fcr ACME (Zeitraum: letzte 30 Tage):\r\n\r\n"
            "\u2022 Backups: 0 von 0 erfolgreich\r\n"
            "\u2022 SSL: 0 von 0 Domain(s) gesichert\r\n"
            "\u2022 Sicherheit: 0 offene(r) Malware-Fund(e)\r\n"
            "\r\nMit freundlichen Gr\u00fc\u00dfen\r\n");
  // With neither domain nor customer name the subject keeps both surrounding blanks, hence the two
  // spaces in a row.
  bare.subscription.customer_name.clear();
  EXPECT_EQ(handlers::renderReportEmail(bare).first, "Hosting-Bericht  \u2014 letzte 30 Tage");
  bare.resources.live_available = true;
  bare.resources.memory_percent_avg = 43.5;
  EXPECT_NE(handlers::renderReportEmail(bare).second.find("\u00d8 44%\r\n"), std::string::npos);
}

TEST(ReportMail, RoundingAndGrades) {
  EXPECT_EQ(handlers::round2(66.6666), 66.67);
  // 0.125 is exact in binary, so this is a true half: 12.5 hundredths go to 13. The negative case
  // goes to -13, so halves are rounded away from zero, unlike the whole percents of the mail.
  EXPECT_EQ(handlers::round2(0.125), 0.13);
  EXPECT_EQ(handlers::round2(-0.125), -0.13);
  EXPECT_EQ(handlers::round2(90), 90);
  // The wanted values fit a scale from A = 4 down to F = 0 with halves rounded up: A and B give
  // 3.5 and so A, D and F give 0.5 and so D. An unknown grade weighs 0 but still counts, so AA
  // with A gives 2, a C. No grades give an empty string.
  const struct {
    std::vector<std::string> grades;
    std::string want;
  } cases[] = {{{"A", "B"}, "A"}, {{"B", "C"}, "B"}, {{"C", "D"}, "C"}, {{"D", "F"}, "D"},
               {{"F"}, "F"},      {{"A"}, "A"},      {{"AA", "A"}, "C"}, {{}, ""}};
  for (const auto& tc : cases)
    EXPECT_EQ(handlers::averageGrade(tc.grades), tc.want) << tc.grades.size();
}

// Adds a local SMTP server to the seeded database, so the monthly pass runs through a real mail
// dialogue. Tests build their own handler on top of the fixture's services and can therefore
// choose the sender.
class MonthlyMailTest : public ReportTest {
 protected:
  // Host and port point at the sink, whose port is known only at run time. An empty from gives a
  // mailer without a sender address.
  std::shared_ptr<handlers::ReportHandler> handler(std::string from) {
    auto mailer = std::make_shared<const services::Mailer>(
        services::Mailer{.Host = "127.0.0.1", .Port = std::to_string(sink_.port()), .From = from});
    return std::make_shared<handlers::ReportHandler>(services_, nullptr, mailer);
  }
  // Creates a customer with a subscription and then sets the address. The pass works in order of
  // subscription id, so the order of these calls is the order in which the mails are expected.
  Owner mailed(std::string email) {
    auto o = owner();
    EXPECT_TRUE(pool().exec("UPDATE customers SET email = $2 WHERE id = $1", {o.customer.id, email}));
    return o;
  }
  // Flattens the recipients in the order the sink took the mails, so one comparison covers the
  // addresses, their order and the number of mails.
  std::vector<std::string> recipients() const {
    std::vector<std::string> out;
    for (const auto& m : sink_.messages()) out.insert(out.end(), m.recipients.begin(), m.recipients.end());
    return out;
  }
  std::string setting(std::string_view key) { return services_->settings->getPanelSetting(key, ""); }

  // One address is refused for good while the server accepts others, which lets a test fail a
  // single send in the middle of a pass.
  SmtpSink sink_{{.refuse_recipient = {{"refused@example.org", "550 5.1.1 no such user"}}}};
};

TEST_F(MonthlyMailTest, OneMailPerActiveSubscriptionAndTheMonthMarked) {
  auto one = mailed("one@example.org");
  auto two = mailed("two@example.org");
  auto suspended = mailed("suspended@example.org");
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {suspended.sub.id}));
  mailed("");  // no address: skipped
  auto h = handler("panel@example.org");
  worker::Lifecycle life;
  // The pointer lets the test trigger a check by hand with run_once instead of waiting for the
  // worker's schedule.
  auto* w = h->StartMonthlyReportWorker(life);
  ASSERT_NE(w, nullptr);

  // Off: nothing.
  w->run_once(CallContext::background());
  EXPECT_TRUE(sink_.messages().empty());
  services_->settings->setPanelSetting("reports_monthly_email_enabled", "true");
  w->run_once(CallContext::background());
  ASSERT_TRUE(sink_.wait_messages(2, 5s));
  EXPECT_EQ(recipients(), (std::vector<std::string>{"one@example.org", "two@example.org"}));
  auto m = sink_.messages()[0];
  EXPECT_EQ(m.mail_from, "panel@example.org");
  EXPECT_NE(m.body().find("anbei die Zusammenfassung f\u00fcr " + one.sub.main_domain), std::string::npos);
  // Two records are kept: the month as a whole, written once nobody is left to mail, and a list of
  // subscription ids under a key that carries the month. The skipped customer without an address
  // does not hold the month open.
  EXPECT_EQ(setting("reports_monthly_last_sent"), "2026-12");
  EXPECT_EQ(boost::json::parse(setting("report_mail_sent_2026-12")),
            (boost::json::array{one.sub.id, two.sub.id}));
  EXPECT_EQ(logs_.with_msg("monthly reports sent").back()["count"], 2);

  // The month is served: a later check the same month sends nothing.
  now_ = now_ + Time::Micros(24h);
  w->run_once(CallContext::background());
  EXPECT_EQ(sink_.messages().size(), 2u);
  // The next month mails everyone again.
  now_ = now_ + Time::Micros(24h * 20);
  w->run_once(CallContext::background());
  EXPECT_EQ(sink_.messages().size(), 4u);
  EXPECT_EQ(setting("reports_monthly_last_sent"), "2027-01");
  EXPECT_TRUE(life.stop(5s).empty());
}

// The refused recipient sits between two good ones, so the test sees both that the pass goes on
// after a failure and that earlier successes are kept.
TEST_F(MonthlyMailTest, AFailedSendLeavesTheMonthOpenForTheOthersOnly) {
  auto one = mailed("one@example.org");
  auto refused = mailed("refused@example.org");
  auto three = mailed("three@example.org");
  services_->settings->setPanelSetting("reports_monthly_email_enabled", "true");
  auto h = handler("panel@example.org");
  h->runMonthlyCheck(CallContext::background());
  EXPECT_EQ(recipients(), (std::vector<std::string>{"one@example.org", "three@example.org"}));
  // Empty means the month is not marked, so the next check will work through it again. The id list
  // below is what keeps the two served customers from a second mail.
  EXPECT_EQ(setting("reports_monthly_last_sent"), "");
  EXPECT_EQ(boost::json::parse(setting("report_mail_sent_2026-12")),
            (boost::json::array{one.sub.id, three.sub.id}));
  auto warn = logs_.with_msg("monthly report send failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["subscription"], refused.sub.id);

  // The next day only the one not yet mailed is tried again; once it goes
  // through, the month is marked.
  ASSERT_TRUE(pool().exec("UPDATE customers SET email = 'fixed@example.org' WHERE id = $1",
                          {refused.customer.id}));
  // One day later is still December, so the list of mailed ids from the first pass applies.
  now_ = now_ + Time::Micros(24h);
  h->runMonthlyCheck(CallContext::background());
  // The list holds both passes. The first two addresses appear once, and the corrected one is
  // appended by the second pass.
  EXPECT_EQ(recipients(), (std::vector<std::string>{"one@example.org", "three@example.org",
                                                    "fixed@example.org"}));
  EXPECT_EQ(setting("reports_monthly_last_sent"), "2026-12");
}

TEST_F(MonthlyMailTest, WithoutASenderNothingIsSentNorMarked) {
  mailed("one@example.org");
  services_->settings->setPanelSetting("reports_monthly_email_enabled", "true");
  auto h = handler("");
  h->runMonthlyCheck(CallContext::background());
  EXPECT_TRUE(sink_.messages().empty());
  // The sender is checked before any connection is made. As neither record is written, a later
  // check in the same month can still send once an address is configured.
  EXPECT_EQ(sink_.connections(), 0u);
  EXPECT_EQ(setting("reports_monthly_last_sent"), "");
  EXPECT_EQ(setting("report_mail_sent_2026-12"), "");
  EXPECT_EQ(logs_.with_msg("monthly report: SMTP From address not configured, nothing sent").size(), 1u);
  // Without a mailer no worker starts.
  worker::Lifecycle life;
  // StartMonthlyReportWorker answers nullptr here, so a caller must be ready for the missing
  // worker.
  EXPECT_EQ(std::make_shared<handlers::ReportHandler>(services_, nullptr, nullptr)
                ->StartMonthlyReportWorker(life),
            nullptr);
}

// The panel's mailer: the smtp_from setting as the sender when SMTP_FROM
// is empty, read at each check; without either, noreply@ and the host of
// the panel's base URL.
TEST_F(MonthlyMailTest, TheSenderIsThePanelSettingElseTheBaseURLsHost) {
  mailed("one@example.org");
  config::Config cfg;
  cfg.SMTPHost = "127.0.0.1";
  cfg.SMTPPort = std::to_string(sink_.port());
  cfg.PanelBaseURL = "https://panel.example:8443/ui";
  // The handler gets the settings service and is used for both months below. The change of sender
  // is therefore picked up from the setting and not from a rebuilt mailer.
  auto h = std::make_shared<handlers::ReportHandler>(
      services_, nullptr, handlers::NewPanelMailer(cfg, services_->settings));
  services_->settings->setPanelSetting("reports_monthly_email_enabled", "true");
  services_->settings->setPanelSetting("smtp_from", "panel@conf09.test");
  h->runMonthlyCheck(CallContext::background());
  ASSERT_TRUE(sink_.wait_messages(1, 5s));
  EXPECT_EQ(sink_.messages()[0].mail_from, "panel@conf09.test");

  // The next month, the setting gone.
  ASSERT_TRUE(pool().exec("DELETE FROM panel_settings WHERE key = 'smtp_from'"));
  // 5 January 2027. Without the step into a new month the December mark would stop the second pass
  // before it used the new sender.
  now_ = now_ + Time::Micros(24h * 20);
  h->runMonthlyCheck(CallContext::background());
  ASSERT_TRUE(sink_.wait_messages(2, 5s));
  // Only the host of the base URL is used: the port 8443 and the path /ui are dropped.
  EXPECT_EQ(sink_.messages()[1].mail_from, "noreply@panel.example");
}

// The log line is there before the test does anything, so the worker is started while the fixture
// assembles the API. The count of 1 also rules out a second start.
TEST_F(MonthlyMailTest, TheRouterStartsTheWorker) {
  EXPECT_EQ(logs_.with_msg("monthly report worker started").size(), 1u);
}

class ReportDemoTest : public FleetTest {
 protected:
  // Set in the constructor because SetUp runs later, and the flag has to be in place by the time
  // the API is assembled.
  ReportDemoTest() { demo_mode_ = true; }
};

TEST_F(ReportDemoTest, NoWorkerInDemoMode) {
  EXPECT_TRUE(logs_.with_msg("monthly report worker started").empty());
}

// Three batches of subscriptions: every section is read once a batch, the
// mailed ones are recorded once a batch, and each mail carries its own
// subscription's figures.
TEST_F(MonthlyMailTest, BatchesOfSubscriptionsEachWithItsOwnFigures) {
  // Two full batches and a rest of 50, so the pass needs three rounds and the last one is short.
  constexpr int kSubscriptions = 2 * handlers::ReportHandler::kReportBatch + 50;
  const std::string grades = "ABCDF";
  std::vector<handlers::deliverabilityDashboardEntry> entries;
  std::vector<uint64_t> ids;
  // Uptime repeats after 4 subscriptions and the grade after 5, so a pair of values comes back
  // only after 20. Figures mixed up between neighbours in a batch would show in the mails.
  for (int i = 0; i < kSubscriptions; ++i) {
    auto o = mailed("m" + std::to_string(i) + "@example.org");
    ids.push_back(o.sub.id);
    const Site s = stored_site(o, "b" + std::to_string(i) + ".example");
    checks(monitor(s, true, "up"), s, i % 4, 4 - i % 4, ago(1h));
    domain(o, s.domain, false, std::nullopt);
    // The grade is what the mail shows, so the score can stay the same for all entries.
    entries.push_back({.domain_id = domain_ids_.back(), .domain = s.domain, .score = 10,
                       .grade = std::string(1, grades[i % 5])});
  }
  deliverability(entries);
  services_->settings->setPanelSetting("reports_monthly_email_enabled", "true");

  // text is a fragment that identifies one statement of the pass, calls the number of runs
  // expected for it: one for each of the three batches, whatever the number of subscriptions.
  struct Count {
    std::string_view text;
    int64_t calls;
  } const want[] = {
      {"AND s.id > $1 ORDER BY s.id LIMIT $2", 3},
      {"WHERE s.id = ANY($1)", 3},
      {"FROM domains WHERE subscription_id = ANY($1)", 3},
      {"FROM uptime_monitors WHERE enabled", 3},
      {"FROM uptime_checks WHERE checked_at >= $2 AND site_id = ANY($1)", 3},
      {"GROUP BY b.subscription_id", 3},
      {"DISTINCT ON (b.subscription_id)", 3},
      {"FROM malware_scans WHERE subscription_id = ANY($1)", 3},
      {"GROUP BY s.subscription_id, f.severity", 3},
      {"FROM resource_limits WHERE subscription_id = ANY($1)", 3},
  };
  std::vector<int64_t> before;
  // The counters are cumulative in the server, so the values before the pass are kept and
  // subtracted afterwards. -1 stands for a count that could not be read, and the check below stops
  // the test then.
  for (const auto& w : want) before.push_back(StatementCalls(pool(), w.text).value_or(-1));
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  handler("panel@example.org")->runMonthlyCheck(CallContext::background());
  for (size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(StatementCalls(pool(), want[i].text).value_or(-1) - before[i], want[i].calls)
        << want[i].text;

  ASSERT_TRUE(sink_.wait_messages(kSubscriptions, 30s));
  EXPECT_EQ(setting("reports_monthly_last_sent"), "2026-12");
  boost::json::array sent;
  for (uint64_t id : ids) sent.push_back(id);
  // The list must hold the ids in the order of creation, which also shows that later batches
  // extend the record of the earlier ones.
  EXPECT_EQ(boost::json::parse(setting("report_mail_sent_2026-12")), sent);
  // Mails are looked up by recipient, so the comparison does not depend on the order in which the
  // sink stored them.
  std::map<std::string, std::string> body_of;
  for (const auto& m : sink_.messages())
    for (const auto& to : m.recipients) body_of[to] = m.body();
  ASSERT_EQ(body_of.size(), size_t(kSubscriptions));
  for (int i = 0; i < kSubscriptions; ++i) {
    const std::string& body = body_of["m" + std::to_string(i) + "@example.org"];
    char uptime[64];
    // i % 4 of 4 checks are up, so i = 7 gives 3 * 25.0 and the text 75.00%. The factor is a
    // double because %.2f needs one.
    std::snprintf(uptime, sizeof uptime, "Verf\u00fcgbarkeit: %.2f%% (1 Website(s))", i % 4 * 25.0);
    EXPECT_NE(body.find(uptime), std::string::npos) << i << body;
    // The line end is part of the search text, so the grade must be the last thing on its line.
    EXPECT_NE(body.find("Note " + std::string(1, grades[i % 5]) + "\r\n"), std::string::npos)
        << i << body;
    EXPECT_NE(body.find("SSL: 0 von 1 Domain(s)"), std::string::npos) << i << body;
  }
}

}  // namespace
}  // namespace zorvik::testing
