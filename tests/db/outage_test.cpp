// A database restart under a live pool, on a cluster of this test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/failure.h"
#include "db/pool.h"
#include "support/log_capture.h"
#include "support/eventually.h"
#include "support/pg.h"

namespace zorvik::db {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::PgCluster;

TEST(Outage, PoolRecoversAfterARestartWithoutReopening) {
  auto cluster = PgCluster::create();
  ASSERT_TRUE(cluster) << cluster.error().message();
  // Moved past the window in which a just-returned connection is handed
  // out unchecked, as a real restart takes longer than that.
  std::atomic<int64_t> offset_ms{0};
  auto opened = Pool::open((*cluster)->server().dsn("postgres"),
                           {.max_open = 4,
                            .max_idle = 4,
                            .acquire_timeout = 60s,
                            .clock = [&] {
                              return std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(offset_ms.load());
                            }});
  ASSERT_TRUE(opened) << opened.error().message();
  auto pool = *opened;

  // Two idle connections and one busy in a long statement when the server
  // goes down.
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 3; ++i) {
      auto l = pool->acquire();
      ASSERT_TRUE(l);
      ASSERT_TRUE(l->exec("SELECT 1"));
      leases.push_back(*std::move(l));
    }
  }
  ASSERT_EQ(pool->stats().idle, 3);
  auto busy = pool->acquire();
  ASSERT_TRUE(busy);
  ASSERT_EQ(pool->stats().idle, 2);
  const int busy_pid = busy->conn().backend_pid();
  Result<Rows> running = fail("not run");
  // jthread: joined even when an assertion below returns early.
  std::jthread sleeper([&] { running = busy->exec("SELECT pg_sleep(60)"); });
  // Wait until the sleep has really started on the server.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto r = pool->exec(
            "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active'", {busy_pid});
        return r && r->get<int64_t>(0, 0) == 1;
      },
      10s, 1ms));

  ASSERT_TRUE((*cluster)->stop());
  offset_ms = 1'000;
  sleeper.join();
  ASSERT_FALSE(running) << "the statement that ran during the outage fails";
  EXPECT_FALSE(running.error().message().empty());
  busy->release();

  // While the server is down: a neutral error, not a hang; libpq's text,
  // which names the server, is in the log only.
  testing::LogCapture logs;
  auto down = pool->exec("SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "database unavailable");
  EXPECT_TRUE(is_unavailable(down.error()));
  const auto lines = logs.with_msg("database unavailable");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string_view(lines[0].at("error").as_string()).find("Connection refused"),
            std::string_view::npos);

  ASSERT_TRUE((*cluster)->start());
  // The first statement after the restart already succeeds.
  auto up = pool->exec("SELECT 1");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->get<int>(0, 0), 1);
  std::vector<Lease> after;
  for (int i = 0; i < 4; ++i) {
    auto l = pool->acquire();
    ASSERT_TRUE(l) << l.error().message();
    auto r = l->exec("SELECT 1");
    ASSERT_TRUE(r) << r.error().message();
    after.push_back(*std::move(l));
  }
  PoolStats s = pool->stats();
  EXPECT_EQ(s.open, 4);
  EXPECT_EQ(s.closed_broken, 3u) << "the two idle ones and the busy one";
}

}  // namespace
}  // namespace zorvik::db
