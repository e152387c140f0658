#include "services/services.h"

#include <gtest/gtest.h>

#include <future>


namespace zorvik::services {
namespace {

using namespace std::chrono_literals;

// Without a queue a job is refused and never runs; with one it runs there.
TEST(Services, QueueSiteJobNeedsAQueue) {
  Services s;
  bool ran = false;
  auto st = QueueSiteJob(s, 2, "reconfigure:alias-add", [&](const CallContext&) {
    ran = true;
    return Status{};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "site queue: none set; job reconfigure:alias-add not run");
  EXPECT_FALSE(ran);

  SetSiteQueue(s, worker::NewSiteQueue(64));
  std::promise<void> done;
  ASSERT_TRUE(QueueSiteJob(s, 2, "ssl-reissue", [&](const CallContext&) {
    done.set_value();
    return Status{};
  }));
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(s.site_queue->Shutdown(30s));
}

}  // namespace
}  // namespace zorvik::services
