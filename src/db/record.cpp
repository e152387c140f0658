/*
 * Builds models from column tables and turns records and queries into PostgreSQL statements.
 * detail::build_model joins a type's members with its table entries into a Model, whose ColumnInfo
 * functions carry values between a record and parameters or result cells. The operations in core
 * then grow a statement text and a parameter vector side by side; a placeholder takes its number
 * from the vector's length, so text and values must be appended in the same order. insert, save
 * and upsert ask for the stored row with RETURNING and copy it back into the record. A wrong
 * declaration aborts the process, while a query naming an unknown column returns an error before
 * anything is sent.
 */
#include "db/record.h"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace zorvik::db {

Error not_found_error() { return Error("record not found", ErrorKind::kNotFound); }

namespace {

// Being noreturn, it lets build_model and check_decls go on after a failed check without a return
// of their own. The type name is printed with an explicit length because a string_view need not
// end in a null.
[[noreturn]] void bad_declaration(std::string_view type, const std::string& what) {
  // A wrong column table changes schema and answers silently; refuse to run.
  std::fprintf(stderr, "record %.*s: %s\n", int(type.size()), type.data(), what.c_str());
  std::abort();
}

// The column type of a member whose table entry names none. Unsigned members share bigint with
// signed ones, as PostgreSQL has no unsigned integer types.
SqlType implied_type(Kind k) {
  switch (k) {
    case Kind::kUInt:
    case Kind::kInt:
      return SqlType::kBigInt;
    case Kind::kFloat:
      return SqlType::kDecimal;
    case Kind::kBool:
      return SqlType::kBoolean;
    case Kind::kString:
      return SqlType::kText;
    case Kind::kTime:
      return SqlType::kTimestampTz;
  }
  return SqlType::kText;
}

// Null means the member has no table entry, and the callers then fall back on what the member
// itself says. With two entries for one member the first counts.
const Column* decl_for(const TableDef& def, std::string_view member) {
  for (const Column& c : def.columns)
    if (c.member == member) return &c;
  return nullptr;
}

// Catches an entry left behind when a member is renamed: decl_for would never find it, and its
// type, flags and index would silently drop out of the model.
void check_decls(std::string_view type, const TableDef& def, std::span<const detail::MemberDesc> members) {
  for (const Column& c : def.columns) {
    bool found = false;
    for (const auto& m : members) found = found || m.name == c.member;
    if (!found) bad_declaration(type, "column entry \"" + std::string(c.member) + "\" names no member");
  }
}

// "0 means none" holds for numeric references only; a text key "0" is a key.
bool none_ref(const ColumnInfo& c, const Param& p) {
  return c.has(colflag::kRef) && (c.kind == Kind::kUInt || c.kind == Kind::kInt) && !p.is_null() &&
         p.text() == "0";
}

// Stores a numeric reference of 0 as NULL, so a foreign key column holds "no row" instead of
// pointing at a row 0. Inserts, upserts and updates pass through here.
Param column_param(const ColumnInfo& c, Param p) {
  if (none_ref(c, p)) return Param(std::nullopt);
  return p;
}

// Appends a placeholder for v.
void bind_param(DynamicSql& sql, std::vector<Param>& params, Param v) {
  // The push comes first because placeholders count from 1: with two parameters already bound, the
  // new one is third and its placeholder is $3.
  params.push_back(std::move(v));
  sql.placeholder(params.size());
}

// Joins the query's terms with AND, and adds nothing when there are none. Parameters may be bound
// already, as by the SET list of update; numbering goes on from them.
Status append_where(DynamicSql& sql, const Model& m, const QueryBase& q,
                    std::vector<Param>& params) {
  bool first = true;
  for (const auto& t : q.terms()) {
    sql.add(first ? Sql(" WHERE ") : Sql(" AND "));
    first = false;
    if (t.kind == QueryBase::Term::kFragment) {
      // A fragment numbers its own placeholders from $1, so they are shifted by the parameters
      // bound so far: after two, its $1 becomes $3. That count must be read before the fragment's
      // values are appended below. The parentheses keep an OR inside the fragment from swallowing
      // the terms around it.
      sql.add("(").add_renumbered(t.fragment, params.size(), t.params.size()).add(")");
      params.insert(params.end(), t.params.begin(), t.params.end());
      continue;
    }
    auto c = m.column_of(t.column);
    if (!c) return fail(c.error());
    const std::string& name = (*c)->name;
    const Param& v = t.params.front();
    if (t.kind == QueryBase::Term::kIn) {
      // The whole list is one array parameter, so the statement text is the same for any number of
      // values, and an empty list matches no row.
      sql.ident(name).add(" = ANY(");
      bind_param(sql, params, v);
      sql.add(")");
    } else if (v.is_null()) {
      // A comparison with = NULL is never true in SQL, so a null value needs its own form and
      // binds no parameter.
      sql.ident(name).add(" IS NULL");
    } else if (none_ref(**c, v)) {
      // "none" is NULL in the database and 0 in older rows.
      sql.add("(").ident(name).add(" IS NULL OR ").ident(name).add(" = 0)");
    } else {
      sql.ident(name).add(" = ");
      bind_param(sql, params, v);
    }
  }
  return {};
}

// The query's ORDER BY; with tie_break, the key after it unless the
// order names it already, the way round of the last term (so that an index
// of (key, id) serves it either way), which makes the order total.
Status append_order(DynamicSql& sql, const Model& m, const QueryBase& q, bool tie_break) {
  bool first = true;
  bool keyed = false;
  bool descending = false;
  for (const auto& o : q.orders()) {
    sql.add(first ? Sql(" ORDER BY ") : Sql(", "));
    first = false;
    if (!o.fragment.text.empty()) {
      sql.add(o.fragment);
      // The direction inside a fragment is not parsed, so a key added right after one sorts
      // ascending.
      descending = false;
      continue;
    }
    auto c = m.column_of(o.column);
    if (!c) return fail(c.error());
    sql.ident((*c)->name);
    if (o.descending) sql.add(" DESC");
    // Comparing addresses works because column_of returns pointers into m.columns, the vector the
    // primary key lives in too.
    keyed = keyed || *c == &m.primary();
    descending = o.descending;
  }
  if (!tie_break || keyed) return {};
  // Ordering by created_at descending gives ORDER BY created_at DESC, id DESC for a key named id.
  // Without any order the key alone is used, ascending.
  sql.add(first ? Sql(" ORDER BY ") : Sql(", ")).ident(m.primary().name);
  if (descending) sql.add(" DESC");
  return {};
}

Status append_tail(DynamicSql& sql, const Model& m, const QueryBase& q,
                   std::vector<Param>& params, bool tie_break = false) {
  if (auto s = append_order(sql, m, q, tie_break); !s) return s;
  // A constant LIMIT: as a parameter the planner prices a generic plan for
  // a tenth of the table and so plans every run afresh. The offset stays a
  // parameter (one statement for every deep page).
  if (auto n = q.limit_value()) sql.add(" LIMIT ").integer(*n);
  // An offset of 0 is left out altogether, so a first page binds no extra parameter.
  if (auto n = q.offset_value(); n && *n != 0) {
    sql.add(" OFFSET ");
    bind_param(sql, params, *n);
  }
  return {};
}

// Copies the first returned row into rec. No row at all becomes the not-found error.
Status read_back(const Model& m, void* rec, const Rows& rows) {
  if (rows.empty()) return fail(not_found_error());
  auto pos = m.positions(rows);
  if (!pos) return fail(pos.error());
  return m.read(rec, rows, 0, *pos);
}

// c must point into m.columns, as the pointers from column_of and find do; the subtraction has no
// meaning for a copy of a ColumnInfo.
size_t position(const Model& m, const ColumnInfo* c) { return size_t(c - m.columns.data()); }

// Marks the columns that members name.
Result<std::vector<bool>> marked(const Model& m, std::span<const int> members) {
  std::vector<bool> out(m.columns.size(), false);
  for (int member : members) {
    auto c = m.column_of({ColumnRef::kMember, member, {}});
    if (!c) return fail(c.error());
    out[position(m, *c)] = true;
  }
  return out;
}

// Columns and values of an insert, with defaults and time stamps applied;
// `given` columns are stored even when zero.
void insert_values(const Model& m, void* rec, const std::vector<bool>& given, DynamicSql& cols,
                   DynamicSql& vals, std::vector<Param>& params, std::vector<bool>& included) {
  included.assign(m.columns.size(), false);
  const Time now = Time::now();
  for (size_t i = 0; i < m.columns.size(); ++i) {
    const ColumnInfo& c = m.columns[i];
    // Stamps only times still zero, so a caller can set its own. It runs before the zero test
    // below; otherwise a time column with a default expression would be left out and the record's
    // new stamp lost.
    if (c.set_time && (c.has(colflag::kCreatedTime) || c.has(colflag::kUpdatedTime)) &&
        c.is_zero(rec))
      c.set_time(rec, now);
    const bool zero = c.is_zero(rec);
    // A zero generated key is left to the database, even when listed in given. A natural key has
    // no generator, so it is stored as it is unless the default rule below applies.
    if (c.has(colflag::kPrimaryKey) && !c.has(colflag::kNaturalKey) && zero) continue;
    if (zero && !c.default_expr.text.empty() && !given[i]) continue;
    // An empty params doubles as the test for the first column, so callers must pass it in empty.
    // A comma is then added from the second stored column on.
    if (!params.empty()) {
      cols.add(",");
      vals.add(",");
    }
    cols.ident(c.name);
    bind_param(vals, params, c.param(rec));
    included[i] = true;
  }
}

Status insert_marked(Executor& ex, const Model& m, void* rec, const std::vector<bool>& given) {
  DynamicSql cols, vals;
  std::vector<Param> params;
  std::vector<bool> included;
  insert_values(m, rec, given, cols, vals, params, included);
  DynamicSql sql("INSERT INTO ");
  sql.ident(m.table);
  // Every column may have been left to the database, and PostgreSQL does not accept an empty
  // column list with empty VALUES.
  if (params.empty())
    sql.add(" DEFAULT VALUES");
  else
    sql.add(" (").add(cols).add(") VALUES (").add(vals).add(")");
  // All columns are read back, so the record also receives the generated key and the defaults the
  // database filled in.
  sql.add(" RETURNING ").add(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return read_back(m, rec, *rows);
}

}  // namespace

DynamicSql ColumnInfo::type_sql() const {
  switch (type) {
    case SqlType::kBigSerial:
      return DynamicSql("bigserial");
    case SqlType::kBigInt:
      return DynamicSql("bigint");
    case SqlType::kDecimal:
      return DynamicSql("decimal");
    case SqlType::kBoolean:
      return DynamicSql("boolean");
    case SqlType::kVarchar: {
      DynamicSql s("varchar(");
      s.integer(size).add(")");
      return s;
    }
    case SqlType::kTimestampTz:
      return DynamicSql("timestamptz");
    case SqlType::kJsonb:
      return DynamicSql("jsonb");
    // build_model replaces kImplied by the type of the member's kind, so a column of a built model
    // does not get here with it.
    case SqlType::kText:
    case SqlType::kImplied:
      break;
  }
  return DynamicSql("text");
}

std::string ColumnInfo::sql_type() const { return std::string(type_sql().text()); }

Param ColumnInfo::param(const void* rec) const { return column_param(*this, to_param(rec)); }

// The pointer leads into columns and is good only while that vector is left unchanged.
const ColumnInfo* Model::find(std::string_view column) const {
  int i = index_of(column);
  return i < 0 ? nullptr : &columns[size_t(i)];
}

int Model::index_of(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return int(i);
  return -1;
}

// Resolves a reference by key, column name or member number to an entry of columns. Callers rely
// on getting that very entry, not a copy: they compare its address with the primary key's or turn
// it into an index.
Result<const ColumnInfo*> Model::column_of(const ColumnRef& ref) const {
  switch (ref.kind) {
    case ColumnRef::kPrimaryKey:
      return &primary();
    case ColumnRef::kName:
      if (const ColumnInfo* c = find(ref.name)) return c;
      return fail("unknown column \"" + ref.name + "\" of table " + table);
    case ColumnRef::kMember:
      break;
  }
  if (ref.member < 0 || size_t(ref.member) >= member_column.size())
    return fail("member #" + std::to_string(ref.member) + " is not described in " + type_name);
  const int c = member_column[size_t(ref.member)];
  // Only a member marked not_stored gets here: the compiler let it through
  // because it is described and scalar.
  if (c < 0)
    return fail("member " + member_names[size_t(ref.member)] + " of " + type_name +
                " is not a stored column");
  return &columns[size_t(c)];
}

// Gives, for each model column, its place in the result, or -1 when it is absent. With model
// columns id, email, name and a result of name, id the answer is 1, -1, 0. A result column the
// model lacks is an error rather than being dropped.
Result<std::vector<int>> Model::positions(const Rows& rows) const {
  std::vector<int> pos(columns.size(), -1);
  for (int r = 0; r < rows.columns(); ++r) {
    const int i = index_of(rows.column_name(r));
    if (i < 0)
      return fail("column \"" + std::string(rows.column_name(r)) +
                  "\" of the result is not a column of " + type_name);
    pos[size_t(i)] = r;
  }
  return pos;
}

// Members whose column is not in the result keep their value, so a partial select fills a record
// partly. When a cell fails to convert, the columns before it have already been written to rec.
Status Model::read(void* rec, const Rows& rows, int row, std::span<const int> pos) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (pos[i] < 0) continue;
    if (auto s = columns[i].from_cell(rec, rows, row, pos[i]); !s)
      return fail(s.error().wrap(table));
  }
  return {};
}

// --- Query ----------------------------------------------------------------

void QueryBase::add_fragment(Sql fragment, std::span<const Param> params) {
  terms_.push_back({Term::kFragment, fragment, {}, {params.begin(), params.end()}});
}
void QueryBase::add_eq(ColumnRef column, Param value) {
  terms_.push_back({Term::kEq, "", std::move(column), {std::move(value)}});
}
// values is a single parameter holding the whole array, which append_where compares with ANY; kEq
// and kIn terms thus both carry exactly one parameter.
void QueryBase::add_in(ColumnRef column, Param values) {
  terms_.push_back({Term::kIn, "", std::move(column), {std::move(values)}});
}
// append_order tells a fragment from a column by its text not being empty, so an empty fragment
// would be taken for a column order.
void QueryBase::add_order(Sql fragment) { orders_.push_back({fragment, {}, false}); }
void QueryBase::add_order(ColumnRef column, bool descending) {
  orders_.push_back({"", std::move(column), descending});
}

// --- building models ------------------------------------------------------

namespace detail {

// Parses the text and writes it out again, so documents differing only in spacing compare equal.
// Text that does not parse is returned unchanged, and empty text stays empty.
std::string compact_json(std::string_view text) {
  if (text.empty()) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::string(text);
  std::string out;
  json::Writer w(out);
  w.value(v);
  return out;
}

Model build_model(std::string_view type_name, const TableDef& def, std::span<const MemberDesc> members) {
  check_decls(type_name, def, members);
  Model m;
  m.type_name = std::string(type_name);
  m.table = std::string(def.name);
  for (const MemberDesc& md : members) {
    m.member_names.emplace_back(md.name);
    // Both member lists get an entry for every member, so a member's number indexes them directly.
    // The -1 stays for associations and members marked not stored, and is replaced once the column
    // is accepted.
    m.member_column.push_back(-1);
    const Column* d = decl_for(def, md.name);
    if (!md.scalar) {
      // An association may have a table entry, for instance to set its JSON key, as long as the
      // entry names no column type.
      if (d && d->type != SqlType::kImplied)
        bad_declaration(type_name, "association \"" + std::string(md.name) + "\" cannot be a column");
      continue;
    }
    if (d && d->has(colflag::kNotStored)) continue;
    ColumnInfo c;
    c.name = std::string(d ? d->column_name() : md.name);
    c.kind = md.kind;
    c.optional = md.optional;
    c.type = d && d->type != SqlType::kImplied ? d->type : implied_type(md.kind);
    c.size = d ? d->size : 0;
    c.flags = d ? d->flags : 0;
    if (d) c.default_expr = d->default_expr;
    c.to_param = md.to_param;
    c.is_zero = md.is_zero;
    c.from_cell = md.from_cell;
    c.set_time = md.set_time;
    // A time column named created_at or updated_at is stamped without any flag in the table;
    // columns of other kinds with these names are not.
    if (md.kind == Kind::kTime) {
      if (c.name == "created_at") c.flags |= colflag::kCreatedTime;
      if (c.name == "updated_at") c.flags |= colflag::kUpdatedTime;
    }
    if (c.type == SqlType::kVarchar && c.size <= 0)
      bad_declaration(type_name, "varchar column \"" + c.name + "\" needs a size");
    if (c.has(colflag::kPrimaryKey)) {
      if (m.pk >= 0) bad_declaration(type_name, "two primary keys");
      // The column is appended only at the end of the loop body, so the present size is the index
      // it is about to get.
      m.pk = int(m.columns.size());
    }
    if (c.has(colflag::kIndex) || c.has(colflag::kUniqueIndex)) {
      // Without a name of its own, an index on email of table users is called idx_users_email.
      std::string name = d && !d->index_name.empty() ? std::string(d->index_name)
                                                     : "idx_" + m.table + "_" + c.name;
      m.indexes.push_back({std::move(name), {c.name}, c.has(colflag::kUniqueIndex)});
    }
    // Must come before the push_back, while the size is still this column's index.
    m.member_column.back() = int(m.columns.size());
    m.columns.push_back(std::move(c));
  }
  if (m.pk < 0) bad_declaration(type_name, "no primary key");
  // Runs after all members are in, so that an index may name any column whatever the order of
  // declaration.
  for (const Index& ix : def.indexes) {
    IndexInfo info{std::string(ix.name), {}, ix.unique, ix.where};
    size_t start = 0;
    // Splits the comma-separated list: "a, b" gives a, then b with its space trimmed. The test is
    // <= so that an empty list or a trailing comma yields an empty name, which fails the lookup
    // and aborts instead of passing unnoticed.
    while (start <= ix.columns.size()) {
      size_t comma = ix.columns.find(',', start);
      if (comma == std::string_view::npos) comma = ix.columns.size();
      auto name = text::trim_space(ix.columns.substr(start, comma - start));
      if (!m.find(name))
        bad_declaration(type_name, "index " + info.name + " names unknown column \"" + std::string(name) + "\"");
      info.columns.emplace_back(name);
      start = comma + 1;
    }
    m.indexes.push_back(std::move(info));
  }
  for (size_t i = 0; i < m.columns.size(); ++i) {
    if (i) m.select_list.add(",");
    m.select_list.ident(m.columns[i].name);
  }
  return m;
}

std::vector<json::Field> build_json_fields(std::string_view type_name, const TableDef& def,
                                           std::span<const MemberDesc> members) {
  check_decls(type_name, def, members);
  std::vector<json::Field> out;
  for (const MemberDesc& md : members) {
    const Column* d = decl_for(def, md.name);
    // A scalar member without a table entry keeps its own name as key and no flags. With an entry,
    // the key is the JSON name if given, else the column name.
    json::Field f{md.name, md.name, json::kNone};
    if (d) {
      f.key = !d->json_key.empty() ? d->json_key : d->column_name();
      if (d->has(colflag::kOmitEmpty)) f.flags |= json::kOmitEmpty;
      if (d->has(colflag::kNeverSent)) f.flags |= json::kNeverSent | json::kNoBind;
    } else if (!md.scalar) {
      // Associations are sent only where their table entry says so.
      f.flags |= json::kNeverSent | json::kNoBind;
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace detail

// --- operations -----------------------------------------------------------

namespace core {

namespace {
// A page past the first: OFFSET walks every row it skips, and with whole
// rows that is a heap page read a row where the order's index does not
// follow the table. So the page's keys come first, from a select of the key
// alone under the same conditions and order (an index of (sort key, id)
// covers it, often without the table), and only the page's rows are read,
// in that order: the same rows as the plain read, ties by the key.
bool ids_first(const QueryBase& q) {
  return q.limit_value() && q.offset_value() && *q.offset_value() > 0;
}

// The statement of a select over q, its parameters into params.
Result<DynamicSql> select_sql(const Model& m, const QueryBase& q, std::vector<Param>& params) {
  DynamicSql sql("SELECT ");
  if (q.selected().empty()) sql.add(m.select_list);
  for (size_t i = 0; i < q.selected().size(); ++i) {
    auto c = m.column_of({ColumnRef::kMember, q.selected()[i], {}});
    if (!c) return fail(c.error());
    if (i) sql.add(",");
    sql.ident((*c)->name);
  }
  sql.add(" FROM ").ident(m.table);
  if (ids_first(q)) {
    const std::string& key = m.primary().name;
    sql.add(" WHERE ").ident(key).add(" IN (SELECT ").ident(key).add(" FROM ").ident(m.table);
    if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
    // The tie break makes the order total; without it, rows with equal sort values could land on
    // two pages or on none.
    if (auto s = append_tail(sql, m, q, params, true); !s) return fail(s.error());
    sql.add(")");
    // IN does not keep the order of the inner select, so the outer one sorts again. append_order
    // binds no parameters, so the numbering is unaffected.
    if (auto s = append_order(sql, m, q, true); !s) return fail(s.error());
    return sql;
  }
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  if (auto s = append_tail(sql, m, q, params); !s) return fail(s.error());
  return sql;
}
}  // namespace

Result<Rows> select(Executor& ex, const Model& m, const QueryBase& q) {
  std::vector<Param> params;
  auto sql = select_sql(m, q, params);
  if (!sql) return fail(sql.error());
  return ex.exec(*sql, params);
}

Status select_stream(Executor& ex, const Model& m, const QueryBase& q, const RowSink& each) {
  std::vector<Param> params;
  auto sql = select_sql(m, q, params);
  if (!sql) return fail(sql.error());
  return ex.stream(*sql, params, each);
}

// Only the conditions count: limit, offset and order of q are ignored, so the query of one page
// gives the total over all pages.
Result<int64_t> count(Executor& ex, const Model& m, const QueryBase& q) {
  DynamicSql sql("SELECT count(*) FROM ");
  sql.ident(m.table);
  std::vector<Param> params;
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->try_get<int64_t>(0, 0);
}

// as_given lists members to store even when zero. A boolean with a default of true, set to false
// in the record, would otherwise be left out and come back as true.
Status insert(Executor& ex, const Model& m, void* rec, std::span<const int> as_given) {
  auto given = marked(m, as_given);
  if (!given) return fail(given.error());
  return insert_marked(ex, m, rec, *given);
}

// Inserts when a generated key is still zero; otherwise updates by key and inserts if no row
// matched. The update writes every column except the key, zero values included, so a record that
// was only partly loaded would overwrite the rest of its row.
Status save(Executor& ex, const Model& m, void* rec) {
  const ColumnInfo& pk = m.primary();
  if (pk.is_zero(rec) && !pk.has(colflag::kNaturalKey))
    return insert_marked(ex, m, rec, std::vector<bool>(m.columns.size(), false));
  const Time now = Time::now();
  DynamicSql sql("UPDATE ");
  sql.ident(m.table).add(" SET ");
  std::vector<Param> params;
  for (const ColumnInfo& c : m.columns) {
    if (&c == &pk) continue;
    // Unlike an insert, this replaces a time already set, so each save moves it on. The record
    // keeps the new time even if the statement then fails.
    if (c.has(colflag::kUpdatedTime) && c.set_time) c.set_time(rec, now);
    if (!params.empty()) sql.add(",");
    sql.ident(c.name).add(" = ");
    bind_param(sql, params, c.param(rec));
  }
  sql.add(" WHERE ").ident(pk.name).add(" = ");
  // Takes the raw value instead of param(), which could turn a 0 into NULL, and = NULL matches
  // nothing.
  bind_param(sql, params, pk.to_param(rec));
  sql.add(" RETURNING ").add(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  // No row with this key yet: store the record whole.
  if (rows->empty()) return insert_marked(ex, m, rec, std::vector<bool>(m.columns.size(), true));
  return read_back(m, rec, *rows);
}

Result<int64_t> update(Executor& ex, const Model& m, const QueryBase& q,
                       std::span<const Assign> sets) {
  // An empty condition list would change the whole table, so it is refused. The order, limit and
  // offset of q play no part in which rows are updated.
  if (q.terms().empty()) return fail("update of " + m.table + " without a condition");
  // Nothing to set means no statement, and the update time is not touched either.
  if (sets.empty()) return int64_t(0);
  DynamicSql sql("UPDATE ");
  sql.ident(m.table).add(" SET ");
  std::vector<Param> params;
  auto assign = [&](const ColumnInfo& c, Param v) {
    if (!params.empty()) sql.add(",");
    sql.ident(c.name).add(" = ");
    bind_param(sql, params, column_param(c, std::move(v)));
  };
  bool touched = false;
  for (const Assign& s : sets) {
    auto c = m.column_of(s.column);
    if (!c) return fail(c.error());
    // PostgreSQL rejects a column assigned twice in one UPDATE, so the automatic time stamp below
    // is added only when the caller did not set an update time.
    touched = touched || (*c)->has(colflag::kUpdatedTime);
    assign(**c, *s.value);
  }
  if (!touched)
    for (const ColumnInfo& c : m.columns)
      if (c.has(colflag::kUpdatedTime)) assign(c, Param(Time::now()));
  // Follows the SET list because its parameters come later: two assignments and a time stamp take
  // $1 to $3, so the first value bound here is $4.
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->affected();
}

Result<int64_t> remove(Executor& ex, const Model& m, const QueryBase& q) {
  if (q.terms().empty()) return fail("delete from " + m.table + " without a condition");
  DynamicSql sql("DELETE FROM ");
  sql.ident(m.table);
  std::vector<Param> params;
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->affected();
}

// Inserts rec or, when conflict_members clash with a stored row, updates that row. An empty
// update_members means every inserted column except the primary key, the creation time and the
// conflict columns: for id, email, name and created_at with a conflict on email, only name is set.
Status upsert(Executor& ex, const Model& m, void* rec, std::span<const int> conflict_members,
              std::span<const int> update_members) {
  if (conflict_members.empty()) return fail("upsert into " + m.table + " without a conflict key");
  auto conflict = marked(m, conflict_members);
  if (!conflict) return fail(conflict.error());
  auto update = marked(m, update_members);
  if (!update) return fail(update.error());
  DynamicSql cols, vals;
  std::vector<Param> params;
  std::vector<bool> included;
  insert_values(m, rec, std::vector<bool>(m.columns.size(), false), cols, vals, params, included);
  DynamicSql sql("INSERT INTO ");
  sql.ident(m.table).add(" (").add(cols).add(") VALUES (").add(vals).add(") ON CONFLICT (");
  const ColumnInfo* key = nullptr;
  for (int member : conflict_members) {
    // Dereferenced without a check because marked() has already resolved the same members.
    const ColumnInfo* c = *m.column_of({ColumnRef::kMember, member, {}});
    if (key) sql.add(",");
    if (!key) key = c;
    sql.ident(c->name);
  }
  sql.add(") DO UPDATE SET ");
  bool any = false;
  auto assign = [&](const ColumnInfo& c) {
    if (any) sql.add(",");
    any = true;
    sql.ident(c.name).add(" = EXCLUDED.").ident(c.name);
  };
  for (size_t i = 0; i < m.columns.size(); ++i) {
    const ColumnInfo& c = m.columns[i];
    if (!update_members.empty()) {
      // The caller's list is followed as it stands. For a listed column that the insert left out,
      // EXCLUDED holds the column's default, so that default replaces the stored value.
      if ((*update)[i]) assign(c);
      continue;
    }
    // A column left to its default keeps the stored value.
    if (!included[i] || c.has(colflag::kPrimaryKey) || c.has(colflag::kCreatedTime) ||
        (*conflict)[i])
      continue;
    assign(c);
  }
  // Nothing to change: touch the key so that RETURNING gives the row.
  if (!any) assign(*key);
  sql.add(" RETURNING ").add(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  // After a conflict the record holds the row that was already there, with its own key and
  // creation time, not the ones rec came with.
  return read_back(m, rec, *rows);
}

}  // namespace core
}  // namespace zorvik::db
