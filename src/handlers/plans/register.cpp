/*
 * Creates the handlers for quota status, packages, subscriptions and resource limits, and binds
 * each one's methods to text names. The tables pair each name with a member function pointer, and
 * Register passes them to the bindings together with the handler object. The handlers are built
 * from the same shared services, and the first bind that fails ends the registration with its
 * status.
 */
#include "handlers/plans/register.h"

#include <memory>

#include "handlers/plans/package_handler.h"
#include "handlers/plans/quota_status.h"
#include "handlers/plans/resource_limit_handler.h"
#include "handlers/plans/subscription_handler.h"
#include "services/provisioning/provisioner.h"
#include "services/services.h"

namespace zorvik::handlers::plans {

namespace {

// The text and the member pointer are independent: renaming the C++ method leaves the bound name
// as it was, and a method without an entry here is not bound by Register.
constexpr Method<QuotaStatusHandler> kQuotaStatusMethods[] = {
    {"CustomerQuotaStatus", &QuotaStatusHandler::CustomerQuotaStatus},
    {"AdminQuotaStatus", &QuotaStatusHandler::AdminQuotaStatus},
};

// Admin, reseller and customer variants are separate methods here, unlike the package handler's
// shared ones, so each role's variant needs its own entry.
constexpr Method<SubscriptionHandler> kSubscriptionMethods[] = {
    {"AdminCreate", &SubscriptionHandler::AdminCreate},
    {"AdminList", &SubscriptionHandler::AdminList},
    {"AdminGet", &SubscriptionHandler::AdminGet},
    {"ResellerList", &SubscriptionHandler::ResellerList},
    {"ResellerGetSubscription", &SubscriptionHandler::ResellerGetSubscription},
    {"CustomerList", &SubscriptionHandler::CustomerList},
    {"AdminSuspend", &SubscriptionHandler::AdminSuspend},
    {"AdminUnsuspend", &SubscriptionHandler::AdminUnsuspend},
    {"AdminRenew", &SubscriptionHandler::AdminRenew},
    {"AdminChangePackage", &SubscriptionHandler::AdminChangePackage},
    {"AdminDelete", &SubscriptionHandler::AdminDelete},
    {"AdminResetMasterFTPPassword", &SubscriptionHandler::AdminResetMasterFTPPassword},
    {"CustomerResetMasterFTPPassword", &SubscriptionHandler::CustomerResetMasterFTPPassword},
    {"ResellerSuspend", &SubscriptionHandler::ResellerSuspend},
    {"ResellerUnsuspend", &SubscriptionHandler::ResellerUnsuspend},
    {"ResellerRenew", &SubscriptionHandler::ResellerRenew},
    {"ResellerDeleteSubscription", &SubscriptionHandler::ResellerDeleteSubscription},
    {"ResellerCreateSubscription", &SubscriptionHandler::ResellerCreateSubscription},
    {"ResellerChangePackage", &SubscriptionHandler::ResellerChangePackage},
};

constexpr Method<ResourceLimitHandler> kResourceLimitMethods[] = {
    {"Get", &ResourceLimitHandler::Get},
    {"Update", &ResourceLimitHandler::Update},
    {"ResellerGet", &ResourceLimitHandler::ResellerGet},
    {"ResellerUpdate", &ResourceLimitHandler::ResellerUpdate},
};

// Create, Update and Delete serve both groups and tell them apart by role.
constexpr Method<PackageHandler> kPackageMethods[] = {
    {"List", &PackageHandler::List},     {"ResellerList", &PackageHandler::ResellerList},
    {"Create", &PackageHandler::Create}, {"Update", &PackageHandler::Update},
    {"Delete", &PackageHandler::Delete},
};

}  // namespace

// Nothing is rolled back on failure: if the subscription bind fails, the quota and package
// handlers have already been bound and the resource limit handler is never created.
Status Register(const Area& area, std::shared_ptr<cache::Cache> package_cache,
                Bindings& bindings) {
  // area.services must be set, as it is dereferenced without a check.
  const services::Services& svc = *area.services;
  auto quota = std::make_shared<QuotaStatusHandler>(svc.db);
  if (auto st = bindings.bind("QuotaStatusHandler", quota, kQuotaStatusMethods); !st) return st;
  // The cache pointer is moved into the package handler, so package_cache must not be used after
  // this line.
  auto packages = std::make_shared<PackageHandler>(svc, std::move(package_cache));
  if (auto st = bindings.bind("PackageHandler", packages, kPackageMethods); !st) return st;

  // An unset PANEL_BASE_URL does not stop the registration; the provisioner is given an empty text
  // instead.
  auto provisioner = std::make_shared<services::Provisioner>(
      svc.db, svc.resolver, svc.settings, svc.lifecycle, area.enc_key,
      services::ProvisionerOptions{.slots = svc.provision_slots,
                                   .panel_base_url = area.getenv("PANEL_BASE_URL").value_or("")});
  auto subscriptions = std::make_shared<SubscriptionHandler>(svc.db, provisioner, svc.resolver);
  // The events are not a constructor argument, so they are set here, before the bind hands the
  // handler on.
  subscriptions->SetEvents(svc.events);
  if (auto st = bindings.bind("SubscriptionHandler", subscriptions, kSubscriptionMethods); !st) return st;
  auto limits = std::make_shared<ResourceLimitHandler>(svc.db, svc.resolver);
  // The last bind's status is the result of the whole function, so success means that all four
  // handlers were bound.
  return bindings.bind("ResourceLimitHandler", limits, kResourceLimitMethods);
}

}  // namespace zorvik::handlers::plans
