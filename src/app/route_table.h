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
#include <vector>

#include "base/error.h"
#include "handlers/common/bindings.h"
#include "http/handler.h"

namespace zorvik::http {
class Context;
class Engine;
}  // namespace zorvik::http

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
  kEngine,         // on the engine itself: none of the API group's middleware
};

struct Route {
  std::string_view method;  // GET, POST, PUT, PATCH, DELETE or Any
  std::string_view path;    // below /api/v1, e.g. "/sites/:id"
  Chain chain;
  // Handler type, e.g. "SiteHandler"; empty for a function that the
  // assembly builds in place (then name is the function's name).
  std::string_view type;
  std::string_view name;  // handler method, e.g. "Get"
  // A dispatcher route names its second target here (the extension route
  // sends GET ".../status" to one handler and the rest to the proxy).
  std::string_view alt_type = {};
  std::string_view alt_name = {};
  // An engine route whose handler neither blocks nor reads a body; it runs
  // on the server's I/O thread once bound.
  bool never_blocks = false;
  // An API route whose whole chain waits on nothing but the database: it
  // runs on a fiber of the server's I/O thread once bound.
  bool waits_on_db_only = false;
  // The largest request body (0: the server's default, 1 MiB); the server
  // reads it whole before the chain runs (after it, when above the
  // default), unless the handler takes it piece by piece as it arrives
  // (streams_body: no limit of the server's then, the handler bounds it
  // itself, and runs on a fiber that hands what may block to a thread).
  uint64_t body_limit = 0;
  bool streams_body = false;
};

// An entry whose whole body the handler holds and that may pass the
// server's default.
constexpr Route TakesBody(uint64_t limit, Route r) {
  r.body_limit = limit;
  return r;
}

// Bodies that bind a list a user can make long, sized for the longest
// one sent in practice (routes above the default read theirs only after
// the chain let them through):
// about 300,000 paths of ordinary length (some 50 bytes each in JSON):
// one bulk delete, one restore of single files;
inline constexpr uint64_t kPathListBody = uint64_t{16} << 20;
// the plan an analysis answered for a server of about 25,000 domains,
// sent back to be executed;
inline constexpr uint64_t kImportPlanBody = uint64_t{64} << 20;
// the record sets of one large zone replaced at once (about 100,000
// records of some 150 bytes each).
inline constexpr uint64_t kZoneRecordsBody = uint64_t{16} << 20;

// An entry whose handler takes the body as it arrives (an upload spooled
// or passed on), with no limit of the server's.
constexpr Route StreamsBody(Route r) {
  r.body_limit = UINT64_MAX;
  r.streams_body = true;
  return r;
}

// An entry whose whole chain waits on nothing but the database (no agent
// call, bcrypt, sleep, outbound request or lock held across a wait, in
// any branch of its handler): it runs on a fiber once bound.
constexpr Route DbOnly(Route r) {
  r.waits_on_db_only = true;
  return r;
}

// Parts of the table, in registration order.
std::span<const Route> PublicAndUserRoutes();
std::span<const Route> AdminAccountRoutes();
std::span<const Route> AdminPanelRoutes();
std::span<const Route> ResellerAndWebhookRoutes();
// GET /health and the logo route, registered on the engine.
std::span<const Route> EngineRoutes();

// The API group's parts above, in registration order.
std::vector<std::span<const Route>> ApiRouteParts();

using handlers::Bindings;

// The middleware the chains are made of; every member must be set.
struct Guards {
  http::HandlerFunc rate_limit;  // API group, in this order
  http::HandlerFunc demo_guard;
  http::HandlerFunc demo_analytics;
  http::HandlerFunc auth;
  http::HandlerFunc maintenance;
  http::HandlerFunc ip_whitelist;
  http::HandlerFunc require_admin;
  http::HandlerFunc require_reseller;
  http::HandlerFunc require_admin_or_reseller;
  http::HandlerFunc setup_guard;
};

// Registers the engine routes; an unbound one answers 501 like every other
// unbound entry, without the API group's middleware.
Status RegisterEngineRoutes(http::Engine& engine, const Bindings& bindings);

// Creates the API group and its sub-groups with their chains and registers
// every entry of the parts given (all of ApiRouteParts() by default). An
// unbound entry answers NotImplemented after its chain. Fails for a binding
// that names no entry, a bound engine route that RegisterEngineRoutes did
// not see, an entry whose path does not fit its chain, and whatever the
// router refuses (the same method and path twice, ...).
Status RegisterRouteTable(http::Engine& engine, const Guards& guards, const Bindings& bindings);
Status RegisterRouteTable(http::Engine& engine, const Guards& guards, const Bindings& bindings,
                          std::span<const std::span<const Route>> parts);

// 501 {"data":null,"error":"not_implemented","message":"Noch nicht verfügbar"}.
void NotImplemented(http::Context& c);

// Per handler type: how many of its entries are bound, and each unbound
// entry with its full path.
std::string DumpRoutes(const Bindings& bindings);

// Every route, engine routes first, one line each: method, full path,
// chain, and per target its binding with the file:line that binds the
// method, or "not built".
std::string ListRoutes(const Bindings& bindings);

// Every route of the user chain whose binding gates on a package flag (on
// the subscription of the object it names), one line each: method, full
// path and flag, separated by blanks.
std::string GatedUserRoutes(const Bindings& bindings);

// The chain's name in ListRoutes ("user", "admin", ...).
std::string_view ChainName(Chain chain);

}  // namespace zorvik::app
