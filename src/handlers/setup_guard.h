#pragma once
// First-run setup stays open only until the first administrator exists.

#include <memory>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::handlers {

// Passes while no user has the role "admin"; afterwards answers 403
// "already configured". A failed check refuses too (500), so that a
// database outage never reopens the setup.
http::HandlerFunc SetupGuard(std::shared_ptr<db::Pool> db);

}  // namespace zorvik::handlers
