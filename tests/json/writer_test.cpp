/*
 * Pins the exact text the JSON writer produces, byte for byte. Most tests pass one value to
 * encode() and compare the result with a literal; string quoting is also checked directly through
 * append_quoted, and Writer is driven by hand to show where commas and brackets land. For structs,
 * encode() combines the BOOST_DESCRIBE_STRUCT member list with an optional zorvik_json_fields
 * table, and a type can replace that path with a zorvik_json_write or zorvik_json_write_struct
 * overload. Those overloads sit in the namespace of their types, where argument-dependent lookup
 * finds them. The tests share no mutable state except the account_writes counter.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <unordered_map>

#include "json/json.h"

namespace zorvik::json {
namespace {

// Gives append_quoted an empty buffer, because it adds to the end of its target. The result
// includes the surrounding quotes.
std::string quote_json(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

TEST(AppendQuoted, Escapes) {
  using namespace std::string_literals;
  // `in` is a std::string, not a const char*, so the "\0"s row keeps its NUL byte instead of
  // ending at it.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"a/b", R"("a/b")"},
      {"\n", R"("\n")"},
      {"\r", R"("\r")"},
      {"\t", R"("\t")"},
      {"\b", R"("\u0008")"},
      {"\f", R"("\u000c")"},
      {"\0"s, R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1f", R"("\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<", R"("\u003c")"},
      {">", R"("\u003e")"},
      {"&", R"("\u0026")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // neighbours stay raw
      {"é", "\"é\""},
      {"日本語", "\"日本語\""},
      {"😀", "\"😀\""},
      {"\ufffd", "\"\ufffd\""},
      {"\U0010ffff", "\"\U0010ffff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_json(c.in), c.want) << "input: " << c.in;
}

TEST(AppendQuoted, InvalidUtf8BecomesReplacementEscape) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"\x80", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut two-byte sequence
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // cut three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      {"ok\xfe<", R"("ok\ufffd\u003c")"},
      {"é\xe9t\xc3\xa9", R"("é\ufffdté")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_json(c.in), c.want) << "input: " << c.in;
}

// Straightforward rendering of the same rules, one byte at a time.
std::string reference_quote(std::string_view s) {
  std::string out = "\"";
  // The loop header does not advance i: multi-byte and invalid input move it themselves and
  // continue, while ASCII falls through to the increment at the bottom.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      // Must follow the newline, return and tab branches, since those bytes are below 0x20 too and
      // would otherwise get the long form.
      out += "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += char(c);
    } else {
      // Decode by the book and compare with the minimal encoding.
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      // The masks keep the payload bits of the lead byte: five, four or three. A stray
      // continuation byte (80 to BF) has len 0 and also gets a value here, but ok is already false
      // for it.
      char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      // Checked before the loop reads s[i + k], so a sequence cut off by the end of the text is
      // rejected without reading beyond it.
      bool ok = len != 0 && i + len <= s.size();
      for (size_t k = 1; ok && k < len; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        ok = (d & 0xC0) == 0x80;
        cp = (cp << 6) | (d & 0x3F);
      }
      // Catches overlong forms. C0 AF decodes to 0x2F, which needs one byte while len is 2, so it
      // is invalid. If the loop stopped early, cp is only partial, but ok is false by then and
      // stays so.
      const size_t minimal = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      ok = ok && minimal == len && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      // Steps over one byte rather than len, so the bytes after a bad lead are judged afresh. F0
      // 9F 98 at the end of the text therefore gives three escapes.
      if (!ok) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // These two are valid UTF-8 and would be copied as they stand without this branch.
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
  }
  return out + "\"";
}

// No piece starts with a continuation byte, so a cut piece such as E2 82 is never completed by the
// next one: it meets either a new character or the end of the text, the two places where a decoder
// must stop early.
TEST(AppendQuoted, MatchesByteByByteRendering) {
  // Random texts from interesting pieces, each in a heap block of exactly its
  // size so that a sanitizer build sees any read past the end.
  const std::string_view pieces[] = {"a",
                                     "plain text ",
                                     "0123456789abcdef",
                                     "<",
                                     ">",
                                     "&",
                                     "\"",
                                     "\\",
                                     "\n",
                                     "\x01",
                                     "\x1f",
                                     "\x7f",
                                     "é",
                                     "日本",
                                     "😀",
                                     "\u2028",
                                     "\u2029",
                                     "\u2027",
                                     "\xff",
                                     "\xc3",
                                     "\xe2\x82",
                                     "\xf0\x9f\x98",
                                     "\xed\xa0\x80",
                                     "\xc0\xaf",
                                     " ",
                                     "ab\xe2"};
  // A fixed seed repeats the same texts on each run, so a failing round can be reproduced.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Between 0 and 11 pieces, so the empty text is covered as well.
    const int n = int(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    // No room for a terminating NUL: the length in the view is the only thing that marks the end.
    auto block = std::make_unique<char[]>(text.size());
    std::memcpy(block.get(), text.data(), text.size());
    const std::string_view view(block.get(), text.size());
    // ASSERT ends the test at the first mismatch, where EXPECT could print thousands of them.
    ASSERT_EQ(quote_json(view), reference_quote(text)) << "text: " << text;
  }
}

// The existing "x=" must survive, which shows that append_quoted neither clears nor overwrites its
// target.
TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "x=";
  append_quoted(out, "a<b");
  EXPECT_EQ(out, R"(x="a\u003cb")");
}

TEST(Float64, ShortestRoundTripLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain decimals are used from 1e-6 up to but not including 1e21, and exponents outside that
  // range, with no zero padding (1e-7, not 1e-07). The literal 9007199254740993 is 2^53 + 1, which
  // a double cannot hold, so it is already ...992 before encode() sees it. NaN and the infinities
  // have no JSON number and become null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.25, "-1.25"},
      {100, "100"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000123, "0.000123"},
      {2.5e-5, "0.000025"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1e21, "-1e+21"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {1234567.0, "1234567"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

TEST(Float32, ShortestForTheFloat) {
  struct Case {
    float in;
    std::string want;
  };
  // Digits are chosen for float precision. Widening 0.1f to double first would give
  // 0.10000000149011612 instead of 0.1.
  const Case cases[] = {
      {0.1f, "0.1"},    {1.5f, "1.5"},   {16777216.0f, "16777216"},
      {1e21f, "1e+21"}, {1e-7f, "1e-7"}, {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.in), c.want) << c.in;
}

TEST(Integers, FullRange) {
  // The 8-bit types are usually aliases of character types, yet they must be written as numbers
  // and not as characters.
  EXPECT_EQ(encode(int8_t{-128}), "-128");
  EXPECT_EQ(encode(uint8_t{255}), "255");
  EXPECT_EQ(encode(int16_t{-32768}), "-32768");
  EXPECT_EQ(encode(0), "0");
  EXPECT_EQ(encode(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(encode(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(encode(9007199254740993LL), "9007199254740993");  // no detour through double
  EXPECT_EQ(encode(true), "true");
  EXPECT_EQ(encode(false), "false");
}

TEST(Writer, TracksCommasAndNesting) {
  std::string out;
  // Writer appends to the caller's string, so `out` must outlive it and holds the finished text
  // once the outermost object is closed.
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.int64(1);
  w.key("b");
  w.begin_array();
  w.uint64(2);
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.null();
  // Counts as a single array element: a comma goes before it, and its own content is copied
  // unchanged.
  w.raw(R"({"x":[1]})");
  w.end_array();
  w.key("c");
  w.begin_object();
  w.key("d");
  w.string("e");
  w.key("f");
  w.boolean(false);
  w.end_object();
  w.key("g");
  w.time(Time());
  w.key("h");
  w.float64(0.5);
  w.end_object();
  EXPECT_EQ(
      out,
      R"({"a":1,"b":[2,{},[],null,{"x":[1]}],"c":{"d":"e","f":false},"g":"0001-01-01T00:00:00Z","h":0.5})");
}

// Keys follow the same escaping rules as string values, including those for <, > and &.
TEST(Writer, KeysAreEscaped) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("<\"k\">");
  w.null();
  w.end_object();
  EXPECT_EQ(out, R"({"\u003c\"k\"\u003e":null})");
}

TEST(Writer, TopLevelScalars) {
  EXPECT_EQ(encode("a&b"), R"("a\u0026b")");
  EXPECT_EQ(encode(std::string_view("sv")), R"("sv")");
  EXPECT_EQ(encode(static_cast<const char*>(nullptr)), "null");
  EXPECT_EQ(encode(nullptr), "null");
  // Raw text is copied verbatim, so the space after the comma survives. An empty Raw becomes null,
  // because writing nothing would leave a hole in the JSON.
  EXPECT_EQ(encode(Raw{"[1, 2]"}), "[1, 2]");
  EXPECT_EQ(encode(Raw{}), "null");
}

TEST(Times, Rfc3339Utc) {
  // A default Time is the first instant of year 1, not the Unix epoch. In the rows below, trailing
  // zeros of the fraction are dropped: 500000 microseconds become .5 and 123450 become .12345,
  // while 000001 keeps all six digits.
  EXPECT_EQ(encode(Time()), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(encode(Time::from_unix_micros(1797307579500000)), R"("2026-12-15T04:06:19.5Z")");
  EXPECT_EQ(encode(Time::from_unix_micros(1797307579000001)), R"("2026-12-15T04:06:19.000001Z")");
  EXPECT_EQ(encode(Time::from_unix_micros(1797307579123450)), R"("2026-12-15T04:06:19.12345Z")");
}

// An empty vector is [] and an unset optional is null, and the two must not merge: an optional
// that holds an empty vector is still [].
TEST(Containers, VectorsOptionalsAndNull) {
  EXPECT_EQ(encode(std::vector<int>{}), "[]");
  EXPECT_EQ(encode(std::vector<int>{1, 2, 3}), "[1,2,3]");
  EXPECT_EQ(encode(std::vector<std::string>{"a", "<"}), R"(["a","\u003c"])");
  // vector<bool> hands out proxy objects rather than bool references, and they must still be
  // written as booleans.
  EXPECT_EQ(encode(std::vector<bool>{true, false}), "[true,false]");
  EXPECT_EQ(encode(std::vector<std::vector<int>>{{}, {1}}), "[[],[1]]");
  EXPECT_EQ(encode(std::optional<int>()), "null");
  EXPECT_EQ(encode(std::optional<int>(0)), "0");
  EXPECT_EQ(encode(std::optional<std::vector<int>>()), "null");
  EXPECT_EQ(encode(std::optional<std::vector<int>>(std::vector<int>{})), "[]");
  EXPECT_EQ(encode(std::vector<std::optional<int>>{std::nullopt, 1}), "[null,1]");
  EXPECT_EQ(encode(std::array<int, 2>{4, 5}), "[4,5]");
}

TEST(Containers, MapsHaveSortedKeys) {
  // Byte order: upper case before '_' before lower case, multi-byte last.
  const std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"_", 3}, {"B", 4}, {"é", 5}, {"z", 6}};
  const std::string want = R"({"B":4,"_":3,"a":2,"b":1,"z":6,"é":5})";
  EXPECT_EQ(encode(m), want);
  // An unordered_map has no order of its own, so the expected text is met only if the keys are
  // sorted while encoding.
  const std::unordered_map<std::string, int> u(m.begin(), m.end());
  EXPECT_EQ(encode(u), want);
  // A map with std::less<> is a different type from one with the default comparator and must be
  // treated as a map too.
  const std::map<std::string, int, std::less<>> transparent(m.begin(), m.end());
  EXPECT_EQ(encode(transparent), want);
  EXPECT_EQ(encode(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(encode(std::map<std::string, std::vector<int>>{{"<", {1}}}), R"({"\u003c":[1]})");
}

TEST(BoostValues, PassThroughWithSortedObjects) {
  // Boost.JSON objects keep insertion order, so the sorting happens in encode() and has to reach
  // objects nested inside arrays; array elements keep their places. The value of "u" is above the
  // int64 range and must stay unsigned.
  const boost::json::value v = boost::json::parse(
      R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null},"m":"<&>","n":-1.5,"u":18446744073709551615,"t":true})");
  EXPECT_EQ(
      encode(v),
      R"({"a":{"b":null,"y":[{"c":2,"d":1}]},"m":"\u003c\u0026\u003e","n":-1.5,"t":true,"u":18446744073709551615,"z":1})");
  EXPECT_EQ(encode(v.as_object().at("a").as_object()), R"({"b":null,"y":[{"c":2,"d":1}]})");
  EXPECT_EQ(encode(boost::json::array{1, "x", nullptr}), R"([1,"x",null])");
  EXPECT_EQ(encode(boost::json::string("a\u2028")), R"("a\u2028")");
  EXPECT_EQ(encode(boost::json::value(1e21)), "1e+21");
  EXPECT_EQ(encode(boost::json::value()), "null");
}

// --- records --------------------------------------------------------------------

struct Inner {
  std::string label;
  int64_t weight = 0;
};
// The order of this list, not that of the struct, decides the order of the keys in the output.
BOOST_DESCRIBE_STRUCT(Inner, (), (label, weight))

struct Site {
  uint64_t id = 0;
  std::string domain;
  std::string password_hash;
  bool active = false;
  double quota = 0;
  std::optional<int64_t> port;
  std::vector<std::string> aliases;
  std::optional<std::vector<Inner>> backups;
  Inner owner;
  std::vector<Inner> items;
  std::map<std::string, int64_t> limits;
  Time created_at;
  std::string display;
};
BOOST_DESCRIBE_STRUCT(Site, (),
                      (id, domain, password_hash, active, quota, port, aliases, backups, owner,
                       items, limits, created_at, display))

constexpr Field kSiteFields[] = {
    {"password_hash", "", kNeverSent},
    {"display", "displayName"},
};
// The pointer parameter has no name and is never read; its type alone selects the table. Members
// without an entry, such as id, are written under their own names.
constexpr std::span<const Field> zorvik_json_fields(const Site*) { return kSiteFields; }

TEST(Records, DeclaredOrderKeysAndNeverSent) {
  Site s;
  s.id = 7;
  s.domain = "example.com";
  // Set to a non-empty value, so its absence from the result comes from kNeverSent and not from
  // the member being empty.
  s.password_hash = "$2b$secret";
  s.active = true;
  s.quota = 1.5;
  s.port = 8080;
  s.aliases = {"www.example.com"};
  s.owner = {"o", 1};
  s.items = {{"a", 2}, {"b", 3}};
  s.limits = {{"z", 1}, {"a", 2}};
  s.created_at = Time::from_unix_micros(1797307579500000);
  s.display = "Example";
  EXPECT_EQ(encode(s),
            R"({"id":7,"domain":"example.com","active":true,"quota":1.5,"port":8080,)"
            R"("aliases":["www.example.com"],"backups":null,"owner":{"label":"o","weight":1},)"
            R"("items":[{"label":"a","weight":2},{"label":"b","weight":3}],"limits":{"a":2,"z":1},)"
            R"("created_at":"2026-12-15T04:06:19.5Z","displayName":"Example"})");
}

// Without kOmitEmpty each sent member appears even when zero. Only the optionals turn into null;
// the plain vectors and the map stay [] and {}.
TEST(Records, ZeroValuesWithoutOmitEmpty) {
  EXPECT_EQ(
      encode(Site{}),
      R"({"id":0,"domain":"","active":false,"quota":0,"port":null,"aliases":[],"backups":null,)"
      R"("owner":{"label":"","weight":0},"items":[],"limits":{},)"
      R"("created_at":"0001-01-01T00:00:00Z","displayName":""})");
}

// Holds one member for each kind of value that has its own idea of empty. All of them are marked
// kOmitEmpty, so a default Sparse shows which kinds are dropped.
struct Sparse {
  int32_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  std::string s;
  std::optional<int> o;
  std::vector<int> v;
  std::optional<std::vector<int>> ov;
  std::map<std::string, int> m;
  Time t;
  boost::json::value j;
  Raw r;
  Inner rec;  // records are never empty
};
BOOST_DESCRIBE_STRUCT(Sparse, (), (i, u, d, b, s, o, v, ov, m, t, j, r, rec))

constexpr Field kSparseFields[] = {
    {"i", "", kOmitEmpty},   {"u", "", kOmitEmpty}, {"d", "", kOmitEmpty}, {"b", "", kOmitEmpty},
    {"s", "", kOmitEmpty},   {"o", "", kOmitEmpty}, {"v", "", kOmitEmpty}, {"ov", "", kOmitEmpty},
    {"m", "", kOmitEmpty},   {"t", "", kOmitEmpty}, {"j", "", kOmitEmpty}, {"r", "", kOmitEmpty},
    {"rec", "", kOmitEmpty},
};
constexpr std::span<const Field> zorvik_json_fields(const Sparse*) { return kSparseFields; }

TEST(Records, OmitEmptyForEachKind) {
  EXPECT_EQ(encode(Sparse{}), R"({"rec":{"label":"","weight":0}})");

  // One member at a time: each shows up once it is not empty.
  struct Case {
    // A plain function pointer suffices because the lambdas below capture nothing.
    void (*set)(Sparse&);
    std::string want;
  };
  // Several rows hold values that look empty but count as present: an engaged optional with an
  // empty vector, the Unix epoch (the empty Time is year 1), and a JSON value of 0 or {} where
  // only null is empty.
  const Case cases[] = {
      {[](Sparse& x) { x.i = -1; }, R"("i":-1)"},
      {[](Sparse& x) { x.u = 1; }, R"("u":1)"},
      {[](Sparse& x) { x.d = 0.5; }, R"("d":0.5)"},
      {[](Sparse& x) { x.b = true; }, R"("b":true)"},
      {[](Sparse& x) { x.s = " "; }, R"("s":" ")"},
      {[](Sparse& x) { x.o = 0; }, R"("o":0)"},  // engaged, even with a zero
      {[](Sparse& x) { x.v = {0}; }, R"("v":[0])"},
      {[](Sparse& x) { x.ov = std::vector<int>{}; }, R"("ov":[])"},
      {[](Sparse& x) {
         x.m = {{"k", 0}};
       },
       R"("m":{"k":0})"},
      {[](Sparse& x) { x.t = Time::from_unix_micros(0); }, R"("t":"1970-01-01T00:00:00Z")"},
      {[](Sparse& x) { x.j = 0; }, R"("j":0)"},
      {[](Sparse& x) { x.j = boost::json::object(); }, R"("j":{})"},
      {[](Sparse& x) { x.r = Raw{"[]"}; }, R"("r":[])"},
  };
  // A fresh Sparse for each row keeps earlier settings out. rec is described last and never
  // dropped, so it always follows the member under test after a comma.
  for (const auto& c : cases) {
    Sparse x;
    c.set(x);
    EXPECT_EQ(encode(x), "{" + c.want + R"(,"rec":{"label":"","weight":0}})");
  }

  // Outside kOmitEmpty the sign is kept: encode(-0.0) gives -0.
  Sparse negzero;
  negzero.d = -0.0;  // Go counts -0 as empty as well
  EXPECT_EQ(encode(negzero), R"({"rec":{"label":"","weight":0}})");
}

// A described base with its own table; the derived record adds members.
struct Model {
  uint64_t id = 0;
  Time created_at;
  std::string internal_note;
};
BOOST_DESCRIBE_STRUCT(Model, (), (id, created_at, internal_note))
constexpr Field kModelFields[] = {{"id", "ID"}, {"internal_note", "", kNeverSent}};
// Also applies to the inherited members of derived records: Plan writes ID and hides internal_note
// although it has a table of its own.
constexpr std::span<const Field> zorvik_json_fields(const Model*) { return kModelFields; }

struct Plan : Model {
  std::string name;
  std::string tier;
};
BOOST_DESCRIBE_STRUCT(Plan, (Model), (name, tier))
constexpr Field kPlanFields[] = {{"tier", "", kOmitEmpty}};
// Lists only what Plan adds. For a Plan pointer this overload is an exact match and wins over the
// one for Model.
constexpr std::span<const Field> zorvik_json_fields(const Plan*) { return kPlanFields; }

// An Addon pointer converts to a Model pointer, so overload resolution finds Model's table without
// further code.
struct Addon : Model {  // no table of its own: the base's applies
  int units = 0;
};
BOOST_DESCRIBE_STRUCT(Addon, (Model), (units))

TEST(Records, DescribedBasesComeFirst) {
  Plan p;
  p.id = 3;
  p.internal_note = "x";
  p.name = "pro";
  // tier is left empty and dropped by kOmitEmpty; internal_note is set and still hidden.
  EXPECT_EQ(encode(p), R"({"ID":3,"created_at":"0001-01-01T00:00:00Z","name":"pro"})");
  Addon a;
  a.units = 2;
  EXPECT_EQ(encode(a), R"({"ID":0,"created_at":"0001-01-01T00:00:00Z","units":2})");
}

// A record whose writer is instantiated in one place (as the data model's
// records are); a type derived from it must still be written in full.
struct Account {
  uint64_t id = 0;
  std::string email;
};
BOOST_DESCRIBE_STRUCT(Account, (), (id, email))
int account_writes = 0;
// The tag limits this overload to Account itself. An AccountView converts to const Account&, so
// without the tag it could be picked for a view and would leave out online.
// type_identity<AccountView> does not convert to type_identity<Account>, which rules that out.
void zorvik_json_write_struct(Writer& w, const Account& a, std::type_identity<Account>) {
  // Lets the test see which path was taken, since the text alone would be the same for a plain
  // Account.
  ++account_writes;
  detail::write_struct(w, a);
}

struct AccountView : Account {
  bool online = false;
};
BOOST_DESCRIBE_STRUCT(AccountView, (Account), (online))

TEST(Records, OutOfLineWriterServesItsOwnTypeOnly) {
  // Reset here so the counts below also hold when the test is repeated in one process.
  account_writes = 0;
  EXPECT_EQ(encode(std::vector<Account>{{1, "a@example.com"}}),
            R"([{"id":1,"email":"a@example.com"}])");
  EXPECT_EQ(account_writes, 1);
  AccountView v;
  v.id = 2;
  v.online = true;
  EXPECT_EQ(encode(v), R"({"id":2,"email":"","online":true})");
  // Still 1: the view's inherited members were written without going through Account's own writer.
  EXPECT_EQ(account_writes, 1);
}

struct Escaped {
  int v = 1;
};
BOOST_DESCRIBE_STRUCT(Escaped, (), (v))
constexpr Field kEscapedFields[] = {{"v", "a<b"}};
// A key that comes from a table needs escaping just like any other, hence the < in this name.
constexpr std::span<const Field> zorvik_json_fields(const Escaped*) { return kEscapedFields; }

struct Empty {};
BOOST_DESCRIBE_STRUCT(Empty, (), ())

TEST(Records, EdgeShapes) {
  EXPECT_EQ(encode(Escaped{}), R"({"a\u003cb":1})");
  EXPECT_EQ(encode(Empty{}), "{}");
  EXPECT_EQ(encode(std::vector<Empty>(2)), "[{},{}]");
  EXPECT_EQ(encode(std::optional<Inner>()), "null");
  EXPECT_EQ(encode(std::map<std::string, Inner>{{"k", {"l", 1}}}),
            R"({"k":{"label":"l","weight":1}})");
}

// Not described to Boost, so it is written as its underlying number: high gives 5.
enum class Level : int { low = 1, high = 5 };

struct Money {
  int64_t cents = 0;
};
// Takes over the whole value, so a Money appears as a string and not as an object with a cents
// member. For 1205 cents, 1205 / 100 is 12 and the remainder 5 is padded to 05, giving "12.05".
void zorvik_json_write(Writer& w, const Money& m) {
  std::string s = std::to_string(m.cents / 100) + "." + (m.cents % 100 < 10 ? "0" : "") +
                  std::to_string(m.cents % 100);
  w.string(s);
}

struct Priced {
  Money price;
  Level level = Level::low;
};
BOOST_DESCRIBE_STRUCT(Priced, (), (price, level))

TEST(Records, WriteHookAndEnums) {
  Priced p;
  p.price.cents = 1205;
  p.level = Level::high;
  EXPECT_EQ(encode(p), R"({"price":"12.05","level":5})");
}

struct Typo {
  int a = 0;
};
BOOST_DESCRIBE_STRUCT(Typo, (), (a))
constexpr Field kTypoFields[] = {{"b", "", kOmitEmpty}};
// The table names b while the only member is a, a mismatch that would otherwise leave the flag
// silently without effect.
constexpr std::span<const Field> zorvik_json_fields(const Typo*) { return kTypoFields; }

TEST(RecordsDeathTest, FieldTableNamingNoMember) {
  // The statement runs in a child process, so its abort does not end the test run. The message is
  // matched as a regular expression, and .* allows for whatever namespace prefix the type name
  // carries.
  EXPECT_DEATH(encode(Typo{}), "field table names 'b', which is no member of .*Typo");
}

}  // namespace
}  // namespace zorvik::json
