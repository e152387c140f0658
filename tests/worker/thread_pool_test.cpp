/*
 * These tests drive the pool through submit, stats, wait_until and stop, covering growth, reuse,
 * reaping, shutdown and failing tasks. Latches hold tasks inside a worker so that the counts can
 * be checked at a known moment, and wait_until takes a predicate over Stats in place of fixed
 * sleeps. An idle timeout of one hour keeps reaping out of a test, while one of a few milliseconds
 * brings it in.
 */
#include "worker/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace zorvik::worker {
namespace {

using namespace std::chrono_literals;
using Stats = ThreadPool::Stats;

// Long enough never to be hit on a healthy machine; only a broken pool waits it out.
constexpr auto kWait = 20s;

TEST(ThreadPool, StartsAThreadPerTaskWhileNoneIsIdle) {
  ThreadPool pool({.max_threads = 64, .idle_timeout = 1h});
  std::latch gate(1);
  constexpr size_t kTasks = 16;
  for (size_t i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
  // Every task runs at once: none waits for another to finish.
  EXPECT_TRUE(pool.wait_until([](const Stats& s) { return s.running == kTasks; }, kWait));
  auto s = pool.stats();
  // The closed gate still holds all 16 tasks, so the thread count cannot be inflated or reduced by
  // finished work here.
  EXPECT_EQ(s.threads, kTasks);
  EXPECT_EQ(s.queued, 0u);
  gate.count_down();
}

TEST(ThreadPool, CeilingQueuesTheRest) {
  ThreadPool pool({.max_threads = 3, .idle_timeout = 1h});
  std::latch gate(1);
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ++done;
    }));
  }
  // With five tasks and a ceiling of three, three block on the gate and two stay queued. Both
  // counts are checked in one snapshot.
  EXPECT_TRUE(
      pool.wait_until([](const Stats& s) { return s.running == 3 && s.queued == 2; }, kWait));
  EXPECT_EQ(pool.stats().threads, 3u);
  gate.count_down();
  EXPECT_TRUE(
      pool.wait_until([](const Stats& s) { return s.running == 0 && s.queued == 0; }, kWait));
  EXPECT_EQ(done.load(), 5);
  // The three threads stay after the work is done, because the idle timeout is an hour.
  EXPECT_EQ(pool.stats().threads, 3u);
}

TEST(ThreadPool, ReusesAnIdleThread) {
  ThreadPool pool({.max_threads = 64, .idle_timeout = 1h});
  std::set<std::thread::id> seen;
  std::mutex mu;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::lock_guard lk(mu);
      seen.insert(std::this_thread::get_id());
    }));
    // Each round waits until the worker is idle again. Without this, the next submit could find it
    // still busy and start a second thread, so seen would hold two ids.
    ASSERT_TRUE(pool.wait_until(
        [](const Stats& s) { return s.idle == 1 && s.running == 0 && s.queued == 0; }, kWait));
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.stats().threads, 1u);
}

TEST(ThreadPool, ReapsIdleThreadsAndGrowsAgain) {
  ThreadPool pool({.max_threads = 64, .idle_timeout = 20ms});
  std::latch gate(1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
  ASSERT_TRUE(pool.wait_until([](const Stats& s) { return s.running == 4; }, kWait));
  gate.count_down();
  EXPECT_TRUE(pool.wait_until([](const Stats& s) { return s.threads == 0; }, kWait));

  // With no threads left, this task can run only if submit starts a new one.
  std::latch ran(1);
  ASSERT_TRUE(pool.submit([&] { ran.count_down(); }));
  ran.wait();
}

TEST(ThreadPool, BusyThreadIsNotReaped) {
  ThreadPool pool({.max_threads = 64, .idle_timeout = 1ms});
  std::latch started(1), gate(1);
  ASSERT_TRUE(pool.submit([&] {
    started.count_down();
    gate.wait();
  }));
  started.wait();
  // A second thread comes and goes while the first one stays busy.
  std::latch ran(1);
  ASSERT_TRUE(pool.submit([&] { ran.count_down(); }));
  ran.wait();
  // The gate still holds the first task, so the thread that goes must be the second, once it has
  // been idle for 1ms.
  EXPECT_TRUE(pool.wait_until([](const Stats& s) { return s.threads == 1; }, kWait));
  EXPECT_EQ(pool.stats().running, 1u);
  gate.count_down();
}

TEST(ThreadPool, NoTaskLostUnderConcurrentSubmitters) {
  // Declared outside the inner scope so that it outlives the pool, whose destructor may still run
  // tasks that increment it.
  std::atomic<int> count{0};
  constexpr int kSubmitters = 4, kEach = 2000;
  {
    ThreadPool pool({.max_threads = 8, .idle_timeout = 1ms});
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&] {
        // ASSERT_TRUE returns only from this lambda, so a refused submit ends one submitter, and
        // the total below then falls short of 8000.
        for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pool.submit([&] { ++count; }));
      });
    }
    for (auto& t : submitters) t.join();
    EXPECT_LE(pool.stats().threads, 8u);
  }  // destruction runs what is still queued
  EXPECT_EQ(count.load(), kSubmitters * kEach);
}

TEST(ThreadPool, StopRunsQueuedTasksThenRefusesNewOnes) {
  ThreadPool pool({.max_threads = 1, .idle_timeout = 1h});
  std::latch gate(1);
  std::atomic<int> done{0};
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    ++done;
  }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  // stop runs on its own thread because the gate is still closed and the single worker may be
  // blocked on it. Whether stop begins before or after the gate opens, all four accepted tasks
  // must finish.
  std::thread stopper([&] { pool.stop(); });
  gate.count_down();
  stopper.join();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.stats().threads, 0u);
  auto st = pool.submit([] {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "thread pool stopped");
  pool.stop();  // a second stop is harmless
}

TEST(ThreadPool, ThrowingTaskKeepsThePoolWorking) {
  zorvik::testing::LogCapture logs;
  // A single worker makes the second task depend on that worker outliving the exception or being
  // replaced.
  ThreadPool pool({.max_threads = 1, .idle_timeout = 1h, .name = "test-pool"});
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  std::latch ran(1);
  ASSERT_TRUE(pool.submit([&] { ran.count_down(); }));
  ran.wait();
  EXPECT_EQ(pool.stats().threads, 1u);
  // The one thread ran the throwing task first, so its line is there.
  auto lines = logs.with_msg("thread pool: task threw");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("pool"), "test-pool");
  EXPECT_EQ(lines[0].at("error"), "boom");
}

TEST(ThreadPool, DefaultCeilingIsHigh) {
  ThreadPool pool;
  EXPECT_EQ(pool.max_threads(), 2048u);
}

}  // namespace
}  // namespace zorvik::worker
