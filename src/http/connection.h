#pragma once
// One client connection: its socket and buffer, the deadline of the step
// under way (head, body piece, write piece) and the writes that keep pace;
// the loop that serves it is Server::Impl::session, in connection.cpp,
// with the idle timeout and the I/O threads' idle spin.
//
// Private to the server's own .cpp files (it carries Beast and Asio); not
// part of the http library's public face.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>

#include "http/fiber.h"

namespace zorvik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Handoff;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using TimePoint = std::chrono::steady_clock::time_point;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const SteadyNow& clock)
      : stream(std::move(s)),
        idle_timer(stream.get_executor()),
        deadline_timer(stream.get_executor()),
        clock(clock) {}
  beast::tcp_stream stream;  // its own timeouts unused: see expires_at
  // The running hand-off, while the session watches or waits for it; on
  // the I/O thread only.
  std::shared_ptr<Handoff> handoff;
  // Ends a watch that outlasts the idle timeout once the answer is out;
  // armed once per timeout, not per request.
  asio::steady_timer idle_timer;
  bool idle_timer_armed = false;
  bool idle_timed_out = false;
  beast::flat_buffer buffer;  // touched on its I/O thread only
  // On its I/O thread only: waiting for a request's first byte, reading a
  // request's head, a body still arriving (a stop closes all three).
  bool idle = false;
  bool in_head = false;
  bool body_arriving = false;
  // Since when the connection waits between two requests (a tick of the
  // steady clock), 0 while it does not, kShed once the accept loop chose
  // it to make room: set by its I/O thread or, for an answer the handler
  // thread sent itself, by that thread once it wrote the last byte. Held
  // apart from the Conn, which only its I/O thread may let go.
  static constexpr int64_t kShed = -1;
  std::shared_ptr<std::atomic<int64_t>> idle_since = std::make_shared<std::atomic<int64_t>>(0);
  void mark_idle() {
    idle_since->store(std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  // Since when (a tick of the server's clock) a new connection waits for
  // its first byte, 0 once it came, kShed once chosen to make room: a
  // connection that never speaks may be shed once that wait is long.
  std::shared_ptr<std::atomic<int64_t>> silent_since = std::make_shared<std::atomic<int64_t>>(0);
  void mark_silent() { silent_since->store(std::max<int64_t>(1, now().time_since_epoch().count())); }
  // The connection goes on with a request; false when it was chosen to
  // make room meanwhile (it ends instead).
  bool leave_idle() {
    const bool idle_shed = idle_since->exchange(0) == kShed;
    const bool silent_shed = silent_since->exchange(0) == kShed;
    return !idle_shed && !silent_shed;
  }
  // The running request's context; replaced per request on its I/O thread.
  std::stop_source stop;

  // The deadline of the step under way (head, body piece, write piece),
  // on the server's clock: once it passed, the socket is closed and
  // timed_out says why. The timer sleeps on the real clock
  // for what is left and looks again when it fires (or when
  // Server::check_timeouts asks); a deadline moved later keeps a timer
  // that is due earlier, so most steps arm no timer at all.
  TimePoint now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
  void expires_after(std::chrono::steady_clock::duration d) { expires_at(now() + d); }
  void expires_at(TimePoint at) {
    deadline = at;
    timed_out = false;
    const auto due = std::chrono::steady_clock::now() + (at - now());
    if (deadline_armed && deadline_due <= due) return;
    arm_deadline(due);
  }
  void expires_never() { deadline = TimePoint::max(); }
  // A passed deadline cancels the step's read instead of closing the
  // socket, so that the session still answers (a body too slow: 408).
  bool soft_deadline = false;
  // True when the deadline passed now.
  bool check_deadline() {
    if (deadline == TimePoint::max()) return false;
    const auto t = now();
    if (t < deadline) {
      if (!deadline_armed) arm_deadline(std::chrono::steady_clock::now() + (deadline - t));
      return false;
    }
    deadline = TimePoint::max();
    timed_out = true;
    boost::system::error_code ec;
    if (soft_deadline) {
      stream.socket().cancel(ec);
      return true;
    }
    // Closed, as Beast's own timeouts do: nothing more goes out to a client
    // that let the time pass (no handler thread writes to it in a timed step).
    stream.socket().close(ec);
    return true;
  }

  asio::steady_timer deadline_timer;
  TimePoint deadline = TimePoint::max();
  TimePoint deadline_due{};  // real time the timer fires, while armed
  bool deadline_armed = false;
  bool timed_out = false;
  const SteadyNow& clock;

 private:
  void arm_deadline(TimePoint due) {
    deadline_armed = true;
    deadline_due = due;
    deadline_timer.expires_at(due);
    deadline_timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // re-armed, or the connection is gone
      auto c = weak.lock();
      if (!c) return;
      c->deadline_armed = false;
      (void)c->check_deadline();
    });
  }
};

// A write must make progress: each piece of this size gets write_timeout.
inline constexpr size_t kWritePiece = size_t{256} << 10;

// Writes what the socket takes at once, without waiting; the count, 0 when
// it takes nothing now, -1 when it failed.
ssize_t send_now(int fd, std::string_view a, std::string_view b);

// Writes all of the buffers; each piece of kWritePiece bytes must go out
// within timeout, so a client that stops reading is let go.
asio::awaitable<bool> write_all(Conn& conn, std::string_view head, std::string_view body,
                                std::chrono::milliseconds timeout);

// Runs an I/O thread's loop until it stops; with nothing to do it polls
// for up to spin before it sleeps.
void run_io(asio::io_context& io, std::chrono::microseconds spin);

}  // namespace zorvik::http
