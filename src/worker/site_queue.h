#pragma once
// Runs follow-up jobs one at a time per site, in submission order, while
// jobs of different sites run in parallel. Each of these jobs rebuilds a
// site's whole configuration on its agent, so two at once for one site
// could interleave.
//
// A site holds no thread of its own: while it has jobs, one drain task of
// the site runs them on an elastic ThreadPool, so a site whose job blocks
// for hours occupies one pool thread and never stalls another site.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/call_context.h"
#include "base/error.h"
#include "worker/thread_pool.h"

namespace zorvik::worker {

// A job runs with the queue's own context, not its submitter's: it goes
// on after the answer and after the client left, and is stopped only when
// Shutdown's time is up. Its log lines carry the submitting request's id.
using SiteJob = std::move_only_function<Status(const CallContext&)>;

struct SiteQueueOptions {
  // Pool that runs the drain tasks; the queue starts its own when null.
  ThreadPool* pool = nullptr;
};

class SiteQueue {
 public:
  struct Stats {
    size_t sites = 0;    // sites with a drain task scheduled or running
    size_t queued = 0;   // jobs waiting in site queues
    size_t running = 0;  // jobs executing now
    size_t blocked = 0;  // submitters waiting for room
  };

  // capacity is the number of waiting jobs per site (the running one not
  // counted); 0 is taken as 1, since no job could ever enter otherwise.
  SiteQueue(size_t capacity, SiteQueueOptions options = {});
  // Refuses new jobs and waits until the queued ones have run. Must not be
  // called from a job.
  ~SiteQueue();
  SiteQueue(const SiteQueue&) = delete;
  SiteQueue& operator=(const SiteQueue&) = delete;

  // Queues job for site_id. When capacity jobs of that site are already
  // waiting, the caller waits for room; after Shutdown the job is dropped
  // with a warning and never runs.
  void Enqueue(uint64_t site_id, std::string label, SiteJob job);

  // The same, with the job's outcome delivered through the future; a
  // dropped job yields the error "site queue stopped".
  std::future<Status> EnqueueWithResult(uint64_t site_id, std::string label, SiteJob job);

  // Stops accepting jobs and waits up to timeout for the queued ones. On
  // timeout the jobs' context is stopped (a job inside an agent call ends
  // it), the rest still run, and the error is
  // "site queue: drain timeout after <timeout>". Later calls succeed at once.
  Status Shutdown(std::chrono::nanoseconds timeout);

  size_t capacity() const { return capacity_; }
  Stats stats() const;
  // Blocks until pred(stats()) holds or timeout passes; returns whether it
  // holds. Re-checked on every change, so callers wait on the event.
  bool wait_until(const std::function<bool(const Stats&)>& pred,
                  std::chrono::steady_clock::duration timeout) const;

 private:
  struct Task {
    std::string label;
    std::string request_id;
    SiteJob fn;
    std::optional<std::promise<Status>> result;
  };
  struct Site {
    std::deque<Task> tasks;
    bool draining = false;  // a drain task is scheduled or running
    // Submitters waiting for room are served in the order they arrived.
    uint64_t next_ticket = 0;
    uint64_t serving = 0;
    std::condition_variable room;
  };

  void enqueue(uint64_t site_id, std::string label, SiteJob job,
               std::optional<std::promise<Status>> result);
  void drop(uint64_t site_id, Task& task, const Error& why);
  void drain(uint64_t site_id, Site& site);
  Stats stats_locked() const;

  const size_t capacity_;
  std::unique_ptr<ThreadPool> owned_pool_;
  ThreadPool* pool_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // drain ends, stats for wait_until
  std::stop_source stop_;                    // the jobs' context
  std::unordered_map<uint64_t, std::unique_ptr<Site>> sites_;
  bool stopped_ = false;
  size_t draining_ = 0;
  size_t queued_ = 0;
  size_t running_ = 0;
  size_t blocked_ = 0;
};

// A running queue with room for capacity waiting jobs per site.
std::shared_ptr<SiteQueue> NewSiteQueue(size_t capacity, SiteQueueOptions options = {});

// A duration as Go writes it: "30s", "1m30s", "1h0m0s", "1.5s", "250ms",
// "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zorvik::worker
