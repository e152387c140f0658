#pragma once
// One statement parameter, already in PostgreSQL's text form. Values travel
// apart from the SQL text ($1, $2 …), so nothing here is ever quoted into a
// statement.
//
// Most values are sent with no declared type (OID 0) so that the server
// infers it from the context, the way a column or operator expects it: an
// integer fits an int4 column, "{1,2}" fits "= ANY($1)", a string fits text,
// jsonb, uuid or an enum alike. Times are the exception and are declared
// timestamptz, because functions such as date_trunc are ambiguous without it.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zorvik::db {

namespace oid {
inline constexpr uint32_t unknown = 0;
inline constexpr uint32_t timestamptz = 1184;
}  // namespace oid

class Param {
 public:
  // NULL of no particular type.
  Param(std::nullopt_t) noexcept {}
  Param(std::string v) : text_(std::move(v)), null_(false) {}
  Param(std::string_view v) : text_(v), null_(false) {}
  // A null pointer is NULL.
  Param(const char* v) : text_(v ? v : ""), null_(v == nullptr) {}
  Param(bool v) : text_(v ? "true" : "false"), null_(false) {}
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
           !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
           !std::same_as<T, wchar_t>) Param(T v)
      : text_(std::to_string(v)), null_(false) {}
  Param(double v);
  Param(float v) : Param(double(v)) {}
  Param(Time v) : text_(v.rfc3339()), type_(oid::timestamptz), null_(false) {}
  // Array literals for "= ANY($1)"; every text element is quoted.
  Param(const std::vector<int64_t>& v);
  Param(const std::vector<std::string>& v);

  // NULL when empty, typed like T so the statement prepares the same way.
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(T{})) {
    if (!v) {
      text_.clear();
      null_ = true;
    }
  }

  // Text with an explicit type OID, for the rare statement that needs one.
  static Param typed(std::string text, uint32_t type_oid) {
    Param p(std::move(text));
    p.type_ = type_oid;
    return p;
  }

  bool is_null() const { return null_; }
  const std::string& text() const { return text_; }
  uint32_t type() const { return type_; }

 private:
  std::string text_;
  uint32_t type_ = oid::unknown;
  bool null_ = true;
};

}  // namespace zorvik::db
