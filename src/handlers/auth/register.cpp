/*
 * Builds the handlers for login, sessions, keys and setup from the shared Area and binds their
 * methods by name. Each constexpr table pairs a name with a member function, and Register passes
 * it to bindings together with the handler object and the handler's name. The handlers are built
 * one after another, and the first bind that fails ends Register with its status. Settings such as
 * JWTSecret, enc_key and DemoMode are taken from the one Area, so handlers that share a setting
 * start with the same value.
 */
#include "handlers/auth/register.h"

#include "handlers/auth/api_key_handler.h"
#include "handlers/auth/audit_log_handler.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/cors_origins.h"
#include "handlers/auth/impersonation_handler.h"
#include "handlers/auth/oidc_handler.h"
#include "handlers/auth/permissions_handler.h"
#include "handlers/auth/session_handler.h"
#include "handlers/auth/setup_handler.h"
#include "services/services.h"

namespace zorvik::handlers::auth {

namespace {

// The compiler checks the member pointer but not the string beside it: a misspelt name still
// compiles, so change the two together.
constexpr Method<AuthHandler> kAuthMethods[] = {
    {"Login", &AuthHandler::Login},
    {"Logout", &AuthHandler::Logout},
    {"Me", &AuthHandler::Me},
    {"DemoLogin", &AuthHandler::DemoLogin},
    {"AdminSubscriptionSSO", &AuthHandler::AdminSubscriptionSSO},
    {"SSOLogin", &AuthHandler::SSOLogin},
    {"Setup2FA", &AuthHandler::Setup2FA},
    {"Confirm2FA", &AuthHandler::Confirm2FA},
    {"Disable2FA", &AuthHandler::Disable2FA},
    {"Verify2FA", &AuthHandler::Verify2FA},
    {"ForgotPassword", &AuthHandler::ForgotPassword},
    {"ResetPassword", &AuthHandler::ResetPassword},
};
// The names repeat the OIDC prefix of the methods, so they differ from those in the AuthHandler
// table even without the handler name.
constexpr Method<OIDCHandler> kOIDCMethods[] = {
    {"OIDCStatus", &OIDCHandler::OIDCStatus},
    {"OIDCLogin", &OIDCHandler::OIDCLogin},
    {"OIDCCallback", &OIDCHandler::OIDCCallback},
    {"GetOIDCConfig", &OIDCHandler::GetOIDCConfig},
    {"UpdateOIDCConfig", &OIDCHandler::UpdateOIDCConfig},
    {"TestOIDCConfig", &OIDCHandler::TestOIDCConfig},
};
// Holds the methods that take just the context. The recovery routes need a further argument and so
// have a table of their own below.
constexpr Method<SetupHandler> kSetupMethods[] = {
    {"Status", &SetupHandler::Status},
    {"Complete", &SetupHandler::Complete},
};
// thin: one relay, the agent's method and path fixed per route.
constexpr Thin<SetupHandler, RecoveryCall> kRecovery[] = {
    {"RecoveryListSnapshots", &SetupHandler::recoveryProxy,
     {"POST", "/api/v1/recovery/list-snapshots"}},
    {"RecoveryPreview", &SetupHandler::recoveryProxy, {"POST", "/api/v1/recovery/preview"}},
    {"RecoveryStartPanel", &SetupHandler::recoveryProxy,
     {"POST", "/api/v1/recovery/restore-panel"}},
    {"RecoveryState", &SetupHandler::recoveryProxy, {"GET", "/api/v1/recovery/state"}},
};
// List also appears in the session and API key tables; the handler name given to bind tells the
// three apart.
constexpr Method<AuditLogHandler> kAuditLogMethods[] = {
    {"List", &AuditLogHandler::List},
};
constexpr Method<SessionHandler> kSessionMethods[] = {
    {"List", &SessionHandler::List},
    {"Revoke", &SessionHandler::Revoke},
};
constexpr Method<ApiKeyHandler> kApiKeyMethods[] = {
    {"Create", &ApiKeyHandler::Create},
    {"List", &ApiKeyHandler::List},
    {"Delete", &ApiKeyHandler::Delete},
};
constexpr Method<ImpersonationHandler> kImpersonationMethods[] = {
    {"AdminImpersonate", &ImpersonationHandler::AdminImpersonate},
    {"ResellerImpersonate", &ImpersonationHandler::ResellerImpersonate},
    {"Return", &ImpersonationHandler::Return},
};
constexpr Method<PermissionsHandler> kPermissionsMethods[] = {
    {"MyPermissions", &PermissionsHandler::MyPermissions},
};

}  // namespace

// A failure does not undo the binds made before it, so on an error bindings may already hold some
// of these handlers.
Status Register(const Area& area, std::shared_ptr<CORSOrigins> cors, Bindings& bindings) {
  auto auth = std::make_shared<AuthHandler>(
      *area.services, AuthHandlerOptions{.jwt_secret = area.cfg.JWTSecret,
                                        .panel_base_url = area.cfg.PanelBaseURL,
                                        .enc_key = area.enc_key,
                                        .demo_mode = area.cfg.DemoMode,
                                        .mailer = area.mailer});
  // Set before the bind, so the handler already has its events when bindings receives it.
  auth->SetEvents(area.services->events);
  if (auto st = bindings.bind("AuthHandler", auth, kAuthMethods); !st) return st;

  // OIDC_CA_FILE: a PEM bundle trusted for the identity provider instead of
  // the system store (a provider behind a private CA).
  std::string oidc_ca = area.getenv("OIDC_CA_FILE").value_or("");
  // The CA path is read once, here, and moved into the options; a later change of the environment
  // variable does not reach this handler.
  auto oidc = std::make_shared<OIDCHandler>(
      *area.services, OIDCHandlerOptions{.jwt_secret = area.cfg.JWTSecret,
                                        .enc_key = area.enc_key,
                                        .panel_base_url = area.cfg.PanelBaseURL,
                                        .demo_mode = area.cfg.DemoMode,
                                        .http = {.ca_file = std::move(oidc_ca)}});
  if (auto st = bindings.bind("OIDCHandler", oidc, kOIDCMethods); !st) return st;

  // The handler must be owned by a shared_ptr: its background jobs call shared_from_this(), which
  // throws std::bad_weak_ptr on an object without such an owner. cors is moved in here, so it must
  // not be used further down.
  auto setup = std::make_shared<SetupHandler>(
      *area.services, SetupHandlerOptions{.demo_mode = area.cfg.DemoMode,
                                         .getenv = area.getenv,
                                         .cors = std::move(cors),
                                         .enc_key = area.enc_key});
  if (auto st = bindings.bind("SetupHandler", setup, kSetupMethods); !st) return st;
  // A second bind for the same object and handler name, now with rows that carry a fixed argument:
  // RecoveryState calls recoveryProxy(c, {"GET", "/api/v1/recovery/state"}).
  if (auto st = bindings.bind("SetupHandler", setup, kRecovery); !st) return st;

  // Takes the database pool alone, unlike the handlers around it, which take the whole services
  // object.
  auto audit = std::make_shared<AuditLogHandler>(area.services->db);
  if (auto st = bindings.bind("AuditLogHandler", audit, kAuditLogMethods); !st) return st;

  auto sessions = std::make_shared<SessionHandler>(*area.services);
  if (auto st = bindings.bind("SessionHandler", sessions, kSessionMethods); !st) return st;
  auto keys = std::make_shared<ApiKeyHandler>(*area.services);
  if (auto st = bindings.bind("ApiKeyHandler", keys, kApiKeyMethods); !st) return st;
  // The secret is the same config field that AuthHandler and OIDCHandler receive; give it another
  // source and the three no longer agree.
  auto impersonation =
      std::make_shared<ImpersonationHandler>(*area.services, area.cfg.JWTSecret);
  if (auto st = bindings.bind("ImpersonationHandler", impersonation, kImpersonationMethods); !st)
    return st;
  auto permissions = std::make_shared<PermissionsHandler>(*area.services);
  // The last status is the result of the whole function, so success means that each bind above
  // succeeded too.
  return bindings.bind("PermissionsHandler", permissions, kPermissionsMethods);
}

}  // namespace zorvik::handlers::auth
