#include "handlers/common/site_gate.h"

#include "db/record.h"
#include "handlers/common/quota_gate.h"
#include "models/servers.h"

namespace zorvik::handlers {

std::optional<uint64_t> siteGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                 uint64_t site_id, std::string_view perm_key,
                                 std::string_view resource_key) {
  return subscriptionGate(c, db, customer_id, getSubscriptionIDForSite(db, site_id), perm_key,
                          resource_key);
}

std::optional<uint64_t> subscriptionGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                         uint64_t sub_id, std::string_view perm_key,
                                         std::string_view resource_key) {
  if (sub_id != 0) {
    auto sub = db::find<models::Subscription>(db, sub_id);
    if (sub && sub->customer_id == customer_id && sub->status != "active") {
      answer(c, kNoSubscription);
      return std::nullopt;
    }
  }
  if (!quotaCheckSub(c, db, customer_id, sub_id, perm_key, resource_key)) return std::nullopt;
  return sub_id;
}

}  // namespace zorvik::handlers
