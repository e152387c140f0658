/*
 * Looks up the agents of several servers in one call, refusing a null resolver before it would be
 * dereferenced.
 */
#include "handlers/common/server_agents.h"

#include "agent/server_clients.h"

namespace zorvik::handlers {

Result<std::unordered_map<uint64_t, std::shared_ptr<agent::Client>>> serverAgents(
    const agent::Resolver* resolver, db::Executor& db, std::span<const uint64_t> server_ids) {
  if (!resolver) return fail("no agent resolver");
  return agent::ActiveServerClients(db, *resolver, server_ids);
}

}  // namespace zorvik::handlers
