/*
 * Writes C++ values as JSON and fills them from a parsed body, choosing the form of each type at
 * compile time. Both directions share one table per described record, built at first use:
 * write_struct walks it in member order, read_struct looks body keys up in it, and check_required
 * tests its flags. bind() passes a fresh target to bind_into, which hands bind_body a callback;
 * once the body is parsed, this runs read() over the tree and then check_required. BindCtx travels
 * along with the key path, the error text and the lists that the body set.
 */
#pragma once
// Templates of json.h: the walk over described records, containers and
// optionals. Boost.JSON stays behind the functions of namespace detail
// (json/bind.cpp), so this header needs only its forward declarations.

#include <algorithm>
#include <array>
#include <boost/mp11/algorithm.hpp>
#include <limits>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace zorvik::json {
namespace detail {

template <class>
inline constexpr bool kDependentFalse = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Written as arrays; only std::vector is read.
template <class T>
struct is_list : is_vector<T> {};
template <class T, size_t N>
struct is_list<std::array<T, N>> : std::true_type {};
template <class T, size_t N>
struct is_list<std::span<T, N>> : std::true_type {};

template <class K>
inline constexpr bool kStringKey =
    std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;

template <class T>
struct is_string_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_string_map<std::map<K, V, C, A>> : std::bool_constant<kStringKey<K>> {};
template <class K, class V, class H, class E, class A>
struct is_string_map<std::unordered_map<K, V, H, E, A>> : std::bool_constant<kStringKey<K>> {};

// A map whose own order is already the byte order of its keys.
template <class T>
struct is_bytewise_sorted : std::false_type {};
// std::less on these keys compares bytes as unsigned, the order the output needs. A map with
// another comparator, such as std::greater, is sorted by write_map instead.
template <class K, class V, class A>
struct is_bytewise_sorted<std::map<K, V, std::less<K>, A>> : std::true_type {};
template <class K, class V, class A>
struct is_bytewise_sorted<std::map<K, V, std::less<>, A>> : std::true_type {};

template <class T>
inline constexpr bool kDescribed = boost::describe::has_describe_members<T>::value;

template <class T>
inline constexpr bool kBoostValue = std::is_same_v<T, boost::json::value>;
template <class T>
inline constexpr bool kBoostContainer =
    std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array> ||
    std::is_same_v<T, boost::json::string>;

// The public members of T, those of its bases first. A member's position in this list is also its
// index in member_table, so the code that walks or indexes the table has to use this same list.
template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public |
                                                            boost::describe::mod_inherited>;

template <class P>
struct member_class;
template <class M, class C>
struct member_class<M C::*> {
  using type = C;
};
template <class D>
using class_of = typename member_class<std::remove_cv_t<decltype(D::pointer)>>::type;

template <class T>
concept HasWriteHook = requires(Writer& w, const T& v) {
  zorvik_json_write(w, v);
};
// One type_identity doesn't convert to another, so a function made for a base can't be chosen for
// a derived record, whose added members it would leave out.
template <class T>
concept HasStructWriter = requires(Writer& w, const T& v) {
  zorvik_json_write_struct(w, v, std::type_identity<T>{});
};
template <class T>
concept HasReadHook = requires(const boost::json::value& j, T& v) {
  { zorvik_json_read(j, v) } -> std::same_as<Status>;
};

template <class T>
std::span<const Field> fields_of() {
  // Finds the table through the pointer's type, so no object is needed. A derived record without a
  // function of its own gets its base's, since the pointer converts; a type with none gets an
  // empty span.
  if constexpr (requires { zorvik_json_fields(static_cast<const T*>(nullptr)); })
    return std::span<const Field>(zorvik_json_fields(static_cast<const T*>(nullptr)));
  else
    return {};
}

struct MemberInfo {
  // A view kept for the life of the program, so the text behind it has to be static, as string
  // literals are.
  std::string_view key;
  unsigned flags = kNone;
  std::string quoted;  // "key": as it is written
};

const Field* find_field(std::span<const Field> fields, std::string_view member);
void init_member(MemberInfo& m, std::string_view member, const Field* f);
// Stops the program when a field table names a member that the record
// lacks: a typo there would otherwise change answers silently.
void check_fields(std::span<const Field> fields, std::span<const char* const> members,
                  const char* record_type);
// Index of the member that a body key selects, or -1.
int find_member(std::span<const MemberInfo> members, std::string_view key);

template <class T>
auto make_member_table() {
  using L = members_of<T>;
  constexpr size_t n = boost::mp11::mp_size<L>::value;
  std::array<MemberInfo, n> table{};
  std::array<const char*, n> names{};
  const auto own = fields_of<T>();
  size_t i = 0;
  boost::mp11::mp_for_each<L>([&](auto d) {
    using D = decltype(d);
    const Field* f = find_field(own, D::name);
    // T's own table wins, and the declaring base is asked only when it is silent. A derived record
    // can thus rename or flag an inherited member without touching the base.
    if constexpr (!std::is_same_v<class_of<D>, T>)
      if (f == nullptr) f = find_field(fields_of<class_of<D>>(), D::name);
    init_member(table[i], D::name, f);
    names[i] = D::name;
    ++i;
  });
  // Only T's own entries are checked here, against inherited names too; a base's entries are
  // checked when the base's own table is built.
  check_fields(own, names, typeid(T).name());
  return table;
}

template <class T>
const auto& member_table() {
  // Built on first use, once even when threads race for it, as the language ensures for local
  // statics. Views of its keys stay valid while requests are bound, and BindCtx::path relies on
  // that.
  static const auto table = make_member_table<T>();
  return table;
}

struct WriterAccess {
  // quoted already holds the quotes and the colon. separate() sets comma_, so it has to be cleared
  // again, or the value would come out as {"a":,1}.
  static void quoted_key(Writer& w, std::string_view quoted) {
    w.separate();
    w.out_.append(quoted);
    w.comma_ = false;
  }
};

bool is_null(const boost::json::value& v);
bool is_empty(const boost::json::object& v);
bool is_empty(const boost::json::array& v);
bool is_empty(const boost::json::string& v);

// The emptiness of omit_empty.
template <class T>
bool is_empty(const T& v) {
  // Only the outer layer counts: an optional holding 0 isn't empty, and a boost::json::value
  // holding [] isn't either, as only null is. has_value() uses the same test, so a change here
  // alters binding as well as output.
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, Time>)
    return v.is_zero();
  else if constexpr (std::is_same_v<T, Raw>)
    return v.text.empty();
  else if constexpr (kBoostValue<T>)
    return is_null(v);
  else if constexpr (is_optional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_pointer_v<T>)
    return v == nullptr;
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;  // records are never empty
}

template <class T>
void write_struct(Writer& w, const T& v) {
  const auto& table = member_table<T>();
  w.begin_object();
  size_t i = 0;
  boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
    // i advances before the early returns; otherwise a skipped member would shift the flags and
    // keys of those after it.
    const MemberInfo& m = table[i++];
    if (m.flags & kNeverSent) return;
    const auto& x = v.*decltype(d)::pointer;
    if ((m.flags & kOmitEmpty) && detail::is_empty(x)) return;
    WriterAccess::quoted_key(w, m.quoted);
    json::write(w, x);
  });
  w.end_object();
}

template <class M>
void write_map(Writer& w, const M& m) {
  w.begin_object();
  if constexpr (is_bytewise_sorted<M>::value) {
    for (const auto& [k, v] : m) {
      w.key(k);
      json::write(w, v);
    }
  } else {
    // Sorts pointers, so neither keys nor values are copied. The order is by bytes, not letters:
    // "Z" (0x5A) comes before "a" (0x61).
    std::vector<const typename M::value_type*> items;
    items.reserve(m.size());
    for (const auto& item : m) items.push_back(&item);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) {
      return std::string_view(a->first) < std::string_view(b->first);
    });
    for (const auto* item : items) {
      w.key(item->first);
      json::write(w, item->second);
    }
  }
  w.end_object();
}

}  // namespace detail

template <class T>
void write(Writer& w, const T& v) {
  // The first branch that fits wins, so the order is part of the rules. A hook precedes the
  // built-in forms and can replace them; bool precedes the integers, which would write true as 1.
  if constexpr (detail::HasWriteHook<T>)
    zorvik_json_write(w, v);
  else if constexpr (std::is_same_v<T, bool>)
    w.boolean(v);
  else if constexpr (std::is_enum_v<T>)
    json::write(w, std::to_underlying(v));
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    w.int64(v);
  else if constexpr (std::is_integral_v<T>)
    w.uint64(v);
  else if constexpr (std::is_same_v<T, float>)
    w.float32(v);
  else if constexpr (std::is_floating_point_v<T>)
    w.float64(double(v));
  else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>)
    w.null();
  else if constexpr (std::is_same_v<T, Time>)
    w.time(v);
  else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty())
      w.null();  // as Go writes a nil RawMessage
    else
      w.raw(v.text);
  } else if constexpr (detail::kBoostValue<T> || detail::kBoostContainer<T>)
    w.value(v);
  else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    // A std::string_view can't be made from a null pointer, so C strings are taken before the
    // general string branch.
    if (v == nullptr)
      w.null();
    else
      w.string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    w.string(std::string_view(v));
  else if constexpr (detail::is_optional<T>::value) {
    if (v)
      json::write(w, *v);
    else
      w.null();
  } else if constexpr (detail::is_string_map<T>::value)
    detail::write_map(w, v);
  else if constexpr (detail::HasStructWriter<T>)
    zorvik_json_write_struct(w, v, std::type_identity<T>{});
  else if constexpr (detail::kDescribed<T>)
    detail::write_struct(w, v);
  else if constexpr (detail::is_list<T>::value) {
    w.begin_array();
    for (const auto& e : v) json::write(w, e);
    w.end_array();
  } else
    static_assert(detail::kDependentFalse<T>,
                  "zorvik::json::write: no JSON form for this type (describe it, or give it "
                  "zorvik_json_write)");
}

// --- binding ------------------------------------------------------------------

namespace detail {

enum class Kind : unsigned char { null, boolean, int64, uint64, float64, string, array, object };

struct BindCtx {
  // Holds no list indexes or map keys: an error in the third element of servers reads
  // "servers.port".
  std::vector<std::string_view> path;  // member keys down to the value being read
  std::string error;
  // Lists and maps that the body gave a non-null value, so that "required"
  // can tell [] from absent. Only members of records reached without passing
  // through a list or map are checked, and those live in the caller's target,
  // so their addresses hold still while the bind runs.
  std::vector<const void*> set_lists;
};

Kind kind(const boost::json::value& v);
size_t size(const boost::json::value& v);  // of an array or object
const boost::json::value& element(const boost::json::value& v, size_t i);
std::string_view key_at(const boost::json::value& v, size_t i);
const boost::json::value& value_at(const boost::json::value& v, size_t i);

// Each returns false with c.error set; none of them sees null.
bool fail_kind(BindCtx& c, const boost::json::value& v, std::string_view type);
bool fail_custom(BindCtx& c, const Error& e);
bool read_bool(const boost::json::value& v, bool& out, BindCtx& c);
bool read_signed(const boost::json::value& v, int64_t lo, int64_t hi, int64_t& out, BindCtx& c,
                 std::string_view type);
bool read_unsigned(const boost::json::value& v, uint64_t hi, uint64_t& out, BindCtx& c,
                   std::string_view type);
bool read_float(const boost::json::value& v, bool single, double& out, BindCtx& c);
bool read_string(const boost::json::value& v, std::string& out, BindCtx& c);
bool read_time(const boost::json::value& v, Time& out, BindCtx& c);
bool read_raw(const boost::json::value& v, Raw& out);
// These also take null (and empty the target).
void read_any(const boost::json::value& v, boost::json::value& out);
bool read_any(const boost::json::value& v, boost::json::object& out, BindCtx& c);
bool read_any(const boost::json::value& v, boost::json::array& out, BindCtx& c);
bool read_any(const boost::json::value& v, boost::json::string& out, BindCtx& c);
// A map key with invalid UTF-8 replaced.
void read_key(std::string_view key, std::string& out);

void mark_set(BindCtx& c, const void* list, bool set);
bool is_set(const BindCtx& c, const void* list);
void add_required_error(std::string& errors, const BindCtx& c);

using RootFn = bool (*)(const boost::json::value& root, void* target, BindCtx& c);
Status bind_body(std::string_view body, PresentKeys* present, RootFn fn, void* target);

// The name used in error texts. Wrappers unfold: std::vector<std::optional<int32_t>> gives
// "[]int32", and an enum goes by its underlying type.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_enum_v<T>)
    return type_name<std::underlying_type_t<T>>();
  else if constexpr (std::is_integral_v<T>)
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_same_v<T, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<T>)
    return "float64";
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, boost::json::string>)
    return "string";
  else if constexpr (std::is_same_v<T, Time>)
    return "time.Time";
  else if constexpr (is_optional<T>::value)
    return type_name<typename T::value_type>();
  else if constexpr (is_vector<T>::value)
    return "[]" + type_name<typename T::value_type>();
  else if constexpr (is_string_map<T>::value)
    return "map[string]" + type_name<typename T::mapped_type>();
  else if constexpr (std::is_same_v<T, boost::json::array>)
    return "array";
  else
    return "object";
}

template <class T>
bool read(const boost::json::value& j, T& out, BindCtx& c);

template <class T>
bool read_struct(const boost::json::value& j, T& out, BindCtx& c) {
  if (kind(j) != Kind::object) return fail_kind(c, j, "object");
  using L = members_of<T>;
  constexpr size_t n = boost::mp11::mp_size<L>::value;
  if constexpr (n > 0) {
    const auto& table = member_table<T>();
    const size_t count = size(j);
    // Walks the body's keys, not the members, so members without a key keep what they held. When
    // two spellings select one member, as in {"Port":1,"port":2}, both are read in turn and 2
    // remains.
    for (size_t i = 0; i < count; ++i) {
      const int m = find_member(table, key_at(j, i));
      // Unknown and kNoBind keys are passed over before their values are looked at, so a wrong
      // type there is no error.
      if (m < 0 || (table[size_t(m)].flags & kNoBind)) continue;
      c.path.push_back(table[size_t(m)].key);
      // Turns the run-time index into a constant that can pick the member's type. It needs m < n,
      // which find_member gives, and at least one member, hence the n > 0 test above.
      const bool ok = boost::mp11::mp_with_index<n>(size_t(m), [&](auto index) {
        using D = boost::mp11::mp_at_c<L, decltype(index)::value>;
        return detail::read(value_at(j, i), out.*D::pointer, c);
      });
      c.path.pop_back();
      // Stops at the first error; members read before it stay changed in out.
      if (!ok) return false;
    }
  }
  return true;
}

template <class T>
bool read(const boost::json::value& j, T& out, BindCtx& c) {
  // Hooks and the Boost.JSON types are handed null as well and decide what it means; the code
  // below settles null once for the other types.
  if constexpr (HasReadHook<T>) {
    if (auto s = zorvik_json_read(j, out); !s) return fail_custom(c, s.error());
    return true;
  } else if constexpr (kBoostValue<T>) {
    read_any(j, out);
    return true;
  } else if constexpr (kBoostContainer<T>) {
    return read_any(j, out, c);
  } else {
    if (kind(j) == Kind::null) {
      if constexpr (is_optional<T>::value) {
        out.reset();
      } else if constexpr (is_vector<T>::value || is_string_map<T>::value) {
        out.clear();
        mark_set(c, &out, false);
      } else if constexpr (std::is_same_v<T, Raw>) {
        // Keeps an explicit null apart from an absent key, which leaves the text untouched; a
        // required Raw therefore accepts null.
        out.text = "null";
      }
      // Scalars, strings, times and records are left as they were: after bind_into they still hold
      // the caller's default, not zero.
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      return read_bool(j, out, c);
    } else if constexpr (std::is_enum_v<T>) {
      auto u = std::to_underlying(out);
      // The number goes through the integer branch, so the range of the underlying type is
      // enforced; whether it names an enumerator isn't checked.
      if (!detail::read(j, u, c)) return false;
      out = T(u);
      return true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t x = 0;
      // For int8_t the limits are -128 and 127: 200 fails here with its type name, and the cast
      // below never cuts a value.
      if (!read_signed(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x, c,
                       type_name<T>()))
        return false;
      out = T(x);
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t x = 0;
      if (!read_unsigned(j, std::numeric_limits<T>::max(), x, c, type_name<T>())) return false;
      out = T(x);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      double x = 0;
      if (!read_float(j, std::is_same_v<T, float>, x, c)) return false;
      out = T(x);
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_string(j, out, c);
    } else if constexpr (std::is_same_v<T, Time>) {
      return read_time(j, out, c);
    } else if constexpr (std::is_same_v<T, Raw>) {
      return read_raw(j, out);
    } else if constexpr (is_optional<T>::value) {
      // An optional that already holds a value keeps it as the starting point, so a record in it
      // is updated key by key instead of replaced.
      if (!out) out.emplace();
      return detail::read(j, *out, c);
    } else if constexpr (is_vector<T>::value) {
      if (kind(j) != Kind::array) return fail_kind(c, j, type_name<T>());
      const size_t n = size(j);
      out.clear();
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        // Each element starts from a fresh value, so [1,null] read into integers gives 1 and 0.
        typename T::value_type e{};
        if (!detail::read(element(j, i), e, c)) return false;
        out.push_back(std::move(e));
      }
      mark_set(c, &out, true);
      return true;
    } else if constexpr (is_string_map<T>::value) {
      static_assert(std::is_same_v<typename T::key_type, std::string>,
                    "zorvik::json::bind: map keys must be std::string");
      if (kind(j) != Kind::object) return fail_kind(c, j, type_name<T>());
      const size_t n = size(j);
      std::string key;
      // out isn't cleared, unlike a vector: {"a":1} read over a default of {"b":2} leaves both
      // entries, while an equal key gets the new value whole.
      for (size_t i = 0; i < n; ++i) {
        typename T::mapped_type e{};
        if (!detail::read(value_at(j, i), e, c)) return false;
        read_key(key_at(j, i), key);
        out.insert_or_assign(key, std::move(e));
      }
      mark_set(c, &out, true);
      return true;
    } else if constexpr (kDescribed<T>) {
      return read_struct(j, out, c);
    } else {
      static_assert(kDependentFalse<T>,
                    "zorvik::json::bind: no JSON form for this type (describe it, or give it "
                    "zorvik_json_read)");
    }
  }
}

// The "required" rule: non-empty text, non-zero number, true, an engaged
// optional, a non-zero time, a list or map that the body set (even empty).
template <class M>
bool has_value(const M& x, const BindCtx& c) {
  // The addresses compared here are those that read() marked, so this has to see the caller's
  // object itself; a copied list that is empty would count as absent.
  if constexpr (is_vector<M>::value || is_string_map<M>::value)
    return !x.empty() || is_set(c, &x);
  else if constexpr (std::is_same_v<M, boost::json::object> ||
                     std::is_same_v<M, boost::json::array>)
    return !is_empty(x) || is_set(c, &x);
  else if constexpr (kDescribed<M>)
    return true;
  else
    return !detail::is_empty(x);
}

template <class T>
void check_required(const T& v, BindCtx& c, std::string& errors) {
  if constexpr (kDescribed<T>) {
    const auto& table = member_table<T>();
    size_t i = 0;
    boost::mp11::mp_for_each<members_of<T>>([&](auto d) {
      const MemberInfo& m = table[i++];
      const auto& x = v.*decltype(d)::pointer;
      using M = std::remove_cvref_t<decltype(x)>;
      // Pushed for unflagged members too, because a nested record's failing members need the full
      // path.
      c.path.push_back(m.key);
      // Tests the value and not the presence of the key, so a default filled in before bind_into
      // satisfies the check. The walk goes on after a failure, to list each failing member.
      if ((m.flags & kRequired) && !has_value(x, c)) add_required_error(errors, c);
      if constexpr (kDescribed<M>) {
        check_required(x, c, errors);
      } else if constexpr (is_optional<M>::value) {
        if constexpr (kDescribed<typename M::value_type>)
          if (x) check_required(*x, c, errors);
      }
      c.path.pop_back();
    });
  }
}

}  // namespace detail

template <class T>
Status bind_into(std::string_view body, T& out, PresentKeys* present) {
  // Without captures, the lambda converts to the plain pointer RootFn; T is known only inside it,
  // and target is the &out passed below.
  const detail::RootFn fn = [](const boost::json::value& root, void* target,
                               detail::BindCtx& c) -> bool {
    T& o = *static_cast<T*>(target);
    if (!detail::read(root, o, c)) return false;
    // Reached only after the whole body was read, so a type error is reported alone, never mixed
    // with the required lines.
    std::string errors;
    detail::check_required(o, c, errors);
    if (errors.empty()) return true;
    c.error = std::move(errors);
    return false;
  };
  return detail::bind_body(body, present, fn, &out);
}

template <class T>
Result<T> bind(std::string_view body, PresentKeys* present) {
  // The braces value-initialise T, so plain numbers in a record without a constructor of its own
  // start at 0.
  T out{};
  if (auto s = bind_into(body, out, present); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace zorvik::json
