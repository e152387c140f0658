#pragma once
// HTTP/1.1 server for an Engine.
//
// I/O runs on a few Asio threads, one coroutine per connection; each
// complete request is handed to a ThreadPool where the engine runs the
// handlers, so a handler that blocks never stalls other connections. The
// answer goes back through the connection's I/O thread, or straight to the
// socket from the handler thread (src/http/handoff.h: who may touch what).
//
// Timeouts: the header of a request must arrive within read_header_timeout,
// counted from its first byte (for a new connection, from the accept); the
// next request of a kept-alive connection must start within idle_timeout,
// counted from the answer. A body must keep a minimum rate and an answer
// must be taken at a minimum pace (see the options). All of them count on
// ServerOptions::clock. A body above its route's limit (else
// max_body_bytes) gets 413 and the connection is closed; a body that falls
// below the rate gets 408 before the close.
//
// A body is read whole on the I/O threads before the handler runs, unless
// its route streams it (Engine::takes_body); the bodies held so at once
// have a total bound (held_body_bytes), beyond which a body gets 503.
//
// Limits of the head, each answered before anything is stored: a target
// above max_target_bytes gets 414, a field (name and value) above
// max_field_bytes or a head above max_header_bytes 431. Framing follows
// RFC 9112: HTTP/1.1 needs exactly one Host, Transfer-Encoding must end in
// chunked and never comes with Content-Length (400, or 501 for a coding
// before chunked); all these close the connection.
//
// While a handler runs the connection is still read: when the client
// closes it, the request's context (Context::call_context) is cancelled and
// the answer is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/message.h"
#include "worker/thread_pool.h"

namespace zorvik::http {

class Engine;

// The most connections served at once, whatever the descriptor limit.
inline constexpr size_t kMaxConnections = 16384;
// The most bytes of request bodies read ahead and held at once.
inline constexpr uint64_t kHeldBodyBytes = uint64_t{256} << 20;

struct ServerOptions {
  // "host:port"; an empty host (":3000") means all interfaces, port 0 a
  // free port (see Server::port()). IPv6 hosts in brackets: "[::1]:0".
  std::string address = ":3000";
  // 0: one per CPU the process may run on (its affinity mask).
  size_t io_threads = 0;
  // How long at most an I/O thread with nothing to do polls before it
  // sleeps, on a credit of a twentieth of the time it spent working; 0 (the
  // default): it sleeps at once. Measured on /auth/me at 8 connections,
  // even the credited spin cost 16-27 % more CPU a request than none.
  std::chrono::microseconds idle_spin = std::chrono::microseconds(0);
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // The largest request body of a route that declares no limit of its own
  // (Engine::takes_body): room for every JSON body the API takes.
  uint64_t max_body_bytes = Request::kDefaultBodyLimit;
  // Bytes of bodies read ahead and not yet done with, all connections
  // together; a body that would pass it is refused with 503.
  uint64_t held_body_bytes = kHeldBodyBytes;
  // A body must keep arriving: at least min_body_rate bytes per second in
  // every body_rate_window, or it gets 408 and the connection is closed.
  uint64_t min_body_rate = 1024;
  std::chrono::milliseconds body_rate_window = std::chrono::seconds(10);
  // Each 256 KiB of an answer must be written within this.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Connections served at once; 0: three quarters of the descriptor limit,
  // which listen() raises to the hard limit, at most kMaxConnections. At
  // the ceiling a new client takes the place of the connection idle
  // longest between two requests, else of the one that has waited longest
  // for its first byte, once that wait passed silent_shed_after; with
  // neither it gets 503.
  size_t max_connections = 0;
  std::chrono::milliseconds silent_shed_after = std::chrono::seconds(2);
  // All well below 64 KiB, where a field would no longer fit the
  // 16-bit offsets of common header containers.
  uint32_t max_header_bytes = uint32_t{64} << 10;
  uint32_t max_field_bytes = uint32_t{16} << 10;
  uint32_t max_target_bytes = uint32_t{32} << 10;
  worker::ThreadPoolOptions pool = {.name = "zorvik-http"};
  // The time the timeouts above count on, and that times the stretches a
  // route holds an I/O thread; default: the steady clock. Tests move it by
  // hand (see Server::check_timeouts).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Server {
 public:
  // The engine must outlive the server.
  explicit Server(const Engine& engine, ServerOptions options = {});
  // Waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Errors read like "listen tcp :3000: bind: address
  // already in use".
  Status listen();
  // The bound port, once listen() succeeded.
  uint16_t port() const;

  // Listens unless listen() was called, then serves until shutdown() has
  // finished. Returns an error only when listening fails.
  Status serve();

  // Stops accepting, closes at once the idle connections, those whose
  // request head is not complete and those whose body is still arriving
  // (a handler that waits for it sees its read fail), and lets the other
  // requests in flight finish, closing their connections after the answer. Returns
  // "context deadline exceeded" when connections are still open after the
  // timeout; they are then closed without waiting further (handlers still
  // running finish on their own and their answers are dropped).
  // On that timeout the contexts of the handlers still running are
  // cancelled, as when their clients go away.
  Status shutdown(std::chrono::steady_clock::duration timeout);

  // Waits up to timeout until no handler runs; true when none is left.
  bool wait_handlers(std::chrono::steady_clock::duration timeout) const;

  // Looks at every connection's timeouts now, as their timers do when they
  // fire; for tests that move ServerOptions::clock instead of waiting.
  // Not from an I/O thread.
  struct TimeoutCheck {
    size_t connections = 0;  // looked at
    size_t timed_out = 0;
  };
  TimeoutCheck check_timeouts();

  // The bytes of bodies held at once now (ServerOptions::held_body_bytes
  // bounds them).
  uint64_t held_body_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::http
