/*
 * Sends the agent the sites of one subscription for its master FTP account, read from the database
 * on each call. The query leaves out sites with an empty linux_username, since that name forms the
 * directory path.
 */
#include "services/master_ftp.h"

#include <chrono>
#include <string>

#include "agent/ftp_endpoints.h"

namespace zorvik::services {

namespace {
constexpr db::Sql kSubscriptionSites =
    "SELECT domain, linux_username FROM sites WHERE subscription_id = $1 AND linux_username <> '' "
    "ORDER BY id";
}  // namespace

Status SyncMasterFTP(const CallContext& ctx, db::Executor& db, const agent::Client* client,
                     uint64_t subscription_id) {
  if (!client) return {};
  auto rows = db.exec(kSubscriptionSites, {subscription_id});
  if (!rows) return fail(rows.error().wrap("load sites"));
  agent::MasterFTPSyncRequest req;
  req.sites.emplace();  // an empty list goes out as [], never null
  for (int i = 0; i < rows->size(); ++i) {
    // The name serves twice: user web12 gets the webroot /var/www/customers/web12.
    auto user = rows->get<std::string>(i, 1);
    req.sites->push_back({.domain = rows->get<std::string>(i, 0),
                          .user = user,
                          .webroot = "/var/www/customers/" + user});
  }
  return agent::SyncMasterFTP(*client, ctx.limited(std::chrono::seconds(60)), subscription_id, req);
}

}  // namespace zorvik::services
