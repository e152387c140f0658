#pragma once
// Start-up and stop of zorvik-api.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "http/server.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Engine;
}

namespace zorvik::app {

// The stop's time limits: requests in flight, the site queue's queued jobs,
// then the workers, start-up tasks and jobs (one budget for all, in reverse
// order of start).
struct StopBudget {
  std::chrono::milliseconds server = std::chrono::seconds(10);
  std::chrono::milliseconds site_queue = std::chrono::seconds(30);
  std::chrono::milliseconds components = std::chrono::seconds(5);
};

struct RunOptions {
  config::Getenv getenv = config::process_getenv;
  // Called once the listener is bound, with its port (SERVER_PORT may be 0).
  std::function<void(uint16_t port)> on_listening;
  // Routes added after the route table; used by functional tests.
  std::function<void(http::Engine&, const std::shared_ptr<db::Pool>&)> extra_routes;
  http::ServerOptions server;
  StopBudget stop;
  // Where the extensions' folders and their data folders live.
  std::string extensions_root = "/etc/zorvik/extensions";
  std::string extensions_runtime_root = "/var/lib/zorvik/extensions";
};

// The exit status of a start a restart cannot mend: the configuration is
// missing or invalid, or the program's own tables do not build (EX_CONFIG
// of sysexits.h). The unit's RestartPreventExitStatus= names it; every
// other failure (database, port in use) is 1 and is retried.
inline constexpr int kExitNoRestart = 78;

// Runs the server until SIGINT or SIGTERM (SIGHUP is logged and ignored);
// returns the exit status.
int Run(const RunOptions& options = {});

}  // namespace zorvik::app
