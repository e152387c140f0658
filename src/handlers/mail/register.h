#pragma once
// Mail: the handlers of the area and their bindings.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::mail {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::mail
