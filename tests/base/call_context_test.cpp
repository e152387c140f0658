/*
 * Builds call contexts from an optional deadline and a stop token, then checks that a wait returns
 * false once either has ended the call and that the reason text tells which one did. Derived
 * contexts share the parent's stop and keep the earlier deadline.
 */
#include "base/call_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/stop_source.h"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

TEST(CallContext, ReasonAndWaitFollowStopAndDeadline) {
  auto stopped = testing::NewStopSource();
  stopped.request_stop();
  const CallContext cancelled{std::nullopt, stopped.get_token()};
  EXPECT_FALSE(cancelled.wait_for(1h));
  EXPECT_EQ(cancelled.reason(), "context canceled");
  // A default stop token can never be stopped, so only the deadline can end this context.
  const CallContext past{CallContext::Clock::now() - 1s, {}};
  EXPECT_FALSE(past.wait_for(1h));
  EXPECT_EQ(past.reason(), "context deadline exceeded");
  EXPECT_TRUE(CallContext::background().wait_for(0ms));
  EXPECT_FALSE(CallContext::background().done());
}

TEST(CallContext, StopFromAnotherThreadEndsAWait) {
  auto stop = testing::NewStopSource();
  const CallContext ctx{std::nullopt, stop.get_token()};
  std::thread t([&] { stop.request_stop(); });
  // Only the stop can end an hour's wait.
  EXPECT_FALSE(ctx.wait_for(1h));
  // A thread that is still joinable at its destruction terminates the process, so the wait above
  // uses EXPECT, which lets the test go on to the join.
  t.join();
}

TEST(CallContext, LimitedKeepsTheStopAndTheEarlierDeadline) {
  auto stop = testing::NewStopSource();
  const CallContext parent{CallContext::Clock::now() + 1h, stop.get_token()};
  const auto shorter = parent.limited(1s);
  ASSERT_TRUE(shorter.deadline);
  EXPECT_LT(*shorter.deadline, *parent.deadline);
  // Two hours would outlast the parent's one, so the parent's deadline is kept exactly.
  const auto longer = parent.limited(2h);
  EXPECT_EQ(*longer.deadline, *parent.deadline);
  stop.request_stop();
  EXPECT_EQ(shorter.reason(), "context canceled");
  EXPECT_TRUE(CallContext::background().limited(1h).deadline.has_value());
}

}  // namespace
}  // namespace zorvik
