#include "handlers/imports/run_outside.h"

#include <condition_variable>
#include <mutex>

#include "handlers/common/jobs.h"

namespace zorvik::handlers::imports {

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;  // the work ran to its end
  bool gone = false;      // the job is gone, run or not
};

// Held by the job alone: when the job is destroyed, run or dropped, the
// waiting request learns it.
struct Release {
  std::shared_ptr<Waiter> w;
  explicit Release(std::shared_ptr<Waiter> waiter) : w(std::move(waiter)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    std::lock_guard lock(w->mu);
    w->gone = true;
    w->cv.notify_all();
  }
};

}  // namespace

Status runOutsideRequest(const std::weak_ptr<worker::Lifecycle>& lifecycle, std::string name,
                         std::chrono::seconds limit,
                         std::function<void(const CallContext&)> work) {
  auto waiter = std::make_shared<Waiter>();
  auto release = std::make_shared<Release>(waiter);
  const bool started = StartJob(
      lifecycle, name, [release, waiter, limit, &work](const CallContext& ctx) {
        work(ctx.limited(limit));
        std::lock_guard lock(waiter->mu);
        waiter->finished = true;
        waiter->cv.notify_all();
      });
  release.reset();  // the job's copy is the last one now
  if (!started) return fail("import run " + name + " not started: the server is shutting down");
  std::unique_lock lock(waiter->mu);
  waiter->cv.wait(lock, [&] { return waiter->finished || waiter->gone; });
  if (!waiter->finished)
    return fail("import run " + name + " not run: the server is shutting down");
  return {};
}

}  // namespace zorvik::handlers::imports
