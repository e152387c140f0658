#pragma once
// Requests per window and client address.
//
// Only requests that present an access token from a public address are
// counted: an Authorization header, no X-API-Key, and a client address
// outside loopback and the private ranges. Each address gets a fixed window
// (rate_limit_window_seconds, default 60) with rate_limit_max requests
// (default 300); both settings are read through a cache refreshed at most
// once a minute. Counting lives in memory only; a clean-up pass every five
// minutes (RateLimitCleanupTask, a component of the lifecycle) drops
// addresses idle for more than two windows, and between
// passes a store that has grown large drops windows that have run out, so
// memory stays bounded however many addresses call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "http/handler.h"
#include "middleware/ipwhitelist.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::middleware {

// Loopback, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7; false
// for everything else, text that is no address included.
bool IsPrivateIP(std::string_view ip);

struct RateLimitSettings {
  int64_t limit = 300;          // rate_limit_max, 10..10000
  int64_t window_seconds = 60;  // rate_limit_window_seconds, 10..3600
  friend bool operator==(const RateLimitSettings&, const RateLimitSettings&) = default;
};

struct RateLimiterOptions {
  // Windows and the settings' expiry; steady_clock::now when empty.
  SteadyClockFn clock;
  // X-RateLimit-Reset is wall-clock time; Time::now when empty.
  std::function<Time()> wall_clock;
  // How often RateLimitCleanupTask sweeps.
  std::chrono::steady_clock::duration cleanup_period = std::chrono::minutes(5);
  // Store size from which new addresses make room by dropping the entries
  // whose windows have run out, ahead of the clean-up.
  size_t prune_threshold = 1 << 18;
};

class RateLimiter {
 public:
  static constexpr std::chrono::seconds kTTL{60};
  static constexpr std::chrono::seconds kErrorTTL{10};

  explicit RateLimiter(RateLimiterOptions options = {});
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Limit and window from the cache, read through settings when expired. A row that
  // is not an integer in its range is ignored and the value in force stays;
  // a failed read (or no settings service) keeps the values too.
  RateLimitSettings LoadSettings(services::Settings* settings);
  // The next LoadSettings reads afresh.
  void ExpireSettings();

  // The first call (the first request) fixes the clean-up window; later
  // calls do nothing.
  void StartCleanup(int64_t window_seconds);
  std::chrono::steady_clock::duration cleanup_period() const;

  // One clean-up pass now: removes the addresses whose window began more
  // than two clean-up windows ago. Returns how many; 0 before StartCleanup.
  size_t Sweep();

  // Addresses in the store.
  size_t size() const;
  // Clean-up passes so far, and a wait for the n-th; passes before
  // StartCleanup do not count.
  uint64_t sweeps() const;
  bool WaitForSweeps(uint64_t n, std::chrono::steady_clock::duration timeout) const;

  // The middleware's work for one request.
  void Handle(http::Context& c, services::Settings* settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The limiter's clean-up on the lifecycle: a Sweep every cleanup_period.
std::unique_ptr<worker::Component> RateLimitCleanupTask(std::shared_ptr<RateLimiter> limiter);

http::HandlerFunc RateLimit(std::shared_ptr<services::Settings> settings,
                            std::shared_ptr<RateLimiter> limiter);

}  // namespace zorvik::middleware
