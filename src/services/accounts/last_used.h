#pragma once
// The last-used times of API keys (api_keys.last_used_at) and login
// sessions (user_sessions.last_seen_at), written off the request by one
// thread. A request only enqueues; updates of the same key or session
// merge into one (the later time wins), and beyond max_pending distinct
// ids new ones are dropped, so a slow database never blocks or fails a
// request. The services own one as a component of their lifecycle; its
// stop writes what is still pending, then ends the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/time.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct TouchStats {
  uint64_t applied = 0;
  uint64_t merged = 0;
  uint64_t dropped = 0;  // over the limit, or after the stop
  uint64_t failed = 0;
};

class LastUsedWriter {
 public:
  static constexpr size_t kDefaultMaxPending = 4096;

  LastUsedWriter() = default;
  ~LastUsedWriter();  // stops and joins
  LastUsedWriter(const LastUsedWriter&) = delete;
  LastUsedWriter& operator=(const LastUsedWriter&) = delete;

  void key(std::shared_ptr<db::Pool> db, uint64_t id, Time at);
  void session(std::shared_ptr<db::Pool> db, const std::string& id, Time at);

  // Starts the thread; once only. Updates enqueued before wait for it.
  void start();
  // Asks the thread to write what is pending and end; returns at once.
  void request_stop();
  // True once the thread has ended (or never started).
  bool wait_stopped(std::chrono::steady_clock::time_point deadline);

  // Waits until every enqueued update was written (or failed); false on
  // timeout. For tests and tools.
  bool wait_idle(std::chrono::milliseconds timeout);
  TouchStats stats();
  // Distinct ids that may wait at once (0 restores the default).
  void set_limit(size_t max_pending);

 private:
  struct Item {
    std::shared_ptr<db::Pool> db;
    Time at;
  };
  template <class Map, class Id>
  void enqueue(Map& map, std::shared_ptr<db::Pool> db, const Id& id, Time at);
  void run();

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::unordered_map<uint64_t, Item> keys_;
  std::unordered_map<std::string, Item> sessions_;
  TouchStats stats_;
  size_t max_pending_ = kDefaultMaxPending;
  bool busy_ = false;
  bool stopping_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// The writer as a component of a lifecycle ("last-used writer"); the
// component shares the writer with whoever enqueues.
std::unique_ptr<worker::Component> LastUsedComponent(std::shared_ptr<LastUsedWriter> writer);

}  // namespace zorvik::services
