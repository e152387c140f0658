#pragma once
// Customers and resellers: CustomerHandler, ResellerPlanHandler,
// ResellerHandler with the branding routes, DashboardKPIHandler and
// LogoUploadHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers::customers {

Status Register(const Area& area, Bindings& bindings);

// LogoUploadHandler, earlier than the rest: its public route sits on the
// engine beside /health. The folder is LOGO_UPLOAD_DIR when set (tests),
// else kDefaultLogoDir.
Status RegisterLogos(const services::Services& services, const config::Getenv& getenv,
                     Bindings& bindings);

}  // namespace zorvik::handlers::customers
