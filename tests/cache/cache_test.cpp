/*
 * Tests a cache whose entries expire, and the Evictor that clears expired entries from it in the
 * background. Tests that depend on expiry give the cache a FakeClock through its options, so
 * entries age when a test calls advance, not as real time passes. The Evictor tests share one
 * cache, made by New, between the test and the Evictor. There the clock's call counter shows
 * whether a pass has run, because eviction has to read the clock.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace zorvik::cache {
namespace {

using namespace std::chrono_literals;

// Time moves only when a test says so.
struct FakeClock {
  // The start lies above the epoch, so adding Clock::duration::max() to it would overflow, which
  // the "ttl too large to add" case depends on. It is atomic because an Evictor thread may read it
  // while the test holds the clock.
  std::atomic<Clock::time_point> now{Clock::time_point(1000h)};
  std::atomic<int> calls{0};
  // The load and the store are two separate steps, so only one thread may advance the clock.
  void advance(Clock::duration d) { now.store(now.load() + d); }
  CacheOptions options() {
    // The lambda keeps a pointer to this clock, so the clock must outlive the cache and must not
    // move. The tests declare the clock first for that reason.
    return {.clock = [this] {
      calls.fetch_add(1);
      // This wakes a test blocked in calls.wait. It happens before the time is returned, so a
      // woken test knows that a pass has begun, not that it has ended.
      calls.notify_all();
      return now.load();
    }};
  }
};

TEST(Cache, EntryLivesForItsTimeToLiveThenMissesBeforeAnyEviction) {
  struct Case {
    const char* name;
    Clock::duration ttl;
    Clock::duration later;
    bool hit;
  };
  // The entry is still a hit when the clock equals its expiry, and a miss one nanosecond later.
  // With 5min, the expiry is 1000h + 5min.
  const Case cases[] = {
      {"fresh", 5min, 0s, true},
      {"just before expiry", 5min, 5min - 1ns, true},
      {"at the instant of expiry", 5min, 5min, true},
      {"just after expiry", 5min, 5min + 1ns, false},
      {"zero ttl, same instant", 0s, 0s, true},
      {"zero ttl, a moment later", 0s, 1ns, false},
      {"negative ttl", -1s, 0s, false},
      {"ttl too large to add", Clock::duration::max(), 100000h, true},
  };
  for (const Case& tc : cases) {
    FakeClock clock;
    Cache c(clock.options());
    c.Set("k", std::string("v"), tc.ttl);
    clock.advance(tc.later);
    auto got = c.GetAs<std::string>("k");
    EXPECT_EQ(got.has_value(), tc.hit) << tc.name;
    if (tc.hit) {
      EXPECT_EQ(*got, "v") << tc.name;
    }
    // A read never removes anything.
    EXPECT_EQ(c.size(), 1u) << tc.name;
  }
}

TEST(Cache, SetReplacesValueAndRestartsTimeToLive) {
  FakeClock clock;
  Cache c(clock.options());
  c.Set("packages:list", 1, 5min);
  clock.advance(4min);
  c.Set("packages:list", 2, 5min);
  clock.advance(4min);  // 8 min after the first Set, 4 after the second
  // Comparing the optional with a number checks presence and value at once, since an empty
  // optional equals no number. The first Set alone would have expired at 5 min, so this hit at 8
  // min proves the restart; the new expiry is at 9 min.
  EXPECT_EQ(c.GetAs<int>("packages:list"), 2);
  clock.advance(1min + 1ns);
  EXPECT_FALSE(c.Get("packages:list").has_value());
  EXPECT_EQ(c.size(), 1u);
}

TEST(Cache, DeleteRemovesOnlyItsKeyAndIgnoresMissingOnes) {
  Cache c;
  c.Set("a", 1, 1h);
  c.Set("b", 2, 1h);
  c.Delete("missing");
  EXPECT_EQ(c.size(), 2u);
  c.Delete("a");
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(c.GetAs<int>("b"), 2);
  c.Delete("a");
  EXPECT_EQ(c.size(), 1u);
}

TEST(Cache, EvictRemovesExactlyTheExpiredEntries) {
  FakeClock clock;
  Cache c(clock.options());
  c.Evict();  // empty: nothing to do
  EXPECT_EQ(c.size(), 0u);

  c.Set("gone", 1, 1min);
  c.Set("negative", 2, -1s);
  c.Set("at-expiry", 3, 2min);
  c.Set("valid", 4, 10min);
  clock.advance(2min);
  c.Evict();
  EXPECT_EQ(c.size(), 2u);
  // Expiring at this very instant is not yet expired.
  EXPECT_EQ(c.GetAs<int>("at-expiry"), 3);
  EXPECT_EQ(c.GetAs<int>("valid"), 4);
  EXPECT_FALSE(c.Get("gone").has_value());
  EXPECT_FALSE(c.Get("negative").has_value());
}

TEST(Cache, AFullCacheDropsTheExpiredFirstThenTheOldest) {
  FakeClock clock;
  auto opts = clock.options();
  opts.max_entries = 3;
  Cache c(opts);
  c.Set("a", 1, 1h);
  c.Set("b", 2, 1min);
  c.Set("c", 3, 1h);
  // Rewriting a stored key takes no room and makes it the newest.
  c.Set("a", 10, 1h);
  EXPECT_EQ(c.size(), 3u);
  clock.advance(2min);
  // b has expired: it goes, a and c stay.
  c.Set("d", 4, 1h);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.Get("b").has_value());
  EXPECT_EQ(c.GetAs<int>("a"), 10);
  EXPECT_EQ(c.GetAs<int>("c"), 3);
  // Nothing expired: the one written longest ago (c) goes.
  c.Set("e", 5, 1h);
  // Before this Set the write order was c, a, d. Had rewriting a left it in its first place, a
  // would have gone instead of c.
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.Get("c").has_value());
  EXPECT_EQ(c.GetAs<int>("a"), 10);
  EXPECT_EQ(c.GetAs<int>("d"), 4);
  EXPECT_EQ(c.GetAs<int>("e"), 5);

  // Here max_entries keeps its default, under which none of the 50 entries is pushed out.
  Cache unlimited(clock.options());
  for (int i = 0; i < 50; ++i) unlimited.Set(std::to_string(i), i, 1h);
  EXPECT_EQ(unlimited.size(), 50u);
}

TEST(Cache, KeepsTheReferenceItIsGivenAndChecksTheType) {
  Cache c;
  auto body = std::make_shared<const std::string>("{\"success\":true}");
  c.Set("k", body, 1h);
  auto got = c.GetAs<std::shared_ptr<const std::string>>("k");
  ASSERT_TRUE(got.has_value());
  // Equal addresses show that the cache handed back the same string object, not a copy of its
  // text.
  EXPECT_EQ(got->get(), body.get());
  // The requested type must be the stored one. The entry holds a shared_ptr, so asking for the
  // string it points to gives an empty result, just like a missing key.
  EXPECT_FALSE(c.GetAs<std::string>("k").has_value());
  EXPECT_FALSE(c.GetAs<int>("missing").has_value());
}

TEST(Evictor, RunOnceEvictsNow) {
  FakeClock clock;
  auto c = New(clock.options());
  c->Set("old", 1, 1min);
  c->Set("new", 2, 1h);
  Evictor ev(c);
  ev.run_once();
  EXPECT_EQ(c->size(), 2u);
  clock.advance(2min);
  ev.run_once();
  EXPECT_EQ(c->size(), 1u);
  EXPECT_EQ(c->GetAs<int>("new"), 2);
}

TEST(Evictor, StartedTaskRunsAPassAfterItsFirstDelay) {
  FakeClock clock;
  auto c = New(clock.options());
  c->Set("old", 1, -1s);
  // Read after Set, which may use the clock too, and before start. If the pass reads the clock
  // before the test begins to wait, the count already differs from this value and the wait returns
  // at once.
  const int before = clock.calls.load();
  Evictor ev(c, {.first_delay = 0s, .period = 1h});
  ev.start();
  ev.start();  // already running: no second thread
  // Evict reads the clock once; wait for that read, then for the pass to end.
  clock.calls.wait(before);
  ev.stop();
  EXPECT_EQ(c->size(), 0u);
}

TEST(Evictor, StopBeforeTheFirstDelayRunsNoPass) {
  FakeClock clock;
  auto c = New(clock.options());
  c->Set("old", 1, -1s);
  const int before = clock.calls.load();
  {
    // The inner block runs the destructor before the checks, on an Evictor that has already been
    // stopped twice.
    Evictor ev(c);  // five minutes before the first pass
    ev.start();
    ev.stop();
    ev.stop();
  }
  EXPECT_EQ(clock.calls.load(), before);
  EXPECT_EQ(c->size(), 1u);
}

}  // namespace
}  // namespace zorvik::cache
