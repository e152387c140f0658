#pragma once
// What a failed database call tells its caller, and the bounds of every
// wait on the database.
//
// A connection-level failure (refused, reset, timed out, no slot left,
// shutting down) reads "database unavailable" whatever libpq said: its
// text names the server's host and port, so it goes to the log line of
// the failure, never into an answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace zorvik::db {

inline constexpr ErrorValue kErrUnavailable{"database unavailable", ErrorKind::kUnavailable};
// No pooled connection came free within the wait's bound.
inline constexpr ErrorValue kErrPoolExhausted{"database pool exhausted", ErrorKind::kTimeout};

// How long a request waits for a pooled connection (PoolOptions::acquire_timeout).
inline constexpr std::chrono::milliseconds kAcquireBound = std::chrono::seconds(5);
// A statement's bound unless the DSN names statement_timeout: a worker or
// migration that needs longer raises it with SET LOCAL in its transaction,
// and on its connection for the wait (Conn::set_statement_bound).
inline constexpr std::chrono::milliseconds kStatementBound = std::chrono::seconds(30);
// The server enforces a statement's bound, unless it is frozen or gone
// silent (the kernel still acknowledges on loopback, so no TCP timeout
// fires): a wait for a reply gives up this long after the statement's
// bound (a stream's, for a stream), and this long after a cancel was asked
// for without a reply (ConnOptions/PoolOptions reply_grace, cancel_grace).
// Given up, the connection is closed, never pooled again, and the call
// fails as unavailable. A connection whose server has no statement bound
// (statement_timeout=0, the migrations) waits on.
inline constexpr std::chrono::milliseconds kReplyGrace = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kCancelGrace = std::chrono::seconds(5);

// After the server refused a new connection for its connection limit, or
// a connect failed while others were open, the pool opens none for this
// long; callers wait for an open one meanwhile (PoolOptions::refused_backoff).
inline constexpr std::chrono::milliseconds kRefusedBackoff = std::chrono::seconds(1);
// While the database stays out of reach its warning is repeated at most
// this often, with the calls that failed since the last one.
inline constexpr std::chrono::milliseconds kOutageRepeat = std::chrono::seconds(10);

// The connection-level warnings of one pool: "database unavailable" once
// when the database becomes unreachable, then at most once per
// kOutageRepeat with `failed_calls`, and "database reachable again" with
// `down_ms` at the first call that succeeds. An outage would otherwise
// write a line per failed call, and a journal's rate limit would drop the
// rest, its end included. Thread-safe.
class OutageLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OutageLog(std::function<Clock::time_point()> clock = {}) : clock_(std::move(clock)) {}

  // A call that could not reach the database; bound_ms >= 0 for a reply
  // given up on at that bound (waiting for what).
  void failed(const Error& e, int64_t bound_ms = -1, std::string_view waiting_for = {});
  // A call that reached it: ends an outage. One load while none runs.
  void reached() {
    if (down_.load(std::memory_order_relaxed)) end();
  }
  bool down() const { return down_.load(std::memory_order_relaxed); }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void end();

  const std::function<Clock::time_point()> clock_;
  std::atomic<bool> down_{false};
  std::mutex mu_;
  Clock::time_point since_{};      // under mu_
  Clock::time_point last_line_{};  // under mu_
  int64_t failed_calls_ = 0;       // since the last line, under mu_
};

// Whether e is a failure to reach the database, its pool or a statement's
// end rather than an answer of the database about the data.
bool is_unavailable(const Error& e);

namespace detail {
// The first outage of the request this thread or fiber runs (FirstLoss):
// its later database calls fail with it at once, before any connection or
// wait; nullptr when none.
const Error* lost_before();
// Keeps e as the request's outage when it is one (is_unavailable).
void note_loss(const Error& e);
template <class R>
R noted(R r) {
  if (!r) note_loss(r.error());
  return r;
}
}  // namespace detail

}  // namespace zorvik::db
