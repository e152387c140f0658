#include "handlers/plans/register.h"

#include <memory>

#include "handlers/plans/package_handler.h"
#include "handlers/plans/quota_status.h"
#include "services/services.h"

namespace zorvik::handlers::plans {

namespace {

constexpr Method<QuotaStatusHandler> kQuotaStatusMethods[] = {
    {"CustomerQuotaStatus", &QuotaStatusHandler::CustomerQuotaStatus},
    {"AdminQuotaStatus", &QuotaStatusHandler::AdminQuotaStatus},
};

// Create, Update and Delete serve both groups and tell them apart by role.
constexpr Method<PackageHandler> kPackageMethods[] = {
    {"List", &PackageHandler::List},     {"ResellerList", &PackageHandler::ResellerList},
    {"Create", &PackageHandler::Create}, {"Update", &PackageHandler::Update},
    {"Delete", &PackageHandler::Delete},
};

}  // namespace

Status Register(const Area& area, std::shared_ptr<cache::Cache> package_cache,
                Bindings& bindings) {
  auto quota = std::make_shared<QuotaStatusHandler>(area.services.db);
  if (auto st = bindings.bind("QuotaStatusHandler", quota, kQuotaStatusMethods); !st) return st;
  auto packages = std::make_shared<PackageHandler>(area.services, std::move(package_cache));
  return bindings.bind("PackageHandler", packages, kPackageMethods);
}

}  // namespace zorvik::handlers::plans
