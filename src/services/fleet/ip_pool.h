#pragma once
// The shared side of the IP address pool: taking an address that a server
// reports into the pool (detection, onboarding, the panel host at setup).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

// Inserts an active "shared" row for the address on server_id unless the
// pool holds the address already (on any server). True when a row was
// added. One statement, so two callers at once add it once.
Result<bool> AddPoolAddress(db::Executor& db, uint64_t server_id, std::string_view address,
                            std::string_view comment);

}  // namespace zorvik::services
