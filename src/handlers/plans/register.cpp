#include "handlers/plans/register.h"

#include <memory>

#include "handlers/plans/quota_status.h"
#include "services/services.h"

namespace zorvik::handlers::plans {

namespace {

constexpr Method<QuotaStatusHandler> kQuotaStatusMethods[] = {
    {"CustomerQuotaStatus", &QuotaStatusHandler::CustomerQuotaStatus},
    {"AdminQuotaStatus", &QuotaStatusHandler::AdminQuotaStatus},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto quota = std::make_shared<QuotaStatusHandler>(area.services.db);
  return bindings.bind("QuotaStatusHandler", quota, kQuotaStatusMethods);
}

}  // namespace zorvik::handlers::plans
