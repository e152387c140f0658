#pragma once
// The one JSON writer and request binder of the program.
//
// Output rules (every answer of the API depends on them):
//  - described records keep their declared member order; maps (std::map,
//    boost::json::object) come out with sorted keys;
//  - inside strings "<", ">", "&", U+2028 and U+2029 are written as
//    \u003c, \u003e, \u0026, \u2028, \u2029; invalid UTF-8 becomes U+FFFD;
//  - a member marked omit_empty is left out for 0, "", false, null, an
//    empty list or map, and the zero time;
//  - std::optional<T> empty is null; std::vector<T> empty is [] (use
//    std::optional<std::vector<T>> where null must be sent);
//  - doubles in shortest round-trip form, as Go writes them: 100, 0.1,
//    0.000001, 1e-7, 1e+21 (exponent form below 1e-6 and from 1e21 on);
//    NaN and infinities, which Go refuses, as null;
//  - zorvik::Time as RFC 3339 UTC ("0001-01-01T00:00:00Z" for the zero time);
//  - enums as their number; Raw as its text (null when empty).
//
// Records customise member keys and flags with a function found by ADL:
//   constexpr std::span<const zorvik::json::Field> zorvik_json_fields(const T*)
// Members without an entry use their own name and no flags. An entry naming
// no member of T stops the program at the first use of T (a typo there would
// otherwise change an answer silently). Members of described bases come
// first and fall back to the base's own table.
//
// Other types may take part through two functions found by ADL:
//   void zorvik_json_write(zorvik::json::Writer&, const T&);
//   zorvik::Status zorvik_json_read(const boost::json::value&, T&);
// (an error of the latter is the binding error as it stands).
//
// A described type written in many files (a record of the data model) may
// have its writer instantiated once, in the file that defines it, instead
// of in every file that writes it; the tag keeps derived types out:
//   void zorvik_json_write_struct(zorvik::json::Writer&, const T&, std::type_identity<T>);
// defined as json::detail::write_struct(w, v).

#include <boost/describe.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace zorvik::json {

enum Flags : unsigned {
  kNone = 0,
  kOmitEmpty = 1u << 0,  // left out of the output when empty
  kNeverSent = 1u << 1,  // never written (secrets, hashes); still bound from input
  kRequired = 1u << 2,   // binding fails when absent or empty
  kNoBind = 1u << 3,     // never read from request bodies
};

struct Field {
  std::string_view member;  // C++ member name
  std::string_view key;     // JSON key; empty = the member name
  unsigned flags = kNone;
};

// Text that is already valid JSON, copied into the output as it stands.
struct Raw {
  std::string text;
};

namespace detail {
struct WriterAccess;
}

// Streaming writer; commas and nesting are tracked for the caller.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null();
  void boolean(bool v);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void float64(double v);  // NaN and infinities as null
  void float32(float v);   // shortest form that reads back as the same float
  void string(std::string_view v);
  void time(const Time& t);
  void raw(std::string_view json_text);
  // Boost.JSON trees; object keys come out sorted at every depth.
  void value(const boost::json::value& v);
  void value(const boost::json::object& v);
  void value(const boost::json::array& v);
  void value(const boost::json::string& v);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  friend struct detail::WriterAccess;
  // A value, or a key, that follows another element of its container needs a
  // comma. Closing a container completes an element of the parent, and a key
  // takes its value without one, so no stack of open containers is needed.
  void separate() {
    if (comma_) out_.push_back(',');
    comma_ = true;
  }
  std::string& out_;
  bool comma_ = false;
};

// Writes s as a JSON string literal with the escaping rules above.
void append_quoted(std::string& out, std::string_view s);

// --- encoding of C++ values -------------------------------------------------

template <class T>
void write(Writer& w, const T& v);
template <class T>
std::string encode(const T& v) {
  std::string out;
  Writer w(out);
  write(w, v);
  return out;
}

// --- request binding --------------------------------------------------------

// Keys that were present in the bound body (lower-cased, top level), so that
// handlers can tell an absent key from a zero value. A key whose value was
// null counts as present. has() and add() fold their argument to lower case.
class PresentKeys {
 public:
  bool has(std::string_view key) const;
  void add(std::string_view key);
  bool empty() const { return keys_.empty(); }

 private:
  std::vector<std::string> keys_;  // few per body: a list beats a tree
};

// Call these qualified (json::bind<T>(body)): with a std::string argument an
// unqualified call also finds std::bind.
//
// Binds a request body into T. Keys match member keys case-insensitively,
// unknown keys are ignored, null leaves the zero value, a value of the wrong
// type is an error, and kRequired members must be present and non-empty
// (non-empty text, non-zero number, a present list even if empty). An empty
// body is an error ("EOF"). The error text is meant for a 400 answer.
//
// Finer points, as the request binder of Go's encoding/json + validator:
//  - only the first JSON value of the body is read; text after it is ignored;
//  - the top level may be null (nothing is set, the required checks run);
//  - null empties a std::optional, vector, map or boost::json::value;
//  - integers reject fractions, exponents and values out of the type's range;
//  - invalid UTF-8 and lone surrogate escapes in strings become U+FFFD;
//  - required checks run on nested records and engaged optional records, not
//    on the elements of lists or maps; a required record member always passes.
// Error texts:
//  "EOF", "unexpected EOF", "invalid character '}' after object key" (Go's);
//  "json: cannot unmarshal string into field inner.port of type int64";
//  "json: cannot unmarshal number 1.5 into field port of type int64";
//  "json: cannot unmarshal array into value of type object" (top level);
//  "Key: 'domain' Error:Field validation for 'domain' failed on the 'required'
//  tag", one line per failing member, nested keys as 'inner.domain'.
template <class T>
Result<T> bind(std::string_view body, PresentKeys* present = nullptr);
// The same into a value that callers filled with defaults beforehand; members
// whose keys are absent keep them.
template <class T>
Status bind_into(std::string_view body, T& out, PresentKeys* present = nullptr);

}  // namespace zorvik::json

#include "json/json_impl.h"
