#pragma once
// The security centre: SecurityHandler.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class SecurityHandler;
}

namespace zorvik::handlers::security {

// Builds the handler and binds its entries; security_out receives it, so
// that the router starts its workers at their step.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<SecurityHandler>* security_out = nullptr);

}  // namespace zorvik::handlers::security
