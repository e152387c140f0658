/*
 * Writes last-used times in the background so that requests need not wait for the database.
 * Callers put updates into two maps under mu_; the thread in run() swaps both maps out, writes
 * them without the lock and then adds up the results. work_ wakes that thread, and idle_ wakes
 * those who wait for it to finish a pass or to end.
 */
#include "services/accounts/last_used.h"

#include <pthread.h>

#include <string_view>
#include <utility>

#include "db/pool.h"
#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

// The writes of one id come at most this often; a stop does not wait.
constexpr std::chrono::seconds kPassEvery{1};
// The time is $1 and the id is $2 in both statements, matching the order of the values passed in
// run().
constexpr std::string_view kTouchKeySql = "UPDATE api_keys SET last_used_at = $1 WHERE id = $2";
constexpr std::string_view kTouchSessionSql =
    "UPDATE user_sessions SET last_seen_at = $1 WHERE id = $2";

// Adapts the writer to the lifecycle by passing its calls on. run_once is empty because the
// writing is done by the writer's own thread.
class Component final : public worker::Component {
 public:
  explicit Component(std::shared_ptr<LastUsedWriter> writer) : writer_(std::move(writer)) {}
  const std::string& name() const override { return name_; }
  void start() override { writer_->start(); }
  void request_stop() override { writer_->request_stop(); }
  bool wait_stopped(Clock::time_point deadline) override {
    return writer_->wait_stopped(deadline);
  }
  void run_once(const CallContext&) override {}

 private:
  const std::string name_ = "last-used writer";
  std::shared_ptr<LastUsedWriter> writer_;
};

}  // namespace

// The join has no deadline: it lasts until the pending updates were tried, even if wait_stopped
// gave up earlier.
LastUsedWriter::~LastUsedWriter() {
  request_stop();
  if (thread_.joinable()) thread_.join();
}

void LastUsedWriter::key(std::shared_ptr<db::Pool> db, uint64_t id, Time at) {
  enqueue(keys_, std::move(db), id, at);
}

void LastUsedWriter::session(std::shared_ptr<db::Pool> db, const std::string& id, Time at) {
  enqueue(sessions_, std::move(db), id, at);
}

// A joinable thread_ makes a second call do nothing, and stopping_ prevents a start after a stop.
// The new thread waits for mu_ in run() until this method returns.
void LastUsedWriter::start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "zorvik-lastused");
    run();
  });
}

// The flag changes under mu_, so the thread cannot miss the wake-up between testing its condition
// and going to sleep.
void LastUsedWriter::request_stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
}

// Watches ended_ and does not join; the destructor does that. On timeout the result is false and
// the thread keeps working.
bool LastUsedWriter::wait_stopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) return true;
  return idle_.wait_until(lock, deadline, [&] { return ended_; });
}

// Empty maps are not enough: during a pass both are already swapped out while their rows are still
// being written, which busy_ shows.
bool LastUsedWriter::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout,
                        [&] { return keys_.empty() && sessions_.empty() && !busy_; });
}

TouchStats LastUsedWriter::stats() {
  std::lock_guard lock(mu_);
  return stats_;
}

// Lowering the limit removes nothing that already waits; it only keeps out new ids until the count
// has fallen below it.
void LastUsedWriter::set_limit(size_t max_pending) {
  std::lock_guard lock(mu_);
  max_pending_ = max_pending ? max_pending : kDefaultMaxPending;
}

template <class Map, class Id>
void LastUsedWriter::enqueue(Map& map, std::shared_ptr<db::Pool> db, const Id& id, Time at) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      ++stats_.dropped;
      return;
    }
    // Looked up before the limit is tested, so an id that already waits can still be updated when
    // the maps are full. An equal or older time leaves the item as it is but counts as merged.
    if (auto it = map.find(id); it != map.end()) {
      if (at > it->second.at) it->second = Item{std::move(db), at};
      ++stats_.merged;
      return;
    }
    if (keys_.size() + sessions_.size() >= max_pending_) {
      ++stats_.dropped;
      return;
    }
    map.emplace(id, Item{std::move(db), at});
  }
  work_.notify_one();
}

void LastUsedWriter::run() {
  std::unique_lock lock(mu_);
  std::chrono::steady_clock::time_point last_pass{};
  for (;;) {
    work_.wait(lock, [&] { return stopping_ || !keys_.empty() || !sessions_.empty(); });
    if (keys_.empty() && sessions_.empty()) break;  // stopping, nothing left
    // A pass a second at most: a key that every request of a busy
    // integration uses is written once a second, not once a round trip.
    work_.wait_until(lock, last_pass + kPassEvery, [&] { return stopping_; });
    // Taken at the start of the pass: one that starts at 10.0 s and lasts 0.3 s lets the next
    // begin at 11.0 s, and one longer than a second is followed without a pause.
    last_pass = std::chrono::steady_clock::now();
    // With empty maps left behind, updates that arrive during the writes collect for the next pass
    // and the limit counts only them.
    auto keys = std::exchange(keys_, {});
    auto sessions = std::exchange(sessions_, {});
    busy_ = true;
    lock.unlock();
    uint64_t applied = 0, failed = 0;
    for (const auto& [id, item] : keys) {
      // A failed update is counted and logged but not put back, so that time is lost unless the id
      // is used again.
      if (auto r = item.db->exec(kTouchKeySql, {item.at, id}); r) {
        ++applied;
      } else {
        ++failed;
        log::warn("failed to update API key last_used_at", {{"key_id", id}, {"error", r.error()}});
      }
    }
    for (const auto& [id, item] : sessions) {
      if (auto r = item.db->exec(kTouchSessionSql, {item.at, id}); r) {
        ++applied;
      } else {
        ++failed;
        log::warn("failed to update session last_seen_at",
                  {{"session_id", id}, {"error", r.error()}});
      }
    }
    // Cleared before the lock is taken again, so the pool references are released outside mu_.
    keys.clear();
    sessions.clear();
    lock.lock();
    busy_ = false;
    stats_.applied += applied;
    stats_.failed += failed;
    idle_.notify_all();
  }
  ended_ = true;
  idle_.notify_all();
}

std::unique_ptr<worker::Component> LastUsedComponent(std::shared_ptr<LastUsedWriter> writer) {
  return std::make_unique<Component>(std::move(writer));
}

}  // namespace zorvik::services
