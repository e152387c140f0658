#include "middleware/maintenance.h"

#include <utility>

#include "http/context.h"
#include "middleware/auth.h"
#include "services/settings/settings.h"

namespace zorvik::middleware {

bool MaintenanceExempt(const http::Context& c) {
  // The matched pattern rather than the decoded path: an escaped "/" in a
  // parameter ("/api/v1/auth%2F..") must not make another route look like
  // one of the auth group. Both agree for every route of these groups.
  const std::string_view path = c.full_path().empty() ? c.path() : c.full_path();
  if (path.starts_with("/api/v1/auth/") || path.starts_with("/api/v1/setup/")) return true;
  const Claims* claims = GetClaims(c);
  return claims && claims->role == "admin";
}

http::HandlerFunc MaintenanceMode(std::shared_ptr<services::Settings> settings) {
  return [settings = std::move(settings)](http::Context& c) {
    if (!settings->maintenance_mode()) return;
    if (MaintenanceExempt(c)) return;
    c.fail(503, "maintenance", kMaintenanceMessage);
    c.abort();
  };
}

}  // namespace zorvik::middleware
