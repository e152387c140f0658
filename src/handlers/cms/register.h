#pragma once
// The application toolkits: WordPressHandler so far; the Joomla toolkit,
// the WordPress imports and the shop installer join here on the same core.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::services {
class WPVulnFeed;
}

namespace zorvik::handlers::cms {

// feed: the one vulnerability feed, which buildRouter also hands to the
// scan worker.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<const services::WPVulnFeed> feed);

}  // namespace zorvik::handlers::cms
