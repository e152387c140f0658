// One site doctor sweep over SITES active sites seeded with SQL (as
// bench/seed_lists.sql seeds them: a subscription, a domain and a mailbox a
// site, ten sites a customer), against a stand-in agent on loopback that
// runs in a child process, so that its CPU and memory are not counted. For
// the sweep it prints the statements PostgreSQL ran (and the most frequent
// ones), this process's peak RSS growth, its CPU and PostgreSQL's (the
// postmaster PM and its children, ended ones included). With BEFORE=1 the
// same sweep first runs with a resolver that reads the server on every
// lookup. Then, on WORKER_ROWS rows seeded the same way, one pass of the
// disk usage worker, the mailbox usage worker and the security posture
// sweep with the same figures; then one uptime pass over as many TCP
// monitors (dialling the stand-in agent's port) and one monthly report
// pass over as many subscriptions, mailed to a stand-in SMTP server in a
// child process of its own; then, on the same rows, the backup due check
// (an hourly schedule a subscription), the PHP pool drift check (a pool a
// site, one in a hundred off) and the worker-count clamp (every site above
// its package), the subscription and certificate expiry notices (every
// subscription and domain due, mailed in the notifier's demo mode) and the
// expiry worker (every subscription past its end, a site each to switch
// off on the agent).
//
//   usage: PM=<postmaster pid> bench_worker_sweeps [SITES [WORKER_ROWS]]
//
// The database: ZORVIK_TEST_PG* (bench/worker_sweeps.sh starts a cluster).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "handlers/monitoring/report_handler.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"
#include "models/migrate.h"
#include "services/backup/backup_scheduler.h"
#include "services/fleet/fleet_workers.h"
#include "services/notify/notifier.h"
#include "services/notify/subscription_workers.h"
#include "services/provisioning/package_sync.h"
#include "services/monitoring/uptime.h"
#include "services/settings/settings.h"
#include "services/smtp/mail.h"
#include "services/services.h"
#include "support/pg.h"
#include "support/smtp_sink.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace {

using namespace zorvik;

struct Quiet : log::Sink {
  void write(std::string_view) override {}
};

// The PHP pools the stand-in agent reports: u1 … u<n>, each of the size
// the seeded site asks for (5 workers), one in a hundred smaller. Set
// before the agent's process starts.
int64_t g_pools = 0;

std::string poolDriftAnswer() {
  std::string out = R"({"data":[)";
  for (int64_t i = 1; i <= g_pools; ++i) {
    if (i > 1) out += ',';
    out += R"({"username":"u)" + std::to_string(i) + R"(","php_version":"8.3","max_children":)" +
           (i % 100 == 0 ? "4" : "5") + R"(,"short_open_tag":false,"short_open_tag_known":false})";
  }
  return out + "]}";
}

// The stand-in agent's answers: disk and mailbox usage, every posture
// layer on, the PHP pools; {"data":null} for the rest.
zorvik::testing::AgentReply agentAnswer(const zorvik::testing::AgentCall& call) {
  if (call.path == "/api/v1/phpfpm/pool-drift") return {.body = poolDriftAnswer()};
  if (call.path.ends_with("/disk-usage")) return {.body = R"({"data":{"bytes":1048576}})"};
  if (call.path == "/api/v1/email/mailboxes/usage") {
    boost::json::array out;
    const auto body = boost::json::parse(call.body);
    for (const auto& e : body.at("emails").as_array()) out.push_back({{"email", e}, {"used_mb", 1}});
    return {.body = boost::json::serialize(boost::json::object{{"data", out}})};
  }
  if (call.path == "/api/v1/system/site-security-posture")
    return {.body = R"({"data":{"fpm_pool":true,"open_basedir":true,"disable_functions":true,)"
                    R"("ffi_disabled":true,"webroot_perms":true,"tmp_isolated":true,)"
                    R"("apparmor_loaded":true,"slice_limits":true,"apparmor_mode":"enforce"}})"};
  return {};
}

// A server in a child process, so that its CPU and memory are not counted:
// serve starts it and hands its address to ready, which writes it back
// through a pipe and returns when the pipe to the child closes.
struct ChildServer {
  using Ready = std::function<void(const std::string&)>;
  pid_t pid = -1;
  int to_child = -1;
  std::string address;
  bool start(const std::function<void(const Ready&)>& serve) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      serve([&](const std::string& at) {
        const std::string line = at + "\n";
        if (write(up[1], line.data(), line.size()) != ssize_t(line.size())) _exit(1);
        char c;
        while (read(down[0], &c, 1) > 0) {
        }
      });
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_child = down[1];
    char c;
    while (read(up[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    close(up[0]);
    return !address.empty();
  }
  ~ChildServer() {
    if (to_child >= 0) close(to_child);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

int64_t status_kb(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atoll(line.c_str() + key.size() + 1);
  return -1;
}

// utime + stime (+ cutime + cstime when children) of a process, in ticks,
// and its parent.
std::pair<int64_t, int64_t> ticks(const std::string& pid, bool children) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return {0, -1};
  std::istringstream rest(all.substr(close + 2));
  std::string field[16];
  for (auto& x : field) rest >> x;
  // After the name: state(0) ppid(1) … utime(11) stime(12) cutime(13) cstime(14)
  int64_t t = std::atoll(field[11].c_str()) + std::atoll(field[12].c_str());
  if (children) t += std::atoll(field[13].c_str()) + std::atoll(field[14].c_str());
  return {t, std::atoll(field[1].c_str())};
}

int64_t postgres_ticks() {
  const char* pm = std::getenv("PM");
  if (!pm) return 0;
  int64_t t = ticks(pm, true).first;
  const int64_t pm_pid = std::atoll(pm);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto [own, parent] = ticks(name, false);
    if (parent == pm_pid) t += own;
  }
  return t;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One run of fn with its figures.
void measure(db::Pool& pool, std::string_view name, const std::function<void()>& fn) {
  (void)pool.exec("SELECT pg_stat_statements_reset()");
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // the peak RSS starts again from the current RSS
  }
  const int64_t rss0 = status_kb("VmRSS");
  const double cpu0 = cpu_seconds();
  const int64_t pg0 = postgres_ticks();
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  const double pg = double(postgres_ticks() - pg0) / double(sysconf(_SC_CLK_TCK));
  const int64_t hwm = status_kb("VmHWM");
  auto rows = pool.exec(
      "SELECT calls, regexp_replace(left(query, 110), '\\s+', ' ', 'g'), "
      "round(total_exec_time)::bigint FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND query NOT LIKE '%pg_stat_statements%' ORDER BY calls DESC");
  if (!rows) std::fprintf(stderr, "pg_stat_statements: %s\n", rows.error().message().c_str());
  int64_t statements = 0;
  if (rows)
    for (int i = 0; i < rows->size(); ++i) statements += rows->get<int64_t>(i, 0);
  std::printf("%.*s: %lld statements, peak RSS +%.1f MB, server CPU %.1f s, PostgreSQL CPU %.1f s, "
              "%.1f s wall\n",
              int(name.size()), name.data(), static_cast<long long>(statements),
              double(hwm - rss0) / 1024.0, cpu, pg, wall);
  // The most frequent, and the one that took longest when it is not
  // among them: calls, milliseconds in all, the text.
  int longest = -1;
  for (int i = 0; rows && i < rows->size(); ++i)
    if (longest < 0 || rows->get<int64_t>(i, 2) > rows->get<int64_t>(longest, 2)) longest = i;
  for (int i = 0; rows && i < rows->size(); ++i)
    if (i < 6 || i == longest)
      std::printf("    %8lld %7lld ms  %s\n", static_cast<long long>(rows->get<int64_t>(i, 0)),
                  static_cast<long long>(rows->get<int64_t>(i, 2)),
                  std::string(rows->text(i, 1)).c_str());
  std::fflush(stdout);
}

bool exec(db::Pool& pool, db::Sql sql, std::initializer_list<db::Param> params = {}) {
  auto r = pool.exec(sql, params);
  if (!r) std::fprintf(stderr, "seed: %s\n", r.error().message().c_str());
  return bool(r);
}

bool script(db::Pool& pool, db::Sql sql) {
  auto r = pool.exec_script(sql);
  if (!r) std::fprintf(stderr, "seed: %s\n", r.error().message().c_str());
  return bool(r);
}

// n sites, each with its subscription, domain and mailbox, ten a customer,
// all on server 1 (the stand-in).
bool seed(db::Pool& pool, int64_t n, const std::string& agent_url) {
  const int64_t c = (n + 9) / 10;
  return script(pool,
             "TRUNCATE users, customers, packages, servers, subscriptions, sites, domains, "
             "mailboxes, site_diagnoses, security_posture_snapshots RESTART IDENTITY CASCADE") &&
         exec(pool,
              "INSERT INTO users (email, password, role, active, created_at, updated_at) "
              "SELECT 'c' || g || '@seed.test', 'x', 'customer', true, now(), now() "
              "FROM generate_series(1, $1::int) g",
              {c}) &&
         exec(pool,
              "INSERT INTO customers (id, user_id, first_name, last_name, email, active, "
              "created_at, updated_at) SELECT g, g, 'First' || g, 'Last' || g, "
              "'c' || g || '@seed.test', true, now(), now() FROM generate_series(1, $1::int) g",
              {c}) &&
         exec(pool,
              "INSERT INTO packages (name, mail_enabled, extension_permissions, created_at, "
              "updated_at) VALUES ('bench', true, '{}', now(), now())") &&
         exec(pool,
              "INSERT INTO servers (id, name, hostname, agent_url, agent_token, roles, active, "
              "created_at, updated_at) VALUES (1, 'web1', 'web1.example', $1, 'token', "
              "'standalone', true, now(), now())",
              {agent_url}) &&
         exec(pool,
              "INSERT INTO subscriptions (id, customer_id, package_id, server_id, status, home_dir, "
              "main_domain, created_at, updated_at) SELECT g, (g - 1) / 10 + 1, 1, 1, 'active', "
              "'/var/www/s' || g, 'd' || g || '.example', now(), now() "
              "FROM generate_series(1, $1::int) g",
              {n}) &&
         exec(pool,
              "INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, "
              "domain, document_root, active, created_at, updated_at) SELECT g, g, "
              "(g - 1) / 10 + 1, 1, 'u' || g, 'd' || g || '.example', "
              "'/var/www/u' || g || '/public_html', true, now(), now() "
              "FROM generate_series(1, $1::int) g",
              {n}) &&
         exec(pool,
              "INSERT INTO domains (id, subscription_id, customer_id, site_id, name, status, "
              "created_at, updated_at) SELECT g, g, (g - 1) / 10 + 1, g, 'd' || g || '.example', "
              "'active', now(), now() FROM generate_series(1, $1::int) g",
              {n}) &&
         exec(pool,
              "INSERT INTO mailboxes (id, subscription_id, customer_id, email, domain, created_at, "
              "updated_at) SELECT g, g, (g - 1) / 10 + 1, 'info@d' || g || '.example', "
              "'d' || g || '.example', now(), now() FROM generate_series(1, $1::int) g",
              {n}) &&
         script(pool,
             "SELECT setval(pg_get_serial_sequence(t, 'id'), (SELECT max(id) FROM customers)) "
             "FROM unnest(ARRAY['users', 'customers']) t;"
             "SELECT setval(pg_get_serial_sequence(t, 'id'), (SELECT max(id) FROM sites)) "
             "FROM unnest(ARRAY['subscriptions', 'sites', 'domains', 'mailboxes']) t") &&
         script(pool, "VACUUM ANALYZE");
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t sites = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int64_t worker_rows = argc > 2 ? std::atoll(argv[2]) : 20000;
  g_pools = worker_rows;
  ChildServer agent;
  if (!agent.start([](const ChildServer::Ready& ready) {
        zorvik::testing::StandInAgent a;
        a.handle(agentAnswer);
        ready(a.url());
      })) {
    std::fprintf(stderr, "the stand-in agent did not start\n");
    return 1;
  }
  Quiet quiet;
  log::set_sink(&quiet);
  auto d = zorvik::testing::TestDatabase::create();
  if (!d || !models::Migrate((*d)->pool())) {
    std::fprintf(stderr, "no test database\n");
    return 1;
  }
  db::Pool& pool = (*d)->pool();
  if (!script(pool, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")) return 1;
  if (!seed(pool, sites, agent.address)) return 1;
  std::printf("%lld sites\n", static_cast<long long>(sites));

  auto svc = services::make_services((*d)->pool_ptr());
  if (std::getenv("BEFORE") && std::string(std::getenv("BEFORE")) == "1") {
    // The resolver as it was: the server read on every lookup.
    auto reading = services::make_services((*d)->pool_ptr());
    reading->resolver = agent::NewResolver((*d)->pool_ptr(), reading->agent_pool);
    auto handler = std::make_shared<handlers::SiteHandler>(reading);
    measure(pool, "site doctor sweep, servers read on every lookup",
            [&] { handler->runSiteDoctorSweep(CallContext::background()); });
    (void)pool.exec_script("TRUNCATE site_diagnoses");
    (void)reading->lifecycle->stop(std::chrono::seconds(5));
  }
  {
    auto handler = std::make_shared<handlers::SiteHandler>(svc);
    measure(pool, "site doctor sweep",
            [&] { handler->runSiteDoctorSweep(CallContext::background()); });
  }

  if (worker_rows > 0) {
    if (!seed(pool, worker_rows, agent.address)) return 1;
    std::printf("%lld sites, subscriptions, mailboxes\n", static_cast<long long>(worker_rows));
    services::MetricsWorker metrics(svc);
    measure(pool, "disk usage pass", [&] { metrics.collectDiskUsage(CallContext::background()); });
    measure(pool, "mailbox usage pass",
            [&] { metrics.collectMailboxUsage(CallContext::background()); });
    auto handler = std::make_shared<handlers::SiteHandler>(svc);
    measure(pool, "security posture sweep",
            [&] { handler->runSecurityPostureSweep(CallContext::background()); });

    // A TCP monitor a site, each due, dialling the stand-in agent.
    std::string agent_host = agent.address.substr(agent.address.find("://") + 3);
    agent_host = agent_host.substr(0, agent_host.find('/'));
    if (!script(pool, "TRUNCATE uptime_monitors, uptime_checks RESTART IDENTITY") ||
        !exec(pool,
              "INSERT INTO uptime_monitors (site_id, customer_id, name, target, type, port, "
              "interval_sec, keyword, enabled, notify_email, notify_webhook, webhook_url, "
              "fail_threshold, recover_threshold, consecutive_fails, consecutive_oks, last_status, "
              "last_status_code, last_response_ms, last_error, customer_managed, created_at, "
              "updated_at) SELECT g, (g - 1) / 10 + 1, 'm' || g, $2, 'tcp', 0, 60, '', true, "
              "false, false, '', 1, 1, 0, 0, 'unknown', 0, 0, '', false, now(), now() "
              "FROM generate_series(1, $1::int) g",
              {worker_rows, agent_host}) ||
        !script(pool, "VACUUM ANALYZE uptime_monitors"))
      return 1;
    services::UptimeWorker uptime(svc);
    measure(pool, "uptime pass", [&] { uptime.runUptimeChecks(CallContext::background()); });

    ChildServer sink;
    if (!sink.start([](const ChildServer::Ready& ready) {
          zorvik::testing::SmtpSink smtp;
          ready(std::to_string(smtp.port()));
        })) {
      std::fprintf(stderr, "the SMTP stand-in did not start\n");
      return 1;
    }
    auto mailer = std::make_shared<const services::Mailer>(
        services::Mailer{.Host = "127.0.0.1", .Port = sink.address, .From = "panel@bench.test"});
    auto reports = std::make_shared<handlers::ReportHandler>(svc, nullptr, mailer);
    measure(pool, "monthly report pass",
            [&] { reports->sendMonthlyReports(CallContext::background(), "2026-12"); });

    if (!seed(pool, worker_rows, agent.address) ||
        !script(pool, "TRUNCATE backup_schedules, backup_jobs RESTART IDENTITY") ||
        !exec(pool,
              "INSERT INTO backup_schedules (subscription_id, customer_id, backup_type, name, "
              "scope, frequency, hour, weekday, month_day, active, created_at, updated_at) "
              "SELECT g, (g - 1) / 10 + 1, 'customer', 'b' || g, 'full', 'hourly', 2, 0, 1, true, "
              "now(), now() FROM generate_series(1, $1::int) g",
              {worker_rows}) ||
        !script(pool, "VACUUM ANALYZE backup_schedules"))
      return 1;
    auto scheduler = std::make_shared<services::BackupScheduler>(svc, "bench-jwt-secret");
    measure(pool, "backup due check",
            [&] { scheduler->createDueJobs(CallContext::background()); });
    size_t drift = 0;
    measure(pool, "PHP pool drift check", [&] {
      drift = services::DetectFPMPoolDrift(CallContext::background(), pool, svc->resolver.get())
                  .size();
    });
    std::printf("    (%zu pools differ)\n", drift);
    if (!exec(pool, "UPDATE packages SET php_workers = 3")) return 1;
    measure(pool, "PHP worker clamp", [&] { drift = models::HealPHPWorkersDrift(pool).size(); });
    std::printf("    (%zu sites lowered)\n", drift);

    // Every subscription and certificate due, mailed in the demo mode.
    auto notifier = services::NewNotifier((*d)->pool_ptr(), svc->settings,
                                          crypto::DeriveKey("bench"), {.demo_mode = true});
    notifier->SeedDefaults();
    services::PublishNotifier(*svc, notifier);
    if (!svc->settings->set("admin_email", "ops@bench.test") ||
        !svc->settings->set("smtp_from", "panel@bench.test") ||
        !exec(pool, "UPDATE subscriptions SET expires_at = now() + interval '3 days'") ||
        !exec(pool, "UPDATE domains SET ssl_enabled = true, ssl_expiry = now() + interval '5 days'") ||
        !script(pool, "VACUUM ANALYZE subscriptions, domains"))
      return 1;
    services::NotificationWorker notices(svc);
    measure(pool, "subscription expiry notices", [&] { notices.checkSubscriptionExpiry(); });
    measure(pool, "certificate expiry notices", [&] { notices.checkSSLExpiry(); });
    if (!exec(pool, "UPDATE subscriptions SET expires_at = now() - interval '1 hour'")) return 1;
    services::ExpiryWorker expiry(svc);
    measure(pool, "subscription expiry worker",
            [&] { expiry.expireSubscriptions(CallContext::background()); });
  }
  (void)svc->lifecycle->stop(std::chrono::seconds(5));
  log::set_sink(nullptr);
  return 0;
}
