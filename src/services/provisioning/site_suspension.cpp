/*
 * Turns the package's policy into one agent call per site of the subscription. Server, agent,
 * package and policy are checked first, so a subscription with nothing to apply costs no query.
 * The sites then go one by one in id order. The function returns nothing: failures reach the log
 * and not the caller.
 */
#include "services/provisioning/site_suspension.h"

#include <string>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/conn.h"
#include "log/log.h"
#include "models/packages.h"
#include "models/servers.h"

namespace zorvik::services {

namespace {
// The loop reads these columns by position (0, 1, 2), so their order must match the get calls.
constexpr db::Sql kSitesOfSubscription =
    "SELECT id, linux_username, domain FROM sites WHERE subscription_id = $1 ORDER BY id";
}  // namespace

void ApplySuspendedSiteStatus(db::Executor& db, const agent::Resolver& resolver,
                              const CallContext& ctx, const models::Subscription& sub,
                              const std::optional<models::Package>& package) {
  if (!sub.server_id || *sub.server_id == 0) return;
  auto agent = resolver.ForServer(*sub.server_id);
  if (!agent) {
    log::error("failed to resolve agent", {{"error", agent.error()}, {"server_id", *sub.server_id}});
    return;
  }
  if (!package) return;
  const std::string policy =
      package->suspended_site_status.empty() ? "disabled" : package->suspended_site_status;
  if (policy != "disabled" && policy != "suspended_page") return;
  // Read in full before the first call: no connection waits on an agent.
  auto rows = db.exec(kSitesOfSubscription, {sub.id});
  if (!rows) {
    log::error("suspend: failed to load sites", {{"subscription_id", sub.id}, {"error", rows.error()}});
    return;
  }
  for (int i = 0; i < rows->size(); ++i) {
    const uint64_t site_id = rows->get<uint64_t>(i, 0);
    const std::string user = rows->get<std::string>(i, 1);
    const std::string domain = rows->get<std::string>(i, 2);
    // The domain matters only to SuspendSite. A site with a valid user but an odd domain is
    // therefore still disabled under "disabled", and left out under "suspended_page".
    if (!text::IsSiteUser(user) || (policy == "suspended_page" && !text::IsHostName(domain))) {
      log::warn("suspend: site name refused", {{"site_id", site_id}, {"subscription_id", sub.id}});
      continue;
    }
    // The else branch relies on the policy check before the query; a further policy needs a change
    // in both places.
    if (policy == "disabled") {
      if (auto st = agent::DisableSite(**agent, ctx, user); !st)
        log::warn("agent disable site failed", {{"username", user}, {"error", st.error()}});
    } else {
      if (auto st = agent::SuspendSite(**agent, ctx, user, domain); !st)
        log::warn("agent suspend site failed", {{"domain", domain}, {"error", st.error()}});
    }
  }
}

}  // namespace zorvik::services
