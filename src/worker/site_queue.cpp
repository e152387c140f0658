#include "worker/site_queue.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "log/log.h"

namespace zorvik::worker {

namespace {

// The site whose job runs on this thread, so that a job queueing more work
// for its own site never waits for room that only it could make.
thread_local const SiteQueue* t_queue = nullptr;
thread_local uint64_t t_site = 0;

// A job that throws is a failed job; its site goes on with the next one.
Status run_contained(SiteJob& fn, const CallContext& ctx) {
  try {
    return fn(ctx);
  } catch (const std::exception& e) {
    return fail(std::string("job threw: ") + e.what());
  } catch (...) {
    return fail("job threw a non-standard exception");
  }
}

// Beyond this a steady_clock deadline would overflow; nobody waits a century.
constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);

}  // namespace

SiteQueue::SiteQueue(size_t capacity, SiteQueueOptions options)
    : capacity_(capacity == 0 ? 1 : capacity), pool_(options.pool) {
  if (!pool_) {
    owned_pool_ = std::make_unique<ThreadPool>(ThreadPoolOptions{.name = "zorvik-siteq"});
    pool_ = owned_pool_.get();
  }
}

SiteQueue::~SiteQueue() {
  {
    std::unique_lock lk(mu_);
    stopped_ = true;
    for (auto& [id, site] : sites_) site->room.notify_all();
    changed_.wait(lk, [&] { return draining_ == 0 && blocked_ == 0; });
  }
  // Joins the threads, so no drain task is still leaving mu_ when it goes.
  if (owned_pool_) owned_pool_->stop();
}

std::shared_ptr<SiteQueue> NewSiteQueue(size_t capacity, SiteQueueOptions options) {
  return std::make_shared<SiteQueue>(capacity, options);
}

void SiteQueue::Enqueue(uint64_t site_id, std::string label, SiteJob job) {
  enqueue(site_id, std::move(label), std::move(job), std::nullopt);
}

std::future<Status> SiteQueue::EnqueueWithResult(uint64_t site_id, std::string label, SiteJob job) {
  std::promise<Status> p;
  auto f = p.get_future();
  enqueue(site_id, std::move(label), std::move(job), std::move(p));
  return f;
}

void SiteQueue::drop(uint64_t site_id, Task& task, const Error& why) {
  log::warn("site queue: enqueue after shutdown dropped",
            {{"site_id", site_id}, {"label", task.label}});
  if (task.result) task.result->set_value(fail(why));
}

void SiteQueue::enqueue(uint64_t site_id, std::string label, SiteJob job,
                        std::optional<std::promise<Status>> result) {
  Task task{std::move(label), log::current_request_id(), std::move(job), std::move(result)};
  const Error stopped_error("site queue stopped");
  std::unique_lock lk(mu_);
  if (stopped_) {
    lk.unlock();
    drop(site_id, task, stopped_error);
    return;
  }
  auto& slot = sites_[site_id];
  if (!slot) slot = std::make_unique<Site>();
  Site& site = *slot;

  const bool own_site = t_queue == this && t_site == site_id;
  // Earlier waiters keep their turn even when a slot is free right now.
  if (!own_site && (site.tasks.size() >= capacity_ || site.serving != site.next_ticket)) {
    const uint64_t ticket = site.next_ticket++;
    lk.unlock();
    log::warn("site queue: channel full, blocking enqueue",
              {{"site_id", site_id}, {"label", task.label}, {"capacity", capacity_}});
    lk.lock();
    ++blocked_;
    changed_.notify_all();
    site.room.wait(
        lk, [&] { return stopped_ || (site.serving == ticket && site.tasks.size() < capacity_); });
    --blocked_;
    changed_.notify_all();
    if (stopped_) {
      lk.unlock();
      drop(site_id, task, stopped_error);
      return;
    }
    ++site.serving;
    site.room.notify_all();  // the next waiter may find room as well
  }

  site.tasks.push_back(std::move(task));
  ++queued_;
  const bool start = !site.draining;
  if (start) {
    site.draining = true;
    ++draining_;
  }
  changed_.notify_all();
  lk.unlock();
  if (!start) return;

  auto st = pool_->submit([this, site_id, &site] { drain(site_id, site); });
  if (st) return;
  // No thread for the site: nothing would ever run its jobs, so hand them
  // back failed rather than leave them hanging.
  lk.lock();
  std::deque<Task> lost;
  lost.swap(site.tasks);
  queued_ -= lost.size();
  site.draining = false;
  --draining_;
  site.room.notify_all();
  changed_.notify_all();
  lk.unlock();
  const Error why = st.error().wrap("site queue: start site worker");
  for (Task& t : lost) {
    log::warn("site queue: task failed",
              {{"site_id", site_id}, {"label", t.label}, {"error", why}, {"duration_ms", 0}});
    if (t.result) t.result->set_value(fail(why));
  }
}

void SiteQueue::drain(uint64_t site_id, Site& site) {
  t_queue = this;
  t_site = site_id;
  std::unique_lock lk(mu_);
  while (!site.tasks.empty()) {
    Task task = std::move(site.tasks.front());
    site.tasks.pop_front();
    --queued_;
    ++running_;
    site.room.notify_all();
    changed_.notify_all();
    lk.unlock();

    const auto started = std::chrono::steady_clock::now();
    log::RequestScope scope(task.request_id);
    Status st = run_contained(task.fn, CallContext{std::nullopt, stop_.get_token()});
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    if (!st) {
      log::warn("site queue: task failed", {{"site_id", site_id},
                                            {"label", task.label},
                                            {"error", st.error()},
                                            {"duration_ms", ms}});
    } else {
      log::info("site queue: task done",
                {{"site_id", site_id}, {"label", task.label}, {"duration_ms", ms}});
    }
    if (task.result) task.result->set_value(std::move(st));
    task = Task{};  // captured state goes before the lock is taken again

    lk.lock();
    --running_;
    changed_.notify_all();
  }
  site.draining = false;
  --draining_;
  changed_.notify_all();
  t_queue = nullptr;
}

Status SiteQueue::Shutdown(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  if (stopped_) return {};
  stopped_ = true;
  for (auto& [id, site] : sites_) site->room.notify_all();
  changed_.notify_all();
  const auto drained = [&] { return draining_ == 0; };
  if (timeout >= kForever) {
    changed_.wait(lk, drained);
    return {};
  }
  if (!changed_.wait_for(lk, timeout, drained)) {
    stop_.request_stop();
    return fail("site queue: drain timeout after " + FormatDuration(timeout));
  }
  return {};
}

SiteQueue::Stats SiteQueue::stats_locked() const {
  return Stats{.sites = draining_, .queued = queued_, .running = running_, .blocked = blocked_};
}

SiteQueue::Stats SiteQueue::stats() const {
  std::lock_guard lk(mu_);
  return stats_locked();
}

bool SiteQueue::wait_until(const std::function<bool(const Stats&)>& pred,
                           std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, timeout, [&] { return pred(stats_locked()); });
}

namespace {

// Puts the last prec digits of v in front of out as a fraction without
// trailing zeros (with its dot, when any digit is left); returns v without
// those digits.
uint64_t put_frac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void put_int(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Unsigned negation keeps the most negative value representable.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = put_frac(out, u, prec);
    put_int(out, u);
  } else {
    out = "s";
    u = put_frac(out, u, 9);
    put_int(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      put_int(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        put_int(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace zorvik::worker
