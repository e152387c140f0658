#pragma once
// Workers, start-up tasks and jobs that outlive a request, owned by one
// Lifecycle and stopped in order.
//
//   worker::Lifecycle life;
//   life.start(std::make_unique<worker::Routine>("agent bind-address reconcile",
//       worker::Schedule::once(), [db, resolver](const CallContext& ctx) {
//         ReconcileAgentBindLocal(ctx, *db, resolver.get());
//       }));
//   ...
//   life.stop(std::chrono::seconds(5));  // reverse order, one budget
//
// A component's work receives a CallContext whose stop token is requested
// when the component is asked to stop: every agent call and every wait made
// with that context ends at once, so a component stops without delay
// unless it ignores its context. One that does is named in the log and
// abandoned: it is never destroyed, so what it still holds stays valid
// until the process ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "worker/thread_pool.h"

namespace zorvik::worker {

class Component {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Component() = default;
  // The name that the log gives it.
  virtual const std::string& name() const = 0;
  // Starts its own thread and returns at once.
  virtual void start() = 0;
  // Requests its stop token and returns at once.
  virtual void request_stop() = 0;
  // True once it has stopped; false when the deadline passed first.
  virtual bool wait_stopped(Clock::time_point deadline) = 0;
  // Runs one pass now on the calling thread: tests call this instead of
  // waiting for a schedule.
  virtual void run_once(const CallContext& ctx) = 0;
  // True once the work it does right at its start is done (a pass due
  // without delay); false when the deadline passed first.
  virtual bool wait_settled(Clock::time_point) { return true; }
};

// When a Routine runs: after first_delay, then every period measured from
// the end of the previous pass (no overlap, missed ticks dropped); without
// a period it runs once.
struct Schedule {
  std::chrono::milliseconds first_delay{0};
  std::optional<std::chrono::milliseconds> period;

  static Schedule once(std::chrono::milliseconds delay = {}) { return {delay, std::nullopt}; }
  static Schedule every(std::chrono::milliseconds period, std::chrono::milliseconds first_delay) {
    return {first_delay, period};
  }
};

using Pass = std::function<void(const CallContext&)>;

// A component on a thread of its own that runs a pass on a schedule.
class Routine final : public Component {
 public:
  Routine(std::string name, Schedule schedule, Pass pass);
  ~Routine() override;  // stops and joins

  const std::string& name() const override { return name_; }
  void start() override;
  void request_stop() override;
  bool wait_stopped(Clock::time_point deadline) override;
  void run_once(const CallContext& ctx) override { pass_(ctx); }
  // A routine without a first delay is settled after its first pass.
  bool wait_settled(Clock::time_point deadline) override;

 private:
  void loop(std::stop_token stop);

  const std::string name_;
  const Schedule schedule_;
  const Pass pass_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;  // under mu_
  uint64_t passes_ = 0;    // under mu_
  std::jthread thread_;
};

// Jobs mostly wait on agents. Their own ceiling, far below the handler
// pool's, keeps a burst of requests that each start one from turning into
// thousands of threads with a TLS connection each: beyond it they queue.
inline constexpr size_t kMaxJobThreads = 64;

struct LifecycleOptions {
  // The pool of jobs started by handlers. No spinning: a job waits for
  // seconds on its agent, so a wake-up saved is worth nothing.
  ThreadPoolOptions jobs = {.max_threads = kMaxJobThreads,
                            .name = "zorvik-jobs",
                            .spin = std::chrono::steady_clock::duration::zero()};
};

class Lifecycle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Lifecycle(LifecycleOptions options = {});
  // Stops what still runs without waiting; what did not stop by then is
  // abandoned (see above).
  ~Lifecycle();
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // Takes the component, starts it and returns it (tests call run_once on
  // it). Components stop in the reverse order of their start.
  Component& start(std::unique_ptr<Component> component);

  // Runs work that goes on after the request that started it (an install,
  // a restore) on the lifecycle's pool, with a context of its own: not
  // cancelled when the client goes away, cancelled at stop. Its log lines
  // carry the id of the request that started it. Beyond the pool's
  // ceiling it waits in line. Fails after stop().
  Status run_job(std::string name, Pass work);

  // The job pool's threads, running and queued jobs right now.
  ThreadPool::Stats job_stats() const;
  size_t max_job_threads() const;
  // Jobs started and not yet finished, by name.
  std::vector<std::string> running_jobs() const;
  // Waits until no job runs; false when the timeout came first. For tests
  // and tools that must see a job's outcome, never for a handler.
  bool wait_jobs(Clock::duration timeout) const;
  // Waits until every component has done what it does right at its start
  // (the one-shot start-up tasks, the first pass of workers without a
  // first delay); false when the timeout came first. For tests, which
  // must not have those passes meet the rows they write afterwards.
  bool wait_settled(Clock::duration timeout) const;

  // Stops the jobs, then every component in reverse order of start, all
  // within one budget; logs warning "component did not stop in time" with
  // `component` for each that was still running when its turn ran out.
  // Returns the names of those. Idempotent.
  std::vector<std::string> stop(Clock::duration budget);

 private:
  struct Jobs;

  std::vector<std::unique_ptr<Component>> components_;  // the owner's thread only
  // Shared with the running jobs: an abandoned job may outlive the lifecycle.
  std::shared_ptr<Jobs> jobs_;
  std::unique_ptr<ThreadPool> pool_;
  bool stopped_ = false;
};

}  // namespace zorvik::worker
