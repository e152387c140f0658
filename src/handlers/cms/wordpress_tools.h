#pragma once
// The WordPress relay tools: plugins, themes, users, the login link and the
// password reset, and the site tools (scans, hardening, modes, database,
// cache, the command-line tool), one row each of the relay table.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {

Status bindWordPressTools(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers
