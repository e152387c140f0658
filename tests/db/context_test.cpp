// Statements bound to a context: a stop or a deadline cancels the one that
// runs on the server, and the connection serves the next caller as usual.

#include "db/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "db/pool.h"
#include "support/eventually.h"
#include "support/pg.h"
#include "support/running_statements.h"
#include "support/stop_source.h"

namespace zorvik::db {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::DbTest;

class WithContextTest : public DbTest {
 protected:
  int64_t running(std::string_view marker) { return testing::RunningStatements(pool(), marker); }
  // Polls until the marker's statement runs (or is gone) on the server.
  bool wait_running(std::string_view marker, bool want, std::chrono::milliseconds limit = 10s) {
    return testing::Eventually([&] { return (running(marker) > 0) == want; }, limit, 5ms);
  }
};

TEST_F(WithContextTest, AStopCancelsTheRunningStatementOnTheServer) {
  auto stop = testing::NewStopSource();
  const CallContext ctx{std::nullopt, stop.get_token()};
  auto done = std::async(std::launch::async, [&] {
    WithContext db(pool(), ctx);
    return db.exec("SELECT pg_sleep(60), 'stop-cancels'");
  });
  ASSERT_TRUE(wait_running("'stop-cancels'", true));
  stop.request_stop();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlstate(), "57014");
  EXPECT_EQ(r.error().message(),
            "context canceled: ERROR: canceling statement due to user request (SQLSTATE 57014)");
  EXPECT_EQ(running("'stop-cancels'"), 0);
  // The connection went back healthy and takes the next statement.
  auto next = pool().exec("SELECT 1");
  ASSERT_TRUE(next) << next.error().message();
}

TEST_F(WithContextTest, ADeadlineCancelsAndAStoppedContextRunsNothing) {
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  {
    const auto ctx = CallContext::with_timeout(100ms);
    WithContext db(*lease, ctx);
    auto r = db.exec("SELECT pg_sleep(60), 'deadline-cancels'");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate(), "57014");
    EXPECT_TRUE(r.error().message().starts_with("context deadline exceeded: ")) << r.error().message();
  }
  std::stop_source stop;
  stop.request_stop();
  const CallContext stopped{std::nullopt, stop.get_token()};
  auto on_lease = WithContext(*lease, stopped).exec("SELECT 1");
  ASSERT_FALSE(on_lease);
  EXPECT_EQ(on_lease.error().message(), "statement not run: context canceled");
  auto on_pool = WithContext(pool(), stopped).exec("SELECT 1");
  ASSERT_FALSE(on_pool);
  EXPECT_EQ(on_pool.error().message(), "statement not run: context canceled");
}

TEST_F(WithContextTest, AStopAfterTheStatementReachesNoLaterOne) {
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  std::stop_source stop;
  const CallContext ctx{std::nullopt, stop.get_token()};
  ASSERT_TRUE(WithContext(*lease, ctx).exec("SELECT 1"));
  stop.request_stop();
  // Same connection, same thread: neither a plain statement nor one bound
  // to a live context sees the old stop.
  auto plain = lease->exec("SELECT pg_sleep(0.05)");
  EXPECT_TRUE(plain) << plain.error().message();
  std::stop_source fresh;
  const CallContext live{std::nullopt, fresh.get_token()};
  auto bound = WithContext(*lease, live).exec("SELECT pg_sleep(0.05)");
  EXPECT_TRUE(bound) << bound.error().message();
}

}  // namespace
}  // namespace zorvik::db
