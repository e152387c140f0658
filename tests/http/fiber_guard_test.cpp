// The guard against blocking calls on I/O threads, the lock that fibers
// and threads share, and the log of stretches that hold an I/O thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/call_context.h"
#include "base/io_wait.h"
#include "base/no_block.h"
#include "crypto/password.h"
#include "http/engine.h"
#include "http/fiber.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::http_request;
using zorvik::testing::TestServer;

// A thread holds the lock: a fiber asking for it waits in the loop, which
// meanwhile runs another fiber; then the fiber holds it across a wait and
// the thread asking again waits on its condition variable.
TEST(FiberMutex, AFiberAndAThreadGetItInTurn) {
  iowait::Mutex mu;
  std::mutex steps_mu;
  std::vector<std::string> steps;
  auto note = [&](std::string s) {
    std::lock_guard lk(steps_mu);
    steps.push_back(std::move(s));
  };
  std::promise<void> thread_holds, other_ran, fiber_holds;
  std::atomic<bool> thread_asks{false};

  std::thread t([&] {
    mu.lock();
    note("thread has it");
    thread_holds.set_value();
    other_ran.get_future().wait();
    mu.unlock();
    fiber_holds.get_future().wait();
    EXPECT_FALSE(mu.try_lock());
    thread_asks = true;
    mu.lock();
    note("thread has it again");
    mu.unlock();
  });
  thread_holds.get_future().wait();

  boost::asio::io_context io(1);
  boost::asio::post(io, [&] {
    StartFiber(io.get_executor(), {},
               [&] {
                 mu.lock();
                 note("fiber has it");
                 fiber_holds.set_value();
                 // Held across waits of the fiber, until the thread waits too.
                 while (!thread_asks) iowait::current()->sleep_for(1ms);
                 iowait::current()->sleep_for(20ms);
                 note("fiber lets go");
                 mu.unlock();
               },
               [] {});
    StartFiber(io.get_executor(), {},
               [&] {
                 note("other fiber runs");
                 other_ran.set_value();
               },
               [] {});
  });
  io.run_for(20s);
  t.join();
  EXPECT_EQ(steps, (std::vector<std::string>{"thread has it", "other fiber runs", "fiber has it",
                                             "fiber lets go", "thread has it again"}));
}

// Shared holders share; an exclusive waiter is not passed by later readers.
TEST(FiberMutex, ReadersShareAndAQueuedWriterGoesFirst) {
  iowait::Mutex mu;
  ASSERT_TRUE(mu.try_lock_shared());
  ASSERT_TRUE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  std::promise<void> writer_in;
  std::thread writer([&] {
    std::unique_lock lk(mu);
    writer_in.set_value();
  });
  // Once the writer queues, a new reader waits behind it.
  EXPECT_TRUE(zorvik::testing::Eventually([&] {
    if (!mu.try_lock_shared()) return true;
    mu.unlock_shared();
    return false;
  }));
  mu.unlock_shared();
  mu.unlock_shared();
  writer_in.get_future().wait();
  writer.join();
  std::shared_lock again(mu);
  EXPECT_TRUE(again.owns_lock());
}

TEST(NoBlock, MarksNestAndEndWithTheirScope) {
  EXPECT_EQ(noblock::current(), nullptr);
  noblock::Mark loop("loop", nullptr), route("GET /x", nullptr);
  {
    noblock::Scope a(loop);
    EXPECT_EQ(noblock::current(), &loop);
    {
      noblock::Scope b(route);
      EXPECT_EQ(noblock::current(), &route);
    }
    EXPECT_EQ(noblock::current(), &loop);
  }
  EXPECT_EQ(noblock::current(), nullptr);
  noblock::AssertMayBlock("anything");  // unmarked: fine
}

// Blocking calls on a route the server runs on its I/O thread, by how the
// route is marked; the same handler on the handler pool is fine.
struct BlockingRoute {
  const char* name;
  Status (Engine::*mark)(std::string_view, std::string_view);
  void (*call)();
  const char* what;
};

void hash() { (void)crypto::HashPassword("secret", 4); }
const std::string& a_hash() {
  static const std::string h = crypto::HashPassword("secret", 4).value();
  return h;
}
void verify() { (void)crypto::VerifyPassword(a_hash(), "secret"); }
void wait_ctx() { (void)CallContext::with_timeout(1s).wait_for(1ms); }
void lock_off_fiber() {
  iowait::Mutex mu;
  std::unique_lock lk(mu);
}

const BlockingRoute kBlockingRoutes[] = {
    {"bcrypt hash on a fiber", &Engine::waits_on_db_only, &hash, "bcrypt"},
    {"bcrypt verify on a fiber", &Engine::waits_on_db_only, &verify, "bcrypt"},
    {"context wait on a fiber", &Engine::waits_on_db_only, &wait_ctx, "CallContext::wait_for"},
    {"bcrypt on the I/O thread", &Engine::never_blocks, &hash, "bcrypt"},
    {"lock on the I/O thread", &Engine::never_blocks, &lock_off_fiber, "iowait::Mutex"},
};

Status serve_once(const BlockingRoute& r, std::string& body) {
  Engine e;
  e.GET("/blocks", [&r](Context& c) {
    r.call();
    c.string(200, "done");
  });
  e.GET("/pooled", [&r](Context& c) {
    r.call();
    c.string(200, "done");
  });
  if (auto st = (e.*r.mark)("GET", "/blocks"); !st) return st;
  TestServer srv(e);
  auto pooled = http_request(srv.port(), {.target = "/pooled"});
  if (!pooled) return fail(pooled.error());
  if (pooled->body != "done") return fail("pooled: " + pooled->body);
  for (int i = 0; i < 2; ++i) {
    auto res = http_request(srv.port(), {.target = "/blocks"});
    if (!res) return fail(res.error());
    body = res->body;
  }
  return {};
}

#ifndef NDEBUG
TEST(FiberGuardDeathTest, ABlockingCallOnAnIOThreadStopsTheCheckBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  (void)a_hash();  // made here, off the server's threads
  for (const auto& r : kBlockingRoutes) {
    SCOPED_TRACE(r.name);
    std::string body;
    EXPECT_DEATH((void)serve_once(r, body),
                 std::string("blocking call \\(") + r.what + "\\) .*: GET /blocks");
  }
}
#else
// Builds without assertions answer and log the route's first hit only.
TEST(FiberGuard, ABlockingCallOnAnIOThreadIsLoggedOncePerRoute) {
  for (const auto& r : kBlockingRoutes) {
    SCOPED_TRACE(r.name);
    zorvik::testing::LogCapture logs;
    std::string body;
    ASSERT_TRUE(serve_once(r, body));
    EXPECT_EQ(body, "done");
    auto hits = logs.with_msg("blocking call on an I/O thread");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("route").as_string(), "GET /blocks");
    EXPECT_EQ(hits[0].at("call").as_string(), r.what);
  }
}
#endif

// A route that holds its I/O thread beyond 20 ms is logged with its
// duration, inline or on a fiber; a shorter one is not.
TEST(Server, StretchesThatHoldAnIOThreadAreLogged) {
  zorvik::testing::ManualClock clock;
  Engine e;
  auto takes = [&](Context& c) {
    clock.advance(std::chrono::milliseconds(std::stoi(std::string(c.param("ms")))));
    c.string(200, "ok");
  };
  e.GET("/inline/:ms", takes);
  e.GET("/fiber/:ms", takes);
  ASSERT_TRUE(e.never_blocks("GET", "/inline/:ms"));
  ASSERT_TRUE(e.waits_on_db_only("GET", "/fiber/:ms"));
  zorvik::testing::LogCapture logs;
  TestServer srv(e, {.clock = clock.fn()});
  for (const char* t : {"/inline/20", "/fiber/5", "/inline/35", "/fiber/45"})
    ASSERT_EQ(http_request(srv.port(), {.target = t})->body, "ok") << t;
  auto held = logs.with_msg("http: I/O thread held");
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].at("route").as_string(), "GET /inline/:ms");
  EXPECT_EQ(held[0].at("duration_ms").as_int64(), 35);
  EXPECT_EQ(held[1].at("route").as_string(), "GET /fiber/:ms");
  EXPECT_EQ(held[1].at("duration_ms").as_int64(), 45);
}

}  // namespace
}  // namespace zorvik::http
