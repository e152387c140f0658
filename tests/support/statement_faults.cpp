/*
 * Keeps a list of rules, each tied to a text fragment, and asks them about a statement before it
 * is sent. check() takes the decision for both ways in: the hook() given to a pool and the four
 * overrides of FaultyExecutor. It answers with an error to return in place of running the
 * statement, or with nothing, and the statement goes on. One mutex guards the rules, the count and
 * the recorded texts.
 */
#include "support/statement_faults.h"

#include <algorithm>
#include <utility>

#include "db/failure.h"
#include "log/log.h"

namespace zorvik::testing {

void StatementFaults::fail(std::string fragment, Error e, int times) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(fragment), std::move(e), times});
  any_ = true;
}

void StatementFaults::before(std::string fragment, std::function<void()> before) {
  std::lock_guard lock(mu_);
  // One use only: check() brings the 1 down to 0 and the rule then matches nothing.
  rules_.push_back({std::move(fragment), Error(), 1, std::move(before)});
  any_ = true;
}

void StatementFaults::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
  failed_ = 0;
  watching_ = false;
  seen_.clear();
  any_ = false;
}

void StatementFaults::watch_requests() {
  std::lock_guard lock(mu_);
  watching_ = true;
  any_ = true;
}

std::vector<std::string> StatementFaults::request_statements() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int StatementFaults::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

std::optional<Error> StatementFaults::check(std::string_view sql) {
  // Skips the lock while nothing is set. The flag is only a hint, so relaxed order will do; the
  // rules are read under mu_.
  if (!any_.load(std::memory_order_relaxed)) return std::nullopt;
  std::function<void()> run;
  {
    std::lock_guard lock(mu_);
    if (watching_ && !log::current_request_id().empty()) seen_.emplace_back(sql);
    for (auto& r : rules_) {
      if (r.left == 0 || sql.find(r.fragment) == std::string_view::npos) continue;
      // With times = 2, left goes 2, 1, 0 and the third match falls through to later rules; -1 is
      // never lowered.
      if (r.left > 0) --r.left;
      if (r.before) {
        run = std::move(r.before);
        // The first live match decides, so a later rule that would fail this statement is not
        // consulted.
        break;
      }
      ++failed_;
      return r.error;
    }
  }
  // Outside the lock: the action runs statements of its own.
  if (run) run();
  return std::nullopt;
}

std::function<std::optional<Error>(std::string_view)> StatementFaults::hook() {
  // The shared pointer keeps the rules alive as long as the hook. The object must already be owned
  // by a shared_ptr, or shared_from_this() throws.
  return [self = shared_from_this()](std::string_view sql) { return self->check(sql); };
}

Error ConnectionLost() { return Error::of(db::kErrUnavailable); }

Error ServerError(std::string_view sqlstate) {
  return Error::sql("ERROR: injected failure (SQLSTATE " + std::string(sqlstate) + ")",
                    std::string(sqlstate));
}

Result<db::Rows> FaultyExecutor::do_exec(std::string_view sql, std::span<const db::Param> params) {
  if (auto e = faults_.check(sql)) return zorvik::fail(*std::move(e));
  return forward(to_, sql, params);
}

Status FaultyExecutor::do_exec_script(std::string_view sql) {
  if (auto e = faults_.check(sql)) return zorvik::fail(*std::move(e));
  return forward_script(to_, sql);
}

Result<db::Rows> FaultyExecutor::do_exec_once(std::string_view sql) {
  if (auto e = faults_.check(sql)) return zorvik::fail(*std::move(e));
  return forward_once(to_, sql);
}

Status FaultyExecutor::do_stream(std::string_view sql, std::span<const db::Param> params,
                                 const db::RowSink& each) {
  if (auto e = faults_.check(sql)) return zorvik::fail(*std::move(e));
  return forward_stream(to_, sql, params, each);
}

}  // namespace zorvik::testing
