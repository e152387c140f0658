// Handler code on fibers of one I/O thread: database waits give the thread
// to the other fibers instead of blocking it.

#include "http/fiber.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/first_loss.h"
#include "base/io_wait.h"
#include "db/conn.h"
#include "db/failure.h"
#include "db/pool.h"
#include "db/shared_reads.h"
#include "log/log.h"
#include "http/engine.h"
#include "http/middleware.h"
#include "json/depth.h"
#include "json/json.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/loopback.h"
#include "support/pg.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::DbTest;

class FiberTest : public DbTest {
 protected:
  std::shared_ptr<db::Pool> open(int max_open) {
    auto p = db::Pool::open(database().dsn(),
                            {.max_open = max_open, .max_idle = max_open, .acquire_timeout = 30s});
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : nullptr;
  }

  // Starts each body as a fiber on one thread and runs the loop until all
  // of them ended; records the order in which they did.
  std::vector<int> run(std::vector<std::function<void()>> bodies) {
    boost::asio::io_context io(1);
    std::vector<int> ended;
    for (size_t i = 0; i < bodies.size(); ++i) {
      boost::asio::post(io, [&, i] {
        StartFiber(io.get_executor(), {}, std::move(bodies[i]), [&, i] { ended.push_back(int(i)); });
      });
    }
    io.run_for(60s);
    return ended;
  }
};

TEST_F(FiberTest, ADatabaseWaitLeavesTheThreadToTheOthers) {
  auto pool = open(3);
  ASSERT_TRUE(pool);
  // The first fiber waits for a lock that only the second one lets go, so
  // the second runs while the first waits, however slow the machine. A
  // wait that held the thread ends with the lock timeout instead of never.
  auto holder = pool->acquire();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_lock(7101)"));
  std::string slow_error, quick_value, release_error;
  std::vector<std::string> steps;
  auto ended = run({
      [&] {
        auto r = pool->exec(
            "SELECT set_config('lock_timeout', '30s', true), pg_advisory_xact_lock(7101)");
        if (!r) slow_error = r.error().message();
        steps.push_back("locked");
      },
      [&] {
        auto r = pool->exec("SELECT $1::text || 'b'", {"a"});
        quick_value = r ? r->get<std::string>(0, 0) : r.error().message();
        steps.push_back("quick");
        auto u = (*holder)->exec("SELECT pg_advisory_unlock(7101)");
        if (!u) release_error = u.error().message();
      },
  });
  EXPECT_EQ(slow_error, "");
  EXPECT_EQ(release_error, "");
  EXPECT_EQ(quick_value, "ab");
  EXPECT_EQ(steps, (std::vector<std::string>{"quick", "locked"}));
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(iowait::current(), nullptr);
}

// A fiber waiting for a reply holds its connection: the reply is taken as
// soon as the stretch of work that ran when it came has ended, not after
// everything else queued on the loop.
TEST_F(FiberTest, AReplyIsTakenBeforeTheRestOfTheQueuedWork) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("SELECT 1"));  // the connection is open beforehand
  std::vector<std::function<void()>> bodies;
  std::string answer;
  bodies.push_back([&] {
    auto r = pool->exec("SELECT 'answered'::text");
    answer = r ? r->get<std::string>(0, 0) : r.error().message();
  });
  for (int i = 0; i < 20; ++i) {
    bodies.push_back([] {
      const auto until = std::chrono::steady_clock::now() + 20ms;
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  auto ended = run(std::move(bodies));
  EXPECT_EQ(answer, "answered");
  const auto at = std::find(ended.begin(), ended.end(), 0) - ended.begin();
  // Queued behind all twenty it would end last; a slow server still has
  // a quarter of a second before the assertion fails.
  EXPECT_LT(at, 15) << "the query's fiber ended in place " << at;
}

// When the last waiting fiber has its reply, the loop stops watching the
// waiting sockets; a fiber that begins to wait right after, before the
// loop has seen that, must still get its reply.
TEST_F(FiberTest, AWaitBegunAsTheLastOneEndsGetsItsReply) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  // Open and with the statement prepared: each query is one wait.
  ASSERT_TRUE(pool->exec("SELECT $1::text", {"warm"}));
  std::vector<std::string> answers(2);
  auto query = [&](size_t i) {
    return [&, i] {
      auto r = pool->exec("SELECT $1::text", {"answer " + std::to_string(i)});
      answers[i] = r ? r->get<std::string>(0, 0) : r.error().message();
    };
  };
  // The first reply comes while the second body runs and is taken when it
  // ends; the third body is already queued then.
  auto ended = run({query(0),
                    [] {
                      const auto until = std::chrono::steady_clock::now() + 20ms;
                      while (std::chrono::steady_clock::now() < until) {
                      }
                    },
                    [&] { query(1)(); }});
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{"answer 0", "answer 1"}));
}

TEST_F(FiberTest, ErrorsAndTransactionsBehaveAsOnAThread) {
  auto pool = open(2);
  ASSERT_TRUE(pool);
  std::string failed, committed;
  run({[&] {
    auto bad = pool->exec("SELECT 1 / 0");
    failed = bad ? "no error" : bad.error().sqlstate();
    auto tx = pool->begin();
    if (!tx) return;
    (void)tx->exec("CREATE TEMP TABLE t (v int)");
    (void)tx->exec("INSERT INTO t VALUES (7)");
    auto r = tx->exec("SELECT v FROM t");
    committed = r ? std::to_string(r->get<int>(0, 0)) : r.error().message();
    (void)tx->commit();
  }});
  EXPECT_EQ(failed, "22012");
  EXPECT_EQ(committed, "7");
}

// A closed connection's socket number comes back for the next socket
// (the kernel hands out the lowest free one): the thread's waits must
// follow the new socket, not what it knew of the old one.
TEST_F(FiberTest, ASocketNumberUsedAgainIsWaitedOnAfresh) {
  auto params = db::parse_dsn(database().dsn());
  ASSERT_TRUE(params) << params.error().message();
  std::vector<std::string> got;
  run({[&] {
    for (int i = 0; i < 3; ++i) {
      auto c = db::Conn::connect(*params);
      if (!c) {
        got.push_back(c.error().message());
        continue;
      }
      auto r = (*c)->exec("SELECT $1::int + 1", {std::to_string(i)});
      got.push_back(r ? std::to_string(r->get<int>(0, 0)) : r.error().message());
    }
  }});
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
}

// A loop adds a socket to its watched set once; later waits on it change
// nothing there. A connection that moves to another loop is taken out of
// the old set and followed, there and back.
TEST_F(FiberTest, ASocketIsAddedToItsLoopOnceAndFollowedToAnother) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->exec("SELECT $1::int", {"0"}));  // open and prepared
  boost::asio::io_context a(1), b(1);
  std::vector<std::string> got;
  auto statements = [&](boost::asio::io_context& io, int from, int n) {
    boost::asio::post(io, [&, from, n] {
      StartFiber(io.get_executor(), {}, [&, from, n] {
        for (int i = from; i < from + n; ++i) {
          auto r = pool->exec("SELECT $1::int", {std::to_string(i)});
          got.push_back(r ? std::to_string(r->get<int>(0, 0)) : r.error().message());
        }
      }, [] {});
    });
    io.restart();
    io.run_for(60s);
  };
  statements(a, 1, 20);
  EXPECT_EQ(WatchedSetChanges(a.get_executor()), 1u) << "twenty waits, one addition";
  statements(b, 21, 2);
  EXPECT_EQ(WatchedSetChanges(b.get_executor()), 2u) << "taken out of a's set, added to b's";
  statements(a, 23, 2);
  EXPECT_EQ(WatchedSetChanges(a.get_executor()), 3u);
  std::vector<std::string> want;
  for (int i = 1; i <= 24; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
}

// A reply far larger than libpq reads at once: the loop reports only new
// data, so what a read left in the socket is looked at before waiting.
TEST_F(FiberTest, AReplyLargerThanOneReadArrivesWhole) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  std::vector<int64_t> sizes;
  run({[&] {
    for (int n : {100'000, 4'000'000}) {
      auto r = pool->exec("SELECT repeat('x', $1::int) FROM generate_series(1, 4)",
                          {std::to_string(n)});
      int64_t total = 0;
      if (r)
        for (int i = 0; i < r->size(); ++i) total += int64_t(r->get<std::string>(i, 0).size());
      sizes.push_back(r ? total : -1);
    }
  }});
  EXPECT_EQ(sizes, (std::vector<int64_t>{400'000, 16'000'000}));
}

// Opening a connection takes milliseconds, seconds against a server that
// does not answer; the loop's other fibers go on meanwhile. The listener
// takes the connection into its backlog and never replies.
TEST_F(FiberTest, OpeningAConnectionDoesNotStopTheLoop) {
  uint16_t port = 0;
  const int l = zorvik::testing::listen_loopback("127.0.0.1", port, "mute database");
  const std::string mute = "host=127.0.0.1 port=" + std::to_string(port) +
                           " user=nobody dbname=nothing sslmode=disable";
  std::string opened;
  auto ended = run({
      [&] {
        auto p = db::Pool::open(mute, {.max_open = 1, .connect_timeout = 2s});
        opened = p ? "opened" : p.error().message();
      },
      [&] { iowait::current()->sleep_for(10ms); },
  });
  ::close(l);
  EXPECT_NE(opened.find("timeout expired"), std::string::npos) << opened;
  EXPECT_EQ(ended, (std::vector<int>{1, 0}));
}

// A park ends when its waker is called from another thread, also when the
// call came before the park began; the long limit would fail the test.
TEST_F(FiberTest, AParkEndsWhenItsWakerIsCalled) {
  std::vector<std::string> steps;
  std::thread other;
  run({
      [&] {
        auto wake = iowait::current()->waker();
        other = std::thread([wake] { wake(); });
        iowait::current()->park(std::chrono::hours(1));
        steps.push_back("woken from a thread");
        auto early = iowait::current()->waker();
        early();
        iowait::current()->park(std::chrono::hours(1));
        steps.push_back("woken before the park");
      },
  });
  other.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"woken from a thread", "woken before the park"}));
}

// A bounded socket wait ends at its deadline when nothing comes, and at once
// when something does; its timer resumes no later wait of the fiber.
TEST_F(FiberTest, ABoundedSocketWaitEndsAtItsDeadlineOrWithItsData) {
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, b), 0);
  auto readable = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) == 1;
  };
  std::vector<std::string> steps;
  std::thread writer;
  run({[&] {
    iowait::FdHome home_a, home_b;
    auto* w = iowait::current();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w->wait_fd_until(a[0], false, home_a, start + 150ms));
    steps.push_back(std::chrono::steady_clock::now() - start >= 150ms && !readable(a[0])
                        ? "ended at the deadline"
                        : "ended early");
    writer = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(::write(a[1], "x", 1), 1);
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(::write(b[1], "y", 1), 1);
    });
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(w->wait_fd_until(a[0], false, home_a, start + 200ms));
    steps.push_back(readable(a[0]) ? "ended with its data" : "ended without data");
    // Past the first wait's deadline: only b's data ends this one.
    EXPECT_TRUE(w->wait_fd(b[0], false, home_b));
    steps.push_back(readable(b[0]) ? "the next wait got its own data" : "woken by a stale timer");
  }});
  writer.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
  EXPECT_EQ(steps, (std::vector<std::string>{"ended at the deadline", "ended with its data",
                                             "the next wait got its own data"}));
}

// One connection, held by a fiber's transaction across a wait: another
// fiber of the thread that needs it waits its turn instead of blocking the
// thread (which would never let the holder finish), and is not taken for
// the holder.
TEST_F(FiberTest, AFullPoolMakesFibersTakeTurns) {
  auto pool = open(1);
  ASSERT_TRUE(pool);
  std::string holder, waiter, nested;
  auto ended = run({
      [&] {
        auto tx = pool->begin();
        if (!tx) return void(holder = tx.error().message());
        auto r = tx->exec("SELECT pg_sleep(0.2)");
        // The same fiber asking the pool again while it holds the only
        // connection is its own deadlock, refused at once.
        auto again = pool->exec("SELECT 1");
        nested = again ? "ran" : again.error().message();
        holder = r ? "ok" : r.error().message();
        (void)tx->commit();
      },
      [&] {
        auto r = pool->exec("SELECT 2");
        waiter = r ? std::to_string(r->get<int>(0, 0)) : r.error().message();
      },
  });
  EXPECT_EQ(holder, "ok");
  EXPECT_EQ(waiter, "2");
  EXPECT_NE(nested.find("holds a transaction"), std::string::npos) << nested;
  EXPECT_EQ(ended, (std::vector<int>{0, 1}));
}

// A cache refreshed under a lock held across its query: a second fiber of
// the thread asking for the same lock must not block the thread.
TEST_F(FiberTest, ALockHeldAcrossAWaitDoesNotStopTheThread) {
  auto pool = open(2);
  ASSERT_TRUE(pool);
  iowait::Mutex refresh;
  std::vector<std::string> steps;
  auto locked_query = [&](std::string name, std::string seconds) {
    return [&, name, seconds] {
      std::unique_lock lock(refresh);
      steps.push_back(name + " in");
      auto r = pool->exec("SELECT pg_sleep($1::float8)", {seconds});
      steps.push_back(name + (r ? " out" : " failed"));
    };
  };
  run({locked_query("a", "0.1"), locked_query("b", "0")});
  EXPECT_EQ(steps, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
}

TEST_F(FiberTest, EachFiberKeepsItsRequestId) {
  auto pool = open(2);
  ASSERT_TRUE(pool);
  // Both connections open beforehand: the first fiber holds one in its
  // transaction while the second asks for its own.
  run({[&] {
         auto tx = pool->begin();
         if (tx) (void)tx->commit();
       },
       [&] { (void)pool->exec("SELECT 1"); }});
  ASSERT_EQ(pool->stats().open, 2);
  // "one" waits for a lock that "two" lets go once it has its own answer,
  // so "two" ends first however slow the machine.
  auto holder = DbTest::pool().acquire();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_lock(7102)"));
  std::vector<std::string> seen;
  std::string release_error;
  log::RequestScope outer("loop");
  run({[&] {
         log::RequestScope scope("one");
         (void)pool->exec(
             "SELECT set_config('lock_timeout', '30s', true), pg_advisory_xact_lock(7102)");
         seen.push_back("one=" + log::current_request_id());
       },
       [&] {
         log::RequestScope scope("two");
         (void)pool->exec("SELECT 1");
         seen.push_back("two=" + log::current_request_id());
         auto u = (*holder)->exec("SELECT pg_advisory_unlock(7102)");
         if (!u) release_error = u.error().message();
       }});
  EXPECT_EQ(release_error, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"two=two", "one=one"}));
  EXPECT_EQ(log::current_request_id(), "loop");
}

// Through the server: a route marked as waiting on the database only runs
// on the I/O thread, and a query waiting there holds back no other client.
TEST_F(FiberTest, MarkedRoutesRunOnTheIOThreadWithoutHoldingItUp) {
  auto pool = open(8);
  ASSERT_TRUE(pool);
  Engine e;
  std::mutex mu;
  std::vector<std::string> finished;
  auto answer = [&](Context& c, Result<db::Rows> r) {
    if (!r) return c.string(500, r.error().message());
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::string n(c.param("n"));
    {
      std::lock_guard lock(mu);
      finished.push_back(n);
    }
    c.string(200, std::string(name) + " " + n);
  };
  e.GET("/q/:n", [&](Context& c) { answer(c, pool->exec("SELECT 1")); });
  // Waits until the test lets go of the advisory lock.
  e.GET("/blocked/:n", [&](Context& c) { answer(c, pool->exec("SELECT pg_advisory_xact_lock(4242)")); });
  ASSERT_TRUE(e.waits_on_db_only("GET", "/q/:n"));
  ASSERT_TRUE(e.waits_on_db_only("GET", "/blocked/:n"));
  zorvik::testing::TestServer srv(e, {.io_threads = 1});

  auto holder = DbTest::pool().acquire();
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_lock(4242)"));
  auto blocked = std::async(std::launch::async, [&] {
    zorvik::testing::HttpClient client(srv.port());
    auto res = client.get("/blocked/slow");
    return res ? res->body : res.error().message();
  });
  constexpr int kClients = 8, kRequests = 20;
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      zorvik::testing::HttpClient client(srv.port());
      int good = 0;
      for (int j = 0; j < kRequests; ++j) {
        const std::string n = std::to_string(i) + "-" + std::to_string(j);
        auto res = client.get("/q/" + n);
        if (res && res->status == 200 && res->body == "zorvik-http-io " + n) ++good;
      }
      return good;
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), kRequests);
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_unlock(4242)"));
  EXPECT_EQ(blocked.get(), "zorvik-http-io slow");
  std::lock_guard lock(mu);
  ASSERT_EQ(finished.size(), size_t(kClients * kRequests + 1));
  EXPECT_EQ(finished.back(), "slow");
}

// A marked route that takes a body still runs on the I/O thread when the
// body is small and declared: it is read whole first, in one piece or in
// several. The route's own limit holds; a body the handler must be able to
// refuse before it comes (Expect: 100-continue) or of unknown length goes
// to the handler pool.
// Short reads of the fibers of one thread share one connection: each is
// sent behind the others, and each fiber gets its own reply, also when the
// replies come in one read, when a statement is prepared on the way, and
// when one of them fails.
TEST_F(FiberTest, SharedReadsGetTheirOwnRepliesOnOneConnection) {
  auto pool = open(4);
  ASSERT_TRUE(pool);
  constexpr int kFibers = 40;
  std::vector<std::string> got(kFibers);
  std::vector<int> backend(kFibers, 0);
  std::vector<std::function<void()>> bodies;
  for (int i = 0; i < kFibers; ++i) {
    bodies.push_back([&, i] {
      // A few statements of their own: each is prepared within the line.
      Result<db::Rows> r =
          i % 10 == 7   ? db::exec_shared(*pool, "SELECT 1 / $1::int, pg_backend_pid()", {0})
          : i % 3 == 0  ? db::exec_shared(*pool, "SELECT $1::text || '!', pg_backend_pid()",
                                          {std::to_string(i)})
          : i % 3 == 1  ? db::exec_shared(*pool, "SELECT $1::text || '?', pg_backend_pid()",
                                          {std::to_string(i)})
                        : db::exec_shared(*pool,
                                          "SELECT $1::text || '.', pg_backend_pid() "
                                          "FROM pg_sleep(0.001 * $2::int)",
                                          {std::to_string(i), i % 5});
      if (!r) return void(got[i] = r.error().message());
      got[i] = r->get<std::string>(0, 0);
      backend[i] = r->get<int>(0, 1);
    });
  }
  auto ended = run(std::move(bodies));
  ASSERT_EQ(ended.size(), size_t(kFibers));
  std::set<int> backends;
  for (int i = 0; i < kFibers; ++i) {
    if (i % 10 == 7) {
      EXPECT_EQ(got[i], "ERROR: division by zero (SQLSTATE 22012)") << i;
      continue;
    }
    const char mark = i % 3 == 0 ? '!' : i % 3 == 1 ? '?' : '.';
    EXPECT_EQ(got[i], std::to_string(i) + mark) << i;
    backends.insert(backend[i]);
  }
  EXPECT_EQ(backends.size(), 1u);
  // The connection went back to the pool, out of pipeline mode.
  EXPECT_EQ(pool->stats().in_use, 0);
  auto after = pool->exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(after) << after.error().message();
  run({[&] {
    auto again = db::exec_shared(*pool, "SELECT $1::text || '!', pg_backend_pid()", {"x"});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->get<std::string>(0, 0), "x!");
  }});
  // Off a fiber it is an ordinary statement.
  auto plain = db::exec_shared(*pool, "SELECT $1::text || '?'", {"y"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->get<std::string>(0, 0), "y?");
}

// A connection lost under the line fails every statement on it, and the
// next ones get a new connection.
TEST_F(FiberTest, ALostSharedConnectionFailsItsStatementsAndIsReplaced) {
  auto pool = open(4);
  ASSERT_TRUE(pool);
  // The line's statements wait for a lock the test holds until the line is
  // gone: they are still running when its backend ends, however slow the
  // machine.
  constexpr db::Sql kWaiting = "SELECT $1::text FROM pg_advisory_xact_lock_shared(7103)";
  auto holder = DbTest::pool().acquire();
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_lock(7103)"));
  std::vector<std::string> got(6);
  std::vector<std::function<void()>> bodies;
  int answered = 0;
  for (int i = 0; i < 5; ++i)
    bodies.push_back([&, i] {
      auto r = db::exec_shared(*pool, kWaiting, {std::to_string(i)});
      got[i] = r ? r->get<std::string>(0, 0) : "failed";
      ++answered;
    });
  bodies.push_back([&] {
    // Ends the line's backend while its statements run: the sixth
    // statement, on a connection of its own, finds it by its query once
    // the server has begun the first (the line has sent them all by now,
    // the fibers ran in turn). Each try is a wait of this fiber.
    got[5] = "0";
    while (answered == 0 && got[5] == "0") {
      auto r = pool->exec(
          "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE query LIKE "
          "'SELECT $1::text FROM pg_advisory_xact_lock_shared(7103)%' AND pid <> pg_backend_pid()");
      got[5] = r ? std::to_string(r->get<int64_t>(0, 0)) : r.error().message();
    }
  });
  auto ended = run(std::move(bodies));
  ASSERT_TRUE((*holder)->exec("SELECT pg_advisory_unlock(7103)"));
  ASSERT_EQ(ended.size(), 6u);
  EXPECT_EQ(got[5], "1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], "failed") << i;
  std::string next;
  run({[&] {
    auto r = db::exec_shared(*pool, kWaiting, {"new"});
    next = r ? r->get<std::string>(0, 0) : r.error().message();
  }});
  EXPECT_EQ(next, "new");
  EXPECT_EQ(pool->stats().in_use, 0);
}

// A preparation that fails (its table locked past the statement's bound)
// while more of the same statement wait behind it on the line: they go
// without the name the server refused and end with their own failure,
// never "prepared statement does not exist"; nothing stale stays cached.
TEST_F(FiberTest, AFailedPreparationLeavesNoNameForTheStatementsBehindIt) {
  ASSERT_TRUE(DbTest::pool().exec_script("CREATE TABLE IF NOT EXISTS parse_locked (id int)"));
  // The bound ends the waits on the lock; it is wide enough that the same
  // statement without the lock never meets it on a busy machine.
  auto opened = db::Pool::open(database().dsn() + " statement_timeout=1500",
                               {.max_open = 2, .max_idle = 2, .acquire_timeout = 30s});
  ASSERT_TRUE(opened) << opened.error().message();
  auto pool = *opened;
  constexpr db::Sql kRead = "SELECT count(*) FROM parse_locked";
  auto three = [&] {
    std::vector<std::string> got(3);
    std::vector<int> backend(3, 0);
    std::vector<std::function<void()>> bodies;
    for (int i = 0; i < 3; ++i)
      bodies.push_back([&, i] {
        auto r = db::exec_shared(*pool, kRead, {});
        got[i] = r ? "rows " + std::to_string(r->get<int64_t>(0, 0))
                   : "SQLSTATE " + r.error().sqlstate() + ": " + r.error().message();
      });
    EXPECT_EQ(run(std::move(bodies)).size(), 3u);
    return got;
  };
  {
    auto holder = DbTest::pool().begin();
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(holder->exec_script("LOCK TABLE parse_locked IN ACCESS EXCLUSIVE MODE"));
    const auto locked = three();
    ASSERT_TRUE(holder->rollback());
    for (const auto& g : locked) {
      EXPECT_TRUE(g.starts_with("SQLSTATE 57014: ")) << g;
      EXPECT_EQ(g.find("26000"), std::string::npos) << g;
    }
  }
  // The lock gone, the same statement prepares and runs on the line.
  for (int round = 0; round < 2; ++round)
    for (const auto& g : three()) EXPECT_EQ(g, "rows 0") << round;
  EXPECT_EQ(pool->stats().in_use, 0);
}

// A request's first lost connection stays with that request: another
// fiber of the loop (another request, or none) runs its statements while
// the first one waits, and the first still fails at once after its wait.
TEST_F(FiberTest, ALostConnectionStaysWithItsOwnRequest) {
  auto pool = open(2);
  ASSERT_TRUE(pool);
  std::string first, bare, own;
  run({[&] {
         FirstLoss loss;
         LossScope scope(&loss);
         loss.note(Error::of(db::kErrUnavailable));
         iowait::current()->sleep_for(50ms);
         auto r = pool->exec("SELECT 1");
         first = r ? "ran" : r.error().message();
       },
       [&] {
         auto r = pool->exec("SELECT 2");
         bare = r ? std::to_string(r->get<int>(0, 0)) : r.error().message();
         FirstLoss loss;
         LossScope scope(&loss);
         auto again = pool->exec("SELECT 3");
         own = again ? std::to_string(again->get<int>(0, 0)) : again.error().message();
       }});
  EXPECT_EQ(first, "database unavailable");
  EXPECT_EQ(bare, "2");
  EXPECT_EQ(own, "3");
  EXPECT_EQ(current_loss(), nullptr);
}

// A line kept busy past the pool's lifetime for connections takes no more
// statements; it is given back (and closed) once the last reply is in.
TEST_F(FiberTest, ASharedLinePastItsLifetimeIsGivenBack) {
  // The pool's clock is moved past the lifetime while the first statement
  // is on the line: the second fiber runs as soon as the first waits.
  std::atomic<int64_t> offset_ms{0};
  auto opened = db::Pool::open(database().dsn(),
                               {.max_open = 4,
                                .max_lifetime = 200ms,
                                .acquire_timeout = 30s,
                                .clock = [&] {
                                  return std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(offset_ms.load());
                                }});
  ASSERT_TRUE(opened) << opened.error().message();
  auto pool = *opened;
  int first = 0, later = 0;
  run({[&] {
         auto r = db::exec_shared(*pool, "SELECT pg_backend_pid() FROM pg_sleep($1::float8)",
                                  {0.5});
         first = r ? r->get<int>(0, 0) : -1;
       },
       [&] {
         offset_ms = 300;
         auto r = db::exec_shared(*pool, "SELECT pg_backend_pid()", {});
         later = r ? r->get<int>(0, 0) : -1;
       }});
  EXPECT_GT(first, 0);
  EXPECT_GT(later, 0);
  EXPECT_NE(later, first);
  EXPECT_GE(pool->stats().closed_expired, 1u);
  EXPECT_EQ(pool->stats().in_use, 0);
}

struct DeepBody {
  boost::json::value tree;
  boost::json::array list;
  json::Raw raw;
};
BOOST_DESCRIBE_STRUCT(DeepBody, (), (tree, list, raw))

// Parsing, copying, writing and freeing a tree each recurse per level: the
// deepest body the binder takes, in every member kind that keeps a tree,
// must fit a fiber's stack, and anything deeper must be refused there.
TEST(FiberStack, TheDeepestBodyTheBinderTakesFitsAFiber) {
  const size_t n = json::kMaxDepth - 1;  // the body's object is a level
  const std::string arrays = std::string(n, '[') + std::string(n, ']');
  std::string objects;
  for (size_t i = 0; i < n; ++i) objects += R"({"a":)";
  objects += "1" + std::string(n, '}');
  const std::string deepest =
      R"({"tree":)" + objects + R"(,"list":)" + arrays + R"(,"raw":)" + objects + "}";
  const std::string too_deep = R"({"list":[)" + arrays + "]}";
  std::string echoed, refused;
  bool bound = false;
  boost::asio::io_context io(1);
  bool ended = false;
  boost::asio::post(io, [&] {
    StartFiber(
        io.get_executor(), {},
        [&] {
          auto r = json::bind<DeepBody>(deepest);
          bound = r.has_value();
          if (r) echoed = json::encode(*r);
          auto no = json::bind<DeepBody>(too_deep);
          refused = no ? "bound" : no.error().message();
        },
        [&] { ended = true; });
  });
  io.run_for(60s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(bound);
  EXPECT_EQ(echoed, deepest);
  EXPECT_EQ(refused, "invalid character '[' exceeded max depth");
}

TEST(FiberBody, TheBodyIsReadBeforeTheFiberRuns) {
  Engine e;
  auto echo = [](Context& c) {
    auto body = c.body();
    if (!body) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    c.string(200, std::string(name) + " [" + std::string(*body) + "]");
  };
  e.POST("/echo", echo);
  e.POST("/small", BodyLimit(4), echo);
  ASSERT_TRUE(e.waits_on_db_only("POST", "/echo"));
  ASSERT_TRUE(e.waits_on_db_only("POST", "/small"));
  zorvik::testing::TestServer srv(e, {.io_threads = 1});
  const std::string io = "zorvik-http-io";

  struct Case {
    const char* name;
    std::vector<std::string> writes;
    int status;
    std::string body;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"with the head", {head + "Content-Length: 7\r\n\r\n{\"a\":1}"}, 200, io + " [{\"a\":1}]"},
      {"after the head", {head + "Content-Length: 7\r\n\r\n", "{\"a\"", ":1}"}, 200,
       io + " [{\"a\":1}]"},
      {"none", {head + "Content-Length: 0\r\n\r\n"}, 200, io + " []"},
      {"above the route's limit",
       {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"}, 413, ""},
      {"chunked", {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"}, 200,
       io + " [abc]"},
      {"larger than a socket read", {head + "Content-Length: 200000\r\n\r\n" + std::string(200000, 'b')},
       200, io + " [" + std::string(200000, 'b') + "]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    zorvik::testing::HttpClient client(srv.port());
    for (size_t i = 0; i < tc.writes.size(); ++i) {
      // Each piece arrives after the server has read the one before.
      if (i > 0) {
        ASSERT_TRUE(zorvik::testing::Eventually([&] { return client.server_read_all(); }));
      }
      ASSERT_TRUE(client.send_raw(tc.writes[i]));
    }
    auto res = client.read_response();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, tc.status);
    if (tc.status != 200) continue;
    EXPECT_EQ(res->body, tc.body);
    // The connection goes on after a body read ahead.
    auto next = client.post("/echo", "x");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, io + " [x]");
  }

  // The client waits for the go-ahead: the I/O thread gives it, and the
  // fiber runs once the body is here.
  zorvik::testing::HttpClient client(srv.port());
  ASSERT_TRUE(client.send_raw(head + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto go = client.read_response();
  ASSERT_TRUE(go);
  ASSERT_EQ(go->status, 100);
  ASSERT_TRUE(client.send_raw("abc"));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, io + " [abc]");
}

// Two hundred requests at once on fibers of two threads share the pool's
// 25 connections: the ones that find every connection taken wait for a
// returned one, and no connection beyond the 25 is opened.
TEST_F(FiberTest, ABurstOnFibersOpensNoConnectionBeyondMaxOpen) {
  auto pool = open(25);
  ASSERT_TRUE(pool);
  Engine e;
  e.GET("/q", [&](Context& c) {
    auto r = pool->exec("SELECT pg_sleep(0.01)");
    c.string(r ? 200 : 500, r ? "ok" : r.error().message());
  });
  ASSERT_TRUE(e.waits_on_db_only("GET", "/q"));
  zorvik::testing::TestServer srv(e, {.io_threads = 2});
  constexpr int kClients = 200;
  zorvik::testing::Burst burst(srv.port(), kClients);
  ASSERT_TRUE(burst.connected());
  const db::PoolStats before = pool->stats();
  EXPECT_EQ(burst.get("/q"), kClients);
  const db::PoolStats after = pool->stats();
  EXPECT_LE(after.open, 25);
  EXPECT_LE(after.opened - before.opened, uint64_t(25 - before.open));
}

}  // namespace
}  // namespace zorvik::http
