// Streamed statements: every row in order through the callback, one
// statement whatever their number; a failure midway, a callback that
// stops, or a stopped context ends the statement on the server, and the
// connection serves the next statement as usual.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "db/context.h"
#include "db/pool.h"
#include "support/pg.h"
#include "support/running_statements.h"

namespace zorvik::db {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::DbTest;

class Stream : public DbTest {
 protected:
  int64_t running(std::string_view marker) { return testing::RunningStatements(pool(), marker); }
  // The connection still answers, outside any transaction.
  static void expect_usable(Lease& lease) {
    auto next = lease.exec("SELECT 41 + 1");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->get<int64_t>(0, 0), 42);
    EXPECT_TRUE(lease->reusable());
  }
};

constexpr Sql kNumbers =
    "SELECT g, 'row ' || g AS label FROM generate_series(1, $1::int) g ORDER BY g";

TEST_F(Stream, EveryRowArrivesInOrderThroughEachExecutor) {
  auto unprepared_options = zorvik::testing::TestDatabase::pool_options();
  unprepared_options.statement_cache = 0;
  auto unprepared = Pool::open(database().dsn(), unprepared_options);
  ASSERT_TRUE(unprepared) << unprepared.error().message();
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  std::stop_source live;
  const CallContext ctx{std::nullopt, live.get_token()};
  struct Case {
    std::string name;
    std::function<Status(const RowSink&)> run;
  };
  const Case cases[] = {
      {"pool", [&](const RowSink& each) { return pool().stream(kNumbers, {5000}, each); }},
      {"lease", [&](const RowSink& each) { return lease->stream(kNumbers, {5000}, each); }},
      {"transaction",
       [&](const RowSink& each) {
         return pool().transaction([&](Tx& tx) { return tx.stream(kNumbers, {5000}, each); });
       }},
      {"context",
       [&](const RowSink& each) {
         return WithContext(pool(), ctx).stream(kNumbers, {5000}, each);
       }},
      {"unprepared",
       [&](const RowSink& each) { return (*unprepared)->stream(kNumbers, {5000}, each); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t next = 1;
    int largest = 0;
    auto st = c.run([&](const Rows& rows, int row) -> Status {
      largest = std::max(largest, rows.size());
      EXPECT_EQ(rows.get<int64_t>(row, 0), next);
      EXPECT_EQ(rows.try_get<std::string>(row, "label").value_or(""),
                "row " + std::to_string(next));
      ++next;
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(next, 5001);
    // A row at a time, never the result.
    EXPECT_EQ(largest, 1);
  }
  expect_usable(*lease);
  // None at all: no call, no error.
  int calls = 0;
  auto none = lease->stream(kNumbers, {0}, [&](const Rows&, int) -> Status {
    ++calls;
    return {};
  });
  EXPECT_TRUE(none) << none.error().message();
  EXPECT_EQ(calls, 0);
}

TEST_F(Stream, AFailureMidwayIsTheAnswerAndTheConnectionStaysUsable) {
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  int64_t handed = 0;
  auto st = lease->stream("SELECT 1 / (3000 - g) FROM generate_series(1, 5000) g", {},
                          [&](const Rows&, int) -> Status {
                            ++handed;
                            return {};
                          });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqlstate(), "22012");
  EXPECT_EQ(handed, 2999);
  expect_usable(*lease);
  // A statement that fails at once is refused as exec refuses it.
  st = lease->stream("SELECT nothing_here FROM generate_series(1, 3) g", {},
                     [](const Rows&, int) -> Status { return {}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqlstate(), "42703");
  expect_usable(*lease);
}

// The statement would run for minutes: the callback's error, or the
// context's stop, ends it on the server at once.
TEST_F(Stream, ACallbackThatStopsOrAStoppedContextEndsTheStatement) {
  constexpr Sql kEndless = "SELECT generate_series(1, 2000000000), 'stream-endless'";
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  int handed = 0;
  const auto began = std::chrono::steady_clock::now();
  auto st = lease->stream(kEndless, {}, [&](const Rows&, int) -> Status {
    if (++handed == 10) return fail("enough rows");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough rows");
  EXPECT_EQ(handed, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(running("'stream-endless'"), 0);
  expect_usable(*lease);

  std::stop_source stop;
  const CallContext ctx{std::nullopt, stop.get_token()};
  handed = 0;
  st = WithContext(*lease, ctx).stream(kEndless, {}, [&](const Rows&, int) -> Status {
    if (++handed == 10) stop.request_stop();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sqlstate(), "57014");
  EXPECT_TRUE(st.error().message().starts_with("context canceled: ")) << st.error().message();
  EXPECT_GE(handed, 10);
  EXPECT_EQ(running("'stream-endless'"), 0);
  expect_usable(*lease);
}

// A result whose shape changed since the statement was prepared is
// prepared afresh before its first row, as exec does.
TEST_F(Stream, AStalePreparedStatementIsPreparedAgain) {
  auto lease = pool().acquire();
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(
      lease->exec_script("CREATE TABLE stream_shape (a int); INSERT INTO stream_shape VALUES (1)"));
  auto columns = [&]() -> int {
    int n = -1;
    auto st = lease->stream("SELECT * FROM stream_shape", {}, [&](const Rows& rows, int) -> Status {
      n = rows.columns();
      return {};
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  };
  EXPECT_EQ(columns(), 1);
  ASSERT_TRUE(lease->exec_script("ALTER TABLE stream_shape ADD COLUMN b int"));
  EXPECT_EQ(columns(), 2);
  expect_usable(*lease);
}

}  // namespace
}  // namespace zorvik::db
