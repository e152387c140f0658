#pragma once
// The executor of an Enhance plan: logins, customers, one subscription per
// customer, sites with their databases, mailboxes, forwarders, FTP accounts
// and cron jobs. It copies no data; each site with web files gets the rsync
// line an operator runs by hand. Every name is looked up before the agent
// hears of it: a row of another customer fails the item, a Linux user name
// that is taken or belongs to the system gets a number appended.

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
#include "handlers/imports/enhance_plan.h"
#include "json/json.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Client;
}
namespace zorvik::services {
struct Mailer;
}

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

  void warn(std::string line) { append(warnings, std::move(line)); }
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
  Executor(std::shared_ptr<db::Pool> db, std::shared_ptr<const agent::Client> agent,
           std::shared_ptr<const services::Mailer> mailer, std::string panel_base_url);

  bool SendNotifications = false;

  // Never fails; every problem is a warning of the result.
  ExecuteResult Execute(const CallContext& ctx, const ImportPlan& plan);

  Status executeCustomer(const CallContext& ctx, const CustomerPlan& plan, ExecuteResult& result);
  Status executeSite(const CallContext& ctx, const SitePlan& plan, uint64_t customer_id,
                     uint64_t subscription_id, ExecuteResult& result);
  Status executeDatabase(const CallContext& ctx, const DatabasePlan& plan, uint64_t customer_id,
                         ExecuteResult& result);
  Status executeMailbox(const CallContext& ctx, const MailboxPlan& plan, uint64_t customer_id,
                        ExecuteResult& result);
  Status executeForwarder(const CallContext& ctx, const ForwarderPlan& plan, uint64_t customer_id,
                          ExecuteResult& result);
  Status executeFTP(const CallContext& ctx, const FTPPlan& plan, uint64_t customer_id,
                    std::string_view user_name, ExecuteResult& result);
  Status executeCronJob(const CallContext& ctx, const CronJobPlan& plan, uint64_t site_id,
                        uint64_t customer_id, std::string_view user_name, ExecuteResult& result);
  void sendPasswordResetMail(const CallContext& ctx, std::string_view address,
                             ExecuteResult& result);

 private:
  // A user name no site row and no system account holds, from wanted.
  Result<std::string> freeUsername(const std::string& wanted);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<const agent::Client> agent_;
  std::shared_ptr<const services::Mailer> mailer_;
  std::string panel_base_url_;
};

}  // namespace zorvik::handlers::imports::enhance
