/*
 * Checks a time held as microseconds since the Unix epoch: its RFC 3339 output and parsing, its
 * arithmetic, and the range that the text form can express. The zero value is the start of year 1,
 * not the epoch. Plain formatting writes whatever year it gets, while the checked formatter and
 * the day addition refuse results outside years 1 to 9999.
 */
#include "base/time.h"

#include "base/time_checked.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorvik {
namespace {

// One second in microseconds, the unit of the counts below.
constexpr int64_t kSecond = 1000000;

TEST(Time, ZeroValue) {
  const Time zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  // A count of 0 is 1970, a real time, so it must not pass for an unset one.
  EXPECT_FALSE(Time::from_unix_micros(0).is_zero());
}

TEST(Time, Rfc3339Output) {
  struct Case {
    int64_t micros;
    std::string want;
  };
  // The fraction is written without trailing zeros and left out when it is zero: 120000 gives
  // ".12" and 100 gives ".0001". Times before 1970 round down to the second, so -1 is 23:59:59
  // plus 999999 microseconds and not a negative fraction.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1797307579 * kSecond, "2026-12-15T04:06:19Z"},
      {1797307579 * kSecond + 500000, "2026-12-15T04:06:19.5Z"},
      {1797307579 * kSecond + 120000, "2026-12-15T04:06:19.12Z"},
      {1797307579 * kSecond + 123456, "2026-12-15T04:06:19.123456Z"},
      {1797307579 * kSecond + 1, "2026-12-15T04:06:19.000001Z"},
      {1797307579 * kSecond + 100, "2026-12-15T04:06:19.0001Z"},
      {1709251199 * kSecond, "2024-02-29T23:59:59Z"},
      {946684800 * kSecond, "2000-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-kSecond, "1969-12-31T23:59:59Z"},
      {253402300799 * kSecond + 999999, "9999-12-31T23:59:59.999999Z"},
      {-62135596800 * kSecond + 1, "0001-01-01T00:00:00.000001Z"},
  };
  for (const auto& c : cases) {
    const Time t = Time::from_unix_micros(c.micros);
    EXPECT_EQ(t.rfc3339(), c.want) << c.micros;
    // The text already there must survive, as the method appends and doesn't overwrite.
    std::string appended = "x";
    t.append_rfc3339(appended);
    EXPECT_EQ(appended, "x" + c.want);
    EXPECT_EQ(Time::parse_rfc3339(c.want), t) << c.want;
  }
}

TEST(Time, ParseRfc3339) {
  const int64_t base = 1797307579 * kSecond;  // 2026-12-15T04:06:19Z
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  };
  // The offset is subtracted to get UTC: 06:06:19+02:00 is 04:06:19Z, and 22:36:19-05:30 on the
  // 14th becomes 04:06:19Z on the 15th. Digits past the sixth are dropped without rounding, so
  // .123456789 gives 123456. Day numbers are checked against month and leap year, and second 60 is
  // refused.
  const Case cases[] = {
      {"2026-12-15T04:06:19Z", base},
      {"2026-12-15t04:06:19z", base},
      {"2026-12-15T04:06:19.5Z", base + 500000},
      {"2026-12-15T04:06:19.000001Z", base + 1},
      {"2026-12-15T04:06:19.123456789Z", base + 123456},  // cut to microseconds
      {"2026-12-15T06:06:19+02:00", base},
      {"2026-12-14T22:36:19-05:30", base},
      {"2026-12-15T04:06:19.25+00:00", base + 250000},
      {"2026-12-15T04:06:19-00:00", base},
      {"0001-01-01T00:00:00Z", Time().unix_micros()},
      {"2024-02-29T00:00:00Z", 1709164800 * kSecond},
      {"", std::nullopt},
      {"2026-12-15", std::nullopt},
      {"2026-12-15T04:06:19", std::nullopt},  // no zone
      {"2026-12-15 04:06:19Z", std::nullopt},
      {"2026-12-15T04:06Z", std::nullopt},
      {"26-12-15T04:06:19Z", std::nullopt},
      {"2026-1-15T04:06:19Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-12-00T00:00:00Z", std::nullopt},
      {"2026-12-15T24:00:00Z", std::nullopt},
      {"2026-12-15T23:60:00Z", std::nullopt},
      {"2026-12-15T23:59:60Z", std::nullopt},
      {"2026-12-15T04:06:19.Z", std::nullopt},
      {"2026-12-15T04:06:19,5Z", std::nullopt},
      {"2026-12-15T04:06:19+0200", std::nullopt},
      {"2026-12-15T04:06:19+02", std::nullopt},
      {"2026-12-15T04:06:19+24:00", std::nullopt},
      {"2026-12-15T04:06:19+02:60", std::nullopt},
      {"2026-12-15T04:06:19Zjunk", std::nullopt},
      {"2026-12-15T04:06:19+02:00x", std::nullopt},
      {"2026-12-15T04:06:19 Z", std::nullopt},
      {"x026-12-15T04:06:19Z", std::nullopt},
      {"2026-12-15T04:06:1aZ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Time::parse_rfc3339(c.in);
    if (!c.want) {
      // The streamed text is evaluated only if the expectation fails, which means got holds a
      // value and may be dereferenced.
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got->rfc3339();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->unix_micros(), *c.want) << c.in;
  }
}

TEST(Time, ArithmeticAndOrder) {
  const Time a = Time::from_unix_micros(10 * kSecond);
  const Time b = a + Time::Micros(1500000);
  EXPECT_LT(a, b);
  EXPECT_EQ(b - a, Time::Micros(1500000));
  // The time is 11.5 seconds, so the half second is dropped.
  EXPECT_EQ(b.unix_seconds(), 11);
  EXPECT_EQ(Time::from_unix_micros(-1).unix_seconds(), -1);  // floors, not truncates
}

TEST(Time, YearsOutsideTheFormatAreErrorsNotOtherDates) {
  const Time y9999 = *Time::parse_rfc3339("9999-12-31T23:59:59.999999Z");
  ASSERT_TRUE(CheckedRFC3339(y9999));
  EXPECT_EQ(*CheckedRFC3339(y9999), "9999-12-31T23:59:59.999999Z");
  EXPECT_EQ(*CheckedRFC3339(Time()), "0001-01-01T00:00:00Z");
  const Time y10000 = y9999 + Time::Micros(1);
  EXPECT_FALSE(CheckedRFC3339(y10000));
  // One microsecond before year 1, the lower edge of the range.
  EXPECT_FALSE(CheckedRFC3339(Time::from_unix_micros(Time().unix_micros() - 1)));
  // Far years keep their own digits instead of wrapping at 32767.
  EXPECT_EQ(y10000.rfc3339(), "10000-01-01T00:00:00Z");
  const Time start = *Time::parse_rfc3339("2026-12-16T00:00:00Z");
  // About 273,800 years are added, which gives a six-digit year, so only its first four digits are
  // compared.
  EXPECT_EQ(Time(start.time_point() + std::chrono::days(100000000)).rfc3339().substr(0, 4), "2758");

  struct Case {
    int64_t days;
    const char* want;  // nullptr: refused
  };
  // The rows sit close to both edges: -739960 gives January 6 of year 1, so -739965 would be the
  // first day and -739966 falls before it. From September 29, 9999, 93 more days reach December
  // 31, and 2912094 is one too many. 23927000 lands in year 67536, which would look like 2000 if
  // cut to 16 bits. From 106800000 on, the days no longer fit into 64-bit microseconds.
  for (const Case& c : std::initializer_list<Case>{
           {0, "2026-12-16T00:00:00Z"},
           {36500, "2126-11-22T00:00:00Z"},
           {-739960, "0001-01-06T00:00:00Z"},
           {-739966, nullptr},
           {2912000, "9999-09-29T00:00:00Z"},
           {2912094, nullptr},
           {23927000, nullptr},
           {106800000, nullptr},
           {INT64_MAX, nullptr},
           {INT64_MIN, nullptr},
       }) {
    // Adds the day count to each failure message of this round.
    SCOPED_TRACE(c.days);
    auto t = PlusDays(start, c.days);
    if (!c.want) {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->rfc3339(), c.want);
  }
}

}  // namespace
}  // namespace zorvik
