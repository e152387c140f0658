#pragma once

#include <string_view>

namespace zorvik::http {
class Engine;
}

namespace zorvik::handlers {

// GET /api/docs (the page) and GET /api/docs/openapi.yaml (yaml as given),
// on the engine itself, outside the /api/v1 chain.
void RegisterSwaggerRoutes(http::Engine& engine, std::string_view yaml);

}  // namespace zorvik::handlers
