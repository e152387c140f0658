/*
 * Maps the site to its subscription and leaves permission and quota to subscriptionGate; when
 * found yields no subscription, the gate ends there with nullopt and subscriptionGate is not
 * called.
 */
#include "handlers/common/site_gate.h"

#include "db/record.h"
#include "handlers/common/quota_gate.h"

namespace zorvik::handlers {

std::optional<uint64_t> siteGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                 uint64_t site_id, std::string_view perm_key,
                                 std::string_view resource_key) {
  auto sub = found(c, getSubscriptionIDForSite(db, site_id),
                   {.log = "failed to look up the site's subscription"}, {{"site_id", site_id}});
  if (!sub) return std::nullopt;
  return subscriptionGate(c, db, customer_id, *sub, perm_key, resource_key);
}

}  // namespace zorvik::handlers
