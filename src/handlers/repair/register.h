#pragma once
// The repair routes: RepairHandler over the one registry.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"
#include "repair/registry.h"

namespace zorvik::handlers::repair {

// Builds the registry (BuildRepairRegistry) and binds the handler's
// entries; registry_out receives the registry.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<zorvik::repair::Registry>* registry_out = nullptr);

}  // namespace zorvik::handlers::repair
