/*
 * Limits how many requests one client address may send within a window of time. Handle gets limit
 * and window from LoadSettings, finds the address's entry in one of the shards and counts the
 * request there, then either returns or answers 429 and aborts. A window begins with a request and
 * is restarted by the first one after it has run out. Old entries leave the store through prune,
 * on insert, and through Sweep, which the clean-up task calls. Where a shard and an entry are both
 * locked, the shard comes first; the entry's own lock guards its start and count.
 */
#include "middleware/ratelimit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/describe.hpp>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/io_wait.h"
#include "base/text.h"
#include "services/settings/settings.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "worker/lifecycle.h"

namespace zorvik::middleware {

namespace {

// Read by LoadSettings and also matched in the watch callback of RateLimit, so a key added here
// expires the cache on a write without further code.
constexpr std::string_view kSettingKeys[] = {"rate_limit_max", "rate_limit_window_seconds"};

struct RetryAfter {
  int64_t retry_after = 0;
};
// Boost.Describe shows only the members listed here, so a new field must be added to the list as
// well.
BOOST_DESCRIBE_STRUCT(RetryAfter, (), (retry_after))

struct RateLimitRefusal {
  RetryAfter data;
  std::string error;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(RateLimitRefusal, (), (data, error, message))

// The accepted value, or nullopt when the row is to be ignored.
std::optional<int64_t> in_range(std::string_view value, int64_t lo, int64_t hi) {
  auto v = text::parse_int(value);
  if (!v || *v <= 0 || *v < lo || *v > hi) return std::nullopt;
  return v;
}

using Steady = std::chrono::steady_clock;

// Held by shared_ptr, so a request can go on counting in an entry that prune or Sweep has just
// taken out of the map.
struct Entry {
  std::mutex mu;
  Steady::time_point window_start;
  int64_t count = 0;
};

// Addresses spread over shards so that lookups of different addresses
// rarely meet on one lock.
constexpr size_t kShards = 64;

struct Shard {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  // Size at which an insert first drops the shard's run-out windows.
  size_t prune_at = 0;
};

}  // namespace

bool IsPrivateIP(std::string_view ip) {
  auto a = ParseIP(ip);
  if (!a) return false;
  const auto& b = a->bytes;
  if (a->is_v4()) {
    return b[12] == 127 || b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) ||
           (b[12] == 192 && b[13] == 168);
  }
  static constexpr std::array<uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback || (b[0] & 0xfe) == 0xfc;
}

struct RateLimiter::Impl {
  // The threshold is computed from options, not from the moved-from o, which relies on options
  // being declared before prune_threshold. An option of 6400 gives 100 per shard; below 64 the
  // division gives 0 and the floor makes it 1.
  explicit Impl(RateLimiterOptions o)
      : options(std::move(o)),
        prune_threshold(std::max<size_t>(1, options.prune_threshold / kShards)) {}

  Steady::time_point now() const { return options.clock ? options.clock() : Steady::now(); }
  Time wall() const { return options.wall_clock ? options.wall_clock() : Time::now(); }

  std::shared_ptr<Entry> lookup(const std::string& ip, Steady::time_point t,
                                Steady::duration window) {
    Shard& shard = shards[std::hash<std::string>{}(ip) % kShards];
    std::lock_guard lock(shard.mu);
    auto [it, inserted] = shard.entries.try_emplace(ip);
    if (!inserted) return it->second;
    it->second = std::make_shared<Entry>();
    it->second->window_start = t;
    std::shared_ptr<Entry> entry = it->second;
    if (shard.entries.size() >= std::max(shard.prune_at, prune_threshold)) prune(shard, t, window);
    return entry;
  }

  // Between clean-up passes a flood of new addresses could grow the store
  // without limit. An entry whose window has run out counts exactly like a
  // missing one (the next request starts afresh), so dropping those changes
  // no answer. The next prune waits until the shard has doubled, which keeps
  // inserts cheap when most windows are still running.
  void prune(Shard& shard, Steady::time_point t, Steady::duration window) {
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      bool run_out;
      {
        // This lock must be released before the erase below, which may destroy the entry together
        // with its mutex.
        std::lock_guard entry_lock(it->second->mu);
        run_out = t - it->second->window_start >= window;
      }
      it = run_out ? shard.entries.erase(it) : std::next(it);
    }
    // With 80 entries left the next prune comes at 160; with few left, prune_threshold is the
    // larger value in lookup and decides.
    shard.prune_at = 2 * shard.entries.size();
  }

  const RateLimiterOptions options;
  const size_t prune_threshold;  // per shard

  iowait::Mutex settings_mu;  // held across the settings read
  RateLimitSettings settings;
  Steady::time_point expires{};  // expired at start

  std::array<Shard, kShards> shards;

  std::once_flag cleanup_once;
  std::atomic<int64_t> cleanup_window{0};  // 0: clean-up not started
  mutable std::mutex sweeps_mu;
  mutable std::condition_variable swept;
  uint64_t sweeps = 0;
};

RateLimiter::RateLimiter(RateLimiterOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RateLimiter::~RateLimiter() = default;

RateLimitSettings RateLimiter::LoadSettings(services::Settings* settings) {
  Impl& m = *impl_;
  {
    std::shared_lock lock(m.settings_mu);
    if (m.now() < m.expires) return m.settings;
  }
  // Held across the read: one query at a time.
  std::unique_lock lock(m.settings_mu);
  if (m.now() < m.expires) return m.settings;
  auto values = settings ? settings->read(kSettingKeys)
                         : Result<services::Settings::Values>(fail("no settings service"));
  if (!values) {
    log::warn("rate limiter: failed to load settings", {{"error", values.error()}});
    // The values in force stay, the built-in defaults if no read has succeeded yet. Only the
    // expiry moves, so a failing settings service is not asked again on each request.
    m.expires = m.now() + kErrorTTL;
    return m.settings;
  }
  for (const auto& [key, value] : *values) {
    if (key == "rate_limit_max") {
      // A row that is no number or lies outside the range leaves the value in force: "5" or
      // "20000" does not change a limit of 100.
      if (auto v = in_range(value, 10, 10000)) m.settings.limit = *v;
    } else if (key == "rate_limit_window_seconds") {
      if (auto v = in_range(value, 10, 3600)) m.settings.window_seconds = *v;
    }
  }
  m.expires = m.now() + kTTL;
  return m.settings;
}

void RateLimiter::ExpireSettings() {
  std::unique_lock lock(impl_->settings_mu);
  impl_->expires = {};
}

void RateLimiter::StartCleanup(int64_t window_seconds) {
  Impl& m = *impl_;
  // At least 1, since Sweep takes 0 to mean that clean-up has not started.
  std::call_once(m.cleanup_once,
                 [&] { m.cleanup_window.store(std::max<int64_t>(window_seconds, 1)); });
}

std::chrono::steady_clock::duration RateLimiter::cleanup_period() const {
  return impl_->options.cleanup_period;
}

size_t RateLimiter::Sweep() {
  Impl& m = *impl_;
  const int64_t window = m.cleanup_window.load();
  if (window <= 0) return 0;
  // With a window of 60 seconds, an entry goes once its window began more than 120 seconds ago.
  const Steady::time_point cutoff = m.now() - 2 * std::chrono::seconds(window);
  size_t removed = 0;
  for (Shard& shard : m.shards) {
    std::lock_guard lock(shard.mu);
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      bool old;
      {
        std::lock_guard entry_lock(it->second->mu);
        old = it->second->window_start < cutoff;
      }
      if (old) {
        it = shard.entries.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(m.sweeps_mu);
    ++m.sweeps;
  }
  m.swept.notify_all();
  return removed;
}

size_t RateLimiter::size() const {
  size_t n = 0;
  for (Shard& shard : impl_->shards) {
    std::lock_guard lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

uint64_t RateLimiter::sweeps() const {
  std::lock_guard lock(impl_->sweeps_mu);
  return impl_->sweeps;
}

bool RateLimiter::WaitForSweeps(uint64_t n, std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(impl_->sweeps_mu);
  // n is a total since construction, not a number of further sweeps; the result is false when the
  // timeout passes first.
  return impl_->swept.wait_for(lock, timeout, [&] { return impl_->sweeps >= n; });
}

void RateLimiter::Handle(http::Context& c, services::Settings* settings) {
  Impl& m = *impl_;
  const RateLimitSettings s = LoadSettings(settings);
  StartCleanup(s.window_seconds);

  const std::string& ip = c.client_ip();
  if (IsPrivateIP(ip) || !c.header("X-API-Key").empty() || c.header("Authorization").empty())
    return;

  const Steady::time_point now = m.now();
  const auto window = std::chrono::seconds(s.window_seconds);
  std::shared_ptr<Entry> entry = m.lookup(ip, now, window);
  int64_t before;
  Steady::time_point window_start;
  {
    std::lock_guard lock(entry->mu);
    if (now - entry->window_start >= window) {
      entry->window_start = now;
      entry->count = 0;
    }
    // Copied out under the lock, since other requests for the same address may change the entry
    // once it is released.
    before = entry->count;
    ++entry->count;
    window_start = entry->window_start;
  }

  c.set_header("X-RateLimit-Limit", std::to_string(s.limit));
  c.set_header("X-RateLimit-Remaining",
               std::to_string(std::max<int64_t>(0, s.limit - (before + 1))));
  c.set_header("X-RateLimit-Reset", std::to_string((m.wall() + window).unix_seconds()));
  // With a limit of 10, the tenth request has before = 9 and passes with 0 remaining; the eleventh
  // has 10 and is refused.
  if (before + 1 <= s.limit) return;

  // Rounded down, so the wait is at least 1: 42.7 seconds into a window of 60 gives 42 and a wait
  // of 18.
  const int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - window_start).count();
  const int64_t wait = s.window_seconds - elapsed;
  c.set_header("Retry-After", std::to_string(wait));
  c.json(429, RateLimitRefusal{
                  .data = {.retry_after = wait},
                  .error = "rate_limit_exceeded",
                  .message = "Too many requests. Please wait " + std::to_string(wait) + " seconds.",
              });
  c.abort();
}

std::unique_ptr<worker::Component> RateLimitCleanupTask(std::shared_ptr<RateLimiter> limiter) {
  // Read before limiter is moved into the lambda below, which leaves the pointer empty.
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(limiter->cleanup_period());
  return std::make_unique<worker::Routine>(
      "rate limiter clean-up", worker::Schedule::every(period, period),
      [limiter = std::move(limiter)](const CallContext&) { limiter->Sweep(); });
}

http::HandlerFunc RateLimit(std::shared_ptr<services::Settings> settings,
                            std::shared_ptr<RateLimiter> limiter) {
  // A write through the settings service counts with the next request.
  if (settings)
    settings->watch([limiter](std::string_view key) {
      for (std::string_view k : kSettingKeys)
        if (k == key) return limiter->ExpireSettings();
    });
  return [settings = std::move(settings), limiter = std::move(limiter)](http::Context& c) {
    limiter->Handle(c, settings.get());
  };
}

}  // namespace zorvik::middleware
