/*
 * Serves GETs through one handler that records the request, waits while its action is held, and
 * then answers with the reply scripted for that action. Requests, replies and the held action
 * share one mutex. One condition variable serves both directions: it wakes tests in
 * wait_requests() and handlers that wait for release().
 */
#include "support/wp_source.h"

#include "http/context.h"

namespace zorvik::testing {

WPSource::WPSource() {
  auto serve = [this](http::Context& c) {
    SourceRequest r{.path = std::string(c.path()),
                    .raw_query = std::string(c.raw_query()),
                    .action = std::string(c.query("zorvik_migrate")),
                    .token = std::string(c.query("token")),
                    .authorization = std::string(c.header("Authorization"))};
    SourceReply reply{.status = 404, .body = "no such action"};
    {
      std::unique_lock lock(mu_);
      // Recorded before the wait, so wait_requests() can see a request that is still held.
      requests_.push_back(r);
      changed_.notify_all();
      // A held answer never outlives a test that forgot to release it.
      changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_ != r.action; });
      // Looked up after the wait, so a reply scripted while the request was held is the one sent.
      // An action with no script keeps the 404.
      if (auto it = replies_.find(r.action); it != replies_.end()) reply = it->second;
    }
    if (!reply.location.empty()) c.set_header("Location", reply.location);
    if (reply.chunks.empty()) return c.data(reply.status, "application/json", reply.body);
    if (!c.start_stream(reply.status, "application/zip")) return;
    for (const auto& chunk : reply.chunks)
      if (!c.write_stream(chunk)) return;
  };
  engine_.GET("/*rest", serve);
  server_ = std::make_unique<TestServer>(engine_);
}

WPSource::~WPSource() {
  // Held handlers are woken before the server is torn down; otherwise one could sit in its wait
  // for up to 30 seconds.
  release();
  server_.reset();
}

std::string WPSource::url() const { return "http://" + hostport() + "/"; }
std::string WPSource::hostport() const { return "127.0.0.1:" + std::to_string(port()); }

void WPSource::reply(const std::string& action, SourceReply r) {
  std::lock_guard lock(mu_);
  replies_[action] = std::move(r);
}

void WPSource::hold(const std::string& action) {
  std::lock_guard lock(mu_);
  // There is room for one held action: a second hold() replaces the first.
  held_ = action;
}

void WPSource::release() {
  std::lock_guard lock(mu_);
  held_.clear();
  changed_.notify_all();
}

std::vector<SourceRequest> WPSource::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool WPSource::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace zorvik::testing
