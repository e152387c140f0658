/*
 * Runs background work on its own threads and ends it within a time budget. A Routine repeats its
 * pass on one thread and publishes its progress under a mutex, which the wait methods watch.
 * Lifecycle owns such components and a thread pool for jobs; a job is listed in the shared Jobs
 * record before it is submitted and leaves it when done, so an empty list means no job is left.
 * stop closes the job side first, then takes the components one by one, and keeps alive whatever
 * misses the deadline.
 */
#include "worker/lifecycle.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "base/kept.h"
#include "log/log.h"

namespace zorvik::worker {

namespace {

// A pass that throws is logged; the next pass runs as usual.
void runGuarded(std::string_view what, std::string_view name, const Pass& pass,
                const CallContext& ctx) {
  // An exception that left a thread's function would end the whole process through std::terminate.
  try {
    pass(ctx);
  } catch (const std::exception& e) {
    log::error(what, {{"component", name}, {"error", e.what()}});
  } catch (...) {
    log::error(what, {{"component", name}, {"error", "non-standard exception"}});
  }
}

}  // namespace

Routine::Routine(std::string name, Schedule schedule, Pass pass)
    : name_(std::move(name)), schedule_(schedule), pass_(std::move(pass)) {}

// Joins without a deadline, so a pass that ignores its stop token blocks here. Lifecycle::stop
// avoids that by destroying only components that reported they had finished.
Routine::~Routine() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void Routine::start() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(std::move(stop)); });
}

void Routine::loop(std::stop_token stop) {
  // Linux allows 15 characters plus the terminator and refuses longer names: "agent bind-address
  // reconcile" becomes "agent bind-addr".
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  const CallContext ctx{std::nullopt, stop};
  // A stop during the first delay skips the passes but still reaches finished_ below, which
  // wait_stopped depends on.
  if (ctx.wait_for(schedule_.first_delay)) {
    for (;;) {
      runGuarded("worker pass failed", name_, pass_, ctx);
      {
        std::lock_guard lock(mu_);
        ++passes_;
        cv_.notify_all();
      }
      if (!schedule_.period || !ctx.wait_for(*schedule_.period)) break;
    }
  }
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

void Routine::request_stop() { thread_.request_stop(); }

// finished_ counts too, so a routine stopped before its first pass does not hold the caller until
// the deadline.
bool Routine::wait_settled(Clock::time_point deadline) {
  if (!thread_.joinable() || schedule_.first_delay.count() > 0) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return passes_ > 0 || finished_; });
}

bool Routine::wait_stopped(Clock::time_point deadline) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return finished_; });
}

struct Lifecycle::Jobs {
  struct Job {
    uint64_t id;
    std::string name;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Job> running;  // under mu
  uint64_t next = 0;         // under mu
  bool stopped = false;      // under mu
  std::stop_source stop;

  // Removes by id because two running jobs may share a name.
  void finish(uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(running, [id](const Job& j) { return j.id == id; });
    cv.notify_all();
  }
};

Lifecycle::Lifecycle(LifecycleOptions options)
    : jobs_(std::make_shared<Jobs>()), pool_(std::make_unique<ThreadPool>(options.jobs)) {}

Lifecycle::~Lifecycle() {
  if (!stopped_) stop(std::chrono::seconds(5));
}

Component& Lifecycle::start(std::unique_ptr<Component> component) {
  Component& c = *component;
  components_.push_back(std::move(component));
  c.start();
  return c;
}

Status Lifecycle::run_job(std::string name, Pass work) {
  uint64_t id = 0;
  {
    std::lock_guard lock(jobs_->mu);
    // Checked under the lock that stop holds while setting the flag, so a job is either refused
    // here or listed where stop sees it.
    if (jobs_->stopped) return fail("job " + name + ": shutting down");
    id = ++jobs_->next;
    jobs_->running.push_back({id, name});
  }
  // Captures the shared record instead of this, and reads the request id now, while still on the
  // caller's thread.
  auto st = pool_->submit([jobs = jobs_, id, name, work = std::move(work),
                           request_id = log::current_request_id()]() mutable {
    log::RequestScope scope(request_id);
    runGuarded("job failed", name, work, CallContext{std::nullopt, jobs->stop.get_token()});
    // What the job holds goes before it counts as finished.
    work = nullptr;
    jobs->finish(id);
  });
  if (!st) {
    // The refused job must leave the list, or wait_jobs and stop would wait for work that never
    // runs.
    jobs_->finish(id);
    return fail(st.error().wrap("job " + name));
  }
  return {};
}

ThreadPool::Stats Lifecycle::job_stats() const { return pool_ ? pool_->stats() : ThreadPool::Stats{}; }

size_t Lifecycle::max_job_threads() const { return pool_ ? pool_->max_threads() : 0; }

std::vector<std::string> Lifecycle::running_jobs() const {
  std::lock_guard lock(jobs_->mu);
  std::vector<std::string> out;
  for (const auto& j : jobs_->running) out.push_back(j.name);
  return out;
}

bool Lifecycle::wait_jobs(Clock::duration timeout) const {
  std::unique_lock lock(jobs_->mu);
  return jobs_->cv.wait_for(lock, timeout, [&] { return jobs_->running.empty(); });
}

bool Lifecycle::wait_settled(Clock::duration timeout) const {
  // One deadline for all components: of 2 s, a first one that takes 1.5 s leaves 0.5 s to the
  // rest.
  const auto deadline = Clock::now() + timeout;
  for (const auto& c : components_)
    if (!c->wait_settled(deadline)) return false;
  return true;
}

std::vector<std::string> Lifecycle::stop(Clock::duration budget) {
  if (stopped_) return {};
  stopped_ = true;
  const auto deadline = Clock::now() + budget;
  std::vector<std::string> abandoned;

  // Jobs were started last, by handlers: they go first.
  bool jobs_done = false;
  {
    std::unique_lock lock(jobs_->mu);
    jobs_->stopped = true;
    jobs_->stop.request_stop();
    // The wait releases mu, which running jobs need in finish.
    jobs_done = jobs_->cv.wait_until(lock, deadline, [&] { return jobs_->running.empty(); });
    for (const auto& j : jobs_->running) {
      log::warn("component did not stop in time", {{"component", j.name}});
      abandoned.push_back(j.name);
    }
  }
  if (jobs_done) {
    pool_->stop();
  } else {
    KeepUntilExit(pool_.release());  // its threads still run abandoned jobs
  }

  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    Component& c = **it;
    c.request_stop();
    // Even with the budget spent, the condition is checked once, so a component that has already
    // finished is still destroyed normally.
    if (c.wait_stopped(deadline)) {
      it->reset();
      continue;
    }
    log::warn("component did not stop in time", {{"component", c.name()}});
    abandoned.push_back(c.name());
    KeepUntilExit(it->release());  // its thread still runs; never destroyed
  }
  components_.clear();
  return abandoned;
}

}  // namespace zorvik::worker
