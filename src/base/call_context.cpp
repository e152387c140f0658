/*
 * Combines a deadline and a stop token into one answer to whether work may go on. Narrowing a
 * context keeps its token, so one stop request reaches the contexts derived from it, and a wait
 * ends at whichever comes first: the time asked for, the deadline or the stop.
 */
#include "base/call_context.h"

#include <condition_variable>
#include <mutex>

#include "base/no_block.h"

namespace zorvik {

CallContext CallContext::limited(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The earlier time wins: with 5 s left, limited(20s) still ends after 5 s, and limited(2s) after
  // 2 s.
  if (deadline && *deadline < until) until = *deadline;
  return {until, stop};
}

std::string_view CallContext::reason() const {
  // Asked first, so a context that is both stopped and past its deadline reports the cancellation.
  if (stop.stop_requested()) return "context canceled";
  if (deadline && Clock::now() >= *deadline) return "context deadline exceeded";
  return {};
}

bool CallContext::wait_for(Clock::duration d) const {
  noblock::AssertMayBlock("CallContext::wait_for");
  auto until = Clock::now() + d;
  // Remembers that the deadline, not d, ends the wait. With d at 5 s and a deadline 2 s away, the
  // wait lasts 2 s and the result is false; a deadline already passed returns false without
  // sleeping.
  bool cut = false;
  if (deadline && *deadline < until) {
    until = *deadline;
    cut = true;
  }
  // Local to this call, as the lock guards no shared data; the condition variable merely requires
  // one.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Woken only by the stop token; otherwise it runs to the time point.
  if (cv.wait_until(lock, stop, until, [] { return false; }) || stop.stop_requested())
    return false;
  return !cut;
}

}  // namespace zorvik
