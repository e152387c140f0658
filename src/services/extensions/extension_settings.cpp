/*
 * Reads and writes the stored settings of an extension, decrypting values on the way out and
 * encrypting them on the way in. The definitions of the settings come from another place, the
 * manifest kept in the extension's own row. Each function works on the executor it is given and
 * opens no transaction of its own.
 */
#include "services/extensions/extension_settings.h"

#include <string>

#include "db/record.h"
#include "log/log.h"
#include "models/notify.h"

namespace zorvik::services {

bool IsEnabled(db::Executor& db, std::string_view extension_id) {
  using E = models::Extension;
  // An extension that is not installed counts 0 just as a disabled one does, so callers cannot
  // tell the two apart.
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
    auto value = crypto::Decrypt(key, row.value);
    if (!value) return fail(value.error().wrap("query extension settings"));
    // Should two rows carry the same key, the one read later wins.
    out.insert_or_assign(std::move(row.key), *std::move(value));
  }
  return out;
}

Status SaveSettings(db::Executor& db, const crypto::Key& key, std::string_view extension_id,
                    const ExtensionSettings& values) {
  using S = models::ExtensionSetting;
  for (const auto& [k, v] : values) {
    // Sealed before the lookup, but a failure is held back until the lookup has shown whether the
    // message must say "create" or "update". A failed lookup is reported ahead of it.
    auto sealed = crypto::Encrypt(key, v);
    auto row = db::first(db, db::Query<S>()
                                 .where_eq(&S::extension_id, std::string(extension_id))
                                 .where_eq(&S::key, k));
    // Only a plain not-found leads to an insert. Another read error drops to the check below, so a
    // failing read never adds a second row for a stored key.
    if (!row && db::is_not_found(row.error())) {
      if (!sealed) return fail(sealed.error().wrap("create setting " + k));
      S fresh{.extension_id = std::string(extension_id), .key = k, .value = *sealed};
      if (auto st = db::insert(db, fresh); !st) return fail(st.error().wrap("create setting " + k));
      continue;
    }
    if (!row) return fail(row.error().wrap("query setting " + k));
    if (!sealed) return fail(sealed.error().wrap("update setting " + k));
    if (auto n = db::update_id<S>(db, row->id, {{&S::value, *sealed}}); !n)
      return fail(n.error().wrap("update setting " + k));
  }
  return {};
}

Result<std::vector<SettingDef>> GetSettingsDef(db::Executor& db, std::string_view extension_id) {
  auto row = db::find<models::Extension>(db, std::string(extension_id));
  if (!row) return fail(row.error().wrap("extension not found"));
  // Parsed from the row, not from the manifest on disk, so the folder need not be readable here.
  auto m = json::bind<Manifest>(row->manifest);
  if (!m) return fail(m.error().wrap("parse stored manifest"));
  return m->settings.value_or(std::vector<SettingDef>{});
}

}  // namespace zorvik::services
