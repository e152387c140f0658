#pragma once
// The two forms in which SQL text reaches the database.
//
// Sql is a constant of the program: only a string literal or a constexpr
// string can make one (the constructors are consteval), so no value typed
// by a user can become statement text. Copies may be chosen at run time.
//
// DynamicSql is the one way to assemble a statement at run time (schema
// synchronisation, migration DDL, the record mapping's own statements). It
// is built only from Sql pieces, quoted identifiers and $n placeholders;
// values still travel as parameters.
//
//   db::DynamicSql sql("ALTER TABLE ");
//   sql.ident(table).add(" DROP CONSTRAINT IF EXISTS ").ident(name);
//   ex.exec(sql);

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::db {

struct Sql {
  consteval Sql(const char* s) : text(s) {}
  consteval Sql(std::string_view s) : text(s) {}
  std::string_view text;
};

class DynamicSql {
 public:
  DynamicSql() = default;
  explicit DynamicSql(Sql start) : text_(start.text) {}

  DynamicSql& add(Sql piece) {
    text_.append(piece.text);
    return *this;
  }
  // Another assembled statement, as it stands (a condition, a list).
  DynamicSql& add(const DynamicSql& piece);
  // An identifier in double quotes. An empty name, a NUL byte or more than
  // PostgreSQL's 63 bytes make the statement invalid: exec then fails with
  // that error instead of running it.
  DynamicSql& ident(std::string_view name);
  // "$n", numbered from 1.
  DynamicSql& placeholder(size_t n);
  // A constant fragment whose own placeholders $1 … $count become
  // $(offset + 1) … $(offset + count). Outside quotes only; '?' stays as it
  // is (jsonb's ?, ?| and ?&). A placeholder beyond count, or one of the
  // count that the fragment never uses, makes the statement invalid.
  DynamicSql& add_renumbered(Sql fragment, size_t offset, size_t count);
  // A number of the program (a varchar size).
  DynamicSql& integer(long long n);
  // The assembled text of piece as a string literal, for statements that
  // run a statement (EXECUTE in a DO block).
  DynamicSql& quoted(const DynamicSql& piece);

  std::string_view text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Why the statement may not run; empty when it may.
  const std::string& invalid() const { return invalid_; }

 private:
  std::string text_;
  std::string invalid_;
};

}  // namespace zorvik::db
