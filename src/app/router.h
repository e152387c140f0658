#pragma once
// Assembly of the engine: engine middleware, engine routes, shared objects,
// handlers, workers and start-up tasks, route groups and the route table.

#include <memory>
#include <string>

#include "config/config.h"

namespace zorvik::services {
struct Services;
}
namespace zorvik::http {
class Engine;
}

namespace zorvik::app {

// getenv reads the variables that only the assembly uses (ENABLE_API_DOCS).
// route_dump, when given, receives the route table's list of bound and
// unbound entries; route_list every route with its handler's place
// (ListRoutes); gated_routes the user routes gated on a package flag
// (GatedUserRoutes).
std::unique_ptr<http::Engine> buildRouter(const config::Config& cfg,
                                          std::shared_ptr<const services::Services> services,
                                          const config::Getenv& getenv,
                                          std::string* route_dump = nullptr,
                                          std::string* route_list = nullptr,
                                          std::string* gated_routes = nullptr);

}  // namespace zorvik::app
