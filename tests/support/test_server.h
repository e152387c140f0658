#pragma once
// Runs an http::Server for an Engine on 127.0.0.1 with a free port, serving
// from a background thread until stop() or destruction.

#include <chrono>
#include <cstdint>
#include <thread>

#include "base/error.h"
#include "http/engine.h"
#include "http/server.h"

namespace zorvik::testing {

class TestServer {
 public:
  // options.address is replaced by 127.0.0.1:0. The engine must outlive
  // the server.
  explicit TestServer(const http::Engine& engine, http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return server_.port(); }
  http::Server& server() { return server_; }

  // Graceful shutdown, then waits for serve() to return; the result is
  // that of Server::shutdown. A second call returns success at once.
  Status stop(std::chrono::steady_clock::duration timeout = std::chrono::seconds(10));

 private:
  static http::ServerOptions loopback(http::ServerOptions options);

  http::Server server_;
  std::thread thread_;
  Status serve_result_;
  bool stopped_ = false;
};

}  // namespace zorvik::testing
