/*
 * Answers POSTs to /hook from a scripted queue of replies and records each one whose body could be
 * read. The handler works while the test calls reply(), posts() and wait_posts(), so one mutex
 * guards both lists, and a condition variable wakes a waiting test after each recorded post.
 */
#include "support/webhook_receiver.h"

#include "http/context.h"

namespace zorvik::testing {

WebhookReceiver::WebhookReceiver() {
  engine_.POST("/hook", [this](http::Context& c) {
    const auto body = c.body();
    if (!body) return;
    ReceivedPost p{.body = std::string(*body),
                   .event = std::string(c.header("X-Webhook-Event")),
                   .signature = std::string(c.header("X-Webhook-Signature")),
                   .user_agent = std::string(c.header("User-Agent")),
                   .content_type = std::string(c.header("Content-Type"))};
    ReceiverReply r;
    {
      std::lock_guard lock(mu_);
      posts_.push_back(std::move(p));
      r = replies_.front();
      // The last reply stays, which keeps front() valid: a script of 500, 200 answers 500, 200,
      // 200 and so on.
      if (replies_.size() > 1) replies_.pop_front();
      changed_.notify_all();
    }
    if (!r.location.empty()) c.set_header("Location", r.location);
    c.data(r.status, "text/plain", r.body);
  });
  server_ = std::make_unique<TestServer>(engine_);
}

// The server goes before the mutex and the lists its handler uses; by member order alone it would
// outlive them.
WebhookReceiver::~WebhookReceiver() { server_.reset(); }

std::string WebhookReceiver::url() const { return "http://" + hostport() + "/hook"; }
std::string WebhookReceiver::hostport() const { return "127.0.0.1:" + std::to_string(port()); }

void WebhookReceiver::reply(std::vector<ReceiverReply> replies) {
  std::lock_guard lock(mu_);
  replies_.assign(replies.begin(), replies.end());
  // An empty script becomes one default reply (200, no body), as the handler reads front()
  // unchecked.
  if (replies_.empty()) replies_.push_back({});
}

std::vector<ReceivedPost> WebhookReceiver::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

bool WebhookReceiver::wait_posts(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return posts_.size() >= n; });
}

}  // namespace zorvik::testing
