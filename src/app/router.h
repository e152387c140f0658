#pragma once
// Assembly of the engine: engine middleware, engine routes, shared objects,
// handlers, workers and start-up tasks, route groups and the route table.

#include <memory>

#include "config/config.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Engine;
}

namespace zorvik::app {

// getenv reads the variables that only the assembly uses (ENABLE_API_DOCS).
std::unique_ptr<http::Engine> buildRouter(const config::Config& cfg,
                                          const std::shared_ptr<db::Pool>& db,
                                          const config::Getenv& getenv);

}  // namespace zorvik::app
