// A request handed to a handler thread and back, and the watch of its connection meanwhile.

#include "http/handoff.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"

namespace zorvik::http {

void Server::Impl::hand_off(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Handoff>& p,
                            Request req, bool head, int version, bool may_keep,
                            std::shared_ptr<BodyHold> hold) {
  const int fd = conn->stream.socket().native_handle();
  // The task holds no strong reference to the connection: its last owner
  // must be the I/O thread, where its socket and timer belong.
  std::weak_ptr<Conn> weak = conn;
  asio::any_io_executor ex = conn->stream.get_executor();
  // The hold goes with the body: it ends when the task does.
  auto st = pool.submit([this, weak, ex, p, req = std::move(req), head, version, may_keep, fd,
                         hold = std::move(hold)]() mutable {
    finish(weak, ex, p, dispatch_guarded(req), head, version, may_keep, fd);
  });
  if (!st) finish(weak, ex, p, plain_error(503), head, version, may_keep, -1);
}

void Server::Impl::finish(const std::weak_ptr<Conn>& conn, const asio::any_io_executor& ex,
                          const std::shared_ptr<Handoff>& p, Response res, bool head,
                          int version, bool may_keep, int fd) {
  bool sent = false;
  const bool keep = fd >= 0 && may_keep && !res.streamed && !res.close &&
                    !text::iequals_ascii(res.headers.get("Connection"), "close") &&
                    !shutting_down.load();
  if (keep) {
    std::string h = whole_answer_head(res, head, version, true);
    const std::string_view body = head ? std::string_view{} : std::string_view(res.body);
    if (h.size() + body.size() <= kWritePiece) {
      const ssize_t n = send_now(fd, h, body);
      if (n < 0) {
        p->write_failed = true;
      } else if (size_t(n) == h.size() + body.size()) {
        sent = true;
      } else {
        p->written = size_t(n);
        p->head = std::move(h);
      }
    }
  }
  p->res = std::move(res);
  p->done_at = now();
  // The socket is not touched from here on: once the state says so, the
  // session may close it. A shutdown that began meanwhile may have looked
  // at this connection while the handler still ran and left it open: it
  // is told, so the watch ends instead of waiting for a next request.
  // (Sequentially consistent with the flag and the shutdown's look.)
  if (sent && p->idle_since) {
    p->idle_since->store(
        std::max<int64_t>(1, std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  const int prev = p->state.exchange(sent ? Handoff::kSent : Handoff::kReturned);
  if (!sent || prev == Handoff::kWaiting || shutting_down.load())
    asio::post(ex, [conn, p] {
      if (auto c = conn.lock()) finish_on_io(*c, *p);
    });
}

// The handler returned: a session still watching stops reading (the
// answer is its to write), one waiting for it goes on.
void Server::Impl::finish_on_io(Conn& conn, Handoff& p) {
  switch (p.phase) {
    case Handoff::kWatching: {
      boost::system::error_code ec;
      conn.stream.socket().cancel(ec);
      break;
    }
    case Handoff::kJoining:
      if (p.resume) std::exchange(p.resume, nullptr)();
      break;
    case Handoff::kFinished:
      break;
  }
}

// Go's servers cancel a request's context when its client goes away; this
// is the same: reading ahead while the handler runs tells a closed (or
// half-closed) connection at once. Bytes read stay in the buffer for the
// next request. Once the handler thread has sent the answer, this read is
// the wait for the next request, under the idle timeout.
asio::awaitable<Server::Impl::Watch> Server::Impl::watch(const std::shared_ptr<Conn>& conn,
                                                         Handoff& p) {
  auto& sock = conn->stream.socket();
  for (;;) {
    const int st = p.state.load(std::memory_order_acquire);
    // Bytes of a next request: a client that sends them is still there,
    // and the handler thread does not post an answer it sent itself, so
    // the session waits for it instead of reading on.
    if (st == Handoff::kReturned || conn->buffer.size() > 0) co_return Watch::kGo;
    if (st == Handoff::kSent && (shutting_down.load() || conn->idle_timed_out))
      co_return Watch::kClosed;
    if (!conn->idle_timer_armed) arm_idle_timer(conn, options.idle_timeout);
    auto [ec, n] = co_await sock.async_read_some(conn->buffer.prepare(4096), kTuple);
    if (!ec) {
      conn->buffer.commit(n);
      continue;
    }
    // Cancelled: the handler returned, the idle timer ran out, or shutdown.
    if (ec == asio::error::operation_aborted && sock.is_open()) continue;
    const int now = p.state.load(std::memory_order_acquire);
    if (now == Handoff::kRunning || now == Handoff::kWaiting) {
      conn->stop.request_stop();
      co_return Watch::kPeerGone;
    }
    co_return Watch::kClosed;
  }
}

asio::awaitable<void> Server::Impl::join(Handoff& p) {
  p.phase = Handoff::kJoining;
  // The one move from kRunning decides who resumes this wait: after
  // kWaiting, finish posts finish_on_io, which cannot run before the wait
  // is set up (it runs on this thread); after any other state the handler
  // has returned and nothing is awaited. A look at the state before the
  // move would leave a window in which both could resume it.
  int expected = Handoff::kRunning;
  if (p.state.compare_exchange_strong(expected, Handoff::kWaiting, std::memory_order_acq_rel)) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&p](auto handler) {
          p.resume = [h = std::move(handler)]() mutable { std::move(h)(); };
        },
        asio::use_awaitable);
  }
  p.phase = Handoff::kFinished;
}

}  // namespace zorvik::http
