/*
 * Ends a call early through a mutex-guarded flag or a steady-clock deadline; both take effect only
 * when someone asks or waits.
 */
#include "agent/call_context.h"

namespace zorvik::agent {

void CancelSignal::cancel() {
  {
    // Set under the lock so a waiter that has just found the flag false cannot miss the notify.
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool CancelSignal::wait_until(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [this] { return cancelled_; });
}

bool CallContext::done() const { return !reason().empty(); }

std::string_view CallContext::reason() const {
  // Cancellation wins when the deadline has passed as well.
  if (cancel && cancel->cancelled()) return "context canceled";
  if (deadline && Clock::now() >= *deadline) return "context deadline exceeded";
  return {};
}

bool CallContext::wait_for(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool cut = false;
  // With d of 5 s and a deadline 2 s away, the wait ends after 2 s and returns false.
  if (deadline && *deadline < until) {
    until = *deadline;
    cut = true;
  }
  if (cancel) {
    if (cancel->wait_until(until)) return false;
  } else {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, until, [] { return false; });
  }
  return !cut;
}

}  // namespace zorvik::agent
