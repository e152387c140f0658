// The notification checks and the subscription expiry worker on a real
// database, on the services' clock; mails reach an SMTP sink and site
// policy calls a stand-in agent.
#include "services/notify/subscription_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <set>
#include <thread>

#include "db/pool.h"
#include "db/record.h"
#include "models/servers.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "support/fixture_tables.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"
#include "support/statement_calls.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using testing::AgentReply;
using testing::StandInAgent;

// Microseconds in an hour, the unit of now_us_. The LL suffix matters: 3,600,000,000 does not fit
// in a 32-bit int.
constexpr int64_t kHour = 3600LL * 1000000;

// Both limits are tested from each side. 39 of 50 is 78 % and silent while 40 is 80 % and warns;
// 47 is 94 % and still a warning while 48 is 96 % and critical. A quota of 0 gives no event,
// however much is used.
TEST(SubscriptionWorkersUnit, DiskQuotaPercentages) {
  struct Case {
    int64_t used, quota;
    std::string_view event;
  } cases[] = {{40, 50, "disk_quota_warning"},  {47, 50, "disk_quota_warning"},
               {48, 50, "disk_quota_critical"}, {50, 50, "disk_quota_critical"},
               {39, 50, ""},                    {40, 0, ""},
               {0, 50, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(diskQuotaEvent(c.used, c.quota), c.event) << c.used << "/" << c.quota;
}

// The last half second of a day still belongs to that day, and a time exactly at midnight is its
// own start of day. Alerts are limited per UTC day, so an error here would move a mail into the
// wrong day.
TEST(SubscriptionWorkersUnit, DatesAndDays) {
  const Time t = *Time::parse_rfc3339("2026-03-04T23:59:59.5Z");
  EXPECT_EQ(formatGermanDate(t), "04.03.2026");
  EXPECT_EQ(startOfUTCDay(t).rfc3339(), "2026-03-04T00:00:00Z");
  EXPECT_EQ(startOfUTCDay(*Time::parse_rfc3339("2026-03-05T00:00:00Z")).rfc3339(),
            "2026-03-05T00:00:00Z");
}

// Everything runs on one movable clock: the services read now_us_ through a lambda that holds this
// fixture. A test that changes now_us_ therefore moves time for the services and for workers it
// has already built, without sleeping.
class SubscriptionWorkersTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Emptying panel_settings puts thresholds and switches back to their defaults, so no test
    // inherits another's values. The seeded rows of notification_settings go as well, which is why
    // SeedDefaults has to run after this.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
        "user_notifications, login_attempts, servers, server_metrics, sites, domains "
        "RESTART IDENTITY CASCADE"));
    testing::Hosting(pool()).clear();
    // The lambda loads now_us_ on each call and keeps no copy, so a later change reaches services
    // built here.
    Clock clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }};
    svc_ = make_services(database().pool_ptr(), clock);
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("t"));
    notifier->SeedDefaults();
    // The workers get only svc_, so the notifier has to be published there before a pass. Tests
    // that want demo mode publish another one over it.
    PublishNotifier(*svc_, notifier);
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink_.port()));
    set("smtp_from", "noreply@panel.example");
    set("admin_email", "ops@panel.example");
  }
  // The lifecycle is stopped while the clock, the sink and the log capture still exist, because
  // its jobs may use them.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(svc_->settings->set(k, v)); }
  // A failing ASSERT leaves only this helper, not the calling test. The failure is recorded, but
  // the test's next lines still run.
  void sql(db::Sql s, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(s, params);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A failed query or an empty result gives -1, which no count(*) can return, so an error is not
  // taken for zero rows.
  int64_t scalar(db::Sql s, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(s, params);
    EXPECT_TRUE(r) << r.error().message();
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }
  // Hours are counted from the fixture's clock, not the real one, and may be negative: at(-25) is
  // 25 hours ago. The result is fixed when called, so moving now_us_ later brings a stored expiry
  // closer.
  Time at(int64_t hours) const { return Time::from_unix_micros(now_us_.load() + hours * kHour); }
  // The record returned was taken before the UPDATE, so it does not show the new expires_at.
  // Callers use its id and customer_id and read anything else from the table.
  models::Subscription sub_expiring(const models::Customer& c, const models::Package& p,
                                    int64_t hours) {
    auto s = testing::Hosting(pool()).subscription(c, p);
    sql("UPDATE subscriptions SET expires_at = $2 WHERE id = $1", {s.id, at(hours)});
    return s;
  }
  uint64_t add_server(const StandInAgent& a, bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active, created_at, "
        "updated_at) VALUES ('web' || nextval('servers_id_seq'), 'h', $1, 'token', 'standalone', "
        "$2, now(), now()) RETURNING id",
        {a.url(), active});
    EXPECT_TRUE(rows);
    return rows->get<uint64_t>(0, 0);
  }
  // The user name serves twice: "ben" becomes the linux user and, with the suffix, the domain
  // ben.example. It also appears in the agent's path, /api/v1/sites/ben/disable, by which tests
  // recognise the call.
  uint64_t add_site(const models::Subscription& s, uint64_t server, std::string user) {
    auto rows = pool().exec(
        "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
        "document_root, active, created_at, updated_at) VALUES ($1, $2, $3, $4, $4 || '.example', "
        "'/d', true, now(), now()) RETURNING id",
        {s.id, s.customer_id, server, user});
    EXPECT_TRUE(rows);
    return rows->get<uint64_t>(0, 0);
  }
  void metrics(uint64_t server, double disk, double cpu) {
    models::ServerMetrics m{.server_id = server, .cpu_usage_pct = cpu, .disk_usage_pct = disk};
    ASSERT_TRUE(db::insert(pool(), m));
  }
  // "event recipient" of every mail delivered so far, sorted; the sink
  // and the log agree on the count.
  std::multiset<std::string> mails() {
    // Some mails go out as jobs that may still be running when a pass returns, so both the log and
    // the sink are read only after the jobs have ended. The count covers the whole test: a test
    // that deletes log rows, or mails in demo mode, cannot use this helper.
    EXPECT_TRUE(svc_->lifecycle->wait_jobs(30s));
    std::multiset<std::string> out;
    auto r = pool().exec("SELECT event_key || ' ' || recipient FROM notification_logs "
                         "WHERE status = 'sent'");
    EXPECT_TRUE(r);
    for (int i = 0; r && i < r->size(); ++i) out.insert(r->get<std::string>(i, 0));
    EXPECT_EQ(sink_.messages().size(), out.size());
    return out;
  }
  // Expiry runs first, so the checks already see lapsed subscriptions as expired. Both workers are
  // built anew for each pass, so whatever stops a repeat mail has to live outside them, in the
  // database or the services.
  void pass() {
    CallContext ctx;
    ExpiryWorker(svc_).runOnce(ctx);
    NotificationWorker(svc_).runNotificationChecks(ctx);
  }

  // Alerts are sent once per UTC day and the tests move the clock by up to
  // half an hour, so the clock starts clear of midnight.
  static int64_t start_us() {
    const int64_t now = Time::now().unix_micros();
    return now % (24 * kHour) > 22 * kHour ? now - 2 * kHour : now;
  }
  // Atomic because workers and jobs may read the clock on other threads while the test moves it.
  // Members are destroyed in reverse order, so svc_, declared last, goes before the clock, sink
  // and log capture it may still use.
  std::atomic<int64_t> now_us_{start_us()};
  testing::SmtpSink sink_;
  testing::LogCapture logs_;
  std::shared_ptr<Services> svc_;
};

TEST_F(SubscriptionWorkersTest, OnePassAlertsAndExpiresAndTheSecondSendsNothingNew) {
  StandInAgent agent;
  const uint64_t server = add_server(agent);
  // Disk at 10 % stays quiet and CPU at 95.5 % is over its limit, so this server adds exactly one
  // alert to the expected list.
  metrics(server, 10, 95.5);
  sql("UPDATE notification_settings SET notify_admin = true WHERE event_key = 'service_down'");
  set("services_down", "nginx");
  testing::Hosting h(pool());
  auto pkg = h.package({.disk_quota_mb = 50});
  auto anna = h.customer();
  auto ben = h.customer();
  // Expiring: mailed to the administrator only (the seeded setting).
  auto soon = sub_expiring(anna, pkg, 72);
  // A second subscription of the same customer, also inside the expiry window. If the repeat guard
  // looked only at event and recipient, the first one's mail would suppress this one's.
  auto soon2 = sub_expiring(anna, pkg, 100);
  // Expired an hour ago, with a site to disable.
  auto gone = sub_expiring(ben, pkg, -1);
  const uint64_t site = add_site(gone, server, "ben");
  // 48 of the package's 50 MB is 96 %, hence the critical event below and no warning beside it.
  sql("UPDATE subscriptions SET disk_usage_mb = 48 WHERE id = $1", {soon.id});
  sql("INSERT INTO domains (subscription_id, customer_id, name, status, ssl_enabled, ssl_expiry, "
      "created_at, updated_at) VALUES ($1, $2, 'shop.example', 'active', true, $3, now(), now())",
      {soon.id, anna.id, at(24 * 5)});

  pass();
  const auto first = mails();
  const std::string ops = " ops@panel.example";
  const std::multiset<std::string> want{
      // Both of anna's subscriptions, each for itself; the seeded setting
      // mails only the administrator.
      "subscription_expiring" + ops, "subscription_expiring" + ops,
      "subscription_expired" + ops, "subscription_expired " + ben.email,
      "ssl_expiring " + anna.email, "ssl_expiring" + ops,
      "disk_quota_critical " + anna.email, "disk_quota_critical" + ops,
      "server_cpu_warning" + ops, "service_down" + ops};
  // Compared as multisets, so a mail sent twice fails as surely as a missing one; the two
  // subscription_expiring entries have to be there twice.
  EXPECT_EQ(first, want);
  // Two rows carry the id of the expired subscription, one for ben and one for the administrator:
  // the guard key names the object, and each recipient has a row of its own.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs WHERE event_key = "
                   "'subscription_expired' AND guard_key = $1",
                   {std::to_string(gone.id)}),
            2);
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs WHERE guard_key = $1",
                   {std::to_string(soon2.id)}),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE status = 'expired'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE id = $1 AND NOT active", {site}), 1);
  // An ASSERT, because the next line reads the first element. The single call belongs to the
  // expired subscription's site.
  ASSERT_EQ(agent.calls().size(), 1u);
  EXPECT_EQ(agent.calls()[0].path, "/api/v1/sites/ben/disable");

  // Half an hour later it is still the same UTC day, so every condition still holds but has been
  // reported. mails() counts from the start of the test, so an unchanged size means nothing was
  // added.
  now_us_ += kHour / 2;
  pass();
  EXPECT_EQ(mails().size(), first.size());
  EXPECT_EQ(agent.calls().size(), 1u);
}

// The package's policy decides both the agent call and the site's row. "active" leaves both alone,
// and a subscription whose package is gone is treated as "disabled". The last case shows that an
// agent answering 500 does not stop the site from being marked inactive.
TEST_F(SubscriptionWorkersTest, SitePolicies) {
  struct Case {
    std::string policy;  // "" drops the package row
    std::string agent_path;
    int agent_status;
    bool site_active_after;
  } cases[] = {{"disabled", "/api/v1/sites/u0/disable", 200, false},
               {"suspended_page", "/api/v1/sites/u1/suspend", 200, false},
               {"active", "", 200, true},
               {"", "/api/v1/sites/u3/disable", 200, false},
               {"disabled", "/api/v1/sites/u4/disable", 500, false}};
  testing::Hosting h(pool());
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " " + std::to_string(c.agent_status));
    // Each case has its own agent and server, so the calls counted below are its own.
    // Subscriptions of earlier cases are already expired and are not picked up again.
    StandInAgent agent;
    agent.otherwise({.status = c.agent_status, .body = R"({"error":"refused"})"});
    auto pkg = h.package();
    sql("UPDATE packages SET suspended_site_status = $2 WHERE id = $1",
        {pkg.id, c.policy.empty() ? "disabled" : c.policy});
    auto sub = sub_expiring(h.customer(), pkg, -1);
    const uint64_t site = add_site(sub, add_server(agent), "u" + std::to_string(i++));
    // The package can only be dropped now, since the subscription was created from it. The
    // "disabled" stored above for this case is a filler that goes with the row.
    if (c.policy.empty()) sql("DELETE FROM packages WHERE id = $1", {pkg.id});
    // The tables and the agent's calls are checked right after this without waiting for jobs, so
    // the status change and the site's switch-off must be complete when it returns.
    ExpiryWorker(svc_).expireSubscriptions(CallContext{});
    EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE id = $1 AND status = 'expired'",
                     {sub.id}),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE id = $1 AND active", {site}),
              c.site_active_after ? 1 : 0);
    const auto calls = agent.calls();
    if (c.agent_path.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].path, c.agent_path);
    }
    if (c.agent_status != 200) {
      EXPECT_TRUE(!logs_.with_msg("expiry: failed to disable site").empty());
    }
  }
}

// The expiry comparison is strict: a subscription ending at the very moment of the pass stays
// active and lapses one second later. An inactive server does not hold up the subscription's
// expiry, but its site stays as it was.
TEST_F(SubscriptionWorkersTest, ExpiryBoundariesAndUnreachableAgent) {
  StandInAgent agent;
  testing::Hosting h(pool());
  auto pkg = h.package();
  auto now_due = sub_expiring(h.customer(), pkg, 0);  // equals the moment of the pass
  auto never = h.subscription(h.customer(), pkg);
  auto off = sub_expiring(h.customer(), pkg, -1);
  const uint64_t site = add_site(off, add_server(agent, /*active=*/false), "off");
  ExpiryWorker w(svc_);
  w.expireSubscriptions(CallContext{});
  auto status = [&](uint64_t id) {
    auto r = pool().exec("SELECT status FROM subscriptions WHERE id = $1", {id});
    return r && !r->empty() ? r->get<std::string>(0, 0) : "?";
  };
  EXPECT_EQ(status(now_due.id), "active");
  EXPECT_EQ(status(never.id), "active");
  EXPECT_EQ(status(off.id), "expired");
  // Unlike the agent that answered 500 in SitePolicies, here no call could be made at all, and the
  // site's row stays active although its subscription has expired.
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE id = $1 AND active", {site}), 1);
  EXPECT_TRUE(agent.calls().empty());
  EXPECT_TRUE(!logs_.with_msg("expiry: cannot reach agent for site").empty());
  // One second in microseconds. The same worker object is used again, so it has to ask the clock
  // on every pass.
  now_us_ += 1000000;
  w.expireSubscriptions(CallContext{});
  EXPECT_EQ(status(now_due.id), "expired");
}

// Only age decides, on either side of 24 hours: a@x and d@x are 23 hours old and stay, b@x and c@x
// are 25 hours old and go. Each pair has one pending and one settled attempt.
TEST_F(SubscriptionWorkersTest, LoginAttemptsOlderThanADayArePurged) {
  // An attempt never settled (its process died) goes with the others.
  sql("INSERT INTO login_attempts (ip, email, success, pending, created_at) VALUES "
      "('1.2.3.4', 'a@x', false, false, $1), ('1.2.3.4', 'b@x', false, false, $2), "
      "('1.2.3.4', 'c@x', false, true, $2), ('1.2.3.4', 'd@x', false, true, $1)",
      {at(-23), at(-25)});
  ExpiryWorker(svc_).cleanupLoginAttempts();
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts WHERE email IN ('a@x', 'd@x')"), 2);
  // Together with the check above, a total of 2 means the rows left are exactly a@x and d@x.
  EXPECT_EQ(scalar("SELECT count(*) FROM login_attempts"), 2);
}

// Whole numbers from 1 to 99 are taken as stored. 0, 100, -5, text, an empty value and a missing
// row all fall back to the default passed in, here 85, so a bad setting cannot turn the alert off.
TEST_F(SubscriptionWorkersTest, Thresholds) {
  struct Case {
    std::optional<std::string> stored;
    int64_t want;
  } cases[] = {{std::nullopt, 85}, {"", 85},  {"0", 85},  {"100", 85},
               {"abc", 85},        {"99", 99}, {"1", 1},  {"-5", 85}};
  for (const auto& c : cases) {
    if (c.stored) set("alert_disk_threshold", *c.stored);
    else sql("DELETE FROM panel_settings WHERE key = 'alert_disk_threshold'");
    EXPECT_EQ(loadThreshold(*svc_->settings, "alert_disk_threshold", 85), c.want)
        << c.stored.value_or("(none)");
  }
}

// 84.9 is cut to 84 and stays below the default of 85, where rounding would have raised an alert;
// 85.0 meets it. For CPU, 97 is over the limit too, since 95.5 alerts in the first test, yet only
// the server at 99 is mailed: the window holds for the event, not for each server.
TEST_F(SubscriptionWorkersTest, ServerLoadIsTruncatedAndReportedOncePerWindow) {
  StandInAgent agent;
  sql("UPDATE notification_settings SET notify_admin = true");
  struct Case {
    double disk, cpu;
  } servers[] = {{84.9, 99}, {85.0, 97}};
  for (const auto& s : servers)
    metrics(add_server(agent), s.disk, s.cpu);
  NotificationWorker w(svc_);
  w.checkServerDiskUsage();
  w.checkServerCPUUsage();
  w.checkServerRAMUsage();
  // The sink is read without waiting for jobs, so these checks must have delivered their mail by
  // the time they return. The order follows the calls: disk first, then CPU, and nothing for RAM,
  // which metrics() leaves unset.
  const auto msgs = sink_.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NE(msgs[0].body().find("85"), std::string::npos) << "the second server, at 85.0";
  EXPECT_NE(msgs[1].body().find("99"), std::string::npos) << "only the first server over CPU";
  w.checkServerCPUUsage();
  EXPECT_EQ(sink_.messages().size(), 2u);
}

// Only the exact text "false" switches the checks off. "False", "0", an empty value and a missing
// row leave them running, unlike a usual boolean setting.
TEST_F(SubscriptionWorkersTest, NotificationsSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool runs;
  } cases[] = {{"false", false}, {"False", true}, {"0", true}, {"", true}, {std::nullopt, true}};
  sql("UPDATE notification_settings SET notify_admin = true WHERE event_key = 'service_down'");
  size_t sent = 0;
  for (const auto& c : cases) {
    if (c.value) set("notifications_enabled", *c.value);
    else sql("DELETE FROM panel_settings WHERE key = 'notifications_enabled'");
    set("services_down", "postfix");
    // Without this, the log row of the previous case would count as today's mail and hold back the
    // next one. The sink is not emptied, so the expected count grows: 0, 1, 2, 3, 4.
    sql("DELETE FROM notification_logs");
    NotificationWorker(svc_).runNotificationChecks(CallContext{});
    if (c.runs) ++sent;
    EXPECT_EQ(sink_.messages().size(), sent) << c.value.value_or("(none)");
  }
}

TEST_F(SubscriptionWorkersTest, WithoutAdminEmailTheCustomerStillGetsTheExpiredNotice) {
  set("admin_email", "");
  // Every event is now meant for the administrator, so the empty address alone keeps those mails
  // back. The service alert has no other recipient and vanishes, while the expired notice still
  // reaches the customer.
  sql("UPDATE notification_settings SET notify_admin = true");
  set("services_down", "nginx");
  testing::Hosting h(pool());
  auto cust = h.customer();
  auto sub = sub_expiring(cust, h.package(), -1);
  pass();
  EXPECT_EQ(mails(), std::multiset<std::string>{"subscription_expired " + cust.email});
  (void)sub;
}

// 2,500 subscriptions of which 1,200 are at 96 % of their quota, their
// owner mailed today already, and one more at 85 % of another owner: only
// those 1,201 are read, two batches of them, and only the new one mailed.
TEST_F(SubscriptionWorkersTest, DiskQuotaReadsOnlyTheFullOnesInBatches) {
  testing::Hosting h(pool());
  auto pkg = h.package({.disk_quota_mb = 100});
  auto mailed = h.customer();
  auto other = h.customer();
  for (int i = 0; i < 2500; ++i) h.subscription(mailed, pkg);
  // Twelve of any 25 consecutive ids have a remainder below 12, so 2,500 of them give 100 * 12 =
  // 1,200 full ones whatever the first id is. The next subscription is created after this
  // statement so that it keeps its own 85.
  sql("UPDATE subscriptions SET disk_usage_mb = CASE WHEN id % 25 < 12 THEN 96 ELSE 10 END");
  const auto warned = h.subscription(other, pkg);
  sql("UPDATE subscriptions SET disk_usage_mb = 85 WHERE id = $1", {warned.id});
  // The row has status failed and no guard key, and it still counts as today's mail: for quota
  // alerts, event and recipient are enough.
  sql("INSERT INTO notification_logs (recipient, event_key, subject, status, created_at) "
      "VALUES ($1, 'disk_quota_critical', 's', 'failed', $2)",
      {mailed.email, at(0)});
  const int64_t full = scalar("SELECT count(*) FROM subscriptions WHERE disk_usage_mb >= 80");
  // Ties the fixture to the batch size: 1,201 rows are one batch of 1,000 and a rest of 201. If
  // kQuotaBatch changes, this stops the test before the expected number of reads becomes wrong.
  ASSERT_EQ(full, NotificationWorker::kQuotaBatch + 201);
  // The statistics add up over the life of the cluster, so only the difference around the check
  // means anything. The fragment has to match the worker's SQL text; rewording that query means
  // changing it here too.
  const auto reads = testing::StatementCalls(pool(), "s.disk_usage_mb * $");
  const auto rows = testing::StatementRows(pool(), "s.disk_usage_mb * $");
  ASSERT_TRUE(reads && rows)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  NotificationWorker(svc_).checkDiskQuota();
  EXPECT_EQ(*testing::StatementCalls(pool(), "s.disk_usage_mb * $") - *reads, 2);
  // As many rows read as there are full subscriptions means the database does the filtering.
  // Fetching all 2,501 and sorting them out in the program would fail here.
  EXPECT_EQ(*testing::StatementRows(pool(), "s.disk_usage_mb * $") - *rows, full);
  const auto sent = mails();
  EXPECT_EQ(sent.count("disk_quota_warning " + other.email), 1u);
  EXPECT_EQ(sent.count("disk_quota_critical " + mailed.email), 0u);
}


// Statement calls of fragments around one run: the difference of each.
struct Calls {
  std::string_view text;
  int64_t want;
};
// The counts are taken before run() because the statistics are cumulative. The list must not be
// empty, as its first entry also tells whether statistics are available at all.
void expect_calls(db::Executor& db, std::span<const Calls> calls, const std::function<void()>& run) {
  std::vector<int64_t> before;
  for (const auto& c : calls) before.push_back(testing::StatementCalls(db, c.text).value_or(-1));
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  run();
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(testing::StatementCalls(db, calls[i].text).value_or(-1) - before[i], calls[i].want)
        << calls[i].text;
}

// Over two full batches of due rows and a part of a third (every tenth
// already mailed today): the reads, the repeat guard, the branding and
// the log rows take a statement a batch, and each row not yet mailed gets
// its mail to each of its recipients, guarded by its own object.
TEST_F(SubscriptionWorkersTest, ExpiryNoticesWorkInBatches) {
  // Mails of the demo mode: logged, not delivered.
  PublishNotifier(*svc_, NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("t"),
                                     {.demo_mode = true}));
  // Exactly two recipients for each due row, the customer and the administrator; the factor 2 in
  // the counts below rests on this.
  sql("UPDATE notification_settings SET notify_customer = true, notify_admin = true, "
      "notify_reseller = false WHERE event_key IN ('subscription_expiring', 'ssl_expiring')");
  constexpr int64_t kDue = 2 * NotificationWorker::kNoticeBatch + 50;
  testing::Hosting h(pool());
  auto pkg = h.package({});
  const models::Customer owners[] = {h.customer(), h.customer(), h.customer()};
  uint64_t last_due = 0;
  // Expiries run from 24 to 123 hours ahead, all within the window, and the three owners take
  // turns. The last id marks the end of the due rows: the three exceptions are created later and
  // so have higher ids.
  for (int64_t i = 0; i < kDue; ++i) last_due = sub_expiring(owners[i % 3], pkg, 24 + i % 100).id;
  // Not due: ended, far off, not active.
  auto late = sub_expiring(owners[0], pkg, 24 * 30);
  auto ended = sub_expiring(owners[0], pkg, -2);
  auto off = sub_expiring(owners[1], pkg, 30);
  sql("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {off.id});
  // Each subscription gets one domain whose certificate ends when the subscription does, so the
  // same rows are due or not due in both checks. The suspended one would be due by date, so its
  // certificate is excluded by ssl_enabled instead.
  sql("INSERT INTO domains (subscription_id, customer_id, name, status, ssl_enabled, ssl_expiry, "
      "created_at, updated_at) SELECT s.id, s.customer_id, 'd' || s.id || '.example', 'active', "
      "s.id <> $1, s.expires_at, now(), now() FROM subscriptions s",
      {off.id});
  // Only the administrator's address is logged here, yet the counts below expect nothing for the
  // customer of these rows either: one mail of the day about an object settles it for all its
  // recipients. The guard key is the id for subscriptions and the name for domains, and a failed
  // mail counts like a sent one.
  sql("INSERT INTO notification_logs (recipient, event_key, subject, status, guard_key, created_at) "
      "SELECT 'ops@panel.example', 'subscription_expiring', 's', 'sent', id::text, $1 "
      "FROM subscriptions WHERE id % 10 = 0 UNION ALL "
      "SELECT 'ops@panel.example', 'ssl_expiring', 's', 'failed', name, $1 FROM domains "
      "WHERE id % 10 = 0",
      {at(0)});
  const int64_t mailed = scalar("SELECT count(*) FROM notification_logs");

  const std::function<void()> checks[] = {
      [&] { NotificationWorker(svc_).checkSubscriptionExpiry(); },
      [&] { NotificationWorker(svc_).checkSSLExpiry(); },
  };
  const std::string_view reads[] = {"AND s.expires_at <= $2 AND s.id > $3 ORDER BY s.id LIMIT $4",
                                    "AND d.ssl_expiry <= $2 AND d.id > $3 ORDER BY d.id LIMIT $4"};
  constexpr std::string_view kGuard =
      "FROM unnest($2::bigint[], $3::text[], $4::text[]) AS u(i, recipient, guard)";
  const auto guard_blocks = testing::StatementBlocksBefore(pool(), kGuard);
  ASSERT_TRUE(guard_blocks) << guard_blocks.error().message();
  for (size_t c = 0; c < std::size(checks); ++c) {
    // Two full batches and 50 more rows make three rounds, so each statement runs three times
    // however many rows a batch holds. A query made per row would raise its count into the
    // hundreds.
    const Calls calls[] = {
        {reads[c], 3},
        {kGuard, 3},
        {"FROM customers c JOIN resellers r ON r.id = c.reseller_id", 3},
        {"INSERT INTO notification_logs (recipient, event_key, subject, status, error, guard_key", 3},
    };
    expect_calls(pool(), calls, checks[c]);
  }
  // Each address of a row is a probe of the guard's index, a few blocks
  // each; a probe that walked the administrator's rows of the day would
  // touch hundreds.
  const auto blocks = testing::StatementBlocks(pool(), kGuard);
  ASSERT_TRUE(blocks) << blocks.error().message();
  // Allows eight blocks for each probe: kDue rows, two recipients each, in two checks. The guard's
  // statement is the same in both checks, so the blocks are measured around the pair.
  EXPECT_LT(*blocks - *guard_blocks, 8 * 2 * 2 * kDue);

  const int64_t fresh_subs =
      scalar("SELECT count(*) FROM subscriptions WHERE id <= $1 AND id % 10 <> 0", {last_due});
  const int64_t fresh_domains = scalar(
      "SELECT count(*) FROM domains WHERE subscription_id <= $1 AND id % 10 <> 0", {last_due});
  // Guards against a fixture that proves nothing: more than 80 % of two batches must be unmailed.
  // Leaving out every tenth id keeps about 90 %.
  ASSERT_GT(fresh_subs, 2 * NotificationWorker::kNoticeBatch * 8 / 10);
  // Two recipients each, with the object as the guard.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs") - mailed,
            2 * fresh_subs + 2 * fresh_domains);
  // The total above would also fit mails sent to the wrong people. This join requires that each
  // guard key be the subscription's id and each recipient its own customer or the administrator.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs l JOIN subscriptions s ON "
                   "l.guard_key = s.id::text JOIN customers c ON c.id = s.customer_id "
                   "WHERE l.event_key = 'subscription_expiring' AND l.status = 'sent' AND "
                   "l.recipient IN (c.email, 'ops@panel.example') AND s.id % 10 <> 0 AND s.id <= $1",
                   {last_due}),
            2 * fresh_subs);
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs l JOIN domains d ON l.guard_key = d.name "
                   "JOIN customers c ON c.id = d.customer_id WHERE l.event_key = 'ssl_expiring' "
                   "AND l.status = 'sent' AND l.recipient IN (c.email, 'ops@panel.example') "
                   "AND d.id % 10 <> 0 AND d.subscription_id <= $1",
                   {last_due}),
            2 * fresh_domains);
  for (const auto& s : {late, ended, off})
    EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs l JOIN domains d ON d.subscription_id = $1 "
                     "WHERE l.guard_key IN ($1::text, d.name)",
                     {s.id}),
              0)
        << s.id;

  // The next pass of the day sends nothing new.
  const int64_t after = scalar("SELECT count(*) FROM notification_logs");
  for (const auto& check : checks) check();
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs"), after);
}

// Over two full batches of due subscriptions and a part of a third, each
// with a site: a statement a batch for each step, every site switched off
// on its agent and in the table, every subscription's expired notice sent.
TEST_F(SubscriptionWorkersTest, ExpiryWorksInBatches) {
  PublishNotifier(*svc_, NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("t"),
                                     {.demo_mode = true}));
  StandInAgent agent;
  const uint64_t server = add_server(agent);
  constexpr int64_t kDue = 2 * ExpiryWorker::kExpiryBatch + 30;
  testing::Hosting h(pool());
  // By subscription: the packages' site policies in turn.
  const std::string_view policies[] = {"disabled", "suspended_page", "active"};
  std::vector<models::Package> pkgs;
  for (auto policy : policies) {
    pkgs.push_back(h.package({}));
    sql("UPDATE packages SET suspended_site_status = $2 WHERE id = $1", {pkgs.back().id, policy});
  }
  // Still has a day to run, so neither it nor its site may be touched although it shares package
  // and server with rows that expire.
  auto renewed = sub_expiring(h.customer(), pkgs[0], 24);
  const uint64_t kept = add_site(renewed, server, "kept");
  std::multiset<std::string> want_calls;
  for (int64_t i = 0; i < kDue; ++i) {
    auto s = sub_expiring(h.customer(), pkgs[size_t(i % 3)], -1 - i % 5);
    const std::string user = "w" + std::to_string(i);
    add_site(s, server, user);
    // The expected calls follow the policy by remainder: w0 is disabled, w1 suspended and w2,
    // whose policy is "active", gets no call at all.
    if (i % 3 == 0) want_calls.insert("/api/v1/sites/" + user + "/disable");
    if (i % 3 == 1) want_calls.insert("/api/v1/sites/" + user + "/suspend");
  }
  // Two full batches and 30 rows give three rounds. The policies alternate, so every batch has
  // sites to switch off and the update of sites runs in each of them.
  const Calls calls[] = {
      {"AND s.expires_at < $1 AND s.id > $2 ORDER BY s.id LIMIT $3", 3},
      {"UPDATE subscriptions SET status", 3},
      {"FROM sites WHERE subscription_id = ANY($1::bigint[]) AND active", 3},
      {"UPDATE sites SET active", 3},
      {"WHERE s.id = ANY($1::bigint[]) ORDER BY s.id", 3},
      {"FROM unnest($2::bigint[], $3::text[], $4::text[]) AS u(i, recipient, guard)", 3},
      {"INSERT INTO notification_logs (recipient, event_key, subject, status, error, guard_key", 3},
  };
  expect_calls(pool(), calls, [&] { ExpiryWorker(svc_).expireSubscriptions(CallContext()); });

  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE status = 'expired'"), kDue);
  // The comparison covers all three policies at once: a site is on exactly when its package says
  // "active". One site left in the wrong state brings the count below kDue.
  EXPECT_EQ(scalar("SELECT count(*) FROM sites s JOIN subscriptions sub ON sub.id = s.subscription_id "
                   "JOIN packages p ON p.id = sub.package_id WHERE sub.status = 'expired' "
                   "AND s.active = (p.suspended_site_status = 'active')"),
            kDue);
  EXPECT_EQ(scalar("SELECT count(*) FROM sites WHERE id = $1 AND active", {kept}), 1);
  std::multiset<std::string> calls_made;
  for (const auto& c : agent.calls()) calls_made.insert(c.path);
  EXPECT_EQ(calls_made, want_calls);
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs l JOIN subscriptions s ON "
                   "l.guard_key = s.id::text JOIN customers c ON c.id = s.customer_id "
                   "WHERE l.event_key = 'subscription_expired' AND l.status = 'sent' "
                   "AND s.status = 'expired' AND l.recipient IN (c.email, 'ops@panel.example')"),
            2 * kDue);
  // With the check above, the total shows that the log holds the customer's and the
  // administrator's notice for each expired subscription and nothing else.
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs"), 2 * kDue);
}


// --- the first pass at start ------------------------------------------------------

// A reseller's customers with subscriptions ending in two days and ended
// an hour ago (with a site each), their domains' certificates ending in
// five days.
struct Seeded {
  std::vector<uint64_t> expiring, expired;
};

class FirstPassTest : public SubscriptionWorkersTest {
 protected:
  // Gives both workers something to do on every path: expiry, certificate, quota at 48 of 50 MB,
  // and server load. The tag keeps user names apart when a test seeds more than once, as in r0x0
  // and r1x0.
  Seeded seed(const StandInAgent& agent, int customers, std::string_view tag) {
    testing::Hosting h(pool());
    auto reseller = h.reseller();
    auto pkg = h.package({.disk_quota_mb = 50});
    const uint64_t server = add_server(agent);
    metrics(server, 95, 95);
    Seeded out;
    for (int i = 0; i < customers; ++i) {
      auto c = h.customer(reseller.id);
      auto soon = sub_expiring(c, pkg, 48);
      auto gone = sub_expiring(c, pkg, -1);
      add_site(gone, server, std::string(tag) + std::to_string(i));
      sql("UPDATE subscriptions SET disk_usage_mb = 48 WHERE id = $1", {soon.id});
      sql("INSERT INTO domains (subscription_id, customer_id, name, status, ssl_enabled, "
          "ssl_expiry, created_at, updated_at) VALUES ($1, $2, $3, 'active', true, $4, now(), now())",
          {soon.id, c.id, "d" + std::to_string(soon.id) + ".example", at(24 * 5)});
      out.expiring.push_back(soon.id);
      out.expired.push_back(gone.id);
    }
    return out;
  }
  // Services of their own, whose lifecycle the workers join, mailing in
  // demo mode (logged, not delivered).
  std::shared_ptr<Services> own_services() {
    // The clock is the fixture's, but the lifecycle is new, so a test can start and stop these
    // workers without ending the one TearDown stops.
    Clock clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }};
    auto s = make_services(database().pool_ptr(), clock);
    auto notifier =
        NewNotifier(database().pool_ptr(), s->settings, crypto::DeriveKey("t"), {.demo_mode = true});
    notifier->SeedDefaults();
    PublishNotifier(*s, notifier);
    EXPECT_TRUE(s->settings->set("admin_email", "ops@panel.example"));
    return s;
  }
  static void start(const std::shared_ptr<Services>& s) {
    // No tick within a test: what runs is the pass at start.
    const SubscriptionWorkerOptions options{.period = std::chrono::hours(24)};
    StartExpiryWorker(s, options);
    StartNotificationWorker(s, options);
  }
};

TEST_F(FirstPassTest, BothWorkersPassAtStartBeforeAnyTick) {
  EXPECT_EQ(SubscriptionWorkerOptions{}.first_delay, std::chrono::milliseconds(0));
  EXPECT_EQ(SubscriptionWorkerOptions{}.period, std::chrono::hours(1));
  StandInAgent agent;
  const Seeded rows = seed(agent, 2, "fp");
  auto s = own_services();
  start(s);
  // The passes have to end first, since they are what creates the jobs. Waiting for jobs alone
  // could return before a pass had queued its mails.
  ASSERT_TRUE(s->lifecycle->wait_settled(30s));
  ASSERT_TRUE(s->lifecycle->wait_jobs(30s));
  for (uint64_t id : rows.expired)
    EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE id = $1 AND status = 'expired'", {id}), 1);
  EXPECT_EQ(agent.calls().size(), rows.expired.size());
  // The checks' own notices: the administrator's expiry and certificate
  // mails and the quota alerts of the full subscriptions.
  for (std::string_view event : {"subscription_expiring", "ssl_expiring", "disk_quota_critical"})
    EXPECT_GE(scalar("SELECT count(*) FROM notification_logs WHERE event_key = $1", {event}), 2)
        << event;
  EXPECT_EQ(scalar("SELECT count(*) FROM notification_logs WHERE event_key = 'server_cpu_warning'"), 1);
  (void)s->lifecycle->stop(5s);
}

// The fixtures empty their tables with a TRUNCATE, which takes the locks
// of the tables it lists in their order, then those of the tables that
// reference them. Here each list's TRUNCATE has taken its first table when
// the pass at start comes to it: the pass waits there holding none of the
// others, and the TRUNCATE ends. A pass whose join took a child's lock
// before it came to wait for the parent deadlocked with it.
TEST_F(FirstPassTest, AFirstPassBesideTheFixturesTruncateDoesNotDeadlock) {
  constexpr int kRounds = 20;
  struct List {
    db::Sql first, truncate;
  };
  const List lists[] = {
      {"LOCK TABLE users IN ACCESS EXCLUSIVE MODE", testing::kApiTestTables},
      {"LOCK TABLE users IN ACCESS EXCLUSIVE MODE", testing::kHostingTables},
      {"LOCK TABLE packages IN ACCESS EXCLUSIVE MODE", testing::kFleetTestTables},
      {"LOCK TABLE panel_settings IN ACCESS EXCLUSIVE MODE",
       "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
       "user_notifications, login_attempts, servers, server_metrics, sites, domains "
       "RESTART IDENTITY CASCADE"},
  };
  // Counts lock requests not yet granted to other sessions. The transaction's own connection is
  // left out, so what remains is a pass held up by the table locked here.
  constexpr db::Sql kWaiting =
      "SELECT count(*) FROM pg_locks WHERE NOT granted AND pid <> pg_backend_pid()";
  StandInAgent agent;
  std::vector<std::string> failed;
  int waited = 0, seeded = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& list : lists) {
      // Seeded anew each time, because the previous TRUNCATE has emptied the tables and a pass
      // without rows would take fewer of the locks in question.
      seed(agent, 2, "r" + std::to_string(seeded++) + "x");
      auto s = own_services();
      auto st = pool().transaction([&](db::Tx& tx) -> Status {
        // The lock is taken before the workers start and is held until the transaction ends, so
        // the pass cannot get past this table before the TRUNCATE below has its locks.
        if (auto r = tx.exec_script(list.first); !r) return r;
        start(s);
        // Until the pass waits for a lock (or has ended without one).
        const auto until = std::chrono::steady_clock::now() + 10s;
        // Ends in one of three ways: a session waits for a lock, the passes finish without
        // waiting, or ten seconds run out. Only the first is counted in waited.
        while (std::chrono::steady_clock::now() < until && !s->lifecycle->wait_settled(0s)) {
          auto n = tx.exec(kWaiting);
          if (!n) return fail(n.error());
          if (n->get<int64_t>(0, 0) > 0) {
            ++waited;
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
        // Runs in the same transaction, while the pass is still waiting. If the pass held one of
        // the other listed tables, each side would now wait for the other. The commit afterwards
        // releases the pass.
        return tx.exec_script(list.truncate);
      });
      if (!st) failed.push_back(st.error().message());
      // Checked after the transaction has ended, since the waiting pass can only finish once the
      // locks are gone.
      EXPECT_TRUE(s->lifecycle->wait_settled(30s));
      (void)s->lifecycle->stop(5s);
    }
  }
  // The passes did meet the TRUNCATEs.
  EXPECT_GE(waited, kRounds * 3);
  EXPECT_TRUE(failed.empty()) << failed.size() << " TRUNCATE failed, first: " << failed[0];
  // Nor did a statement of the passes fail so (a mail may: its settings
  // went with panel_settings).
  std::vector<std::string> deadlocked;
  // 40P01 is PostgreSQL's code for a detected deadlock. The server may cancel either side, so the
  // passes' log is searched as well as the TRUNCATEs' own results.
  for (const auto& line : logs_.lines())
    if (line.find("40P01") != std::string::npos) deadlocked.push_back(line);
  EXPECT_TRUE(deadlocked.empty()) << deadlocked.size() << " in the passes, first: " << deadlocked[0];
}

}  // namespace
}  // namespace zorvik::services
