#include "handlers/imports/plan.h"

namespace zorvik::handlers::imports {

std::string EncodePlan(const ImportPlan& plan) { return json::encode(plan); }

Result<ImportPlan> DecodePlan(std::string_view text) { return json::bind<ImportPlan>(text); }

}  // namespace zorvik::handlers::imports
