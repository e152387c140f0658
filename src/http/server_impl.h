#pragma once
// Server::Impl: the state the server's parts share (options, I/O contexts,
// open connections, handler pool, shutdown flag) and the parts' declarations.
//
// The parts: server.cpp (listen, accept, I/O threads, stop), request_head.h
// (the head parser and framing), answer_writer.h (the head of an answer),
// connection.h (the session loop, its timeouts, the idle spin),
// conn_exchange.h (the body and streamed answers) and handoff.h (between
// the I/O thread and the handler's, with its state diagram).
//
// Private to the server's own .cpp files (it carries Asio); not part of
// the http library's public face.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/no_block.h"
#include "http/answer_writer.h"
#include "http/engine.h"
#include "http/message.h"
#include "http/server.h"
#include "worker/thread_pool.h"

namespace zorvik::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Conn;
struct Handoff;

// The bytes of a body read ahead, counted in the server's total until the
// request is done with them (on whichever thread lets go of it last).
struct BodyHold {
  explicit BodyHold(std::atomic<uint64_t>& t) : total(t) {}
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() { total.fetch_sub(bytes); }
  std::atomic<uint64_t>& total;
  uint64_t bytes = 0;
};

// Set on the server's I/O threads: waiting there for the I/O threads would
// never end.
extern thread_local bool t_io_thread;

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o);
  ~Impl();

  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  // server.cpp: listening, accepting, the open connections.
  Status listen();
  asio::awaitable<void> accept_loop();
  size_t connection_limit() const;
  void forget(const std::shared_ptr<Conn>& conn);
  // At the ceiling: closes the connection idle longest between two
  // requests; false when none is idle.
  bool shed_idle();
  // Answers a client beyond the ceiling 503 and closes.
  void refuse(tcp::socket socket);

  // connection.cpp: the session loop, its writes and timeouts.
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> write(Conn& conn, Response res, bool head, int version, bool keep_alive);
  asio::awaitable<void> linger_close(Conn& conn);
  // An answer to a request refused before its handler (413, 503, 408):
  // the connection closes after it.
  asio::awaitable<void> refuse_request(Conn& conn, int status);
  void arm_idle_timer(const std::shared_ptr<Conn>& conn, std::chrono::steady_clock::duration after);
  bool idle_ran_out(const std::shared_ptr<Conn>& conn);

  // conn_exchange.h: the body and a streamed answer, for the handler.
  class ConnExchange;

  // handoff.h and handoff.cpp: between the I/O thread and the handler's.
  // Runs f (returning awaitable<void>) on the connection's I/O thread and waits
  // for it on this, a handler, thread; false when the I/O threads have
  // stopped meanwhile.
  template <class F>
  bool on_io_thread(Conn& conn, F f);
  enum class Watch { kGo, kPeerGone, kClosed };
  void hand_off(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Handoff>& p, Request req,
                bool head, int version, bool may_keep, std::shared_ptr<BodyHold> hold);
  void finish(const std::weak_ptr<Conn>& conn, const asio::any_io_executor& ex,
              const std::shared_ptr<Handoff>& p, Response res, bool head, int version,
              bool may_keep, int fd);
  static void finish_on_io(Conn& conn, Handoff& p);
  asio::awaitable<Watch> watch(const std::shared_ptr<Conn>& conn, Handoff& p);
  asio::awaitable<void> join(Handoff& p);
  // dispatch() catches handler exceptions; this only guards against
  // failures of its own (allocation), which must still answer.
  Response dispatch_guarded(Request& req) const {
    try {
      return engine.dispatch(req);
    } catch (...) {
      return plain_error(500);
    }
  }
  template <class Token>
  auto async_dispatch(Request req, Token&& token);
  template <class Token>
  auto async_dispatch_on_fiber(Request& req, const noblock::Mark& mark, Token&& token);

  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }

  const Engine& engine;
  const ServerOptions options;
  // Before the I/O contexts: the sessions they destroy give their bytes back.
  std::atomic<uint64_t> held_body{0};  // bytes of bodies read ahead (BodyHold)
  std::atomic<size_t> refusing{0};     // 503 answers under way beyond the ceiling
  // One io_context per I/O thread, each run by its thread alone: a
  // connection stays on the context that accepted it, so its events never
  // pass between threads (a shared context woke several threads for each
  // event, most of a small request's cost) and it needs no strand.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  size_t next_io = 0;  // touched by the accept loop only
  tcp::acceptor acceptor;
  uint16_t port = 0;

  enum class State { Idle, Listening, Serving, Done };
  std::atomic<bool> shutting_down{false};
  std::mutex mu;
  std::condition_variable cv;
  State state = State::Idle;              // under mu
  bool accepting = false;                 // under mu
  std::set<std::shared_ptr<Conn>> conns;  // under mu
  std::atomic<size_t> open_conns{0};      // conns.size(), read without mu
  std::atomic<bool> io_stopped{false};
  uint64_t file_limit = 1024;
  // What an I/O thread carries outside the routes it runs.
  noblock::Mark io_mark{"http I/O loop", &LogBlockingCall};

  // Declared last: destroyed first, so running handlers finish while the
  // io_context they answer to still exists.
  worker::ThreadPool pool;
};

}  // namespace zorvik::http
