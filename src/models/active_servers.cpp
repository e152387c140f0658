/*
 * Queries servers whose active flag is set; callers cannot tell a failed read from an empty
 * result.
 */
#include "models/active_servers.h"

#include <utility>

#include "db/record.h"

namespace zorvik::models {

std::vector<Server> ActiveServers(db::Executor& db) {
  auto rows = db::list(db, db::Query<Server>().where_eq(&Server::active, true).order_by(&Server::id, false));
  return rows ? std::move(*rows) : std::vector<Server>();
}

}  // namespace zorvik::models
