#include "middleware/maintenance.h"

#include <mutex>
#include <utility>

#include "db/pool.h"
#include "http/context.h"
#include "middleware/auth.h"

namespace zorvik::middleware {
namespace {

constexpr std::string_view kSettingSql =
    "SELECT value FROM panel_settings WHERE key = 'maintenance_mode' ORDER BY id LIMIT 1";

}  // namespace

MaintenanceCache::MaintenanceCache(SteadyClockFn clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point MaintenanceCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MaintenanceCache::Load(db::Executor* db) {
  {
    std::shared_lock lock(mu_);
    if (now() < expires_) return on_;
  }
  std::unique_lock lock(mu_);
  if (now() < expires_) return on_;
  bool on = false;
  if (db) {
    auto rows = db->exec(kSettingSql);
    on = rows && !rows->empty() && rows->text(0, 0) == "true";
  }
  on_ = on;
  expires_ = now() + kTTL;
  return on_;
}

MaintenanceCache& ProcessMaintenanceCache() {
  // Never destroyed: requests may still run while the process exits.
  static auto* cache = new MaintenanceCache();
  return *cache;
}

bool LoadMaintenanceMode(db::Executor* db) { return ProcessMaintenanceCache().Load(db); }

bool MaintenanceExempt(const http::Context& c) {
  // The matched pattern rather than the decoded path: an escaped "/" in a
  // parameter ("/api/v1/auth%2F..") must not make another route look like
  // one of the auth group. Both agree for every route of these groups.
  const std::string_view path = c.full_path().empty() ? c.path() : c.full_path();
  if (path.starts_with("/api/v1/auth/") || path.starts_with("/api/v1/setup/")) return true;
  const Claims* claims = GetClaims(c);
  return claims && claims->role == "admin";
}

http::HandlerFunc MaintenanceMode(std::shared_ptr<db::Pool> db) {
  return MaintenanceMode(std::move(db), std::shared_ptr<MaintenanceCache>(
                                            &ProcessMaintenanceCache(), [](MaintenanceCache*) {}));
}

http::HandlerFunc MaintenanceMode(std::shared_ptr<db::Pool> db,
                                  std::shared_ptr<MaintenanceCache> cache) {
  return [db = std::move(db), cache = std::move(cache)](http::Context& c) {
    if (!cache->Load(db.get())) return;
    if (MaintenanceExempt(c)) return;
    c.fail(503, "maintenance", kMaintenanceMessage);
    c.abort();
  };
}

}  // namespace zorvik::middleware
