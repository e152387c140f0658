#pragma once
// The servers in service.

#include <vector>

#include "models/servers.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::models {

// Every active server, by id; a failed read gives none.
std::vector<Server> ActiveServers(db::Executor& db);

}  // namespace zorvik::models
