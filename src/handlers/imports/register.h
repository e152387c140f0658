#pragma once
// Imports from other hosting panels (ImportHandler and what it runs on).

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::imports {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::imports
