#include "app/router.h"

#include <cstdio>
#include <cstdlib>

#include "agent/exposure.h"
#include "agent/resolver.h"
#include "app/route_table.h"
#include "base/process.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/pool.h"
#include "handlers/audit.h"
#include "handlers/auth_handler.h"
#include "handlers/cors_origins.h"
#include "handlers/docs.h"
#include "handlers/embedded.h"
#include "handlers/setup_guard.h"
#include "handlers/setup_handler.h"
#include "handlers/whats_new.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/demo.h"
#include "middleware/engine.h"
#include "middleware/ipwhitelist.h"
#include "middleware/maintenance.h"
#include "middleware/ratelimit.h"
#include "services/services.h"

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

// A bad route table or binding is a programming error: stop start-up, as
// the engine does for a route registered twice.
void must(const Status& st) {
  if (st) return;
  log::error("route table", {{"error", st.error()}});
  std::fprintf(stderr, "zorvik: %s\n", st.error().message().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::unique_ptr<http::Engine> buildRouter(const config::Config& cfg,
                                          const services::Services& svc,
                                          const config::Getenv& getenv, std::string* route_dump) {
  const std::shared_ptr<db::Pool>& db = svc.db;
  auto engine = std::make_unique<http::Engine>();

  // 1. Engine middleware.
  engine->use(http::Recovery(), http::RequestLog(), middleware::SecurityHeaders());

  // 2. CORS origins, then CORS.
  auto cors = std::make_shared<handlers::CORSOrigins>(svc.settings);
  log::info("CORS allowed origins", {{"origins", cors->InitCORSOrigins(cfg.PanelBaseURL)}});
  engine->use(middleware::CORS([cors](const http::Context& c, std::string_view origin) {
    return cors->IsCORSOriginAllowedCtx(c, origin);
  }));

  // 3. API documentation.
  if (docs_enabled(getenv)) {
    handlers::RegisterSwaggerRoutes(*engine, handlers::OpenAPIYAML());
    log::info("API docs enabled at /api/docs (ENABLE_API_DOCS=true)");
  }

  // Handlers are bound to their table entries as they are created; an
  // entry left unbound answers 501 behind its whole chain.
  Bindings bindings;

  // 4. The logo route joins /health here, bound to ServeLogo of
  // LogoUploadHandler once that handler exists; until then it answers 501.
  must(bindings.bind("", "Health", [](http::Context& c) {
    c.ok(HealthData{.status = "ok", .version = std::string(process::version())});
  }));
  must(RegisterEngineRoutes(*engine, bindings));

  // 5.-17. Shared objects, handlers, workers and start-up tasks are created
  // here in their order as their subsystems are built.
  // 5. The key for stored secrets and the login handler.
  const crypto::Key enc_key = crypto::DeriveKey(cfg.JWTSecret);
  auto auth_h = std::make_shared<handlers::AuthHandler>(
      svc, handlers::AuthHandlerOptions{.jwt_secret = cfg.JWTSecret,
                                       .panel_base_url = cfg.PanelBaseURL,
                                       .enc_key = enc_key,
                                       .demo_mode = cfg.DemoMode});
  must(bindings.bind("AuthHandler", "Login", [auth_h](http::Context& c) { auth_h->Login(c); }));
  must(bindings.bind("AuthHandler", "Logout", [auth_h](http::Context& c) { auth_h->Logout(c); }));
  must(bindings.bind("AuthHandler", "Me", [auth_h](http::Context& c) { auth_h->Me(c); }));
  must(bindings.bind("AuthHandler", "DemoLogin",
                     [auth_h](http::Context& c) { auth_h->DemoLogin(c); }));

  // 6. The agent client pool and the one resolver, built with the services.
  const auto& resolver = svc.resolver;

  // 9. First-run setup.
  auto setup_h = std::make_shared<handlers::SetupHandler>(
      svc, handlers::SetupHandlerOptions{.demo_mode = cfg.DemoMode, .getenv = getenv, .cors = cors});
  must(bindings.bind("SetupHandler", "Status", [setup_h](http::Context& c) { setup_h->Status(c); }));
  must(bindings.bind("SetupHandler", "Complete",
                     [setup_h](http::Context& c) { setup_h->Complete(c); }));

  // 11. One-shot start-up tasks, in demo mode too; nothing waits for them.
  agent::StartExposureReconcile(db, resolver);

  // 12. Handlers of the handler table.
  auto audit_h = std::make_shared<handlers::AuditLogHandler>(db);
  must(bindings.bind("AuditLogHandler", "List", [audit_h](http::Context& c) { audit_h->List(c); }));

  // The release notes need no handler state; the binding moves to
  // SystemHandler's own method when that handler is created here.
  must(bindings.bind("SystemHandler", "GetWhatsNew", handlers::GetWhatsNew));

  // 18. The API group with RateLimit, DemoGuard and DemoAnalytics, the
  // demo analytics report right behind them, then the sub-groups and the
  // route table.
  must(bindings.bind("", "DemoAnalyticsReport",
                     middleware::DemoAnalyticsReport(cfg.DemoMode, cfg.DemoStatsToken)));
  Guards guards{
      .rate_limit = middleware::RateLimit(db),
      .demo_guard = middleware::DemoGuard(cfg.DemoMode),
      .demo_analytics = middleware::DemoAnalytics(cfg.DemoMode),
      .auth = middleware::Auth(cfg.JWTSecret, svc.api_key_db),
      .maintenance = middleware::MaintenanceMode(db),
      .ip_whitelist = middleware::IPWhitelist(db),
      .require_admin = middleware::RequireRole({"admin"}),
      .require_reseller = middleware::RequireRole({"reseller"}),
      .require_admin_or_reseller = middleware::RequireRole({"admin", "reseller"}),
      .setup_guard = handlers::SetupGuard(db),
  };
  must(RegisterRouteTable(*engine, guards, bindings));
  if (route_dump) *route_dump = DumpRoutes(bindings);
  return engine;
}

}  // namespace zorvik::app
