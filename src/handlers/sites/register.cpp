#include "handlers/sites/register.h"

#include "handlers/sites/site_handler.h"

namespace zorvik::handlers::sites {

namespace {

// clang-format off
constexpr Method<SiteHandler> kSiteMethods[] = {
    {"AdminList", &SiteHandler::AdminList},
    {"ResellerList", &SiteHandler::ResellerList},
    {"CustomerList", &SiteHandler::CustomerList},
    {"AdminGet", &SiteHandler::AdminGet},
    {"CustomerGet", &SiteHandler::CustomerGet},
    {"Thumbnail", &SiteHandler::Thumbnail},
    {"AdminCreate", &SiteHandler::AdminCreate},
    {"CustomerCreate", &SiteHandler::CustomerCreate},
    {"AdminGetNginxDirectives", &SiteHandler::AdminGetNginxDirectives},
    {"CustomerGetNginxDirectives", &SiteHandler::CustomerGetNginxDirectives},
    {"CustomerSetNginxDirectives", &SiteHandler::CustomerSetNginxDirectives},
    {"ValidateNginxDirectives", &SiteHandler::ValidateNginxDirectives},
};
// clang-format on

constexpr Thin<SiteHandler, uint64_t> kSiteThin[] = {
    {"AdminSetNginxDirectives", &SiteHandler::setNginxDirectives, 0},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto sites = std::make_shared<SiteHandler>(area.services);
  if (auto st = bindings.bind("SiteHandler", sites, kSiteMethods); !st) return st;
  return bindings.bind("SiteHandler", sites, kSiteThin);
}

}  // namespace zorvik::handlers::sites
