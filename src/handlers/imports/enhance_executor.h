#pragma once
// The one-shot execution of an Enhance plan: logins, customers, one
// subscription per customer, and each site through the common executor's
// site step with the Enhance rules: its own user names (first label, system
// names refused, a number appended when taken), a row of another customer
// failing the site, fresh passwords for every account, and, in place of
// copied data, the rsync line an operator runs by hand per site.

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/imports/enhance_plan.h"
#include "handlers/imports/executor.h"
#include "json/json.h"

namespace zorvik::handlers::imports::enhance {

struct ExecuteResult {
  int64_t customers_created = 0;
  int64_t sites_created = 0;
  int64_t domains_created = 0;
  int64_t databases_created = 0;
  int64_t mailboxes_created = 0;
  int64_t forwarders_created = 0;
  int64_t ftp_accounts_created = 0;
  int64_t cron_jobs_created = 0;
  int64_t password_resets_sent = 0;
  std::optional<std::vector<std::string>> warnings;  // null when none
  std::vector<std::string> web_file_commands;
};
BOOST_DESCRIBE_STRUCT(ExecuteResult, (),
                      (customers_created, sites_created, domains_created, databases_created,
                       mailboxes_created, forwarders_created, ftp_accounts_created,
                       cron_jobs_created, password_resets_sent, warnings, web_file_commands))
constexpr json::Field kExecuteResultFields[] = {{"web_file_commands", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const ExecuteResult*) {
  return kExecuteResultFields;
}

// The Linux user name of a domain: its first label, a-z and 0-9 only
// (upper case folded), at most 16; "import" and a number below 10000 when
// nothing is left.
std::string sanitizeUsername(std::string_view domain);
// Names the system or the panel's services own ("root", "www", "mail" …).
bool isReservedUsername(std::string_view name);

class Executor {
 public:
  // The common executor the sites go through, with its notification flag;
  // its profile becomes the Enhance one.
  explicit Executor(std::shared_ptr<db::Pool> db, imports::Executor core);

  // Never fails; every problem is a warning of the result.
  ExecuteResult Execute(const CallContext& ctx, const ImportPlan& plan);

  // Into the common result, which Execute turns into this executor's.
  Status executeCustomer(const CallContext& ctx, const CustomerPlan& plan,
                         imports::ExecuteResult& result);
  Status executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                     uint64_t subscription_id, imports::ExecuteResult& result);

 private:
  std::shared_ptr<db::Pool> db_;
  imports::Executor core_;
};

}  // namespace zorvik::handlers::imports::enhance
