// Pool limits and connection recycling against a real server.

#include "db/pool.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "db/failure.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::db {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::DbTest;
using zorvik::testing::TestDatabase;

using zorvik::testing::Eventually;

int backend_pid(Executor& e) {
  auto r = e.exec("SELECT pg_backend_pid()");
  return r ? r->get<int>(0, 0) : -1;
}

class PoolTest : public DbTest {
 protected:
  std::shared_ptr<Pool> open(PoolOptions o, std::string dsn_extra = "") {
    if (!o.acquire_timeout) o.acquire_timeout = 60s;
    auto p = Pool::open(database().dsn() + dsn_extra, std::move(o));
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }
  // Ends a backend from outside and waits until it is gone.
  void terminate(int pid) {
    ASSERT_TRUE(DbTest::pool().exec("SELECT pg_terminate_backend($1)", {pid}));
    ASSERT_TRUE(Eventually([&] {
      auto r = DbTest::pool().exec("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
      return r && r->get<int64_t>(0, 0) == 0;
    }));
  }
};

TEST_F(PoolTest, OpenChecksTheServer) {
  auto ok = open({});
  ASSERT_TRUE(ok);
  // The checking connection stays for the first caller.
  EXPECT_EQ(ok->stats().open, 1);
  EXPECT_EQ(ok->stats().idle, 1);

  const auto& server = database().server();
  auto wrong_password =
      Pool::open(zorvik::testing::PgServer{server.host, server.port, server.user, "wrong"}.dsn(
          database().name()));
  ASSERT_FALSE(wrong_password);
  EXPECT_TRUE(wrong_password.error().message().starts_with("open database: connection to server"))
      << wrong_password.error().message();
  EXPECT_NE(wrong_password.error().message().find("password authentication failed"),
            std::string::npos)
      << wrong_password.error().message();

  // A port nobody listens on: bound here, never listened to.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto refused = Pool::open("host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                            " user=x dbname=x sslmode=disable");
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Connection refused"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with("open database: "));

  auto bad_dsn = Pool::open("host=x password='open");
  ASSERT_FALSE(bad_dsn);
  EXPECT_EQ(bad_dsn.error().message(),
            "open database: invalid DSN: unterminated quoted value of \"password\"");
  auto no_conns = Pool::open(database().dsn(), {.max_open = 0});
  ASSERT_FALSE(no_conns);
  EXPECT_EQ(no_conns.error().message(), "open database: max_open must be at least 1");
  auto bad_setting = Pool::open(database().dsn() + " no_such_setting=1");
  ASSERT_FALSE(bad_setting);
  EXPECT_NE(bad_setting.error().message().find("no_such_setting"), std::string::npos);
}

TEST_F(PoolTest, MaxOpenHoldsUnderConcurrency) {
  auto pool = open({.max_open = 3, .max_idle = 3});
  ASSERT_TRUE(pool);
  std::atomic<int> inside{0}, most{0}, failures{0};
  std::mutex mu;
  std::set<int> pids;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto lease = pool->acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        const int pid = backend_pid(*lease);
        if (pid < 0) ++failures;
        {
          std::lock_guard lock(mu);
          pids.insert(pid);
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pids.size(), 3u);
  const PoolStats s = pool->stats();
  EXPECT_LE(s.opened, 3u);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.waiting, 0);
}

TEST_F(PoolTest, CallersBeyondMaxOpenWaitForAFreeConnection) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  const int pid_a = backend_pid(*a);

  std::atomic<int> got_pid{0};
  std::jthread waiter([&] {
    auto c = pool->acquire();
    got_pid = c ? backend_pid(*c) : -1;
  });
  ASSERT_TRUE(Eventually([&] { return pool->stats().waiting == 1; }));
  EXPECT_EQ(got_pid.load(), 0) << "no connection was free";
  a->release();
  waiter.join();
  EXPECT_EQ(got_pid.load(), pid_a) << "the waiter got the returned connection";
  EXPECT_EQ(pool->stats().opened, 2u);
}

TEST_F(PoolTest, AcquireGivesUpAtTheDeadline) {
  auto pool = open({.max_open = 1, .max_idle = 1, .acquire_timeout = 20ms});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  zorvik::testing::LogCapture logs;
  auto late = pool->acquire();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kErrPoolExhausted));
  EXPECT_TRUE(late.error().message().starts_with("database pool exhausted: waited "))
      << late.error().message();
  auto warned = logs.with_msg("database pool exhausted");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_GE(warned[0].at("waited_ms").as_int64(), 20);
  auto explicit_deadline = pool->acquire(std::chrono::steady_clock::now());
  ASSERT_FALSE(explicit_deadline);
  EXPECT_EQ(pool->stats().waiting, 0);
  held->release();
  // Free again: an expired deadline does not matter when nobody has to wait.
  EXPECT_TRUE(pool->acquire(std::chrono::steady_clock::now()));
}

TEST_F(PoolTest, AStoppedContextGivesUpItsPlaceInTheQueue) {
  auto pool = open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::stop_source client;
  std::string error;
  std::jthread waiter([&] {
    auto c = pool->acquire(CallContext{std::nullopt, client.get_token()});
    error = c ? "got a connection" : c.error().message();
  });
  ASSERT_TRUE(Eventually([&] { return pool->stats().waiting == 1; }));
  client.request_stop();  // the client went away
  waiter.join();
  EXPECT_EQ(error, "acquire connection: context canceled");
  EXPECT_EQ(pool->stats().waiting, 0);

  // Done before it asks: no wait and no connection, even when one is free.
  held->release();
  auto late = pool->acquire(CallContext{std::nullopt, client.get_token()});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "acquire connection: context canceled");
  EXPECT_EQ(pool->stats().in_use, 0);
  // A live context with a deadline takes a free connection at once.
  EXPECT_TRUE(pool->acquire(CallContext::with_timeout(1h)));
}

// Beyond max_idle a returned connection stays for the grace, so that a
// burst of callers keeps its connections; afterwards the surplus goes.
TEST_F(PoolTest, SurplusStaysForTheGraceThenGoesDownToMaxIdle) {
  std::atomic<int64_t> offset_ms{0};
  auto pool = open({.max_open = 5, .max_idle = 2, .idle_grace = 5s, .clock = [&] {
                      return std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(offset_ms.load());
                    }},
                   " application_name=idle_cap");
  ASSERT_TRUE(pool);
  auto take_all = [&] {
    std::vector<Lease> leases;
    for (int i = 0; i < 5; ++i) {
      auto l = pool->acquire();
      EXPECT_TRUE(l);
      if (l) leases.push_back(*std::move(l));
    }
    return leases;
  };
  auto leases = take_all();
  EXPECT_EQ(pool->stats().in_use, 5);
  leases.clear();
  PoolStats s = pool->stats();
  EXPECT_EQ(s.open, 5);
  EXPECT_EQ(s.idle, 5);
  EXPECT_EQ(s.closed_surplus, 0u);
  // The next burst within the grace opens nothing.
  const uint64_t opened = s.opened;
  offset_ms = 4'000;
  leases = take_all();
  EXPECT_EQ(pool->stats().opened, opened);
  leases.clear();
  offset_ms = 9'500;
  (void)pool->acquire();  // any call of the pool trims
  s = pool->stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.closed_surplus, 3u);
  // The closed ones really are gone on the server.
  EXPECT_TRUE(Eventually([&] {
    auto c = DbTest::pool().exec(
        "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'idle_cap'");
    return c && c->get<int64_t>(0, 0) == 2;
  }));

  auto none = open({.max_open = 2, .max_idle = 0, .idle_grace = 0ms});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->stats().open, 0) << "the checking connection is not kept either";
}

// A quiet pool gets down to max_idle on its own.
TEST_F(PoolTest, SurplusIsClosedWithoutFurtherCalls) {
  auto pool = open({.max_open = 4, .max_idle = 1, .idle_grace = 50ms});
  ASSERT_TRUE(pool);
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(*pool->acquire());
  }
  EXPECT_TRUE(Eventually([&] { return pool->stats().open == 1; }));
  EXPECT_EQ(pool->stats().closed_surplus, 3u);
}

// max_open threads each holding a transaction and asking for a second
// connection would wait for each other for ever; the second ask fails.
TEST_F(PoolTest, SecondConnectionWhileHoldingATransactionIsRefused) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  auto st = pool->transaction([&](Tx& tx) -> Status {
    EXPECT_TRUE(tx.exec("SELECT 1"));
    auto inner = pool->exec("SELECT 1");
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_NE(inner.error().message().find("holds a transaction"), std::string::npos)
          << inner.error().message();
    }
    EXPECT_FALSE(pool->begin());
    // Another thread is free to use the pool meanwhile.
    std::thread other([&] { EXPECT_TRUE(pool->exec("SELECT 1")); });
    other.join();
    // A savepoint runs on the transaction's own connection.
    return tx.transaction([](Tx& sp) -> Status {
      if (auto r = sp.exec("SELECT 1"); !r) return fail(r.error());
      return {};
    });
  });
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  EXPECT_TRUE(pool->exec("SELECT 1")) << "the hold ends with the transaction";
  // Moved, committed, rolled back or dropped: each ends the hold.
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    Tx moved = *std::move(tx);
    EXPECT_FALSE(pool->exec("SELECT 1"));
    ASSERT_TRUE(moved.commit());
    EXPECT_TRUE(pool->exec("SELECT 1"));
  }
  {
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->rollback());
    EXPECT_TRUE(pool->exec("SELECT 1"));
  }
  { ASSERT_TRUE(pool->begin()); }
  EXPECT_TRUE(pool->exec("SELECT 1"));
  // Another pool is another matter.
  auto other = open({.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(other);
  auto st2 = pool->transaction([&](Tx&) -> Status {
    EXPECT_TRUE(other->exec("SELECT 1"));
    return {};
  });
  EXPECT_TRUE(st2);
}

TEST_F(PoolTest, OldConnectionsAreReplaced) {
  std::atomic<int64_t> offset_ms{0};
  auto pool =
      open({.max_open = 2, .max_idle = 2, .max_lifetime = 1min, .clock = [&] {
              return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load());
            }});
  ASSERT_TRUE(pool);
  int first;
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    first = backend_pid(*l);
  }
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    EXPECT_EQ(backend_pid(*l), first) << "young connections are reused";
  }
  offset_ms = 61'000;  // idle past its lifetime: closed when taken
  int second;
  {
    auto l = pool->acquire();
    ASSERT_TRUE(l);
    second = backend_pid(*l);
    EXPECT_NE(second, first);
    EXPECT_EQ(pool->stats().closed_expired, 1u);
    offset_ms = 130'000;  // expires while leased: closed when given back
  }
  PoolStats s = pool->stats();
  EXPECT_EQ(s.closed_expired, 2u);
  EXPECT_EQ(s.open, 0);
}

TEST_F(PoolTest, DeadIdleConnectionIsReplacedWithoutFailingAStatement) {
  std::atomic<int64_t> offset_ms{0};
  auto pool = open({.max_open = 2, .max_idle = 2, .clock = [&] {
                      return std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(offset_ms.load());
                    }});
  ASSERT_TRUE(pool);
  const int pid = backend_pid(*pool);
  ASSERT_GT(pid, 0);
  terminate(pid);
  // The idle connection is dead; once it idled past the unchecked window
  // the next statement must not notice.
  offset_ms = 200;
  auto r = pool->exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->get<int>(0, 0), pid);
  EXPECT_EQ(pool->stats().closed_broken, 1u);
}

// Within 100 ms of its return a connection is handed out without a
// look at its socket: a backend terminated meanwhile shows only in the
// statement, and the connection is then dropped.
TEST_F(PoolTest, ARecentlyReturnedConnectionIsHandedOutUnchecked) {
  // The pool's time stands still but for the offset, so that a slow
  // terminate on a loaded machine does not move the return out of the window.
  const auto base = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_ms{0};
  auto pool = open({.max_open = 2, .max_idle = 2, .clock = [&] {
                      return base + std::chrono::milliseconds(offset_ms.load());
                    }});
  ASSERT_TRUE(pool);
  const int pid = backend_pid(*pool);
  ASSERT_GT(pid, 0);
  terminate(pid);
  offset_ms = 50;
  EXPECT_FALSE(pool->exec("SELECT 1")) << "checked although returned 50 ms ago";
  EXPECT_EQ(pool->stats().closed_broken, 1u);
  auto again = pool->exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->get<int>(0, 0), pid);
}

// Each thread gets back the connection it returned last, not merely the
// one returned last by anyone: a fiber's loop keeps its connections in its
// own set of watched sockets.
TEST_F(PoolTest, AThreadGetsBackTheConnectionItReturnedLast) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  auto mine = pool->acquire();
  ASSERT_TRUE(mine);
  const int my_pid = backend_pid(*mine);
  int other_pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::thread other([&] {
    auto l = pool->acquire();
    if (!l) return;
    other_pid = backend_pid(*l);
    std::unique_lock lk(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 2; });
    l->release();  // returned after mine: the last one in the pool
    step = 3;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return step == 1; });
  }
  mine->release();
  {
    std::unique_lock lk(mu);
    step = 2;
    cv.notify_all();
    cv.wait(lk, [&] { return step == 3; });
  }
  other.join();
  ASSERT_NE(other_pid, my_pid);
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ(backend_pid(*again), my_pid);
  std::thread([&] {
    auto l = pool->acquire();
    EXPECT_TRUE(l && backend_pid(*l) == other_pid) << "a thread that never returned one";
  }).join();
}

TEST_F(PoolTest, ConnectionLostDuringAStatementIsDiscarded) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    const int pid = backend_pid(*lease);
    terminate(pid);
    auto r = lease->exec("SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_FALSE(lease->conn().reusable());
  }
  PoolStats s = pool->stats();
  EXPECT_EQ(s.closed_broken, 1u);
  EXPECT_EQ(s.open, 0);
  auto again = pool->exec("SELECT 1");
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsNotReused) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->exec_script("BEGIN"));
    ASSERT_TRUE(lease->exec_script("CREATE TABLE never_committed (x int)"));
  }
  EXPECT_EQ(pool->stats().closed_broken, 1u);
  auto r = pool->exec("SELECT count(*) FROM pg_tables WHERE tablename = 'never_committed'");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<int64_t>(0, 0), 0);
}

TEST_F(PoolTest, ClosedPoolRefusesLeases) {
  auto pool = open({.max_open = 2, .max_idle = 2});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  pool->close();
  auto r = pool->exec("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "acquire connection: pool is closed");
  // A lease taken before still works and is closed when it comes back.
  EXPECT_TRUE(held->exec("SELECT 1"));
  held->release();
  EXPECT_EQ(pool->stats().open, 0);
}

}  // namespace
}  // namespace zorvik::db

namespace zorvik::db {
namespace {

std::string setting(Executor& e, Sql show) {
  auto r = e.exec(show);
  return r ? r->get<std::string>(0, 0) : "<" + r.error().message() + ">";
}

TEST_F(PoolTest, ConnectionsCarryTheStatementBoundAndKeepAlive) {
  auto plain = open({.max_open = 1});
  ASSERT_TRUE(plain);
  EXPECT_EQ(setting(*plain, "SHOW statement_timeout"), "30s");
  // The DSN's own bound wins.
  auto own = open({.max_open = 1}, " statement_timeout=250");
  ASSERT_TRUE(own);
  EXPECT_EQ(setting(*own, "SHOW statement_timeout"), "250ms");
  auto tz = setting(*own, "SHOW TimeZone");
  EXPECT_EQ(tz, "UTC") << "the DSN's other settings stay";
  if (database().server().host.starts_with("/")) GTEST_SKIP() << "a Unix socket has no keep-alive";
  // The client's socket: a frozen server sends nothing to say so.
  auto lease = plain->acquire();
  ASSERT_TRUE(lease);
  const int fd = PQsocket(lease->conn().native());
  auto opt = [&](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
}

TEST_F(PoolTest, AStreamHasItsOwnStatementBound) {
  auto pool = open({.max_open = 1, .stream_statement_timeout = 10s}, " statement_timeout=100");
  ASSERT_TRUE(pool);
  auto short_one = pool->exec("SELECT pg_sleep(0.3)");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().sqlstate(), "57014");
  int rows = 0;
  auto streamed = pool->stream("SELECT pg_sleep(0.3)", {}, [&](const Rows&, int) -> Status {
    ++rows;
    return {};
  });
  EXPECT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(rows, 1);
  // The connection went back with its own bound.
  EXPECT_EQ(setting(*pool, "SHOW statement_timeout"), "100ms");
}

TEST_F(PoolTest, StreamsTakeAQuarterOfThePoolAtMost) {
  auto pool = open({.max_open = 8, .acquire_timeout = 50ms});
  ASSERT_TRUE(pool);
  std::vector<Pool::StreamSlot> held;
  for (int i = 0; i < 2; ++i) {
    auto s = pool->stream_slot(CallContext{});
    ASSERT_TRUE(s) << s.error().message();
    held.push_back(*std::move(s));
  }
  EXPECT_EQ(pool->stats().streams, 2);
  auto third = pool->stream_slot(CallContext{});
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().is(kErrPoolExhausted));
  auto blocked = pool->stream("SELECT 1", {}, [](const Rows&, int) -> Status { return {}; });
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(kErrPoolExhausted));
  // Plain statements still have the other connections.
  EXPECT_TRUE(pool->exec("SELECT 1"));
  held.pop_back();
  EXPECT_TRUE(pool->stream("SELECT 1", {}, [](const Rows&, int) -> Status { return {}; }));
  EXPECT_EQ(pool->stats().streams, 1);
}

TEST_F(PoolTest, AFaultFailsTheNamedStatementsOnly) {
  auto& faults = database().faults();
  faults.fail("FROM pg_class", zorvik::testing::ServerError("42P01"), 1);
  auto hit = DbTest::pool().exec("SELECT count(*) FROM pg_class");
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().sqlstate(), "42P01");
  EXPECT_TRUE(DbTest::pool().exec("SELECT 1"));
  EXPECT_TRUE(DbTest::pool().exec("SELECT count(*) FROM pg_class")) << "once only";
  faults.fail("FROM pg_class", zorvik::testing::ConnectionLost());
  auto tx = DbTest::pool().begin();
  ASSERT_TRUE(tx);
  auto in_tx = tx->exec("SELECT count(*) FROM pg_class");
  ASSERT_FALSE(in_tx);
  EXPECT_TRUE(is_unavailable(in_tx.error()));
  EXPECT_EQ(faults.failed(), 2);
  faults.clear();
}

}  // namespace
}  // namespace zorvik::db
