#pragma once
// Panel settings: binds ServerSettingsHandler.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/settings/server_settings_handler.h"

namespace zorvik::handlers::settings {

// refresh_cors rebuilds the engine's CORS origin set after a write of
// panel_url.
Status Register(const Area& area, CORSRefresh refresh_cors, Bindings& bindings);

}  // namespace zorvik::handlers::settings
