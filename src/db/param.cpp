#include "db/param.h"

#include <charconv>
#include <cmath>

namespace zorvik::db {

Param::Param(double v) : null_(false) {
  // PostgreSQL spells the special values its own way.
  if (std::isnan(v)) {
    text_ = "NaN";
  } else if (std::isinf(v)) {
    text_ = v > 0 ? "Infinity" : "-Infinity";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    text_.assign(buf, r.ptr);
  }
}

Param::Param(const std::vector<int64_t>& v) : text_("{"), null_(false) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text_ += ',';
    text_ += std::to_string(v[i]);
  }
  text_ += '}';
}

Param::Param(const std::vector<std::string>& v) : text_("{"), null_(false) {
  // Quoted elements keep commas, braces, blanks and the word NULL literal.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) text_ += ',';
    text_ += '"';
    for (char c : v[i]) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  text_ += '}';
}

}  // namespace zorvik::db
