// Import runs as lifecycle jobs: the request waits for the job's result,
// the job's context carries the run's own deadline, and a lifecycle that
// stops never leaves the request waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>

#include "handlers/imports/run_outside.h"
#include "support/eventually.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::imports::runOutsideRequest;

TEST(RunOutsideRequest, TheRequestWaitsForTheJobAndGetsItsResult) {
  auto life = std::make_shared<worker::Lifecycle>();
  const auto caller = std::this_thread::get_id();
  const auto before = CallContext::Clock::now();
  auto out = runOutsideRequest<int>(life, "import-test", 3h, [&](const CallContext& ctx) -> Result<int> {
    EXPECT_NE(std::this_thread::get_id(), caller);
    EXPECT_FALSE(ctx.done());
    EXPECT_TRUE(ctx.deadline.has_value());
    if (ctx.deadline) {
      EXPECT_GE(*ctx.deadline, before + 3h);
      EXPECT_LE(*ctx.deadline, CallContext::Clock::now() + 3h);
    }
    return 42;
  });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, 42);

  auto failed = runOutsideRequest<int>(life, "import-test", 1h,
                                       [](const CallContext&) -> Result<int> { return fail("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  life->stop(5s);
}

TEST(RunOutsideRequest, AStoppedOrMissingLifecycleRunsNothing) {
  auto life = std::make_shared<worker::Lifecycle>();
  life->stop(5s);
  bool ran = false;
  auto st = runOutsideRequest(life, "import-test", 1h, [&](const CallContext&) { ran = true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "import run import-test not started: the server is shutting down");
  std::weak_ptr<worker::Lifecycle> gone;
  EXPECT_FALSE(runOutsideRequest(gone, "import-test", 1h, [&](const CallContext&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// A run queued behind a full pool when the lifecycle stops: the request
// comes back, whether the run was dropped or ran under a stopped context.
TEST(RunOutsideRequest, AStopReleasesAQueuedRun) {
  worker::LifecycleOptions options;
  options.jobs.max_threads = 1;
  auto life = std::make_shared<worker::Lifecycle>(options);
  std::latch busy(1);
  std::thread first([&] {
    auto st = runOutsideRequest(life, "import-first", 1h, [&](const CallContext& ctx) {
      busy.count_down();
      ctx.wait_for(1h);
    });
    (void)st;
  });
  busy.wait();
  std::atomic<bool> returned = false;
  std::thread second([&] {
    auto st = runOutsideRequest(life, "import-second", 1h, [](const CallContext& ctx) {
      EXPECT_TRUE(ctx.stopped());
    });
    (void)st;
    returned = true;
  });
  EXPECT_TRUE(Eventually([&] { return life->running_jobs().size() >= 2; }));
  life->stop(10s);
  second.join();
  first.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace zorvik::testing
