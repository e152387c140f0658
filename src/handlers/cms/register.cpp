#include "handlers/cms/register.h"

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
    {"CustomerCreate", &WordPressHandler::handleCreate, Gate::kGated},
    {"CustomerDelete", &WordPressHandler::handleDelete, Gate::kGated},
    {"CustomerUpdateCore", &WordPressHandler::handleUpdateCore, Gate::kGated},
    {"CustomerUpdatePlugins", &WordPressHandler::handleUpdatePlugins, Gate::kGated},
    {"CustomerUpdateThemes", &WordPressHandler::handleUpdateThemes, Gate::kGated},
    {"CustomerRollbackCore", &WordPressHandler::handleRollbackCore, Gate::kUngated},
    {"CustomerUpdateAutoUpdate", &WordPressHandler::handleUpdateAutoUpdate, Gate::kGated},
    {"CustomerUpdateNotifyPrefs", &WordPressHandler::handleUpdateNotifyPrefs, Gate::kGated},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto wp = std::make_shared<WordPressHandler>(*area.services, area.enc_key);
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdmin); !st) return st;
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdminOwn); !st) return st;
  return bindCustomerEntries(bindings, "WordPressHandler", wp, area.services->db,
                             kWordPressKind.perm, kWordPressCustomer);
}

}  // namespace zorvik::handlers::cms
