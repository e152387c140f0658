#pragma once
// Start-up and stop of zorvik-api.

#include <cstdint>
#include <functional>
#include <memory>

#include "config/config.h"
#include "http/server.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Engine;
}

namespace zorvik::app {

struct RunOptions {
  config::Getenv getenv = config::process_getenv;
  // Called once the listener is bound, with its port (SERVER_PORT may be 0).
  std::function<void(uint16_t port)> on_listening;
  // Routes added after the route table; used by functional tests.
  std::function<void(http::Engine&, const std::shared_ptr<db::Pool>&)> extra_routes;
  http::ServerOptions server;
};

// Runs the server until SIGINT or SIGTERM; returns the exit status.
int Run(const RunOptions& options = {});

}  // namespace zorvik::app
