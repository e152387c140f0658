/*
 * String helpers without shared mutable state. Trimming, splitting, counting and quoting use one
 * UTF-8 decoder, which reports a bad byte as U+FFFD of length 1, so their scans always move on.
 * Case folding and the host name checks know ASCII alone, and the number parsers take the whole
 * string or nothing. trim_space, fields and PathBase can return views into their input, which has
 * to outlive them.
 */
#include "base/text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>

namespace zorvik::text {

std::string join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts keep their separators: "a", "" and "b" with "," give "a,,b".
    if (i > 0) out.append(sep);
    out += parts[i];
  }
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  // Refuses a stray continuation byte, a lead byte past the Unicode range and a sequence cut off
  // by the end of s, before the loop below reads further bytes.
  if (len == 0 || b > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte. For E2 82 AC len is 3 and the mask 0x0F, leaving 2;
  // the next two bytes add six bits each and give U+20AC.
  char32_t cp = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length, indexed by len. C0 AF would decode to 0x2F, below 0x80,
  // and is refused as overlong; surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool is_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the white-space code point that ends at s[end), or 0.
size_t space_before(std::string_view s, size_t end) {
  // Steps back over continuation bytes to a possible lead byte, four bytes at most. end must be
  // above 0, which the loop in trim_space ensures.
  size_t start = end;
  for (size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  auto [cp, len] = decode(s, start);
  // The sequence has to finish exactly at end. In "a" followed by a stray 0x80 the step back lands
  // on "a", whose length 1 falls short, so nothing is trimmed.
  if (start + len != end) return 0;
  return is_space(cp) ? len : 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [cp, len] = decode(s, b);
    if (!is_space(cp)) break;
    b += len;
  }
  size_t e = s.size();
  // Stops at b, so a string of nothing but white space gives an empty view.
  while (e > b) {
    size_t len = space_before(s, e);
    if (len == 0) break;
    e -= len;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // start is npos between words, which makes a run of spaces yield no empty fields.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    auto [cp, len] = decode(s, i);
    if (is_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Bytes outside A to Z compare as they are, so accented letters match in the same case only.
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::optional<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  // Parsing the magnitude as unsigned leaves room for the one of INT64_MIN and refuses a second
  // sign, as in "+-5".
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    // 9223372036854775808 fits no int64_t, so it can't be converted and negated like the smaller
    // values.
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(v);
}

std::optional<uint64_t> parse_id(std::string_view s) {
  // Signs and spaces fail here; zero fails below, while leading zeros pass: "007" gives 7.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

bool has_control(std::string_view s) {
  for (const char ch : s) {
    const auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  // An invalid byte counts as one character, a valid sequence of up to four bytes as one too.
  for (size_t i = 0; i < s.size(); ++n) i += decode(s, i).second;
  return n;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part, since single quotes
      // allow no escape inside: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [cp, len] = decode(s, i);
      // decode gives U+FFFD both for a bad byte and for a real one in the text. Only the real one
      // has these three bytes, and it is copied; a bad byte such as 0xFF is written as \xff.
      if (cp != 0xFFFD || s.substr(i, len) == "\xEF\xBF\xBD") {
        out.append(s.substr(i, len));
      } else {
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      i += len;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(char(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// ICU's macros, header only: the same maximal-subpart rule as the database
// and the browsers for what counts as one invalid sequence.
std::string CutUTF8(std::string_view s, size_t max_bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // U8_NEXT works with int32_t offsets, so input past INT32_MAX bytes is not looked at.
  const int32_t n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 cp;
    U8_NEXT(p, i, n, cp);
    // Negative for an ill-formed sequence, 0 for a NUL byte; both become U+FFFD.
    if (cp <= 0) {
      // The limit applies to the output, where a single bad byte grows to three.
      if (out.size() + 3 > max_bytes) break;
      out += "\xEF\xBF\xBD";
      continue;
    }
    // Ends at the first character that does not fit whole: "abc" and a three-byte sign under a
    // limit of 4 give "abc".
    if (out.size() + size_t(i - start) > max_bytes) break;
    out.append(s.data() + start, size_t(i - start));
  }
  return out;
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      // One pass over the input, so the ampersands of the entities added here are not escaped
      // again.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t climbs = 0;  // leading ".." of a relative path, kept in parts
  std::string_view rest = p;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      // Only a real name can be taken back, not a kept "..": "a/../../b" drops a, keeps the second
      // ".." and gives "../b". In a rooted path the surplus is dropped, so "/../b" gives "/b".
      if (parts.size() > climbs) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++climbs;
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Nothing left of a relative path, as with "a/..", means the current directory.
  return out.empty() ? "." : out;
}

std::string_view PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Slashes alone come down to "/", while "/a/b//" has become "/a/b" and gives "b".
  if (p == "/") return p;
  if (const size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

bool IsHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char ch : label)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '-'))
      return false;
  return true;
}

bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (std::string_view rest = s;;) {
    const size_t dot = rest.find('.');
    // Two dots in a row or one at the end leave an empty label, which fails, so "example.com." is
    // refused.
    if (!IsHostLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace zorvik::text
