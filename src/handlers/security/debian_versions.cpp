/*
 * Maps binary package names to Debian source names, cuts the release codename out of a package URL
 * and orders version strings by the Debian rules. debSourceForBinary asks the fixed table first
 * and then accepts a versioned PHP name. dpkgCompare splits both versions into epoch, upstream and
 * revision and lets the first differing part decide, with verrevcmp walking the two text parts.
 * The functions keep no state, and a name or URL without a match gives an empty result, not an
 * error.
 */
#include "handlers/security/debian_versions.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace zorvik::handlers {

namespace {

// The count is part of the type: a row added without raising it does not compile, while too high a
// count leaves blank pairs that an empty binary name would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kBinaryToSource{{
    {"nginx", "nginx"},
    {"nginx-core", "nginx"},
    {"mariadb-server", "mariadb"},
    {"postfix", "postfix"},
    {"dovecot-core", "dovecot"},
    {"rspamd", "rspamd"},
    {"pdns-server", "pdns"},
    {"proftpd-core", "proftpd"},
    {"proftpd-basic", "proftpd"},
    {"unbound", "unbound"},
    {"fail2ban", "fail2ban"},
    {"apparmor", "apparmor"},
    {"restic", "restic"},
}};

// Plain range checks stay free of the locale and, unlike std::isdigit, are defined for negative
// char values.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The weight of one character of a non-digit run: the end of the run (and
// a digit, which ends it) 0, "~" before everything, letters before all
// other characters.
int order(char c) {
  if (c == '\0' || is_digit(c)) return 0;
  if (is_alpha(c)) return static_cast<unsigned char>(c);
  if (c == '~') return -1;
  // The 256 lifts these above the letters: "+" weighs 43 + 256 = 299 and "z" 122, so 1.0a sorts
  // before 1.0+b.
  return static_cast<unsigned char>(c) + 256;
}

int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

std::optional<std::string> debTableSource(std::string_view binary) {
  for (const auto& [bin, src] : kBinaryToSource)
    if (bin == binary) return std::string(src);
  return std::nullopt;
}

std::optional<std::string> debSourceForBinary(std::string_view binary) {
  if (auto src = debTableSource(binary)) return src;
  // For PHP the binary name is its own source name, so new PHP releases need no table row.
  if (isPHPSourceName(binary)) return std::string(binary);
  return std::nullopt;
}

bool isPHPSourceName(std::string_view name) {
  if (!name.starts_with("php")) return false;
  const std::string_view rest = name.substr(3);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  for (char c : rest)
    if (!is_digit(c) && c != '.') return false;
  return true;
}

std::string purlCodename(std::string_view purl) {
  const size_t q = purl.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = purl.substr(q + 1);
  constexpr std::string_view kPrefix = "distro=debian-";
  while (true) {
    const size_t amp = rest.find('&');
    // Without a further "&", amp is npos and substr takes the whole rest. In
    // "?arch=amd64&distro=debian-bookworm" the second piece matches and gives bookworm.
    const std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with(kPrefix)) return std::string(piece.substr(kPrefix.size()));
    if (amp == std::string_view::npos) return {};
    rest.remove_prefix(amp + 1);
  }
}

DebVersion splitDebVersion(std::string_view version) {
  std::string_view v = text::trim_space(version);
  int64_t epoch = 0;
  if (const size_t colon = v.find(':'); colon != std::string_view::npos) {
    const std::string_view e = v.substr(0, colon);
    bool digits = !e.empty();
    for (char c : e) digits = digits && is_digit(c);
    if (digits)
      if (auto n = text::parse_int(e)) epoch = *n;
    // The part before the first colon is dropped whether or not it was a number; if it was none,
    // the epoch stays 0. 1:2.3-4 becomes 1, 2.3 and 4.
    v.remove_prefix(colon + 1);
  }
  // Built in one go: GCC 12 takes an assignment of "0" to a string here for
  // a copy of unbounded length (-Wstringop-overflow).
  std::string_view revision = "0";
  // The last dash splits, since an upstream version may hold dashes itself: 1.2-3-4 gives 1.2-3
  // and 4. A version without a dash keeps revision "0", so 1.2 and 1.2-0 compare as equal.
  if (const size_t dash = v.rfind('-'); dash != std::string_view::npos) {
    revision = v.substr(dash + 1);
    v = v.substr(0, dash);
  }
  return {.epoch = epoch, .upstream = std::string(v), .revision = std::string(revision)};
}

int verrevcmp(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto at = [](std::string_view s, size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    // A non-digit run (possibly empty) on both sides, character by character.
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      // A side that has ended or stands at a digit weighs 0. For 1.0~rc1 against 1.0 that is -1
      // against 0, so the pre-release sorts first.
      const int ac = order(at(a, i)), bc = order(at(b, j));
      if (ac != bc) return sign(ac - bc);
      ++i;
      ++j;
    }
    // Then a digit run as a number: leading zeros go, the longer is larger.
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    // The first differing digit counts only if both runs are equally long. For 10 against 9 it is
    // 1 - 9 = -8, yet the digit left over on the left returns 1. Nothing is converted to an
    // integer, so long runs cannot overflow.
    int first_diff = 0;
    while (is_digit(at(a, i)) && is_digit(at(b, j))) {
      if (first_diff == 0) first_diff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (is_digit(at(a, i))) return 1;
    if (is_digit(at(b, j))) return -1;
    if (first_diff != 0) return sign(first_diff);
  }
  return 0;
}

int dpkgCompare(std::string_view a, std::string_view b) {
  const DebVersion va = splitDebVersion(a), vb = splitDebVersion(b);
  // The epoch outranks everything after it: 1:1.0 sorts after 2.0.
  if (va.epoch != vb.epoch) return va.epoch < vb.epoch ? -1 : 1;
  if (int c = verrevcmp(va.upstream, vb.upstream); c != 0) return c;
  return verrevcmp(va.revision, vb.revision);
}

std::string urgencyToSeverity(std::string_view urgency) {
  const std::string u = text::to_lower_ascii(text::trim_space(urgency));
  if (u == "high") return "High";
  if (u == "medium") return "Medium";
  if (u == "low") return "Low";
  return "";
}

}  // namespace zorvik::handlers
