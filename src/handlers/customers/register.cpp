/*
 * Connects the handlers' member functions to the names under which Bindings knows them. Each
 * handler class has a constant table of name and method pairs; a method that takes an extra bool
 * is listed in a separate Thin table, once for each value. Register builds one shared instance per
 * handler class and binds its tables in turn, giving up at the first failure. RegisterLogos does
 * the same for the logo handler alone and can be called separately.
 */
#include "handlers/customers/register.h"

#include <memory>

#include "handlers/customers/customer_handler.h"
#include "handlers/customers/dashboard_kpi_handler.h"
#include "handlers/customers/logo_upload_handler.h"
#include "handlers/customers/reseller_handler.h"
#include "handlers/customers/reseller_plan_handler.h"
#include "services/services.h"

namespace zorvik::handlers::customers {

namespace {

// setActiveState is absent because its extra bool does not fit this table type; kActiveState lists
// it.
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

constexpr Method<ResellerHandler> kResellerMethods[] = {
    {"AdminList", &ResellerHandler::AdminList},
    {"AdminCreate", &ResellerHandler::AdminCreate},
    {"AdminGet", &ResellerHandler::AdminGet},
    {"AdminUpdate", &ResellerHandler::AdminUpdate},
    {"AdminDelete", &ResellerHandler::AdminDelete},
    {"AdminListCustomers", &ResellerHandler::AdminListCustomers},
    {"ResellerMe", &ResellerHandler::ResellerMe},
    {"ResellerListCustomers", &ResellerHandler::ResellerListCustomers},
    {"ResellerCreateCustomer", &ResellerHandler::ResellerCreateCustomer},
    {"ResellerUpdateCustomer", &ResellerHandler::ResellerUpdateCustomer},
    {"ResellerDeleteCustomer", &ResellerHandler::ResellerDeleteCustomer},
    {"ResellerSetPassword", &ResellerHandler::ResellerSetPassword},
    {"ResellerUpdateProfile", &ResellerHandler::ResellerUpdateProfile},
    {"ResellerGetBranding", &ResellerHandler::ResellerGetBranding},
    {"ResellerUpdateBranding", &ResellerHandler::ResellerUpdateBranding},
    {"GetBrandingForCurrentUser", &ResellerHandler::GetBrandingForCurrentUser},
    {"GetBrandingByDomain", &ResellerHandler::GetBrandingByDomain},
};

// Two methods serve four names: the rows of a pair differ only in the bool, false to suspend and
// true to unsuspend.
constexpr Thin<ResellerHandler, bool> kResellerActive[] = {
    {"AdminSuspend", &ResellerHandler::adminSetActive, false},
    {"AdminUnsuspend", &ResellerHandler::adminSetActive, true},
    {"ResellerSuspendCustomer", &ResellerHandler::resellerSetCustomerActive, false},
    {"ResellerUnsuspendCustomer", &ResellerHandler::resellerSetCustomerActive, true},
};

constexpr Thin<CustomerHandler, bool> kActiveState[] = {
    {"Suspend", &CustomerHandler::setActiveState, false},
    {"Unsuspend", &CustomerHandler::setActiveState, true},
};

constexpr Method<DashboardKPIHandler> kKPIMethods[] = {
    {"AdminDashboardKPIs", &DashboardKPIHandler::AdminDashboardKPIs},
};

constexpr Method<LogoUploadHandler> kLogoMethods[] = {
    {"AdminUploadLogo", &LogoUploadHandler::AdminUploadLogo},
    {"ResellerUploadLogo", &LogoUploadHandler::ResellerUploadLogo},
    {"ServeLogo", &LogoUploadHandler::ServeLogo},
};

}  // namespace

// Creates the logo folder as a side effect. The returned Status speaks only for the binding, not
// for the folder. Both upload routes must share this one instance, since its mutex keeps their
// file changes apart.
Status RegisterLogos(const services::Services& services, const config::Getenv& getenv,
                     Bindings& bindings) {
  auto logos = NewLogoUploadHandler(
      services.db, services.settings,
      config::env_or(getenv, "LOGO_UPLOAD_DIR", std::string(kDefaultLogoDir)));
  return bindings.bind("LogoUploadHandler", logos, kLogoMethods);
}

// A failed bind returns at once; what was bound before it is not undone here.
Status Register(const Area& area, Bindings& bindings) {
  auto customers = std::make_shared<CustomerHandler>(area.services);
  if (auto st = bindings.bind("CustomerHandler", customers, kCustomerMethods); !st) return st;
  // The same instance as above, not a second one, so all customer routes work on the same handler
  // state, including the jobs that Delete and DeleteStatus refer to.
  if (auto st = bindings.bind("CustomerHandler", customers, kActiveState); !st) return st;
  auto plans = std::make_shared<ResellerPlanHandler>(area.services->db);
  if (auto st = bindings.bind("ResellerPlanHandler", plans, kPlanMethods); !st) return st;
  auto resellers = std::make_shared<ResellerHandler>(area.services);
  if (auto st = bindings.bind("ResellerHandler", resellers, kResellerMethods); !st) return st;
  if (auto st = bindings.bind("ResellerHandler", resellers, kResellerActive); !st) return st;
  // The constructor copies the shared pointers it needs out of the services, so the plain
  // reference has to last only for this call.
  auto kpis = std::make_shared<DashboardKPIHandler>(*area.services);
  return bindings.bind("DashboardKPIHandler", kpis, kKPIMethods);
}

}  // namespace zorvik::handlers::customers
