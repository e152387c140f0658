#pragma once
// Sites: SiteHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::sites {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::sites
