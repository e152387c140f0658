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
#include <functional>

namespace zorvik::http {

// Runs body on a new fiber of this thread, which must be the thread that
// runs ex's io_context, until it first waits or ends; the rest of it runs
// from that io_context. done runs on this thread once body has returned,
// possibly before StartFiber returns. body must not throw.
void StartFiber(boost::asio::any_io_executor ex, std::move_only_function<void()> body,
                std::move_only_function<void()> done);

}  // namespace zorvik::http
