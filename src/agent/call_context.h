#pragma once
// The caller's side of an agent call: an optional deadline and a cancel
// signal shared with whoever may end the call early (a stopping worker, a
// closed client connection).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace zorvik::agent {

class CancelSignal {
 public:
  void cancel();
  bool cancelled() const;
  // Waits until cancel() or the time point; true when cancelled.
  bool wait_until(std::chrono::steady_clock::time_point until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
};

struct CallContext {
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> deadline;
  std::shared_ptr<CancelSignal> cancel;  // may be null: never cancelled

  static CallContext background() { return {}; }
  static CallContext with_timeout(Clock::duration d) { return {Clock::now() + d, nullptr}; }

  bool done() const;
  // "context canceled" or "context deadline exceeded"; empty while running.
  std::string_view reason() const;
  // Waits for d or until the context is done; true when d passed in full.
  bool wait_for(Clock::duration d) const;
};

}  // namespace zorvik::agent
