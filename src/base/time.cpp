#include "base/time.h"

#include <charconv>
#include <cstdio>

namespace zorvik {

std::string Time::rfc3339() const {
  std::string out;
  append_rfc3339(out);
  return out;
}

void Time::append_rfc3339(std::string& out) const {
  using namespace std::chrono;
  const auto day = floor<days>(tp_);
  const year_month_day ymd{day};
  const int64_t in_day = (tp_ - day).count();  // microseconds, 0 <= in_day < 86400e6
  const int64_t secs = in_day / 1000000;
  int64_t frac = in_day % 1000000;
  char buf[40];
  char* p = buf;
  const int y = int(ymd.year());
  if (y >= 0 && y <= 9999) {
    for (int d = 1000, v = y; d > 0; d /= 10) *p++ = char('0' + v / d % 10);
  } else {
    p += std::snprintf(p, 12, "%04d", y);
  }
  auto two = [&](unsigned v) {
    *p++ = char('0' + v / 10);
    *p++ = char('0' + v % 10);
  };
  *p++ = '-';
  two(unsigned(ymd.month()));
  *p++ = '-';
  two(unsigned(ymd.day()));
  *p++ = 'T';
  two(unsigned(secs / 3600));
  *p++ = ':';
  two(unsigned(secs / 60 % 60));
  *p++ = ':';
  two(unsigned(secs % 60));
  if (frac != 0) {
    int len = 6;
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
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  const auto tp = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return Time(TimePoint(duration_cast<Micros>(tp.time_since_epoch()) + Micros(micros)));
}

}  // namespace zorvik
