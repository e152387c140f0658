// The session loop of a connection, its writes, its timeouts and the I/O threads' idle spin.

#include "http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <vector>

#include "base/no_block.h"
#include "base/text.h"
#include "http/answer_writer.h"
#include "http/conn_exchange.h"
#include "http/engine.h"
#include "http/handoff.h"
#include "http/request_head.h"
#include "http/server_impl.h"

namespace zorvik::http {

namespace {

// After an error answer the client may still be sending a body; reading it
// for a moment before closing keeps the kernel from resetting the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = size_t{1} << 20;
// The time a refusal (408, 503 at the ceiling) gets to go out.
constexpr auto kRefusalWriteTime = std::chrono::milliseconds(2000);

std::string peer_ip(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

}  // namespace

ssize_t send_now(int fd, std::string_view a, std::string_view b) {
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()},
                    {const_cast<char*>(b.data()), b.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = b.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

asio::awaitable<bool> write_all(Conn& conn, std::string_view head, std::string_view body,
                                std::chrono::milliseconds timeout) {
  auto& stream = conn.stream;
  if (head.size() + body.size() <= kWritePiece) {
    // Most answers fit the socket's buffer: written here, they cost no
    // completion posted to the loop (a round of it, and a look at the
    // reactor). What does not fit goes the asynchronous way.
    const ssize_t sent = send_now(stream.socket().native_handle(), head, body);
    if (sent < 0) co_return false;
    const size_t done = size_t(sent);
    if (done == head.size() + body.size()) co_return true;
    if (done >= head.size()) {
      body.remove_prefix(done - head.size());
      head = {};
    } else {
      head.remove_prefix(done);
    }
    conn.expires_after(timeout);
    const std::array<asio::const_buffer, 2> both{asio::buffer(head), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(stream, both, kTuple);
    conn.expires_never();
    co_return !ec;
  }
  for (std::string_view part : {head, body}) {
    while (!part.empty()) {
      const auto piece = part.substr(0, kWritePiece);
      conn.expires_after(timeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), kTuple);
      if (ec) {
        conn.expires_never();
        co_return false;
      }
      part.remove_prefix(piece.size());
    }
  }
  conn.expires_never();
  co_return true;
}

// Before the loop sleeps it may poll for a while: on virtual machines a
// sleep and the wake-up after it cost tens of microseconds of latency. But
// a spin costs CPU that PostgreSQL on the same host needs, and a spin that
// waits longer than a sleep would have cost is a loss (measured: spinning
// on every idle moment, /auth/me at 8 connections cost 20-25 % more CPU a
// request for no steady gain in throughput). So the loop spins only on
// credit earned by work: a twentieth of the time it spent running
// handlers, at most `spin` at once, and whatever a spin used is spent.
// Spinning thus never adds more than 5 % to the CPU a request costs, and
// the loop stops spinning by itself once it is mostly idle.
void run_io(asio::io_context& io, std::chrono::microseconds spin) {
  using Clock = std::chrono::steady_clock;
  constexpr int kSpinShare = 20;
  const Clock::duration most = spin;
  Clock::duration credit{0};
  while (!io.stopped()) {
    if (most.count() > 0) {
      const auto began = Clock::now();
      const size_t ran = io.poll();
      auto now = Clock::now();
      if (ran > 0) {
        credit = std::min(most, credit + (now - began) / kSpinShare);
        continue;
      }
      if (credit.count() > 0) {
        const auto until = now + credit;
        size_t got = 0;
        while ((got = io.poll_one()) == 0 && !io.stopped() && (now = Clock::now()) < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        now = Clock::now();
        credit = until > now ? until - now : Clock::duration{0};
        if (got > 0) continue;
      }
    }
    io.run_one();
  }
}

asio::awaitable<bool> Server::Impl::write(Conn& conn, Response res, bool head, int version,
                                          bool keep_alive) {
  const std::string header = whole_answer_head(res, head, version, keep_alive);
  co_return co_await write_all(conn, header, head ? std::string_view{} : res.body,
                               options.write_timeout);
}

asio::awaitable<void> Server::Impl::linger_close(Conn& conn) {
  auto& stream = conn.stream;
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.expires_after(kLingerTime);
  std::vector<char> sink(16384);
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    total += n;
  }
  stream.close();
}

asio::awaitable<void> Server::Impl::refuse_request(Conn& conn, int status) {
  boost::system::error_code ec;
  if (status == 408) {
    // The client let the time pass: its read side is closed, and the
    // answer has a short time of its own.
    conn.stream.socket().shutdown(tcp::socket::shutdown_receive, ec);
    Response res = plain_error(408);
    const std::string h = whole_answer_head(res, false, 11, false);
    co_await write_all(conn, h, res.body, kRefusalWriteTime);
    conn.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    conn.stream.close();
    co_return;
  }
  if (!co_await write(conn, plain_error(status), false, 11, false)) {
    conn.stream.close();
    co_return;
  }
  // The rest of the body may still be on its way.
  co_await linger_close(conn);
}

void Server::Impl::refuse(tcp::socket socket) {
  auto conn = std::make_shared<Conn>(std::move(socket), options.clock);
  auto ex = conn->stream.get_executor();
  asio::co_spawn(
      ex,
      [this, conn]() -> asio::awaitable<void> {
        Response res = plain_error(503);
        const std::string h = whole_answer_head(res, false, 11, false);
        if (co_await write_all(*conn, h, res.body, kRefusalWriteTime))
          co_await linger_close(*conn);
        else
          conn->stream.close();
      },
      [this, conn](std::exception_ptr) {
        refusing.fetch_sub(1);
      });
}

void Server::Impl::arm_idle_timer(const std::shared_ptr<Conn>& conn,
                                  std::chrono::steady_clock::duration after) {
  conn->idle_timer_armed = true;
  conn->idle_timer.expires_after(after);
  conn->idle_timer.async_wait([this, weak = std::weak_ptr<Conn>(conn)](boost::system::error_code ec) {
    auto c = weak.lock();
    if (!c) return;
    c->idle_timer_armed = false;
    if (ec) return;
    (void)idle_ran_out(c);
  });
}

// Only a watch of an answered request is idle; the other phases keep their
// own clocks, and the next watch arms the timer again. True when the idle
// time ran out now (the watch then ends).
bool Server::Impl::idle_ran_out(const std::shared_ptr<Conn>& c) {
  const auto& h = c->handoff;
  if (!h || h->phase != Handoff::kWatching) return false;
  if (h->state.load(std::memory_order_acquire) != Handoff::kSent) {
    if (!c->idle_timer_armed) arm_idle_timer(c, options.idle_timeout);
    return false;
  }
  const auto left = h->done_at + options.idle_timeout - now();
  if (left > std::chrono::steady_clock::duration::zero()) {
    if (!c->idle_timer_armed) arm_idle_timer(c, left);
    return false;
  }
  if (c->idle_timed_out) return false;
  c->idle_timed_out = true;
  boost::system::error_code ignored;
  c->stream.socket().cancel(ignored);
  return true;
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  auto& stream = conn->stream;
  auto& buffer = conn->buffer;
  bool first = true;
  bool linger = false;
  boost::system::error_code ec;
  auto endpoint = stream.socket().remote_endpoint(ec);
  std::string ip = ec ? std::string() : peer_ip(endpoint);
  uint16_t peer_port = ec ? 0 : endpoint.port();

  for (;;) {
    if (buffer.size() == 0) {
      conn->idle = true;
      if (shutting_down.load()) break;
      // For a new connection the header clock runs from the accept; a kept
      // one waits between two requests, where it may be shed for room, and
      // so may a new one that stays silent for long.
      if (first)
        conn->mark_silent();
      else
        conn->mark_idle();
      conn->expires_after(first ? options.read_header_timeout : options.idle_timeout);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      conn->idle = false;
      if (!conn->leave_idle() || rec) break;
      buffer.commit(n);
      if (!first) conn->expires_after(options.read_header_timeout);
    } else {
      if (!conn->leave_idle()) break;
      conn->expires_after(options.read_header_timeout);
    }
    first = false;
    conn->in_head = true;

    Request req;
    RequestParser parser(req, options);
    // The whole head is usually in the buffer already: parsed here, as
    // async_read_header would, it costs no completion posted to the loop.
    boost::system::error_code hec;
    parser.eager(false);
    buffer.consume(parser.put(buffer.data(), hec));
    if (hec == bhttp::error::need_more) hec = {};
    if (!hec && !parser.is_header_done()) {
      auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
      hec = rec;
    }
    conn->in_head = false;
    if (hec) {
      std::optional<int> status;
      if (parser.refusal())
        status = parser.refusal();
      else if (hec == bhttp::error::header_limit)
        status = 431;
      else if (!conn->timed_out && hec != bhttp::error::partial_message &&
               hec != bhttp::error::end_of_stream && hec != asio::error::operation_aborted &&
               hec != asio::error::connection_reset && hec != asio::error::eof)
        status = 400;
      if (status) {
        co_await write(*conn, plain_error(*status), false, 11, false);
        linger = true;
      }
      break;
    }
    conn->expires_never();
    const bool head = parser.head();
    const int version = parser.version();

    ConnExchange exchange(*this, *conn, parser,
                          version >= 11 && text::iequals_ascii(req.headers.get("Expect"),
                                                               "100-continue"),
                          head, version);
    req.peer_ip = ip;
    req.peer_port = peer_port;
    req.exchange = &exchange;

    // The handler runs; this coroutine waits for its answer. A route that
    // never blocks runs right here, which saves the two thread hand-offs
    // that cost most of a small request's time.
    conn->stop = std::stop_source();
    req.context.stop = conn->stop.get_token();
    Response res;
    const Route* route = nullptr;
    const auto placement = engine.placement(req, &route);
    req.body_limit = route && route->body_limit ? route->body_limit : options.max_body_bytes;
    // A handler may take an upgraded connection over: nothing else may
    // read it meanwhile, as when a body is left.
    const bool upgrade = req.headers.has("Upgrade");
    // The body is read here, whole, before the chain runs: a slow client
    // then holds no handler thread, only its share of the bodies' bound.
    // Only a route that takes its body as it arrives (uploads passed on or
    // spooled) reads it from the handler, piece by piece.
    // A body above the default limit is read only once the chain let the
    // request through (Context::next, before the route's last handler):
    // with such limits a few refused bodies would fill the bound.
    const bool after_chain = placement != Engine::Placement::kInline && route &&
                             !route->streams_body &&
                             route->body_limit > Request::kDefaultBodyLimit &&
                             !parser.is_done() && !upgrade;
    if (after_chain)
      req.body_after_chain = placement == Engine::Placement::kFiber
                                 ? Request::BodyAfterChain::kRead
                                 : Request::BodyAfterChain::kReadThenBlock;
    if (placement != Engine::Placement::kInline && !parser.is_done() && !upgrade &&
        !(route && route->streams_body) && !after_chain) {
      conn->body_arriving = true;
      const int refused = co_await exchange.read_ahead(req.body_limit);
      conn->body_arriving = false;
      if (refused) {
        if (!shutting_down.load()) co_await refuse_request(*conn, refused);
        break;
      }
    }
    // A route that takes its body as it arrives runs on a fiber of this
    // thread: reading the body parks the fiber, not a handler thread, and
    // the handler hands what may block to a thread once it has the body
    // (Context::run_blocking). An Upgrade stays on a thread of its own.
    const bool streams_on_fiber =
        (placement == Engine::Placement::kPool && route && route->streams_body &&
         !parser.is_done() && !upgrade) ||
        after_chain;
    if (streams_on_fiber) {
      conn->body_arriving = true;
      res = co_await async_dispatch_on_fiber(req, route->guard, asio::use_awaitable);
      conn->body_arriving = false;
      exchange.release_body();
    } else if (placement == Engine::Placement::kInline) {
      noblock::Scope guard(route->guard);
      const auto began = now();
      res = dispatch_guarded(req);
      NoteStretch(&route->guard, now() - began);
    } else if (placement == Engine::Placement::kFiber && parser.is_done()) {
      // Its database waits let this thread serve other connections; the
      // connection itself is not read meanwhile, as on the inline path.
      res = co_await async_dispatch_on_fiber(req, route->guard, asio::use_awaitable);
      exchange.release_body();
    } else if (parser.is_done() && !upgrade) {
      // No body left to read: the connection is watched while the handler
      // runs and, once the answer is out, for the next request.
      auto p = std::make_shared<Handoff>();
      p->idle_since = conn->idle_since;
      conn->handoff = p;
      hand_off(conn, p, std::move(req), head, version, parser.keep_alive(), exchange.take_body());
      const Watch w = co_await watch(conn, *p);
      co_await join(*p);
      conn->handoff.reset();
      if (w != Watch::kGo || p->write_failed) break;
      if (p->state.load(std::memory_order_relaxed) == Handoff::kSent) continue;
      res = std::move(p->res);
      if (!p->head.empty()) {
        // The handler thread got part of it out; the rest goes from here.
        const std::string_view all = p->head;
        const std::string_view body = head ? std::string_view{} : std::string_view(res.body);
        const size_t in_head = std::min(p->written, all.size());
        if (!co_await write_all(*conn, all.substr(in_head), body.substr(p->written - in_head),
                                options.write_timeout))
          break;
        continue;
      }
    } else {
      // The handler may read the body through the exchange, so nothing else
      // reads the connection meanwhile; a client that goes away shows as a
      // failed read there.
      conn->body_arriving = !parser.is_done();
      res = co_await async_dispatch(std::move(req), asio::use_awaitable);
      conn->body_arriving = false;
      // The handler holds the socket now (or its take-over failed): the
      // session ends without another byte.
      if (res.taken_over) break;
    }

    bool keep_alive;
    if (res.streamed) {
      keep_alive = co_await exchange.finish_answer();
      if (!keep_alive) {
        linger = !parser.is_done();
        break;
      }
      continue;
    }
    if (exchange.read_failed() == 408) {
      // The body came too slowly: nothing more is read, and the answer
      // gets a short time of its own.
      stream.socket().shutdown(tcp::socket::shutdown_receive, ec);
      co_await write_all(*conn, whole_answer_head(res, head, version, false),
                         head ? std::string_view{} : std::string_view(res.body), kRefusalWriteTime);
      break;
    }
    // What the handler left of the body: read away if small, else close.
    const bool body_done = co_await exchange.drain();
    keep_alive = body_done && parser.keep_alive() && !res.close &&
                 !text::iequals_ascii(res.headers.get("Connection"), "close") &&
                 !shutting_down.load();
    if (!co_await write(*conn, std::move(res), head, version, keep_alive)) break;
    if (!keep_alive) {
      linger = !body_done;
      break;
    }
  }
  if (linger) {
    co_await linger_close(*conn);
  } else {
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
  }
}

}  // namespace zorvik::http
