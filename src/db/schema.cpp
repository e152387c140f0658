/*
 * Compares record models with the tables, columns and indexes of the current schema and issues the
 * DDL that closes the gaps. The catalogue is read once, before the first change, and is not
 * refreshed: a table created for one model still counts as absent for a later one. A missing table
 * is created whole; in an existing one each declared column is added or aligned, and missing
 * indexes follow in both cases. Statements run one by one and the first error stops the run; no
 * transaction is opened here.
 */
#include "db/schema.h"

#include <cctype>
#include <map>
#include <set>

namespace zorvik::db {
namespace {

// A column as the database reports it. max_length is 0 when the type has no length limit, and
// default_expr is empty when there is no default. load fills the fields by position, so their
// order must match its initializer.
struct LiveColumn {
  std::string data_type;
  int64_t max_length = 0;
  std::string default_expr;
  bool nullable = true;
};

// Tables map to their columns by name. Index names need no table beside them, because PostgreSQL
// keeps them unique within a schema. std::less<> allows lookups by string_view without building a
// string.
struct Catalogue {
  std::map<std::string, std::map<std::string, LiveColumn>, std::less<>> tables;
  std::set<std::string, std::less<>> indexes;
};

// load reads these columns by position, so a change to the select list must be made there too.
constexpr std::string_view kColumnsSQL =
    "SELECT table_name, column_name, data_type, COALESCE(character_maximum_length, 0), "
    "COALESCE(column_default, ''), is_nullable = 'YES' "
    "FROM information_schema.columns WHERE table_schema = current_schema()";
constexpr std::string_view kTablesSQL =
    "SELECT table_name FROM information_schema.tables "
    "WHERE table_schema = current_schema() AND table_type = 'BASE TABLE'";
constexpr std::string_view kIndexesSQL =
    "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema()";

Result<Catalogue> load(Executor& ex) {
  Catalogue cat;
  auto tables = ex.exec(kTablesSQL);
  if (!tables) return fail(tables.error());
  // Creates an empty entry, so a table without columns still counts as existing. Tables must be
  // loaded before columns, which are attached only to tables already known.
  for (int i = 0; i < tables->size(); ++i) cat.tables[tables->get<std::string>(i, 0)];
  auto cols = ex.exec(kColumnsSQL);
  if (!cols) return fail(cols.error());
  for (int i = 0; i < cols->size(); ++i) {
    auto t = cat.tables.find(cols->text(i, 0));
    if (t == cat.tables.end()) continue;  // a view
    t->second[cols->get<std::string>(i, 1)] = {cols->get<std::string>(i, 2), cols->get<int64_t>(i, 3),
                                               cols->get<std::string>(i, 4), cols->get<bool>(i, 5)};
  }
  auto idx = ex.exec(kIndexesSQL);
  if (!idx) return fail(idx.error());
  for (int i = 0; i < idx->size(); ++i) cat.indexes.insert(idx->get<std::string>(i, 0));
  return cat;
}

// information_schema's data_type for a declared column.
std::string_view live_type(SqlType t) {
  // A bigserial column is reported as bigint, since the serial part is only a sequence behind its
  // default. Types without a case of their own compare as text.
  switch (t) {
    case SqlType::kBigSerial:
    case SqlType::kBigInt:
      return "bigint";
    case SqlType::kDecimal:
      return "numeric";
    case SqlType::kBoolean:
      return "boolean";
    case SqlType::kVarchar:
      return "character varying";
    case SqlType::kTimestampTz:
      return "timestamp with time zone";
    case SqlType::kJsonb:
      return "jsonb";
    case SqlType::kText:
    case SqlType::kImplied:
      break;
  }
  return "text";
}

// The type a column is stored as when added to or changed in a table that
// exists (bigserial is only a type in CREATE TABLE).
DynamicSql alter_type(const ColumnInfo& c) {
  return c.type == SqlType::kBigSerial ? DynamicSql("bigint") : c.type_sql();
}

// Value that replaces NULL before a column becomes NOT NULL.
Sql fill_value(const ColumnInfo& c) {
  if (!c.default_expr.text.empty()) return c.default_expr;
  switch (c.kind) {
    case Kind::kUInt:
    case Kind::kInt:
    case Kind::kFloat:
      return "0";
    case Kind::kBool:
      return "false";
    case Kind::kString:
      // An empty string is not valid JSON, so a jsonb column gets an empty object.
      return c.type == SqlType::kJsonb ? Sql("'{}'") : Sql("''");
    case Kind::kTime:
      return "'0001-01-01 00:00:00+00'";
  }
  return "''";
}

DynamicSql column_ddl(const ColumnInfo& c) {
  DynamicSql s;
  s.ident(c.name).add(" ").add(c.type_sql());
  if (!c.default_expr.text.empty()) s.add(" DEFAULT ").add(c.default_expr);
  // bigserial already implies NOT NULL.
  if (c.not_null() && c.type != SqlType::kBigSerial) s.add(" NOT NULL");
  return s;
}

DynamicSql index_ddl(const Model& m, const IndexInfo& ix) {
  DynamicSql s(ix.unique ? Sql("CREATE UNIQUE INDEX IF NOT EXISTS ")
                         : Sql("CREATE INDEX IF NOT EXISTS "));
  // Two columns and a condition give, for example, CREATE INDEX IF NOT EXISTS ix ON t (a,b) WHERE
  // cond. Column order is kept, as it decides which queries the index can serve.
  s.ident(ix.name).add(" ON ").ident(m.table).add(" (");
  for (size_t i = 0; i < ix.columns.size(); ++i) {
    if (i) s.add(",");
    s.ident(ix.columns[i]);
  }
  s.add(")");
  if (ix.where) s.add(" WHERE ").add(*ix.where);
  return s;
}

// One-off DDL goes unprepared: preparing it would only push the program's
// own statements out of the per-connection cache.
Status run(Executor& ex, const DynamicSql& sql) { return ex.exec_script(sql); }

Status create_table(Executor& ex, const Model& m) {
  DynamicSql sql("CREATE TABLE ");
  sql.ident(m.table).add(" (");
  // The comma after the last column is right, because the PRIMARY KEY clause always follows.
  for (const ColumnInfo& c : m.columns) sql.add(column_ddl(c)).add(",");
  sql.add("PRIMARY KEY (").ident(m.primary().name).add("))");
  return run(ex, sql);
}

// "ALTER TABLE t ALTER COLUMN c"
DynamicSql alter_column(const Model& m, const ColumnInfo& c) {
  DynamicSql s("ALTER TABLE ");
  s.ident(m.table).add(" ALTER COLUMN ").ident(c.name);
  return s;
}

// Rows already there get the default (or the zero value) before the column
// may refuse NULL.
Status fill_nulls(Executor& ex, const Model& m, const ColumnInfo& c) {
  DynamicSql sql("UPDATE ");
  sql.ident(m.table).add(" SET ").ident(c.name).add(" = ").add(fill_value(c));
  sql.add(" WHERE ").ident(c.name).add(" IS NULL");
  return run(ex, sql);
}

Status add_column(Executor& ex, const Model& m, const ColumnInfo& c) {
  DynamicSql sql("ALTER TABLE ");
  sql.ident(m.table).add(" ADD COLUMN ").ident(c.name).add(" ");
  // PostgreSQL numbers the existing rows from the new sequence and sets NOT NULL itself, so none
  // of the steps below are needed.
  if (c.type == SqlType::kBigSerial) return run(ex, sql.add("bigserial"));
  sql.add(c.type_sql());
  if (!c.default_expr.text.empty()) sql.add(" DEFAULT ").add(c.default_expr);
  if (auto s = run(ex, sql); !s) return s;
  // Adding it NOT NULL outright fails on rows already there.
  if (!c.not_null()) return {};
  // Rows already there took the default when the column was added, so this matters mainly for
  // columns declared without one.
  if (auto s = fill_nulls(ex, m, c); !s) return s;
  return run(ex, alter_column(m, c).add(" SET NOT NULL"));
}

// Type comes first, then default, then null constraint: the fill value is meant for the declared
// type, and SET NOT NULL fails while a NULL remains. Each step runs only when the live column
// differs, so an aligned column costs no statement.
Status align_column(Executor& ex, const Model& m, const ColumnInfo& c, const LiveColumn& live) {
  const bool serial = c.type == SqlType::kBigSerial;
  // The length counts for varchar alone: a live length of 50 against a declared 100 triggers the
  // change. For other types only the type name is compared.
  const bool same_type = live.data_type == live_type(c.type) &&
                         (c.type != SqlType::kVarchar || live.max_length == c.size);
  if (!same_type) {
    DynamicSql sql = alter_column(m, c);
    // The explicit cast allows conversions that PostgreSQL does not make by itself, such as text
    // to bigint. A stored value that cannot be cast fails the statement.
    sql.add(" TYPE ").add(alter_type(c)).add(" USING ").ident(c.name).add("::").add(alter_type(c));
    if (auto s = run(ex, sql); !s) return s;
  }
  // A serial column's live default is the nextval call on its sequence. Comparing it with a
  // declaration that names no default would drop it, and new rows would get no number.
  if (!serial) {
    const std::string want = normalize_default(c.default_expr.text);
    const std::string have = normalize_default(live.default_expr);
    // The reduced forms serve only this comparison; SET DEFAULT sends the declared expression
    // unchanged.
    if (want != have) {
      DynamicSql sql = alter_column(m, c);
      if (c.default_expr.text.empty())
        sql.add(" DROP DEFAULT");
      else
        sql.add(" SET DEFAULT ").add(c.default_expr);
      if (auto s = run(ex, sql); !s) return s;
    }
  }
  if (c.not_null() && live.nullable) {
    if (auto s = fill_nulls(ex, m, c); !s) return s;
    return run(ex, alter_column(m, c).add(" SET NOT NULL"));
  }
  if (!c.not_null() && !live.nullable) return run(ex, alter_column(m, c).add(" DROP NOT NULL"));
  return {};
}

Status sync_one(Executor& ex, const Model& m, const Catalogue& cat) {
  auto t = cat.tables.find(m.table);
  if (t == cat.tables.end()) {
    if (auto s = create_table(ex, m); !s) return s;
  } else {
    for (const ColumnInfo& c : m.columns) {
      auto live = t->second.find(c.name);
      auto s = live == t->second.end() ? add_column(ex, m, c) : align_column(ex, m, c, live->second);
      if (!s) return s;
    }
  }
  // Runs for new tables too, since CREATE TABLE makes only the primary key. Indexes are matched by
  // name alone, so a changed definition under an old name is not applied.
  for (const IndexInfo& ix : m.indexes) {
    if (cat.indexes.contains(ix.name)) continue;
    if (auto s = run(ex, index_ddl(m, ix)); !s) return s;
  }
  return {};
}

}  // namespace

std::string normalize_default(std::string_view expr) {
  std::string s(expr);
  for (;;) {
    // Strip a trailing cast: ::name, ::name(n), ::name with spaces.
    size_t p = s.rfind("::");
    if (p == std::string::npos) break;
    bool cast = true;
    // Only characters that can occur in a type name count as a cast. In 'a::b' the closing quote
    // follows the colons, so the literal stays whole. The loop repeats for chained casts:
    // 'a'::text::character varying loses both.
    for (size_t i = p + 2; i < s.size(); ++i) {
      char c = s[i];
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '_' || c == '(' || c == ')' ||
            c == ',')) {
        cast = false;
        break;
      }
    }
    if (!cast) break;
    s.resize(p);
  }
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string inner = s.substr(1, s.size() - 2);
    // An empty literal keeps its quotes; without them it would compare equal to having no default
    // at all.
    bool numeric = !inner.empty();
    for (size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      // A minus counts only in front, so '-1' is unquoted while a date such as '2026-01-02' stays
      // a string.
      if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || (i == 0 && c == '-'))) numeric = false;
    }
    if (numeric) s = inner;
  }
  return s;
}

Status sync_schema(Executor& ex, std::span<const Model* const> models) {
  // Nothing has been changed yet if this read fails. A later failure leaves the statements before
  // it executed, and the models behind it are not looked at.
  auto cat = load(ex);
  if (!cat) return fail(cat.error().wrap("automigrate: read catalogue"));
  for (const Model* m : models) {
    if (auto s = sync_one(ex, *m, *cat); !s)
      return fail(s.error().wrap("automigrate failed for " + m->type_name));
  }
  return {};
}

}  // namespace zorvik::db
