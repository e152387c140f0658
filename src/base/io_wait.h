#pragma once
// Waiting without holding the thread. Code that runs on a fiber of an event
// loop (a request handler on the server's I/O thread) finds a Waiter here:
// its waits suspend the fiber and let the loop serve others meanwhile. On
// an ordinary thread there is none, and callers block as usual.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace zorvik::iowait {

// Where a socket is registered for the waits of fibers, kept by the
// socket's owner for as long as the socket lives: a loop registers a
// socket once and later waits on it cost no system call. A socket whose
// owner moves to another loop is taken out of the old loop's set, which
// would otherwise report its traffic to the old loop too.
struct FdHome {
  std::weak_ptr<void> set;  // the loop's set; expired once the loop is gone
  int set_fd = -1;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Until fd can be read (or written); false when the wait itself failed.
  // A wait may end early; the caller then looks again and waits anew.
  virtual bool wait_fd(int fd, bool for_write, FdHome& home) = 0;
  // As wait_fd, but ends by deadline at the latest (true then too: the
  // caller looks at the socket and at the clock).
  virtual bool wait_fd_until(int fd, bool for_write, FdHome& home,
                             std::chrono::steady_clock::time_point deadline) = 0;
  // Gives the loop to others for about this long.
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
  // For a wait that another thread ends: waker() gives a function that any
  // thread may call, any number of times; the next park() returns once it
  // was called (also when that was before park began), or after at most
  // max. A waker taken before an earlier park wakes nothing later.
  virtual std::function<void()> waker() = 0;
  virtual void park(std::chrono::steady_clock::duration max) = 0;
};

// The waiter of the fiber running on this thread; nullptr elsewhere.
Waiter* current();

// A lock that may be held across a wait (one query at a time to refresh a
// cache). Its holder may be another fiber of this same thread, which would
// never get to release it while the thread blocked: a fiber waits for it
// in the loop, an ordinary thread on a condition variable. Exclusive and
// shared (std::unique_lock, std::shared_lock); waiters are served in
// arrival order, a shared one not ahead of an exclusive one queued before.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  struct Queued;
  void wait(Queued& q, std::unique_lock<std::mutex>& lk);
  void hand_on();  // under m_

  std::mutex m_;
  int holders_ = 0;  // -1: exclusive; otherwise the shared holders
  Queued* head_ = nullptr;
  Queued* tail_ = nullptr;
};

// Installs w as this thread's waiter and returns the one it replaces; for
// the fiber runtime, around each stretch a fiber runs.
Waiter* exchange(Waiter* w);

}  // namespace zorvik::iowait
