// The job table: records replaced whole, percent never lowered, finished
// jobs kept for their time and then gone.

#include "handlers/extensions/install_jobs.h"

#include <gtest/gtest.h>

#include "support/manual_clock.h"

namespace zorvik::handlers {
namespace {

TEST(InstallJobs, PercentRisesOnlyAndFinishedJobsExpire) {
  testing::ManualClock clock;
  InstallJobs jobs(clock.fn(), [] { return Time::from_unix_micros(1'700'000'000'000'000); });
  jobs.put({.id = "a", .phase = "ensuring_agents", .percent = 10, .message = "m0"});
  jobs.put({.id = "b", .phase = "downloading", .percent = 5});
  jobs.update("a", "ensuring_agents", "m1", 79);
  jobs.update("a", "ensuring_agents", "m2", 75);
  auto a = jobs.get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->percent, 79);
  EXPECT_EQ(a->message, "m2");
  EXPECT_EQ(a->updated_at.unix_micros(), 1'700'000'000'000'000);
  // Unknown ids change nothing and appear nowhere.
  jobs.update("zz", "x", "y", 50);
  EXPECT_FALSE(jobs.get("zz"));

  jobs.fail("b", "HTTP 404 beim Download");
  auto b = jobs.get("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->phase, "failed");
  EXPECT_EQ(b->percent, 5);
  EXPECT_EQ(b->error, "HTTP 404 beim Download");
  EXPECT_EQ(json::encode(*b).find("extension_id"), std::string::npos);

  jobs.complete("a", "done");
  clock.advance(std::chrono::seconds(119));
  EXPECT_TRUE(jobs.get("a"));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(jobs.get("a"));
  // A failed one stays five minutes.
  EXPECT_TRUE(jobs.get("b"));
  clock.advance(std::chrono::seconds(180));
  EXPECT_FALSE(jobs.get("b"));
}

}  // namespace
}  // namespace zorvik::handlers
