/*
 * Checks a queue that runs the jobs of one site one by one in order while different sites run side
 * by side. It also covers the limit on waiting jobs per site, the results and log lines of jobs,
 * and shutdown with its drain timeout. Latches make the timing certain: a gated job occupies its
 * site until the test opens the gate, and wait_until() on the queue's figures tells when a
 * submitter is really blocked. Results are read from futures, from a Trace or from captured log
 * lines, mostly after Shutdown() has drained the queue.
 */
#include "worker/site_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace zorvik::worker {
namespace {

using namespace std::chrono_literals;
using Stats = SiteQueue::Stats;

// Long enough never to be hit on a healthy machine; only a broken queue waits it out.
constexpr auto kWait = 20s;

using testing::LogCapture;

// Lines with this message, level and attributes; duration_ms, when asked
// for with null, only has to be a whole number.
size_t count(const LogCapture& logs, std::string_view level, std::string_view msg,
             const boost::json::object& want) {
  size_t n = 0;
  for (const auto& line : logs.with_msg(msg)) {
    bool ok = line.at("level").as_string() == level;
    for (const auto& [k, v] : want) {
      // An attribute the line lacks gives null here and makes the line not match, where at() would
      // throw.
      const auto* got = line.if_contains(k);
      ok = ok && got && (v.is_null() ? got->is_int64() : *got == v);
    }
    n += ok;
  }
  return n;
}

// Records the order in which jobs ran and whether two of one site overlapped.
struct Trace {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  SiteJob job(std::string name) {
    // The job keeps a pointer to the trace but its own copy of the name. The trace must outlive
    // the job, so tests drain the queue before the trace goes out of scope.
    return [this, name](const CallContext&) {
      // fetch_add returns the count before the addition: 0 for a job that is alone, 1 or more if
      // another job of this trace has not yet reached its fetch_sub. The flag is never cleared, so
      // one overlap is enough to show.
      if (in_flight.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lk(mu);
        order.push_back(name);
      }
      in_flight.fetch_sub(1);
      return Status{};
    };
  }
};

// Makes a job that reports its start through one latch and then occupies its site until the other
// opens. Both are held by reference and must live until the job has returned.
SiteJob gated(std::latch& started, std::latch& gate) {
  return [&](const CallContext&) {
    started.count_down();
    gate.wait();
    return Status{};
  };
}

TEST(SiteQueue, JobsOfOneSiteRunOneAtATimeInSubmissionOrder) {
  auto q = NewSiteQueue(64);
  Trace five;
  std::vector<std::string> want;
  std::latch other_ran(1);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "job" + std::to_string(i);
    want.push_back(name);
    q->Enqueue(5, "reconfigure:alias-add", five.job(name));
    // Slipped in after job1, so another site's work arrives in the middle of the 40 jobs and must
    // not disturb their order.
    if (i == 1)
      q->Enqueue(6, "ssl-reissue", [&](const CallContext&) {
        other_ran.count_down();
        return Status{};
      });
  }
  ASSERT_TRUE(q->Shutdown(kWait));
  // Read without the lock: the successful Shutdown() above means that the jobs writing to the list
  // have ended.
  EXPECT_EQ(five.order, want);
  EXPECT_FALSE(five.overlapped.load());
  EXPECT_TRUE(other_ran.try_wait());
}

TEST(SiteQueue, DifferentSitesRunAtTheSameTime) {
  auto q = NewSiteQueue(64);
  // Each job waits for the other: both finish only if they run at once.
  std::latch both(2);
  auto meet = [&](const CallContext&) {
    both.arrive_and_wait();
    return Status{};
  };
  auto a = q->EnqueueWithResult(5, "a", meet);
  auto b = q->EnqueueWithResult(6, "b", meet);
  // The bounded wait makes a queue that runs the sites one after another fail here instead of
  // hanging in get().
  ASSERT_EQ(a.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(SiteQueue, ALongJobOfOneSiteLeavesOtherSitesFree) {
  // Declared before the queue so that it outlives it. Its 64 threads leave room for the blocked
  // job and the ten short ones together.
  ThreadPool pool({.max_threads = 64, .idle_timeout = 1h});
  auto q = NewSiteQueue(64, {.pool = &pool});
  std::latch started(1), gate(1);
  q->Enqueue(1, "long", gated(started, gate));
  started.wait();
  std::vector<std::future<Status>> others;
  for (uint64_t site = 2; site < 12; ++site)
    others.push_back(q->EnqueueWithResult(site, "short", [](const CallContext&) { return Status{}; }));
  // The gate is still shut, so these results can only arrive if sites 2 to 11 run beside site 1.
  for (auto& f : others) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  gate.count_down();
  EXPECT_TRUE(q->Shutdown(kWait));
}

TEST(SiteQueue, FullSiteQueueMakesTheSubmitterWaitUntilAJobIsTaken) {
  LogCapture logs;
  auto q = NewSiteQueue(64);
  std::latch started(1), gate(1);
  q->Enqueue(7, "first", gated(started, gate));
  started.wait();  // running, so no longer in the queue
  // Exactly the capacity: the running job takes no place, so all 64 fit and no submitter has to
  // wait. The next job is the first to find the queue full.
  for (int i = 0; i < 64; ++i) q->Enqueue(7, "filler", [](const CallContext&) { return Status{}; });
  EXPECT_TRUE(logs.with_msg("site queue: channel full, blocking enqueue").empty());

  std::atomic<bool> handed_over{false};
  std::thread submitter([&] {
    q->Enqueue(7, "reconfigure:subdomain-create", [](const CallContext&) { return Status{}; });
    handed_over = true;
  });
  // Waiting for the blocked count, not for a length of time, makes sure the submitter has reached
  // its wait before the checks below.
  ASSERT_TRUE(q->wait_until([](const Stats& s) { return s.blocked == 1; }, kWait));
  EXPECT_FALSE(handed_over.load());
  EXPECT_EQ(q->stats().queued, 64u);
  EXPECT_EQ(logs.with_msg("site queue: channel full, blocking enqueue").size(), 1u);
  EXPECT_EQ(count(logs, "WARN", "site queue: channel full, blocking enqueue",
                  {{"site_id", 7}, {"label", "reconfigure:subdomain-create"}, {"capacity", 64}}),
            1u);

  gate.count_down();
  submitter.join();
  EXPECT_TRUE(handed_over.load());
  EXPECT_TRUE(q->Shutdown(kWait));
  // 66 is the gated job, the 64 fillers and the job that had to wait.
  EXPECT_EQ(count(logs, "INFO", "site queue: task done", {{"site_id", 7}}), 66u);
}

TEST(SiteQueue, WaitingSubmittersEnterInTheOrderTheyStartedWaiting) {
  auto q = NewSiteQueue(1);
  Trace t;
  std::latch started(1), gate(1);
  q->Enqueue(3, "a", gated(started, gate));
  started.wait();
  // Takes the single place while the gated job runs, so each later submitter has to wait.
  q->Enqueue(3, "b", t.job("b"));
  std::vector<std::thread> submitters;
  for (const char* name : {"c", "d", "e"}) {
    const size_t waiting = submitters.size() + 1;
    submitters.emplace_back([&, name] { q->Enqueue(3, name, t.job(name)); });
    // The next thread starts only when this one is counted as blocked (1, then 2, then 3), which
    // fixes the order of waiting as c, d, e.
    ASSERT_TRUE(q->wait_until([&](const Stats& s) { return s.blocked == waiting; }, kWait));
  }
  gate.count_down();
  for (auto& s : submitters) s.join();
  ASSERT_TRUE(q->Shutdown(kWait));
  EXPECT_EQ(t.order, (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST(SiteQueue, AJobMayQueueMoreWorkForItsOwnFullSite) {
  // Waiting for room here would wait for itself.
  auto q = NewSiteQueue(1);
  Trace t;
  auto outer = q->EnqueueWithResult(4, "outer", [&](const CallContext&) {
    q->Enqueue(4, "x", t.job("x"));
    // x already fills the only place. A submitter from outside would wait here, but the site
    // cannot take x before this very job returns, so the call has to go past the limit.
    q->Enqueue(4, "y", t.job("y"));
    return Status{};
  });
  // outer must be over before the shutdown, since jobs it queued after the stop would be dropped.
  ASSERT_EQ(outer.wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(q->Shutdown(kWait));
  EXPECT_EQ(t.order, (std::vector<std::string>{"x", "y"}));
}

TEST(SiteQueue, OutcomeReachesTheResultAndAFailedJobDoesNotStopItsSite) {
  LogCapture logs;
  auto q = NewSiteQueue(64);
  auto failed = q->EnqueueWithResult(9, "reconfigure:alias-delete",
                                     [](const CallContext&) { return Status(fail("agent: unreachable")); });
  // An exception must not escape into the worker: it becomes a failed Status with the text "job
  // threw: " before its message, and the next job of the site still runs.
  auto threw =
      q->EnqueueWithResult(9, "throws", [](const CallContext&) -> Status { throw std::runtime_error("boom"); });
  auto ok = q->EnqueueWithResult(9, "ssl-reissue", [](const CallContext&) { return Status{}; });

  auto f = failed.get();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "agent: unreachable");
  auto t = threw.get();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "job threw: boom");
  EXPECT_TRUE(ok.get());
  ASSERT_TRUE(q->Shutdown(kWait));

  EXPECT_EQ(count(logs, "WARN", "site queue: task failed",
                  {{"site_id", 9},
                   {"label", "reconfigure:alias-delete"},
                   {"error", "agent: unreachable"},
                   {"duration_ms", nullptr}}),
            1u);
  // Only the attributes listed are compared, so this matches without naming the site or the
  // duration.
  EXPECT_EQ(count(logs, "WARN", "site queue: task failed",
                  {{"label", "throws"}, {"error", "job threw: boom"}}),
            1u);
  EXPECT_EQ(count(logs, "INFO", "site queue: task done",
                  {{"site_id", 9}, {"label", "ssl-reissue"}, {"duration_ms", nullptr}}),
            1u);
  EXPECT_EQ(logs.with_msg("site queue: task done").size(), 1u);
}

TEST(SiteQueue, ShutdownRunsTheQueuedJobsBeforeItReturns) {
  auto q = NewSiteQueue(64);
  Trace t;
  std::latch started(1), gate(1);
  q->Enqueue(5, "first", gated(started, gate));
  for (const char* name : {"a", "b", "c"}) q->Enqueue(5, name, t.job(name));
  q->Enqueue(6, "other", t.job("other"));
  started.wait();

  // Runs on its own thread because it blocks until the gated job is let go.
  auto shutdown = std::async(std::launch::async, [&] { return q->Shutdown(kWait); });
  // A probe is refused once the stop has happened.
  for (;;) {
    // A probe accepted before the stop runs on its own site and succeeds, so the loop goes on. The
    // first refused one proves that the stop is in force while the gate is still shut.
    auto probe = q->EnqueueWithResult(99, "probe", [](const CallContext&) { return Status{}; });
    if (!probe.get()) break;
  }
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);
  gate.count_down();
  ASSERT_EQ(shutdown.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  // The other site's job may land anywhere in the list, so it is taken out before the order of
  // site 5 is compared.
  std::vector<std::string> site5;
  for (const auto& n : t.order)
    if (n != "other") site5.push_back(n);
  EXPECT_EQ(site5, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(t.order.size(), 4u);
  EXPECT_EQ(q->stats().queued, 0u);
}

TEST(SiteQueue, DrainTimeoutNamesTheTimeoutAndTheJobsStillRun) {
  auto q = NewSiteQueue(64);
  std::latch started(1), gate(1);
  q->Enqueue(5, "slow", gated(started, gate));
  auto later = q->EnqueueWithResult(5, "later", [](const CallContext&) { return Status{}; });
  started.wait();

  // The gate is shut, so the queue cannot drain and the 20 ms have to run out.
  auto st = q->Shutdown(20ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "site queue: drain timeout after 20ms");
  // Stopped for good: a second call succeeds at once although jobs remain.
  EXPECT_TRUE(q->Shutdown(kWait));

  gate.count_down();
  // The timeout gives up the waiting, not the jobs: the one still queued runs after the gate opens
  // and reports success, as neither job looks at its context.
  ASSERT_EQ(later.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

TEST(SiteQueue, EnqueueAfterShutdownIsDroppedAndNeverRuns) {
  LogCapture logs;
  auto q = NewSiteQueue(64);
  EXPECT_TRUE(q->Shutdown(kWait));  // never received a job
  std::atomic<bool> ran{false};
  // Enqueue gives the caller no result, so the log line checked below is the only trace of the
  // drop. EnqueueWithResult also hands back a future with the error.
  q->Enqueue(12, "reconfigure:subdomain-delete", [&](const CallContext&) {
    ran = true;
    return Status{};
  });
  auto r = q->EnqueueWithResult(12, "ssl-reissue", [&](const CallContext&) {
    ran = true;
    return Status{};
  });
  auto got = r.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "site queue stopped");
  EXPECT_FALSE(ran.load());
  // A refused job must not leave an entry for its site behind.
  EXPECT_EQ(q->stats().sites, 0u);
  EXPECT_EQ(count(logs, "WARN", "site queue: enqueue after shutdown dropped",
                  {{"site_id", 12}, {"label", "reconfigure:subdomain-delete"}}),
            1u);
  EXPECT_EQ(count(logs, "WARN", "site queue: enqueue after shutdown dropped",
                  {{"site_id", 12}, {"label", "ssl-reissue"}}),
            1u);
  EXPECT_TRUE(logs.with_msg("site queue: task done").empty());
}

TEST(SiteQueue, SubmitterWaitingForRoomWhenTheStopComesIsDropped) {
  LogCapture logs;
  auto q = NewSiteQueue(1);
  std::latch started(1), gate(1);
  q->Enqueue(8, "running", gated(started, gate));
  started.wait();
  q->Enqueue(8, "queued", [](const CallContext&) { return Status{}; });
  std::atomic<bool> ran{false};
  std::future<Status> waiting;
  std::thread submitter([&] {
    waiting = q->EnqueueWithResult(8, "waiting", [&](const CallContext&) {
      ran = true;
      return Status{};
    });
  });
  ASSERT_TRUE(q->wait_until([](const Stats& s) { return s.blocked == 1; }, kWait));

  auto shutdown = std::async(std::launch::async, [&] { return q->Shutdown(kWait); });
  // The gate is still shut, so no place has come free: it is the stop that ends the submitter's
  // wait. The join also makes it proper to read the future the thread assigned.
  submitter.join();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "site queue stopped");
  gate.count_down();
  EXPECT_TRUE(shutdown.get());
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(count(logs, "WARN", "site queue: enqueue after shutdown dropped",
                  {{"site_id", 8}, {"label", "waiting"}}),
            1u);
  // The job accepted before the stop still ran; only the one waiting for room was dropped.
  EXPECT_EQ(count(logs, "INFO", "site queue: task done", {{"label", "queued"}}), 1u);
}

TEST(FormatDuration, WritesDurationsAsGoDoes) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a second the text uses one unit with a fraction (1500us gives 1.5ms). From a second on
  // it splits into hours, minutes and seconds and keeps zero parts after the first: 90s gives
  // 1m30s, 1h gives 1h0m0s. The two extremes matter because the smallest value has no positive
  // counterpart in 64 bits: its digits end in 808 where the largest ends in 807, so plain negation
  // would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {20ms, "20ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-30s, "-30s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
  };
  for (const Case& tc : cases) EXPECT_EQ(FormatDuration(tc.d), tc.want) << tc.d.count();
}

TEST(SiteQueue, JobsRunUnderTheQueuesContextWithTheSubmittersRequestId) {
  auto q = NewSiteQueue(64);
  zorvik::testing::LogCapture logs;
  std::promise<bool> stopped_at_start;
  std::stop_source request;  // the submitter's own context, gone at once
  {
    // The scope may close before the job starts, so the id has to travel with the job from the
    // moment it is queued.
    log::RequestScope scope("feedfacecafebeef");
    q->Enqueue(3, "reconfigure:alias-add", [&](const CallContext& ctx) {
      log::info("job step");
      stopped_at_start.set_value(ctx.stopped());
      return Status{};
    });
    request.request_stop();
  }
  auto f = stopped_at_start.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(f.get());
  // The job sets its promise before it returns, and the queue's own line comes after that, so the
  // future being ready does not mean the line is there.
  ASSERT_TRUE(logs.wait_for("site queue: task done"));
  for (const char* msg : {"job step", "site queue: task done"}) {
    auto lines = logs.with_msg(msg);
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0].at("request_id"), "feedfacecafebeef") << msg;
  }
}

TEST(SiteQueue, DrainTimeoutStopsTheJobsContext) {
  auto q = NewSiteQueue(64);
  std::latch started(1);
  auto result = q->EnqueueWithResult(4, "ssl-reissue", [&](const CallContext& ctx) -> Status {
    started.count_down();
    // Ends early only if the drain timeout cancels the queue's context. The job then returns the
    // reason as its error, which is how the test sees the cancellation.
    ctx.wait_for(std::chrono::hours(1));  // an agent call of an hour
    if (auto why = ctx.reason(); !why.empty()) return fail(std::string(why));
    return {};
  });
  started.wait();
  auto st = q->Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "site queue: drain timeout after 50ms");
  // Shutdown() has already given up by now, so the job's result is waited for separately.
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
  auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

}  // namespace
}  // namespace zorvik::worker
