#include "handlers/auth/register.h"

#include "handlers/auth/audit_log_handler.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/cors_origins.h"
#include "handlers/auth/setup_handler.h"
#include "services/services.h"

namespace zorvik::handlers::auth {

namespace {

constexpr Method<AuthHandler> kAuthMethods[] = {
    {"Login", &AuthHandler::Login},
    {"Logout", &AuthHandler::Logout},
    {"Me", &AuthHandler::Me},
    {"DemoLogin", &AuthHandler::DemoLogin},
};
constexpr Method<SetupHandler> kSetupMethods[] = {
    {"Status", &SetupHandler::Status},
    {"Complete", &SetupHandler::Complete},
};
constexpr Method<AuditLogHandler> kAuditLogMethods[] = {
    {"List", &AuditLogHandler::List},
};

}  // namespace

Status Register(const Area& area, std::shared_ptr<CORSOrigins> cors, Bindings& bindings) {
  auto auth = std::make_shared<AuthHandler>(
      area.services, AuthHandlerOptions{.jwt_secret = area.cfg.JWTSecret,
                                        .panel_base_url = area.cfg.PanelBaseURL,
                                        .enc_key = area.enc_key,
                                        .demo_mode = area.cfg.DemoMode});
  auth->SetEvents(area.services.events);
  if (auto st = bindings.bind("AuthHandler", auth, kAuthMethods); !st) return st;

  auto setup = std::make_shared<SetupHandler>(
      area.services, SetupHandlerOptions{.demo_mode = area.cfg.DemoMode,
                                         .getenv = area.getenv,
                                         .cors = std::move(cors)});
  if (auto st = bindings.bind("SetupHandler", setup, kSetupMethods); !st) return st;

  auto audit = std::make_shared<AuditLogHandler>(area.services.db);
  return bindings.bind("AuditLogHandler", audit, kAuditLogMethods);
}

}  // namespace zorvik::handlers::auth
