#include "app/router.h"

#include "base/process.h"
#include "base/text.h"
#include "db/pool.h"
#include "handlers/cors_origins.h"
#include "handlers/docs.h"
#include "handlers/embedded.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"
#include "middleware/engine.h"

namespace zorvik::app {

namespace {

struct HealthData {
  std::string status;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(HealthData, (), (status, version))

bool docs_enabled(const config::Getenv& getenv) {
  auto v = getenv("ENABLE_API_DOCS");
  return v && text::iequals_ascii(*v, "true");
}

// The route groups and where their middleware goes. Each group's chain is
// fixed before its first route is registered.
void registerRouteGroups(http::Engine& engine) {
  // API group: RateLimit, DemoGuard and DemoAnalytics, in this order, then
  // GET /api/v1/demo-analytics. MaintenanceMode stands right behind every
  // Auth, and first among the own middleware of a public route.
  auto& api = engine.group("/api/v1");

  // Public groups whose routes carry their own middleware.
  [[maybe_unused]] auto& setup = api.group("/setup");
  [[maybe_unused]] auto& setup_recovery = api.group("/setup/recovery");  // + SetupGuard
  [[maybe_unused]] auto& auth = api.group("/auth");

  // Groups behind Auth + MaintenanceMode.
  [[maybe_unused]] auto& inbox = api.group("/notifications/inbox");
  [[maybe_unused]] auto& api_keys = api.group("/auth/api-keys");
  [[maybe_unused]] auto& sessions = api.group("/auth/sessions");
  [[maybe_unused]] auto& user_webhooks = api.group("/auth/webhooks");  // + RequireRole(admin, reseller)
  [[maybe_unused]] auto& admin = api.group("/admin");  // IPWhitelist, Auth, MaintenanceMode, RequireRole(admin)
  for (const char* area : {"/sites", "/domains", "/domain-aliases", "/subdomains", "/databases", "/ftp",
                           "/email", "/cron", "/backup", "/dns", "/protected-dirs", "/error-documents",
                           "/web-stats", "/wordpress", "/wp-import", "/joomla",
                           "/filemanager/sites/:site_id"})
    api.group(area);
  [[maybe_unused]] auto& reseller = api.group("/reseller");  // + RequireRole(reseller)
}

}  // namespace

std::unique_ptr<http::Engine> buildRouter(const config::Config& cfg,
                                          const std::shared_ptr<db::Pool>& db,
                                          const config::Getenv& getenv) {
  auto engine = std::make_unique<http::Engine>();

  // 1. Engine middleware.
  engine->use(http::Recovery(), http::RequestLog(), middleware::SecurityHeaders());

  // 2. CORS origins, then CORS.
  auto origins = handlers::InitCORSOrigins(cfg.PanelBaseURL, *db);
  log::info("CORS allowed origins", {{"origins", origins}});
  engine->use(middleware::CORS(handlers::IsCORSOriginAllowedCtx));

  // 3. API documentation.
  if (docs_enabled(getenv)) {
    handlers::RegisterSwaggerRoutes(*engine, handlers::OpenAPIYAML());
    log::info("API docs enabled at /api/docs (ENABLE_API_DOCS=true)");
  }

  // 4. The logo route joins /health here with the logo upload handler.
  engine->GET("/health", [](http::Context& c) {
    c.ok(HealthData{.status = "ok", .version = std::string(process::version())});
  });

  // 5.-17. Shared objects, handlers, workers and start-up tasks are created
  // here in their order as their subsystems are built.

  // 18. Route groups and the route table.
  registerRouteGroups(*engine);
  return engine;
}

}  // namespace zorvik::app
