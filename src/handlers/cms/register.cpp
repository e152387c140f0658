#include "handlers/cms/register.h"

#include "handlers/cms/wordpress_handler.h"
#include "services/services.h"

namespace zorvik::handlers::cms {

namespace {

using WP = WordPressHandler;

// The administrators' entries call the operation unscoped.
constexpr Thin<WP, uint64_t> kWordPressAdmin[] = {
    {"AdminCreate", &WP::handleCreate, 0},
    {"AdminDelete", &WP::handleDelete, 0},
    {"AdminUpdateCore", &WP::handleUpdateCore, 0},
    {"AdminUpdatePlugins", &WP::handleUpdatePlugins, 0},
    {"AdminUpdateThemes", &WP::handleUpdateThemes, 0},
    {"AdminRollbackCore", &WP::handleRollbackCore, 0},
    {"AdminUpdateAutoUpdate", &WP::handleUpdateAutoUpdate, 0},
    {"AdminUpdateNotifyPrefs", &WP::handleUpdateNotifyPrefs, 0},
};

constexpr Method<WP> kWordPressAdminOwn[] = {
    {"AdminMassUpdate", &WP::AdminMassUpdate},
};

constexpr CustomerEntry<WP> kWordPressCustomer[] = {
    {"CustomerCreate", &WP::handleCreate, Gate::kGated},
    {"CustomerDelete", &WP::handleDelete, Gate::kGated},
    {"CustomerUpdateCore", &WP::handleUpdateCore, Gate::kGated},
    {"CustomerUpdatePlugins", &WP::handleUpdatePlugins, Gate::kGated},
    {"CustomerUpdateThemes", &WP::handleUpdateThemes, Gate::kGated},
    {"CustomerRollbackCore", &WP::handleRollbackCore, Gate::kUngated},
    {"CustomerUpdateAutoUpdate", &WP::handleUpdateAutoUpdate, Gate::kGated},
    {"CustomerUpdateNotifyPrefs", &WP::handleUpdateNotifyPrefs, Gate::kGated},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto wp = std::make_shared<WP>(*area.services, area.enc_key);
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdmin); !st) return st;
  if (auto st = bindings.bind("WordPressHandler", wp, kWordPressAdminOwn); !st) return st;
  return bindCustomerEntries(bindings, "WordPressHandler", wp, area.services->db,
                             kWordPressKind.perm, kWordPressCustomer);
}

}  // namespace zorvik::handlers::cms
