#pragma once
// Short reads that every request makes (the token's user), shared by the
// fibers of one event loop on one connection in libpq's pipeline mode:
// each statement is sent at once, behind those still waiting for their
// replies, and one of the waiting fibers reads the replies for all of them
// in order. PostgreSQL's backend then works through a stream of statements
// instead of sleeping and waking for each, which under load cost it more
// than the statements themselves.
//
//   auto rows = db::exec_shared(*pool, "SELECT … WHERE u.id = $1", {id});
//
// Only for single statements that need no transaction, run quickly and
// hold no lock: a slow one holds up every statement queued behind it. Each
// statement has its own sync point, so one that fails fails alone. A lost
// connection fails every statement queued on it. A line busy past the
// pool's max_lifetime takes no more statements and is given back once its
// last reply is in. Off a fiber, or while the thread's connection is being
// opened or given back, the statement runs on a connection of its own as
// pool.exec would run it.

#include <initializer_list>
#include <span>

#include "db/pool.h"

namespace zorvik::db {

Result<Rows> exec_shared(Pool& pool, Sql sql, std::span<const Param> params);
inline Result<Rows> exec_shared(Pool& pool, Sql sql, std::initializer_list<Param> params) {
  return exec_shared(pool, sql, std::span<const Param>(params.begin(), params.size()));
}

}  // namespace zorvik::db
