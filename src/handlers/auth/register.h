#pragma once
// Identity and access: AuthHandler (login, logout, current user, demo
// login, one-time login links), SessionHandler, ApiKeyHandler,
// ImpersonationHandler, PermissionsHandler, SetupHandler (first-run setup)
// and AuditLogHandler (the list).

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class CORSOrigins;
}

namespace zorvik::handlers::auth {

// cors is the engine's origin list, refreshed when setup writes panel_url.
Status Register(const Area& area, std::shared_ptr<CORSOrigins> cors, Bindings& bindings);

}  // namespace zorvik::handlers::auth
