#pragma once
// A webhook receiver on a testing::TestServer (127.0.0.1, free port): it
// records every POST to /hook and answers as the test scripts it.
//
//   testing::WebhookReceiver rx;
//   rx.reply({{500, "down"}, {200, "ok"}});   // in turn; the last repeats
//   ... deliver to rx.url() ...
//   ASSERT_TRUE(rx.wait_posts(2, 5s));

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/engine.h"
#include "support/test_server.h"

namespace zorvik::testing {

struct ReceivedPost {
  std::string body;
  std::string event;      // X-Webhook-Event
  std::string signature;  // X-Webhook-Signature
  std::string user_agent;
  std::string content_type;
};

struct ReceiverReply {
  int status = 200;
  std::string body;
  std::string location;  // set: a redirect to it
};

class WebhookReceiver {
 public:
  WebhookReceiver();
  ~WebhookReceiver();

  uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>/hook"
  std::string url() const;
  // "127.0.0.1:<port>", the form the guard's allowance takes.
  std::string hostport() const;

  void reply(std::vector<ReceiverReply> replies);
  std::vector<ReceivedPost> posts() const;
  bool wait_posts(size_t n, std::chrono::milliseconds timeout) const;

 private:
  http::Engine engine_;
  std::unique_ptr<TestServer> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedPost> posts_;
  std::deque<ReceiverReply> replies_{ReceiverReply{}};
};

}  // namespace zorvik::testing
