#pragma once
// An elastic pool for blocking work (HTTP handlers, agent calls).
//
// A submitted task never waits in the queue while the pool has fewer than
// max_threads threads and none of them is idle: a new thread is started for
// it. Idle threads are reused first and leave after idle_timeout without
// work. The ceiling is far above the database pool size on purpose: a
// handler may block for hours on an agent call without starving others.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace zorvik::worker {

using Task = std::move_only_function<void()>;

struct ThreadPoolOptions {
  size_t max_threads = 2048;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Thread name shown by ps/top (at most 15 characters are kept).
  std::string name = "zorvik-pool";
  // How long an idle thread polls for the next task before it sleeps. A
  // task handed to a polling thread costs no wake-up; set to zero where
  // CPU time matters more than latency.
  std::chrono::steady_clock::duration spin = std::chrono::microseconds(50);
  // At most this many threads poll at once: more would take the CPUs from
  // the threads doing the work, and a burst beyond them is woken anyway.
  size_t max_spinning = 2;
};

class ThreadPool {
 public:
  struct Stats {
    size_t threads = 0;  // started and not yet exited
    size_t idle = 0;     // waiting for a task
    size_t queued = 0;   // submitted, not yet picked up
    size_t running = 0;  // tasks currently executing
  };

  explicit ThreadPool(ThreadPoolOptions options = {});
  // Same as stop(): waits for every queued and running task.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task. Fails after stop() and when no thread exists and none can
  // be started; the task is then dropped without running.
  Status submit(Task task);

  // Refuses new tasks, lets queued and running ones finish, joins all threads.
  // Idempotent; must not be called from a task of this pool.
  void stop();

  Stats stats() const;
  size_t max_threads() const { return options_.max_threads; }

  // Blocks until pred(stats()) holds or the timeout passes; returns whether
  // it holds. The state is re-checked on every change inside the pool, so
  // tests and shutdown code wait on the event instead of polling.
  bool wait_until(const std::function<bool(const Stats&)>& pred,
                  std::chrono::steady_clock::duration timeout) const;

 private:
  void run_worker();
  // Called with lk held and the thread counted idle; returns with lk held.
  void spin_locked(std::unique_lock<std::mutex>& lk);
  void join_finished_locked(std::vector<std::thread>& out);
  Stats stats_locked() const;

  const ThreadPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;           // workers wait for tasks
  mutable std::condition_variable state_cv_;  // wait_until waits for changes
  std::deque<Task> queue_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // exited threads not yet joined
  size_t idle_ = 0;      // includes spinning_
  size_t spinning_ = 0;  // idle threads polling queued_ instead of waiting on work_cv_
  std::atomic<size_t> queued_{0};  // queue_.size(), read without mu_
  size_t running_ = 0;
  std::atomic<bool> stopping_{false};  // written under mu_; spinners read it without
};

}  // namespace zorvik::worker
