/*
 * Keeps the entries in a hash map under a reader-writer lock and removes expired ones from a
 * separate thread. Set gives each write a rising number, which make_room uses to find the oldest
 * entry when the map is full. Get only tests the expiry, while Evict erases. The Evictor has its
 * own mutex for its stop flag and thread handle, so waiting for the next pass holds no cache lock.
 */
#include "cache/cache.h"

#include <pthread.h>

namespace zorvik::cache {

namespace {

// now + ttl without overflow: a huge ttl means "never", a hugely negative
// one "already expired".
Clock::time_point add_saturating(Clock::time_point now, Clock::duration ttl) {
  const auto since = now.time_since_epoch().count();
  const auto d = ttl.count();
  using Rep = Clock::duration::rep;
  Rep sum;
  // A sum can overflow only when both terms have the same sign, so the sign of d tells which end
  // was passed.
  if (__builtin_add_overflow(since, d, &sum))
    return d > 0 ? Clock::time_point::max() : Clock::time_point::min();
  return Clock::time_point(Clock::duration(sum));
}

}  // namespace

Cache::Cache(CacheOptions options) : options_(std::move(options)) {}

std::shared_ptr<Cache> New(CacheOptions options) {
  return std::make_shared<Cache>(std::move(options));
}

Clock::time_point Cache::now() const { return options_.clock ? options_.clock() : Clock::now(); }

void Cache::Set(std::string_view key, std::any value, Clock::duration ttl) {
  std::unique_lock lk(mu_);
  const auto t = now();
  const auto expires = add_saturating(t, ttl);
  const uint64_t written = ++writes_;
  auto it = items_.find(key);
  if (it == items_.end()) {
    // Only a new key needs room; replacing an entry leaves the size as it was.
    make_room(t);
    items_.emplace(std::string(key), Entry{std::move(value), expires, written});
  } else {
    it->second = Entry{std::move(value), expires, written};
  }
}

void Cache::make_room(Clock::time_point t) {
  if (options_.max_entries == 0 || items_.size() < options_.max_entries) return;
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires_at < t; });
  // A scan per write into a full cache: the caches that carry a cap are
  // small and written only after an outside fetch.
  while (!items_.empty() && items_.size() >= options_.max_entries) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->second.written < oldest->second.written) oldest = it;
    items_.erase(oldest);
  }
}

std::optional<std::any> Cache::Get(std::string_view key) const {
  Entry e;
  {
    std::shared_lock lk(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    // Copied under the lock, since a writer may erase or replace the entry once it is released.
    e = it->second;
  }
  if (now() > e.expires_at) return std::nullopt;
  return std::move(e.value);
}

void Cache::Delete(std::string_view key) {
  std::unique_lock lk(mu_);
  if (auto it = items_.find(key); it != items_.end()) items_.erase(it);
}

void Cache::Evict() {
  const auto t = now();
  std::unique_lock lk(mu_);
  std::erase_if(items_, [&](const auto& kv) { return kv.second.expires_at < t; });
}

size_t Cache::size() const {
  std::shared_lock lk(mu_);
  return items_.size();
}

Evictor::Evictor(std::shared_ptr<Cache> cache, EvictorOptions options)
    : cache_(std::move(cache)), options_(options) {}

Evictor::~Evictor() { stop(); }

void Evictor::start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Evictor::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Taken out under the lock but joined outside it, because loop needs mu_ to see the flag and
    // end. A repeated stop finds no thread to join.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void Evictor::run_once() { cache_->Evict(); }

void Evictor::loop() {
  pthread_setname_np(pthread_self(), "cache-evictor");
  auto wait = options_.first_delay;
  std::unique_lock lk(mu_);
  // True means stop, false means the wait ran out. The flag is tested before sleeping, so a stop
  // set during a pass ends the loop at once.
  while (!cv_.wait_for(lk, wait, [&] { return stopping_; })) {
    lk.unlock();
    run_once();
    lk.lock();
    wait = options_.period;
  }
}

}  // namespace zorvik::cache
