/*
 * Decides whether values from a request have a shape that may go on to an agent, by matching whole
 * strings against patterns and adding the number and address checks a pattern cannot express.
 * firewallRuleProblem walks a JSON object and chooses the check by key, geoBlockProblem walks the
 * lists of a typed input, and both stop at the first refusal. The patterns are built on first use
 * and shared from then on; no other state is kept.
 */
#include "handlers/security/agent_input.h"

#include <re2/re2.h>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

#include "middleware/ipwhitelist.h"

namespace zorvik::handlers {

namespace {

// Matches from the first to the last character, which is why the patterns carry no anchors. "sshd
// x" fails the jail pattern although it begins with a valid name.
bool full(std::string_view s, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

const RE2& jailRE() {
  // A local static is built once, on the first call, even when several threads arrive together.
  // The other pattern functions work the same way.
  static const RE2 re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,63})");
  return re;
}

// Packet filter rules. The comment is shown in the panel and written into
// the rule set as a quoted string: letters of any script, digits and a few
// marks, never a quote, a backslash or a control character.
const RE2& chainRE() {
  static const RE2 re(R"([A-Za-z][A-Za-z0-9_-]{0,63})");
  return re;
}
const RE2& protocolRE() {
  static const RE2 re(R"([A-Za-z0-9]{1,16}([/,][A-Za-z0-9]{1,16})?)");
  return re;
}
const RE2& portsRE() {
  // Gives the shape alone: "80", "80,443" and "8000-8100,9000:9010" match, but so does "99999",
  // which portsInRange then refuses.
  static const RE2 re(R"([0-9]{1,5}([-:][0-9]{1,5})?(,[0-9]{1,5}([-:][0-9]{1,5})?)*)");
  return re;
}
const RE2& actionRE() {
  static const RE2 re(R"([A-Za-z]{1,16})");
  return re;
}
const RE2& commentRE() {
  // The limit counts characters, not bytes, and an empty comment matches. An accent sent as a
  // separate combining mark is not a letter and is refused.
  static const RE2 re(R"([\p{L}\p{N} .,:_()/@+#-]{0,128})");
  return re;
}
const RE2& otherKeyRE() {
  static const RE2 re(R"([a-z][a-z0-9_]{0,31})");
  return re;
}
const RE2& tokenRE() {
  static const RE2 re(R"([A-Za-z0-9._:/,-]{0,64})");
  return re;
}

// GeoIP block-list.
const RE2& countryRE() {
  static const RE2 re(R"([A-Za-z]{2})");
  return re;
}
const RE2& modeRE() {
  static const RE2 re(R"([a-z][a-z_-]{0,15})");
  return re;
}
const RE2& botRE() {
  static const RE2 re(R"([A-Za-z0-9][A-Za-z0-9._-]{0,63})");
  return re;
}
const RE2& customBotNameRE() {
  static const RE2 re(R"([A-Za-z0-9][A-Za-z0-9 ._-]{0,63})");
  return re;
}
// A user-agent fragment or a list address.
const RE2& customBotSourceRE() {
  // Unlike the name, a source allows ASCII punctuation found in addresses, but no quotes,
  // backslashes, angle brackets or braces.
  static const RE2 re(R"([A-Za-z0-9 ._:/()+,;=@?&%~-]{1,256})");
  return re;
}

// Every port of a list or range is 1..65535 (the pattern has the shape).
bool portsInRange(std::string_view s) {
  // Reads a run of digits from i to j, then steps over one separator: "80,8000-8100" is read as
  // 80, 8000 and 8100. The pattern must have matched first, because a separator at the very end
  // would go unnoticed here.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Starts at zero so that a run from_chars cannot read is refused by the test below.
    unsigned n = 0;
    std::from_chars(s.data() + i, s.data() + j, n);
    if (n == 0 || n > 65535) return false;
    i = j + 1;
  }
  return true;
}

// A JSON number that is a whole number in [lo, hi].
bool wholeIn(const boost::json::value& v, int64_t lo, int64_t hi) {
  // A parsed number has one of three kinds: signed when it fits, unsigned above that, and double
  // when written with a fraction or exponent. So 80 and 80.0 are both accepted as whole.
  if (v.is_int64()) return v.get_int64() >= lo && v.get_int64() <= hi;
  // The lower bound is not compared, which holds as long as callers pass a lo of zero or less, as
  // they do here.
  if (v.is_uint64()) return hi >= 0 && v.get_uint64() <= static_cast<uint64_t>(hi);
  if (v.is_double()) {
    const double d = v.get_double();
    // The casts lose nothing for the bounds in use, which are no larger than 2^53 in size.
    return std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(lo) &&
           d <= static_cast<double>(hi);
  }
  return false;
}

std::string named(std::string_view key, std::string_view value) {
  return std::string(key) + ": " + std::string(value);
}

// A string member: absent from the check when null.
std::optional<std::string> stringProblem(std::string_view key, const boost::json::value& v,
                                         bool (*ok)(std::string_view)) {
  // The check is a plain function pointer, so a lambda given for it cannot capture. A value of the
  // wrong type is reported by key alone, a refused string with its text: 5 as chain gives "chain",
  // "1x" gives "chain: 1x".
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::string(key);
  const std::string_view s = v.get_string();
  if (!ok(s)) return named(key, s);
  return std::nullopt;
}

}  // namespace

bool isIPAddress(std::string_view s) { return middleware::ParseIP(s).has_value(); }

bool isIPOrCIDR(std::string_view s) {
  // The slash alone chooses the parser; a network that fails to parse is not tried as an address.
  if (s.find('/') != std::string_view::npos) return middleware::ParseCIDR(s).has_value();
  return isIPAddress(s);
}

bool validJailName(std::string_view s) { return full(s, jailRE()); }

std::optional<std::string> firewallRuleProblem(const boost::json::object& rule) {
  for (const auto& kv : rule) {
    const std::string_view key = kv.key();
    const boost::json::value& v = kv.value();
    std::optional<std::string> problem;
    if (key == "handle") {
      // Up to 2^53 a double holds each whole number exactly, so a handle does not change if it
      // travels as one.
      if (!v.is_null() && !wholeIn(v, 0, int64_t(1) << 53)) problem = std::string(key);
    } else if (key == "port") {
      // Zero passes here, unlike in ports, where the numbers start at 1.
      if (!v.is_null() && !wholeIn(v, 0, 65535)) problem = std::string(key);
    } else if (key == "chain") {
      // An empty chain is refused, whereas the empty string passes for protocol, ports, source and
      // action.
      problem = stringProblem(key, v, [](std::string_view s) { return full(s, chainRE()); });
    } else if (key == "protocol") {
      problem = stringProblem(
          key, v, [](std::string_view s) { return s.empty() || full(s, protocolRE()); });
    } else if (key == "ports") {
      problem = stringProblem(key, v, [](std::string_view s) {
        return s.empty() || (full(s, portsRE()) && portsInRange(s));
      });
    } else if (key == "source") {
      problem = stringProblem(key, v, [](std::string_view s) { return s.empty() || isIPOrCIDR(s); });
    } else if (key == "action") {
      problem = stringProblem(
          key, v, [](std::string_view s) { return s.empty() || full(s, actionRE()); });
    } else if (key == "comment") {
      problem = stringProblem(key, v, [](std::string_view s) { return full(s, commentRE()); });
    } else if (!full(key, otherKeyRE())) {
      // Reports the fixed word "key" instead of repeating a name that failed the pattern.
      problem = "key";
    } else if (v.is_string()) {
      problem = stringProblem(key, v, [](std::string_view s) { return full(s, tokenRE()); });
    } else if (!v.is_null() && !v.is_bool() && !wholeIn(v, -(int64_t(1) << 53), int64_t(1) << 53)) {
      // Reached by fractions, by numbers beyond 2^53 in size, and by arrays and objects, which
      // wholeIn refuses for their type.
      problem = std::string(key);
    }
    if (problem) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> geoBlockProblem(const agent::GeoBlockInput& in) {
  // An unset list passes, and an empty one too. The check's type is left open so that both lambdas
  // and isIPOrCIDR fit.
  const auto each = [](std::string_view key, const agent::List<std::string>& list,
                       auto ok) -> std::optional<std::string> {
    if (!list) return std::nullopt;
    for (const auto& s : *list)
      if (!ok(s)) return named(key, s);
    return std::nullopt;
  };
  if (auto p = each("countries", in.countries, [](std::string_view s) { return full(s, countryRE()); }))
    return p;
  if (auto p = each("allow_ips", in.allow_ips, isIPOrCIDR)) return p;
  // An empty mode passes; the pattern itself needs at least one letter.
  if (!in.mode.empty() && !full(in.mode, modeRE())) return named("mode", in.mode);
  if (auto p = each("bots", in.bots, [](std::string_view s) { return full(s, botRE()); })) return p;
  if (in.custom_bots) {
    for (const auto& b : *in.custom_bots) {
      if (!full(b.name, customBotNameRE())) return named("custom_bots.name", b.name);
      if (!full(b.source, customBotSourceRE())) return named("custom_bots.source", b.source);
    }
  }
  return std::nullopt;
}

}  // namespace zorvik::handlers
