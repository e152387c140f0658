#pragma once
// Maintenance mode: while it is on, only administrators, login and setup get
// through.

#include <memory>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::middleware {

http::HandlerFunc MaintenanceMode(std::shared_ptr<db::Pool> db);

}  // namespace zorvik::middleware
