#pragma once
// The hand-off of a request between its connection's I/O thread and the
// thread or fiber that runs its handler: the Handoff's states, who moves
// them, and what each side may touch meanwhile.
//
// Private to the server's own .cpp files (it carries Asio); not part of
// the http library's public face.
//
// The session (Server::Impl::session, on the connection's I/O thread)
// sends each request one of four ways (Engine::placement):
//
//   inline     a never_blocks route runs right in the session; nothing is
//              handed off, and a body read there is refused (on_io_thread).
//   fiber      a waits_on_db_only route without a body left runs on a
//              fiber of the same I/O thread (async_dispatch_on_fiber); the
//              session waits and reads nothing meanwhile. So does a route
//              that streams its body, or reads one above the default after
//              its chain, while a body is left: its handler reaches the
//              connection through its ConnExchange, each step of which the
//              fiber waits for parked (on_io_thread), and runs what may
//              block on a handler thread (ConnExchange::run_blocking).
//   body left  the handler thread may read the body or stream the answer
//              (async_dispatch): the session waits and touches nothing;
//              the handler reaches the connection only through its
//              ConnExchange, each step of which runs on the I/O thread
//              (on_io_thread) while the handler thread waits for it.
//   no body    the rest: a Handoff (hand_off), below. The handler thread
//              may write the answer to the socket itself, while the
//              session goes on reading the connection (watch).
//
// Handoff::state, atomic:
//
//                  join (session): the handler has not returned
//     kRunning ------------------------------------------------> kWaiting
//        |                                                          |
//        +--------- finish (handler thread, one exchange) ----------+
//                       |                          |
//                       v                          v
//                    kSent                     kReturned
//           the answer went out whole     the answer is the session's
//           from the handler thread       to write (or its rest)
//
//   kSent and kReturned are final. The handler thread moves the state once,
//   after it wrote everything it will write to the Handoff; the session
//   moves it only from kRunning to kWaiting, by compare-exchange.
//
// Handoff::phase, the session's own, on the I/O thread only:
//
//     kWatching --join--> kJoining --the handler returned--> kFinished
//
//   kWatching: watch reads ahead, so a client that leaves stops the
//   request's context, and after kSent that read is the wait for the next
//   request under the idle timeout (Server::Impl::idle_ran_out). kJoining:
//   join waits for the handler unless it has returned.
//
// What each side may touch:
//
//   kRunning, kWaiting
//     handler thread: the Handoff's res, head, written, write_failed and
//       done_at; the socket's descriptor through send_now alone (a whole
//       answer of a kept-alive connection, at most kWritePiece bytes,
//       non-blocking). Of the Conn it holds a weak_ptr and the executor,
//       only to post finish_on_io.
//     session: the Conn (buffer, reads, cancel, stop, the idle timer), the
//       phase and resume. It writes nothing to the socket, does not close
//       it (the descriptor number could by then belong to another
//       connection while the handler thread writes to it) and reads none
//       of the Handoff's answer fields. No step deadline runs
//       (expires_never before the hand-off); a shutdown past its budget
//       shuts the socket down instead of closing it.
//     the handler's ConnExchange: a handler may still stream its answer;
//       those writes run on the I/O thread (on_io_thread) beside the
//       watch's read, under their own write deadline, which closes the
//       socket when it passes. That is safe: send_now takes whole answers
//       only, so a handler that streams never writes the descriptor.
//   A connection whose answer the handler thread sent is idle from then
//   on: the handler thread marks it so (Handoff::idle_since) after its
//   last write and before it leaves kRunning, and the accept loop may then
//   choose it to make room and close it on its I/O thread, as a stop
//   closes an answered one; nothing writes to it any more.
//   kSent, kReturned (loaded with acquire)
//     handler thread: nothing; the task ends.
//     session: everything, the answer fields included.
//
// How the session learns that the handler returned: finish posts
// finish_on_io when the answer is the session's (kReturned), when the
// session waits (it was kWaiting) or when a shutdown began. finish_on_io
// cancels the watch's read (kWatching) or resumes join (kJoining), the
// only resumption of join: a join whose move to kWaiting fails waits for
// nothing, since the handler has returned. An
// answer the handler thread sent itself posts nothing: the session learns
// of it when the next request arrives or the idle time runs out.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/io_wait.h"
#include "http/answer_writer.h"
#include "http/connection.h"
#include "http/fiber.h"
#include "http/message.h"
#include "http/server_impl.h"

namespace zorvik::http {

// A request without a body left to read, handed to a handler thread. A
// small answer of a kept-alive connection is written by that thread
// straight to the socket, so the I/O thread is not woken for it: it learns
// of the answer when the next request arrives. Everything else comes back
// to the I/O thread.
struct Handoff {
  enum State : int {
    kRunning,   // the handler runs
    kWaiting,   // the handler runs; the session waits for it
    kSent,      // the answer went out whole from the handler thread
    kReturned,  // the answer is for the session to write
  };
  std::atomic<int> state{kRunning};
  // Written by the handler thread before it leaves kRunning/kWaiting.
  Response res;
  std::string head;   // the head of res when the handler thread began writing it
  size_t written = 0;  // bytes of head and body it got out
  bool write_failed = false;
  std::chrono::steady_clock::time_point done_at;
  // The connection's Conn::idle_since: the handler thread that sent the
  // whole answer marks the connection idle, after its last write.
  std::shared_ptr<std::atomic<int64_t>> idle_since;

  // The session's side, on the I/O thread only.
  enum Phase { kWatching, kJoining, kFinished } phase = kWatching;
  std::move_only_function<void()> resume;
};

template <class F>
bool Server::Impl::on_io_thread(Conn& conn, F f) {
  if (t_io_thread) {
    // A fiber of this loop (a route that streams its body): it waits for
    // the step parked, and the loop runs the step meanwhile.
    if (iowait::Waiter* w = iowait::current()) {
      bool done = false, ok = true;
      std::function<void()> wake;  // of the park under way (a waker serves one)
      asio::co_spawn(conn.stream.get_executor(), std::move(f),
                     [&done, &ok, &wake](std::exception_ptr e) {
                       ok = !e;
                       done = true;
                       if (wake) wake();
                     });
      while (!done && !io_stopped.load()) {
        wake = w->waker();
        w->park(std::chrono::milliseconds(200));
      }
      return done && ok;
    }
    std::fprintf(stderr, "http: a route marked never_blocks uses the connection; refused\n");
    return false;
  }
  auto done = asio::co_spawn(conn.stream.get_executor(), std::move(f), asio::use_future);
  while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (io_stopped.load()) return false;
  }
  try {
    done.get();
  } catch (...) {
    return false;
  }
  return true;
}

template <class Token>
auto Server::Impl::async_dispatch(Request req, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [this](auto handler, Request req) {
        using Handler = decltype(handler);
        struct Call {
          Handler handler;
          asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
          Request req;
        };
        auto ex = asio::get_associated_executor(handler);
        auto call = std::make_shared<Call>(
            Call{std::move(handler), asio::make_work_guard(ex), std::move(req)});
        auto finish = [](std::shared_ptr<Call> c, Response res) {
          auto ex = c->work.get_executor();
          asio::post(ex, [c, res = std::move(res)]() mutable { c->handler(std::move(res)); });
        };
        auto st = pool.submit([this, call, finish] {
          finish(call, dispatch_guarded(call->req));
        });
        if (!st) finish(call, plain_error(503));
      },
      token, std::move(req));
}

template <class Token>
auto Server::Impl::async_dispatch_on_fiber(Request& req, const noblock::Mark& mark,
                                           Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [this, &req, &mark](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto res = std::make_shared<Response>();
        StartFiber(
            ex, {.mark = &mark, .clock = &options.clock},
            [this, &req, res] { *res = dispatch_guarded(req); },
            // Posted when the fiber ends inside a start, this initiation's
            // or another's; otherwise the request goes on at once: a post
            // costs a round of the loop, and each round a look at the
            // reactor (a system call).
            [ex, res, h = std::move(handler)]() mutable {
              if (FiberStarting())
                asio::post(ex, [h = std::move(h), res]() mutable { std::move(h)(std::move(*res)); });
              else
                std::move(h)(std::move(*res));
            });
      },
      token);
}

}  // namespace zorvik::http
