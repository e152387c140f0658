#pragma once
// The total of an unfiltered list of a large table, read from the counters
// that the database keeps beside it (table list_counts, kept by triggers
// that the migration installs): a sum of 16 rows in place of a count of the
// whole table, equal to that count in every snapshot since both change in
// the same transactions. While a counter is missing (its migration step
// failed) the statement counts the table instead; counter and count are
// string literals.
//
//   constexpr db::Sql kTotal = ZORVIK_COUNTED_TOTAL("sites", "SELECT count(*) FROM sites");
#define ZORVIK_COUNTED_TOTAL(counter, count)                                              \
  "SELECT coalesce((SELECT sum(n) FROM list_counts WHERE counter = '" counter "')::bigint, " \
  "(" count "))"

#include <cstdint>

#include "base/error.h"
#include "db/conn.h"
#include "db/record.h"

namespace zorvik::handlers {

// The one value of a ZORVIK_COUNTED_TOTAL statement.
inline Result<int64_t> countedTotal(db::Executor& db, db::Sql total) {
  auto r = db.exec(total);
  if (!r) return fail(r.error());
  return r->get<int64_t>(0, 0);
}

// The total of a record list: the counter while q has no condition, else
// an exact count of what q selects.
template <class T>
Result<int64_t> countedTotal(db::Executor& db, const db::Query<T>& q, db::Sql total) {
  if (q.terms().empty()) return countedTotal(db, total);
  return db::count(db, q);
}

}  // namespace zorvik::handlers
