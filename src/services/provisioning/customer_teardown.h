#pragma once
// Removing a customer: first everything it owns on the managed servers,
// then, only when nothing was left behind there, every row of it in one
// transaction. The administrator's deletion job and the reseller's delete
// run the same steps.

#include <boost/describe.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "models/customers.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::services {

struct TeardownStep {
  std::string key;
  std::string label;
  std::string status = "pending";  // running, done, failed, error
  int64_t count = 0;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(TeardownStep, (), (key, label, status, count, error))

// The seven steps, pending, in their order: sites, databases,
// ftp_accounts, cron_jobs, dns_zones, mailboxes, records.
std::vector<TeardownStep> TeardownSteps();

// What remained on the servers; its text is "Kunde nicht vollständig
// entfernt: " and the leftovers.
inline constexpr ErrorValue ErrTeardownIncomplete{"Kunde nicht vollständig entfernt",
                                                  ErrorKind::kConflict};

// Called with each step as it changes.
using StepReport = std::function<void(const TeardownStep&)>;

// Runs the steps. A step whose objects could not all be removed ends
// "failed" and names them; then the records stay (step "records" is left
// "pending") so that a rerun can retry, and the result is an error with
// the leftovers. Without a resolver the six server steps stay "pending".
Status TeardownCustomer(const CallContext& ctx, db::Pool& db, const agent::Resolver* resolver,
                        const models::Customer& customer, const StepReport& report);

// The rows of the customer, its subscriptions and its login, in one
// transaction.
Status DeleteCustomerRecords(db::Pool& db, const models::Customer& customer);

}  // namespace zorvik::services
