#pragma once
// A steady clock that moves only when a test moves it; safe to read and
// move from any thread.

#include <atomic>
#include <chrono>
#include <functional>

namespace zorvik::testing {

class ManualClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  time_point now() const { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void advance(std::chrono::steady_clock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  // For option structs that take a clock function; the clock must outlive it.
  std::function<time_point()> fn() const {
    return [this] { return now(); };
  }

 private:
  // Far from the real clock, so that a time mixed up with it shows.
  const time_point start_ = time_point(std::chrono::hours(24 * 365));
  std::atomic<int64_t> offset_{0};
};

}  // namespace zorvik::testing
