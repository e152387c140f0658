#include "app/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/router.h"
#include "app/service_notify.h"
#include "base/kept.h"
#include "base/process.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/failure.h"
#include "db/pool.h"
#include "handlers/common/tables.h"
#include "handlers/common/whole_list.h"
#include "models/fixups.h"
#include "models/migrate.h"
#include "http/engine.h"
#include "log/batcher.h"
#include "log/log.h"
#include "worker/lifecycle.h"
#include "services/backup/backup_scheduler.h"
#include "services/extensions/extension_registry.h"
#include "services/notify/emitter.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "worker/site_queue.h"

namespace zorvik::app {

namespace {

// Signals and a failed listener both wake the main task through this pipe:
// 'S' for a stop signal, 'H' for SIGHUP, 'E' for a serve error.
int g_wake[2] = {-1, -1};
// One 'H' waits in the pipe at a time, however many SIGHUPs come.
std::atomic<bool> g_hup_pending{false};

void on_signal(int) {
  const char b = 'S';
  [[maybe_unused]] auto n = ::write(g_wake[1], &b, 1);
}

// Only recorded: the main task logs it (no signal handler touches the log).
void on_hup(int) {
  if (g_hup_pending.exchange(true)) return;
  const char b = 'H';
  [[maybe_unused]] auto n = ::write(g_wake[1], &b, 1);
}

void wake(char b) { [[maybe_unused]] auto n = ::write(g_wake[1], &b, 1); }

// Waits in poll, not in read: a signal ends poll even under SA_RESTART,
// so a runtime that defers signal handlers to its next call (as
// ThreadSanitizer does) still runs the handler that writes the byte.
char wait_wake() {
  char b = 0;
  while (true) {
    pollfd p{g_wake[0], POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 'E';
    }
    ssize_t n = ::read(g_wake[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 'E';
  }
}

Result<std::shared_ptr<db::Pool>> connectDB(const config::Config& cfg) {
  db::PoolOptions opts;
  opts.max_open = 25;
  opts.max_idle = 5;
  opts.max_lifetime = std::chrono::minutes(5);
  // A request that cannot have a connection soon is answered 503 rather
  // than kept waiting; a whole list's statement may run as long as the
  // list may be held.
  opts.acquire_timeout = db::kAcquireBound;
  opts.stream_statement_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(handlers::kWholeListHold);
  return db::Pool::open(cfg.DSN(), opts);
}

// SIGHUP is caught (not ignored) from the start of Run, so programs the
// server starts still begin with its default; SIGINT and SIGTERM once the
// server is built.
struct SignalGuard {
  struct sigaction old_int {}, old_term {}, old_hup {};
  bool stop_installed = false, hup_installed = false;
  void install_hup() {
    struct sigaction sa {};
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, &old_hup);
    hup_installed = true;
  }
  void install() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);
    stop_installed = true;
  }
  ~SignalGuard() {
    if (stop_installed) {
      sigaction(SIGINT, &old_int, nullptr);
      sigaction(SIGTERM, &old_term, nullptr);
    }
    if (hup_installed) sigaction(SIGHUP, &old_hup, nullptr);
  }
};

// The wake pipe for the length of Run; its ends are -1 outside it.
struct WakePipe {
  bool open() {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // Reads block; only the signal handlers' writes must never block.
    ::fcntl(g_wake[0], F_SETFL, ::fcntl(g_wake[0], F_GETFL) & ~O_NONBLOCK);
    return true;
  }
  ~WakePipe() {
    for (int& fd : g_wake) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    g_hup_pending = false;
  }
};

}  // namespace

int Run(const RunOptions& options) {
  // Process initialisation: the handlers' lookup tables (a pattern that
  // does not compile is a programming error that stops the process). The
  // clean-ups of the one-time sign-on tokens are lifecycle components that
  // the databases area starts in the router.
  if (auto st = handlers::InitTables(); !st) {
    log::error("failed to build lookup tables", {{"error", st.error()}});
    return kExitNoRestart;
  }

  WakePipe wake_pipe;
  if (!wake_pipe.open()) {
    log::error("HTTP server error", {{"error", "wake pipe: " + std::string(strerror(errno))}});
    return 1;
  }
  // The signals' handlers are restored before the pipe is closed.
  SignalGuard signals;
  signals.install_hup();

  // Backup rows of an earlier process are told apart by this.
  const Time process_start = Time::now();

  log::info("starting zorvik Tarnwick management-api", {{"version", process::kVersion}});
  process::publish_version();

  auto cfg = config::Load(options.getenv);
  if (!cfg) {
    log::error("failed to load configuration", {{"error", cfg.error()}});
    return kExitNoRestart;
  }

  if (cfg->DemoMode)
    log::warn(
        "DEMO MODE active — agent calls are no-ops, email/webhooks suppressed, background "
        "workers disabled");

  auto db = connectDB(*cfg);
  if (!db) {
    log::error("failed to connect to database", {{"error", db.error()}});
    return 1;
  }
  log::info("database connected");

  {
    // The schema and its fix-ups may take longer than a request's
    // statement may: one connection of their own without that bound.
    auto migrating = db::Pool::open(cfg->DSN() + " statement_timeout=0", {.max_open = 1});
    if (!migrating) {
      log::error("failed to connect to database", {{"error", migrating.error()}});
      return 1;
    }
    if (auto st = models::Migrate(**migrating); !st) {
      log::error("database migration failed", {{"error", st.error()}});
      return 1;
    }
    models::RunStartupFixups(**migrating);
    (*migrating)->close();
  }
  log::info("database migrations applied");

  // The shared objects, built once; every later step hands its object over
  // to them. Workers and start-up tasks are components of its one
  // lifecycle, in the order they start; the stop runs them down in reverse.
  const crypto::Key enc_key = crypto::DeriveKey(cfg->JWTSecret);
  // Workers and handlers hold it; an abandoned one keeps it past Run.
  const std::shared_ptr<services::Services> held =
      services::make_services(*db, {}, cfg->DemoMode, enc_key);
  services::Services& svc = *held;
  services::SetAPIKeyDB(svc, *db);

  // Rows left "running" without an agent token by an earlier process can
  // never be followed, and would hold places in the scheduler's limits for
  // ever: closed before the scheduler counts them.
  if (auto n = services::FailInterruptedBackupJobs(**db, process_start, svc.clock.now()); !n)
    log::warn("backup jobs: closing interrupted runs failed", {{"error", n.error()}});
  else if (*n > 0)
    log::info("backup jobs: interrupted runs marked failed", {{"count", *n}});
  if (!cfg->DemoMode) {
    services::StartBackupWorker(held, cfg->JWTSecret);
    services::StartBackupReattach(held);
  }

  // The enabled extensions start one after the other before anything can
  // fire a hook (demo mode too); a failed one is only logged.
  auto extensions = services::NewRegistry({.db = *db,
                                           .settings_key = enc_key,
                                           .lifecycle = svc.lifecycle,
                                           .extensions_root = options.extensions_root,
                                           .runtime_root = options.extensions_runtime_root});
  extensions->LoadAll();
  services::PublishExtensionRegistry(svc, extensions);
  // No way out of Run leaves an extension process behind.
  struct StopExtensions {
    services::Registry& registry;
    ~StopExtensions() { registry.StopAll(); }
  } stop_extensions{*extensions};

  // The notifier, seeded before the router exists.
  auto notifier = services::NewNotifier(*db, svc.settings, enc_key, {.demo_mode = cfg->DemoMode});
  notifier->SeedDefaults();
  services::PublishNotifier(svc, notifier);
  // Webhook delivery and the handlers' shared emitter on it, published
  // before any worker starts; the login guard's alert raises
  // "failed_logins" through a short-lived emitter of its own.
  services::PublishWebhooks(
      svc, services::NewWebhookService(*db, enc_key, svc.lifecycle, {.demo_mode = cfg->DemoMode}));
  services::PublishEventEmitter(svc, services::NewEventEmitter(svc));
  svc.failed_logins_alert = services::FailedLoginsAlertFor(svc);

  auto site_queue = worker::NewSiteQueue(64);
  services::SetSiteQueue(svc, site_queue);

  auto engine = buildRouter(*cfg, held, options.getenv);
  if (options.extra_routes) options.extra_routes(*engine, *db);

  const std::string addr = ":" + cfg->ServerPort;
  http::ServerOptions server_opts = options.server;
  server_opts.address = addr;
  // I/O threads: one per usable CPU unless HTTP_IO_THREADS says otherwise.
  if (auto n = text::parse_id(options.getenv("HTTP_IO_THREADS").value_or("")); n && *n <= 1024)
    server_opts.io_threads = size_t(*n);
  if (auto n = text::parse_int(options.getenv("HTTP_IDLE_SPIN_US").value_or(""));
      n && *n >= 0 && *n <= 100000)
    server_opts.idle_spin = std::chrono::microseconds(*n);
  auto server_owner = std::make_unique<http::Server>(*engine, server_opts);
  http::Server& server = *server_owner;

  signals.install();

  // Request lines go out in batches of at most 100 ms once the server
  // listens; every line of the start went out as it was written, so a
  // crash keeps them. Whatever is kept is written when Run returns.
  std::optional<log::Batcher> log_batches;
  std::thread listener([&] {
    log::info("HTTP server listening", {{"addr", addr}});
    if (auto st = server.listen(); !st) {
      log::error("HTTP server error", {{"error", st.error()}});
      wake('E');
      return;
    }
    log_batches.emplace(std::chrono::milliseconds(100));
    if (auto st = NotifyReady(options.getenv("NOTIFY_SOCKET").value_or("")); !st)
      log::warn("service manager not told of the start", {{"error", st.error()}});
    if (options.on_listening) options.on_listening(server.port());
    if (auto st = server.serve(); !st) {
      log::error("HTTP server error", {{"error", st.error()}});
      wake('E');
    }
  });

  const StopBudget& budget = options.stop;
  int status = 0;
  bool server_stopped = true;
  char woken = wait_wake();
  for (; woken == 'H'; woken = wait_wake()) {
    g_hup_pending = false;
    log::info("signal ignored", {{"signal", "SIGHUP"}});
  }
  if (woken == 'E') {
    status = 1;
    extensions->StopAll();
    (void)server.shutdown(std::chrono::seconds(0));
  } else {
    log::info("shutdown signal received");
    extensions->StopAll();
    if (auto st = server.shutdown(budget.server); !st) {
      log::error("graceful shutdown failed", {{"error", st.error()}});
      status = 1;
      server_stopped = false;
    } else if (auto drained = site_queue->Shutdown(budget.site_queue); !drained) {
      log::warn("site queue drain incomplete", {{"error", drained.error()}});
    }
  }
  svc.lifecycle->stop(budget.components);
  // After a failed stop the handlers still running were cancelled; one
  // that ignores its context keeps the server (and what its routes hold)
  // alive until the process ends, rather than having it torn down under it.
  if (!server_stopped && !server.wait_handlers(budget.components)) {
    log::warn("component did not stop in time", {{"component", "HTTP handlers"}});
    KeepUntilExit(server_owner.release());
    KeepUntilExit(engine.release());
  }
  if (status == 0) log::info("server stopped gracefully");
  listener.join();
  return status;
}

}  // namespace zorvik::app
