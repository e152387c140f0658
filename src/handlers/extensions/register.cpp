/*
 * Builds the extension handlers over one shared registry and binds their methods to the names in
 * the tables below. Register first obtains the registry, then creates and binds each handler in
 * turn, the proxy last, and stops at the first binding that fails. The constructed handlers and
 * the proxy closure share ownership of what they use.
 */
#include "handlers/extensions/register.h"

#include "handlers/extensions/ai_models.h"
#include "handlers/extensions/catalogue.h"
#include "handlers/extensions/extension_handler.h"
#include "handlers/extensions/gitops_handler.h"
#include "handlers/extensions/proxy.h"
#include "services/extensions/extension_registry.h"
#include "services/services.h"

namespace zorvik::handlers::extensions {

namespace {

// The strings are the names under which bind() receives the methods, so renaming one changes the
// entry that is looked up, not just a label.
constexpr Method<ExtensionHandler> kExtensionMethods[] = {
    {"AdminList", &ExtensionHandler::AdminList},
    {"AdminGet", &ExtensionHandler::AdminGet},
    {"AdminInstall", &ExtensionHandler::AdminInstall},
    {"AdminUninstall", &ExtensionHandler::AdminUninstall},
    {"AdminEnable", &ExtensionHandler::AdminEnable},
    {"AdminDisable", &ExtensionHandler::AdminDisable},
    {"AdminGetSettings", &ExtensionHandler::AdminGetSettings},
    {"AdminSaveSettings", &ExtensionHandler::AdminSaveSettings},
    {"AdminListPermissions", &ExtensionHandler::AdminListPermissions},
    {"AdminToolkitPackageSettings", &ExtensionHandler::AdminToolkitPackageSettings},
    {"ListActive", &ExtensionHandler::ListActive},
    {"GetExtensionStatus", &ExtensionHandler::GetExtensionStatus},
    {"AdminInstallProgress", &ExtensionHandler::AdminInstallProgress},
    {"AdminMarketplace", &ExtensionHandler::AdminMarketplace},
    {"AdminInstallFromURL", &ExtensionHandler::AdminInstallFromURL},
    {"AdminUpdateFromURL", &ExtensionHandler::AdminUpdateFromURL},
};

constexpr Method<AIModelsHandler> kAIModelsMethods[] = {
    {"ListModels", &AIModelsHandler::ListModels},
};

// Only CustomerExec carries a permission name; the other two entries leave that member at its
// default.
constexpr Method<ExtGitOpsHandler> kGitOpsMethods[] = {
    {"AdminExec", &ExtGitOpsHandler::AdminExec},
    {"CustomerExec", &ExtGitOpsHandler::CustomerExec, "perm_git_deploy"},
    {"ServiceExec", &ExtGitOpsHandler::ServiceExec},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<ExtensionHandler>* handler_out) {
  const services::Services& svc = *area.services;
  // The one registry start-up published; Registry is its only kind.
  auto registry =
      std::dynamic_pointer_cast<services::Registry>(services::PublishedExtensionRegistry(svc));
  auto handler = std::make_shared<ExtensionHandler>(area.services, registry, area.enc_key,
                                                    catalogueSource(area.getenv));
  // A failure returns at once, before handler_out is written.
  if (auto st = bindings.bind("ExtensionHandler", handler, kExtensionMethods); !st) return st;
  auto models = std::make_shared<AIModelsHandler>(
      aiProviderURLs(area.getenv),
      svc.outbound ? svc.outbound->ai_endpoint_guard() : services::URLGuard{});
  if (auto st = bindings.bind("AIModelsHandler", models, kAIModelsMethods); !st) return st;
  auto gitops = std::make_shared<ExtGitOpsHandler>(area.services, registry);
  if (auto st = bindings.bind("ExtGitOpsHandler", gitops, kGitOpsMethods); !st) return st;
  // The proxy is a plain function and not a method, so the owner name is empty. API keys are
  // looked up through api_key_db where there is one, otherwise through the main database.
  if (auto st = bindings.bind("", "ProxyHandler",
                              ProxyHandler(registry, {.jwt_secret = area.cfg.JWTSecret,
                                                     .db = svc.api_key_db ? svc.api_key_db : svc.db}));
      !st)
    return st;
  // Written only after every binding succeeded, so the caller does not get a handler from a failed
  // registration.
  if (handler_out) *handler_out = handler;
  return {};
}

}  // namespace zorvik::handlers::extensions
