#pragma once
// Instants in UTC with microsecond resolution (PostgreSQL's timestamptz).
// The default value is the zero time, 0001-01-01T00:00:00Z, which columns
// that are not nullable store and JSON shows as such.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

class Time {
 public:
  using Clock = std::chrono::system_clock;
  using Micros = std::chrono::microseconds;
  using TimePoint = std::chrono::sys_time<Micros>;

  // 0001-01-01T00:00:00Z
  static constexpr TimePoint kZero = TimePoint(Micros(-62135596800LL * 1000000LL));

  constexpr Time() = default;
  constexpr explicit Time(TimePoint tp) : tp_(tp) {}
  static Time now() { return Time(std::chrono::time_point_cast<Micros>(Clock::now())); }
  static constexpr Time from_unix_micros(int64_t us) { return Time(TimePoint(Micros(us))); }

  constexpr bool is_zero() const { return tp_ == kZero; }
  constexpr TimePoint time_point() const { return tp_; }
  constexpr int64_t unix_micros() const { return tp_.time_since_epoch().count(); }
  constexpr int64_t unix_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(tp_).time_since_epoch().count();
  }

  // RFC 3339 in UTC, fraction trimmed of trailing zeros and left out when
  // zero: "2026-12-15T04:06:19.5Z", "0001-01-01T00:00:00Z".
  std::string rfc3339() const;
  // The same, appended to out without a temporary.
  void append_rfc3339(std::string& out) const;
  // Accepts RFC 3339 with "Z" or a numeric offset and any fraction
  // (digits beyond microseconds are cut).
  static std::optional<Time> parse_rfc3339(std::string_view text);

  friend constexpr auto operator<=>(Time, Time) = default;
  friend constexpr Time operator+(Time t, Micros d) { return Time(t.tp_ + d); }
  friend constexpr Micros operator-(Time a, Time b) { return a.tp_ - b.tp_; }

 private:
  TimePoint tp_ = kZero;
};

}  // namespace zorvik
