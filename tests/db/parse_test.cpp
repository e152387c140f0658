// Pure tests of the pieces of the db layer that need no server: DSN
// translation, cell parsers and the text form of parameters.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/conn.h"
#include "db/param.h"
#include "db/rows.h"

namespace zorvik::db {
namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// The whole keyword list is compared, order included, as in the other table tests below that check
// exact results. In the first case TimeZone stands before client_encoding, yet options comes last,
// because server settings are gathered there while connection keywords keep their places.
TEST(ParseDsn, SplitsKeywordsAndMovesServerSettingsToOptions) {
  struct Case {
    std::string dsn;
    KV want;
  };
  // An empty DSN is valid and gives an empty list, and a quoted empty value such as dbname=''
  // still yields its keyword. Blanks around "=" are skipped, so "host = h" equals host=h.
  const Case cases[] = {
      {"host=db port=5432 user=panel password=pw dbname=panel sslmode=disable TimeZone=UTC "
       "client_encoding=UTF8",
       {{"host", "db"},
        {"port", "5432"},
        {"user", "panel"},
        {"password", "pw"},
        {"dbname", "panel"},
        {"sslmode", "disable"},
        {"client_encoding", "UTF8"},
        {"options", "-c TimeZone=UTC"}}},
      // Quoted values keep blanks; \' and \\ are escapes.
      {R"(password='a b\'c\\d' dbname='')", {{"password", R"(a b'c\d)"}, {"dbname", ""}}},
      {"  host = h\t port=1  ", {{"host", "h"}, {"port", "1"}}},
      // A setting with a blank is escaped for the backend's option splitter.
      {"application_name=x search_path='a, b'",
       {{"application_name", "x"}, {"options", R"(-c search_path=a,\ b)"}}},
      // Given options come first, settings are appended.
      {"options='-c work_mem=64MB' TimeZone=UTC",
       {{"options", "-c work_mem=64MB -c TimeZone=UTC"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto p = parse_dsn(c.dsn);
    // This must stop the test on failure, since the checks after it dereference p. The streamed
    // text is evaluated only when the check fails, which is when p holds an error.
    ASSERT_TRUE(p) << c.dsn << ": " << p.error().message();
    EXPECT_FALSE(p->uri);
    EXPECT_EQ(p->keywords, c.want) << c.dsn;
  }
}

// A URI is not taken apart: the whole string becomes the value of dbname, sslmode included, and
// the uri flag tells the two forms apart.
TEST(ParseDsn, UriIsPassedThrough) {
  auto p = parse_dsn("postgres://u:p@h:5/db?sslmode=disable");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->uri);
  EXPECT_EQ(p->keywords, (KV{{"dbname", "postgres://u:p@h:5/db?sslmode=disable"}}));
}

TEST(ParseDsn, RejectsMalformedText) {
  struct Case {
    std::string dsn, error;
  };
  // "host db" fails because the first character after the key and its blanks is not "=". The
  // message for an unterminated value names the key but leaves out the text read so far, here abc,
  // which could be part of a password.
  const Case cases[] = {
      {"host", "invalid DSN: missing \"=\" after \"host\""},
      {"host db", "invalid DSN: missing \"=\" after \"host\""},
      {"password='abc", "invalid DSN: unterminated quoted value of \"password\""},
      {"=x", "invalid DSN: empty key"},
  };
  for (const auto& c : cases) {
    auto p = parse_dsn(c.dsn);
    ASSERT_FALSE(p) << c.dsn;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// Each offset is subtracted to get UTC: 09:36:19.5 at +05:30 becomes 04:06:19.5, and 00:36:19 at
// -03:30 becomes 04:06:19.
TEST(ParseTime, ReadsPostgresOutput) {
  struct Case {
    std::string text, rfc3339;
  };
  // A seventh fraction digit is cut off, not rounded: .1234567 gives .123456, where rounding would
  // give .123457. Second 60 and hour 24 carry over, so 23:59:60.05 on a leap day lands on 1 March
  // at 00:00:00.05.
  const Case cases[] = {
      {"2026-12-15 04:06:19.123456+00", "2026-12-15T04:06:19.123456Z"},
      {"2026-12-15 04:06:19+00", "2026-12-15T04:06:19Z"},
      {"2026-12-15 09:36:19.5+05:30", "2026-12-15T04:06:19.5Z"},
      {"2026-12-15 00:36:19-03:30", "2026-12-15T04:06:19Z"},
      // Local mean time offsets of old dates carry seconds.
      {"1800-01-01 00:19:32+00:19:32", "1800-01-01T00:00:00Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999+00", "9999-12-31T23:59:59.999999Z"},
      {"10000-01-01 00:00:00+00", "10000-01-01T00:00:00Z"},
      // timestamp without time zone is taken as UTC; date is midnight.
      {"2026-12-15 04:06:19.000001", "2026-12-15T04:06:19.000001Z"},
      {"2026-12-15", "2026-12-15T00:00:00Z"},
      {"2026-12-15T04:06:19Z", "2026-12-15T04:06:19Z"},
      {"2024-02-29 23:59:60.05+00", "2024-03-01T00:00:00.05Z"},
      {"2026-12-15 04:06:19.1234567+00", "2026-12-15T04:06:19.123456Z"},
      {"2026-12-15 24:00:00+00", "2026-12-16T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parse::time(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->rfc3339(), c.rfc3339) << c.text;
  }
  // 1 BC is directly followed by year 1, so one day after its last midnight is the default Time,
  // 0001-01-01. Comparing by arithmetic avoids needing a text form for a BC year.
  auto bc = parse::time("0001-12-31 00:00:00+00 BC");
  ASSERT_TRUE(bc);
  EXPECT_EQ(*bc + std::chrono::days(1), Time());
}

TEST(ParseTime, RejectsOtherText) {
  // Minute 60 is refused although second 60 is accepted, and 29 February needs a leap year. The
  // "/" in the last text is the character just before "0", which a digit test with a loose lower
  // bound would let through.
  for (std::string_view s : {"", "infinity", "-infinity", "2026-13-01", "2026-02-30",
                             "2026-12-15 04:06", "2026-12-15 04:06:19.", "2026-12-15 04:06:19+0",
                             "2026-12-15 04:06:19 +00", "26-12-15", "2026-12-15 04:06:19+00x",
                             "2025-02-29 00:00:00+00", "2026-12-15 04:60:19+00",
                             "2026-12-15 04:06:19.1x+00", "2026-12-15 04:06:19.+00",
                             "2026-12-15 04:06:-1+00", "2026-12-15 04:06:19/5+00"}) {
    auto t = parse::time(s);
    ASSERT_FALSE(t) << s;
    EXPECT_EQ(t.error().message(), "cannot read \"" + std::string(s) + "\" as time");
  }
}

TEST(ParseNumbers, AcceptsExactlyTheirText) {
  // The magnitude of the minimum is one more than int64_t can hold as a positive number, so
  // reading the digits first and negating afterwards would overflow.
  EXPECT_EQ(parse::int64("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parse::uint64("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(parse::float64("1.5e-07").value(), 1.5e-07);
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(parse::float64("NaN").value()));
  EXPECT_EQ(parse::float64("-Infinity").value(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse::boolean("t").value(), true);
  EXPECT_EQ(parse::boolean("false").value(), false);
  // Leading or trailing blanks and leftover characters are errors, not ignored.
  // 9223372036854775808 is one past the maximum and must fail rather than wrap.
  for (std::string_view s : {"", " 1", "1 ", "1.5", "9223372036854775808", "0x10", "+"})
    EXPECT_FALSE(parse::int64(s)) << s;
  for (std::string_view s : {"-1", "18446744073709551616", ""}) EXPECT_FALSE(parse::uint64(s)) << s;
  for (std::string_view s : {"", "1,5", "abc"}) EXPECT_FALSE(parse::float64(s)) << s;
  for (std::string_view s : {"", "yes", "T", "1"}) EXPECT_FALSE(parse::boolean(s)) << s;
}

TEST(Param, TextForms) {
  struct Case {
    Param p;
    std::string text;
    // Kept apart from text because an SQL null and an empty string both have the text "".
    bool null;
    // With oid::unknown the server infers the type from the statement. Time values name
    // timestamptz themselves, even when the optional holding them is empty.
    uint32_t type;
  };
  // String array elements are always quoted, so "a,b" stays one element and "NULL" stays a word
  // instead of a null element. Inside the quotes, a double quote and a backslash each get a
  // backslash in front.
  const Case cases[] = {
      {Param("x"), "x", false, oid::unknown},
      {Param(std::string("it's")), "it's", false, oid::unknown},
      {Param(std::string_view("")), "", false, oid::unknown},
      {Param(static_cast<const char*>(nullptr)), "", true, oid::unknown},
      {Param(std::nullopt), "", true, oid::unknown},
      {Param(-42), "-42", false, oid::unknown},
      {Param(uint64_t(18446744073709551615ull)), "18446744073709551615", false, oid::unknown},
      {Param(true), "true", false, oid::unknown},
      {Param(0.1), "0.1", false, oid::unknown},
      {Param(1e300), "1e+300", false, oid::unknown},
      {Param(std::numeric_limits<double>::quiet_NaN()), "NaN", false, oid::unknown},
      {Param(-std::numeric_limits<double>::infinity()), "-Infinity", false, oid::unknown},
      {Param(Time()), "0001-01-01T00:00:00Z", false, oid::timestamptz},
      {Param(Time::from_unix_micros(1)), "1970-01-01T00:00:00.000001Z", false, oid::timestamptz},
      {Param(std::optional<Time>()), "", true, oid::timestamptz},
      {Param(std::optional<int64_t>(7)), "7", false, oid::unknown},
      {Param(std::vector<int64_t>{1, -2, 3}), "{1,-2,3}", false, oid::unknown},
      {Param(std::vector<int64_t>{}), "{}", false, oid::unknown},
      {Param(std::vector<std::string>{"a,b", "c\"d", "NULL", "e\\"}),
       R"({"a,b","c\"d","NULL","e\\"})", false, oid::unknown},
      {Param::typed("{}", 3802), "{}", false, 3802},
  };
  // Failures are reported by index because the text cannot identify a case: four of them have an
  // empty one.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.p.text(), c.text) << "case " << i;
    EXPECT_EQ(c.p.is_null(), c.null) << "case " << i;
    EXPECT_EQ(c.p.type(), c.type) << "case " << i;
  }
}

}  // namespace
}  // namespace zorvik::db
