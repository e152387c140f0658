#pragma once
// An in-memory map from text keys to values of any type, each entry with
// its own expiry. Readers share a lock and never change the map; expired
// entries stay until Evict (the evictor's job) so that reads stay cheap.
//
// Values are kept as std::any and handed back as copies of it: store a
// std::shared_ptr<const T> for anything larger than a few words, so that a
// read copies a reference rather than the value.

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace zorvik::cache {

using Clock = std::chrono::steady_clock;

struct CacheOptions {
  // Source of the current time; tests move it by hand.
  std::function<Clock::time_point()> clock;
  // 0: no limit. A new key written into a full cache first removes the
  // expired entries, then the entry written longest ago.
  size_t max_entries = 0;
};

class Cache {
 public:
  explicit Cache(CacheOptions options = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Stores value until now + ttl, replacing any entry of that key (which
  // then counts as written now). A ttl of zero or less stores an entry that
  // no Get returns.
  void Set(std::string_view key, std::any value, Clock::duration ttl);

  // The value while its entry is valid, an entry counting up to and
  // including the instant of its expiry.
  std::optional<std::any> Get(std::string_view key) const;

  // Get with the stored type checked; nullopt for a miss or another type.
  template <class T>
  std::optional<T> GetAs(std::string_view key) const {
    auto v = Get(key);
    if (!v) return std::nullopt;
    if (const T* p = std::any_cast<T>(&*v)) return *p;
    return std::nullopt;
  }

  void Delete(std::string_view key);

  // Removes every entry whose expiry lies before now.
  void Evict();

  // Entries in the map, expired ones not yet evicted included.
  size_t size() const;

 private:
  struct Entry {
    std::any value;
    Clock::time_point expires_at;
    uint64_t written = 0;  // order of writing, for the cap
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Clock::time_point now() const;
  // Under the write lock: room for one more key.
  void make_room(Clock::time_point t);

  const CacheOptions options_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> items_;
  uint64_t writes_ = 0;
};

// An empty cache; it starts no task.
std::shared_ptr<Cache> New(CacheOptions options = {});

struct EvictorOptions {
  std::chrono::steady_clock::duration first_delay = std::chrono::minutes(5);
  std::chrono::steady_clock::duration period = std::chrono::minutes(5);
};

// Calls Evict on its cache after first_delay and then every period,
// measured from the end of the previous pass, on a thread of its own.
class Evictor {
 public:
  explicit Evictor(std::shared_ptr<Cache> cache, EvictorOptions options = {});
  ~Evictor();  // stops
  Evictor(const Evictor&) = delete;
  Evictor& operator=(const Evictor&) = delete;

  // Starts the thread; a second call while running does nothing.
  void start();
  // Wakes and joins the thread; a pass in progress finishes first.
  void stop();
  // One pass now, on the caller's thread.
  void run_once();

 private:
  void loop();

  const std::shared_ptr<Cache> cache_;
  const EvictorOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zorvik::cache
