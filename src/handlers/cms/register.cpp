#include "handlers/cms/register.h"

#include "handlers/cms/prestashop_handler.h"
#include "handlers/cms/wordpress_handler.h"
#include "services/services.h"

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
};

constexpr Method<WordPressHandler> kWordPressAdminOwn[] = {
    {"AdminMassUpdate", &WordPressHandler::AdminMassUpdate},
};

constexpr CustomerEntry<WordPressHandler> kWordPressCustomer[] = {
    {"CustomerCreate", Gate::kGated, &WordPressHandler::handleCreate},
    {"CustomerDelete", Gate::kGated, &WordPressHandler::handleDelete},
    {"CustomerUpdateCore", Gate::kGated, &WordPressHandler::handleUpdateCore},
    {"CustomerUpdatePlugins", Gate::kGated, &WordPressHandler::handleUpdatePlugins},
    {"CustomerUpdateThemes", Gate::kGated, &WordPressHandler::handleUpdateThemes},
    {"CustomerRollbackCore", Gate::kUngated, &WordPressHandler::handleRollbackCore},
    {"CustomerUpdateAutoUpdate", Gate::kGated, &WordPressHandler::handleUpdateAutoUpdate},
    {"CustomerUpdateNotifyPrefs", Gate::kGated, &WordPressHandler::handleUpdateNotifyPrefs},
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

Status Register(const Area& area, Bindings& bindings) {
  auto wp = std::make_shared<WordPressHandler>(*area.services, area.enc_key);
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdmin); !st) return st;
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdminOwn); !st) return st;
  if (auto st = bindCustomerEntries(bindings, "WordPressHandler", wp, area.services->db,
                                    kWordPressKind.perm, kWordPressCustomer);
      !st)
    return st;
  auto ps = std::make_shared<PrestaShopInstallHandler>(area.services, area.enc_key);
  return bindings.bind("PrestaShopInstallHandler", ps, kPrestaShop);
}

}  // namespace zorvik::handlers::cms
