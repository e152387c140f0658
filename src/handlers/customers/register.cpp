#include "handlers/customers/register.h"

#include <memory>

#include "handlers/customers/customer_handler.h"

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

constexpr Thin<CustomerHandler, bool> kActiveState[] = {
    {"Suspend", &CustomerHandler::setActiveState, false},
    {"Unsuspend", &CustomerHandler::setActiveState, true},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto customers = std::make_shared<CustomerHandler>(area.services);
  if (auto st = bindings.bind("CustomerHandler", customers, kCustomerMethods); !st) return st;
  return bindings.bind("CustomerHandler", customers, kActiveState);
}

}  // namespace zorvik::handlers::customers
