#pragma once
// Customers and resellers: CustomerHandler, ResellerPlanHandler and
// ResellerHandler (its branding routes still to come).

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::customers {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::customers
