#pragma once
// The route table as data: every route of the API with its chain and the
// handler it is bound to. The table is complete from the start; handlers
// are bound to entries by name as their subsystems are built, and an entry
// without a binding answers 501 "not_implemented" after its whole chain.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/handler.h"

namespace zorvik::app {

// The middleware a route runs behind the API group's RateLimit, DemoGuard
// and DemoAnalytics, in order.
enum class Chain : uint8_t {
  kPublic,         // MaintenanceMode
  kSetupGuarded,   // MaintenanceMode, SetupGuard (POST /setup/complete)
  kSetupRecovery,  // SetupGuard, MaintenanceMode (/setup/recovery group)
  kUser,           // Auth, MaintenanceMode
  kWebhooks,       // Auth, MaintenanceMode, RequireRole(admin, reseller)
  kAdmin,          // IPWhitelist, Auth, MaintenanceMode, RequireRole(admin)
  kReseller,       // Auth, MaintenanceMode, RequireRole(reseller)
};

struct Route {
  std::string_view method;  // GET, POST, PUT, PATCH, DELETE or Any
  std::string_view path;    // below /api/v1, e.g. "/sites/:id"
  Chain chain;
  std::string_view type;  // handler type, e.g. "SiteHandler"
  std::string_view name;  // handler method, e.g. "Get"
  // A dispatcher route names its second target here (the extension route
  // sends GET ".../status" to one handler and the rest to the proxy).
  std::string_view alt_type = {};
  std::string_view alt_name = {};
};

// Parts of the table, in registration order.
std::span<const Route> PublicAndUserRoutes();
std::span<const Route> AdminAccountRoutes();
std::span<const Route> AdminPanelRoutes();
std::span<const Route> ResellerAndWebhookRoutes();

}  // namespace zorvik::app
