#include "handlers/sites/register.h"

#include "handlers/sites/site_handler.h"

namespace zorvik::handlers::sites {

namespace {

constexpr Method<SiteHandler> kSiteMethods[] = {
    {"AdminList", &SiteHandler::AdminList},       {"ResellerList", &SiteHandler::ResellerList},
    {"CustomerList", &SiteHandler::CustomerList}, {"AdminGet", &SiteHandler::AdminGet},
    {"CustomerGet", &SiteHandler::CustomerGet},   {"Thumbnail", &SiteHandler::Thumbnail},
    {"AdminCreate", &SiteHandler::AdminCreate},   {"CustomerCreate", &SiteHandler::CustomerCreate},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto sites = std::make_shared<SiteHandler>(area.services);
  return bindings.bind("SiteHandler", sites, kSiteMethods);
}

}  // namespace zorvik::handlers::sites
