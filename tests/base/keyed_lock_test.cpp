/*
 * Takes locks by a pair of space and key and checks who gets them, in one thread and across two.
 * Keys are folded before they are compared, and equal keys in different spaces don't block each
 * other. A guard owns its lock until it is released or moved from, and a blocking wait ends with
 * the lock, a stop or a deadline. The count of waiters lets a test see that another thread has
 * really queued up.
 */
#include "base/keyed_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLocks, TryLockHoldsOneKeyOfOneSpace) {
  KeyedLocks locks;
  struct Case {
    LockSpace space;
    const char* key;
    bool free;  // while "shop.example" is held as an ACME name
  };
  const Case cases[] = {
      {LockSpace::kACMEName, "shop.example", false},
      {LockSpace::kACMEName, "SHOP.Example.", false},  // case and final dot fold
      {LockSpace::kACMEName, "www.shop.example", true},
      {LockSpace::kSiteName, "shop.example", true},  // another space
      {LockSpace::kMailAddress, "shop.example", true},
  };
  auto first = locks.try_lock(LockSpace::kACMEName, "shop.example");
  ASSERT_TRUE(first.held());
  for (const auto& c : cases) {
    auto g = locks.try_lock(c.space, c.key);
    EXPECT_EQ(g.held(), c.free) << c.key;
  }
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(locks.try_lock(LockSpace::kACMEName, "Shop.Example").held());
}

TEST(KeyedLocks, AMovedGuardReleasesOnce) {
  KeyedLocks locks;
  // The move below leaves this guard empty, so it can take a second key without touching the
  // first.
  auto a = locks.try_lock(LockSpace::kMailAddress, "a@x.example");
  KeyedLocks::Guard b = std::move(a);
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(b.held());
  a = locks.try_lock(LockSpace::kMailAddress, "b@x.example");
  EXPECT_FALSE(locks.try_lock(LockSpace::kMailAddress, "a@x.example").held());
  b = std::move(a);  // gives up a@, takes over b@
  EXPECT_TRUE(locks.try_lock(LockSpace::kMailAddress, "a@x.example").held());
  EXPECT_FALSE(locks.try_lock(LockSpace::kMailAddress, "b@x.example").held());
}

TEST(KeyedLocks, LockWaitsForTheHolder) {
  KeyedLocks locks;
  auto held = locks.lock(LockSpace::kDatabaseName, "shop_db");
  ASSERT_TRUE(held.held());
  // Set just before the second thread asks for the lock, so the 50 ms below are not spent on
  // starting that thread.
  std::promise<void> waiting;
  auto second = std::async(std::launch::async, [&] {
    waiting.set_value();
    return locks.lock(LockSpace::kDatabaseName, "SHOP_DB").held();
  });
  waiting.get_future().wait();
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // still waiting
  // The waiter is counted under the folded key, in its space only.
  for (int i = 0; i < 2000 && locks.waiting(LockSpace::kDatabaseName, "Shop_Db") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  // The loop above gives up after 2000 steps of 5 ms, ten seconds, so a missing waiter fails here
  // and doesn't hang the test. The holder is not counted, hence 1.
  EXPECT_EQ(locks.waiting(LockSpace::kDatabaseName, "Shop_Db"), 1u);
  EXPECT_EQ(locks.waiting(LockSpace::kFTPUsername, "shop_db"), 0u);
  // Must come before get(), which would otherwise wait forever for a thread blocked on this lock.
  held.release();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(locks.waiting(LockSpace::kDatabaseName, "shop_db"), 0u);
}

TEST(KeyedLocks, AStopOrADeadlineEndsTheWait) {
  KeyedLocks locks;
  auto held = locks.lock(LockSpace::kSiteName, "shop.example");
  // The same thread already holds the key, so the lock is not reentrant: this call runs into its
  // 10 ms deadline.
  EXPECT_FALSE(locks.lock(LockSpace::kSiteName, "shop.example", CallContext::with_timeout(10ms))
                   .held());
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] {
    return locks.lock(LockSpace::kSiteName, "shop.example", {std::nullopt, stop.get_token()})
        .held();
  });
  // The stop may arrive before the other thread has reached lock(); both orders must end without
  // the lock.
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_TRUE(held.held());  // the holder keeps it
  // A wait that gave up is no longer counted.
  EXPECT_EQ(locks.waiting(LockSpace::kSiteName, "shop.example"), 0u);
}

}  // namespace
}  // namespace zorvik
