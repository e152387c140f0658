/*
 * Creates the handlers for WordPress, Joomla, PrestaShop and the WordPress import, and binds their
 * methods to the names under which they can be reached. Constant tables pair each name with a
 * member function; Register walks through them system by system, and tables of one system share
 * one handler object. Administrator operations get a fixed 0 as their scope, while the customer
 * tables name a gate and go through bindCustomerEntries. The first bind that fails ends the
 * registration and its status is returned, with earlier bindings left in place. Registration also
 * starts the cache evictor and settles interrupted imports before the import methods are bound.
 */
#include "handlers/cms/register.h"

#include "cache/cache.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/joomla_tools.h"
#include "handlers/cms/prestashop_handler.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/cms/wordpress_staging.h"
#include "handlers/cms/wordpress_tools.h"
#include "handlers/cms/wp_import_handler.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers::cms {

namespace {

// The administrators' entries call the operation unscoped.
constexpr Thin<WordPressHandler, uint64_t> kWordPressAdmin[] = {
    {"AdminCreate", &WordPressHandler::handleCreate, 0},
    {"AdminDelete", &WordPressHandler::handleDelete, 0},
    {"AdminUpdateCore", &WordPressHandler::handleUpdateCore, 0},
    {"AdminUpdatePlugins", &WordPressHandler::handleUpdatePlugins, 0},
    {"AdminUpdateThemes", &WordPressHandler::handleUpdateThemes, 0},
    {"AdminRollbackCore", &WordPressHandler::handleRollbackCore, 0},
    {"AdminUpdateAutoUpdate", &WordPressHandler::handleUpdateAutoUpdate, 0},
    {"AdminUpdateNotifyPrefs", &WordPressHandler::handleUpdateNotifyPrefs, 0},
    {"AdminGet", &WordPressHandler::handleGet, 0},
    {"AdminRefresh", &WordPressHandler::handleRefresh, 0},
};

// The lists and scans find their caller themselves.
constexpr Method<WordPressHandler> kWordPressListing[] = {
    {"AdminList", &WordPressHandler::AdminList},
    {"AdminScanWordPress", &WordPressHandler::AdminScanWordPress},
    {"CustomerList", &WordPressHandler::CustomerList, "perm_wordpress_toolkit"},
    {"CustomerScanWordPress", &WordPressHandler::CustomerScanWordPress},
};

// These have no counterpart in the customer table and take no scope, so they are bound as plain
// methods and not as Thin rows with a 0.
constexpr Method<WordPressHandler> kWordPressAdminOwn[] = {
    {"AdminMassUpdate", &WordPressHandler::AdminMassUpdate},
    {"AdminVulnFeedStatus", &WordPressHandler::AdminVulnFeedStatus},
    {"AdminRefreshVulnFeed", &WordPressHandler::AdminRefreshVulnFeed},
};

// The same ten operations as in kWordPressAdmin, but with a gate in place of the fixed 0. A create
// has no installation to check yet and is therefore gated on the site; the other nine use kGated.
// An operation meant for both groups needs a row in both tables.
constexpr CustomerEntry<WordPressHandler> kWordPressCustomer[] = {
    {"CustomerCreate", Gate::kOnSite, &WordPressHandler::handleCreate},
    {"CustomerDelete", Gate::kGated, &WordPressHandler::handleDelete},
    {"CustomerUpdateCore", Gate::kGated, &WordPressHandler::handleUpdateCore},
    {"CustomerUpdatePlugins", Gate::kGated, &WordPressHandler::handleUpdatePlugins},
    {"CustomerUpdateThemes", Gate::kGated, &WordPressHandler::handleUpdateThemes},
    {"CustomerRollbackCore", Gate::kGated, &WordPressHandler::handleRollbackCore},
    {"CustomerUpdateAutoUpdate", Gate::kGated, &WordPressHandler::handleUpdateAutoUpdate},
    {"CustomerUpdateNotifyPrefs", Gate::kGated, &WordPressHandler::handleUpdateNotifyPrefs},
    {"CustomerGet", Gate::kGated, &WordPressHandler::handleGet},
    {"CustomerRefresh", Gate::kGated, &WordPressHandler::handleRefresh},
};

// The 0 is the scope argument passed to the operation, as in the WordPress table. Cloning and
// staging are rows here because JoomlaHandler carries them itself, whereas those of WordPress are
// bound separately through bindWordPressStaging.
constexpr Thin<JoomlaHandler, uint64_t> kJoomlaAdmin[] = {
    {"AdminCreate", &JoomlaHandler::handleJoomlaCreate, 0},
    {"AdminDelete", &JoomlaHandler::handleJoomlaDelete, 0},
    {"AdminGet", &JoomlaHandler::handleJoomlaGet, 0},
    {"AdminRefresh", &JoomlaHandler::handleJoomlaRefresh, 0},
    {"AdminUpdateCore", &JoomlaHandler::handleJoomlaUpdateCore, 0},
    {"AdminUpdateExtensions", &JoomlaHandler::handleJoomlaUpdateExtensions, 0},
    {"AdminUpdateAutoUpdate", &JoomlaHandler::handleJoomlaAutoUpdate, 0},
    {"AdminClone", &JoomlaHandler::handleJoomlaClone, 0},
    {"AdminGetStaging", &JoomlaHandler::handleJoomlaGetStaging, 0},
    {"AdminDeleteStaging", &JoomlaHandler::handleJoomlaDeleteStaging, 0},
    {"AdminPushToLive", &JoomlaHandler::handleJoomlaPushToLive, 0},
};

// The lists and scans find their caller themselves.
constexpr Method<JoomlaHandler> kJoomlaListing[] = {
    {"AdminList", &JoomlaHandler::AdminList},
    {"AdminScanJoomla", &JoomlaHandler::AdminScanJoomla},
    {"CustomerList", &JoomlaHandler::CustomerList, "perm_joomla_toolkit"},
    {"CustomerScanJoomla", &JoomlaHandler::CustomerScanJoomla},
};

// The create gates on the site its body names, and holds that site's
// subscription against its limit, inside the operation.
constexpr CustomerEntry<JoomlaHandler> kJoomlaCustomer[] = {
    {"CustomerCreate", Gate::kOnSite, &JoomlaHandler::handleJoomlaCreate},
    {"CustomerDelete", Gate::kGated, &JoomlaHandler::handleJoomlaDelete},
    {"CustomerGet", Gate::kGated, &JoomlaHandler::handleJoomlaGet},
    {"CustomerRefresh", Gate::kGated, &JoomlaHandler::handleJoomlaRefresh},
    {"CustomerUpdateCore", Gate::kGated, &JoomlaHandler::handleJoomlaUpdateCore},
    {"CustomerUpdateExtensions", Gate::kGated, &JoomlaHandler::handleJoomlaUpdateExtensions},
    {"CustomerUpdateAutoUpdate", Gate::kUngated, &JoomlaHandler::handleJoomlaAutoUpdate},
    {"CustomerClone", Gate::kGated, &JoomlaHandler::handleJoomlaClone},
    {"CustomerGetStaging", Gate::kGated, &JoomlaHandler::handleJoomlaGetStaging},
    {"CustomerDeleteStaging", Gate::kGated, &JoomlaHandler::handleJoomlaDeleteStaging},
    {"CustomerPushToLive", Gate::kGated, &JoomlaHandler::handleJoomlaPushToLive},
};

// The plugin directory's answers are kept per slug; the evictor drops the
// expired ones.
std::shared_ptr<const WPVulnSources> vulnSources(const Area& area,
                                                 std::shared_ptr<const services::WPVulnFeed> feed) {
  const auto& svc = *area.services;
  // Ages are measured on the steady clock, so a change of the system time neither expires entries
  // early nor keeps them longer.
  auto plugin_info = cache::New({.clock = svc.clock.steady});
  // The routine holds its own shared pointer to the cache, so the cache stays valid for as long as
  // the routine exists, even if the sources are gone first.
  svc.lifecycle->start(std::make_unique<worker::Routine>(
      "plugin directory cache evictor",
      worker::Schedule::every(std::chrono::hours(1), std::chrono::hours(1)),
      [plugin_info](const CallContext&) { plugin_info->Evict(); }));
  // The local pointer is moved only now, after the routine has captured its copy; moved earlier,
  // the routine would hold a null pointer. The endpoints are worked out from the environment once,
  // at registration, so a changed variable takes effect after a restart.
  return std::make_shared<const WPVulnSources>(
      WPVulnSources{.feed = std::move(feed),
                    .plugin_api = wpPluginAPIEndpoint(area.getenv),
                    .vuln_api = wpVulnAPIEndpoint(area.getenv),
                    .settings = svc.settings,
                    .plugin_info = std::move(plugin_info)});
}

// Both groups reach the same methods; each scopes by the caller.
constexpr Method<WPImportHandler> kWPImport[] = {
    {"AdminStart", &WPImportHandler::AdminStart},
    {"CustomerStart", &WPImportHandler::CustomerStart},
    {"SourceReady", &WPImportHandler::SourceReady},
    {"List", &WPImportHandler::List},
    {"Get", &WPImportHandler::Get},
    {"Recheck", &WPImportHandler::Recheck},
    {"Delete", &WPImportHandler::Delete},
    {"DownloadPlugin", &WPImportHandler::DownloadPlugin},
};

// Every role, within the site scope of the handler.
constexpr Method<PrestaShopInstallHandler> kPrestaShop[] = {
    {"Install", &PrestaShopInstallHandler::Install},
    {"InstallStatus", &PrestaShopInstallHandler::InstallStatus},
    {"Scan", &PrestaShopInstallHandler::Scan},
    {"Details", &PrestaShopInstallHandler::Details},
    {"Modules", &PrestaShopInstallHandler::Modules},
    {"ToggleModule", &PrestaShopInstallHandler::ToggleModule},
    {"AutoLogin", &PrestaShopInstallHandler::AutoLogin},
    {"Delete", &PrestaShopInstallHandler::Delete},
};

}  // namespace

// The handlers are local shared pointers, so they live on after the return only through the
// references taken while binding. The feed is moved into the WordPress sources and cannot be used
// further down.
Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<const services::WPVulnFeed> feed) {
  auto wp = std::make_shared<WordPressHandler>(*area.services, area.enc_key);
  // The sources are set before the first bind, so no bound method can meet a handler without them.
  // An unset WP_VULN_API_KEY does not stop the registration.
  wp->set_vuln_sources(vulnSources(area, std::move(feed)),
                       area.getenv("WP_VULN_API_KEY").value_or(""));
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdmin); !st) return st;
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdminOwn); !st) return st;
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressListing); !st) return st;
  // The customer entries also need the database and the kind of installation, which the plain bind
  // calls do without, because their gate has to be decided for each call.
  if (auto st = bindCustomerEntries(bindings, "WordPressHandler", wp, area.services->db,
                                    kWordPressKind, kWordPressCustomer);
      !st)
    return st;
  if (auto st = bindWordPressTools(area, bindings); !st) return st;
  // Staging receives wp itself and so works on the handler that already has its sources, while the
  // tools above are given only the area.
  if (auto st = bindWordPressStaging(bindings, wp); !st) return st;
  auto imports =
      std::make_shared<WPImportHandler>(area.services, area.enc_key, area.cfg.PanelBaseURL);
  // Runs cut off by the last stop are failed before any request is served.
  imports->FailOrphanedImports();
  if (auto st = bindings.bind("WPImportHandler", imports, kWPImport); !st) return st;
  auto joomla = std::make_shared<JoomlaHandler>(*area.services, area.enc_key);
  if (auto st = bindings.bind("JoomlaHandler", joomla, kJoomlaAdmin); !st) return st;
  if (auto st = bindings.bind("JoomlaHandler", joomla, kJoomlaListing); !st) return st;
  // The gates work as for WordPress, but with kJoomlaKind. In this table the auto-update row is
  // the one marked kUngated, so the binding puts no gate in front of that operation.
  if (auto st = bindCustomerEntries(bindings, "JoomlaHandler", joomla, area.services->db,
                                    kJoomlaKind, kJoomlaCustomer);
      !st)
    return st;
  if (auto st = bindJoomlaTools(area, bindings); !st) return st;
  auto ps = std::make_shared<PrestaShopInstallHandler>(area.services, area.enc_key);
  // PrestaShop has one table for all roles, without separate administrator and customer names, so
  // the scope rests on the handler's own site lookup. As the last step, its status is the result
  // of the whole registration.
  return bindings.bind("PrestaShopInstallHandler", ps, kPrestaShop);
}

}  // namespace zorvik::handlers::cms
