#pragma once
// Failed password checks per key within a sliding window, counted in
// memory before the comparison: parallel guesses take their places first,
// so no more than the limit are ever compared inside one window.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::handlers {

class FailureWindow {
 public:
  using Clock = std::chrono::steady_clock;
  FailureWindow(int limit, Clock::duration window);

  // A place for one check of key, taken as a failure until released or
  // cleared; nullopt when the key has no place left, else the place.
  // locked_for says how long the key stays closed then.
  std::optional<Clock::time_point> reserve(const std::string& key, Clock::time_point now,
                                           Clock::duration* locked_for = nullptr);
  // The check was not a failure after all (never compared).
  void release(const std::string& key, Clock::time_point place);
  // The right password: the key's failures are forgotten.
  void clear(const std::string& key);

 private:
  void prune(std::vector<Clock::time_point>& q, Clock::time_point now) const;

  const int limit_;
  const Clock::duration window_;
  std::mutex mu_;
  // At most limit_ places a key: a vector costs a few bytes where a deque
  // takes a block of 512.
  std::map<std::string, std::vector<Clock::time_point>> failures_;
  size_t sweep_at_;
};

}  // namespace zorvik::handlers
