#include "db/record.h"

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace zorvik::db {

Error not_found_error() { return Error("record not found", ErrorKind::kNotFound); }

namespace {

[[noreturn]] void bad_declaration(std::string_view type, const std::string& what) {
  // A wrong column table changes schema and answers silently; refuse to run.
  std::fprintf(stderr, "record %.*s: %s\n", int(type.size()), type.data(), what.c_str());
  std::abort();
}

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

const Column* decl_for(const TableDef& def, std::string_view member) {
  for (const Column& c : def.columns)
    if (c.member == member) return &c;
  return nullptr;
}

void check_decls(std::string_view type, const TableDef& def, std::span<const detail::MemberDesc> members) {
  for (const Column& c : def.columns) {
    bool found = false;
    for (const auto& m : members) found = found || m.name == c.member;
    if (!found) bad_declaration(type, "column entry \"" + std::string(c.member) + "\" names no member");
  }
}

void append_ident(std::string& out, std::string_view name) {
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_placeholder(std::string& out, size_t n) {
  out.push_back('$');
  out.append(std::to_string(n));
}

// Copies a fragment, turning each '?' outside quotes into $n.
Status append_fragment(std::string& out, std::string_view frag, std::span<const Param> params,
                       std::vector<Param>& all) {
  size_t used = 0;
  char quote = 0;
  for (char c : frag) {
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
    } else if (c == '\'' || c == '"') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      if (used == params.size()) return fail("condition \"" + std::string(frag) + "\": too few parameters");
      all.push_back(params[used++]);
      append_placeholder(out, all.size());
    } else {
      out.push_back(c);
    }
  }
  if (used != params.size()) return fail("condition \"" + std::string(frag) + "\": too many parameters");
  return {};
}

const ColumnInfo* column_or_fail(const Model& m, std::string_view name, Error& err) {
  const ColumnInfo* c = m.find(name);
  if (!c) err = Error("unknown column \"" + std::string(name) + "\" of table " + m.table);
  return c;
}

// "0 means none" holds for numeric references only; a text key "0" is a key.
bool none_ref(const ColumnInfo& c, const Param& p) {
  return c.has(colflag::kRef) && (c.kind == Kind::kUInt || c.kind == Kind::kInt) && !p.is_null() &&
         p.text() == "0";
}

Param column_param(const ColumnInfo& c, Param p) {
  if (none_ref(c, p)) return Param(std::nullopt);
  return p;
}

Status append_where(std::string& sql, const Model& m, const Query& q, std::vector<Param>& params) {
  bool first = true;
  for (const auto& t : q.terms()) {
    sql.append(first ? " WHERE " : " AND ");
    first = false;
    if (t.kind == Query::Term::kFragment) {
      sql.push_back('(');
      if (auto s = append_fragment(sql, t.fragment, t.params, params); !s) return s;
      sql.push_back(')');
      continue;
    }
    Error err;
    const ColumnInfo* c = column_or_fail(m, t.column, err);
    if (!c) return fail(err);
    const Param& v = t.params.front();
    if (t.kind == Query::Term::kIn) {
      append_ident(sql, c->name);
      params.push_back(v);
      sql.append(" = ANY(");
      append_placeholder(sql, params.size());
      sql.push_back(')');
    } else if (v.is_null()) {
      append_ident(sql, c->name);
      sql.append(" IS NULL");
    } else if (none_ref(*c, v)) {
      // "none" is NULL in the database and 0 in older rows.
      sql.push_back('(');
      append_ident(sql, c->name);
      sql.append(" IS NULL OR ");
      append_ident(sql, c->name);
      sql.append(" = 0)");
    } else {
      append_ident(sql, c->name);
      params.push_back(v);
      sql.append(" = ");
      append_placeholder(sql, params.size());
    }
  }
  return {};
}

Status append_tail(std::string& sql, const Model& m, const Query& q, std::vector<Param>& params) {
  bool first = true;
  for (const auto& o : q.orders()) {
    sql.append(first ? " ORDER BY " : ", ");
    first = false;
    if (!o.fragment.empty()) {
      sql.append(o.fragment);
      continue;
    }
    Error err;
    const ColumnInfo* c = column_or_fail(m, o.column, err);
    if (!c) return fail(err);
    append_ident(sql, c->name);
    if (o.descending) sql.append(" DESC");
  }
  if (auto n = q.limit_value()) {
    params.emplace_back(*n);
    sql.append(" LIMIT ");
    append_placeholder(sql, params.size());
  }
  if (auto n = q.offset_value()) {
    params.emplace_back(*n);
    sql.append(" OFFSET ");
    append_placeholder(sql, params.size());
  }
  return {};
}

Status read_back(const Model& m, void* rec, const Rows& rows) {
  if (rows.empty()) return fail(not_found_error());
  const auto pos = m.positions(rows);
  return m.read(rec, rows, 0, pos);
}

bool listed(std::span<const std::string_view> names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Columns and values of an insert, with defaults and time stamps applied.
void insert_values(const Model& m, void* rec, const InsertOptions& opt, std::string& cols,
                   std::string& vals, std::vector<Param>& params, std::vector<bool>* included = nullptr) {
  if (included) included->assign(m.columns.size(), false);
  const Time now = Time::now();
  for (const ColumnInfo& c : m.columns) {
    if (c.set_time && (c.has(colflag::kCreatedTime) || c.has(colflag::kUpdatedTime)) &&
        c.is_zero(rec))
      c.set_time(rec, now);
    const bool zero = c.is_zero(rec);
    if (c.has(colflag::kPrimaryKey) && !c.has(colflag::kNaturalKey) && zero) continue;
    if (zero && !c.default_expr.empty() && !listed(opt.as_given, c.name)) continue;
    if (!params.empty()) {
      cols.push_back(',');
      vals.push_back(',');
    }
    append_ident(cols, c.name);
    params.push_back(c.param(rec));
    append_placeholder(vals, params.size());
    if (included) (*included)[size_t(&c - m.columns.data())] = true;
  }
}

}  // namespace

std::string ColumnInfo::sql_type() const {
  switch (type) {
    case SqlType::kBigSerial:
      return "bigserial";
    case SqlType::kBigInt:
      return "bigint";
    case SqlType::kDecimal:
      return "decimal";
    case SqlType::kBoolean:
      return "boolean";
    case SqlType::kText:
      return "text";
    case SqlType::kVarchar:
      return "varchar(" + std::to_string(size) + ")";
    case SqlType::kTimestampTz:
      return "timestamptz";
    case SqlType::kJsonb:
      return "jsonb";
    case SqlType::kImplied:
      break;
  }
  return "text";
}

Param ColumnInfo::param(const void* rec) const { return column_param(*this, to_param(rec)); }

const ColumnInfo* Model::find(std::string_view column) const {
  int i = index_of(column);
  return i < 0 ? nullptr : &columns[size_t(i)];
}

int Model::index_of(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == column) return int(i);
  return -1;
}

std::vector<int> Model::positions(const Rows& rows) const {
  std::vector<int> pos(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) pos[i] = rows.column(columns[i].name);
  return pos;
}

Status Model::read(void* rec, const Rows& rows, int row, std::span<const int> pos) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (pos[i] < 0) continue;
    if (auto s = columns[i].from_cell(rec, rows, row, pos[i]); !s)
      return fail(s.error().wrap(table));
  }
  return {};
}

// --- Query ----------------------------------------------------------------

Query& Query::where(Sql fragment, std::initializer_list<Param> params) {
  return where(fragment, std::span<const Param>(params.begin(), params.size()));
}
Query& Query::where(Sql fragment, std::span<const Param> params) {
  terms_.push_back({Term::kFragment, fragment.text, {}, {params.begin(), params.end()}});
  return *this;
}
Query& Query::where_eq(std::string_view column, Param value) {
  terms_.push_back({Term::kEq, {}, std::string(column), {std::move(value)}});
  return *this;
}
Query& Query::where_in(std::string_view column, const std::vector<int64_t>& values) {
  terms_.push_back({Term::kIn, {}, std::string(column), {Param(values)}});
  return *this;
}
Query& Query::where_in(std::string_view column, const std::vector<std::string>& values) {
  terms_.push_back({Term::kIn, {}, std::string(column), {Param(values)}});
  return *this;
}
Query& Query::order(Sql fragment) {
  orders_.push_back({fragment.text, {}, false});
  return *this;
}
Query& Query::order_by(std::string_view column, bool descending) {
  orders_.push_back({{}, std::string(column), descending});
  return *this;
}
Query& Query::limit(int64_t n) {
  limit_ = n;
  return *this;
}
Query& Query::offset(int64_t n) {
  offset_ = n;
  return *this;
}

// --- building models ------------------------------------------------------

namespace detail {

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
    const Column* d = decl_for(def, md.name);
    if (!md.scalar) {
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
    c.default_expr = d ? std::string(d->default_expr) : std::string();
    c.to_param = md.to_param;
    c.is_zero = md.is_zero;
    c.from_cell = md.from_cell;
    c.set_time = md.set_time;
    if (md.kind == Kind::kTime) {
      if (c.name == "created_at") c.flags |= colflag::kCreatedTime;
      if (c.name == "updated_at") c.flags |= colflag::kUpdatedTime;
    }
    if (c.type == SqlType::kVarchar && c.size <= 0)
      bad_declaration(type_name, "varchar column \"" + c.name + "\" needs a size");
    if (c.has(colflag::kPrimaryKey)) {
      if (m.pk >= 0) bad_declaration(type_name, "two primary keys");
      m.pk = int(m.columns.size());
    }
    if (c.has(colflag::kIndex) || c.has(colflag::kUniqueIndex)) {
      std::string name = d && !d->index_name.empty() ? std::string(d->index_name)
                                                     : "idx_" + m.table + "_" + c.name;
      m.indexes.push_back({std::move(name), {c.name}, c.has(colflag::kUniqueIndex)});
    }
    m.columns.push_back(std::move(c));
  }
  if (m.pk < 0) bad_declaration(type_name, "no primary key");
  for (const Index& ix : def.indexes) {
    IndexInfo info{std::string(ix.name), {}, ix.unique};
    size_t start = 0;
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
    if (i) m.select_list.push_back(',');
    append_ident(m.select_list, m.columns[i].name);
  }
  return m;
}

std::vector<json::Field> build_json_fields(std::string_view type_name, const TableDef& def,
                                           std::span<const MemberDesc> members) {
  check_decls(type_name, def, members);
  std::vector<json::Field> out;
  for (const MemberDesc& md : members) {
    const Column* d = decl_for(def, md.name);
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

Query by_key(const Model& m, Param key) {
  Query q;
  q.where_eq(m.primary().name, std::move(key));
  return q;
}

Query by_id(const Model& m, const void* rec) { return by_key(m, m.primary().to_param(rec)); }

Result<Rows> select(Executor& ex, const Model& m, const Query& q) {
  std::string sql = "SELECT " + m.select_list + " FROM ";
  append_ident(sql, m.table);
  std::vector<Param> params;
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  if (auto s = append_tail(sql, m, q, params); !s) return fail(s.error());
  return ex.exec(sql, params);
}

Result<int64_t> count(Executor& ex, const Model& m, const Query& q) {
  std::string sql = "SELECT count(*) FROM ";
  append_ident(sql, m.table);
  std::vector<Param> params;
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->get<int64_t>(0, 0);
}

Status insert(Executor& ex, const Model& m, void* rec, const InsertOptions& opt) {
  for (auto name : opt.as_given)
    if (!m.find(name)) return fail("unknown column \"" + std::string(name) + "\" of table " + m.table);
  std::string cols, vals;
  std::vector<Param> params;
  insert_values(m, rec, opt, cols, vals, params);
  std::string sql = "INSERT INTO ";
  append_ident(sql, m.table);
  if (params.empty())
    sql.append(" DEFAULT VALUES");
  else
    sql.append(" (").append(cols).append(") VALUES (").append(vals).append(")");
  sql.append(" RETURNING ").append(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return read_back(m, rec, *rows);
}

Status save(Executor& ex, const Model& m, void* rec) {
  const ColumnInfo& pk = m.primary();
  if (pk.is_zero(rec) && !pk.has(colflag::kNaturalKey)) return insert(ex, m, rec, {});
  const Time now = Time::now();
  std::string sql = "UPDATE ";
  append_ident(sql, m.table);
  sql.append(" SET ");
  std::vector<Param> params;
  for (const ColumnInfo& c : m.columns) {
    if (&c == &pk) continue;
    if (c.has(colflag::kUpdatedTime) && c.set_time) c.set_time(rec, now);
    if (!params.empty()) sql.push_back(',');
    append_ident(sql, c.name);
    params.push_back(c.param(rec));
    sql.append(" = ");
    append_placeholder(sql, params.size());
  }
  sql.append(" WHERE ");
  append_ident(sql, pk.name);
  params.push_back(pk.to_param(rec));
  sql.append(" = ");
  append_placeholder(sql, params.size());
  sql.append(" RETURNING ").append(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  if (rows->empty()) {
    // No row with this key yet: store the record whole.
    InsertOptions all;
    for (const ColumnInfo& c : m.columns) all.as_given.push_back(c.name);
    return insert(ex, m, rec, all);
  }
  return read_back(m, rec, *rows);
}

Result<int64_t> update(Executor& ex, const Model& m, const Query& q, std::span<const Set> sets) {
  if (q.terms().empty()) return fail("update of " + m.table + " without a condition");
  if (sets.empty()) return int64_t(0);
  std::string sql = "UPDATE ";
  append_ident(sql, m.table);
  sql.append(" SET ");
  std::vector<Param> params;
  auto assign = [&](const ColumnInfo& c, Param v) {
    if (!params.empty()) sql.push_back(',');
    append_ident(sql, c.name);
    params.push_back(column_param(c, std::move(v)));
    sql.append(" = ");
    append_placeholder(sql, params.size());
  };
  bool touched = false;
  for (const Set& s : sets) {
    Error err;
    const ColumnInfo* c = column_or_fail(m, s.column, err);
    if (!c) return fail(err);
    touched = touched || c->has(colflag::kUpdatedTime);
    assign(*c, s.value);
  }
  if (!touched)
    for (const ColumnInfo& c : m.columns)
      if (c.has(colflag::kUpdatedTime)) assign(c, Param(Time::now()));
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->affected();
}

Result<int64_t> remove(Executor& ex, const Model& m, const Query& q) {
  if (q.terms().empty()) return fail("delete from " + m.table + " without a condition");
  std::string sql = "DELETE FROM ";
  append_ident(sql, m.table);
  std::vector<Param> params;
  if (auto s = append_where(sql, m, q, params); !s) return fail(s.error());
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return rows->affected();
}

Status upsert(Executor& ex, const Model& m, void* rec, const UpsertOptions& opt) {
  if (opt.conflict.empty()) return fail("upsert into " + m.table + " without a conflict key");
  std::string cols, vals;
  std::vector<Param> params;
  std::vector<bool> included;
  insert_values(m, rec, {}, cols, vals, params, &included);
  std::string sql = "INSERT INTO ";
  append_ident(sql, m.table);
  sql.append(" (").append(cols).append(") VALUES (").append(vals).append(") ON CONFLICT (");
  for (size_t i = 0; i < opt.conflict.size(); ++i) {
    Error err;
    const ColumnInfo* c = column_or_fail(m, opt.conflict[i], err);
    if (!c) return fail(err);
    if (i) sql.push_back(',');
    append_ident(sql, c->name);
  }
  sql.append(") DO UPDATE SET ");
  bool any = false;
  auto assign = [&](const ColumnInfo& c) {
    if (any) sql.push_back(',');
    any = true;
    append_ident(sql, c.name);
    sql.append(" = EXCLUDED.");
    append_ident(sql, c.name);
  };
  if (opt.update.empty()) {
    for (size_t i = 0; i < m.columns.size(); ++i) {
      const ColumnInfo& c = m.columns[i];
      if (!included[i] || c.has(colflag::kPrimaryKey) || c.has(colflag::kCreatedTime) ||
          listed(opt.conflict, c.name))
        continue;  // a column left to its default keeps the stored value
      assign(c);
    }
  } else {
    for (auto name : opt.update) {
      Error err;
      const ColumnInfo* c = column_or_fail(m, name, err);
      if (!c) return fail(err);
      assign(*c);
    }
  }
  if (!any) {
    // Nothing to change: touch the key so that RETURNING gives the row.
    const ColumnInfo* c = m.find(opt.conflict.front());
    assign(*c);
  }
  sql.append(" RETURNING ").append(m.select_list);
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return read_back(m, rec, *rows);
}

}  // namespace core
}  // namespace zorvik::db
