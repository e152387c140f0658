#include "handlers/sites/register.h"

#include "handlers/common/outbound.h"
#include "handlers/sites/error_documents.h"
#include "handlers/sites/protected_dirs.h"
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
    {"AdminUpdate", &SiteHandler::AdminUpdate},
    {"CustomerUpdate", &SiteHandler::CustomerUpdate},
    {"PHPVersions", &SiteHandler::PHPVersions},
    {"AdminDelete", &SiteHandler::AdminDelete},
    {"CustomerDelete", &SiteHandler::CustomerDelete},
    {"AdminEnable", &SiteHandler::AdminEnable},
    {"AdminDisable", &SiteHandler::AdminDisable},
    {"AdminGetNginxDirectives", &SiteHandler::AdminGetNginxDirectives},
    {"CustomerGetNginxDirectives", &SiteHandler::CustomerGetNginxDirectives},
    {"CustomerSetNginxDirectives", &SiteHandler::CustomerSetNginxDirectives},
    {"ValidateNginxDirectives", &SiteHandler::ValidateNginxDirectives},
    {"CustomerEnablePreview", &SiteHandler::CustomerEnablePreview},
    {"CustomerDisablePreview", &SiteHandler::CustomerDisablePreview},
    {"AdminGetAccessRules", &SiteHandler::AdminGetAccessRules},
    {"CustomerGetAccessRules", &SiteHandler::CustomerGetAccessRules},
    {"CustomerSetAccessRules", &SiteHandler::CustomerSetAccessRules},
};
// clang-format on

constexpr Thin<SiteHandler, uint64_t> kSiteThin[] = {
    {"AdminSetNginxDirectives", &SiteHandler::setNginxDirectives, 0},
    {"AdminEnablePreview", &SiteHandler::enablePreview, 0},
    {"AdminDisablePreview", &SiteHandler::disablePreview, 0},
    {"AdminSetAccessRules", &SiteHandler::setAccessRules, 0},
};

constexpr Method<ErrorDocumentHandler> kErrorDocumentMethods[] = {
    {"AdminList", &ErrorDocumentHandler::AdminList},
    {"CustomerList", &ErrorDocumentHandler::CustomerList},
    {"AdminCreate", &ErrorDocumentHandler::AdminCreate},
    {"CustomerCreate", &ErrorDocumentHandler::CustomerCreate},
    {"AdminUpdate", &ErrorDocumentHandler::AdminUpdate},
    {"CustomerUpdate", &ErrorDocumentHandler::CustomerUpdate},
    {"AdminToggle", &ErrorDocumentHandler::AdminToggle},
    {"CustomerToggle", &ErrorDocumentHandler::CustomerToggle},
    {"AdminDelete", &ErrorDocumentHandler::AdminDelete},
    {"CustomerDelete", &ErrorDocumentHandler::CustomerDelete},
};

constexpr Method<ProtectedDirHandler> kProtectedDirMethods[] = {
    {"AdminList", &ProtectedDirHandler::AdminList},
    {"CustomerList", &ProtectedDirHandler::CustomerList},
    {"AdminCreate", &ProtectedDirHandler::AdminCreate},
    {"CustomerCreate", &ProtectedDirHandler::CustomerCreate},
    {"AdminToggle", &ProtectedDirHandler::AdminToggle},
    {"CustomerToggle", &ProtectedDirHandler::CustomerToggle},
    {"AdminDelete", &ProtectedDirHandler::AdminDelete},
    {"CustomerDelete", &ProtectedDirHandler::CustomerDelete},
};

constexpr Method<SiteHandler> kSiteDNSTarget[] = {
    {"AdminSiteDNSIP", &SiteHandler::AdminSiteDNSIP},
    {"CustomerSiteDNSIP", &SiteHandler::CustomerSiteDNSIP},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto sites = std::make_shared<SiteHandler>(area.services);
  if (auto st = bindings.bind("SiteHandler", sites, kSiteMethods); !st) return st;
  if (auto st = bindings.bind("SiteHandler", sites, kSiteThin); !st) return st;
  sites->set_public_dns(publicDoHEndpoint(area.getenv));
  if (auto st = bindings.bind("SiteHandler", sites, kSiteDNSTarget); !st) return st;
  auto docs = std::make_shared<ErrorDocumentHandler>(area.services);
  if (auto st = bindings.bind("ErrorDocumentHandler", docs, kErrorDocumentMethods); !st) return st;
  auto dirs = std::make_shared<ProtectedDirHandler>(area.services);
  return bindings.bind("ProtectedDirHandler", dirs, kProtectedDirMethods);
}

}  // namespace zorvik::handlers::sites
