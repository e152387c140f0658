/*
 * Reads counters that pg_stat_statements keeps for the current database. The statement readers
 * differ only in the column they add up: each joins its SELECT to one shared filter and hands it
 * to sum(), which runs it with the fragment as $1. TablePages stands apart and asks for a
 * relation's size.
 */
#include "support/statement_calls.h"

#include <string>

namespace zorvik::testing {

namespace {

Result<int64_t> sum(db::Executor& db, db::Sql statement, std::string_view fragment) {
  // Preloading the module is not enough: its view exists in a database only once the extension is
  // created there.
  if (auto st = db.exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"); !st)
    return fail(st.error());
  auto rows = db.exec(statement, {std::string(fragment)});
  if (!rows) return fail(rows.error());
  return rows->get<int64_t>(0, 0);
}

// strpos compares literally, so % and _ in a fragment are plain characters, which LIKE would treat
// as wildcards.
#define ZORVIK_STATEMENTS_OF_THIS_DATABASE                                            \
  " FROM pg_stat_statements "                                                         \
  "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) " \
  "AND strpos(query, $1) > 0"

}  // namespace

Result<int64_t> StatementCalls(db::Executor& db, std::string_view fragment) {
  // sum() over no rows is NULL, hence COALESCE; over bigint it yields numeric, hence the cast.
  return sum(db, "SELECT COALESCE(sum(calls), 0)::bigint" ZORVIK_STATEMENTS_OF_THIS_DATABASE,
             fragment);
}

Result<int64_t> StatementRows(db::Executor& db, std::string_view fragment) {
  return sum(db, "SELECT COALESCE(sum(rows), 0)::bigint" ZORVIK_STATEMENTS_OF_THIS_DATABASE,
             fragment);
}

Result<int64_t> StatementPlans(db::Executor& db, std::string_view fragment) {
  return sum(db, "SELECT COALESCE(sum(plans), 0)::bigint" ZORVIK_STATEMENTS_OF_THIS_DATABASE,
             fragment);
}

Result<int64_t> StatementBlocks(db::Executor& db, std::string_view fragment) {
  auto statements = sum(db, "SELECT count(*)" ZORVIK_STATEMENTS_OF_THIS_DATABASE, fragment);
  if (!statements) return statements;
  // Counts matching entries first, since a block total of 0 cannot tell "no match" from "touched
  // nothing".
  if (*statements == 0)
    return fail(Error("no statement contains \"" + std::string(fragment) + "\""));
  return StatementBlocksBefore(db, fragment);
}

Result<int64_t> StatementBlocksBefore(db::Executor& db, std::string_view fragment) {
  return sum(db,
             "SELECT COALESCE(sum(shared_blks_hit + shared_blks_read), 0)::bigint"
             ZORVIK_STATEMENTS_OF_THIS_DATABASE,
             fragment);
}

Result<int64_t> TablePages(db::Executor& db, std::string_view table) {
  auto r = db.exec("SELECT pg_relation_size(to_regclass($1)) / current_setting('block_size')::int",
                   {std::string(table)});
  if (!r) return fail(r.error());
  return r->get<int64_t>(0, 0);
}

#undef ZORVIK_STATEMENTS_OF_THIS_DATABASE

}  // namespace zorvik::testing
