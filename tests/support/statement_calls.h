#pragma once
// How often the database ran a statement, as pg_stat_statements counts it
// (the test cluster preloads the module). Tests take the difference around
// the code under test: a count that grows with the rows is a query per row.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "db/pool.h"

namespace zorvik::testing {

// Calls, in the current database, of the statements whose text contains
// `fragment` (matched literally). 0 when none has run: that is the answer
// "not run", so a check that a statement ran compares against a reading
// taken before.
Result<int64_t> StatementCalls(db::Executor& db, std::string_view fragment);
// The rows those statements returned or changed: a read that grows with a
// whole table where only a page's rows are meant.
Result<int64_t> StatementRows(db::Executor& db, std::string_view fragment);
// How often the database planned them. A prepared statement whose plan
// depends on its parameters is planned on every run; one that gets a
// generic plan is planned some five times per connection, then no more.
Result<int64_t> StatementPlans(db::Executor& db, std::string_view fragment);
// The buffers those statements touched: a page read through an index
// touches a few, a sort of the whole table every page of it. The module
// records texts with their constants as $n, so fragments name those as $n
// too. Fails when no statement's text contains the fragment: a fragment
// that names none would measure nothing and pass any bound.
Result<int64_t> StatementBlocks(db::Executor& db, std::string_view fragment);
// The same, read before the code under test: 0 while none has run yet.
Result<int64_t> StatementBlocksBefore(db::Executor& db, std::string_view fragment);
// The pages a table takes on disk now.
Result<int64_t> TablePages(db::Executor& db, std::string_view table);

}  // namespace zorvik::testing
