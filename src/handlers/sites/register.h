#pragma once
// Sites: SiteHandler.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class SiteHandler;
}

namespace zorvik::handlers::sites {

// sites_out receives the site handler, so that the router starts its
// posture and site doctor sweeps at their step.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<SiteHandler>* sites_out = nullptr);

}  // namespace zorvik::handlers::sites
