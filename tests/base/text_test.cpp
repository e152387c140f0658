/*
 * Feeds tables of inputs to the text helpers: trimming and splitting, ASCII case folding, number
 * parsing, UTF-8 counting and cutting, path cleaning, name checks and shell quoting. The tables
 * lean on edges such as malformed UTF-8, embedded NUL bytes, numeric limits and path dots. Nearly
 * all checks compare return values of calls that need no setup or order. The last test instead
 * runs a real shell and compares what it prints with the text that was quoted.
 */
#include "base/text.h"
#include "base/site_user.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

namespace zorvik::text {
namespace {

// Input and expected result, shared by the trimming table and both path tables.
struct TrimCase {
  std::string in;
  std::string want;
};

TEST(TrimSpace, UnicodeWhiteSpace) {
  // A no-break space is the two bytes C2 A0 in UTF-8. Trimming from the end must therefore match
  // the whole sequence: testing single bytes would eat the lone A0, which has to stay.
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0x\u00a0", "x"},              // no-break space
      {"\u3000\u3000x\u3000", "x"},        // ideographic space
      {"\u2028x\u2029", "x"},              // line and paragraph separators
      {"\u0085x\u1680", "x"},              // next line, ogham space mark
      {"\u2000\u200ax\u202f\u205f", "x"},  // en quad .. hair space, narrow nbsp, math space
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx", "\ufeffx"},              // nor is the byte order mark
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone continuation byte is no NBSP
      {"x\xc2", "x\xc2"},                  // cut sequence at the end
      {" \xff ", "\xff"},
      {"\u00a0", ""},
      {"é ", "é"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << "input: " << c.in;
}

TEST(Fields, SplitsOnUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  // Runs of white space, also at either end, give no empty fields. The literals with \xff are
  // split in two because a hex escape takes every hex digit that follows, so "\xffa" would be read
  // as one escape.
  const Case cases[] = {
      {"", {}},
      {" \u3000\u00a0 ", {}},
      {"a", {"a"}},
      {"  a b\u00a0c\u3000\u3000d  ", {"a", "b", "c", "d"}},
      {"one\ttwo\nthree\u2028four", {"one", "two", "three", "four"}},
      {"a\u200bb", {"a\u200bb"}},
      {"\xff" "a b\xa0", {"\xff" "a", "b\xa0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields(c.in), c.want) << "input: " << c.in;
}

TEST(AsciiCase, FoldsOnlyAscii) {
  EXPECT_EQ(to_lower_ascii("HeLLo-World_9"), "hello-world_9");
  // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so É is left as it is while COLE
  // folds.
  EXPECT_EQ(to_lower_ascii("ÉCOLE"), "École");  // only ASCII letters fold
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("abc", "abd"));
  EXPECT_FALSE(iequals_ascii("abc", "ab"));
  EXPECT_FALSE(iequals_ascii("É", "é"));
  EXPECT_TRUE(starts_with_ci("Bearer abc", "bearer "));
  // A text shorter than the prefix is a plain mismatch and must not be read past its end.
  EXPECT_FALSE(starts_with_ci("Bear", "bearer"));
  EXPECT_TRUE(starts_with_ci("anything", ""));
}

TEST(ParseInt, SignsOverflowAndGarbage) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // INT64_MIN is one further from zero than INT64_MAX, so the two signs need different limits:
  // 9223372036854775808 is accepted only with a minus. 18446744073709551616 is 2^64, which would
  // wrap to 0 if overflow were noticed only by its result. At most one sign may lead, and at least
  // one digit must follow.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"42", 42},
      {"+5", 5},
      {"-5", -5},
      {"00012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\u0661", std::nullopt},  // Arabic-Indic digit one
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.in), c.want) << "input: '" << c.in << "'";
}

TEST(ParseId, DigitsOnlyAboveZero) {
  struct Case {
    std::string in;
    std::optional<uint64_t> want;
  };
  // Unlike parse_int, a sign is refused even where the value would fit. Leading zeros are allowed,
  // so "007" is 7, but "000" is refused because its value is zero. The range is that of uint64_t,
  // one short of 2^64.
  const Case cases[] = {
      {"1", 1},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.in), c.want) << "input: '" << c.in << "'";
}

TEST(CountChars, CodePointsAndInvalidBytes) {
  struct Case {
    std::string in;
    size_t want;
  };
  // A byte that belongs to no valid sequence counts as one character by itself. In "a\xe2\x82" the
  // letter gives 1 and the two bytes of the cut sequence give 2, so 3 in all.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"é", 1},
      {"日本語", 3},
      {"😀", 1},
      {"a😀b", 3},
      {"\xff", 1},
      {"a\xe2\x82", 3},         // cut three-byte sequence: one per byte
      {"\xc0\xaf", 2},          // overlong '/'
      {"\xed\xa0\x80", 3},      // encoded surrogate
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"\x80\x80", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(count_chars(c.in), c.want) << "input: " << c.in;
}

TEST(TextTest, ControlCharactersAreTheC0SetAndDel) {
  // C2 85 encodes U+0085, a control character of the C1 set, which is not reported. The text with
  // a NUL needs its length spelled out, since a view made from a bare literal would end at "a".
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},          {"10.0.0.%", false},  {"ä ö ü", false},     {"\xc2\x85", false},
      {"a\tb", true},      {"a\nb", true},      {"\r", true},        {"x\x7f", true},
      {"\x1f", true},      {std::string_view("a\0b", 3), true},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(has_control(in), want) << quote(in);
}

TEST(TextTest, QuoteEscapesLikeErrorTextsShowValues) {
  struct Case {
    std::string_view in, want;
  };
  // Valid UTF-8 such as ü passes unchanged, while a stray byte is shown as \x and two hex digits.
  // Newline and tab have short escapes; NUL, 1F and 7F use the hex form.
  const Case cases[] = {
      {"mail", "\"mail\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\tz", "\"x\\ny\\tz\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"bücher", "\"bücher\""},
      {"\xff", "\"\\xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input: " << c.in;
}

TEST(CutUTF8, KeepsWholeCharactersAndValidText) {
  EXPECT_EQ(CutUTF8("abc", 2), "ab");
  // The limit counts bytes: ü takes bytes 2 and 3, so a limit of 2 would split it and it is
  // dropped whole.
  EXPECT_EQ(CutUTF8("a\xC3\xBC", 2), "a");
  EXPECT_EQ(CutUTF8("a\xC3\xBC", 3), "a\xC3\xBC");
  // An invalid byte becomes U+FFFD, the three bytes EF BF BD, so the result can be longer than the
  // input. NUL is replaced in the same way.
  EXPECT_EQ(CutUTF8("a\xFF" "b", 10), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(CutUTF8(std::string_view("a\0b", 3), 10), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(CutUTF8("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC");
}

TEST(CleanPath, Lexical) {
  // Each ".." removes the element before it. In "a/b/../../../c" two of them use up b and a, and
  // the third stays, giving "../c". A rooted path has nothing above "/", so surplus ones vanish
  // there. Names like "..." and "..b" are ordinary elements, and an empty result becomes ".".
  const TrimCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../x", "../x"},
      {"../../x/../y", "../../y"},
      {"a/b/../../../c", "../c"},
      {"..", ".."},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/b/../../..", "/"},
      {"/var/www/site/../other", "/var/www/other"},
      {"public_html/../../x", "../x"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/..b/c", "a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(PathBase, LastElement) {
  // Trailing slashes are ignored, and dots are not resolved: "a/.." gives ".." here but "." from
  // CleanPath. A backslash is no separator.
  const TrimCase cases[] = {
      {"", "."},         {".", "."},       {"/", "/"},         {"///", "/"},
      {"a", "a"},        {"a/b.png", "b.png"}, {"/a/b/", "b"}, {"..", ".."},
      {"a/..", ".."},    {"x//y//", "y"},  {"C:\\dir\\f.svg", "C:\\dir\\f.svg"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathBase(c.in), c.want) << "input: " << c.in;
}

TEST(IsHostName, Labels) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a label of 61 make 253 bytes. Adding one "b" leaves the
  // last label at a legal 62, so only the total length can refuse that case.
  const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"panel.example.com", true},
      {"Panel.Example.COM", true},
      {"localhost", true},
      {"a-b.c0", true},
      {"xn--bcher-kva.example", true},
      {label63 + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {long_name, true},  // 253 bytes
      {long_name + "b", false},
      {"", false},
      {".", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a_b.example", false},
      {"a b.example", false},
      {"panel.example.com:8443", false},
      {"bÃ¼" "cher.example", false},
  };
  ASSERT_EQ(long_name.size(), 253u);
  for (const auto& c : cases) EXPECT_EQ(IsHostName(c.in), c.want) << "input: " << c.in;
}

TEST(IsSiteUser, PathSegmentSafe) {
  // Names may start with an underscore but not with a dot or hyphen, which rules out "..", hidden
  // names and option look-alikes. The NUL case is built with its length; cut at the NUL it would
  // be "a", which is accepted.
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"web_12_a9x3", true},
      {"on5", true},
      {"Shop.User-1", true},
      {"_svc", true},
      {"a", true},
      {std::string(32, 'u'), true},
      {std::string(33, 'u'), false},
      {"", false},
      {".hidden", false},
      {"-rf", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"a/b", false},
      {"../etc", false},
      {"a b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a%2fb", false},
      {"us\xc3\xa9r", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSiteUser(c.in), c.want) << "input: " << c.in;
}

TEST(ShellQuote, Forms) {
  // Without the quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("web_3_ab12"), "'web_3_ab12'");
  // Nothing can be escaped inside single quotes, so the quote is closed, \' is added, and a new
  // one is opened.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

// What a shell makes of the quoted text is the text itself, whatever it holds.
TEST(ShellQuote, ShellReadsBackTheSameText) {
  const std::vector<std::string> cases = {
      "plain", "two words", "a'b", "''", "$(id)", "`id`", "$HOME", "a;b|c&d", "x\"y\\z",
      "line\nbreak", "*?[a]", "-n", "/var/www/customers/u/public html/"};
  for (const auto& in : cases) {
    // The format %s adds no newline, so the output can be compared byte for byte, and the text is
    // never read as a format.
    const std::string cmd = "printf %s " + shell_quote(in);
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose also waits for the shell and returns its exit status, so a command that failed to
    // parse shows up here.
    EXPECT_EQ(pclose(p), 0) << in;
    EXPECT_EQ(out, in);
  }
}

}  // namespace
}  // namespace zorvik::text
