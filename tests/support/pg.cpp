/*
 * Gives tests a PostgreSQL server and a fresh database on it. Cluster work goes through a script
 * run as a child process, whose printed export lines become the connection settings; DSNs, a
 * short-lived admin pool for CREATE and DROP DATABASE, and the pool handed to tests are all built
 * from those. The shared server is settled by the first call that succeeds and then kept for the
 * process, under a mutex. The suite fixtures hold either the database or an error text in static
 * members, and the per-test setup ends the process when there is no database.
 */
#include "support/pg.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "models/migrate.h"

extern char** environ;

#ifndef ZORVIK_PG_CLUSTER_SCRIPT
#error "ZORVIK_PG_CLUSTER_SCRIPT must name scripts/pg-cluster.sh"
#endif

namespace zorvik::testing {

namespace {

// Runs pg-cluster.sh; the output (stdout and stderr together) comes back,
// or becomes the error text when the script fails.
Result<std::string> run_script(std::string_view command, const std::string& dir) {
  // O_CLOEXEC closes both pipe ends in the child when bash starts; only the dup2 copies at 1 and 2
  // survive there.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::string script = ZORVIK_PG_CLUSTER_SCRIPT;
  std::string cmd(command);
  std::string bash = "/bin/bash";
  std::vector<char*> argv = {bash.data(), script.data(), cmd.data(), const_cast<char*>(dir.c_str()),
                             nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, bash.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent's write end must be closed before the read loop: while it is open, read never
  // reports end of file and the loop would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) {
    ::close(fds[0]);
    return fail("spawn pg-cluster.sh: " + std::string(std::strerror(rc)));
  }
  std::string out;
  char buf[4096];
  // Drain the pipe before waitpid: a script that prints more than the pipe holds would block on
  // its write while the parent waited for it to exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as a failure too, just like a non-zero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("pg-cluster.sh " + cmd + " " + dir + " failed: " + out);
  return out;
}

// "export KEY=VALUE" lines of test-env.
std::optional<std::string> env_value(std::string_view out, std::string_view key) {
  // The trailing "=" keeps key from matching a longer variable name. The first matching line wins,
  // and the value is the rest of that line as it stands: "export K=5433" gives "5433" for K.
  const std::string prefix = "export " + std::string(key) + "=";
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(pos, end - pos);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    pos = end + 1;
  }
  return std::nullopt;
}

// Quotes a value for a libpq connection string, where backslash escapes a quote or a backslash:
// it's becomes 'it\'s'. The quotes also let an empty value, such as no password, stand as '' and
// not swallow the next setting.
std::string conninfo_value(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::move(fallback);
}

// The pid separates processes, the counter separates calls within one, and the random part covers
// a pid that comes round again. At most 12+10+1+10+1+8 = 42 characters, which fits both buf and
// PostgreSQL's 63-byte limit for names.
std::string unique_database_name() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "zorvik_test_%d_%u_%08x", int(::getpid()), ++counter,
                unsigned(rd()));
  return buf;
}

// Connects to the "postgres" database because a session cannot drop the database it is connected
// to.
Result<std::shared_ptr<db::Pool>> admin_pool(const PgServer& server) {
  return db::Pool::open(server.dsn("postgres"), {.max_open = 1, .max_idle = 1});
}

// Shared by the folder template in create() and the search in reap_orphans(), which finds
// leftovers by this prefix alone.
constexpr std::string_view kClusterPrefix = "zorvik-pg-test.";

// A test binary that crashed leaves its cluster running; the next one that
// starts a cluster stops it. Each folder names the process that owns it.
void reap_orphans() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    if (!entry.path().filename().string().starts_with(kClusterPrefix)) continue;
    std::ifstream in(entry.path() / "owner.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) continue;  // still being set up
    // Signal 0 only probes. Success means the owner is alive, and EPERM means it is alive under
    // another user; only ESRCH proves it gone. A pid taken over by another process merely delays
    // the cleanup.
    if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    (void)run_script("destroy", entry.path().string());
  }
}

}  // namespace

std::string PgServer::dsn(std::string_view dbname) const {
  return "host=" + conninfo_value(host) + " port=" + conninfo_value(port) +
         " user=" + conninfo_value(user) + " password=" + conninfo_value(password) +
         " dbname=" + conninfo_value(dbname) + " sslmode=disable TimeZone=UTC client_encoding=UTF8";
}

Result<std::unique_ptr<PgCluster>> PgCluster::create() {
  reap_orphans();
  std::string tmpl = "/tmp/" + std::string(kClusterPrefix) + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail(std::string("mkdtemp: ") + std::strerror(errno));
  // Written before the server starts, so that a crash from here on leaves a folder reap_orphans()
  // can trace to a dead process. The temporary stream closes, and so flushes, at the end of this
  // statement.
  std::ofstream(tmpl + "/owner.pid") << ::getpid() << "\n";
  // The object takes the folder before start(), so a failed start still runs the destructor and
  // its "destroy".
  std::unique_ptr<PgCluster> cluster(new PgCluster(tmpl));
  if (auto s = cluster->start(); !s) return fail(s.error());
  return cluster;
}

PgCluster::~PgCluster() {
  if (auto out = run_script("destroy", dir_); !out)
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
}

// Reads the settings anew on each start. server_ is replaced only once all four values were found,
// and in place, so a pointer taken from server() stays valid over a stop and start.
Status PgCluster::start() {
  auto started = run_script("start", dir_);
  if (!started) return fail(started.error());
  auto out = run_script("test-env", dir_);
  if (!out) return fail(out.error());
  auto host = env_value(*out, "ZORVIK_TEST_PGHOST");
  auto port = env_value(*out, "ZORVIK_TEST_PGPORT");
  auto user = env_value(*out, "ZORVIK_TEST_PGUSER");
  auto password = env_value(*out, "ZORVIK_TEST_PGPASSWORD");
  if (!host || !port || !user || !password)
    return fail("pg-cluster.sh test-env: unexpected output: " + *out);
  server_ = PgServer{*host, *port, *user, *password};
  return {};
}

Status PgCluster::stop() {
  auto out = run_script("stop", dir_);
  if (!out) return fail(out.error());
  return {};
}

namespace {

// The server's processes: the postmaster of dir's cluster and its children.
Result<std::vector<pid_t>> cluster_processes(const std::string& dir) {
  // The first line of postmaster.pid is the postmaster's process id.
  std::ifstream pidfile(dir + "/data/postmaster.pid");
  long postmaster = 0;
  if (!(pidfile >> postmaster) || postmaster <= 0)
    return fail("no postmaster.pid under " + dir + "/data");
  std::vector<pid_t> out{pid_t(postmaster)};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only all-digit names under /proc are processes. One that exits during the scan just yields
    // no status lines and is left out.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("PPid:")) {
        if (std::atol(line.c_str() + 5) == postmaster) out.push_back(pid_t(std::atol(name.c_str())));
        break;
      }
  }
  return out;
}

// ESRCH is ignored because a server process may exit between the listing and the signal.
Status signal_cluster(const std::string& dir, int sig) {
  auto pids = cluster_processes(dir);
  if (!pids) return fail(pids.error());
  for (pid_t p : *pids)
    if (::kill(p, sig) != 0 && errno != ESRCH)
      return fail("signal " + std::to_string(p) + ": " + std::strerror(errno));
  return {};
}

}  // namespace

// Both look the processes up again; stopped ones still appear in /proc, so thaw() finds what
// freeze() stopped.
Status PgCluster::freeze() { return signal_cluster(dir_, SIGSTOP); }
Status PgCluster::thaw() { return signal_cluster(dir_, SIGCONT); }

Result<PgServer> shared_server() {
  static std::mutex mu;
  static std::optional<PgServer> server;
  // Lives until the process exits; its destructor stops the cluster.
  static std::unique_ptr<PgCluster> own;
  // Held during the whole cluster start, so that parallel callers wait and get the same server.
  // After a failure server stays empty and the next call tries again.
  std::lock_guard lock(mu);
  if (server) return *server;
  // The host alone decides; the rest have defaults. With only the host set, the port is 5432, the
  // user postgres and the password empty.
  if (const char* host = std::getenv("ZORVIK_TEST_PGHOST"); host && *host) {
    server =
        PgServer{host, env_or("ZORVIK_TEST_PGPORT", "5432"),
                 env_or("ZORVIK_TEST_PGUSER", "postgres"), env_or("ZORVIK_TEST_PGPASSWORD", "")};
    return *server;
  }
  auto cluster = PgCluster::create();
  if (!cluster) return fail(cluster.error().wrap("start test cluster"));
  // Must outlive this call: a local owner would destroy the cluster on return.
  own = *std::move(cluster);
  server = own->server();
  return *server;
}

db::PoolOptions TestDatabase::pool_options() {
  db::PoolOptions o;
  o.acquire_timeout = std::chrono::seconds(60);
  return o;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create() {
  auto server = shared_server();
  if (!server) return fail(server.error());
  return create(*server);
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::create(const PgServer& server,
                                                           db::PoolOptions options) {
  // Built before the database exists, so any later failure runs the destructor, whose DROP ... IF
  // EXISTS copes with either case.
  std::unique_ptr<TestDatabase> d(new TestDatabase(server, unique_database_name()));
  auto admin = admin_pool(server);
  if (!admin) return fail(admin.error().wrap("create test database"));
  if (auto s = (*admin)->exec_script(db::DynamicSql("CREATE DATABASE ").ident(d->name_)); !s)
    return fail(s.error().wrap("create test database"));
  // A hook passed in by the caller wins, and then faults() is not wired to this pool.
  if (!options.fault) options.fault = d->faults_->hook();
  auto pool = db::Pool::open(d->dsn_, std::move(options));
  if (!pool) return fail(pool.error().wrap("create test database"));
  d->pool_ = *std::move(pool);
  return d;
}

// Closes its own pool first; it is null when create() failed early. FORCE ends sessions that are
// still connected, which would otherwise make the DROP fail.
TestDatabase::~TestDatabase() {
  if (pool_) pool_->close();
  pool_.reset();
  auto admin = admin_pool(server_);
  Status s = admin
                 ? (*admin)->exec_script(
                       db::DynamicSql("DROP DATABASE IF EXISTS ").ident(name_).add(" WITH (FORCE)"))
                 : Status(std::unexpected(admin.error()));
  if (!s)
    std::fprintf(stderr, "drop test database %s: %s\n", name_.c_str(), s.error().message().c_str());
}

void DbTest::SetUpTestSuite() {
  auto d = suite_server_ ? TestDatabase::create(*suite_server_) : TestDatabase::create();
  if (d) {
    database_ = *std::move(d);
    setup_error_.clear();
  } else {
    setup_error_ = d.error().message();
  }
}

void MigratedDbTest::SetUpTestSuite() {
  DbTest::SetUpTestSuite();
  if (!database_) return;
  if (auto st = models::Migrate(pool()); !st) {
    setup_error_ = "migrate: " + st.error().message();
    // Dropping the database makes a failed migration look to SetUp() like a missing database, with
    // setup_error_ telling which it was.
    database_.reset();
  }
}

// Dropped here and not at process exit, because OnOwnCluster destroys its cluster right after this
// call.
void DbTest::TearDownTestSuite() { database_.reset(); }

// The binary ends here, not the test: an assertion returns only from this
// function, and the fixtures deriving from it would go on (and tear down)
// with no database.
void DbTest::SetUp() {
  if (database_) return;
  std::fprintf(stderr, "no test database: %s\n", setup_error_.c_str());
  // exit runs the destructors of static objects, so a cluster owned by shared_server() is still
  // stopped.
  std::exit(1);
}

}  // namespace zorvik::testing
