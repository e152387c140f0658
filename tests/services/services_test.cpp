#include "services/services.h"

#include <gtest/gtest.h>

#include <future>

#include "agent/resolver.h"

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

// The configuration's demo flag travels with the services to every agent
// client their pool builds; nothing else holds it.
TEST(Services, DemoFlagReachesThePoolsClients) {
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo);
    auto s = make_services(nullptr, {}, demo);
    EXPECT_EQ(s->demo_mode, demo);
    EXPECT_EQ(s->agent_pool->Get(3, "https://agent.example:8443", "t", "")->DemoMode(), demo);
    EXPECT_EQ(&s->resolver->pool(), s->agent_pool.get());
  }
}

}  // namespace
}  // namespace zorvik::services
