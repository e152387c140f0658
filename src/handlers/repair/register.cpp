/*
 * Builds the repair registry from the area's services and settings and binds one handler over it
 * under the names in the method table.
 */
#include "handlers/repair/register.h"

#include "handlers/repair/repair_handler.h"
#include "repair/build.h"
#include "services/services.h"

namespace zorvik::handlers::repair {

namespace {

constexpr Method<RepairHandler> kRepairMethods[] = {
    {"ListRepairers", &RepairHandler::ListRepairers},
    {"RunAll", &RepairHandler::RunAll},
    {"RunOne", &RepairHandler::RunOne},
};

}  // namespace

// area.services must not be null. The handler and registry_out share the same registry; when
// binding fails, the error is returned and registry_out stays untouched.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<zorvik::repair::Registry>* registry_out) {
  const services::Services& svc = *area.services;
  // An unset PANEL_BASE_URL becomes an empty string.
  auto registry = zorvik::repair::BuildRepairRegistry({
      .db = svc.db,
      .resolver = svc.resolver,
      .outbound = svc.outbound,
      .enc_key = area.enc_key,
      .jwt_secret = area.cfg.JWTSecret,
      .settings = svc.settings,
      .panel_base_url = area.getenv("PANEL_BASE_URL").value_or(""),
  });
  auto handler = std::make_shared<RepairHandler>(registry);
  if (auto st = bindings.bind("RepairHandler", handler, kRepairMethods); !st) return st;
  if (registry_out) *registry_out = registry;
  return {};
}

}  // namespace zorvik::handlers::repair
