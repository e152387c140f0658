// The request body and a streamed answer, driven on the I/O thread for the handler thread.

#include "http/conn_exchange.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <boost/beast/http/error.hpp>
#include <cstdio>

#include "base/io_wait.h"
#include "base/text.h"
#include "http/handoff.h"
#include "log/log.h"

namespace zorvik::http {

namespace {

// A body the handler left unread is read away, when it is this small, to
// keep the connection; a larger one closes it.
constexpr uint64_t kDrainBytes = uint64_t{64} << 10;
constexpr auto kDrainTime = std::chrono::seconds(1);

}  // namespace

template <class F>
Status Server::Impl::ConnExchange::send(F f) {
  if (!s_.on_io_thread(conn_, std::move(f))) write_failed_ = true;
  if (write_failed_) return fail("write answer: connection lost");
  return {};
}

Result<bool> Server::Impl::ConnExchange::read_body(std::string& out, uint64_t limit) {
  if (ahead_) {
    out.clear();
    // The handler's limit holds as if the body came piece by piece.
    if (!read_error_ && ((length_ && *length_ > limit) || ahead_->size() > limit)) fail_read(413);
    if (read_error_) return fail(Error::http("read request body", read_error_));
    if (ahead_taken_) return false;
    ahead_taken_ = true;
    out = std::move(*ahead_);
    ahead_->clear();
    return !out.empty();
  }
  // Nothing to read (and no round to the I/O thread for it): once the
  // parser is done, the I/O thread no longer touches it.
  if (!read_error_ && parser_.is_done()) {
    out.clear();
    return false;
  }
  bool more = false;
  if (!s_.on_io_thread(conn_, [&]() -> asio::awaitable<void> {
        more = co_await read_piece(out, limit);
      }))
    fail_read(400);
  if (read_error_) return fail(Error::http("read request body", read_error_));
  return more;
}

void Server::Impl::ConnExchange::read_whole(uint64_t limit) {
  if (ahead_ || read_error_ || parser_.is_done()) return;
  if (!s_.on_io_thread(conn_, [&]() -> asio::awaitable<void> {
        conn_.body_arriving = true;
        (void)co_await read_ahead(limit);
        conn_.body_arriving = false;
      }))
    fail_read(400);
}

bool Server::Impl::ConnExchange::run_blocking(std::move_only_function<void()> work) {
  iowait::Waiter* w = iowait::current();
  if (!w) {
    work();
    return true;
  }
  // Shared with the task: the fiber may go on (its park timed out and it
  // looked) the moment the flag is set, before the task is done with it.
  struct Shared {
    std::mutex mu;
    bool done = false;                // under mu
    std::function<void()> wake;       // of the park under way; under mu
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  auto st = s_.pool.submit([shared, work = std::move(work),
                            id = log::current_request_id()]() mutable {
    log::RequestScope scope(std::move(id));
    try {
      work();
    } catch (...) {
      shared->error = std::current_exception();
    }
    std::function<void()> wake;
    {
      std::lock_guard lk(shared->mu);
      shared->done = true;
      wake = std::move(shared->wake);
    }
    if (wake) wake();
  });
  if (!st) return false;
  // The task uses this fiber's stack: the fiber waits for it whatever comes.
  for (;;) {
    {
      std::lock_guard lk(shared->mu);
      if (shared->done) break;
      shared->wake = w->waker();
    }
    if (s_.io_stopped.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    else
      w->park(std::chrono::milliseconds(200));
  }
  if (shared->error) std::rethrow_exception(shared->error);
  return true;
}

Status Server::Impl::ConnExchange::start_answer(const Response& head,
                                                std::optional<uint64_t> length) {
  keep_alive_ = parser_.keep_alive() && parser_.is_done() && !read_error_ &&
                !head.close && !text::iequals_ascii(head.headers.get("Connection"), "close") &&
                !s_.shutting_down.load();
  Framing framing{Framing::kChunked};
  if (length) {
    framing = {Framing::kLength, *length};
  } else if (version_ < 11) {
    // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
    framing = {Framing::kUntilClose};
    keep_alive_ = false;
  }
  framing_ = framing;
  piece_timeout_ = head.stall.count() > 0 && head.stall < s_.options.write_timeout
                       ? head.stall
                       : s_.options.write_timeout;
  std::string text = response_head(head, framing, version_, keep_alive_);
  if (!body_allowed_for_status(head.status)) framing_ = {Framing::kLength, 0};
  return send([&]() -> asio::awaitable<void> {
    write_failed_ = !co_await write_all(conn_, text, {}, s_.options.write_timeout);
  });
}

Status Server::Impl::ConnExchange::write(std::string_view bytes) {
  if (write_failed_) return fail("write answer: connection lost");
  if (head_request_ || bytes.empty()) return {};
  if (framing_.kind == Framing::kLength && written_ + bytes.size() > framing_.length)
    return fail("write answer: more than the declared Content-Length");
  written_ += bytes.size();
  if (framing_.kind != Framing::kChunked)
    return send([&]() -> asio::awaitable<void> {
      write_failed_ = !co_await write_all(conn_, {}, bytes, piece_timeout_);
    });
  // The CRLF that ends a chunk goes out in front of the next one.
  char size[32];
  const int n =
      std::snprintf(size, sizeof size, "%s%zx\r\n", chunk_open_ ? "\r\n" : "", bytes.size());
  chunk_open_ = true;
  return send([&]() -> asio::awaitable<void> {
    write_failed_ = !co_await write_all(conn_, std::string_view(size, size_t(n)), bytes,
                                        piece_timeout_);
  });
}

Result<TakenConnection> Server::Impl::ConnExchange::take_over(const Response& head) {
  if (read_error_ || !parser_.is_done()) return fail("take over: a request body is still to come");
  const std::string text = switching_head(head);
  int fd = -1;
  std::string early;
  if (!s_.on_io_thread(conn_, [&]() -> asio::awaitable<void> {
        if (!co_await write_all(conn_, text, {}, s_.options.write_timeout)) co_return;
        // What the client sent after the head is the new protocol's.
        const auto data = conn_.buffer.data();
        early.assign(static_cast<const char*>(data.data()), data.size());
        conn_.buffer.consume(data.size());
        // Out of the reactor and out of Asio's hands: from here on the
        // descriptor is the handler's.
        boost::system::error_code ec;
        fd = conn_.stream.socket().release(ec);
        if (ec) fd = -1;
      }) ||
      fd < 0) {
    write_failed_ = true;
    return fail("take over: connection lost");
  }
  return TakenConnection(fd, std::move(early));
}

asio::awaitable<bool> Server::Impl::ConnExchange::finish_answer() {
  if (write_failed_) co_return false;
  if (framing_.kind == Framing::kChunked && !head_request_) {
    const std::string_view last = chunk_open_ ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    if (!co_await write_all(conn_, last, {}, s_.options.write_timeout)) co_return false;
  }
  if (framing_.kind == Framing::kLength && !head_request_ && written_ != framing_.length)
    co_return false;  // the client would wait for the missing bytes
  co_return keep_alive_;
}

asio::awaitable<bool> Server::Impl::ConnExchange::drain() {
  if (read_error_) co_return false;
  if (parser_.is_done()) co_return true;
  if (expect_continue_ && !continue_sent_) co_return false;  // never asked for
  if (!length_ || *length_ > kDrainBytes) co_return false;
  const auto deadline = conn_.now() + kDrainTime;
  parser_.sink(nullptr, kDrainBytes);
  co_return co_await fill_until_done(deadline);
}

asio::awaitable<int> Server::Impl::ConnExchange::read_ahead(uint64_t limit) {
  std::string all, piece;
  const uint64_t bound = s_.options.held_body_bytes;
  while (co_await read_piece(piece, limit)) {
    if (!hold_) hold_ = std::make_shared<BodyHold>(s_.held_body);
    const size_t need = all.size() + piece.size();
    if (need > all.capacity()) {
      // What the string holds is counted before it grows, as it arrives
      // (doubling up to the declared length): a client that declares much
      // and sends little holds little.
      const size_t most = length_ ? size_t(*length_) : SIZE_MAX;
      const size_t cap = std::max(need, std::min(most, std::max<size_t>(2 * all.capacity(), 16384)));
      const uint64_t more = cap - hold_->bytes;
      if (s_.held_body.fetch_add(more) + more > bound) {
        s_.held_body.fetch_sub(more);
        fail_read(503);
        break;
      }
      hold_->bytes += more;
      all.reserve(cap);
    }
    all += piece;
  }
  ahead_ = std::move(all);
  co_return read_error_;
}

asio::awaitable<bool> Server::Impl::ConnExchange::read_piece(std::string& out, uint64_t limit) {
  out.clear();
  if (read_error_) co_return false;
  if (parser_.is_done()) co_return false;
  if (length_ && *length_ > limit) {
    fail_read(413);
    co_return false;
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_all(conn_, kContinue, {}, s_.options.write_timeout)) {
      fail_read(400);
      co_return false;
    }
  }
  parser_.sink(&out, limit);
  for (;;) {
    if (conn_.buffer.size() > 0) {
      beast::error_code ec;
      const size_t n = parser_.put(conn_.buffer.data(), ec);
      conn_.buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) {
        fail_read(ec == bhttp::error::body_limit ? 413 : 400);
        break;
      }
      if (parser_.is_done()) conn_.body_arriving = false;
      if (!out.empty() || parser_.is_done()) break;
      if (n > 0) continue;
    }
    if (!co_await read_more()) break;
  }
  parser_.sink(nullptr, limit);
  co_return !out.empty();
}

asio::awaitable<bool> Server::Impl::ConnExchange::fill_until_done(TimePoint deadline) {
  while (!parser_.is_done()) {
    if (conn_.buffer.size() > 0) {
      beast::error_code ec;
      const size_t n = parser_.put(conn_.buffer.data(), ec);
      conn_.buffer.consume(n);
      if (ec && ec != bhttp::error::need_more) co_return false;
      if (n > 0) continue;
    }
    if (conn_.now() >= deadline) co_return false;
    conn_.expires_at(deadline);
    auto [ec, n] = co_await conn_.stream.async_read_some(conn_.buffer.prepare(16384), kTuple);
    conn_.expires_never();
    if (ec) co_return false;
    conn_.buffer.commit(n);
  }
  co_return true;
}

asio::awaitable<bool> Server::Impl::ConnExchange::read_more() {
  const auto window = s_.options.body_rate_window;
  const uint64_t need =
      s_.options.min_body_rate * uint64_t(std::max<int64_t>(
                                     1, std::chrono::duration_cast<std::chrono::seconds>(window)
                                            .count()));
  const auto now = conn_.now();
  if (window_bytes_ >= need || !window_started_) {
    window_start_ = now;
    window_bytes_ = 0;
    window_started_ = true;
  }
  // A body too slow is answered 408, so its deadline stops the read only.
  conn_.soft_deadline = true;
  conn_.expires_at(window_start_ + window);
  auto [ec, n] = co_await conn_.stream.async_read_some(conn_.buffer.prepare(65536), kTuple);
  conn_.expires_never();
  conn_.soft_deadline = false;
  if (ec) {
    fail_read(conn_.timed_out ? 408 : 400);
    co_return false;
  }
  conn_.buffer.commit(n);
  window_bytes_ += n;
  co_return true;
}

}  // namespace zorvik::http
