// Transactions and savepoints against a real server.

#include <gtest/gtest.h>

#include <thread>

#include "db/pool.h"
#include "support/pg.h"

namespace zorvik::db {
namespace {

using zorvik::testing::DbTest;

// SetUp() gives each test an empty table t whose UNIQUE column lets it provoke SQLSTATE 23505 by
// inserting a value twice. values() then shows what was really committed.
class TxTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // Dropping first makes the setup work whether or not an earlier test left t behind with its
    // rows.
    ASSERT_TRUE(pool().exec_script("DROP TABLE IF EXISTS t; CREATE TABLE t (v text UNIQUE)"));
  }
  std::vector<std::string> values() {
    // Runs through the pool and not through a test's Tx, so it sees committed rows only. ORDER BY
    // makes the expected lists independent of insertion order. A failed query yields an empty
    // list, as an empty table does.
    auto r = pool().exec("SELECT v FROM t ORDER BY v");
    std::vector<std::string> out;
    if (r)
      for (Row row : *r) out.push_back(row.get<std::string>(0));
    return out;
  }
  using V = std::vector<std::string>;
};

TEST_F(TxTest, CommitsWhenTheBodySucceeds) {
  int pid_first = 0;
  Status s = pool().transaction([&](Tx& tx) -> Status {
    auto pid = tx.exec("SELECT pg_backend_pid()");
    if (!pid) return fail(pid.error());
    // The server process id identifies the connection: the same id from a later query means the
    // same session.
    pid_first = pid->get<int>(0, 0);
    if (auto r = tx.exec("INSERT INTO t VALUES ($1)", {"a"}); !r) return fail(r.error());
    // One connection for the whole transaction.
    auto again = tx.exec("SELECT pg_backend_pid()");
    if (!again || again->get<int>(0, 0) != pid_first) return fail("connection changed");
    if (pool().stats().in_use != 1) return fail("expected one leased connection");
    // Not visible outside before COMMIT (from another thread: this one may
    // not take a second connection while it holds the transaction).
    int64_t seen = -1;
    // The join comes before seen is read, so the two threads never touch it at once. If the
    // outside query fails, seen stays -1 and the check below fails as well.
    std::thread([&] {
      auto outside = pool().exec("SELECT count(*) FROM t");
      if (outside) seen = outside->get<int64_t>(0, 0);
    }).join();
    if (seen != 0) return fail("visible before commit");
    return {};
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(values(), V{"a"});
  EXPECT_EQ(pool().stats().in_use, 0);
}

TEST_F(TxTest, RollsBackAndPassesTheErrorOn) {
  Status s = pool().transaction([&](Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t VALUES ($1)", {"a"}); !r) return fail(r.error());
    // No statement failed here, so the made-up SQLSTATE can reach the caller only if transaction()
    // passes the body's own error on unchanged.
    return fail(Error::sql("validate: name taken", "X0001"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "validate: name taken");
  EXPECT_EQ(s.error().sqlstate(), "X0001");
  EXPECT_EQ(values(), V{});

  // A failed statement whose error is returned: rolled back, SQLSTATE kept.
  ASSERT_TRUE(pool().exec("INSERT INTO t VALUES ('x')"));
  s = pool().transaction([&](Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t VALUES ($1)", {"b"}); !r) return fail(r.error());
    // 'x' was committed before the transaction, so this insert fails after 'b' was accepted. The
    // final list {"x"} shows that 'b' went with the rollback.
    if (auto r = tx.exec("INSERT INTO t VALUES ($1)", {"x"}); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sqlstate(), "23505");
  EXPECT_EQ(values(), V{"x"});
  EXPECT_EQ(pool().stats().closed_broken, 0u);
}

TEST_F(TxTest, BodyValueIsReturned) {
  // The body's return type becomes that of transaction(), so a value and an error travel the same
  // way. Two rows are inserted, hence affected() is 2.
  Result<int64_t> n = pool().transaction([&](Tx& tx) -> Result<int64_t> {
    auto r = tx.exec("INSERT INTO t VALUES ('a'), ('b') RETURNING v");
    if (!r) return fail(r.error());
    return r->affected();
  });
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(values(), (V{"a", "b"}));
}

TEST_F(TxTest, IgnoredStatementErrorFailsTheCommit) {
  Status s = pool().transaction([&](Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO t VALUES ('a')");
    (void)tx.exec("SELECT 1/0");  // ignored by mistake
    // The body reports success although the division by zero has aborted the transaction.
    // PostgreSQL answers COMMIT in that state with a rollback and no error, so the failure has to
    // be detected and reported as 25P02. The valid insert of 'a' is lost too.
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sqlstate(), "25P02");
  EXPECT_EQ(s.error().message(), "commit: transaction rolled back after an earlier error");
  EXPECT_EQ(values(), V{});
  EXPECT_EQ(pool().stats().closed_broken, 0u) << "the connection was cleaned up and kept";
}

TEST_F(TxTest, CommitReportsDeferredConstraintErrors) {
  ASSERT_TRUE(pool().exec_script(
      "DROP TABLE IF EXISTS d;"
      "CREATE TABLE d (v int, CONSTRAINT d_v_key UNIQUE (v) DEFERRABLE INITIALLY DEFERRED)"));
  Status s = pool().transaction([&](Tx& tx) -> Status {
    // The deferred constraint accepts both rows here and is checked at COMMIT, so the body
    // succeeds and the error can come only from the commit.
    if (auto r = tx.exec("INSERT INTO d VALUES (1), (1)"); !r) return fail(r.error());
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "ERROR: duplicate key value violates unique constraint \"d_v_key\" (SQLSTATE 23505)");
}

TEST_F(TxTest, UnfinishedTxRollsBackWhenItEnds) {
  {
    // Leaving the block destroys tx without a commit, which must both undo the insert and give the
    // connection back.
    auto tx = pool().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('a')"));
  }
  EXPECT_EQ(values(), V{});
  EXPECT_EQ(pool().stats().in_use, 0);

  auto tx = pool().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('b')"));
  ASSERT_TRUE(tx->commit());
  EXPECT_FALSE(tx->open());
  EXPECT_EQ(pool().stats().in_use, 0) << "the connection goes back at commit";
  // The object outlives its transaction: after commit() it holds no connection, so further
  // statements and a second commit() are refused with an error.
  auto late = tx->exec("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "transaction already finished");
  EXPECT_FALSE(tx->commit());
  EXPECT_EQ(values(), V{"b"});
}

TEST_F(TxTest, SavepointsUndoOnlyTheirPart) {
  Status s = pool().transaction([&](Tx& tx) -> Status {
    if (auto r = tx.exec("INSERT INTO t VALUES ('outer')"); !r) return fail(r.error());
    // Fails after a write: only the savepoint's write goes.
    Status inner = tx.transaction([&](Tx& sp) -> Status {
      if (auto r = sp.exec("INSERT INTO t VALUES ('inner-lost')"); !r) return fail(r.error());
      // Repeats the outer transaction's row to raise 23505 after 'inner-lost' was written, so
      // there is something for the savepoint to undo.
      if (auto r = sp.exec("INSERT INTO t VALUES ('outer')"); !r) return fail(r.error());
      return {};
    });
    // Success is tested first because error() may be read only from a failed Status.
    if (inner || inner.error().sqlstate() != "23505") return fail("expected the duplicate");
    // The outer transaction goes on after the failed savepoint.
    Status kept = tx.transaction([&](Tx& sp) -> Status {
      if (auto r = sp.exec("INSERT INTO t VALUES ('inner-kept')"); !r) return fail(r.error());
      // A savepoint within a savepoint: both end successfully, so 'deepest' and 'inner-kept'
      // become part of the outer transaction and are committed with it.
      return sp.transaction([&](Tx& deeper) -> Status {
        if (auto r = deeper.exec("INSERT INTO t VALUES ('deepest')"); !r) return fail(r.error());
        return {};
      });
    });
    if (!kept) return fail(kept.error());
    return {};
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(values(), (V{"deepest", "inner-kept", "outer"}));
}

TEST_F(TxTest, SavepointObjectRollsBackWhenItEnds) {
  auto tx = pool().begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('a')"));
  {
    // Ends with its block and without commit(), so 'b' is undone while 'a', written before the
    // savepoint, stays.
    auto sp = tx->savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->exec("INSERT INTO t VALUES ('b')"));
  }
  {
    auto sp = tx->savepoint();
    ASSERT_TRUE(sp);
    (void)sp->exec("SELECT 1/0");
    // Commit of a failed savepoint: rolled back to it, the outer one lives.
    auto c = sp->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().sqlstate(), "25P02");
  }
  // This insert would fail with 25P02 if the failed savepoint had left the outer transaction
  // aborted.
  ASSERT_TRUE(tx->exec("INSERT INTO t VALUES ('c')"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(values(), (V{"a", "c"}));
}

TEST_F(TxTest, Options) {
  Status s = pool().transaction(
      [&](Tx& tx) -> Status {
        auto level = tx.exec("SHOW transaction_isolation");
        if (!level) return fail(level.error());
        if (level->get<std::string>(0, 0) != "serializable")
          return fail("isolation " + level->get<std::string>(0, 0));
        // SHOW is allowed in a read-only transaction, but this write has to fail. Its error is
        // returned from the body so that 25006 can be checked outside. A wrong isolation level
        // returns another error and fails that same check.
        auto write = tx.exec("INSERT INTO t VALUES ('a')");
        if (write) return fail("wrote in a read-only transaction");
        return fail(write.error());
      },
      {.isolation = Isolation::serializable, .read_only = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sqlstate(), "25006") << s.error().message();
  EXPECT_EQ(values(), V{});
}

}  // namespace
}  // namespace zorvik::db
