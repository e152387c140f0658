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
//  - doubles in shortest round-trip form; zorvik::Time as RFC 3339 UTC.
//
// Records customise member keys and flags with a function found by ADL:
//   constexpr std::span<const zorvik::json::Field> zorvik_json_fields(const T*)
// Members without an entry use their own name and no flags.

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

// Streaming writer; commas and nesting are tracked for the caller.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null();
  void boolean(bool v);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void float64(double v);
  void string(std::string_view v);
  void time(const Time& t);
  void raw(std::string_view json_text);
  void value(const boost::json::value& v);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void separate();
  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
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
// handlers can tell an absent key from a zero value.
class PresentKeys {
 public:
  bool has(std::string_view key) const;
  void add(std::string_view key);

 private:
  std::set<std::string, std::less<>> keys_;
};

// Binds a request body into T. Keys match member keys case-insensitively,
// unknown keys are ignored, null leaves the zero value, a value of the wrong
// type is an error, and kRequired members must be present and non-empty
// (non-empty text, non-zero number, a present list even if empty). An empty
// body is an error ("EOF"). The error text is meant for a 400 answer.
template <class T>
Result<T> bind(std::string_view body, PresentKeys* present = nullptr);

}  // namespace zorvik::json

#include "json/json_impl.h"
