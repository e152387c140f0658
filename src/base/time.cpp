/*
 * Converts between a microsecond count since 1970 and RFC 3339 text, and guards the range of years
 * that text can hold. Writing splits the count into a day number and a time within that day, turns
 * the day number into a date by integer arithmetic and builds the text in a stack buffer. Reading
 * checks the fields at fixed positions first, then the optional fraction and the zone, and folds
 * the zone into the UTC result. CheckedRFC3339 and PlusDays share one pair of bounds, the lower
 * included and the upper excluded.
 */
#include "base/time.h"

#include "base/time_checked.h"

#include <charconv>
#include <cstdio>

namespace zorvik {

namespace {

// Proleptic Gregorian civil date of a day count since 1970-01-01, without
// the 16-bit year of std::chrono::year.
struct Civil {
  int64_t year;
  unsigned month, day;
};
// Counts from 1 March of year 0, so that a leap day falls at the end of its year, and works in
// eras of 146097 days (400 years). Day 0 becomes 719468: era 4, day 135080 of it, year 369 of the
// era, day 306 of that year, month index 10, which gives 1 January, and 369 + 1600 + 1 = 1970.
Civil civil_from_days(int64_t z) {
  z += 719468;
  // Division truncates toward zero; the shift by 146096 makes it round down for negative days.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kMicrosPerDay = 86400LL * 1000000LL;
// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr int64_t kFirstMicros = -62135596800LL * 1000000LL;
constexpr int64_t kEndMicros = 253402300800LL * 1000000LL;

}  // namespace

std::string Time::rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

void Time::append_rfc3339(std::string& out) const {
  const int64_t us = unix_micros();
  int64_t day = us / kMicrosPerDay;
  // Rounds down before 1970: -1 microsecond is day -1 with 86399999999 microseconds into it, not
  // day 0.
  if (us % kMicrosPerDay < 0) --day;
  const Civil ymd = civil_from_days(day);
  const int64_t in_day = us - day * kMicrosPerDay;  // 0 <= in_day < 86400e6
  const int64_t secs = in_day / 1000000;
  int64_t frac = in_day % 1000000;
  char buf[48];
  char* p = buf;
  const int64_t y = ymd.year;
  if (y >= 0 && y <= 9999) {
    for (int64_t d = 1000, v = y; d > 0; d /= 10) *p++ = char('0' + v / d % 10);
  } else {
    p += std::snprintf(p, 22, "%04lld", static_cast<long long>(y));
  }
  auto two = [&](unsigned v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  };
  *p++ = '-';
  two(ymd.month);
  *p++ = '-';
  two(ymd.day);
  *p++ = 'T';
  two(unsigned(secs / 3600));
  *p++ = ':';
  two(unsigned(secs / 60 % 60));
  *p++ = ':';
  two(unsigned(secs % 60));
  if (frac != 0) {
    int len = 6;
    // Trailing zeros go and len keeps the places left: 1500 becomes 15 with len 4, and filling
    // from the right restores the leading zeros as .0015.
    while (frac % 10 == 0) {
      frac /= 10;
      --len;
    }
    *p++ = '.';
    for (int i = len - 1; i >= 0; --i, frac /= 10) p[i] = char('0' + frac % 10);
    p += len;
  }
  *p++ = 'Z';
  out.append(buf, size_t(p - buf));
}

Result<std::string> CheckedRFC3339(Time t) {
  if (t.unix_micros() < kFirstMicros || t.unix_micros() >= kEndMicros)
    return fail("time " + t.rfc3339() + ": year outside 1-9999");
  return t.rfc3339();
}

Result<Time> PlusDays(Time t, int64_t count) {
  int64_t delta = 0, sum = 0;
  if (__builtin_mul_overflow(count, kMicrosPerDay, &delta) ||
      __builtin_add_overflow(t.unix_micros(), delta, &sum) || sum < kFirstMicros || sum >= kEndMicros)
    return fail("time plus " + std::to_string(count) + " days: year outside 1-9999");
  return Time::from_unix_micros(sum);
}

namespace {
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<Time> Time::parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  // The length test must precede the fixed indexes; 20 is the shortest form, with Z and no
  // fraction.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // A fraction of .5 has read 5 at scale 1 and becomes 500000.
    for (; scale < 6; ++scale) micros *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{Y}, month{unsigned(M)}, day{unsigned(D)}};
  // Refuses dates such as 30 February and also second 60, so a leap second does not parse.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  // Local time minus its offset is UTC: 12:00+02:00 gives 10:00Z.
  const auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return Time(TimePoint(duration_cast<Micros>(tp.time_since_epoch()) + Micros(micros)));
}

}  // namespace zorvik
