#include "handlers/customers/register.h"

#include <memory>

#include "handlers/customers/customer_handler.h"
#include "handlers/customers/reseller_plan_handler.h"
#include "services/services.h"

namespace zorvik::handlers::customers {

namespace {

constexpr Method<CustomerHandler> kCustomerMethods[] = {
    {"List", &CustomerHandler::List},
    {"Create", &CustomerHandler::Create},
    {"Get", &CustomerHandler::Get},
    {"Update", &CustomerHandler::Update},
    {"SetPassword", &CustomerHandler::SetPassword},
    {"Delete", &CustomerHandler::Delete},
    {"DeleteStatus", &CustomerHandler::DeleteStatus},
};

constexpr Method<ResellerPlanHandler> kPlanMethods[] = {
    {"List", &ResellerPlanHandler::List},
    {"Create", &ResellerPlanHandler::Create},
    {"Update", &ResellerPlanHandler::Update},
    {"Delete", &ResellerPlanHandler::Delete},
};

constexpr Thin<CustomerHandler, bool> kActiveState[] = {
    {"Suspend", &CustomerHandler::setActiveState, false},
    {"Unsuspend", &CustomerHandler::setActiveState, true},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto customers = std::make_shared<CustomerHandler>(area.services);
  if (auto st = bindings.bind("CustomerHandler", customers, kCustomerMethods); !st) return st;
  if (auto st = bindings.bind("CustomerHandler", customers, kActiveState); !st) return st;
  auto plans = std::make_shared<ResellerPlanHandler>(area.services.db);
  return bindings.bind("ResellerPlanHandler", plans, kPlanMethods);
}

}  // namespace zorvik::handlers::customers
