#pragma once
// What suspending a subscription does to its sites: the package's
// suspended_site_status applied through the agent of the subscription's
// server. One step for every way into "suspended" (the administrator's and
// reseller's suspend, the traffic limit, the disk quota), so that a
// subscription suspended by a worker stops serving like one suspended by
// hand. The status itself is the caller's to write, before this.

#include <optional>

#include "base/call_context.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::models {
struct Subscription;
struct Package;
}  // namespace zorvik::models

namespace zorvik::services {

// Per site of the subscription (whatever its active flag), by the policy
// ("disabled" when empty): "disabled" calls DisableSite, "suspended_page"
// SuspendSite, anything else nothing. Nothing without a server id, an
// agent for it ("failed to resolve agent" logged) or a package. A site
// whose user or domain is no plain name is left out and logged; agent
// failures are logged and the next site follows.
void ApplySuspendedSiteStatus(db::Executor& db, const agent::Resolver& resolver,
                              const CallContext& ctx, const models::Subscription& sub,
                              const std::optional<models::Package>& package);

}  // namespace zorvik::services
