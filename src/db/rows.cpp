/*
 * Turns the text cells of a libpq result into C++ values and guards access to them. The parsers
 * take a whole string or fail with a message that quotes it, so a number with trailing text is an
 * error and not a partial read. Times go through a quick positional reader first and a general
 * parser second, and both end in the same calendar check and conversion. Rows copies its row and
 * column counts when it takes over the result, and the cell readers test a position against them
 * before they ask libpq.
 */
#include "db/rows.h"

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace zorvik::db {

namespace parse {

namespace {
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }
}  // namespace

Result<bool> boolean(std::string_view s) {
  if (s == "t" || s == "true") return true;
  if (s == "f" || s == "false") return false;
  return fail("cannot read " + quoted(s) + " as bool");
}

Result<int64_t> int64(std::string_view s) {
  int64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so "12abc" parses as 12 with ptr left
  // on 'a'; comparing ptr with the end rejects it. Overflow shows up in ec.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return fail("cannot read " + quoted(s) + " as int64");
  return v;
}

Result<uint64_t> uint64(std::string_view s) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // For an unsigned type from_chars knows no minus sign, so "-1" fails here and does not wrap to a
  // huge value.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return fail("cannot read " + quoted(s) + " as uint64");
  return v;
}

Result<double> float64(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size())
    return fail("cannot read " + quoted(s) + " as double");
  return v;
}

namespace {
// Reads exactly n digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // pos moves only when all n digits are there, but out may hold a partial number after a failure,
  // so callers must not use it then.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}
// Leaves pos alone when c is not next, which lets the caller use it both for required separators
// and to probe for optional parts such as a fraction.
bool lit(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}
}  // namespace

namespace {
// The offset is subtracted because the text shows local time: 03:04:05+05:30 has offset 19800 and
// becomes 21:34:05 UTC on the day before. Callers run valid_civil on the fields first.
Time civil_time(int y, int mo, int d, int h, int mi, int sec, int64_t micros, int64_t offset) {
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  const auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offset};
  return Time(
      Time::TimePoint(duration_cast<Time::Micros>(tp.time_since_epoch()) + Time::Micros(micros)));
}

bool valid_civil(int y, int mo, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  // Hour 24 and second 60 pass, because civil_time adds the parts as durations and they roll over:
  // 2026-12-31 24:00:00 becomes 2027-01-01 00:00:00.
  return year_month_day{year{y}, month{unsigned(mo)}, day{unsigned(d)}}.ok() && h <= 24 &&
         mi <= 59 && sec <= 60;
}

// What PostgreSQL writes in a UTC session, "2026-12-15 04:06:19.123456+00",
// read by position: lists read thousands of these a second. Any other
// form goes the general way.
std::optional<Time> utc_output(std::string_view s) {
  const size_t n = s.size();
  // Without a fraction the text has 22 characters, with one to six digits 24 to 29; 23 would be a
  // point with no digit. The length tests must stay first, since the indexing after them relies on
  // them.
  if (n < 22 || n > 29 || n == 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' ||
      s[16] != ':' || s[n - 3] != '+' || s[n - 2] != '0' || s[n - 1] != '0')
    return std::nullopt;
  auto two = [&](size_t i, int& out) {
    // A character below '0' wraps to a large unsigned number, so the single test against 9 catches
    // characters on both sides of the digits.
    const unsigned a = unsigned(s[i] - '0'), b = unsigned(s[i + 1] - '0');
    out = int(a * 10 + b);
    return a <= 9 && b <= 9;
  };
  int c = 0, yy = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!two(0, c) || !two(2, yy) || !two(5, mo) || !two(8, d) || !two(11, h) || !two(14, mi) ||
      !two(17, sec))
    return std::nullopt;
  int64_t micros = 0;
  if (n > 22) {
    if (s[19] != '.') return std::nullopt;
    for (size_t i = 20; i < n - 3; ++i) {
      const unsigned v = unsigned(s[i] - '0');
      if (v > 9) return std::nullopt;
      micros = micros * 10 + v;
    }
    // n - 23 is the number of fraction digits read. For ".5" n is 24, so five multiplications turn
    // 5 into 500000.
    for (size_t k = n - 23; k < 6; ++k) micros *= 10;
  }
  const int y = c * 100 + yy;
  if (!valid_civil(y, mo, d, h, mi, sec)) return std::nullopt;
  return civil_time(y, mo, d, h, mi, sec, micros, 0);
}
}  // namespace

Result<Time> time(std::string_view s) {
  // A miss is not yet an error: the general parser below reads the text again and decides.
  if (auto t = utc_output(s)) return *t;
  auto bad = [&] { return fail("cannot read " + quoted(s) + " as time"); };
  std::string_view body = s;
  bool bc = false;
  // The era stands at the very end, behind any offset, so it is cut off before the rest is read
  // from the left. Error messages still quote the full text.
  if (body.ends_with(" BC")) {
    bc = true;
    body.remove_suffix(3);
  }
  size_t pos = 0;
  // The year has four or more digits (10000-01-01 exists).
  size_t year_end = body.find('-');
  // The position of the first '-' is also the digit count of the year. "infinity" has no '-' and
  // "-infinity" has it at 0, so both are refused here.
  if (year_end == std::string_view::npos || year_end < 4 || year_end > 6) return bad();
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(body, pos, year_end, y) || !lit(body, pos, '-') || !digits(body, pos, 2, mo) ||
      !lit(body, pos, '-') || !digits(body, pos, 2, d))
    return bad();
  if (bc) y = 1 - y;  // 1 BC is year 0
  int64_t micros = 0;
  int64_t offset = 0;
  // A bare date skips this block and stands for midnight UTC.
  if (pos < body.size()) {
    if (!(lit(body, pos, ' ') || lit(body, pos, 'T')) || !digits(body, pos, 2, h) ||
        !lit(body, pos, ':') || !digits(body, pos, 2, mi) || !lit(body, pos, ':') ||
        !digits(body, pos, 2, sec))
      return bad();
    if (lit(body, pos, '.')) {
      int scale = 0;
      size_t start = pos;
      while (pos < body.size() && body[pos] >= '0' && body[pos] <= '9') {
        // Digits past the sixth are consumed but dropped, so the value is cut to microseconds, not
        // rounded.
        if (scale < 6) {
          micros = micros * 10 + (body[pos] - '0');
          ++scale;
        }
        ++pos;
      }
      if (pos == start) return bad();
      for (; scale < 6; ++scale) micros *= 10;
    }
    if (pos < body.size()) {
      if (body[pos] == 'Z') {
        ++pos;
      } else if (body[pos] == '+' || body[pos] == '-') {
        // The sign covers the whole offset: "-03:30" gives -(3 * 3600 + 30 * 60) = -12600. Minutes
        // and seconds are optional, but a colon must be followed by two digits.
        const int sign = body[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0, os = 0;
        if (!digits(body, pos, 2, oh)) return bad();
        if (lit(body, pos, ':') && !digits(body, pos, 2, om)) return bad();
        if (lit(body, pos, ':') && !digits(body, pos, 2, os)) return bad();
        offset = sign * (oh * 3600 + om * 60 + os);
      } else {
        return bad();
      }
    }
  }
  // Whatever is left over, such as text behind the offset, makes the whole value unreadable.
  if (pos != body.size()) return bad();
  if (!valid_civil(y, mo, d, h, mi, sec)) return bad();
  return civil_time(y, mo, d, h, mi, sec, micros, offset);
}

}  // namespace parse

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* res) : res_(res) {
  // A null result keeps the counts at zero, so has_cell refuses every position.
  if (!res) return;
  rows_ = PQntuples(res);
  columns_ = PQnfields(res);
  const char* tuples = PQcmdTuples(res);
  if (tuples && *tuples) affected_ = std::strtoll(tuples, nullptr, 10);
}

Rows::~Rows() = default;

std::string_view Rows::column_name(int col) const {
  if (!res_ || col < 0 || col >= columns()) return {};
  return PQfname(res_.get(), col);
}

int Rows::column(std::string_view name) const {
  // When two columns share a name, the first one wins. The search is linear and runs on each read
  // by name.
  for (int i = 0; i < columns_; ++i)
    if (column_name(i) == name) return i;
  return -1;
}

std::string_view Rows::command() const {
  if (!res_) return {};
  return PQcmdStatus(res_.get());
}

Status Rows::check_cell(int row, int col) const {
  if (col < 0 || col >= columns())
    return fail("column " + std::to_string(col) + " is not in the result");
  if (row < 0 || row >= rows_)
    return fail("row " + std::to_string(row) + " is not in the result (" + std::to_string(rows_) +
                " rows)");
  return {};
}

// With NDEBUG set the body is empty and the caller goes on to return its fallback value; hence the
// maybe_unused parameters.
void Rows::expect_cell([[maybe_unused]] int row, [[maybe_unused]] int col) const {
#ifndef NDEBUG
  if (auto s = check_cell(row, col); !s) {
    std::fprintf(stderr, "db::Rows: read of a missing cell: %s\n", s.error().message().c_str());
    std::abort();
  }
#endif
}

bool Rows::is_null(int row, int col) const {
  if (!has_cell(row, col)) {
    expect_cell(row, col);
    return true;
  }
  return PQgetisnull(res_.get(), row, col) != 0;
}

Rows::Cell Rows::cell(int row, int col) const {
  if (!has_cell(row, col)) {
    expect_cell(row, col);
    return {};
  }
  const int n = PQgetlength(res_.get(), row, col);
  // Only an empty cell can be NULL.
  if (n == 0) return {{}, PQgetisnull(res_.get(), row, col) != 0};
  return {std::string_view(PQgetvalue(res_.get(), row, col), size_t(n)), false};
}

std::string_view Rows::text(int row, int col) const {
  if (!has_cell(row, col)) {
    expect_cell(row, col);
    return {};
  }
  // NULL has length 0 in libpq, so it looks like an empty string here; cell or is_null tells them
  // apart.
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          size_t(PQgetlength(res_.get(), row, col)));
}

}  // namespace zorvik::db
