#pragma once
// Plans, subscriptions and provisioning: PackageHandler, QuotaStatusHandler
// and SubscriptionHandler with the provisioner it hands orders to.

#include <memory>

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::cache {
class Cache;
}

namespace zorvik::handlers::plans {

// package_cache: the administrator's package list lives there.
Status Register(const Area& area, std::shared_ptr<cache::Cache> package_cache,
                Bindings& bindings);

}  // namespace zorvik::handlers::plans
