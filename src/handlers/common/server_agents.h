#pragma once
// The agents of a page's servers for work that answers by itself (a list's
// refresh after its answer): serverAgent (object_scope.h) for many servers
// at once, their rows read in one statement.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "base/error.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

// The active ones among server_ids with their agents; a server that is
// missing or switched off is absent. Fails without a resolver.
Result<std::unordered_map<uint64_t, std::shared_ptr<agent::Client>>> serverAgents(
    const agent::Resolver* resolver, db::Executor& db, std::span<const uint64_t> server_ids);

}  // namespace zorvik::handlers
