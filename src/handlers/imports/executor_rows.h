#pragma once
// How the executor's steps find the row an earlier run made.

#include <optional>

#include "base/error.h"
#include "db/pool.h"
#include "db/record.h"

namespace zorvik::handlers::imports {

// The first row of T that q matches, nullopt when there is none; a store
// error as "look up earlier import: …".
template <class T>
Result<std::optional<T>> earlierRow(db::Pool& pool, db::Query<T> q) {
  auto row = db::first(pool, std::move(q));
  if (row) return std::optional<T>(std::move(*row));
  if (db::is_not_found(row.error())) return std::optional<T>();
  return fail(row.error().wrap("look up earlier import"));
}

}  // namespace zorvik::handlers::imports
