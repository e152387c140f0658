#pragma once
// The extension routes: ExtensionHandler, AIModelsHandler, ExtGitOpsHandler
// and the proxy.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers {
class ExtensionHandler;
}

namespace zorvik::handlers::extensions {

// Builds the handlers once over the published extension registry and
// binds their entries and "ProxyHandler"; handler_out receives the
// extension handler (its job table serves the catalogue jobs too).
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<ExtensionHandler>* handler_out = nullptr);

}  // namespace zorvik::handlers::extensions
