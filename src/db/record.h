#pragma once
// The record mapping: a described struct plus its column table (table.h)
// become a Model, and the operations below read and write records through
// it. Every value travels as a parameter; column names come from the model
// and SQL fragments only from string constants (Sql is consteval).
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

// SQL text that is a constant of the program, never built at run time.
struct Sql {
  consteval Sql(const char* s) : text(s) {}
  consteval Sql(std::string_view s) : text(s) {}
  std::string_view text;
};

enum class Kind : unsigned char { kUInt, kInt, kFloat, kBool, kString, kTime };

struct ColumnInfo {
  std::string name;
  Kind kind = Kind::kString;
  bool optional = false;  // std::optional member: NULL when empty
  SqlType type = SqlType::kText;
  int size = 0;
  unsigned flags = 0;
  std::string default_expr;

  Param (*to_param)(const void* rec) = nullptr;
  bool (*is_zero)(const void* rec) = nullptr;
  Status (*from_cell)(void* rec, const Rows& rows, int row, int col) = nullptr;
  void (*set_time)(void* rec, Time t) = nullptr;  // time columns only

  bool has(unsigned f) const { return (flags & f) == f; }
  bool not_null() const { return has(colflag::kNotNull) || has(colflag::kPrimaryKey); }
  // "bigint", "varchar(64)", "timestamptz" …
  std::string sql_type() const;
  // The value of rec for this column as a statement parameter (NULL for an
  // empty optional and for 0 in a reference column).
  Param param(const void* rec) const;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Model {
  std::string type_name;  // "models.User", for error texts
  std::string table;
  std::vector<ColumnInfo> columns;  // stored columns, table order
  std::vector<IndexInfo> indexes;
  int pk = -1;
  std::string select_list;  // "users"."id", … in column order

  const ColumnInfo* find(std::string_view column) const;
  int index_of(std::string_view column) const;
  const ColumnInfo& primary() const { return columns[size_t(pk)]; }
  // Fills rec from row `row` of rows; columns absent from the result are
  // left as they are. The column positions are looked up once per result.
  std::vector<int> positions(const Rows& rows) const;
  Status read(void* rec, const Rows& rows, int row, std::span<const int> positions) const;
};

// --- conditions ---------------------------------------------------------

class Query {
 public:
  // A fragment with '?' placeholders for params, joined with AND.
  Query& where(Sql fragment, std::initializer_list<Param> params = {});
  Query& where(Sql fragment, std::span<const Param> params);
  // column = value, the column checked against the model when run.
  Query& where_eq(std::string_view column, Param value);
  // column = ANY(values)
  Query& where_in(std::string_view column, const std::vector<int64_t>& values);
  Query& where_in(std::string_view column, const std::vector<std::string>& values);
  Query& order(Sql fragment);
  // Order by a column of the model (for whitelisted user choices).
  Query& order_by(std::string_view column, bool descending = false);
  Query& limit(int64_t n);
  Query& offset(int64_t n);

  struct Term {
    enum Kind { kFragment, kEq, kIn } kind;
    std::string_view fragment;
    std::string column;
    std::vector<Param> params;
  };
  struct Order {
    std::string_view fragment;
    std::string column;
    bool descending = false;
  };
  const std::vector<Term>& terms() const { return terms_; }
  const std::vector<Order>& orders() const { return orders_; }
  std::optional<int64_t> limit_value() const { return limit_; }
  std::optional<int64_t> offset_value() const { return offset_; }

 private:
  std::vector<Term> terms_;
  std::vector<Order> orders_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
};

// One column assignment of an update.
struct Set {
  std::string_view column;
  Param value;
};

struct InsertOptions {
  // Columns stored as given even when they hold the zero value (false, 0,
  // ""), instead of taking the column default.
  std::vector<std::string_view> as_given;
};

struct UpsertOptions {
  std::vector<std::string_view> conflict;  // the unique key
  std::vector<std::string_view> update;    // empty: every other column
};

// --- the non-template core (record.cpp) -----------------------------------

namespace core {
// Each fills out (a record of the model's type) or appends to a list through
// the callbacks; SQL is built from the model alone.
Result<Rows> select(Executor& ex, const Model& m, const Query& q);
Result<int64_t> count(Executor& ex, const Model& m, const Query& q);
Status insert(Executor& ex, const Model& m, void* rec, const InsertOptions& opt);
Status save(Executor& ex, const Model& m, void* rec);
Result<int64_t> update(Executor& ex, const Model& m, const Query& q, std::span<const Set> sets);
Result<int64_t> remove(Executor& ex, const Model& m, const Query& q);
Status upsert(Executor& ex, const Model& m, void* rec, const UpsertOptions& opt);
Query by_id(const Model& m, const void* rec);
Query by_key(const Model& m, Param key);
}  // namespace core

// --- building the model of T --------------------------------------------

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
constexpr bool kScalar = std::integral<V> || std::floating_point<V> ||
                         std::same_as<V, std::string> || std::same_as<V, Time> ||
                         std::same_as<V, json::Raw>;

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

// The model of T, built once.
template <class T>
const Model& model() {
  static const Model m = [] {
    const auto members = detail::members_of<T>();
    return detail::build_model(zorvik_db_type_name(static_cast<const T*>(nullptr)),
                               zorvik_db_table(static_cast<const T*>(nullptr)), members);
  }();
  return m;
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
// name; columns the result lacks keep their zero value.
template <class T>
Result<std::vector<T>> scan(const Rows& rows) {
  const Model& m = model<T>();
  const auto pos = m.positions(rows);
  std::vector<T> out(size_t(rows.size()));
  for (int i = 0; i < rows.size(); ++i)
    if (auto s = m.read(&out[size_t(i)], rows, i, pos); !s) return fail(s.error());
  return out;
}

template <class T>
Result<std::vector<T>> query(Executor& ex, Sql sql, std::initializer_list<Param> params = {}) {
  auto rows = ex.exec(sql.text, params);
  if (!rows) return fail(rows.error());
  return scan<T>(*rows);
}

template <class T>
Result<std::vector<T>> list(Executor& ex, const Query& q = {}) {
  auto rows = core::select(ex, model<T>(), q);
  if (!rows) return fail(rows.error());
  return scan<T>(*rows);
}

// The first row of q ordered by the primary key (unless q orders itself).
template <class T>
Result<T> first(Executor& ex, Query q = {}) {
  if (q.orders().empty()) q.order_by(model<T>().primary().name);
  q.limit(1);
  auto v = list<T>(ex, q);
  if (!v) return fail(v.error());
  if (v->empty()) return fail(not_found_error());
  return std::move(v->front());
}

template <class T>
Result<T> find(Executor& ex, Param id) {
  return first<T>(ex, core::by_key(model<T>(), std::move(id)));
}

template <class T>
Result<int64_t> count(Executor& ex, const Query& q = {}) {
  return core::count(ex, model<T>(), q);
}

// Inserts rec and reads the stored row back into it (generated id,
// defaults, times).
template <class T>
Status insert(Executor& ex, T& rec, const InsertOptions& opt = {}) {
  return core::insert(ex, model<T>(), &rec, opt);
}

// Writes every column of rec by its primary key (zero values included);
// a record without a key is inserted.
template <class T>
Status save(Executor& ex, T& rec) {
  return core::save(ex, model<T>(), &rec);
}

// Updates the named columns of the rows matching q; returns the count.
template <class T>
Result<int64_t> update(Executor& ex, const Query& q, std::initializer_list<Set> sets) {
  return core::update(ex, model<T>(), q, std::span<const Set>(sets.begin(), sets.size()));
}
template <class T>
Result<int64_t> update(Executor& ex, const Query& q, std::span<const Set> sets) {
  return core::update(ex, model<T>(), q, sets);
}
template <class T>
Result<int64_t> update_id(Executor& ex, Param id, std::initializer_list<Set> sets) {
  return update<T>(ex, core::by_key(model<T>(), std::move(id)), sets);
}

template <class T>
Result<int64_t> remove(Executor& ex, const Query& q) {
  return core::remove(ex, model<T>(), q);
}
template <class T>
Result<int64_t> remove_id(Executor& ex, Param id) {
  return core::remove(ex, model<T>(), core::by_key(model<T>(), std::move(id)));
}

// INSERT … ON CONFLICT (opt.conflict) DO UPDATE; rec is read back.
template <class T>
Status upsert(Executor& ex, T& rec, const UpsertOptions& opt) {
  return core::upsert(ex, model<T>(), &rec, opt);
}

}  // namespace zorvik::db

// Declares the mapping functions of a record type (found by ADL).
#define ZORVIK_DB_RECORD(T)                                              \
  const ::zorvik::db::TableDef& zorvik_db_table(const T*);               \
  std::string_view zorvik_db_type_name(const T*);                        \
  std::span<const ::zorvik::json::Field> zorvik_json_fields(const T*);

#define ZORVIK_DB_TABLE_INDEXED(T, table_name, columns, indexes)                         \
  const ::zorvik::db::TableDef& zorvik_db_table(const T*) {                              \
    static const ::zorvik::db::TableDef def{table_name, columns, indexes};               \
    return def;                                                                          \
  }                                                                                      \
  std::string_view zorvik_db_type_name(const T*) { return "models." #T; }               \
  std::span<const ::zorvik::json::Field> zorvik_json_fields(const T*) {                  \
    return ::zorvik::db::json_fields_of<T>();                                            \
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
