#pragma once
// The application toolkits: WordPressHandler so far; the Joomla toolkit,
// the WordPress imports and the shop installer join here on the same core.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::cms {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::cms
