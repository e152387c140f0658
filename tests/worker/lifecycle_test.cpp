/*
 * Checks how Lifecycle starts and stops components, cancels the context of running passes and
 * jobs, and names whatever outlasts the time given to stop(). Most tests follow one pattern: a
 * pass or job signals a promise once it is running, the test then acts, and the result is read
 * after stop() or another wait. Threads that ignore their context are held by a second promise, so
 * the test decides when they end. The death test covers the end of the process with such a thread
 * still alive, and the last test covers the limit on job threads.
 */
#include "worker/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "base/kept.h"

#include "log/log.h"
#include "support/log_capture.h"

namespace zorvik::worker {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::LogCapture;

// Records when the lifecycle asks it to stop; stops at once.
class Recorder final : public Component {
 public:
  Recorder(std::string name, std::vector<std::string>& order) : name_(std::move(name)), order_(order) {}
  const std::string& name() const override { return name_; }
  void start() override { order_.push_back("start " + name_); }
  void request_stop() override { order_.push_back("stop " + name_); }
  // Reports success whatever the deadline, so a recorder takes nothing from the stop budget.
  bool wait_stopped(Clock::time_point) override { return true; }
  void run_once(const CallContext&) override {}

 private:
  std::string name_;
  // Shared by the recorders of one test, so the entries show the order across components. The
  // vector must outlive the Lifecycle, which is why the tests declare it first.
  std::vector<std::string>& order_;
};

TEST(Lifecycle, StartsInOrderAndStopsInReverse) {
  std::vector<std::string> order;
  Lifecycle life;
  for (const char* n : {"a", "b", "c"}) life.start(std::make_unique<Recorder>(n, order));
  EXPECT_TRUE(life.stop(1s).empty());
  EXPECT_EQ(order, (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stop b",
                                             "stop a"}));
  // The second stop must neither name a component nor ask one to stop again, so the list stays at
  // six entries.
  EXPECT_TRUE(life.stop(1s).empty());  // once only
  EXPECT_EQ(order.size(), 6u);
}

TEST(Lifecycle, StopCancelsTheContextOfARunningPass) {
  std::promise<void> inside;
  std::string reason;
  Lifecycle life;
  life.start(std::make_unique<Routine>("blocked task", Schedule::once(), [&](const CallContext& ctx) {
    inside.set_value();
    // Nothing but a cancelled context can end this wait within the 20 seconds that stop() gets
    // below.
    ctx.wait_for(1h);  // an agent call or a wait of an hour
    reason = std::string(ctx.reason());
  }));
  // Without this wait the stop could arrive before the pass has begun, and there would be no
  // running pass to cancel.
  inside.get_future().wait();
  LogCapture logs;
  EXPECT_TRUE(life.stop(20s).empty());
  EXPECT_EQ(reason, "context canceled");
  EXPECT_TRUE(logs.with_msg("component did not stop in time").empty());
}

TEST(Lifecycle, ComponentThatIgnoresItsContextIsNamedAndAbandoned) {
  std::promise<void> inside;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::vector<std::string> order;
  Lifecycle life;
  life.start(std::make_unique<Recorder>("first", order));
  // released is captured by value because this pass is still running when stop() returns. Its own
  // copy of the future keeps the shared state alive, and after the release the pass touches
  // nothing else of the test.
  life.start(std::make_unique<Routine>("deaf task", Schedule::once(), [&, released](const CallContext&) {
    inside.set_value();
    released.wait();
  }));
  inside.get_future().wait();
  LogCapture logs;
  // The pass never looks at its context, so the 50 ms run out and stop() returns its name instead
  // of waiting on.
  EXPECT_EQ(life.stop(50ms), std::vector<std::string>{"deaf task"});
  auto lines = logs.with_msg("component did not stop in time");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("level"), "WARN");
  EXPECT_EQ(lines[0].at("component"), "deaf task");
  // The one before it was still stopped, after the budget ran out.
  EXPECT_EQ(order.back(), "stop first");
  // Lets the abandoned pass finish; otherwise its thread would stay blocked while the later tests
  // run.
  release->set_value();
}

TEST(Lifecycle, PeriodicRoutineRepeatsUntilStopped) {
  std::mutex mu;
  std::condition_variable cv;
  int passes = 0;
  Lifecycle life;
  // The first argument is the gap between passes and the second the delay before the first one:
  // this routine starts at once and then repeats about every millisecond.
  life.start(std::make_unique<Routine>("ticker", Schedule::every(1ms, 0ms), [&](const CallContext&) {
    std::lock_guard lock(mu);
    ++passes;
    cv.notify_all();
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return passes >= 3; }));
  }
  EXPECT_TRUE(life.stop(20s).empty());
  std::lock_guard lock(mu);
  const int after = passes;
  EXPECT_GE(after, 3);
}

// Settled: every pass due at once has run; a delayed one is not waited for.
TEST(Lifecycle, SettledOnceThePassesDueAtOnceHaveRun) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  Lifecycle life;
  life.start(std::make_unique<Routine>("start-up task", Schedule::once(), [&](const CallContext&) {
    released.wait();
    ++ran;
  }));
  life.start(std::make_unique<Routine>("first pass at once", Schedule::every(1h, 0ms),
                                       [&](const CallContext&) { ++ran; }));
  life.start(std::make_unique<Routine>("later", Schedule::once(1h), [&](const CallContext&) {}));
  // The start-up task is still blocked on the promise, so this wait has to run into its limit.
  EXPECT_FALSE(life.wait_settled(50ms));
  release.set_value();
  EXPECT_TRUE(life.wait_settled(20s));
  // The two are the start-up task and the first pass of the hourly routine. The task due in an
  // hour does not hold up the settling.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(life.stop(20s).empty());
}

TEST(Lifecycle, RunOnceRunsAPassOnTheCallersThreadWithoutItsSchedule) {
  Lifecycle life;
  std::thread::id ran_on;
  std::atomic<int> passes{0};
  // start() takes ownership and returns a reference to the component, through which the test calls
  // run_once() directly. With a first delay of an hour, the schedule itself adds no pass during
  // the test.
  auto& c = life.start(std::make_unique<Routine>("hourly", Schedule::every(1h, 1h), [&](const CallContext&) {
    ran_on = std::this_thread::get_id();
    ++passes;
  }));
  c.run_once(CallContext::background());
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(life.stop(20s).empty());
  EXPECT_EQ(passes.load(), 1);  // the schedule never came round
}

TEST(Lifecycle, AThrowingPassIsLoggedAndTheNextOneRuns) {
  std::promise<void> second;
  int passes = 0;
  LogCapture logs;
  Lifecycle life;
  life.start(std::make_unique<Routine>("flaky", Schedule::every(1ms, 0ms), [&](const CallContext&) {
    if (++passes == 1) throw std::runtime_error("boom");
    // Set on the second pass only: a promise that is set twice throws, which would count as
    // another failed pass and spoil the single log line expected below.
    if (passes == 2) second.set_value();
  }));
  ASSERT_EQ(second.get_future().wait_for(20s), std::future_status::ready);
  // Stopping first ends the passes, so the log is read when no further one can add to it.
  life.stop(20s);
  auto lines = logs.with_msg("worker pass failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("component"), "flaky");
  EXPECT_EQ(lines[0].at("error"), "boom");
}

TEST(Lifecycle, JobOutlivesItsRequestAndStopsWithTheLifecycle) {
  Lifecycle life;
  std::promise<void> inside;
  std::promise<std::string> ended;
  LogCapture logs;
  {
    // The scope closes while the job is still waiting. The job's log line must carry this id all
    // the same, though it is written on behalf of a request that may already be over.
    log::RequestScope request("0123456789abcdef");
    ASSERT_TRUE(life.run_job("customer delete 7", [&](const CallContext& ctx) {
      log::info("job step");
      inside.set_value();
      ctx.wait_for(1h);
      ended.set_value(std::string(ctx.reason()));
    }));
  }  // the request is over; the job goes on
  // The job logs before it sets the promise, so its line is there once this returns.
  inside.get_future().wait();
  EXPECT_EQ(life.running_jobs(), std::vector<std::string>{"customer delete 7"});
  auto steps = logs.with_msg("job step");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("request_id"), "0123456789abcdef");

  EXPECT_TRUE(life.stop(20s).empty());
  EXPECT_EQ(ended.get_future().get(), "context canceled");
  EXPECT_TRUE(life.running_jobs().empty());
  // After a stop, run_job() refuses with an error that names the job instead of queueing it.
  auto late = life.run_job("too late", [](const CallContext&) {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "job too late: shutting down");
}

TEST(Lifecycle, JobThatIgnoresItsContextIsNamed) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::promise<void> inside;
  Lifecycle life;
  ASSERT_TRUE(life.run_job("php install", [&, released](const CallContext&) {
    inside.set_value();
    released.wait();
  }));
  inside.get_future().wait();
  LogCapture logs;
  // Jobs share the stop budget's rules with components: one that outlasts it is returned by name
  // and logged with the same message.
  EXPECT_EQ(life.stop(50ms), std::vector<std::string>{"php install"});
  EXPECT_EQ(logs.with_msg("component did not stop in time").size(), 1u);
  release->set_value();
}

// A static object of the program, like the data layer's table
// descriptions: it tells a thread that still uses it of its destruction
// and then never finishes, so that thread ends the process.
struct StaticInUse {
  std::atomic<bool> gone{false};
  ~StaticInUse() {
    gone.store(true);
    gone.notify_all();
    // The temporary promise lives until the end of this statement and is never fulfilled, so the
    // destructor blocks for good.
    std::promise<void>().get_future().wait();
  }
};

StaticInUse& static_in_use() {
  static StaticInUse s;
  return s;
}

// The exit status of the child process tells what happened. 7 is the status handed to
// FinishProcess and means the process ended before the static was destroyed; 42 means the
// abandoned thread saw the destruction; 3 means stop() did not name the component.
TEST(LifecycleDeathTest, AbandonedComponentNeverMeetsTheStaticDestructors) {
  // This style runs the test program anew for the child, so it does not inherit the state of a
  // process that has already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StaticInUse& s = static_in_use();
        auto* life = new Lifecycle;  // left to the process's end, as Run's services may be
        std::promise<void> inside;
        life->start(std::make_unique<Routine>("ignores its stop", Schedule::once(),
                                              [&s, &inside](const CallContext&) {
                                                inside.set_value();
                                                // Returns only when the static's destructor has set
                                                // the flag, so getting past this line is the failure
                                                // itself.
                                                s.gone.wait(false);
                                                std::_Exit(42);  // it met a destroyed static
                                              }));
        inside.get_future().wait();
        if (life->stop(50ms) != std::vector<std::string>{"ignores its stop"}) std::_Exit(3);
        // What main does with Run's status.
        std::exit(FinishProcess(7));
      },
      ::testing::ExitedWithCode(7), "");
}

// Each job parks until the test opens the gate, so jobs pile up to the thread ceiling and the rest
// stay queued. With a ceiling of c, c jobs run and 300 - c wait.
TEST(Lifecycle, JobsBeyondTheCeilingWaitInLineAndAllFinish) {
  constexpr int kJobs = 300;
  Lifecycle life;
  const size_t ceiling = life.max_job_threads();
  ASSERT_EQ(ceiling, kMaxJobThreads);
  // With no more jobs than threads nothing would queue, and the test would prove nothing.
  ASSERT_LT(ceiling, size_t(kJobs));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int now = 0, most = 0, done = 0;
  for (int i = 0; i < kJobs; ++i)
    ASSERT_TRUE(life.run_job("usage refresh " + std::to_string(i), [&](const CallContext&) {
      std::unique_lock lock(mu);
      // now counts the jobs inside the body and most keeps its peak, both under mu. The peak is
      // what shows at the end that the ceiling was never passed.
      most = std::max(most, ++now);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --now;
      ++done;
    }));
  // Every job is queued or running once run_job returned.
  auto full = life.job_stats();
  // No job can finish while the gate is shut, so the sum is exact although the split between
  // running and queued is still shifting.
  EXPECT_EQ(full.running + full.queued, size_t(kJobs));
  EXPECT_LE(full.threads, ceiling);
  {
    std::unique_lock lock(mu);
    // A started thread may not have reached the job body yet, so the exact figures below are read
    // only once the ceiling's worth of jobs is inside.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return now == int(ceiling); }));
  }
  auto held = life.job_stats();
  EXPECT_EQ(held.threads, ceiling);
  EXPECT_EQ(held.running, ceiling);
  EXPECT_EQ(held.queued, kJobs - ceiling);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  // Wakes the parked jobs. Those still in line find open already true when their turn comes and
  // pass without waiting.
  cv.notify_all();
  ASSERT_TRUE(life.wait_jobs(20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(done, kJobs);
  EXPECT_EQ(most, int(ceiling));
}

}  // namespace
}  // namespace zorvik::worker
