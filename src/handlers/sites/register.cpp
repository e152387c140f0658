/*
 * Binds the site, error document and protected directory handlers to names, table by table. A row
 * pairs a name with a member function, and some rows add a fixed argument or the name of a
 * permission. Register builds one shared object per handler class, hands it to Bindings with its
 * tables and stops at the first error. The site tables all go to the same SiteHandler, which also
 * gets its endpoints and container settings here, before the last of its tables is bound.
 */
#include "handlers/sites/register.h"

#include "handlers/common/outbound.h"
#include "handlers/sites/error_documents.h"
#include "handlers/sites/protected_dirs.h"
#include "handlers/sites/site_handler.h"
#include "services/containers/containers.h"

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
    {"AdminRuntimeVersions", &SiteHandler::AdminRuntimeVersions},
    {"ResellerRuntimeVersions", &SiteHandler::ResellerRuntimeVersions},
    {"CustomerRuntimeVersions", &SiteHandler::CustomerRuntimeVersions},
    {"AdminInstallRuntimeVersion", &SiteHandler::AdminInstallRuntimeVersion},
    {"AdminUninstallRuntimeVersion", &SiteHandler::AdminUninstallRuntimeVersion},
    {"GetSiteSliceMetrics", &SiteHandler::GetSiteSliceMetrics},
    {"CustomerGetSiteSliceMetrics", &SiteHandler::CustomerGetSiteSliceMetrics},
    {"AdminServerResourceUsage", &SiteHandler::AdminServerResourceUsage},
    {"CustomerResourceUsage", &SiteHandler::CustomerResourceUsage},
    {"AdminResourceHotspots", &SiteHandler::AdminResourceHotspots},
    {"ResellerResourceHotspots", &SiteHandler::ResellerResourceHotspots},
    {"AdminGetNginxDirectives", &SiteHandler::AdminGetNginxDirectives},
    {"CustomerGetNginxDirectives", &SiteHandler::CustomerGetNginxDirectives},
    {"CustomerSetNginxDirectives", &SiteHandler::CustomerSetNginxDirectives},
    {"ValidateNginxDirectives", &SiteHandler::ValidateNginxDirectives},
    {"CustomerEnablePreview", &SiteHandler::CustomerEnablePreview, "perm_preview_url"},
    {"CustomerDisablePreview", &SiteHandler::CustomerDisablePreview},
    {"AdminGetAccessRules", &SiteHandler::AdminGetAccessRules},
    {"CustomerGetAccessRules", &SiteHandler::CustomerGetAccessRules},
    {"CustomerSetAccessRules", &SiteHandler::CustomerSetAccessRules},
    {"CustomerSecurityPosture", &SiteHandler::CustomerSecurityPosture},
    {"CustomerSecurityPostureHistory", &SiteHandler::CustomerSecurityPostureHistory},
    {"ContainerHubSearch", &SiteHandler::ContainerHubSearch},
    {"ContainerHubTags", &SiteHandler::ContainerHubTags},
};
// clang-format on

constexpr Method<SiteHandler> kSiteDoctorMethods[] = {
    {"AdminDiagnoseSite", &SiteHandler::AdminDiagnoseSite},
    {"AdminDoctorHistory", &SiteHandler::AdminDoctorHistory},
    {"AdminDoctorFix", &SiteHandler::AdminDoctorFix},
    {"AdminDoctorSummary", &SiteHandler::AdminDoctorSummary},
    {"AdminFleetHealth", &SiteHandler::AdminFleetHealth},
    {"CustomerDiagnoseSite", &SiteHandler::CustomerDiagnoseSite},
    {"CustomerDoctorHistory", &SiteHandler::CustomerDoctorHistory},
    {"CustomerDoctorFix", &SiteHandler::CustomerDoctorFix},
    {"CustomerDoctorSummary", &SiteHandler::CustomerDoctorSummary},
    {"ResellerFleetHealth", &SiteHandler::ResellerFleetHealth},
};

// A row ties a name to a shared worker and the fixed value meant for it, so that no separate Admin
// method has to be written. The customer side of the same actions, such as
// CustomerSetNginxDirectives, is a set of methods of its own in kSiteMethods. The value is a
// uint64_t here and a string_view in kSiteScoped, so the worker's parameter decides which of the
// two tables a new row belongs to.
constexpr Thin<SiteHandler, uint64_t> kSiteThin[] = {
    {"AdminSetNginxDirectives", &SiteHandler::setNginxDirectives, 0},
    {"AdminEnablePreview", &SiteHandler::enablePreview, 0},
    {"AdminDisablePreview", &SiteHandler::disablePreview, 0},
    {"AdminSetAccessRules", &SiteHandler::setAccessRules, 0},
};

// The application, staging and container routes of the three scopes, one
// worker each.
constexpr Thin<SiteHandler, std::string_view> kSiteScoped[] = {
    {"AdminAppStatus", &SiteHandler::appStatus, "admin"},
    {"ResellerAppStatus", &SiteHandler::appStatus, "reseller"},
    {"CustomerAppStatus", &SiteHandler::appStatus, "customer"},
    {"AdminAppLogs", &SiteHandler::appLogs, "admin"},
    {"ResellerAppLogs", &SiteHandler::appLogs, "reseller"},
    {"CustomerAppLogs", &SiteHandler::appLogs, "customer"},
    {"AdminAppControl", &SiteHandler::appControl, "admin"},
    {"ResellerAppControl", &SiteHandler::appControl, "reseller"},
    {"CustomerAppControl", &SiteHandler::appControl, "customer"},
    {"AdminAppInstallDeps", &SiteHandler::appInstallDeps, "admin"},
    {"ResellerAppInstallDeps", &SiteHandler::appInstallDeps, "reseller"},
    {"CustomerAppInstallDeps", &SiteHandler::appInstallDeps, "customer"},
    {"AdminAppConfig", &SiteHandler::appConfig, "admin"},
    {"ResellerAppConfig", &SiteHandler::appConfig, "reseller"},
    {"CustomerAppConfig", &SiteHandler::appConfig, "customer"},
    {"AdminCreateStaging", &SiteHandler::createStaging, "admin"},
    {"ResellerCreateStaging", &SiteHandler::createStaging, "reseller"},
    {"CustomerCreateStaging", &SiteHandler::createStaging, "customer"},
    {"AdminGetStaging", &SiteHandler::getStaging, "admin"},
    {"ResellerGetStaging", &SiteHandler::getStaging, "reseller"},
    {"CustomerGetStaging", &SiteHandler::getStaging, "customer"},
    {"AdminDeleteStaging", &SiteHandler::deleteStaging, "admin"},
    {"ResellerDeleteStaging", &SiteHandler::deleteStaging, "reseller"},
    {"CustomerDeleteStaging", &SiteHandler::deleteStaging, "customer"},
    {"AdminPushStaging", &SiteHandler::pushStaging, "admin"},
    {"ResellerPushStaging", &SiteHandler::pushStaging, "reseller"},
    {"CustomerPushStaging", &SiteHandler::pushStaging, "customer"},
    {"AdminContainerDeploy", &SiteHandler::containerDeploy, "admin"},
    {"ResellerContainerDeploy", &SiteHandler::containerDeploy, "reseller"},
    {"CustomerContainerDeploy", &SiteHandler::containerDeploy, "customer", "perm_docker"},
    {"AdminContainerDeployState", &SiteHandler::containerDeployState, "admin"},
    {"ResellerContainerDeployState", &SiteHandler::containerDeployState, "reseller"},
    {"CustomerContainerDeployState", &SiteHandler::containerDeployState, "customer", "perm_docker"},
    {"AdminContainerControl", &SiteHandler::containerControl, "admin"},
    {"ResellerContainerControl", &SiteHandler::containerControl, "reseller"},
    {"CustomerContainerControl", &SiteHandler::containerControl, "customer", "perm_docker"},
    {"AdminContainerStatus", &SiteHandler::containerStatus, "admin"},
    {"ResellerContainerStatus", &SiteHandler::containerStatus, "reseller"},
    {"CustomerContainerStatus", &SiteHandler::containerStatus, "customer", "perm_docker"},
    {"AdminContainerLogs", &SiteHandler::containerLogs, "admin"},
    {"ResellerContainerLogs", &SiteHandler::containerLogs, "reseller"},
    {"CustomerContainerLogs", &SiteHandler::containerLogs, "customer", "perm_docker"},
    {"AdminContainerImages", &SiteHandler::containerImages, "admin"},
    {"ResellerContainerImages", &SiteHandler::containerImages, "reseller"},
    {"CustomerContainerImages", &SiteHandler::containerImages, "customer", "perm_docker"},
    {"AdminContainerImagePrune", &SiteHandler::containerImagePrune, "admin"},
    {"ResellerContainerImagePrune", &SiteHandler::containerImagePrune, "reseller"},
    {"CustomerContainerImagePrune", &SiteHandler::containerImagePrune, "customer", "perm_docker"},
};

// Method names repeat across handlers: AdminList stands here, in kSiteMethods and in
// kProtectedDirMethods. What tells them apart is the handler name passed to bind, so a table has
// to be bound under the name of its own class. The template argument ties the rows to
// ErrorDocumentHandler, and a pointer to a SiteHandler member does not fit in.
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

// CustomerCreate is the one row here with a permission name; the admin row for the same action
// carries none. The rows point at the methods that take only the context. createProtectedDir,
// toggleProtectedDir and deleteProtectedDir need further arguments, such as an id and a scope, and
// so cannot be listed here. Unlike error documents, a directory has no update pair: it is created,
// toggled or deleted.
constexpr Method<ProtectedDirHandler> kProtectedDirMethods[] = {
    {"AdminList", &ProtectedDirHandler::AdminList},
    {"CustomerList", &ProtectedDirHandler::CustomerList},
    {"AdminCreate", &ProtectedDirHandler::AdminCreate},
    {"CustomerCreate", &ProtectedDirHandler::CustomerCreate, "perm_manage_htpasswd"},
    {"AdminToggle", &ProtectedDirHandler::AdminToggle},
    {"CustomerToggle", &ProtectedDirHandler::CustomerToggle},
    {"AdminDelete", &ProtectedDirHandler::AdminDelete},
    {"CustomerDelete", &ProtectedDirHandler::CustomerDelete},
};

// Bound on its own, after set_public_dns and set_containers have run, whereas the other site
// tables are bound before them. Moving these rows into kSiteMethods would bind them ahead of that
// setup.
constexpr Method<SiteHandler> kSiteDNSTarget[] = {
    {"AdminSiteDNSIP", &SiteHandler::AdminSiteDNSIP},
    {"CustomerSiteDNSIP", &SiteHandler::CustomerSiteDNSIP},
};

}  // namespace

// The status is that of the first bind that fails, or of the last one. Nothing here takes back the
// names bound before a failure, so after an error the bindings may be partly filled.
Status Register(const Area& area, Bindings& bindings, std::shared_ptr<SiteHandler>* sites_out) {
  // A shared_ptr has to own this handler: StartSecurityPostureWorker calls weak_from_this, which
  // gives an empty pointer for an object that no shared_ptr owns, and the sweep would then do
  // nothing on every run.
  auto sites = std::make_shared<SiteHandler>(area.services);
  // Set before the first bind, so the caller holds the handler even if Register then returns an
  // error. With the default null pointer this step is skipped.
  if (sites_out) *sites_out = sites;
  if (auto st = bindings.bind("SiteHandler", sites, kSiteMethods); !st) return st;
  if (auto st = bindings.bind("SiteHandler", sites, kSiteDoctorMethods); !st) return st;
  // The fixed arguments of kSiteThin and kSiteScoped differ in type, so each table needs a bind
  // call of its own.
  if (auto st = bindings.bind("SiteHandler", sites, kSiteThin); !st) return st;
  if (auto st = bindings.bind("SiteHandler", sites, kSiteScoped); !st) return st;
  // Settings are looked up through area.getenv, so whoever fills the Area decides which values the
  // handler gets.
  sites->set_public_dns(publicDoHEndpoint(area.getenv));
  // CONTAINER_DEFAULT_REGISTRY is looked up once in each call of Register, with the constant from
  // services as the fallback. The handler receives the resulting value, so changing the variable
  // afterwards does not alter what was passed.
  sites->set_containers(area.enc_key,
                        config::env_or(area.getenv, "CONTAINER_DEFAULT_REGISTRY",
                                       services::kDefaultContainerRegistry),
                        containerHubEndpoint(area.getenv));
  if (auto st = bindings.bind("SiteHandler", sites, kSiteDNSTarget); !st) return st;
  // SiteHandler takes the services pointer itself, while this handler and the next take the object
  // behind it, so area.services must not be null.
  auto docs = std::make_shared<ErrorDocumentHandler>(*area.services);
  if (auto st = bindings.bind("ErrorDocumentHandler", docs, kErrorDocumentMethods); !st) return st;
  auto dirs = std::make_shared<ProtectedDirHandler>(*area.services);
  // Success here covers all the tables, since a failure of an earlier one has already returned.
  return bindings.bind("ProtectedDirHandler", dirs, kProtectedDirMethods);
}

}  // namespace zorvik::handlers::sites
