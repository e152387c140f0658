/*
 * Runs percent_decode and parse_query over tables of input and expected result: a broken escape
 * makes the first yield no value, while the second drops only the pair that holds it.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace zorvik::http {
namespace {

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    // No value means the whole text is refused; a%2 does not come back as a bare a.
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%2F%2f", "//"},
      {"%C3%A9", "\xc3\xa9"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"%2", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%g0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

// Order and repeated keys are kept, and a pair splits at its first "=". A plus becomes a blank
// here, whereas percent_decode leaves it alone.
TEST(ParseQuery, Table) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    Pairs out;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&a=2&b=", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
      {"flag", {{"flag", ""}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"k%20y=v=w", {{"k y", "v=w"}}},
      {"&&a=1&", {{"a", "1"}}},
      // Bad pairs are skipped, the others kept.
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"=x", {{"", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_query(c.in), c.out);
  }
}

}  // namespace
}  // namespace zorvik::http
