#pragma once
// Statements made to fail on purpose: a test names a fragment of a
// statement's text and the error it gets, and every statement that
// contains the fragment fails with it, unsent, until the rule is cleared.
//
//   database().faults().fail("FROM subscriptions", testing::ConnectionLost());
//   … the route under test …
//   database().faults().clear();
//
// Every TestDatabase's pool asks its faults (db::PoolOptions::fault);
// FaultyExecutor does the same for code that takes any Executor.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/conn.h"

namespace zorvik::testing {

class StatementFaults : public std::enable_shared_from_this<StatementFaults> {
 public:
  // From now on, statements containing fragment fail with e: all of them,
  // or the next `times` only.
  void fail(std::string fragment, Error e, int times = -1);
  // Runs before, once, ahead of the next statement containing fragment,
  // which is then sent: a test breaks the connection under it for real.
  void before(std::string fragment, std::function<void()> before);
  void clear();
  // Statements failed since the last clear().
  int failed() const;
  // From now on until clear(), the statements asked about while a request
  // runs (a log request id is set: workers have none), in order, failed
  // ones included; those a request fails at once without asking (after its
  // first lost connection) are not among them.
  void watch_requests();
  std::vector<std::string> request_statements() const;
  // The error for this statement, if a rule names it.
  std::optional<Error> check(std::string_view sql);
  // For db::PoolOptions::fault; holds these faults.
  std::function<std::optional<Error>(std::string_view)> hook();

 private:
  struct Rule {
    std::string fragment;
    Error error;
    int left;  // < 0: without end
    std::function<void()> before = nullptr;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::atomic<bool> any_{false};
  int failed_ = 0;
  bool watching_ = false;
  std::vector<std::string> seen_;
};

// What the data layer gives for a server that cannot be reached.
Error ConnectionLost();
// A statement the server refused with this SQLSTATE.
Error ServerError(std::string_view sqlstate = "XX000");

// An executor that passes statements on to another, failing those that
// the faults name.
class FaultyExecutor final : public db::Executor {
 public:
  FaultyExecutor(db::Executor& to, StatementFaults& faults) : to_(to), faults_(faults) {}

 protected:
  Result<db::Rows> do_exec(std::string_view sql, std::span<const db::Param> params) override;
  Status do_exec_script(std::string_view sql) override;
  Result<db::Rows> do_exec_once(std::string_view sql) override;
  Status do_stream(std::string_view sql, std::span<const db::Param> params,
                   const db::RowSink& each) override;

 private:
  db::Executor& to_;
  StatementFaults& faults_;
};

}  // namespace zorvik::testing
