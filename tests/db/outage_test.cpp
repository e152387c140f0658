// A database restart under a live pool, on a cluster of this test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "db/context.h"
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

  testing::LogCapture logs;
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

  // While the server is down: a neutral error, not a hang. The outage is
  // warned of once, at its first failure; the calls that fail after it
  // are counted, and named in a line once kOutageRepeat has passed, with
  // libpq's text, which names the server, in the log only.
  for (int i = 0; i < 3; ++i) {
    auto down = pool->exec("SELECT 1");
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "database unavailable");
    EXPECT_TRUE(is_unavailable(down.error()));
  }
  EXPECT_EQ(logs.with_msg("database unavailable").size(), 1u);
  offset_ms += kOutageRepeat.count();
  ASSERT_FALSE(pool->exec("SELECT 1"));
  const auto lines = logs.with_msg("database unavailable");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(std::string_view(lines[1].at("error").as_string()).find("Connection refused"),
            std::string_view::npos);
  EXPECT_GE(lines[1].at("failed_calls").as_int64(), 3);

  ASSERT_TRUE((*cluster)->start());
  // The first statement after the restart already succeeds.
  auto up = pool->exec("SELECT 1");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->get<int>(0, 0), 1);
  const auto again = logs.with_msg("database reachable again");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GE(again[0].at("down_ms").as_int64(), kOutageRepeat.count());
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

// A frozen server (every process stopped) keeps its connections open and
// answers nothing, and the kernel still acknowledges on loopback: only the
// client's own bound ends the wait.
class Frozen : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = PgCluster::create();
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = *std::move(c);
  }
  void TearDown() override {
    if (frozen_) (void)cluster_->thaw();
  }
  // A pool with two idle connections that pass the liveness check.
  std::shared_ptr<Pool> pool(std::string_view dsn_extra, PoolOptions o) {
    o.max_open = 3;
    o.max_idle = 3;
    o.acquire_timeout = 5s;
    o.connect_timeout = std::chrono::seconds(2);
    auto p = Pool::open(cluster_->server().dsn("postgres") + std::string(dsn_extra), o);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    {
      auto a = (*p)->acquire();
      auto b = (*p)->acquire();
      EXPECT_TRUE(a && b);
      if (a && b) {
        EXPECT_TRUE(a->exec("SELECT 1") && b->exec("SELECT 1"));
      }
    }
    return *p;
  }
  void freeze() {
    ASSERT_TRUE(cluster_->freeze());
    frozen_ = true;
  }
  void thaw() {
    ASSERT_TRUE(cluster_->thaw());
    frozen_ = false;
  }
  std::unique_ptr<PgCluster> cluster_;
  bool frozen_ = false;
};

TEST_F(Frozen, AWaitForAReplyEndsAtItsBoundAndTheConnectionIsClosed) {
  struct Case {
    const char* name;
    const char* dsn_extra;
    PoolOptions options;
    // The bound the log names.
    int64_t bound_ms;
    // Runs the call; freeze() stops the server, before the call or
    // inside it.
    std::function<Status(Pool&, const std::function<void()>& freeze)> run;
  };
  const Case cases[] = {
      {"statement", " statement_timeout=1000", {.reply_grace = 300ms}, 1300,
       [](Pool& p, const std::function<void()>& freeze) -> Status {
         freeze();
         auto r = p.exec("SELECT 1");
         if (!r) return fail(r.error());
         return {};
       }},
      {"statement in a transaction", " statement_timeout=1000", {.reply_grace = 300ms}, 1300,
       [](Pool& p, const std::function<void()>& freeze) -> Status {
         freeze();
         return p.transaction([](Tx& tx) -> Status {
           auto r = tx.exec("SELECT 1");
           if (!r) return fail(r.error());
           return {};
         });
       }},
      // Frozen once rows flow: the stream's own bound, not the connection's.
      {"stream", " statement_timeout=100",
       {.stream_statement_timeout = 1000ms, .reply_grace = 300ms}, 1300,
       [](Pool& p, const std::function<void()>& freeze) {
         bool first = true;
         // In the select list the series comes row by row, not made whole first.
         return p.stream("SELECT generate_series(1, 10000000)", {},
                         [&](const Rows&, int) -> Status {
                           if (std::exchange(first, false)) freeze();
                           return {};
                         });
       }},
      // The client leaves: the cancel request meets the frozen server too,
      // and the wait ends at the cancel grace, far below the reply's bound.
      {"cancel after the client left", "", {.reply_grace = 300ms, .cancel_grace = 500ms}, 500,
       [](Pool& p, const std::function<void()>& freeze) -> Status {
         freeze();
         auto gone = std::make_shared<std::stop_source>();
         CallContext ctx{.stop = gone->get_token()};
         std::jthread leaves([gone] {
           std::this_thread::sleep_for(200ms);
           gone->request_stop();
         });
         WithContext db(p, ctx);
         auto r = db.exec("SELECT 1");
         if (!r) return fail(r.error());
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = pool(c.dsn_extra, c.options);
    ASSERT_TRUE(p);
    testing::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    Status st = c.run(*p, [&] { freeze(); });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(frozen_);
    ASSERT_FALSE(st);
    // A caller that left reads "context canceled: " first.
    EXPECT_TRUE(st.error().message().ends_with("database unavailable")) << st.error().message();
    EXPECT_TRUE(is_unavailable(st.error()));
    EXPECT_GE(took, std::chrono::milliseconds(c.bound_ms));
    // Nowhere near the 30 s the server's statement bound would take.
    EXPECT_LT(took, 15s);
    const auto lines = logs.with_msg("database unavailable");
    ASSERT_EQ(lines.size(), 1u) << "logged once";
    EXPECT_EQ(lines[0].at("bound_ms").as_int64(), c.bound_ms);
    EXPECT_EQ(p->stats().closed_broken, 1u) << "the connection is not pooled again";
    EXPECT_TRUE(logs.with_msg("database reachable again").empty());
    thaw();
    // The late reply reaches no one: the next statements get their own.
    for (int i = 2; i < 5; ++i) {
      auto r = p->exec("SELECT $1::int", {i});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->get<int>(0, 0), i);
    }
    // The first of them ended the outage.
    EXPECT_EQ(logs.with_msg("database reachable again").size(), 1u);
    EXPECT_EQ(logs.with_msg("database unavailable").size(), 1u);
  }
}

}  // namespace
}  // namespace zorvik::db
