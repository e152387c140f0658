#pragma once
// A WordPress source site with the migrator plugin, on a
// testing::TestServer (127.0.0.1, free port): it records every GET and
// answers each action ("info", "package") as the test scripts it. A held
// action waits for release() before it answers, so a test can look at a
// run while it is under way.
//
//   testing::WPSource src;
//   src.reply("info", {.body = R"({"home_url":"https://old.example","db_bytes":5})"});
//   ... pair a job with src.url() ...

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/engine.h"
#include "support/test_server.h"

namespace zorvik::testing {

struct SourceRequest {
  std::string path;
  std::string raw_query;
  std::string action;         // zorvik_migrate
  std::string token;          // the query's token
  std::string authorization;  // the header
};

struct SourceReply {
  int status = 200;
  std::string body;
  std::string location;  // set: a redirect to it
  // Set: the body goes out chunked, without Content-Length, one chunk per
  // element (body is not used).
  std::vector<std::string> chunks;
};

class WPSource {
 public:
  WPSource();
  ~WPSource();

  uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // "127.0.0.1:<port>", the form the guard's allowance takes.
  std::string hostport() const;

  void reply(const std::string& action, SourceReply r);
  // The next requests of the action wait until release().
  void hold(const std::string& action);
  void release();
  std::vector<SourceRequest> requests() const;
  // Waits until n requests arrived (held ones included).
  bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  http::Engine engine_;
  std::unique_ptr<TestServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<SourceRequest> requests_;
  std::map<std::string, SourceReply> replies_;
  std::string held_;
};

}  // namespace zorvik::testing
