#pragma once
// The record mapping: a described struct plus its column table (table.h)
// become a Model, and the operations below read and write records through
// it. Every value travels as a parameter; columns are named by member
// pointer and checked by the compiler, SQL fragments are string constants
// (Sql is consteval).
//
// Declaring a record (header):
//   struct User { uint64_t id = 0; std::string email; ... };
//   BOOST_DESCRIBE_STRUCT(User, (), (id, email, ...))
//   ZORVIK_DB_RECORD(User)
// and in one source file:
//   constexpr db::Column kUserColumns[] = {...};
//   ZORVIK_DB_TABLE(User, "users", kUserColumns)
//   ZORVIK_DB_TABLE_INDEXED(Site, "sites", kSiteColumns, kSiteIndexes)
//
// Using it:
//   auto u = db::first(pool, db::Query<User>().where_eq(&User::email, email));
//   db::update_id<Site>(pool, id, {{&Site::active, false}});
//   db::insert(pool, site, {.as_given = {&Site::active}});
//
// Behaviours every caller gets:
//   - NULL reads as the zero value (std::optional members see nullopt);
//   - insert leaves out every column that has a default and holds its zero
//     value, so the database default applies, unless the column is listed
//     in InsertOptions::as_given;
//   - created/updated time columns are set by insert, update and save;
//   - a reference column with a foreign key (kRef) is written NULL for 0,
//     and where_eq(col, 0) on it matches NULL as well.

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/conn.h"
#include "db/table.h"
#include "json/json.h"

namespace zorvik::db {

// "record not found", the text callers and logs have always seen.
Error not_found_error();
inline bool is_not_found(const Error& e) { return e.is(ErrorKind::kNotFound); }

enum class Kind : unsigned char { kUInt, kInt, kFloat, kBool, kString, kTime };

struct ColumnInfo {
  std::string name;
  Kind kind = Kind::kString;
  bool optional = false;  // std::optional member: NULL when empty
  SqlType type = SqlType::kText;
  int size = 0;
  unsigned flags = 0;
  Sql default_expr = "";  // empty: no default

  Param (*to_param)(const void* rec) = nullptr;
  bool (*is_zero)(const void* rec) = nullptr;
  Status (*from_cell)(void* rec, const Rows& rows, int row, int col) = nullptr;
  void (*set_time)(void* rec, Time t) = nullptr;  // time columns only

  bool has(unsigned f) const { return (flags & f) == f; }
  bool not_null() const { return has(colflag::kNotNull) || has(colflag::kPrimaryKey); }
  // "bigint", "varchar(64)", "timestamptz" …
  std::string sql_type() const;
  DynamicSql type_sql() const;
  // The value of rec for this column as a statement parameter (NULL for an
  // empty optional and for 0 in a reference column).
  Param param(const void* rec) const;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::optional<Sql> where;
};

// What a condition, an order or an option names: a member of the record by
// its place in the description, a column name that came from outside (a
// sort or filter key, checked against the model when run), or the key.
struct ColumnRef {
  enum Kind : unsigned char { kMember, kName, kPrimaryKey } kind = kPrimaryKey;
  int member = -1;
  std::string name;
};

struct Model {
  std::string type_name;  // "models.User", for error texts
  std::string table;
  std::vector<ColumnInfo> columns;  // stored columns, table order
  std::vector<IndexInfo> indexes;
  int pk = -1;
  DynamicSql select_list;  // "users"."id", … in column order
  // Per described member, in description order: its name and its column
  // (-1 for associations and members that are not stored).
  std::vector<std::string> member_names;
  std::vector<int> member_column;

  const ColumnInfo* find(std::string_view column) const;
  int index_of(std::string_view column) const;
  const ColumnInfo& primary() const { return columns[size_t(pk)]; }
  // The column that ref names, or why there is none.
  Result<const ColumnInfo*> column_of(const ColumnRef& ref) const;
  // Where each column of the model sits in rows (-1: not selected). A
  // result column that is no column of the model is an error: a misspelt
  // alias would otherwise leave its member at zero.
  Result<std::vector<int>> positions(const Rows& rows) const;
  // Fills rec from row `row`; columns absent from the result are left as
  // they are.
  Status read(void* rec, const Rows& rows, int row, std::span<const int> positions) const;
};

namespace detail {

template <class T>
struct opt_traits {
  static constexpr bool kOptional = false;
  using type = T;
};
template <class T>
struct opt_traits<std::optional<T>> {
  static constexpr bool kOptional = true;
  using type = T;
};

// json::Raw holds a jsonb column whose text is sent as JSON, not as a string.
template <class V>
constexpr bool kScalar =
    std::integral<V> || std::floating_point<V> || std::same_as<V, std::string> ||
    std::same_as<V, Time> || std::same_as<V, json::Raw>;

// Never defined: reached during constant evaluation, the compiler stops
// and names it.
void member_is_not_described_in_the_record();

template <class P, class Q>
constexpr bool same_member(P a, Q b) {
  if constexpr (std::is_same_v<P, Q>)
    return a == b;
  else
    return false;
}

template <class T, class V, template <class...> class L, class... D>
consteval int find_member(L<D...>*, V T::*m) {
  int i = 0, found = -1;
  ((same_member(D::pointer, m) ? void(found = i) : void(), ++i), ...);
  return found;
}

template <class T, class V>
consteval int member_index(V T::*m) {
  static_assert(kScalar<typename opt_traits<V>::type>,
                "this member is an association of the record, not a column");
  using Ds = boost::describe::describe_members<T, boost::describe::mod_public>;
  const int i = find_member(static_cast<Ds*>(nullptr), m);
  if (i < 0) member_is_not_described_in_the_record();
  return i;
}

}  // namespace detail

// A column of record T named by member pointer (&User::email). Checked by
// the compiler: the member must exist, belong to T, be in T's description
// and hold a scalar. Only a constant member pointer makes one.
template <class T>
class Member {
 public:
  template <class V>
  consteval Member(V T::*m) : index_(detail::member_index<T>(m)) {}
  ColumnRef ref() const { return {ColumnRef::kMember, index_, {}}; }
  int index() const { return index_; }

 private:
  int index_;
};

// --- conditions ---------------------------------------------------------

// The untyped body of a query; Query<T> is what callers build.
class QueryBase {
 public:
  struct Term {
    enum Kind { kFragment, kEq, kIn } kind;
    Sql fragment = "";
    ColumnRef column;
    std::vector<Param> params;
  };
  struct Order {
    Sql fragment = "";  // empty: by column
    ColumnRef column;
    bool descending = false;
  };
  const std::vector<Term>& terms() const { return terms_; }
  const std::vector<Order>& orders() const { return orders_; }
  // Member indexes of the columns a select reads; empty: every column.
  const std::vector<int>& selected() const { return selected_; }
  std::optional<int64_t> limit_value() const { return limit_; }
  std::optional<int64_t> offset_value() const { return offset_; }

 protected:
  void add_fragment(Sql fragment, std::span<const Param> params);
  void add_eq(ColumnRef column, Param value);
  void add_in(ColumnRef column, Param values);
  void add_order(Sql fragment);
  void add_order(ColumnRef column, bool descending);
  void set_limit(int64_t n) { limit_ = n; }
  void set_offset(int64_t n) { offset_ = n; }
  void add_selected(int member) { selected_.push_back(member); }

 private:
  std::vector<Term> terms_;
  std::vector<int> selected_;
  std::vector<Order> orders_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
};

// Conditions, order and page of a statement on T's table, joined with AND.
// Fragments number their own parameters $1, $2 … (renumbered when joined);
// '?' is left alone, so jsonb's ?, ?| and ?& work as written.
//
//   db::Query<Site>().where_eq(&Site::subscription_id, sub)
//                    .where("php_workers > $1", {n}).order_by(&Site::id, true)
template <class T>
class Query : public QueryBase {
 public:
  Query& where(Sql fragment, std::initializer_list<Param> params = {}) {
    add_fragment(fragment, std::span<const Param>(params.begin(), params.size()));
    return *this;
  }
  Query& where(Sql fragment, std::span<const Param> params) {
    add_fragment(fragment, params);
    return *this;
  }
  Query& where_eq(Member<T> column, Param value) {
    add_eq(column.ref(), std::move(value));
    return *this;
  }
  // column = ANY(values)
  Query& where_in(Member<T> column, const std::vector<int64_t>& values) {
    add_in(column.ref(), Param(values));
    return *this;
  }
  Query& where_in(Member<T> column, const std::vector<std::string>& values) {
    add_in(column.ref(), Param(values));
    return *this;
  }
  // A column whose name came from outside (a filter key): the statement
  // fails when the model has no such column.
  Query& where_eq_name(std::string_view column, Param value) {
    add_eq({ColumnRef::kName, -1, std::string(column)}, std::move(value));
    return *this;
  }
  Query& where_key(Param value) {
    add_eq({}, std::move(value));
    return *this;
  }
  Query& order(Sql fragment) {
    add_order(fragment);
    return *this;
  }
  Query& order_by(Member<T> column, bool descending = false) {
    add_order(column.ref(), descending);
    return *this;
  }
  // For a whitelisted sort key; checked against the model when run.
  Query& order_by_name(std::string_view column, bool descending = false) {
    add_order({ColumnRef::kName, -1, std::string(column)}, descending);
    return *this;
  }
  Query& limit(int64_t n) {
    set_limit(n);
    return *this;
  }
  Query& offset(int64_t n) {
    set_offset(n);
    return *this;
  }
  // A list that shows a few of a wide record's columns reads only those;
  // the record's other members keep their zero values. Counts ignore it.
  Query& only(std::initializer_list<Member<T>> columns) {
    for (const auto& c : columns) add_selected(c.index());
    return *this;
  }
};

// One column assignment of an update.
template <class T>
struct Set {
  Member<T> column;
  Param value;
};

template <class T>
struct InsertOptions {
  // Columns stored as given even when they hold the zero value (false, 0,
  // ""), instead of taking the column default.
  std::vector<Member<T>> as_given;
};

template <class T>
struct UpsertOptions {
  std::vector<Member<T>> conflict;  // the unique key
  std::vector<Member<T>> update;    // empty: every other column
};

// --- the non-template core (record.cpp) -----------------------------------

namespace core {
struct Assign {
  ColumnRef column;
  const Param* value;
};
// Member indexes of an option list.
template <class T>
std::vector<int> members(const std::vector<Member<T>>& list) {
  std::vector<int> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(m.index());
  return out;
}
// SQL is built from the model alone; records travel as void* of the
// model's type.
Result<Rows> select(Executor& ex, const Model& m, const QueryBase& q);
Status select_stream(Executor& ex, const Model& m, const QueryBase& q, const RowSink& each);
Result<int64_t> count(Executor& ex, const Model& m, const QueryBase& q);
Status insert(Executor& ex, const Model& m, void* rec, std::span<const int> as_given);
Status save(Executor& ex, const Model& m, void* rec);
Result<int64_t> update(Executor& ex, const Model& m, const QueryBase& q,
                       std::span<const Assign> sets);
Result<int64_t> remove(Executor& ex, const Model& m, const QueryBase& q);
Status upsert(Executor& ex, const Model& m, void* rec, std::span<const int> conflict,
              std::span<const int> update);
}  // namespace core

// --- building the model of T --------------------------------------------

namespace detail {

template <class V>
constexpr Kind kind_of() {
  if constexpr (std::same_as<V, bool>)
    return Kind::kBool;
  else if constexpr (std::unsigned_integral<V>)
    return Kind::kUInt;
  else if constexpr (std::integral<V>)
    return Kind::kInt;
  else if constexpr (std::floating_point<V>)
    return Kind::kFloat;
  else if constexpr (std::same_as<V, std::string> || std::same_as<V, json::Raw>)
    return Kind::kString;
  else
    return Kind::kTime;
}

template <class V>
bool zero(const V& v) {
  if constexpr (std::same_as<V, Time>)
    return v.is_zero();
  else if constexpr (std::same_as<V, std::string>)
    return v.empty();
  else if constexpr (std::same_as<V, json::Raw>)
    return v.text.empty();
  else
    return v == V{};
}

// PostgreSQL shows jsonb with blanks ({"a": 1}); answers carry it compact
// and escaped like every other JSON the program writes.
std::string compact_json(std::string_view text);

// Checks and completes the column table against the members of T; a
// mistake there stops the program at the first use of T.
struct MemberDesc {
  std::string_view name;
  bool scalar;
  Kind kind;
  bool optional;
  Param (*to_param)(const void*);
  bool (*is_zero)(const void*);
  Status (*from_cell)(void*, const Rows&, int, int);
  void (*set_time)(void*, Time);
};
Model build_model(std::string_view type_name, const TableDef& def,
                  std::span<const MemberDesc> members);
std::vector<json::Field> build_json_fields(std::string_view type_name, const TableDef& def,
                                           std::span<const MemberDesc> members);

template <class T>
std::vector<MemberDesc> members_of() {
  using Ds = boost::describe::describe_members<T, boost::describe::mod_public>;
  std::vector<MemberDesc> out;
  boost::mp11::mp_for_each<Ds>([&](auto D) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D.pointer)>;
    using Tr = opt_traits<M>;
    using V = typename Tr::type;
    MemberDesc m{};
    m.name = D.name;
    m.scalar = kScalar<V>;
    if constexpr (kScalar<V>) {
      m.kind = kind_of<V>();
      m.optional = Tr::kOptional;
      m.to_param = [](const void* p) -> Param {
        const M& v = static_cast<const T*>(p)->*decltype(D)::pointer;
        if constexpr (std::same_as<M, json::Raw>)
          return Param(v.text);
        else
          return Param(v);
      };
      m.is_zero = [](const void* p) -> bool {
        const M& v = static_cast<const T*>(p)->*decltype(D)::pointer;
        // A present optional is a value, even 0: it is stored as given.
        if constexpr (Tr::kOptional)
          return !v.has_value();
        else
          return zero(v);
      };
      m.from_cell = [](void* p, const Rows& rows, int row, int col) -> Status {
        M& out = static_cast<T*>(p)->*decltype(D)::pointer;
        if constexpr (std::same_as<M, json::Raw>) {
          out.text = compact_json(rows.text(row, col));
        } else if constexpr (std::same_as<M, std::string>) {
          // Most cells of a row: straight into the member (NULL reads "").
          out.assign(rows.cell(row, col).text);
        } else {
          auto v = rows.try_get<M>(row, col);
          if (!v) return fail(v.error());
          out = *std::move(v);
        }
        return {};
      };
      if constexpr (std::same_as<V, Time>) {
        m.set_time = [](void* p, Time t) { static_cast<T*>(p)->*decltype(D)::pointer = t; };
      }
    }
    out.push_back(m);
  });
  return out;
}

}  // namespace detail

namespace detail {
// Instantiated by ZORVIK_DB_TABLE only, in the one file of the record.
template <class T>
const Model& build_model_once() {
  static const Model m = [] {
    const auto members = detail::members_of<T>();
    return detail::build_model(zorvik_db_type_name(static_cast<const T*>(nullptr)),
                               zorvik_db_table(static_cast<const T*>(nullptr)), members);
  }();
  return m;
}
}  // namespace detail

// The model of T, built once. The mapping is instantiated in the file that
// declares T's table (ZORVIK_DB_TABLE); every other user calls into it.
template <class T>
const Model& model() {
  return zorvik_db_model(std::type_identity<T>{});
}

template <class T>
std::span<const json::Field> json_fields_of() {
  static const std::vector<json::Field> f = [] {
    const auto members = detail::members_of<T>();
    return detail::build_json_fields(zorvik_db_type_name(static_cast<const T*>(nullptr)),
                                     zorvik_db_table(static_cast<const T*>(nullptr)), members);
  }();
  return f;
}

// --- operations -----------------------------------------------------------

// Rows of a statement (raw SQL or a select) mapped into records by column
// name; columns the result lacks keep their zero value, and a result column
// that T does not have is an error.
template <class T>
Result<std::vector<T>> scan(const Rows& rows) {
  const Model& m = model<T>();
  auto pos = m.positions(rows);
  if (!pos) return fail(pos.error());
  std::vector<T> out(size_t(rows.size()));
  for (int i = 0; i < rows.size(); ++i)
    if (auto s = m.read(&out[size_t(i)], rows, i, *pos); !s) return fail(s.error());
  return out;
}

template <class T>
Result<std::vector<T>> query(Executor& ex, Sql sql, std::initializer_list<Param> params = {}) {
  auto rows = ex.exec(sql, params);
  if (!rows) return fail(rows.error());
  return scan<T>(*rows);
}

template <class T>
Result<std::vector<T>> list(Executor& ex, const Query<T>& q = {}) {
  auto rows = core::select(ex, model<T>(), q);
  if (!rows) return fail(rows.error());
  return scan<T>(*rows);
}

namespace detail {
// Rows of a streamed statement as records of T, handed to each(const T&):
// one record, filled anew for every row.
template <class T, class Each>
class RecordSink {
 public:
  explicit RecordSink(Each& each) : each_(each) {}
  Status operator()(const Rows& rows, int row) {
    const Model& m = model<T>();
    // Every row of a result has the same columns.
    if (pos_.empty()) {
      auto pos = m.positions(rows);
      if (!pos) return fail(pos.error());
      pos_ = *std::move(pos);
    }
    if (auto s = m.read(&rec_, rows, row, pos_); !s) return s;
    return each_(std::as_const(rec_));
  }

 private:
  Each& each_;
  T rec_{};
  std::vector<int> pos_;
};
}  // namespace detail

// The records of q handed to each(const T&) -> Status one at a time, as
// the server sends them (Executor::stream): memory holds one record
// whatever the result holds. The record is valid for the call only. A row
// that does not read as a T, like an error of each(), stops the statement.
template <class T, class Each>
Status stream(Executor& ex, const Query<T>& q, Each&& each) {
  detail::RecordSink<T, std::remove_reference_t<Each>> sink(each);
  return core::select_stream(ex, model<T>(), q,
                             [&sink](const Rows& rows, int row) { return sink(rows, row); });
}

// The same over a statement of its own; its columns map by name, as scan's.
template <class T, class Each>
Status stream(Executor& ex, Sql sql, std::initializer_list<Param> params, Each&& each) {
  detail::RecordSink<T, std::remove_reference_t<Each>> sink(each);
  return ex.stream(sql, params, [&sink](const Rows& rows, int row) { return sink(rows, row); });
}

// The first row of q ordered by the primary key (unless q orders itself).
template <class T>
Result<T> first(Executor& ex, Query<T> q = {}) {
  if (q.orders().empty()) q.order_by_name(model<T>().primary().name);
  q.limit(1);
  auto v = list<T>(ex, q);
  if (!v) return fail(v.error());
  if (v->empty()) return fail(not_found_error());
  return std::move(v->front());
}

template <class T>
Result<T> find(Executor& ex, Param id) {
  return first<T>(ex, Query<T>().where_key(std::move(id)));
}

template <class T>
Result<int64_t> count(Executor& ex, const Query<T>& q = {}) {
  return core::count(ex, model<T>(), q);
}

// Inserts rec and reads the stored row back into it (generated id,
// defaults, times).
template <class T>
Status insert(Executor& ex, T& rec, const InsertOptions<T>& opt = {}) {
  const auto given = core::members(opt.as_given);
  return core::insert(ex, model<T>(), &rec, given);
}

// Writes every column of rec by its primary key (zero values included);
// a record without a key is inserted.
template <class T>
Status save(Executor& ex, T& rec) {
  return core::save(ex, model<T>(), &rec);
}

// Updates the named columns of the rows matching q; returns the count.
template <class T>
Result<int64_t> update(Executor& ex, const Query<T>& q, std::span<const Set<T>> sets) {
  std::vector<core::Assign> a;
  a.reserve(sets.size());
  for (const auto& s : sets) a.push_back({s.column.ref(), &s.value});
  return core::update(ex, model<T>(), q, a);
}
template <class T>
Result<int64_t> update(Executor& ex, const Query<T>& q, std::initializer_list<Set<T>> sets) {
  return update<T>(ex, q, std::span<const Set<T>>(sets.begin(), sets.size()));
}
template <class T>
Result<int64_t> update_id(Executor& ex, Param id, std::initializer_list<Set<T>> sets) {
  return update<T>(ex, Query<T>().where_key(std::move(id)), sets);
}

template <class T>
Result<int64_t> remove(Executor& ex, const Query<T>& q) {
  return core::remove(ex, model<T>(), q);
}
template <class T>
Result<int64_t> remove_id(Executor& ex, Param id) {
  return core::remove(ex, model<T>(), Query<T>().where_key(std::move(id)));
}

// INSERT … ON CONFLICT (opt.conflict) DO UPDATE; rec is read back.
template <class T>
Status upsert(Executor& ex, T& rec, const UpsertOptions<T>& opt) {
  const auto conflict = core::members(opt.conflict);
  const auto update = core::members(opt.update);
  return core::upsert(ex, model<T>(), &rec, conflict, update);
}

}  // namespace zorvik::db

// Declares the mapping functions of a record type (found by ADL). The
// model and the JSON writer are defined by ZORVIK_DB_TABLE, so that their
// templates are instantiated once per record, not in every user.
#define ZORVIK_DB_RECORD(T)                                                            \
  const ::zorvik::db::TableDef& zorvik_db_table(const T*);                             \
  std::string_view zorvik_db_type_name(const T*);                                      \
  std::span<const ::zorvik::json::Field> zorvik_json_fields(const T*);                 \
  const ::zorvik::db::Model& zorvik_db_model(std::type_identity<T>);                   \
  void zorvik_json_write_struct(::zorvik::json::Writer&, const T&, std::type_identity<T>);

#define ZORVIK_DB_TABLE_INDEXED(T, table_name, columns, indexes)                         \
  const ::zorvik::db::TableDef& zorvik_db_table(const T*) {                              \
    static const ::zorvik::db::TableDef def{table_name, columns, indexes};               \
    return def;                                                                          \
  }                                                                                      \
  std::string_view zorvik_db_type_name(const T*) { return "models." #T; }               \
  std::span<const ::zorvik::json::Field> zorvik_json_fields(const T*) {                  \
    return ::zorvik::db::json_fields_of<T>();                                            \
  }                                                                                      \
  const ::zorvik::db::Model& zorvik_db_model(std::type_identity<T>) {                    \
    return ::zorvik::db::detail::build_model_once<T>();                                  \
  }                                                                                      \
  void zorvik_json_write_struct(::zorvik::json::Writer& w, const T& v,                   \
                                std::type_identity<T>) {                                 \
    ::zorvik::json::detail::write_struct(w, v);                                          \
  }

#define ZORVIK_DB_TABLE(T, table_name, columns) \
  ZORVIK_DB_TABLE_INDEXED(T, table_name, columns, std::span<const ::zorvik::db::Index>{})

// BOOST_DESCRIBE_STRUCT for records wider than its limit of 52 members: the
// member list comes in two parenthesised halves.
//   ZORVIK_DESCRIBE_WIDE_STRUCT(Site, (id, ..., nginx_directives), (perf_..., updated_at))
#define ZORVIK_PP_UNPACK(...) __VA_ARGS__
#define ZORVIK_DESCRIBE_WIDE_STRUCT(T, first, second)                                              \
  BOOST_DESCRIBE_BASES(T)                                                                          \
  inline auto boost_public_member_descriptor_fn(T**) {                                             \
    return boost::describe::detail::member_descriptor_fn_impl<boost::describe::mod_public>(        \
        0 BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_MEMBER_IMPL, T, ZORVIK_PP_UNPACK first)         \
            BOOST_DESCRIBE_PP_FOR_EACH(BOOST_DESCRIBE_MEMBER_IMPL, T, ZORVIK_PP_UNPACK second));   \
  }                                                                                                \
  BOOST_DESCRIBE_PROTECTED_MEMBERS(T)                                                              \
  BOOST_DESCRIBE_PRIVATE_MEMBERS(T)
