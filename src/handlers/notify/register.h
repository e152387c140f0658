#pragma once
// Notifications and webhooks: the handlers of the area and their bindings.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::notify {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::notify
