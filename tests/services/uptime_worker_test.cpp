// The uptime worker on a real database against loopback targets: the
// address guard of customer monitors (name, redirect hop, TCP dial) with
// the resolver replaced, the state machine's alerts by mail and webhook.
#include "services/monitoring/uptime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>

#include "db/pool.h"
#include "db/record.h"
#include "http/context.h"
#include "models/sites.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "support/hosting.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/statement_calls.h"
#include "support/test_server.h"
#include "support/webhook_receiver.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using models::UptimeCheck;
using models::UptimeMonitor;

// Counts what reaches it; "/away" sends the client to another address.
struct Target {
  // An empty away turns the redirect off, so "/away" then answers 200 like every other path. Both
  // verbs add to the same counter, so a probe shows up in hits whichever of the two it uses, and a
  // HEAD followed by a GET would count as two. The handlers hold this, so a Target must stay where
  // it was built.
  explicit Target(std::string away = {}) {
    engine.GET("/*any", [this, away](http::Context& c) {
      ++hits;
      if (!away.empty() && c.path() == "/away") {
        c.set_header("Location", away);
        return c.string(302, "");
      }
      c.string(200, "ok");
    });
    engine.HEAD("/*any", [this, away](http::Context& c) {
      ++hits;
      if (!away.empty() && c.path() == "/away") {
        c.set_header("Location", away);
        return c.string(302, "");
      }
      c.string(200, "");
    });
    // The server comes last, once both routes are registered. As a member declared after engine it
    // is also destroyed before it.
    server = std::make_unique<testing::TestServer>(engine);
  }
  std::string port() const { return std::to_string(server->port()); }
  http::Engine engine;
  std::unique_ptr<testing::TestServer> server;
  // Atomic because the server answers while the test's own thread is blocked inside the worker
  // run.
  std::atomic<int> hits{0};
};

class UptimeWorkerTest : public testing::MigratedDbTest {
 protected:
  // Each test starts from emptied tables with the id sequences reset. The rest builds up in order:
  // the services, then a notifier on their settings, then its publication into the services, and
  // finally the site that the monitors hang on.
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE uptime_monitors, uptime_checks, sites, subscriptions, packages, customers, "
        "users, panel_settings, notification_settings, email_templates, notification_logs "
        "RESTART IDENTITY CASCADE"));
    svc_ = make_services(database().pool_ptr());
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("uptime"));
    // The truncate has just emptied the notification settings and mail templates, so the defaults
    // have to be seeded again for each test.
    notifier->SeedDefaults();
    PublishNotifier(*svc_, notifier);
    // Mail goes to the fixture's own sink, whose port is known by now because members are
    // constructed before SetUp runs.
    ASSERT_TRUE(svc_->settings->set("smtp_host", "127.0.0.1"));
    ASSERT_TRUE(svc_->settings->set("smtp_port", std::to_string(sink_.port())));
    ASSERT_TRUE(svc_->settings->set("smtp_from", "noreply@panel.example"));
    testing::Hosting h(pool());
    auto cust = h.customer();
    auto sub = h.subscription(cust, h.package());
    site_ = h.site(sub, 1, "own.example");
  }
  // Stops the background work while sink_ and rx_ still exist: gtest runs TearDown before it
  // destroys the fixture's members.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  // Inserts a copy of m tied to the fixture's site and customer, and returns it with the id that
  // the insert filled in. Some fields are overruled: enabled is set to true and recover_threshold
  // to 1 whatever the caller passed, while a fail_threshold of 0 becomes 1, so that a single
  // failed probe is enough for "down". A test that needs a disabled monitor or another site has to
  // update the row afterwards.
  UptimeMonitor add(UptimeMonitor m) {
    m.site_id = site_.id;
    m.customer_id = site_.customer_id;
    if (m.name.empty()) m.name = "Shop";
    m.enabled = true;
    m.fail_threshold = m.fail_threshold ? m.fail_threshold : 1;
    m.recover_threshold = 1;
    auto st = db::insert(pool(), m,
                         {.as_given = {&UptimeMonitor::notify_email, &UptimeMonitor::customer_managed}});
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }
  // Oldest check first. A failed query also comes back as an empty list.
  std::vector<UptimeCheck> checks(uint64_t monitor_id) {
    return db::list(pool(), db::Query<UptimeCheck>()
                                .where_eq(&UptimeCheck::monitor_id, monitor_id)
                                .order_by(&UptimeCheck::id))
        .value_or(std::vector<UptimeCheck>{});
  }
  UptimeMonitor row(uint64_t id) { return db::find<UptimeMonitor>(pool(), id).value(); }
  // Backdates every monitor, not just one. A run stamps last_checked_at, so without this a second
  // run straight after it would find nothing due.
  void make_due() {
    ASSERT_TRUE(pool().exec_script("UPDATE uptime_monitors SET last_checked_at = now() - interval '1 hour'"));
  }
  // Each call starts a new 60 second deadline, so consecutive runs in a test do not share one.
  static CallContext ctx() { return CallContext::with_timeout(60s); }

  std::shared_ptr<Services> svc_;
  models::Site site_;
  testing::SmtpSink sink_;
  testing::WebhookReceiver rx_;
};

// Every name resolves to loopback; only the pairs in allowed get through.
URLGuard loopback_guard(std::vector<std::string> allowed = {}) {
  return {.lookup = [](const std::string&) -> Result<std::vector<std::string>> {
            return std::vector<std::string>{"127.0.0.1"};
          },
          .allowed = std::move(allowed)};
}

// Five monitors that would all come up if the guard let them connect, so a failed check here can
// come from nothing but the guard.
TEST_F(UptimeWorkerTest, CustomerMonitorsNeverReachInternalAddresses) {
  Target inner;
  Target outer("http://127.0.0.1:" + inner.port() + "/secret");
  uint16_t tcp_port = 0;
  // A real open port: were the dial let through, it would succeed and the check would say "up".
  const int listener = testing::listen_loopback("127.0.0.1", tcp_port, "tcp target");
  const std::string tcp = std::to_string(tcp_port);

  struct Case {
    const char* what;
    UptimeMonitor m;
    bool up;
  };
  // The keyword "ok" is exactly what Target answers to a GET, so a leak would show as a match. The
  // TCP port is given once inside the target and once in the port field, since both ways have to
  // pass the guard.
  const std::vector<Case> cases = {
      {"name to loopback", {.target = "http://own.example:" + inner.port() + "/", .type = "http",
                            .customer_managed = true}, false},
      {"redirect to loopback", {.target = "http://own.example:" + outer.port() + "/away",
                                .type = "http", .customer_managed = true}, false},
      {"keyword oracle", {.target = "http://own.example:" + inner.port() + "/", .type = "http",
                          .keyword = "ok", .customer_managed = true}, false},
      {"tcp dial", {.target = "own.example:" + tcp, .type = "tcp", .customer_managed = true}, false},
      {"tcp port field", {.target = "own.example", .type = "tcp", .port = tcp_port,
                          .customer_managed = true}, false},
  };
  // Only the outer target is allowed. The redirect case therefore passes its first hop and has to
  // be stopped at the second one.
  UptimeWorker w(svc_, {.guard = loopback_guard({"127.0.0.1:" + outer.port()})});
  std::vector<uint64_t> ids;
  // ids runs parallel to cases, which lets the loop below pair each result with its description.
  for (const auto& c : cases) ids.push_back(add(c.m).id);
  w.runUptimeChecks(ctx());
  ::close(listener);

  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = checks(ids[i]);
    ASSERT_EQ(got.size(), 1u) << cases[i].what;
    EXPECT_FALSE(got[0].is_up) << cases[i].what;
    // The status stays 0 even in the redirect case, where the outer target did answer 302: a
    // refused hop does not report the status of the hop before it.
    EXPECT_EQ(got[0].status_code, 0) << cases[i].what;
    EXPECT_EQ(got[0].error, kURLInternal) << cases[i].what;
    EXPECT_EQ(row(ids[i]).last_error, kURLInternal) << cases[i].what;
  }
  // Covers GET and HEAD on any path, "/secret" included.
  EXPECT_EQ(inner.hits.load(), 0) << "nothing connected to the internal address";
  EXPECT_EQ(outer.hits.load(), 1) << "the allowed first hop was asked once";
}

// The counterpart of the test above: the same kind of customer monitor, but with its resolved
// address on the allowed list.
TEST_F(UptimeWorkerTest, AllowedAddressIsDialledAsChecked) {
  Target t;
  // The name exists only for the injected resolver: the probe must dial
  // the address the guard checked.
  auto m = add({.target = "http://only-in-the-guard.example:" + t.port() + "/", .type = "http",
                .customer_managed = true});
  UptimeWorker w(svc_, {.guard = loopback_guard({"127.0.0.1:" + t.port()})});
  w.runUptimeChecks(ctx());
  auto got = checks(m.id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is_up) << got[0].error;
  EXPECT_EQ(got[0].status_code, 200);
  EXPECT_EQ(t.hits.load(), 1);
}

TEST_F(UptimeWorkerTest, DownAndUpAlertByMailAndWebhook) {
  // The listener is open from the start, but the monitor is pointed at it only in the last step.
  uint16_t tcp_port = 0;
  const int listener = testing::listen_loopback("127.0.0.1", tcp_port, "tcp target");
  // A closed port first: down after two failures.
  auto m = add({.name = "DB", .target = "127.0.0.1:1", .type = "tcp", .notify_email = true,
                .notify_webhook = true, .webhook_url = rx_.url(), .fail_threshold = 2});
  // The allowed entry is for the webhook receiver, itself on loopback. The monitor's own loopback
  // targets are not listed and still get probed, because this monitor is not customer_managed.
  UptimeWorker w(svc_, {.guard = {.allowed = {rx_.hostport()}}});

  // One failure is below the threshold of 2: the counter moves to 1 and the state stays "unknown".
  w.runUptimeChecks(ctx());
  EXPECT_EQ(row(m.id).last_status, "unknown");
  EXPECT_EQ(row(m.id).consecutive_fails, 1);
  make_due();
  w.runUptimeChecks(ctx());
  auto down = row(m.id);
  EXPECT_EQ(down.last_status, "down");
  ASSERT_TRUE(down.last_change_at);
  // Alerts may arrive after the run has returned, hence the waits of up to 10 seconds.
  ASSERT_TRUE(sink_.wait_messages(1, 10s));
  ASSERT_TRUE(rx_.wait_posts(1, 10s));
  auto post = rx_.posts()[0];
  EXPECT_EQ(post.content_type, "application/json");
  auto body = boost::json::parse(post.body).as_object();
  std::vector<std::string> keys;
  for (auto& kv : body) keys.emplace_back(kv.key());
  // Boost.JSON objects keep the order of the parsed text, so this pins the order of the keys as
  // well as their set. An added field fails here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"changed_at", "error", "monitor", "response_ms",
                                            "state", "status_code", "target", "text"}));
  EXPECT_EQ(body["state"].as_string(), "down");
  const std::string text(body["text"].as_string());
  // Only the start is compared; the text after the dash is left open.
  EXPECT_TRUE(text.starts_with("\U0001F534 DB is DOWN (127.0.0.1:1) \u2014 ")) << text;

  // A third failure raises nothing more.
  make_due();
  w.runUptimeChecks(ctx());
  // The counter goes on past the threshold although the state no longer changes.
  EXPECT_EQ(row(m.id).consecutive_fails, 3);

  // Open port: up at once (recover 1) with the "up" alert.
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET target = $1 WHERE id = $2",
                          {"127.0.0.1:" + std::to_string(tcp_port), m.id}));
  make_due();
  w.runUptimeChecks(ctx());
  ::close(listener);
  EXPECT_EQ(row(m.id).last_status, "up");
  EXPECT_EQ(row(m.id).last_error, "");
  ASSERT_TRUE(rx_.wait_posts(2, 10s));
  ASSERT_TRUE(sink_.wait_messages(2, 10s));
  // This also proves the silence of the third failure: had it posted, posts()[1] would be another
  // "down" and the total would be 3.
  EXPECT_EQ(boost::json::parse(rx_.posts()[1].body).as_object()["state"].as_string(), "up");
  EXPECT_EQ(rx_.posts().size(), 2u);
  // Four runs, four checks: a check is stored for each probe, whether or not the state changed.
  EXPECT_EQ(checks(m.id).size(), 4u);
}

// recent and older both ask for an interval of 10 seconds. After 20 seconds recent is still not
// due, while after 31 seconds older is, so the worker applies a floor above the configured 10.
TEST_F(UptimeWorkerTest, DueTimesAndPruning) {
  auto fresh = add({.target = "127.0.0.1", .type = "tcp"});
  auto recent = add({.target = "127.0.0.1", .type = "tcp", .interval_sec = 10});
  auto older = add({.target = "127.0.0.1", .type = "tcp", .interval_sec = 10});
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET last_checked_at = now() - interval '20 seconds' "
                          "WHERE id = $1", {recent.id}));
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET last_checked_at = now() - interval '31 seconds' "
                          "WHERE id = $1", {older.id}));
  // Eight days is past the retention time. The row belongs to fresh, which is also probed in this
  // run, so pruning and inserting meet on one monitor.
  ASSERT_TRUE(pool().exec("INSERT INTO uptime_checks (monitor_id, site_id, is_up, checked_at) "
                          "VALUES ($1, $2, true, now() - interval '8 days')", {fresh.id, site_.id}));
  UptimeWorker(svc_).runUptimeChecks(ctx());
  EXPECT_EQ(checks(fresh.id).size(), 1u) << "probed, and the old check pruned";
  // Tells the new check from the old one, which was inserted without an error. A TCP monitor with
  // no port in either place still gets a check that says so.
  EXPECT_EQ(checks(fresh.id)[0].error, kNoPort);
  EXPECT_TRUE(checks(recent.id).empty());
  EXPECT_EQ(checks(older.id).size(), 1u);
}

// Three batches of due monitors (one in ten on a closed port), and beside
// them a disabled one, one of a site gone and one not yet due: the
// reads and writes grow with the batches, and each monitor gets the check
// and state of its own probe.
TEST_F(UptimeWorkerTest, DueMonitorsWorkInBatches) {
  Target t;
  // Two full batches and a rest of 100, which makes the third batch a short one. The expected
  // statement counts below depend on this.
  constexpr int kDue = 2 * UptimeWorker::kBatch + 100;
  std::vector<uint64_t> closed;
  for (int i = 0; i < kDue; ++i) {
    // Picks i = 3, 13, 23 and so on, so failures are spread through every batch instead of filling
    // one.
    const bool down = i % 10 == 3;
    auto m = add({.target = down ? "http://127.0.0.1:1/" : "http://127.0.0.1:" + t.port() + "/",
                  .type = "http"});
    if (down) closed.push_back(m.id);
  }
  // These three point at the live target, so a wrong probe would show in t.hits. They are changed
  // after the insert because add() sets enabled and the site itself.
  const auto disabled = add({.target = "http://127.0.0.1:" + t.port() + "/", .type = "http"});
  const auto asleep = add({.target = "http://127.0.0.1:" + t.port() + "/", .type = "http"});
  const auto elsewhere = add({.target = "http://127.0.0.1:" + t.port() + "/", .type = "http"});
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET enabled = false WHERE id = $1", {disabled.id}));
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET last_checked_at = now(), interval_sec = 600 "
                          "WHERE id = $1", {asleep.id}));
  // The fixture holds a single site, so this id matches none.
  ASSERT_TRUE(pool().exec("UPDATE uptime_monitors SET site_id = $2 WHERE id = $1",
                          {elsewhere.id, site_.id + 1000}));

  // Each text is a fragment that identifies one statement of the worker. Three reads for three
  // batches also means that the short batch ends the loop: a further read that finds nothing would
  // make it four.
  struct Count {
    std::string_view text;
    int64_t calls;
  } const want[] = {
      {"uptime_monitors.site_id AND sites.active", 3},
      {"INSERT INTO uptime_checks", 3},
      {"UPDATE uptime_monitors SET last_status", 3},
      {"DELETE FROM uptime_checks", 1},
  };
  // The statistics add up over the life of the cluster, so only the difference across the run
  // counts. A reading of -1 means they are not available, and the test stops there.
  std::vector<int64_t> before;
  for (const auto& w : want) before.push_back(testing::StatementCalls(pool(), w.text).value_or(-1));
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  UptimeWorker(svc_).runUptimeChecks(ctx());
  for (size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(testing::StatementCalls(pool(), want[i].text).value_or(-1) - before[i], want[i].calls)
        << want[i].text;

  // Returns -1 on a failed query, which matches none of the expected counts. It uses EXPECT
  // because gtest's ASSERT cannot leave a function that returns a value.
  const auto count = [&](db::Sql sql) {
    auto r = pool().exec(sql, {});
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->get<int64_t>(0, 0) : -1;
  };
  // Together the two counts show exactly one check per due monitor: a duplicate would break the
  // first, a duplicate hiding a gap the second.
  EXPECT_EQ(count("SELECT count(*) FROM uptime_checks"), kDue);
  EXPECT_EQ(count("SELECT count(DISTINCT monitor_id) FROM uptime_checks"), kDue);
  EXPECT_EQ(t.hits.load(), kDue - int(closed.size()));
  for (uint64_t id : {disabled.id, asleep.id, elsewhere.id}) EXPECT_TRUE(checks(id).empty()) << id;
  // Compares each monitor with its own check. If a batch write paired results with the wrong rows,
  // some of these columns would differ and the count would fall below kDue.
  EXPECT_EQ(count("SELECT count(*) FROM uptime_monitors m JOIN uptime_checks c ON c.monitor_id = m.id "
                  "WHERE m.last_checked_at = c.checked_at AND m.last_status_code = c.status_code "
                  "AND m.last_response_ms = c.response_ms AND m.last_error = c.error"),
            kDue);
  const auto down = row(closed[0]);
  EXPECT_EQ(down.last_status, "down");
  EXPECT_EQ(down.consecutive_fails, 1);
  EXPECT_EQ(down.consecutive_oks, 0);
  EXPECT_FALSE(down.last_error.empty());
  ASSERT_TRUE(down.last_change_at);
  // The change carries the very timestamp of the probe that caused it, not a second reading of the
  // clock.
  EXPECT_EQ(*down.last_change_at, *down.last_checked_at);
  EXPECT_EQ(count("SELECT count(*) FROM uptime_monitors WHERE last_status = 'down' AND "
                  "consecutive_fails = 1 AND last_status_code = 0"),
            int64_t(closed.size()));
  EXPECT_EQ(count("SELECT count(*) FROM uptime_monitors WHERE last_status = 'up' AND "
                  "consecutive_oks = 1 AND consecutive_fails = 0 AND last_status_code = 200 AND "
                  "last_error = '' AND last_change_at = last_checked_at"),
            kDue - int64_t(closed.size()));
  // Holds in both directions: an up check has no error, and a down check always names one.
  EXPECT_EQ(count("SELECT count(*) FROM uptime_checks WHERE is_up = (error = '')"), kDue);
}

}  // namespace
}  // namespace zorvik::services
