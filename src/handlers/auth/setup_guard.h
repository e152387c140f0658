#pragma once
// First-run setup stays open only until the first administrator exists.

#include <memory>

#include "handlers/common/answer.h"
#include "http/handler.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::handlers {

inline constexpr Answer kAlreadyConfigured{403, "already configured",
                                           "Das Panel ist bereits eingerichtet"};

// Passes while no user has the role "admin"; afterwards answers
// kAlreadyConfigured. A failed count means setup is not needed and refuses
// the same way, so that a database outage never reopens the setup.
http::HandlerFunc SetupGuard(std::shared_ptr<db::Pool> db);

}  // namespace zorvik::handlers
