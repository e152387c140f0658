/*
 * Serves the API documentation page and its YAML description from memory.
 */
#include "handlers/common/docs.h"

#include "handlers/common/embedded.h"
#include "http/engine.h"

namespace zorvik::handlers {

void RegisterSwaggerRoutes(http::Engine& engine, std::string_view yaml) {
  engine.GET("/api/docs", [](http::Context& c) {
    c.data(200, "text/html; charset=utf-8", SwaggerPage());
  });
  // The lambda keeps only a view, so the bytes behind yaml must outlive the route.
  engine.GET("/api/docs/openapi.yaml", [yaml](http::Context& c) {
    c.data(200, "application/yaml; charset=utf-8", yaml);
  });
}

}  // namespace zorvik::handlers
