#pragma once
// Plans, subscriptions and provisioning: QuotaStatusHandler and
// SubscriptionHandler with the provisioner it hands orders to.

#include "base/error.h"
#include "handlers/common/area.h"
#include "handlers/common/bindings.h"

namespace zorvik::handlers::plans {

Status Register(const Area& area, Bindings& bindings);

}  // namespace zorvik::handlers::plans
