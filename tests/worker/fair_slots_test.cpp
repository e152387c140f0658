#include "worker/fair_slots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace zorvik::worker {
namespace {

using namespace std::chrono_literals;

// Long enough never to be hit on a healthy machine.
constexpr auto kLong = 20s;

// Waiters that queued one after another get the slots in that order, each
// as the slot before it is given back.
TEST(FairSlotsTest, WaitersAreServedInArrivalOrder) {
  FairSlots slots(2, kLong);
  auto a = slots.acquire({});
  auto b = slots.acquire({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(slots.held(), 2);

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::optional<FairSlots::Lease>> leases(6);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 6; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = slots.acquire({});
      ASSERT_TRUE(lease) << lease.error().message();
      std::lock_guard lock(mu);
      order.push_back(i);
      leases[i] = std::move(*lease);
    });
    // The next waiter starts only once this one stands in the queue.
    ASSERT_TRUE(testing::Eventually([&] { return slots.waiting() == i + 1; }, kLong));
  }
  // Give back one slot at a time: the first in the queue takes it, and
  // the slot count never passes the capacity.
  a->reset();
  ASSERT_TRUE(testing::Eventually([&] { std::lock_guard l(mu); return order.size() == 1; }, kLong));
  b->reset();
  ASSERT_TRUE(testing::Eventually([&] { std::lock_guard l(mu); return order.size() == 2; }, kLong));
  for (int i = 0; i < 4; ++i) {
    {
      std::lock_guard lock(mu);
      leases[order[i]]->reset();
    }
    ASSERT_TRUE(testing::Eventually([&] { std::lock_guard l(mu); return order.size() == size_t(i) + 3; }, kLong));
    EXPECT_LE(slots.held(), 2);
  }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(slots.waiting(), 0);
}

// A slot given back goes to the first waiter at once, even before it wakes:
// a newcomer that asks in between finds none.
TEST(FairSlotsTest, ANewcomerDoesNotOvertakeTheQueue) {
  FairSlots slots(1, kLong);
  auto held = slots.acquire({});
  ASSERT_TRUE(held);
  std::optional<FairSlots::Lease> first;
  std::jthread waiter([&] {
    auto l = slots.acquire({});
    ASSERT_TRUE(l);
    first = std::move(*l);
  });
  ASSERT_TRUE(testing::Eventually([&] { return slots.waiting() == 1; }, kLong));
  held->reset();
  EXPECT_FALSE(slots.acquire(CallContext::with_timeout(50ms)));
  waiter.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(slots.held(), 1);
  first.reset();
  EXPECT_EQ(slots.held(), 0);
  EXPECT_TRUE(slots.acquire({}));
}

// The bound, the caller's deadline and its stop each end a wait, and the
// waiter leaves the queue: the slot then goes to the one behind it.
TEST(FairSlotsTest, AWaitEndsAtItsBoundItsDeadlineOrItsStop) {
  FairSlots slots(1, 100ms);
  auto held = slots.acquire({});
  ASSERT_TRUE(held);

  auto expired = slots.acquire({});
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(kErrSlotWaitExpired)) << expired.error().message();

  FairSlots patient(1, kLong);
  auto hold = patient.acquire({});
  ASSERT_TRUE(hold);
  auto late = patient.acquire(CallContext::with_timeout(50ms));
  ASSERT_FALSE(late);
  EXPECT_FALSE(late.error().is(kErrSlotWaitExpired));
  EXPECT_NE(late.error().message().find("deadline"), std::string::npos) << late.error().message();

  std::stop_source stop;
  std::optional<Result<FairSlots::Lease>> stopped;
  std::jthread waiter([&] { stopped = patient.acquire({std::nullopt, stop.get_token()}); });
  ASSERT_TRUE(testing::Eventually([&] { return patient.waiting() == 1; }, kLong));
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_NE(stopped->error().message().find("canceled"), std::string::npos);
  EXPECT_EQ(patient.waiting(), 0);

  // No one left waiting: the slot given back is free again.
  hold->reset();
  EXPECT_EQ(patient.held(), 0);
  EXPECT_TRUE(patient.acquire({}));
}

}  // namespace
}  // namespace zorvik::worker
