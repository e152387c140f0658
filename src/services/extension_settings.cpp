/*
 * Reads two things about an extension from the database: whether it is switched on, and its
 * settings in clear text. A failed read counts as switched off in the first case, but goes up as
 * an error in the second.
 */
#include "services/extension_settings.h"

#include <string>

#include "db/record.h"
#include "log/log.h"
#include "models/notify.h"

namespace zorvik::services {

bool IsEnabled(db::Executor& db, std::string_view extension_id) {
  using E = models::Extension;
  auto n = db::count(db, db::Query<E>()
                             .where_eq(&E::id, std::string(extension_id))
                             .where_eq(&E::enabled, true));
  if (!n) {
    log::warn("extension state read failed", {{"extension_id", extension_id}, {"error", n.error()}});
    return false;
  }
  return *n > 0;
}

Result<ExtensionSettings> GetSettings(db::Executor& db, const crypto::Key& key,
                                      std::string_view extension_id) {
  using S = models::ExtensionSetting;
  auto rows = db::list(db, db::Query<S>().where_eq(&S::extension_id, std::string(extension_id)));
  if (!rows) return fail(rows.error().wrap("query extension settings"));
  ExtensionSettings out;
  for (auto& row : *rows) {
    // One value that does not open ends the whole call, so no caller works with a partial set.
    auto value = crypto::Decrypt(key, row.value);
    if (!value) return fail(value.error().wrap("query extension settings"));
    out.insert_or_assign(std::move(row.key), *std::move(value));
  }
  return out;
}

}  // namespace zorvik::services
