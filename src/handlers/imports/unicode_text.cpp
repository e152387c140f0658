/*
 * Walks UTF-8 text one code point at a time with ICU: lower-casing and case-insensitive comparison
 * run through one mapping loop, while cutting counts code points and returns a view into its
 * argument.
 */
#include "handlers/imports/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zorvik::handlers::imports {

namespace {

template <class Map>
std::string map_code_points(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) {
      // U8_NEXT has already moved i past the ill-formed bytes, so they are copied unchanged and
      // the loop still advances.
      out.append(s.substr(size_t(start), size_t(i - start)));
      continue;
    }
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    [[maybe_unused]] UBool unused = false;  // a mapped code point always fits
    U8_APPEND(buf, len, U8_MAX_LENGTH, map(c), unused);
    out.append(buf, size_t(len));
  }
  return out;
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  return map_code_points(s, [](UChar32 c) { return u_tolower(c); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  auto fold = [](std::string_view s) {
    return map_code_points(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
  };
  return fold(a) == fold(b);
}

std::string_view FirstChars(std::string_view s, size_t n) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  for (size_t k = 0; k < n && i < len; ++k) U8_FWD_1(s.data(), i, len);
  // The count is in code points, the cut in bytes: "Müller" with n = 2 gives "Mü", three bytes.
  return s.substr(0, size_t(i));
}

}  // namespace zorvik::handlers::imports
