#pragma once
// The permission and quota gate for a new object of one of the customer's
// sites: the gate checks that the site's subscription is the customer's,
// not that it is active, so that is checked first.

#include <cstdint>
#include <optional>
#include <string_view>

#include "handlers/common/quota_gate.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// The subscription the object is charged to (the site's; 0 for a site
// without one, for which the gate took the customer's first active one),
// or nullopt after answering: 403 "no_subscription" for the customer's own
// subscription that is not "active", else the gate's refusal (403
// "forbidden" for another customer's).
std::optional<uint64_t> siteGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                                 uint64_t site_id, std::string_view perm_key,
                                 std::string_view resource_key);

}  // namespace zorvik::handlers
