#pragma once
// Reseller accounts: the administrator's routes over them, and a reseller's
// own account and customers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "handlers/common/reseller_usage.h"
#include "models/customers.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::services {
struct Services;
}

namespace zorvik::handlers {

// The first violation of the plan by the five limits ("" when none); a plan
// value of 0 bounds nothing, a requested 0 is unlimited.
std::string validateResellerLimitsAgainstPlan(const models::ResellerPlan& plan, int64_t customers,
                                              int64_t sites, int64_t domains, int64_t databases,
                                              int64_t mailboxes);

class ResellerHandler {
 public:
  explicit ResellerHandler(std::shared_ptr<const services::Services> s) : hold_(std::move(s)) {}

  void AdminList(http::Context& c);
  void AdminCreate(http::Context& c);
  void AdminGet(http::Context& c);
  void AdminUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void adminSetActive(http::Context& c, bool active);
  void AdminListCustomers(http::Context& c);

  void ResellerMe(http::Context& c);
  void ResellerListCustomers(http::Context& c);
  void ResellerCreateCustomer(http::Context& c);
  void ResellerUpdateCustomer(http::Context& c);
  void ResellerDeleteCustomer(http::Context& c);
  void resellerSetCustomerActive(http::Context& c, bool active);
  void ResellerSetPassword(http::Context& c);
  void ResellerUpdateProfile(http::Context& c);

  // Branding (reseller_branding.cpp).
  void ResellerGetBranding(http::Context& c);
  void ResellerUpdateBranding(http::Context& c);
  void GetBrandingForCurrentUser(http::Context& c);
  void GetBrandingByDomain(http::Context& c);

  Result<resellerUsage> loadUsage(uint64_t reseller_id) const;
  // The record with its usage and plan name, as one JSON object.
  std::string resellerDTO(const models::Reseller& r, const resellerUsage& u,
                          std::string_view plan_name) const;

 private:
  std::optional<models::Reseller> getResellerFromClaims(http::Context& c);
  // The caller's customer with the path id; otherwise the 404 is written.
  std::optional<models::Customer> own_customer(http::Context& c, const models::Reseller& r);
  bool package_allowed(http::Context& c, std::optional<uint64_t> package_id, const models::Reseller& r);
  // The panel-wide branding, or data null with "No branding".
  void panelBranding(http::Context& c) const;

  std::shared_ptr<const services::Services> hold_;  // keeps svc_ alive as long as the handler
  const services::Services& svc_ = *hold_;
};

}  // namespace zorvik::handlers
