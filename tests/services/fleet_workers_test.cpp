// The fleet workers' passes on a real database against stand-in agents, on
// the services' clock moved by hand; mails reach an SMTP sink.
#include "services/fleet/fleet_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>

#include "db/pool.h"
#include "db/record.h"
#include "models/servers.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "support/hosting.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/statement_calls.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;
using testing::AgentReply;
using testing::StandInAgent;

// Each test gets a fresh clock, mail sink and set of services. The workers keep what they saw in
// earlier passes, so a test makes one worker, changes the agent's answers or the clock between
// passes, and checks rows, log lines and mails.
class FleetWorkersTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Restarting the identities makes ids predictable: the first server is 1. The login_attempts
    // table is not named here, so the test that uses it empties it itself.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE panel_settings, notification_settings, email_templates, notification_logs, "
        "user_notifications, users, customers, resellers, servers, server_metrics, "
        "server_metrics_histories, subscriptions, sites, mailboxes, domains, packages "
        "RESTART IDENTITY CASCADE"));
    // Reads the counter anew on each call, so advance() takes effect at once for services already
    // built. It captures this, so the services must not use the clock after the fixture is gone.
    Clock clock{.wall = [this] { return Time::from_unix_micros(now_us_.load()); }};
    svc_ = make_services(database().pool_ptr(), clock);
    auto notifier = NewNotifier(database().pool_ptr(), svc_->settings, crypto::DeriveKey("fleet-test"));
    // Has to follow the TRUNCATE, which emptied notification_settings: the tests switch events on
    // with an UPDATE by event_key, and that needs the rows to be there.
    notifier->SeedDefaults();
    PublishNotifier(*svc_, notifier);
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(sink_.port()));
    set("smtp_from", "noreply@panel.example");
    // The only administrator, so each raise adds one in-app row and raised() can be read as a
    // number of raises.
    testing::Identity id(pool());
    ASSERT_TRUE(id.user({.email = "admin@panel.example", .role = "admin"}));
  }
  // Stops background work while the sink and the counter behind the clock still exist.
  void TearDown() override { (void)svc_->lifecycle->stop(5s); }

  void set(std::string_view k, std::string_view v) { ASSERT_TRUE(svc_->settings->set(k, v)); }
  // Returns the new id, which tests use to tie subscriptions, sites and domains to this agent. The
  // row is active, so the workers' passes include it.
  uint64_t add_server(const StandInAgent& a, std::string name) {
    auto rows = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active, created_at, "
        "updated_at) VALUES ($1, 'h', $2, 'token', 'standalone', true, now(), now()) RETURNING id",
        {name, a.url()});
    EXPECT_TRUE(rows);
    return rows->get<uint64_t>(0, 0);
  }
  // Moves only the services' clock: 5min adds 300,000,000 microseconds. now() inside an SQL
  // statement stays on real time.
  void advance(std::chrono::seconds d) { now_us_ += std::chrono::microseconds(d).count(); }
  int64_t scalar(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(sql, params);
    EXPECT_TRUE(r) << r.error().message();
    // A failed or empty query gives -1, which no count can equal, so the caller's comparison fails
    // too.
    return r && !r->empty() ? r->get<int64_t>(0, 0) : -1;
  }
  // In-app rows of an event (one per active administrator per raise).
  int64_t raised(std::string_view event) {
    // The rows are written by background jobs; counting before those finish could miss a raise.
    // The count runs from the start of the test, so expected values only grow.
    EXPECT_TRUE(svc_->lifecycle->wait_jobs(30s));
    return scalar("SELECT count(*) FROM user_notifications WHERE event_key = $1", {event});
  }

  // Starts at the real time, so rows stamped by now() in SQL and times from the services' clock
  // begin close together. Atomic because background jobs may read it while the test moves it.
  std::atomic<int64_t> now_us_{Time::now().unix_micros()};
  testing::SmtpSink sink_;
  testing::LogCapture logs_;
  std::shared_ptr<Services> svc_;
};

TEST_F(FleetWorkersTest, OnlineToOfflineMailsOncePerCooldown) {
  StandInAgent agent;
  add_server(agent, "web1");
  ServerMonitor monitor(svc_);
  const CallContext ctx = CallContext::background();
  const AgentReply down{.status = 500, .body = "down"};

  // Down at start: only recorded, never mailed.
  agent.on("GET", "/api/v1/system/version", down);
  agent.on("GET", "/health", down);
  monitor.checkServersOnline(ctx, true);
  // The server is still down, so there is no change from the first pass and nothing to log.
  monitor.checkServersOnline(ctx, false);
  EXPECT_TRUE(logs_.with_msg("server monitor: server offline").empty());

  // Online, then offline, with the setting still off: logged, not mailed.
  agent.on("GET", "/health", {.body = R"({"data":{"version":"1.0"}})"});
  monitor.checkServersOnline(ctx, false);
  EXPECT_EQ(logs_.with_msg("server monitor: server back online").size(), 1u);
  agent.on("GET", "/health", down);
  monitor.checkServersOnline(ctx, false);
  EXPECT_EQ(logs_.with_msg("server monitor: server offline").size(), 1u);
  EXPECT_TRUE(sink_.messages().empty());

  // From here a drop can be mailed. The recipient is admin_email and not the address of the
  // administrator made in setup, as the check of the recipients shows.
  ASSERT_TRUE(pool().exec("UPDATE notification_settings SET notify_admin = true WHERE event_key = 'service_down'"));
  set("admin_email", "ops@panel.example");
  for (int round = 0; round < 2; ++round) {  // back, then down again, twice within 15 minutes
    agent.on("GET", "/health", {.body = R"({"data":{"version":"1.0"}})"});
    monitor.checkServersOnline(ctx, false);
    agent.on("GET", "/health", down);
    monitor.checkServersOnline(ctx, false);
    advance(5min);
  }
  // One drop before the loop and two inside it. The drop that was not mailed started no cooldown,
  // otherwise the two in the loop would have sent nothing.
  EXPECT_EQ(logs_.with_msg("server monitor: server offline").size(), 3u);
  ASSERT_EQ(sink_.messages().size(), 1u);
  EXPECT_EQ(sink_.messages()[0].recipients, std::vector<std::string>{"ops@panel.example"});
  const std::string body = sink_.messages()[0].body();
  EXPECT_NE(body.find("web1"), std::string::npos) << body;
  EXPECT_NE(body.find(agent.url()), std::string::npos) << body;
  // 401 from the version endpoint is offline, without asking the health probe.
  advance(20min);
  agent.on("GET", "/health", {.body = R"({"data":{"version":"1.0"}})"});
  // Brings the server back first: only a change from online to offline is reported. The healthy
  // answer stays in place, so a pass that still asked /health after the 401 would find the server
  // online and send no second mail.
  monitor.checkServersOnline(ctx, false);
  agent.on("GET", "/api/v1/system/version", {.status = 401, .body = "no"});
  monitor.checkServersOnline(ctx, false);
  EXPECT_EQ(sink_.messages().size(), 2u);
}

TEST_F(FleetWorkersTest, FailedUnitsRaiseOncePerCooldown) {
  StandInAgent one, twelve;
  add_server(one, "web1");
  // Ten inactive rows take the ids 2 to 11, so the next server becomes 12, an id that begins with
  // the digit of server 1. Being inactive, they are not asked for their units.
  for (int i = 2; i < 12; ++i)
    ASSERT_TRUE(pool().exec("INSERT INTO servers (name, hostname, agent_url, agent_token, active, "
                            "created_at, updated_at) VALUES ($1, 'h', 'https://x', 't', false, now(), now())",
                            {"off" + std::to_string(i)}));
  add_server(twelve, "web12");
  // Both servers report the same unit name, so the cooldown has to be kept for server and unit
  // together; by unit alone the first pass would raise once.
  const std::string nginx = R"({"unit":"nginx.service","load":"loaded","active":"failed","sub":"failed","description":""})";
  one.on("GET", "/api/v1/system/failed-units", {.body = R"({"data":[)" + nginx + "]}"});
  twelve.on("GET", "/api/v1/system/failed-units", {.body = R"({"data":[)" + nginx + "]}"});
  FailedUnitMonitor monitor(svc_);
  const CallContext ctx = CallContext::background();
  monitor.checkFailedUnits(ctx);
  EXPECT_EQ(raised("service_failed"), 2);  // one per server
  advance(15min);
  monitor.checkFailedUnits(ctx);
  EXPECT_EQ(raised("service_failed"), 2);
  // Server 12 recovers: its entry goes, server 1's stays.
  twelve.on("GET", "/api/v1/system/failed-units", {.body = R"({"data":[]})"});
  // This pass finds no failed unit on server 12 and ends its cooldown. Failing again in the next
  // pass therefore counts as new, only fifteen minutes after the first raise.
  monitor.checkFailedUnits(ctx);
  twelve.on("GET", "/api/v1/system/failed-units", {.body = R"({"data":[)" + nginx + "]}"});
  monitor.checkFailedUnits(ctx);
  EXPECT_EQ(raised("service_failed"), 3);
  // The clock is now at 6h 5min. Server 1 raised at 0, server 12 last at 15 minutes, which is 5h
  // 50min ago.
  advance(6h - 10min);
  set("notifications_enabled", "false");
  // With notifications off the pass raises nothing and starts no cooldown, so the next pass at the
  // very same time can still raise for server 1.
  monitor.checkFailedUnits(ctx);
  EXPECT_EQ(raised("service_failed"), 3);
  set("notifications_enabled", "true");
  monitor.checkFailedUnits(ctx);
  EXPECT_EQ(raised("service_failed"), 4);  // server 1's six hours are over; server 12's are not
  // One line for each raise: two in the first pass, one after the recovery and one after six
  // hours. Passes held back by a cooldown or by the setting log none.
  EXPECT_EQ(logs_.with_msg("failed-unit monitor: unit failed").size(), 4u);
}

TEST_F(FleetWorkersTest, MetricsRowsAndSevenDaysOfHistory) {
  StandInAgent agent;
  const uint64_t id = add_server(agent, "web1");
  // Only the list of disks varies; CPU, memory and load are the same in each answer.
  auto metrics = [](std::string disks) {
    return AgentReply{.body = R"({"data":{"cpu":{"usage_pct":12.5},"memory":{"usage_pct":40},)"
                              R"("load":{"load1":0.7},"disk":[)" + disks + "]}}"};
  };
  // Sizes arrive in bytes and are stored in decimal gigabytes: 100,000,000,000 bytes become 100,
  // not 93.
  const std::string root = R"({"mount_point":"/","total_bytes":100000000000,"free_bytes":60000000000,"usage_pct":40})";
  const std::string big = R"({"mount_point":"/data","total_bytes":1000000000000,"free_bytes":100000000000,"usage_pct":90})";
  MetricsWorker worker(svc_);
  const CallContext ctx = CallContext::background();
  // The disk listed last is the one stored: /data with 1000 GB here, and / with 100 GB after the
  // order is swapped below.
  agent.on("GET", "/api/v1/system/metrics", metrics(root + "," + big));
  worker.collectAllMetrics(ctx);
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics WHERE server_id = $1 AND disk_usage_pct = 90 "
                   "AND disk_total_gb = 1000 AND load1 = 0.7", {id}), 1);
  advance(4 * 24h);
  agent.on("GET", "/api/v1/system/metrics", metrics(big + "," + root));
  worker.collectAllMetrics(ctx);
  // server_metrics keeps one row for the server, which the second pass overwrites; the history
  // gains a row with each pass.
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics WHERE disk_total_gb = 100 AND disk_free_gb = 60"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics_histories"), 2);
  // Passes ran on day 0 and day 4, and the third runs on day 8. It adds its own history row and
  // drops the one past seven days, so two remain.
  advance(4 * 24h);
  // With no disks in the answer the disk figures become 0; those of the pass before are not kept.
  agent.on("GET", "/api/v1/system/metrics", metrics(""));
  worker.collectAllMetrics(ctx);
  // The first row is now eight days old.
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics_histories"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM server_metrics WHERE disk_usage_pct = 0 AND disk_total_gb = 0"), 1);
}

// A subscription's figure is the sum over its sites, so one site without an answer makes the sum
// incomplete. Such a sum is neither stored nor held against the quota.
TEST_F(FleetWorkersTest, ARefusedSiteUsageKeepsTheStoredFigure) {
  StandInAgent agent;
  const uint64_t server = add_server(agent, "web1");
  testing::Hosting h(pool());
  models::Package wanted;
  wanted.disk_quota_mb = 1;
  wanted.overuse_policy = "block";
  auto pkg = h.package(wanted);
  auto sub = h.subscription(h.customer(), pkg);
  h.add("site", sub, 2);
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1, disk_usage_mb = 0", {server}));
  // Gives each site its own user name, such as u1, which is part of the path the agent is asked
  // for.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1, linux_username = 'u' || id", {server}));
  auto users = pool().exec("SELECT linux_username FROM sites ORDER BY id");
  ASSERT_TRUE(users && users->size() == 2);
  const std::string first(users->text(0, 0)), second(users->text(1, 0));
  // One byte short of 3 MiB (3,145,728), so the stored figure must be 2: parts of a megabyte are
  // dropped.
  agent.on("GET", "/api/v1/sites/" + first + "/disk-usage", {.body = R"({"data":{"bytes":3145727}})"});
  agent.on("GET", "/api/v1/sites/" + second + "/disk-usage", {.status = 500, .body = "busy"});
  MetricsWorker worker(svc_);
  worker.collectDiskUsage(CallContext::background());
  // The first site alone is over the 1 MB quota, yet the figure stays 0 and the subscription
  // active while the second gives no answer.
  EXPECT_EQ(scalar("SELECT disk_usage_mb FROM subscriptions WHERE id = $1", {sub.id}), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE status = 'active'"), 1);

  // Zero is a valid answer, unlike the 500 before it: the sum is now complete at 3,145,727 bytes.
  agent.on("GET", "/api/v1/sites/" + second + "/disk-usage", {.body = R"({"data":{"bytes":0}})"});
  worker.collectDiskUsage(CallContext::background());
  EXPECT_EQ(scalar("SELECT disk_usage_mb FROM subscriptions WHERE id = $1", {sub.id}), 2);
  // Over the 1 MB quota of a "block" package: the policy now applies, and
  // the package's suspended-site policy ("disabled") stops both sites.
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE status = 'active'"), 0);
  std::vector<std::string> stopped;
  // The agent also records the usage requests, so only the POSTs are picked out; they come in the
  // order of the sites.
  for (const auto& c : agent.calls())
    if (c.method == "POST") stopped.push_back(c.path);
  EXPECT_EQ(stopped, (std::vector<std::string>{"/api/v1/sites/" + first + "/disable",
                                               "/api/v1/sites/" + second + "/disable"}));
  // Suspended already: the next pass leaves the sites alone.
  worker.collectDiskUsage(CallContext::background());
  size_t posts = 0;
  // A true comparison adds 1. The calls of the earlier passes are still in the list, so two means
  // this pass added none.
  for (const auto& c : agent.calls()) posts += c.method == "POST";
  EXPECT_EQ(posts, 2u);
}

// Mailboxes go to the agent 100 at a time, and the sites and mailboxes of
// all subscriptions are read in one statement each.
TEST_F(FleetWorkersTest, DiskUsageBatchesMailboxesAndReadsOncePerPass) {
  StandInAgent agent;
  const uint64_t server = add_server(agent, "web1");
  testing::Hosting h(pool());
  auto pkg = h.package();
  auto big = h.subscription(h.customer(), pkg);
  h.add("mailbox", big, 250);
  h.add("site", big, 1);
  // Three customers with one subscription each, so a read made for each subscription would show in
  // the counts below.
  for (int i = 0; i < 3; ++i) h.add("site", h.subscription(h.customer(), pkg), 2);
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1, disk_usage_mb = 0", {server}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1, linux_username = 'u' || id", {server}));
  agent.handle([](const testing::AgentCall& call) -> AgentReply {
    // 2 MiB for each site and 1 MB for each mailbox: the large subscription comes to 250 + 2 =
    // 252, the others to 2 + 2 = 4.
    if (call.path.ends_with("/disk-usage")) return {.body = R"({"data":{"bytes":2097152}})"};
    if (call.path != "/api/v1/email/mailboxes/usage") return {.status = 404};
    const auto body = boost::json::parse(call.body);
    boost::json::array out;
    for (const auto& e : body.at("emails").as_array()) out.push_back({{"email", e}, {"used_mb", 1}});
    return {.body = boost::json::serialize(boost::json::object{{"data", out}})};
  });

  // The counters run on across tests, so only the difference between before and after the pass
  // means anything.
  auto site_reads = testing::StatementCalls(pool(), "sites");
  auto mailbox_reads = testing::StatementCalls(pool(), "mailboxes");
  ASSERT_TRUE(site_reads && mailbox_reads)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  MetricsWorker(svc_).collectDiskUsage(CallContext::background());
  // One read each for the pass, and one of the packages (whose columns
  // name both).
  EXPECT_EQ(*testing::StatementCalls(pool(), "sites") - *site_reads, 1 + 1);
  EXPECT_EQ(*testing::StatementCalls(pool(), "mailboxes") - *mailbox_reads, 1 + 1);

  std::vector<size_t> batches;
  for (const auto& c : agent.calls())
    if (c.path == "/api/v1/email/mailboxes/usage")
      batches.push_back(boost::json::parse(c.body).at("emails").as_array().size());
  // 250 addresses make two full requests and a last one of 50.
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(scalar("SELECT disk_usage_mb FROM subscriptions WHERE id = $1", {big.id}), 252);
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE disk_usage_mb = 4"), 3);
}

// 250 mailboxes on 250 domains: 150 with their own mail server, 100 on the
// fallback gateway. The domains are read in one statement and each answer
// is written in one, whatever the number of addresses.
TEST_F(FleetWorkersTest, MailboxUsageReadsDomainsOnceAndWritesOnePerBatch) {
  StandInAgent gateway_agent, mail_agent;
  add_server(gateway_agent, "gw");
  const uint64_t mail_server = add_server(mail_agent, "mx");
  testing::Hosting h(pool());
  auto sub = h.subscription(h.customer(), h.package());
  h.add("mailbox", sub, 250);
  // Creates a domain row for the first 150 mailboxes only. The other 100 have no row in domains,
  // and their addresses go to the gateway.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domains (customer_id, subscription_id, name, mail_server_id, created_at, "
      "updated_at) SELECT customer_id, subscription_id, domain, $1, now(), now() FROM mailboxes "
      "ORDER BY id LIMIT 150",
      {mail_server}));
  // The gateway repeats every address: the last figure counts.
  auto answer = [](int64_t mb, bool repeat) {
    // The returned handler is called long after answer() has ended, so it holds copies of both
    // arguments.
    return [mb, repeat](const testing::AgentCall& call) -> AgentReply {
      if (call.path != "/api/v1/email/mailboxes/usage") return {.status = 404};
      boost::json::array out;
      const auto body = boost::json::parse(call.body);
      for (const auto& e : body.at("emails").as_array()) {
        // The repeated address comes first with 1 and then with the real figure, so a 1 in the
        // table would mean that the first entry had won.
        if (repeat) out.push_back({{"email", e}, {"used_mb", 1}});
        out.push_back({{"email", e}, {"used_mb", mb}});
      }
      return {.body = boost::json::serialize(boost::json::object{{"data", out}})};
    };
  };
  mail_agent.handle(answer(7, false));
  gateway_agent.handle(answer(9, true));

  auto domain_reads = testing::StatementCalls(pool(), "domains");
  // This text matches reads and writes of the table alike: one list plus three answers (100 and 50
  // addresses from the mail server, 100 from the gateway) make 4.
  auto mailbox_statements = testing::StatementCalls(pool(), "mailboxes");
  ASSERT_TRUE(domain_reads && mailbox_statements)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  MetricsWorker(svc_).collectMailboxUsage(CallContext::background());
  EXPECT_EQ(*testing::StatementCalls(pool(), "domains") - *domain_reads, 1);
  // The list, then one write per agent answer.
  EXPECT_EQ(*testing::StatementCalls(pool(), "mailboxes") - *mailbox_statements, 4);

  auto sizes = [](const StandInAgent& a) {
    std::vector<size_t> out;
    for (const auto& c : a.calls())
      out.push_back(boost::json::parse(c.body).at("emails").as_array().size());
    return out;
  };
  // Batches are made for each server: the 150 addresses split into 100 and 50 and are not filled
  // up with the gateway's.
  EXPECT_EQ(sizes(mail_agent), (std::vector<size_t>{100, 50}));
  EXPECT_EQ(sizes(gateway_agent), (std::vector<size_t>{100}));
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes WHERE used_mb = 7 AND domain IN "
                   "(SELECT name FROM domains)"),
            150);
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes WHERE used_mb = 9 AND domain NOT IN "
                   "(SELECT name FROM domains)"),
            100);
}

// The statements of a pass over the batches, against their counts.
struct StatementCount {
  // Part of a statement's text, with parameters written as $1.
  std::string_view text;
  // How many more executions one pass must add, not the counter's total.
  int64_t calls;
};
// Takes the counters, runs the pass once and compares the growth of each. The list must not be
// empty, since its first counter is read to see whether counting works at all.
void expect_calls(db::Executor& db, std::span<const StatementCount> want,
                  const std::function<void()>& pass) {
  std::vector<int64_t> before;
  for (const auto& w : want) before.push_back(testing::StatementCalls(db, w.text).value_or(-1));
  // A counter that cannot be read is held as -1; in that case the function returns before the pass
  // runs.
  ASSERT_NE(before.front(), -1)
      << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  pass();
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(testing::StatementCalls(db, want[i].text).value_or(-1) - before[i], want[i].calls)
        << want[i].text;
}

// Three batches of subscriptions (1,100 of one site each, a few of them
// without a server): the statements grow with the batches, and each
// subscription gets the figure of its own site.
TEST_F(FleetWorkersTest, DiskUsageWorksInBatchesOfSubscriptions) {
  StandInAgent agent;
  const uint64_t server = add_server(agent, "web1");
  testing::Hosting h(pool());
  auto pkg = h.package();
  auto cust = h.customer();
  // Two full batches and a part: with 1,100 subscriptions a batch holds 500, so the pass works
  // through 500, 500 and 100.
  constexpr int kSubscriptions = 2 * MetricsWorker::kUsageBatch + 100;
  for (int i = 0; i < kSubscriptions; ++i) h.add("site", h.subscription(cust, pkg), 1);
  // Ids 7, 107 and so on up to 1007 lose their server, eleven in all. The 3 marks each figure as
  // old, so an untouched row can be told from a written one.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = CASE WHEN id % 100 = 7 THEN NULL "
                          "ELSE $1::bigint END, disk_usage_mb = 3",
                          {server}));
  // Every site has a server, also those of the eleven subscriptions without one; whether a site is
  // asked for goes by its subscription's server.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1, linux_username = 'u' || id", {server}));
  // Each site uses as many MiB as its id.
  agent.handle([](const testing::AgentCall& call) -> AgentReply {
    constexpr std::string_view prefix = "/api/v1/sites/u";
    if (!call.path.starts_with(prefix) || !call.path.ends_with("/disk-usage")) return {.status = 404};
    // std::stoll stops at the first character that is not a digit: "12/disk-usage" gives 12.
    const auto id = std::stoll(call.path.substr(prefix.size()));
    return {.body = R"({"data":{"bytes":)" + std::to_string(id * 1048576) + "}}"};
  });
  // Five statements run once for each of the three batches. The server is looked up once for the
  // whole pass, as all subscriptions share it.
  const StatementCount want[] = {
      {"FROM \"subscriptions\" WHERE", 3},
      {"FROM sites WHERE subscription_id = ANY", 3},
      {"FROM mailboxes WHERE subscription_id = ANY", 3},
      {"FROM \"packages\" WHERE", 3},
      {"UPDATE subscriptions SET disk_usage_mb", 3},
      {"FROM servers WHERE id = $1", 1},
  };
  expect_calls(pool(), want, [&] { MetricsWorker(svc_).collectDiskUsage(CallContext::background()); });
  // A figure written to the wrong subscription would differ from the id of its own site and be
  // missing from this count.
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions s JOIN sites t ON t.subscription_id = s.id "
                   "WHERE s.disk_usage_mb = t.id AND s.server_id IS NOT NULL"),
            kSubscriptions - 11);
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE server_id IS NULL AND disk_usage_mb = 3"), 11);
  // One request for each site of a subscription with a server: 1,100 - 11 = 1,089.
  EXPECT_EQ(int64_t(agent.calls().size()), kSubscriptions - 11);
  auto done = logs_.with_msg("disk usage collection completed");
  ASSERT_EQ(done.size(), 1u);
  // The log line counts the subscriptions gone through, the eleven without a server included.
  EXPECT_EQ(done[0]["subscriptions"].as_int64(), kSubscriptions);
}

// 2,500 mailboxes, three batches: the mailboxes and their domains are read
// once a batch, the figures written once an agent answer.
TEST_F(FleetWorkersTest, MailboxUsageWorksInBatchesOfMailboxes) {
  StandInAgent agent;
  add_server(agent, "gw");
  testing::Hosting h(pool());
  h.add("mailbox", h.subscription(h.customer(), h.package()), 2500);
  // Each mailbox uses as many MB as its address has letters.
  agent.handle([](const testing::AgentCall& call) -> AgentReply {
    if (call.path != "/api/v1/email/mailboxes/usage") return {.status = 404};
    boost::json::array out;
    const auto body = boost::json::parse(call.body);
    // The figure comes from the address itself, so the table can be checked afterwards with
    // length(email) and no list of expected values.
    for (const auto& e : body.at("emails").as_array())
      out.push_back({{"email", e}, {"used_mb", e.as_string().size()}});
    return {.body = boost::json::serialize(boost::json::object{{"data", out}})};
  });
  // Three batches mean three reads each of mailboxes and domains. Agents are asked for 100
  // addresses at a time, so 2,500 make 25 answers and 25 writes. The gateway is looked up once for
  // the pass.
  const StatementCount want[] = {
      {"FROM mailboxes WHERE id > $1", 3},
      {"FROM domains WHERE name = ANY", 3},
      {"UPDATE mailboxes SET used_mb", 25},
      {"FROM servers WHERE active = $1", 1},
  };
  expect_calls(pool(), want, [&] { MetricsWorker(svc_).collectMailboxUsage(CallContext::background()); });
  EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes WHERE used_mb = length(email)"), 2500);
  auto done = logs_.with_msg("mailbox usage collection completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["mailboxes"].as_int64(), 2500);
  EXPECT_EQ(done[0]["updated"].as_int64(), 2500);
}

TEST_F(FleetWorkersTest, ThreeThrottledPassesRaiseOnce) {
  StandInAgent agent;
  const uint64_t server = add_server(agent, "web1");
  testing::Hosting h(pool());
  auto sub = h.subscription(h.customer(), h.package());
  h.add("site", sub, 1);
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1, linux_username = 'alice'", {server}));
  // cpu_usec is a running total, not the time since the last pass; the watcher works with its
  // growth from one pass to the next.
  auto slice = [](int64_t cpu_usec, bool mem) {
    return AgentReply{.body = R"({"data":[{"username":"alice","cpu_throttled_usec":)" +
                              std::to_string(cpu_usec) + R"(,"memory_throttled":)" +
                              (mem ? "true" : "false") + "}]}"};
  };
  ThrottleWatcher watcher(svc_);
  const CallContext ctx = CallContext::background();
  // The clock moves after the check, so the first pass runs at 0, the second at ten minutes and
  // the sixth at fifty.
  auto pass = [&](int64_t cpu, bool mem) {
    agent.on("GET", "/api/v1/slices/metrics", slice(cpu, mem));
    watcher.checkResourceThrottling(ctx);
    advance(10min);
  };
  pass(0, true);
  pass(0, true);
  pass(0, false);  // the run breaks
  // The total grew by 999,999 microseconds, just under a second, so memory alone makes this pass
  // throttled. It is the first of a new run.
  pass(999'999, true);
  pass(1'999'999, false);  // exactly one second more: CPU throttled
  // The second pass of the run. The two before the break do not count, or this would be the fourth
  // and an alert due.
  EXPECT_EQ(raised("resource_throttled"), 0);
  // The total grows by 1,000,001 microseconds and memory is throttled as well: the third pass in a
  // row, with both kinds named in the alert.
  pass(3'000'000, true);
  EXPECT_EQ(raised("resource_throttled"), 1);
  auto alerted = logs_.with_msg("resource throttle: alerted");
  ASSERT_EQ(alerted.size(), 1u);
  EXPECT_EQ(alerted[0].at("kind"), "CPU + RAM");
  pass(3'000'000, true);  // still throttled, within six hours
  EXPECT_EQ(raised("resource_throttled"), 1);
  // The alert came at 50 minutes and the next pass runs at 7h 10min, so the six hours are over.
  advance(6h);
  pass(3'000'000, true);
  EXPECT_EQ(raised("resource_throttled"), 2);
}

TEST_F(FleetWorkersTest, DistributedAttackOnOneAccountAlertsOncePerCooldown) {
  ASSERT_TRUE(pool().exec("UPDATE notification_settings SET notify_admin = true WHERE event_key = 'failed_logins'"));
  // Stamps the attempts with the services' clock, the one moved by advance(), so they age as the
  // test goes on.
  auto attempts = [&](std::string_view email, std::string_view ip, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(pool().exec("INSERT INTO login_attempts (ip, email, success, created_at) "
                              "VALUES ($1, $2, false, $3)",
                              {ip, email, svc_->clock.now()}));
  };
  ASSERT_TRUE(pool().exec("TRUNCATE login_attempts"));
  // Twenty attempts are over the default threshold of 15 but come from a single address, so they
  // are not a distributed attack.
  attempts("one@example.com", "198.51.100.1", 20);
  attempts("", "198.51.100.2", 20);  // refused API keys carry no e-mail
  // Together with the line above, the empty e-mail has forty attempts from two addresses; it must
  // not be taken for one account.
  attempts("", "198.51.100.3", 20);
  LoginAnomalyWorker worker(svc_);
  const CallContext ctx = CallContext::background();
  worker.checkLoginAnomalies(ctx);
  EXPECT_EQ(raised("failed_logins"), 0);

  // A single attempt from a second address is enough to turn the 20 into an attack: 21 attempts
  // from 2 addresses.
  attempts("one@example.com", "198.51.100.9", 1);
  worker.checkLoginAnomalies(ctx);
  EXPECT_EQ(raised("failed_logins"), 1);
  auto line = logs_.with_msg("distributed login attack detected");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].at("attempts"), 21);
  EXPECT_EQ(line[0].at("distinct_ips"), 2);
  // The same attempts are still there, but the account was reported ten minutes ago and its
  // cooldown holds the alert back.
  advance(10min);
  worker.checkLoginAnomalies(ctx);
  EXPECT_EQ(raised("failed_logins"), 1);
  advance(3h);
  // 14 and 1 from two addresses make exactly 15: reaching the threshold is enough, and the
  // attempts need not be spread evenly.
  attempts("one@example.com", "198.51.100.1", 14);
  attempts("one@example.com", "198.51.100.2", 1);
  worker.checkLoginAnomalies(ctx);
  EXPECT_EQ(raised("failed_logins"), 2);  // fifteen within the window again

  // The threshold: below 3 counts as 3, none or no number as 15.
  struct Case {
    const char* value;
    int64_t threshold;
  };
  // "0" counts as not set and gives 15, while "2" is a number and is raised to 3; spaces around a
  // number are ignored.
  for (const Case cs : {Case{"2", 3}, Case{"0", 15}, Case{"many", 15}, Case{" 4 ", 4}}) {
    set("login_anomaly_account_threshold", cs.value);
    EXPECT_EQ(loginAnomalyThreshold(*svc_->settings), cs.threshold) << cs.value;
  }
  // From time 0 every stored attempt is in range, the forty with an empty e-mail too, yet just the
  // one real account comes back.
  EXPECT_EQ(distributedAttackAccounts(pool(), 3, Time::from_unix_micros(0)).size(), 1u);
  // "yes" is not a way to switch the check on: it has to end like "false", with no new raise. The
  // four hours before each pass take it well past the last alert.
  for (const char* off : {"yes", "false"}) {
    set("login_anomaly_enabled", off);
    advance(4h);
    worker.checkLoginAnomalies(ctx);
    EXPECT_EQ(raised("failed_logins"), 2) << off;
  }
}

}  // namespace
}  // namespace zorvik::services
