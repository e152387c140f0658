#pragma once
// Site monitoring and reports: UptimeHandler, TrafficHandler, WebStatsHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::monitoring {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::monitoring
