#pragma once
// The clients of a page's servers read in one statement, for work over
// rows that lie on servers of their own (a list's refresh after its
// answer): one statement for the page, not one a server.

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "agent/client.h"
#include "agent/resolver.h"
#include "base/error.h"
#include "db/conn.h"

namespace zorvik::agent {

// The active servers among ids, each with its pooled client; a missing or
// inactive server (and id 0) is absent. Read through db, every time.
Result<std::unordered_map<uint64_t, std::shared_ptr<Client>>> ActiveServerClients(
    db::Executor& db, const Resolver& resolver, std::span<const uint64_t> ids);

}  // namespace zorvik::agent
