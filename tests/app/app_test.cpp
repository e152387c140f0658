// The real start-up and stop sequence, run in-process against a real
// PostgreSQL and talked to over loopback HTTP.
#include "app/run.h"

#include "app/route_sources.h"
#include "app/route_table.h"
#include "app/service_notify.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <poll.h>

#include "agent/client.h"
#include "agent/system_endpoints.h"
#include "base/time.h"
#include "db/pool.h"
#include "models/migrate.h"
#include "http/engine.h"
#include "log/log.h"
#include "crypto/crypto.h"
#include "db/record.h"
#include "models/notify.h"
#include "services/extensions/extension_settings.h"
#include "support/certs.h"
#include "support/extension_fixture.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::app {
namespace {

using testing::HttpClient;
using testing::HttpRequest;
using testing::http_request;
using testing::LogCapture;

using Env = std::map<std::string, std::string, std::less<>>;

// Turns a map into the environment lookup that RunOptions takes, so a start sees just these
// variables and not those of the test process. The closure owns its copy, and later changes to the
// caller's map have no effect. A missing name gives nullopt, while a name set to an empty text
// gives that text; the two are different inputs to the configuration.
config::Getenv getenv_of(Env env) {
  return [env = std::move(env)](std::string_view k) -> std::optional<std::string> {
    // Env orders its keys with std::less<>, which lets find take the string_view without building
    // a string first.
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The smallest environment the tests start the server with. Port 0 lets the kernel choose a free
// port, so servers do not collide; the chosen one comes back through on_listening. The base URL
// ends in a slash on purpose, because the CORS test expects it to be dropped.
Env env_for(const testing::PgServer& s, const std::string& dbname) {
  return {{"DB_HOST", s.host},         {"DB_PORT", s.port},   {"DB_USER", s.user},
          {"DB_PASSWORD", s.password}, {"DB_NAME", dbname},   {"JWT_SECRET", "test-secret"},
          {"SERVER_PORT", "0"},        {"PANEL_BASE_URL", "https://panel.example/"}};
}

// Runs app::Run on a thread of its own until stop() sends SIGTERM.
class RunningServer {
 public:
  // Starts the server and returns once it listens, or after 30 seconds without that. A failed
  // start does not throw: port() then stays 0, which is why tests check it before they send
  // anything.
  explicit RunningServer(Env env, std::function<void(http::Engine&, const std::shared_ptr<db::Pool>&)> routes = {},
                         std::function<void(RunOptions&)> adjust = {}) {
    RunOptions opts;
    // adjust runs first, so what it sets for getenv, extra_routes or on_listening is replaced by
    // the lines below. It is meant for the other options, such as the extension folders.
    if (adjust) adjust(opts);
    opts.getenv = getenv_of(std::move(env));
    opts.extra_routes = std::move(routes);
    // The callback runs on the server's thread and refers to this object, which therefore has to
    // stay in place until Run returns. A promise takes one value, so this must be called once per
    // run.
    opts.on_listening = [this](uint16_t p) { port_promise_.set_value(p); };
    // With std::launch::async the run begins at once on its own thread. A deferred run would not
    // begin before get(), and the wait for the port below would time out.
    status_ = std::async(std::launch::async, [opts = std::move(opts)] { return Run(opts); });
    auto port = port_promise_.get_future();
    if (port.wait_for(std::chrono::seconds(30)) == std::future_status::ready) port_ = port.get();
  }
  // Covers tests that leave early through a failed ASSERT. After an explicit stop() the future is
  // no longer valid, so the signal is not sent a second time.
  ~RunningServer() {
    if (status_.valid()) stop();
  }
  uint16_t port() const { return port_; }
  // The signal goes to the test process itself, where Run is waiting for it. get() then blocks
  // until Run has returned its exit status and leaves the future empty, so this can be called once
  // per server.
  int stop() {
    ::kill(::getpid(), SIGTERM);
    return status_.get();
  }

 private:
  std::promise<uint16_t> port_promise_;
  std::future<int> status_;
  // Zero means that the server did not report a port in time.
  uint16_t port_ = 0;
};

// All tests of this suite share one database, created before the first and dropped after the last.
// Rows a test leaves behind are seen by the next one, so tests that add their own rows remove them
// at the end.
class AppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testing::TestDatabase::create();
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Releases the database when the suite ends instead of leaving it to the destruction of statics
  // at process exit.
  static void TearDownTestSuite() { db_.reset(); }
  Env env() const { return env_for(db_->server(), db_->name()); }
  // Static because the suite's set-up runs without a fixture object; each test gets its own
  // AppTest, but they all use this one.
  static std::unique_ptr<testing::TestDatabase> db_;
};
std::unique_ptr<testing::TestDatabase> AppTest::db_;

TEST_F(AppTest, ServesHealthNotFoundRedirectsAndCORS) {
  LogCapture logs;
  // Adds one path with a GET and a POST handler, so that the redirect and preflight checks have a
  // known target. These routes go through the same engine as the server's own.
  RunningServer srv(env(), [](http::Engine& e, const std::shared_ptr<db::Pool>&) {
    auto& api = e.group("/api/v1");
    api.GET("/x", [](http::Context& c) { c.ok(nullptr); });
    api.POST("/x", [](http::Context& c) { c.ok(nullptr); });
  });
  ASSERT_NE(srv.port(), 0);

  auto health = http_request(srv.port(), {.target = "/health"});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Compared as text, so the order of the keys counts as well as the values. The version also
  // appears in the check of the start line at the end of this test; both change together.
  EXPECT_EQ(health->body, R"({"data":{"status":"ok","version":"2.8.31"},"error":null,"message":"OK"})");
  EXPECT_EQ(health->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health->header("X-Frame-Options"), "DENY");
  EXPECT_EQ(health->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(health->header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_TRUE(health->header("Content-Security-Policy").starts_with("default-src 'self'"));

  // The query is there for the log check further down, which expects the path "/nope" without it.
  auto missing = http_request(srv.port(), {.target = "/nope?x=1"});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  EXPECT_EQ(missing->header("X-Frame-Options"), "DENY");

  // Documentation is off without ENABLE_API_DOCS.
  auto docs = http_request(srv.port(), {.target = "/api/docs"});
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->status, 404);

  // A GET may be redirected with 301. A POST gets 307, which obliges the client to repeat the
  // method and body; after a 301 many clients would send a GET instead.
  for (auto [method, code] : {std::pair{"GET", 301}, std::pair{"POST", 307}}) {
    auto redirect = http_request(srv.port(), {.method = method, .target = "/api/v1/x/?a=b"});
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, code) << method;
    EXPECT_EQ(redirect->header("Location"), "/api/v1/x?a=b");
    // Redirects are answered before the steps that add the security headers and write the
    // "request" line, so both are absent for them.
    EXPECT_FALSE(redirect->has_header("X-Frame-Options"));
    EXPECT_FALSE(redirect->has_header("Content-Security-Policy"));
  }

  // The configured base URL (its trailing "/" dropped) is an allowed origin.
  auto preflight = http_request(srv.port(), {.method = "OPTIONS", .target = "/api/v1/x",
                                             .headers = {{"Origin", "https://panel.example"}}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->header("Access-Control-Allow-Origin"), "https://panel.example");
  // The lifetime is in seconds: 43200 is 12 hours.
  EXPECT_EQ(preflight->header("Access-Control-Max-Age"), "43200");
  // An origin that is not configured gets 403 with no body, and the path being routed makes no
  // difference.
  auto refused = http_request(srv.port(), {.method = "OPTIONS", .target = "/api/v1/x",
                                           .headers = {{"Origin", "https://evil.example"}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "");

  // The server is stopped before the log is examined, so the lines of all requests and of the
  // shutdown are there.
  EXPECT_EQ(srv.stop(), 0);

  // One "request" line per answer that passed the engine, none for redirects.
  std::vector<std::pair<std::string, int64_t>> logged;
  for (auto& l : logs.with_msg("request"))
    logged.emplace_back(std::string(l.at("path").as_string()), l.at("status").as_int64());
  // The requests were sent one after another, so the order is fixed. Seven were made and five are
  // listed: the two redirects are missing, and both preflights appear with their own status.
  EXPECT_EQ(logged, (std::vector<std::pair<std::string, int64_t>>{
                        {"/health", 200}, {"/nope", 404}, {"/api/docs", 404}, {"/api/v1/x", 204}, {"/api/v1/x", 403}}));
  // Index 1 is the request for "/nope".
  auto req = logs.with_msg("request").at(1);
  std::vector<std::string> keys;
  for (auto& kv : req) keys.emplace_back(kv.key());
  // A Boost.JSON object keeps its keys in the order they were inserted, so this checks the order
  // of the fields in the line, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "method", "path", "status", "duration_ms", "ip",
                                            "request_id"}));
  EXPECT_EQ(req.at("ip").as_string(), "127.0.0.1");

  auto msgs = logs.messages();
  const std::vector<std::string> order{"starting zorvik Tarnwick management-api", "database connected",
                                       "database migrations applied", "CORS allowed origins",
                                       "HTTP server listening", "shutdown signal received",
                                       "server stopped gracefully"};
  auto it = msgs.begin();
  for (const auto& want : order) {
    // Each search continues from the previous match, so the messages must occur in this order,
    // with others allowed between them. Once one is missing, it stays at the end and the rest are
    // reported as well.
    it = std::find(it, msgs.end(), want);
    EXPECT_NE(it, msgs.end()) << want;
  }
  EXPECT_EQ(logs.with_msg("starting zorvik Tarnwick management-api").at(0).at("version").as_string(), "2.8.31");
  EXPECT_EQ(logs.with_msg("HTTP server listening").at(0).at("addr").as_string(), ":0");
}

// Starts the server twice on the same database. Equal counts after both starts show that the
// second adds no duplicates, and two "seeded" lines show that the step nevertheless runs each
// time.
TEST_F(AppTest, EveryStartSeedsWhatIsMissingOfTheNotificationDefaults) {
  LogCapture logs;
  // Reads both counts in one statement. On a database error it records a failure and returns -1
  // for both, which cannot equal the expected counts, instead of reading a row that is not there.
  auto counts = [&] {
    auto r = db_->pool().exec(
        "SELECT (SELECT count(*) FROM notification_settings), (SELECT count(*) FROM "
        "email_templates)");
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::pair{r->get<int64_t>(0, 0), r->get<int64_t>(0, 1)} : std::pair{-1L, -1L};
  };
  for (int start = 0; start < 2; ++start) {
    RunningServer srv(env());
    ASSERT_NE(srv.port(), 0);
    // Read as soon as the port is known, so the seeding has to be finished before the server
    // reports that it listens.
    EXPECT_EQ(counts(), (std::pair{int64_t{28}, int64_t{160}})) << "start " << start;
    EXPECT_EQ(srv.stop(), 0);
  }
  EXPECT_EQ(logs.with_msg("notification defaults seeded").size(), 2u);
}

// An enabled extension starts before the listener opens, on 51001 or the
// first free port after it, and the stop kills it.
TEST_F(AppTest, EnabledExtensionStartsOnTheFirstFreePortFrom51001AndStopKillsIt) {
  // The temporary holder takes the port just to see whether it is free and lets go of it at the
  // end of the condition. Without this, a machine that uses the port would fail the first round.
  if (!testing::PortHolder(51001).bound) GTEST_SKIP() << "port 51001 is in use on this machine";
  // The extension has to be in the database before the server starts, so the tables are created
  // here; the server runs its own migration again on start.
  ASSERT_TRUE(models::Migrate(db_->pool()));
  ASSERT_TRUE(db_->pool().exec_script("TRUNCATE extensions, extension_settings CASCADE"));
  testing::ExtensionFolders dirs;
  dirs.add("panel-ext", testing::FixtureManifest("panel-ext", "http"), ZORVIK_EXT_FIXTURE);
  models::Extension e{.id = "panel-ext", .name = R"({"en":"Ext"})", .version = "1", .type = "http",
                      .enabled = true, .manifest = "{}"};
  ASSERT_TRUE(db::insert(db_->pool(), e, {.as_given = {&models::Extension::enabled}}));
  // The key is derived from the same text that env_for passes as JWT_SECRET. The setting tells the
  // fixture where to write the lines that the test reads back.
  ASSERT_TRUE(services::SaveSettings(db_->pool(), crypto::DeriveKey("test-secret"), "panel-ext",
                                     {{"fixture_log", dirs.log("panel-ext")}}));
  // Returns what follows the prefix in the first line that has it, or an empty string. From "arg
  // --port=51001" and the prefix "arg --port=" it returns "51001".
  auto value_of = [](const std::vector<std::string>& lines, std::string_view prefix) {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return std::string();
  };
  // The first round leaves port 51001 free; in the second the test holds it, and the extension has
  // to move on to a higher one.
  for (bool taken : {false, true}) {
    // The log of the previous round already has a "listening" line with an old port and pid; left
    // in place, it would satisfy the wait below at once.
    std::filesystem::remove(dirs.log("panel-ext"));
    // Declared before the server, so it is destroyed after it: the port stays taken for the
    // server's whole life and is released at the end of the round.
    std::optional<testing::PortHolder> other;
    if (taken) {
      ASSERT_TRUE(other.emplace(51001).bound);
    }
    LogCapture logs;
    // Only the folders are adjusted; the empty braces stand for no additional routes.
    RunningServer srv(env(), {}, [&](RunOptions& o) {
      o.extensions_root = dirs.root();
      o.extensions_runtime_root = dirs.runtime();
    });
    ASSERT_NE(srv.port(), 0);
    auto lines = testing::WaitLines(dirs.log("panel-ext"), "listening");
    const std::string port = value_of(lines, "arg --port=");
    if (taken)
      EXPECT_GT(std::stoi(port), 51001) << port;
    else
      EXPECT_EQ(port, "51001");
    // The extension is told its port twice, as an argument and in its environment, and the two
    // must agree.
    EXPECT_EQ(value_of(lines, "env PORT="), port);
    const pid_t pid = std::stoi(value_of(lines, "pid "));
    // Signal 0 delivers nothing and just reports whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(logs.wait_for("extensions: started", std::chrono::seconds(5)));
    EXPECT_EQ(srv.stop(), 0);
    // A process that has ended but was not waited for would still be found here, so this also
    // shows that the stop collected the child.
    EXPECT_EQ(::kill(pid, 0), -1) << "still running after the stop";
    auto msgs = logs.messages();
    // Gives the position of the first match, or the size of the list when there is none. An absent
    // message can therefore pass as the right-hand side of a comparison, so the last check below
    // proves that "extensions: stopped" was logged at all.
    auto at = [&](std::string_view m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
    EXPECT_LT(at("extensions: started"), at("HTTP server listening"));
    EXPECT_LT(at("shutdown signal received"), at("extensions: stopped"));
    EXPECT_LT(at("extensions: stopped"), std::ssize(msgs));
  }
  // The extension must not be there when later tests start a server on the shared database.
  ASSERT_TRUE(db_->pool().exec_script("TRUNCATE extensions, extension_settings CASCADE"));
}

// A start closes the backup runs it cannot follow before the scheduler
// counts them, and follows those with an agent token to their end.
TEST_F(AppTest, StartClosesInterruptedBackupRunsAndFollowsTheOthers) {
  testing::StandInAgent agent;
  // The agent knows one job, "tok-live", and reports it finished with snapshot "s1". This is the
  // outcome the server is expected to fetch and store.
  agent.on("GET", "/api/v1/backup/status/tok-live",
           {.body = R"({"data":{"status":"success","result":{"snapshot_id":"s1","size_bytes":1,)"
                    R"("log":"","current_snapshots":[{"id":"s1"}],"prune_error":""}}})"});
  db::Pool& pool = db_->pool();
  ASSERT_TRUE(models::Migrate(pool));
  // Runs an insert that returns one number, here the new row's id. On an error or an empty result
  // it records a failure and returns 0.
  auto scalar = [&](db::Sql sql, std::initializer_list<db::Param> params) -> uint64_t {
    auto r = pool.exec(sql, params);
    EXPECT_TRUE(r && !r->empty()) << (r ? "no row" : r.error().message());
    return r && !r->empty() ? r->get<uint64_t>(0, 0) : 0;
  };
  const uint64_t node = scalar(
      "INSERT INTO servers (name, hostname, agent_url, agent_token, agent_tls_fingerprint, roles, "
      "active) VALUES ('node', 'node.example', $1, 'tok', $2, 'standalone', true) RETURNING id",
      {agent.url(), agent.fingerprint()});
  // Not active: the scheduler's first cycle leaves it alone.
  const uint64_t sched = scalar(
      "INSERT INTO backup_schedules (backup_type, node_server_id, name, scope, frequency, active, "
      "created_at, updated_at) VALUES ('node', $1, 'n', 'node', 'hourly', false, now(), now()) "
      "RETURNING id",
      {node});
  // Inserts a run that began an hour ago and is still marked as running, as a stopped server would
  // leave it. Only the agent token differs between the two rows.
  auto running = [&](std::string_view token) {
    return scalar(
        "INSERT INTO backup_jobs (schedule_id, backup_type, type, status, started_at, "
        "agent_job_token, created_at) VALUES ($1, 'node', 'backup', 'running', "
        "now() - interval '1 hour', $2, now() - interval '1 hour') RETURNING id",
        {sched, std::string(token)});
  };
  // The initialisers run from left to right, so followed gets the lower id. The checks below rely
  // on this: ordered by id, row 0 is followed and row 1 is lost.
  const uint64_t followed = running("tok-live"), lost = running("");

  LogCapture logs;
  {
    RunningServer srv(env());
    ASSERT_NE(srv.port(), 0);
    // The outcome is fetched in the background and can arrive after the listener opens. Stopping
    // without this wait could cut the job off before its result is stored.
    EXPECT_TRUE(logs.wait_for("backup reconcile: recovered outcome"));
    EXPECT_EQ(srv.stop(), 0);
  }
  // The checks address the columns by position: 1 is the status, 2 the error, 3 the snapshot, 4
  // the agent token and 5 whether the run has an end time.
  auto rows = pool.exec(
      "SELECT id, status, error_msg, snapshot_id, agent_job_token, finished_at IS NOT NULL "
      "FROM backup_jobs WHERE id = ANY($1) ORDER BY id",
      {std::vector<int64_t>{int64_t(followed), int64_t(lost)}});
  ASSERT_TRUE(rows && rows->size() == 2) << (rows ? "rows" : rows.error().message());
  EXPECT_EQ(rows->get<std::string>(0, 1), "success");
  EXPECT_EQ(rows->get<std::string>(0, 3), "s1");
  // The token is cleared once the outcome is stored, so the next start does not take the job up
  // again.
  EXPECT_EQ(rows->get<std::string>(0, 4), "");
  EXPECT_EQ(rows->get<std::string>(1, 1), "failed");
  // Without a token there is no job to ask the agent about, so the run is closed as failed with
  // this reason and an end time.
  EXPECT_EQ(rows->get<std::string>(1, 2), "interrupted by panel restart");
  EXPECT_TRUE(rows->get<bool>(1, 5));
  EXPECT_EQ(logs.with_msg("backup worker started").size(), 1u);
  // The schedule refers to the server row, so it is removed before it.
  ASSERT_TRUE(pool.exec("DELETE FROM backup_schedules WHERE id = $1", {sched}));
  ASSERT_TRUE(pool.exec("DELETE FROM servers WHERE id = $1", {node}));
}

TEST_F(AppTest, DocumentationRoutesWhenEnabledInAnyCase) {
  // Two spellings of "true" switch the documentation on; "yes" does not, and that round expects a
  // 404 for the same path.
  for (const char* value : {"True", "TRUE", "yes"}) {
    LogCapture logs;
    Env e = env();
    e["ENABLE_API_DOCS"] = value;
    RunningServer srv(e);
    ASSERT_NE(srv.port(), 0);
    auto yaml = http_request(srv.port(), {.target = "/api/docs/openapi.yaml"});
    ASSERT_TRUE(yaml);
    const bool on = std::string_view(value) != "yes";
    EXPECT_EQ(yaml->status, on ? 200 : 404) << value;
    if (on) {
      EXPECT_TRUE(yaml->body.starts_with("openapi: 3.0.3"));
      EXPECT_NE(yaml->header("Content-Security-Policy").find("https://cdn.jsdelivr.net"), std::string::npos);
      EXPECT_EQ(logs.with_msg("API docs enabled at /api/docs (ENABLE_API_DOCS=true)").size(), 1u);
    }
    EXPECT_EQ(srv.stop(), 0);
  }
}

// The order is forced: the request enters its handler, the stop is sent, the shutdown line is
// logged, and only then may the handler answer. A stop that cut off running requests would lose
// the "done" body.
TEST_F(AppTest, StopLetsASlowRequestFinish) {
  LogCapture logs;
  std::promise<void> entered;
  // Becomes ready when the shutdown line shows up in the log. The handler waits on it, which ties
  // its end to the stop itself and not to a guessed delay.
  std::shared_future<void> shutting_down = std::async(std::launch::async, [&] {
    logs.wait_for("shutdown signal received");
  }).share();
  RunningServer srv(env(), [&](http::Engine& e, const std::shared_ptr<db::Pool>&) {
    e.GET("/slow", [&](http::Context& c) {
      // A promise can be fulfilled once, so this route may be requested a single time.
      entered.set_value();
      shutting_down.wait();  // still running when the stop begins
      c.string(200, "done");
    });
  });
  ASSERT_NE(srv.port(), 0);
  // http_request blocks until the answer is there, so it runs on another thread while this one
  // sends the stop.
  auto answer = std::async(std::launch::async, [&] { return http_request(srv.port(), {.target = "/slow"}); });
  // If the signal came before the handler was entered, the test would no longer show that a
  // running request is waited for.
  entered.get_future().wait();
  EXPECT_EQ(srv.stop(), 0);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(logs.with_msg("server stopped gracefully").size(), 1u);
  EXPECT_TRUE(logs.with_msg("graceful shutdown failed").empty());
}

// Clients that trickle an unfinished request head, or a login body at
// 1.5 KiB/s, hold no stop: it closes them at once and ends as usual.
TEST_F(AppTest, StopIsNotHeldByRequestsStillArriving) {
  // The head lacks its closing empty line, so by itself it is an unfinished request. The second
  // case completes it and then announces a long body.
  const std::string login = "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string trickle;  // sent by each client every 100 ms
  } cases[] = {
      {"an unfinished head", login, "X"},
      {"a slow login body", login + "Content-Length: 200000\r\n\r\n{\"username\":\"", std::string(150, 'a')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture logs;
    RunningServer srv(env());
    ASSERT_NE(srv.port(), 0);
    std::vector<std::unique_ptr<testing::HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<testing::HttpClient>(srv.port()));
      ASSERT_TRUE(clients.back()->send_raw(tc.start));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      // At most 300 rounds of 100 ms, about 30 seconds, so the thread ends even if the stop hangs.
      // In the body case the rounds add up to at most 300 × 150 = 45,000 of the 200,000 bytes
      // announced, so the request cannot complete by itself.
      for (int n = 0; n < 300 && !done.load(); ++n) {
        // The result is ignored because sends are expected to fail once the server has closed the
        // connections.
        for (auto& c : clients) (void)c->send_raw(tc.trickle);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // Gives the server time to accept the three connections and begin reading, so that the stop
    // meets requests in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(srv.stop(), 0);
    // Set after stop() has returned, so the clients keep sending during the whole shutdown. The
    // thread uses clients and done by reference and has to be joined before they go out of scope.
    done.store(true);
    trickle.join();
    EXPECT_EQ(logs.with_msg("server stopped gracefully").size(), 1u);
    EXPECT_TRUE(logs.with_msg("graceful shutdown failed").empty());
  }
}

// Runs its own PostgreSQL cluster, because stopping the shared one would break the other tests of
// the suite.
TEST_F(AppTest, DatabaseRestartCostsOnlyRequestsDuringTheOutage) {
  auto cluster = testing::PgCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  auto& pg = **cluster;
  LogCapture logs;
  RunningServer srv(env_for(pg.server(), "postgres"), [](http::Engine& e, const std::shared_ptr<db::Pool>& db) {
    // The pool pointer is captured by value, so the handler keeps the pool alive for as long as
    // the route exists.
    e.GET("/dbcheck", [db](http::Context& c) {
      // The value 42 in the answer has to be computed by PostgreSQL from 41 and the parameter 1,
      // so a 200 proves a working connection.
      auto rows = db->exec("SELECT 41 + $1::int AS n", {1});
      if (!rows) return c.fail(500, rows.error().message(), "db");
      c.ok(rows->get<int64_t>(0, 0));
    });
  });
  ASSERT_NE(srv.port(), 0);
  auto check = [&] { return http_request(srv.port(), {.target = "/dbcheck"}); };
  auto before = check();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, R"({"data":42,"error":null,"message":"OK"})");

  ASSERT_TRUE(pg.stop());
  // With the database down the server must still answer over HTTP, with a 500 from this handler,
  // and not hang or exit.
  auto during = check();
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 500);

  ASSERT_TRUE(pg.start());
  // The first request after the restart has to succeed, with no retry in the test, so the pool
  // must replace connections that died in the outage within that request.
  auto after = check();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, before->body);
  EXPECT_EQ(srv.stop(), 0);
}

// Calls Run directly on the test's thread, since each case is expected to return by itself without
// a signal. Every case changes one thing in an otherwise working environment and checks the
// status, the single error line and how far the start came.
TEST_F(AppTest, FatalStartFailuresLogOneLineAndReturnTheirStatus) {
  struct Case {
    std::string name;
    std::function<void(Env&)> change;
    std::string msg;
    std::string error_contains;
    int status;  // a configuration error is not restarted by the unit
  };
  // A port that is certainly taken: bind one and keep it.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so its port is 0 and the kernel picks a free one on bind. getsockname
  // then writes the real number back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Held on all IPv4 addresses and not just on loopback, so the clash does not depend on which
  // address the server binds.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = std::to_string(ntohs(a.sin_port));
  // A port with nothing listening: bind, note, close.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&b), sizeof b);
  // getsockname uses the length as input and output, so it is set again before the second call.
  len = sizeof b;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&b), &len);
  // Once the probe is closed, a connection to this port is refused at once, which makes the
  // unreachable database fail quickly.
  const std::string closed = std::to_string(ntohs(b.sin_port));
  ::close(probe);

  const Case cases[] = {
      {"no DB_HOST", [](Env& e) { e.erase("DB_HOST"); }, "failed to load configuration", "DB_HOST",
       kExitNoRestart},
      {"no JWT_SECRET", [](Env& e) { e["JWT_SECRET"] = ""; }, "failed to load configuration", "JWT_SECRET",
       kExitNoRestart},
      {"unreachable database", [&](Env& e) { e["DB_HOST"] = "127.0.0.1"; e["DB_PORT"] = closed; },
       "failed to connect to database", "", 1},
      {"port in use", [&](Env& e) { e["SERVER_PORT"] = taken; }, "HTTP server error", "address already in use",
       1},
  };
  for (const auto& tc : cases) {
    LogCapture logs;
    // Every case starts from its own copy, so one case's change does not reach the next.
    Env e = env();
    tc.change(e);
    RunOptions opts;
    opts.getenv = getenv_of(e);
    EXPECT_EQ(zorvik::app::Run(opts), tc.status) << tc.name;
    auto errors = logs.with_msg(tc.msg);
    ASSERT_EQ(errors.size(), 1u) << tc.name;
    EXPECT_EQ(errors[0].at("level").as_string(), "ERROR");
    EXPECT_NE(std::string(errors[0].at("error").as_string()).find(tc.error_contains), std::string::npos)
        << errors[0].at("error").as_string();
    // The configuration is checked before the database is opened, so a bad one must leave no trace
    // of a connection.
    if (tc.msg == "failed to load configuration") {
      EXPECT_TRUE(logs.with_msg("database connected").empty());
    }
    if (tc.msg == "HTTP server error") {
      // The listening line is logged even though the port is taken. That line alone is therefore
      // no proof of an open port; the following error line tells the difference.
      EXPECT_EQ(logs.with_msg("HTTP server listening").size(), 1u);
    }
  }
  ::close(holder);
}

// The real binary: exit status and output of a start without configuration,
// a status the unit does not restart.
TEST(ApiBinary, MissingConfigurationExitsWithTheStatusTheUnitDoesNotRestart) {
  // Reads the service unit from the source tree to keep it in step with kExitNoRestart. If one of
  // the two changed alone, the service manager would restart a process that can only fail again.
  std::ifstream unit(std::string(ZORVIK_SOURCE_DIR) + "/packaging/zorvik-api.service");
  std::string prevented;
  // 25 is the length of "RestartPreventExitStatus=", so what remains is the value alone.
  for (std::string l; std::getline(unit, l);)
    if (l.starts_with("RestartPreventExitStatus=")) prevented = l.substr(25);
  EXPECT_EQ(prevented, std::to_string(kExitNoRestart));

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  // The child points its standard output at the pipe and then becomes the binary. If execve fails,
  // _exit ends the child with 127 without running the exit handlers it inherited from the test
  // process.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    // This list is the child's whole environment; nothing is inherited, so the required variables
    // are missing whatever the machine has set.
    char* envp[] = {const_cast<char*>("DB_USER=x"), nullptr};
    char* argv[] = {const_cast<char*>(ZORVIK_API_BINARY), nullptr};
    ::execve(ZORVIK_API_BINARY, argv, envp);
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its copy of the write end, so read returns 0 once the child has exited.
  // With that copy open the loop would not end.
  std::string output;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kExitNoRestart);
  std::vector<std::string> lines;
  // Takes complete lines only; text after the last newline would be dropped.
  for (size_t p = 0, q; (q = output.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(output.substr(p, q - p));
  // The first line is the start message and the second the error, which is why the second is
  // parsed.
  ASSERT_EQ(lines.size(), 2u) << output;
  auto err = boost::json::parse(lines[1]).as_object();
  EXPECT_EQ(err.at("msg").as_string(), "failed to load configuration");
  EXPECT_NE(std::string(err.at("error").as_string()).find("required environment variable"), std::string::npos);
}

// --- the stop of the real binary, and the request context ---------------------

// A single server on 127.0.0.1 whose agent holds every call: the start-up
// bind-address task hangs on it until something ends the call.
Status addHeldLocalAgent(db::Pool& pool, const testing::StandInAgent& agent) {
  // The binary has not run yet at this point, so the tables are created here before the row is
  // added.
  if (auto st = models::Migrate(pool); !st) return st;
  auto rows = pool.exec(
      "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active) "
      "VALUES ('panel', 'panel.example', $1, 'tok', 'standalone', true)",
      {agent.url()});
  if (!rows) return fail(rows.error());
  return {};
}

// zorvik-api as a child process with its standard output on a pipe.
class ApiProcess {
 public:
  // Starts the binary with exactly the given variables and arguments. If the pipe cannot be made,
  // pid_ and fd_ stay at -1 and the destructor has nothing to do.
  explicit ApiProcess(const Env& env, std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    // The pointers refer to the strings in vars, so vars is filled completely first: adding to it
    // later could move the strings. execve needs the closing null pointer to find the end.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(ZORVIK_API_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(ZORVIK_API_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent keeps the read end alone, so the end of the output shows when the child is gone.
    fd_ = out[0];
  }
  // Ends and collects a child that a failed ASSERT left running. After wait_exit the pid is no
  // longer the child's and may belong to another process, so it must not be signalled.
  ~ApiProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads log lines until one has msg; false at the end of the output or
  // when nothing arrives for the timeout.
  bool wait_for(std::string_view msg, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (;;) {
      // Lines already read are examined before the pipe is read again. scanned_ moves past each
      // hit, so the next call looks only at later lines; a message before the last hit is not
      // found again, but with_msg still sees it.
      for (; scanned_ < lines_.size(); ++scanned_)
        if (msg_of(lines_[scanned_]) == msg) return ++scanned_, true;
      // The timeout begins anew with each read, so a child that keeps logging other lines can make
      // the whole wait longer than the timeout.
      if (!read_more(timeout)) return false;
    }
  }
  // Reads to the end of the output, then the exit status (-1 unless it
  // exited normally).
  int wait_exit() {
    // The output is drained before the wait for the process: a child blocked on a full pipe could
    // not exit, and waitpid would not return.
    while (read_more(std::chrono::seconds(60))) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the pid has been collected.
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // Covers the lines read so far, one entry per line; a line without a message gives an empty
  // entry, so positions match those of lines().
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(msg_of(l));
    return out;
  }
  // Searches the lines read so far, including those wait_for has already passed. It does not read
  // from the pipe.
  std::vector<boost::json::object> with_msg(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (const auto& l : lines_)
      if (msg_of(l) == msg) out.push_back(boost::json::parse(l).as_object());
    return out;
  }

 private:
  static std::string msg_of(const std::string& line) {
    // With an error code, parse reports text that is not JSON instead of throwing. Such a line, or
    // an object without "msg", counts as having no message.
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object() || !v.as_object().contains("msg")) return {};
    return std::string(v.at("msg").as_string());
  }
  // Makes one read of at most 4096 bytes and moves each finished line to lines_. It returns true
  // even when the bytes completed no line, so callers loop; false means a timeout, an error or the
  // end of the output.
  bool read_more(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A closed write end also wakes poll; the read below then returns 0, which ends the loop in
    // the callers.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, size_t(n));
    // A read can end in the middle of a line. If the buffer holds one full line and the start of
    // another, the first is moved out and the rest waits in partial_ for the next read.
    for (size_t q; (q = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, q));
      partial_.erase(0, q + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  // Index of the first line wait_for has not looked at yet.
  size_t scanned_ = 0;
};

// Splits at each run of two spaces.
std::vector<std::string> fields_of(const std::string& line) {
  // A single space stays inside a field, so "GET /health  chain  Health src/x.cpp:12" gives three
  // fields, the last one "Health src/x.cpp:12".
  std::vector<std::string> out;
  size_t from = 0;
  // Each pair is a separator by itself: four spaces in a row produce an empty field between two
  // separators. A line without a pair is returned whole by the push after the loop.
  for (size_t at; (at = line.find("  ", from)) != std::string::npos; from = at + 2)
    out.push_back(line.substr(from, at - from));
  out.push_back(line.substr(from));
  return out;
}

std::filesystem::path source_root() { return ZORVIK_SOURCE_DIR; }

// A listening TCP socket on a port of the kernel's choice, kept open.
struct TakenPort {
  // port is filled in only if bind, listen and getsockname all succeed. Tests check that it is not
  // empty before they use it.
  TakenPort() {
    // Close-on-exec keeps the socket out of the binaries started later, so the test alone decides
    // how long the port is taken.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = std::to_string(ntohs(a.sin_port));
  }
  ~TakenPort() { ::close(fd); }
  // A copy would close the same descriptor a second time.
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  int fd = -1;
  std::string port;
};

// A datagram socket of the test: at a path in a folder of its own, or at
// an abstract name ("@…").
class NotifySocket {
 public:
  // mkdtemp writes the unique suffix into tmpl itself, and both forms of the name come from it. A
  // folder "/tmp/zorvik-notify.Ab12Cd" gives the path "/tmp/zorvik-notify.Ab12Cd/notify" or the
  // abstract name "@zorvik-notify.Ab12Cd".
  explicit NotifySocket(bool abstract = false) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-notify.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    name_ = abstract ? "@" + dir_.substr(dir_.rfind('/') + 1) : dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    // In an abstract address the first byte is zero; the "@" is only its written form and has the
    // same length.
    if (abstract) a.sun_path[0] = '\0';
    // The length covers exactly the name. For an abstract address every byte within it counts, so
    // passing the size of the whole struct would bind a different name, padded with zeros.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    socklen_t(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    // Closing a socket does not remove its file, so the folder is deleted with what is in it.
    std::filesystem::remove_all(dir_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, waiting at most timeout for it.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) != 1) return std::nullopt;
    char buf[256];
    // MSG_DONTWAIT keeps the call from blocking, so the timeout given to poll is the whole wait.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, size_t(n));
  }

 private:
  std::string dir_, name_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(NotifyReady, OneDatagramToThePathOrAbstractNameAndNothingWithoutOne) {
  NotifySocket path, abstract(true);
  ASSERT_TRUE(path.bound());
  ASSERT_TRUE(abstract.bound());
  // Nothing to tell: no error, nothing sent.
  EXPECT_TRUE(NotifyReady(""));
  EXPECT_EQ(path.receive(std::chrono::milliseconds(0)), std::nullopt);
  for (NotifySocket* s : {&path, &abstract}) {
    ASSERT_TRUE(NotifyReady(s->name())) << s->name();
    // No waiting is needed: a local datagram is in the receiver's queue by the time the send has
    // returned.
    EXPECT_EQ(s->receive(std::chrono::milliseconds(0)), "READY=1") << s->name();
  }
  struct Case {
    std::string value, error_contains;
  };
  // One case for each way to fail: a name that begins with neither "/" nor "@", a path where no
  // socket exists, and a path of 201 characters, more than the 108 bytes a Unix socket address
  // holds on Linux.
  const Case bad[] = {
      {"relative/notify", "neither a path nor an abstract name"},
      {"/nonexistent/notify", "No such file"},
      {"/" + std::string(200, 'x'), "too long"},
  };
  for (const auto& tc : bad) {
    auto st = NotifyReady(tc.value);
    ASSERT_FALSE(st) << tc.value;
    EXPECT_NE(st.error().message().find(tc.error_contains), std::string::npos)
        << st.error().message();
  }
}

// READY=1 once the server listens, after the line that says so.
TEST(ApiBinary, TellsTheServiceManagerOnceItListens) {
  auto db = testing::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  auto env = env_for((*db)->server(), (*db)->name());
  env["NOTIFY_SOCKET"] = sock.name();
  ApiProcess api(env);
  EXPECT_EQ(sock.receive(std::chrono::seconds(60)), "READY=1");
  // Written before the datagram was sent: already in the pipe.
  EXPECT_TRUE(api.wait_for("HTTP server listening", std::chrono::milliseconds(0)));
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait_exit(), 0);
  // One datagram for the whole run: the stop sends none.
  EXPECT_EQ(sock.receive(std::chrono::milliseconds(0)), std::nullopt);
}

// The start's lines of every thread, in the order they happened: a
// listener's failure comes after what the main thread logged before it.
TEST(ApiBinary, StartLinesComeOutInTheOrderTheyHappened) {
  auto db = testing::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  TakenPort taken;
  ASSERT_FALSE(taken.port.empty());
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  auto env = env_for((*db)->server(), (*db)->name());
  // The port is already held by the test, so the listener fails while the main thread carries on
  // with the start.
  env["SERVER_PORT"] = taken.port;
  env["NOTIFY_SOCKET"] = sock.name();
  ApiProcess api(env);
  EXPECT_EQ(api.wait_exit(), 1);
  // It never listened: the service manager is not told it is ready.
  EXPECT_EQ(sock.receive(std::chrono::milliseconds(0)), std::nullopt);
  const auto msgs = api.messages();
  auto at = [&](std::string_view m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  // An absent message gets the size of the list as its position. Once the error line is known to
  // be there, the chain below proves the others too, since each must come before a line that was
  // found.
  ASSERT_LT(at("HTTP server error"), std::ssize(msgs)) << ::testing::PrintToString(msgs);
  EXPECT_LT(at("starting zorvik Tarnwick management-api"), at("database migrations applied"));
  EXPECT_LT(at("database migrations applied"), at("notification defaults seeded"));
  EXPECT_LT(at("notification defaults seeded"), at("HTTP server listening"));
  EXPECT_LT(at("HTTP server listening"), at("HTTP server error"));
  std::optional<Time> last;
  for (const auto& l : api.lines()) {
    auto t = Time::parse_rfc3339(boost::json::parse(l).at("time").as_string());
    ASSERT_TRUE(t) << l;
    if (last) {
      // Equal times are allowed, because two lines can fall into the same unit of the clock. A
      // line written late by another thread would show an earlier time than the one before it.
      EXPECT_LE(*last, *t) << l;
    }
    last = t;
  }
}

// Killed while it opens its database connection: what it logged before
// that is already out.
TEST(ApiBinary, LinesBeforeAKillAreKept) {
  // Plays a database that accepts connections but does not answer, so the process stays inside its
  // connection attempt until it is killed.
  TakenPort database;
  ASSERT_FALSE(database.port.empty());
  ApiProcess api({{"DB_HOST", "127.0.0.1"},
                  {"DB_PORT", database.port},
                  {"DB_USER", "zorvik"},
                  {"DB_PASSWORD", "x"},
                  {"DB_NAME", "zorvik"},
                  {"JWT_SECRET", "test-secret"},
                  {"SERVER_PORT", "0"},
                  {"PANEL_BASE_URL", "https://panel.example/"}});
  ASSERT_GT(api.pid(), 0);
  pollfd p{database.fd, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting. That is the moment the
  // process has reached the database step.
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  const int conn = ::accept(database.fd, nullptr, nullptr);
  api.signal(SIGKILL);
  // The process died by a signal and has no exit status, which wait_exit reports as -1.
  EXPECT_EQ(api.wait_exit(), -1);
  ::close(conn);
  // Data written to a pipe outlives its writer, but lines still buffered inside the process are
  // lost with it. The start line is present only if it was written out right away.
  const auto msgs = api.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "starting zorvik Tarnwick management-api"),
            msgs.end())
      << ::testing::PrintToString(msgs);
}

// Without configuration, database or migration: an empty environment.
TEST(ApiBinary, RoutesListEveryRouteWithTheLineThatDefinesItsHandler) {
  ApiProcess api(Env{}, {"--routes"});
  ASSERT_EQ(api.wait_exit(), 0);
  // The engine's routes come first and the API parts follow. The listing has to use the same
  // order, because line i is compared with entry i.
  std::vector<Route> table(EngineRoutes().begin(), EngineRoutes().end());
  for (auto part : ApiRouteParts()) table.insert(table.end(), part.begin(), part.end());
  const auto& lines = api.lines();
  ASSERT_EQ(lines.size(), table.size());
  // The total is fixed here as well, so adding or removing a route needs a change of this number.
  ASSERT_EQ(lines.size(), 924u);
  std::map<std::filesystem::path, std::vector<std::string>> sources;
  // Reads each source file once and keeps its lines. The returned reference stays valid because a
  // std::map does not move its entries when others are added. A file that cannot be read gives no
  // lines, and the range check on the line number then fails.
  auto source_lines = [&](const std::string& file) -> const std::vector<std::string>& {
    auto path = source_root() / file;
    auto [it, fresh] = sources.try_emplace(path);
    if (fresh) {
      std::ifstream in(path);
      for (std::string l; std::getline(in, l);) it->second.push_back(l);
    }
    return it->second;
  };
  // "Type.Name" → "file:line" of every target listed.
  std::map<std::string, std::string> where_of;
  for (size_t i = 0; i < table.size(); ++i) {
    const Route& r = table[i];
    SCOPED_TRACE(lines[i]);
    auto f = fields_of(lines[i]);
    // The three fields are the method with its path, the chain, and the handler with its place; an
    // entry with a second target has a fourth.
    ASSERT_EQ(f.size(), r.alt_name.empty() ? 3u : 4u);
    // The first EngineRoutes().size() entries are served as written; the rest are listed with the
    // API prefix.
    std::string path = (i < EngineRoutes().size() ? "" : "/api/v1") + std::string(r.path);
    EXPECT_EQ(f[0], std::string(r.method) + " " + path);
    EXPECT_EQ(f[1], ChainName(r.chain));
    std::pair<std::string_view, std::string_view> targets[] = {{r.type, r.name},
                                                               {r.alt_type, r.alt_name}};
    for (size_t t = 2; t < f.size(); ++t) {
      // Fields 2 and 3 match targets 0 and 1.
      auto [type, name] = targets[t - 2];
      std::string pair = type.empty() ? std::string(name) : std::string(type) + "." + std::string(name);
      ASSERT_TRUE(f[t].starts_with(pair + " ")) << pair;
      std::string where = f[t].substr(pair.size() + 1);
      // The last colon separates the file from the line number, which counts from 1.
      size_t colon = where.rfind(':');
      ASSERT_NE(colon, std::string::npos) << where;
      const auto& text = source_lines(where.substr(0, colon));
      const size_t n = std::stoul(where.substr(colon + 1));
      ASSERT_TRUE(n >= 1 && n <= text.size()) << where;
      // The definition, not the entry of a binding table.
      const std::string& def = text[n - 1];
      EXPECT_FALSE(def.substr(def.find_first_not_of(' ')).starts_with("{\"")) << def;
      where_of[pair] = where;
    }
  }
  // One of each way a handler is defined: a member in its area's file, a
  // free function, a member defined in its class body, a thin entry's
  // shared member, an entry pasted by a macro, a toolkit's relay row, an
  // extension dispatcher's two targets.
  struct Case {
    // definition is the beginning of the source line to look for, with its indentation.
    std::string pair, file, definition;
  };
  const Case cases[] = {
      {"BackupHandler.AdminTriggerAll", "src/handlers/backup/runs.cpp",
       "void BackupHandler::AdminTriggerAll(http::Context& c) {"},
      {"Health", "src/handlers/common/health.cpp", "void Health(http::Context& c)"},
      {"UptimeHandler.AdminUpdateMonitor", "src/handlers/monitoring/uptime_handler.h",
       "  void AdminUpdateMonitor(http::Context& c)"},
      {"SiteHandler.AdminEnablePreview", "src/handlers/sites/site_preview.cpp",
       "void SiteHandler::enablePreview(http::Context& c, uint64_t customer_id) {"},
      {"DatabaseHandler.AdminListDBUsers", "src/handlers/databases/database_users.cpp",
       "ZORVIK_DB_USER_ENTRIES(ListDBUsers, listDBUsers)"},
      {"WordPressHandler.CustomerDeleteTheme", "src/handlers/cms/wordpress_tools.cpp",
       "    {.name = \"handleDeleteTheme\","},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pair);
    const auto& text = source_lines(c.file);
    // Finds the current line by its text instead of storing a number, so edits elsewhere in the
    // file do not break the test. Zero means not found, which works because lines count from 1.
    size_t n = 0;
    for (size_t k = 0; k < text.size() && !n; ++k)
      if (text[k].starts_with(c.definition)) n = k + 1;
    ASSERT_NE(n, 0u) << "the definition moved: " << c.definition;
    EXPECT_EQ(where_of[c.pair], c.file + ":" + std::to_string(n));
  }
}

TEST(HandlerIndex, FindsTheDefinitionNotItsDeclarationCallOrBinding) {
  // The index is fed short made-up sources, so every expected place can be counted by hand: the
  // lines of each text are numbered from 1.
  HandlerIndex index;
  index.add("a/h.h",
            "class FooHandler {\n"
            " public:\n"
            "  void Get(http::Context& c);\n"
            "  void Inline(http::Context& c) { shared(c, 0); }\n"
            "  void shared(http::Context& c,\n"
            "              uint64_t scope);\n"
            "};\n"
            "http::HandlerFunc MakeProxy(int x);\n");
  index.add("a/h.cpp",
            "void FooHandler::Get(http::Context& c) {\n"
            "  return FooHandler::Get(c);\n"
            "}\n"
            "void FooHandler::shared(http::Context& c,\n"
            "                        uint64_t scope) {\n"
            "}\n"
            "http::HandlerFunc MakeProxy(int x) {\n"
            "  return [x](http::Context& c) {};\n"
            "}\n"
            "void Twice(http::Context& c) {}\n");
  index.add("a/b.cpp", "void Twice(http::Context& c) {}\n");
  // A binding table: "AdminShared" has no function of its own and stands for FooHandler::shared.
  index.add("a/register.cpp",
            "constexpr Thin<FooHandler, uint64_t> kThin[] = {\n"
            "    {\"AdminShared\", &FooHandler::shared, 0},\n"
            "};\n");
  EXPECT_EQ(index.find("FooHandler", "Get"), (SourcePlace{"a/h.cpp", 1}));
  // Defined inside the class body, so the header is its place, while the plain declaration of Get
  // one line above it does not count.
  EXPECT_EQ(index.find("FooHandler", "Inline"), (SourcePlace{"a/h.h", 4}));
  EXPECT_EQ(index.find("FooHandler", "AdminShared"), (SourcePlace{"a/h.cpp", 4}));
  EXPECT_EQ(index.find("", "MakeProxy"), (SourcePlace{"a/h.cpp", 7}));
  // Two definitions of one name: neither is claimed.
  EXPECT_EQ(index.find("", "Twice"), std::nullopt);
  EXPECT_EQ(index.find("FooHandler", "Missing"), std::nullopt);
}

TEST(ApiBinary, SigtermWhileAStartupTaskIsBlockedOnTheAgent) {
  auto db = testing::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  testing::StandInAgent agent;
  // The agent accepts this call and leaves it unanswered, so the start-up task that makes it is
  // still inside when the signal comes.
  agent.on("POST", "/api/v1/agent/bind-mode", {.hold = true});
  ASSERT_TRUE(addHeldLocalAgent((*db)->pool(), agent));

  ApiProcess api(env_for((*db)->server(), (*db)->name()));
  // Signals are caught once the listener runs; the task is inside its call.
  ASSERT_TRUE(api.wait_for("HTTP server listening"));
  // Other workers (the online monitor) may reach the agent first.
  auto bind_call_in = [&] {
    for (const auto& c : agent.calls())
      if (c.path == "/api/v1/agent/bind-mode") return true;
    return false;
  };
  // Waits for one more call on each pass and then looks again. If the first call is another
  // worker's, the second pass waits until there are two. If the wanted call is already in, the
  // loop does not wait at all.
  for (size_t n = 1; !bind_call_in(); ++n) ASSERT_TRUE(agent.wait_calls(n, std::chrono::seconds(60)));
  const auto sent = std::chrono::steady_clock::now();
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait_exit(), 0);
  const auto took = std::chrono::steady_clock::now() - sent;
  const StopBudget budget;
  // The limit is the sum of what three stages of a stop may take. A stop that waited for the
  // agent's answer would not end, since none comes.
  EXPECT_LT(took, budget.server + budget.site_queue + budget.components);
  // The held call was ended, not left to the process's end.
  EXPECT_TRUE(agent.wait_hangups(1, std::chrono::seconds(1)));

  auto msgs = api.messages();
  auto at = [&](std::string_view m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  ASSERT_LT(at("shutdown signal received"), std::ssize(msgs));
  EXPECT_EQ(msgs.back(), "server stopped gracefully");
  // It stopped with its call: nothing had to be abandoned.
  EXPECT_TRUE(api.with_msg("component did not stop in time").empty());
  // The task has to report that its call was cancelled, which shows that the stop reached into the
  // call and the task ended in its normal way.
  auto failed = api.with_msg("auto-bind: SetBindMode failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(std::string(failed[0].at("error").as_string()).find("context canceled"), std::string::npos);
}

// A port nothing listens on at the moment of asking.
std::string unused_port() {
  // Binds to port 0, reads the number the kernel chose and closes the socket again without
  // listening; the result is empty if a step fails. A child process needs this, because with
  // SERVER_PORT 0 its listening line says ":0" and the test could not learn the real port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::string port;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = std::to_string(ntohs(a.sin_port));
  ::close(fd);
  return port;
}

// SIGHUP under requests: one line, and the server goes on; the request it
// came in the middle of and those around it are answered.
TEST(ApiBinary, SighupIsLoggedAndIgnoredUnderRequests) {
  auto db = testing::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  NotifySocket sock;
  ASSERT_TRUE(sock.bound());
  const std::string port_text = unused_port();
  ASSERT_FALSE(port_text.empty());
  const auto port = uint16_t(std::stoi(port_text));
  auto env = env_for((*db)->server(), (*db)->name());
  env["SERVER_PORT"] = port_text;
  env["NOTIFY_SOCKET"] = sock.name();
  ApiProcess api(env);
  // The datagram is sent once the server listens, so the requests below do not race the start.
  ASSERT_EQ(sock.receive(std::chrono::seconds(60)), "READY=1");

  std::atomic<bool> loading{true};
  std::atomic<int> answered{0}, failed{0};
  // Written by the load thread at its first failure only and read after the join, so it needs no
  // lock.
  std::string first_failure;
  // Paced and bounded: the server's log goes to a pipe the test reads only
  // while it waits for a line, and a full pipe would hold the server.
  std::thread load([&] {
    for (int i = 0; loading && i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      auto r = http_request(port, {.target = "/health"});
      if (r && r->status == 200) {
        ++answered;
      } else if (failed++ == 0) {
        first_failure = r ? std::to_string(r->status) + " " + r->body : r.error().message();
      }
    }
  });
  const std::string body = R"({"email":"nobody@example.com","password":"wrong-password"})";
  HttpClient inflight(port);
  ASSERT_TRUE(inflight.connect());
  // Sends the whole head but just the first 10 bytes of the body, so the signal arrives while the
  // server is still waiting for the rest.
  ASSERT_TRUE(inflight.send_raw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10)));
  while (answered < 5 && failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  api.signal(SIGHUP);
  ASSERT_TRUE(api.wait_for("signal ignored", std::chrono::seconds(20)));
  // The later wait asks for five answers beyond this number, which proves that requests are served
  // after the signal and not just before it.
  const int before = answered;
  ASSERT_TRUE(inflight.send_raw(body.substr(10)));
  auto login = inflight.read_response();
  ASSERT_TRUE(login) << login.error().message();
  // 401 is the normal answer to unknown credentials. It shows that the body arrived whole and was
  // processed although the signal came in its middle.
  EXPECT_EQ(login->status, 401) << login->body;
  while (answered < before + 5 && failed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loading = false;
  load.join();
  EXPECT_EQ(failed, 0) << first_failure;
  auto health = http_request(port, {.target = "/health"});
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(::kill(api.pid(), 0), 0);

  api.signal(SIGTERM);
  EXPECT_EQ(api.wait_exit(), 0);
  auto ignored = api.with_msg("signal ignored");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].at("level").as_string(), "INFO");
  EXPECT_EQ(ignored[0].at("signal").as_string(), "SIGHUP");
  auto msgs = api.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "shutdown signal received"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server stopped gracefully"), 1);
}

TEST(ApiBinary, StartFillsTheCertificateRegistryFromTheLiveFolderAndTheAgentsInDemoModeToo) {
  auto db = testing::TestDatabase::create();
  ASSERT_TRUE(db) << db.error().message();
  // Plays the agent of the one server entered below and reports a single certificate, with a later
  // expiry date than the file of the same name in the live folder.
  testing::StandInAgent agent;
  // Both know shared.example: the agent, asked second, has the last word.
  agent.on("GET", "/api/v1/ssl/list",
           {.body = R"({"data":[{"domain":"shared.example","cert_type":"letsencrypt",)"
                    R"("cert_path":"/srv/c","key_path":"/srv/k",)"
                    R"("san_names":["www.shared.example"],"obtained_at":"2026-12-01T00:00:00Z",)"
                    R"("expires_at":"2027-03-01T00:00:00Z"}]})"});
  ASSERT_TRUE(models::Migrate((*db)->pool()));
  ASSERT_TRUE((*db)->pool().exec(
      "INSERT INTO servers (name, hostname, agent_url, agent_token, roles, active) "
      "VALUES ('web', 'web.example', $1, 'tok', 'web', true)",
      {agent.url()}));

  std::string tmpl = (std::filesystem::temp_directory_path() / "zorvik-le.XXXXXX").string();
  const std::string live = ::mkdtemp(tmpl.data());
  for (const char* name : {"panel.example", "shared.example"}) {
    std::filesystem::create_directories(live + "/" + name);
    // Each certificate lies in a folder named after its domain, as fullchain.pem, which is the
    // layout of a Let's Encrypt live folder.
    std::ofstream(live + "/" + name + "/fullchain.pem")
        << testing::SelfSignedPEM({.common_name = name,
                                   .dns_names = {name},
                                   .not_before = *Time::parse_rfc3339("2026-10-01T00:00:00Z"),
                                   .not_after = *Time::parse_rfc3339("2026-12-30T00:00:00Z")});
  }
  auto env = env_for((*db)->server(), (*db)->name());
  env["DEMO_MODE"] = "true";
  env["LETSENCRYPT_LIVE_DIR"] = live;
  ApiProcess api(env);
  // The agent's part runs after the local one, so when this line appears the files have been read
  // and the folder can be removed.
  ASSERT_TRUE(api.wait_for("tls registry: agent backfill complete"));
  std::filesystem::remove_all(live);
  // Each row is folded into one text for comparison. coalesce is needed because joining a NULL
  // with || would make the whole text NULL.
  auto rows = (*db)->pool().exec(
      "SELECT domain || '|' || coalesce(san_names, '') || '|' || coalesce(server_id::text, '-') "
      "|| '|' || to_char(expires_at AT TIME ZONE 'UTC', 'YYYY-MM-DD') FROM cert_registry "
      "ORDER BY domain");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Known from the file alone: no further names, no server, and the expiry date of the certificate
  // itself.
  EXPECT_EQ(rows->text(0, 0), "panel.example||-|2026-12-30");
  // The agent's data has replaced the file's: its additional name, server 1, and its expiry of
  // 2027-03-01 instead of 2026-12-30.
  EXPECT_EQ(rows->text(1, 0), "shared.example|www.shared.example|1|2027-03-01");
  auto done = api.with_msg("tls registry: agent backfill complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("imported").as_int64(), 1);
  EXPECT_EQ(api.with_msg("tls registry: local backfill complete").size(), 1u);
  // Signals are caught once the listener runs, which may come after the
  // backfill.
  if (api.with_msg("HTTP server listening").empty()) {
    // Called only if the line has not been read yet. wait_for looks at lines after its last hit,
    // so a listening line logged before the backfill line would not be found and the wait would
    // run out.
    ASSERT_TRUE(api.wait_for("HTTP server listening"));
  }
  api.signal(SIGTERM);
  EXPECT_EQ(api.wait_exit(), 0);
}

TEST_F(AppTest, ClientThatLeavesEndsTheHandlersAgentCallAndItsWaitForAConnection) {
  testing::StandInAgent agent;
  agent.on("POST", "/api/v1/agent/bind-mode", {.hold = true});
  // The handlers' own pool of one connection, so that what they hold is
  // told apart from the start-up tasks' reads on the server's pool.
  auto opened = db::Pool::open(db_->dsn(), {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<db::Pool> pool = *opened;
  // The promises carry each handler's outcome to the test. The clients are gone by then, so no
  // response could tell it.
  std::promise<std::string> call_ended, wait_ended;
  std::promise<void> waiting;
  RunningServer srv(env(), [&](http::Engine& e, const std::shared_ptr<db::Pool>&) {
    e.GET("/agent-call", [&](http::Context& c) {
      {
        // Read what the call needs, and give the connection back first.
        auto lease = pool->acquire(c.call_context());
        if (!lease) return c.fail(503, lease.error().message(), "db");
        if (!(*lease)->exec("SELECT 1")) return c.fail(500, "select", "db");
      }
      auto client = agent::NewClient(agent.url(), "tok", "");
      // The call context is tied to the client's connection: when the client leaves, the context
      // is cancelled and the held call returns with an error.
      auto st = agent::SetBindMode(*client, c.call_context(), "auto-local");
      call_ended.set_value(st ? "answered" : st.error().message());
      c.ok(nullptr);
    });
    e.GET("/queued", [&](http::Context& c) {
      // Tells the test that the handler is running. The acquire may begin a moment later, but it
      // ends the same way, because the context is cancelled in either case.
      waiting.set_value();
      auto lease = pool->acquire(c.call_context());
      wait_ended.set_value(lease ? "got one" : lease.error().message());
      c.ok(nullptr);
    });
  });
  ASSERT_NE(srv.port(), 0);

  HttpClient caller(srv.port());
  ASSERT_TRUE(caller.send_raw("GET /agent-call HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client may leave only after the call has reached the agent; otherwise there would be no
  // call to end.
  ASSERT_TRUE(agent.wait_calls(1, std::chrono::seconds(20)));
  caller.close();
  // The agent sees its line closed within a second of the client leaving.
  EXPECT_TRUE(agent.wait_hangups(1, std::chrono::seconds(1)));
  auto called = call_ended.get_future();
  // A limited wait turns a handler that never returns into a failed check instead of a test that
  // hangs.
  ASSERT_EQ(called.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(called.get().find("context canceled"), std::string::npos);
  // The inner block gave the connection back before the agent was called, so the held call did not
  // occupy the pool.
  EXPECT_EQ(pool->stats().in_use, 0);

  // With the one connection taken, a request queues for it; when its
  // client leaves, it leaves the queue.
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  HttpClient queued(srv.port());
  ASSERT_TRUE(queued.send_raw("GET /queued HTTP/1.1\r\nHost: x\r\n\r\n"));
  waiting.get_future().wait();
  queued.close();
  auto waited = wait_ended.get_future();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(waited.get(), "acquire connection: context canceled");
  // The abandoned request must have left the queue; otherwise it would still be counted as waiting
  // for the connection the test holds.
  EXPECT_EQ(pool->stats().waiting, 0);
  EXPECT_EQ(pool->stats().in_use, 1);  // only the test's own
  EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
}  // namespace zorvik::app
