/*
 * Decodes percent-escaped request text through one loop shared by path and query, told apart by
 * how "+" is read; a malformed escape fails a path but costs a query only the pair that holds it.
 */
#include "http/url.h"

namespace zorvik::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_append(std::string_view s, std::string& out, bool plus_is_space) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits have to lie inside s: for "%4", i + 2 equals the size 2, and the call fails
      // before s[2] is read.
      if (i + 2 >= s.size()) return false;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool percent_decode_append(std::string_view s, std::string& out) {
  return decode_append(s, out, false);
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (!decode_append(s, out, false)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // Testing npos first matters: npos + 1 wraps to 0, and raw would never shrink.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    // Split before decoding, so "a%26b=1" gives the key "a&b".
    if (!decode_append(pair.substr(0, eq), key, true)) continue;
    if (eq != std::string_view::npos && !decode_append(pair.substr(eq + 1), value, true)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace zorvik::http
