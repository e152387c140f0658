#pragma once
// Where an import goes: one rule for the agent that receives the calls and
// the server that the rows name, so the two never differ.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}

namespace zorvik::handlers::imports {

struct ImportTarget {
  std::shared_ptr<const agent::Client> agent;  // null: rows only
  std::optional<uint64_t> server_id;
};

// The wanted server when it is set and active; otherwise the best web
// server by placement; with no active server at all, rows only. Fails only
// when the database cannot be read.
Result<ImportTarget> ChooseImportTarget(db::Executor& db, const agent::Resolver& resolver,
                                        std::optional<uint64_t> wanted);

}  // namespace zorvik::handlers::imports
