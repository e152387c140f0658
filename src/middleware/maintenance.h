#pragma once
// Maintenance mode: while it is on, only administrators, login and setup get
// through.
//
// The switch is the panel setting maintenance_mode ("true" exactly means
// on), read through a cache refreshed at most every 30 seconds. A failed or
// missing read means off, so a database outage never locks the panel. The
// decision needs the caller's claims: the middleware stands directly behind
// Auth on authenticated routes and first on public ones.

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "http/handler.h"
#include "middleware/ipwhitelist.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db

namespace zorvik::http {
class Context;
}

namespace zorvik::middleware {

inline constexpr std::string_view kMaintenanceMessage =
    "Das Panel befindet sich im Wartungsmodus. Bitte versuchen Sie es später erneut.";

// The flag with its expiry; one refresh at a time holds the lock
// exclusively while it queries.
class MaintenanceCache {
 public:
  static constexpr std::chrono::seconds kTTL{30};

  explicit MaintenanceCache(SteadyClockFn clock = {});
  MaintenanceCache(const MaintenanceCache&) = delete;
  MaintenanceCache& operator=(const MaintenanceCache&) = delete;

  // Whether the mode is on; a null db counts as a failed read (off).
  bool Load(db::Executor* db);

 private:
  std::chrono::steady_clock::time_point now() const;

  const SteadyClockFn clock_;
  std::shared_mutex mu_;
  bool on_ = false;
  std::chrono::steady_clock::time_point expires_{};  // expired at start
};

MaintenanceCache& ProcessMaintenanceCache();

// The flag through the process cache.
bool LoadMaintenanceMode(db::Executor* db);

// Whether a request passes while the mode is on: the login and setup
// routes, and authenticated administrators.
bool MaintenanceExempt(const http::Context& c);

http::HandlerFunc MaintenanceMode(std::shared_ptr<db::Pool> db);
http::HandlerFunc MaintenanceMode(std::shared_ptr<db::Pool> db,
                                  std::shared_ptr<MaintenanceCache> cache);

}  // namespace zorvik::middleware
