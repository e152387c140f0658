// A server for bench/auth_request.sh: the engine middleware of zorvik-api,
// GET /health and an authenticated route that does nothing else, on a
// loopback port, with a throwaway database holding one user and session.
//
//   auth_server <info-file>
// writes PORT=, TOKEN= (no session), SESSION_TOKEN= (bound to a login
// session) and API_KEY= lines to <info-file> once it serves, and stops on SIGTERM or
// SIGINT. The credentials exist in the throwaway database only.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "db/pool.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/engine.h"
#include "models/migrate.h"
#include "support/identity.h"
#include "support/pg.h"
#include "support/test_server.h"

namespace {

class NullSink : public zorvik::log::Sink {
 public:
  void write(std::string_view) override {}
};

int run(const char* info_path) {
  using namespace zorvik;
  NullSink quiet;
  log::set_sink(&quiet);  // the request log's cost stays, its output goes nowhere

  // The pool of zorvik-api (25 open, 5 kept idle), unless POOL_MAX_IDLE
  // asks for more idle connections to keep.
  db::PoolOptions pool_options;
  pool_options.max_open = 25;
  pool_options.max_idle = 5;
  pool_options.max_lifetime = std::chrono::minutes(5);
  if (const char* idle = std::getenv("POOL_MAX_IDLE")) pool_options.max_idle = std::atoi(idle);
  auto server_info = zorvik::testing::shared_server();
  if (!server_info) {
    std::fprintf(stderr, "database: %s\n", server_info.error().message().c_str());
    return 1;
  }
  auto database = zorvik::testing::TestDatabase::create(*server_info, pool_options);
  if (!database) {
    std::fprintf(stderr, "database: %s\n", database.error().message().c_str());
    return 1;
  }
  if (auto s = models::Migrate((*database)->pool()); !s) {
    std::fprintf(stderr, "migrate: %s\n", s.error().message().c_str());
    return 1;
  }
  middleware::SetAPIKeyDB((*database)->pool_ptr());
  zorvik::testing::Identity id((*database)->pool());
  auto user = id.user({.role = "customer"});
  if (!user) {
    std::fprintf(stderr, "user: %s\n", user.error().message().c_str());
    return 1;
  }
  auto session_token = id.login_token(*user, {.expires_in = std::chrono::hours(2)});
  if (!session_token) {
    std::fprintf(stderr, "session: %s\n", session_token.error().message().c_str());
    return 1;
  }

  auto key = id.api_key(*user);
  if (!key) {
    std::fprintf(stderr, "api key: %s\n", key.error().message().c_str());
    return 1;
  }

  http::Engine engine;
  engine.use(http::Recovery(), http::RequestLog(), middleware::SecurityHeaders(),
             middleware::CORS([](const http::Context&, std::string_view) { return false; }));
  engine.GET("/health", [](http::Context& c) {
    c.ok(std::map<std::string, std::string>{{"status", "ok"}, {"version", "bench"}});
  });
  auto& api = engine.group("/api/v1", middleware::Auth(id.secret()));
  api.GET("/bench/noop", [](http::Context& c) { c.ok(nullptr); });

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server threads inherit it

  http::ServerOptions options;
  options.io_threads = 2;
  zorvik::testing::TestServer server(engine, options);
  {
    std::ofstream info(info_path);
    info << "POOL_MAX_IDLE=" << pool_options.max_idle << "\n"
         << "PORT=" << server.port() << "\n"
         << "TOKEN=" << id.token(*user, {.expires_in = std::chrono::hours(2)}) << "\n"
         << "SESSION_TOKEN=" << *session_token << "\n"
         << "API_KEY=" << key->key << "\n";
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (void)server.stop();
  const auto stats = (*database)->pool().stats();
  std::fprintf(stderr, "database connections opened: %llu, closed as surplus: %llu\n",
               static_cast<unsigned long long>(stats.opened),
               static_cast<unsigned long long>(stats.closed_surplus));
  middleware::SetAPIKeyDB(nullptr);
  log::set_sink(nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <info-file>\n", argv[0]);
    return 2;
  }
  return run(argv[1]);
}
