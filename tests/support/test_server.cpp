/*
 * Listens in the constructor, so connections can be made once it returns, and leaves serve() to a
 * background thread that stop() ends.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

namespace zorvik::testing {

http::ServerOptions TestServer::loopback(http::ServerOptions options) {
  options.address = "127.0.0.1:0";
  return options;
}

TestServer::TestServer(const http::Engine& engine, http::ServerOptions options)
    : server_(engine, loopback(std::move(options))) {
  auto st = server_.listen();
  if (!st) {
    ADD_FAILURE() << "test server: " << st.error().message();
    // With no thread started, this makes stop() return at once.
    stopped_ = true;
    return;
  }
  thread_ = std::thread([this] { serve_result_ = server_.serve(); });
}

TestServer::~TestServer() { (void)stop(); }

Status TestServer::stop(std::chrono::steady_clock::duration timeout) {
  if (stopped_) return {};
  stopped_ = true;
  auto st = server_.shutdown(timeout);
  // The thread writes serve_result_, so it may be read only after the join.
  if (thread_.joinable()) thread_.join();
  if (!serve_result_) ADD_FAILURE() << "test server: serve: " << serve_result_.error().message();
  return st;
}

}  // namespace zorvik::testing
