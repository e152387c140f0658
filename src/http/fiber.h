#pragma once
// Synchronous handler code on the server's I/O thread, without blocking it.
//
// StartFiber runs a call on a fiber of the calling thread's event loop.
// Where the call waits through iowait (the data layer's waits for the
// database), the fiber is suspended and the loop goes on serving other
// connections; the loop resumes it when the socket is ready. Code that
// blocks the thread any other way (a lock held by another fiber of the same
// thread, a sleep, an agent call) must not run here: routes opt in only
// when their whole chain waits on nothing but the database.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

#include "base/no_block.h"

namespace zorvik::http {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct FiberOptions {
  // What the thread carries while the fiber runs (the route), for the
  // guard against blocking calls; nullptr: the thread's own mark.
  const noblock::Mark* mark = nullptr;
  // Times each stretch the fiber runs (see NoteStretch); nullptr: the
  // steady clock. Must outlive the fiber.
  const SteadyNow* clock = nullptr;
};

// Runs body on a new fiber of this thread, which must be the thread that
// runs ex's io_context, until it first waits or ends; the rest of it runs
// from that io_context. done runs on this thread once body has returned,
// possibly before StartFiber returns. body must not throw.
void StartFiber(boost::asio::any_io_executor ex, FiberOptions options,
                std::move_only_function<void()> body, std::move_only_function<void()> done);

// Whether this thread is inside StartFiber (a fiber's first stretch and
// whatever the loop resumed after it): a done that runs then must not go
// on with its caller's work in place.
bool FiberStarting();

// The epoll_ctl calls the loop of ex made to keep its set of watched
// sockets: one to add a socket, two when it came from another loop; none
// for a wait on a socket already in the set.
uint64_t WatchedSetChanges(boost::asio::any_io_executor ex);

// A stretch of work that held an I/O thread for more than this is logged
// (warning "http: I/O thread held", with the route and duration_ms): every
// connection of that thread waited for it.
inline constexpr auto kLongStretch = std::chrono::milliseconds(20);
void NoteStretch(const noblock::Mark* mark, std::chrono::steady_clock::duration d);

}  // namespace zorvik::http
