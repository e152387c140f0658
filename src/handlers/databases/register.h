#pragma once
// Databases: DatabaseHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::databases {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::databases
