/*
 * Runs tasks on threads that start on demand and leave after a long idle spell. submit queues a
 * task under mu_ and starts a thread when the idle ones can't cover the queue; run_worker takes
 * tasks from the front and runs them with mu_ released. A thread can't join itself, so on exit it
 * moves its handle from threads_ to finished_, where a later submit or stop collects it. Stats are
 * read under mu_, and state_cv_ tells waiters to look again.
 */
#include "worker/thread_pool.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "log/log.h"

namespace zorvik::worker {

ThreadPool::ThreadPool(ThreadPoolOptions options) : options_(std::move(options)) {}

ThreadPool::~ThreadPool() { stop(); }

Status ThreadPool::submit(Task task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return fail("thread pool stopped");
    join_finished_locked(done);
    // With two idle threads and one task queued, this push makes two, which they can cover; the
    // next makes three and calls for a new thread.
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_release);
    // Each idle thread can take one queued task; any task beyond that gets
    // a thread of its own while the ceiling allows.
    if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
      try {
        std::thread t([this] { run_worker(); });
        auto id = t.get_id();
        threads_.emplace(id, std::move(t));
      } catch (const std::system_error& e) {
        // With no thread left, nobody would run the task. mu_ has been held since the push, so the
        // last element is still this one.
        if (threads_.empty()) {
          queue_.pop_back();
          queued_.store(queue_.size(), std::memory_order_release);
          return fail(std::string("start thread: ") + e.what());
        }
        // Existing threads will get to it.
      }
    }
    // A spinning thread re-checks the queue under mu_ before it sleeps, so
    // tasks up to their number need no wake-up.
    if (queue_.size() > spinning_) work_cv_.notify_one();
    state_cv_.notify_all();
  }
  for (auto& t : done) t.join();
  return {};
}

void ThreadPool::stop() {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    // Workers empty the queue before they leave, so no threads also means no tasks.
    state_cv_.wait(lk, [&] { return threads_.empty(); });
    join_finished_locked(done);
  }
  for (auto& t : done) t.join();
}

void ThreadPool::join_finished_locked(std::vector<std::thread>& out) {
  for (auto& t : finished_) out.push_back(std::move(t));
  finished_.clear();
}

ThreadPool::Stats ThreadPool::stats_locked() const {
  return Stats{
      .threads = threads_.size(), .idle = idle_, .queued = queue_.size(), .running = running_};
}

ThreadPool::Stats ThreadPool::stats() const {
  std::lock_guard lk(mu_);
  return stats_locked();
}

bool ThreadPool::wait_until(const std::function<bool(const Stats&)>& pred,
                            std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call back into this pool's locking methods.
  return state_cv_.wait_for(lk, timeout, [&] { return pred(stats_locked()); });
}

void ThreadPool::spin_locked(std::unique_lock<std::mutex>& lk) {
  ++spinning_;
  lk.unlock();
  const auto until = std::chrono::steady_clock::now() + options_.spin;
  for (unsigned i = 1;; ++i) {
    // Only a hint, read without the lock; run_worker's wait checks again under mu_.
    if (queued_.load(std::memory_order_acquire) > 0 || stopping_.load()) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::yield();
    }
  }
  lk.lock();
  --spinning_;
}

void ThreadPool::run_worker() {
  // Linux refuses names longer than 15 characters.
  pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      state_cv_.notify_all();
      if (options_.spin.count() > 0 && spinning_ < options_.max_spinning) spin_locked(lk);
      bool woken = work_cv_.wait_for(lk, options_.idle_timeout,
                                     [&] { return !queue_.empty() || stopping_; });
      --idle_;
      // The predicate is evaluated once more at the timeout, so a task that arrives just then is
      // still taken.
      if (!woken) break;  // idle for too long: leave
    }
    if (queue_.empty()) break;  // stopping and nothing left to run
    Task task = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    ++running_;
    state_cv_.notify_all();
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("thread pool: task threw", {{"pool", options_.name}, {"error", e.what()}});
    } catch (...) {
      log::error("thread pool: task threw",
                 {{"pool", options_.name}, {"error", "non-standard exception"}});
    }
    task = nullptr;  // captured state is released outside the lock
    lk.lock();
    // Lowered only after the task object is gone, so whoever sees running at 0 knows its captures
    // are destroyed.
    --running_;
    state_cv_.notify_all();
  }
  // Both ways out of the loop arrive here with mu_ held.
  auto it = threads_.find(std::this_thread::get_id());
  finished_.push_back(std::move(it->second));
  threads_.erase(it);
  state_cv_.notify_all();
}

}  // namespace zorvik::worker
