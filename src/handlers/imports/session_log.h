#pragma once
// The bookkeeping of an import session: item statuses, the migrated
// counter and the session's import log. Every write is best effort: a
// failed one is logged to the process log and never changes an answer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "handlers/imports/executor.h"
#include "handlers/imports/plan.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::handlers::imports {

inline constexpr std::string_view kPhaseAnalyze = "analyze";
inline constexpr std::string_view kPhaseExecute = "execute";
inline constexpr std::string_view kPhaseRemigrate = "remigrate";

// One line of the session's log; target may be empty.
void writeImportLog(db::Pool& db, uint64_t session_id, std::string_view level,
                    std::string_view phase, std::string_view target, std::string_view message);

// Status and error text of every item of the session with that type,
// source name and customer login; no match is no error.
void updateItemStatus(db::Pool& db, uint64_t session_id, std::string_view type,
                      std::string_view source_name, std::string_view customer_login,
                      std::string_view status, std::string_view error_message);

// The items a customer run reported as failed, by type and name.
using FailedItems = std::set<std::pair<std::string, std::string>, std::less<>>;

// The progress of one customer's run in one session: each report sets its
// item and writes a log line. An item reported "error" keeps that status
// (and its text) for the rest of the run, whatever the executor reports on
// it later, so a data copy that failed after the item was set up shows.
class SessionProgress {
 public:
  SessionProgress(std::shared_ptr<db::Pool> db, uint64_t session_id, std::string customer_login);

  // For Executor::OnProgress; valid while this object lives.
  ProgressCallback callback();
  void report(std::string_view type, std::string_view name, std::string_view status,
              std::string_view detail);
  FailedItems failed() const;

 private:
  std::shared_ptr<db::Pool> db_;
  uint64_t session_id_;
  std::string login_;
  mutable std::mutex mu_;
  FailedItems failed_;
};

// Marks the child items of the customer's sites done, except those the run
// reported as failed, and puts the run's warnings into the process log.
void updateCustomerChildItems(db::Pool& db, uint64_t session_id, std::string_view login,
                              const CustomerPlan& customer, const ExecuteResult& result,
                              const FailedItems& failed = {});

// migrated_count = the session's items in "done" now.
void updateMigratedCount(db::Pool& db, uint64_t session_id);

// The summary of a plan and the outcome of a run, as log lines.
void logPlanSummary(db::Pool& db, uint64_t session_id, std::string_view phase,
                    const ImportPlan* plan);
void logExecuteResult(db::Pool& db, uint64_t session_id, std::string_view phase,
                      const ExecuteResult& result);

}  // namespace zorvik::handlers::imports
