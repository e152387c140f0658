#include "base/io_wait.h"

#include <condition_variable>

#include "base/no_block.h"

namespace zorvik::iowait {

namespace {
thread_local Waiter* t_waiter = nullptr;
}  // namespace

Waiter* current() { return t_waiter; }

Waiter* exchange(Waiter* w) {
  Waiter* old = t_waiter;
  t_waiter = w;
  return old;
}

// One waiter in the queue, on its own stack until it holds the lock.
struct Mutex::Queued {
  bool exclusive;
  Waiter* fiber;  // nullptr: a thread
  bool granted = false;
  Queued* next = nullptr;
  std::function<void()> wake;    // the fiber's, for its next park
  std::condition_variable cv;  // the thread's
};

void Mutex::lock() {
  Waiter* fiber = current();
  // Off a fiber, a thread that must not block would wait here for as long
  // as the holder waits.
  if (!fiber) noblock::AssertMayBlock("iowait::Mutex");
  std::unique_lock lk(m_);
  if (holders_ == 0 && !head_) {
    holders_ = -1;
    return;
  }
  Queued q{.exclusive = true, .fiber = fiber};
  wait(q, lk);
}

bool Mutex::try_lock() {
  std::lock_guard lk(m_);
  if (holders_ != 0 || head_) return false;
  holders_ = -1;
  return true;
}

void Mutex::unlock() {
  std::lock_guard lk(m_);
  holders_ = 0;
  hand_on();
}

void Mutex::lock_shared() {
  Waiter* fiber = current();
  if (!fiber) noblock::AssertMayBlock("iowait::Mutex");
  std::unique_lock lk(m_);
  if (holders_ >= 0 && !head_) {
    ++holders_;
    return;
  }
  Queued q{.exclusive = false, .fiber = fiber};
  wait(q, lk);
}

bool Mutex::try_lock_shared() {
  std::lock_guard lk(m_);
  if (holders_ < 0 || head_) return false;
  ++holders_;
  return true;
}

void Mutex::unlock_shared() {
  std::lock_guard lk(m_);
  if (--holders_ == 0) hand_on();
}

// The lock passes straight to the waiters at the front, so that a waiter
// woken elsewhere does not find it taken again by someone who came later.
void Mutex::hand_on() {
  while (head_) {
    Queued& q = *head_;
    if (q.exclusive ? holders_ != 0 : holders_ < 0) return;
    holders_ = q.exclusive ? -1 : holders_ + 1;
    head_ = q.next;
    if (!head_) tail_ = nullptr;
    q.granted = true;
    // Still under m_: q stays alive until its owner sees granted.
    if (q.fiber)
      q.wake();
    else
      q.cv.notify_one();
    if (q.exclusive) return;
  }
}

void Mutex::wait(Queued& q, std::unique_lock<std::mutex>& lk) {
  if (tail_)
    tail_->next = &q;
  else
    head_ = &q;
  tail_ = &q;
  if (!q.fiber) {
    q.cv.wait(lk, [&] { return q.granted; });
    return;
  }
  while (!q.granted) {
    // A waker wakes only the park after it was taken.
    q.wake = q.fiber->waker();
    lk.unlock();
    q.fiber->park(std::chrono::seconds(1));
    lk.lock();
  }
}

}  // namespace zorvik::iowait
