#pragma once
// Server fleet: SettingsHandler (server registry), IPAddressHandler,
// SystemHandler, LogHandler and LogsBrowserHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::servers {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::servers
