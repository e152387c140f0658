/*
 * Creates, syncs and removes a subscription's master FTP account through the agent of its server.
 * The username and home follow from the subscription id, while the password is random and leaves
 * only through the result of ProvisionMasterFTP. That call needs an agent; sync and teardown
 * succeed without one and do nothing.
 */
#include "services/provisioning/master_ftp.h"

#include <chrono>

#include "agent/ftp_endpoints.h"
#include "base/text.h"
#include "crypto/random.h"
#include "db/record.h"
#include "log/log.h"
#include "models/servers.h"
#include "models/sites.h"

namespace zorvik::services {

using namespace std::chrono_literals;

std::string MasterFTPUsername(uint64_t subscription_id) {
  return "sub" + std::to_string(subscription_id);
}

// At least one digit must follow the prefix, whose case is ignored: "SUB7" and "sub007" pass,
// "sub" and "sub7a" do not.
bool IsMasterFTPUsername(std::string_view username) {
  if (username.size() <= 3 || text::to_lower_ascii(username.substr(0, 3)) != "sub") return false;
  return username.substr(3).find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> generateMasterFTPPassword() {
  // Held in the result from the start: GCC 12 sees a read past a local
  // string in its move into one (-Warray-bounds).
  Result<std::string> p = crypto::RandomHex(16);
  // 16 random bytes make 32 hex digits; another length is treated as a failure.
  if (p->size() != 32) return fail("random source failed");
  return p;
}

Result<std::string> ProvisionMasterFTP(const CallContext& ctx, db::Executor& db,
                                       const agent::Client* agent, models::Subscription* sub) {
  if (!sub || !agent) return fail("master-ftp: missing inputs");
  const std::string id = std::to_string(sub->id);
  const std::string username = MasterFTPUsername(sub->id);
  const std::string home = "/var/www/subscriptions/" + id;
  auto password = generateMasterFTPPassword();
  if (!password) return fail(password.error().wrap("master-ftp: gen password"));
  // The agent goes first, so a failed setup leaves the row and sub unchanged.
  if (auto st = agent::SetupMasterFTP(*agent, ctx.limited(30s), sub->id,
                                      {.username = username, .password = *password});
      !st)
    return fail(st.error().wrap("agent setup master-ftp"));
  using S = models::Subscription;
  // Only logged, because the account already exists and an error here would lose its password.
  if (auto st = db::update_id<S>(db, sub->id,
                                 {{&S::master_ftp_username, username}, {&S::master_ftp_home, home}});
      !st)
    log::warn("master-ftp: persist metadata failed", {{"sub_id", sub->id}, {"error", st.error()}});
  sub->master_ftp_username = username;
  sub->master_ftp_home = home;
  return password;
}

Status SyncMasterFTP(const CallContext& ctx, db::Executor& db, const agent::Client* agent,
                     uint64_t subscription_id) {
  if (!agent) return {};
  // Sites without a Linux user are skipped, as the webroot is built from that name.
  constexpr db::Sql kSites =
      "SELECT domain, linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' "
      "ORDER BY id";
  auto rows = db.exec(kSites, {subscription_id});
  if (!rows) return fail(rows.error().wrap("load sites"));
  agent::MasterFTPSyncRequest req;
  req.sites.emplace();  // an empty list is sent as [], never null
  for (int i = 0; i < rows->size(); ++i) {
    std::string user = rows->get<std::string>(i, 1);
    req.sites->push_back({.domain = rows->get<std::string>(i, 0),
                          .user = user,
                          .webroot = "/var/www/customers/" + user});
  }
  // Sends the subscription's full site list, not just changes.
  return agent::SyncMasterFTP(*agent, ctx.limited(60s), subscription_id, req);
}

Status TeardownMasterFTP(const CallContext& ctx, const agent::Client* agent,
                         uint64_t subscription_id) {
  if (!agent) return {};
  return agent::TeardownMasterFTP(*agent, ctx.limited(30s), subscription_id);
}

}  // namespace zorvik::services
