#pragma once
// Customers and resellers: CustomerHandler, ResellerPlanHandler,
// ResellerHandler with the branding routes, DashboardKPIHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::customers {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::customers
