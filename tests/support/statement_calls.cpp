#include "support/statement_calls.h"

#include <string>

namespace zorvik::testing {

Result<int64_t> StatementCalls(db::Executor& db, std::string_view fragment) {
  if (auto st = db.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"); !st)
    return fail(st.error());
  auto rows = db.exec(
      "SELECT COALESCE(sum(calls), 0)::bigint FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND strpos(query, $1) > 0",
      {std::string(fragment)});
  if (!rows) return fail(rows.error());
  return rows->get<int64_t>(0, 0);
}

}  // namespace zorvik::testing
