/*
 * Moves an extension through its life by changing its rows, the process the registry runs and, at
 * the end, its folders. Install and Update read and validate the manifest before their first
 * write, so a bad one leaves the rows as they were. Enable starts the process before it records
 * the choice; Disable and Uninstall stop it first. No transaction is opened here, so the order of
 * steps decides what a failure halfway leaves behind.
 */
#include "services/extensions/extension_install.h"

#include <filesystem>
#include <system_error>

#include "db/record.h"
#include "json/json.h"
#include "log/log.h"
#include "services/extensions/extension_manifest.h"
#include "services/extensions/extension_registry.h"

namespace zorvik::services {

namespace {

using E = models::Extension;
using S = models::ExtensionSetting;

Result<Manifest> read_valid_manifest(const std::string& dir) {
  auto m = ParseManifest(dir + "/manifest.json");
  if (!m) return fail(m.error().wrap("parse manifest"));
  if (auto st = ValidateManifest(*m); !st) return fail(st.error().wrap("validate manifest"));
  return m;
}

// Encrypts the default first, because GetSettings decrypts each row it reads.
Status insert_setting(db::Executor& db, const crypto::Key& key, const std::string& id,
                      const SettingDef& def) {
  auto sealed = crypto::Encrypt(key, def.default_);
  if (!sealed) return fail(sealed.error());
  S row{.extension_id = id, .key = def.key, .value = *sealed};
  return db::insert(db, row);
}

// A failure is logged and not returned: Uninstall calls this after the rows are gone, when there
// is nothing left to undo.
void remove_dir(const std::string& id, const std::string& path, std::string_view failure) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // a missing folder counts as removed
  if (ec) log::warn(failure, {{"id", id}, {"path", path}, {"error", ec.message()}});
}

}  // namespace

Result<models::Extension> Install(db::Executor& db, const crypto::Key& key, const std::string& dir) {
  auto m = read_valid_manifest(dir);
  if (!m) return fail(m.error());
  if (auto n = db::count(db, db::Query<E>().where_eq(&E::id, m->id)); n && *n > 0)
    return fail("extension " + m->id + " is already installed");
  // The name and description are maps by language, so they go into their columns as JSON text.
  E row{.id = m->id,
        .name = json::encode(m->name),
        .description = json::encode(m->description),
        .version = m->version,
        .type = m->type,
        .author = m->author,
        .enabled = false,
        .manifest = EncodeManifest(*m),
        .installed_at = Time::now()};
  if (auto st = db::insert(db, row); !st) return fail(st.error().wrap("create extension record"));
  for (const auto& def : m->settings.value_or(std::vector<SettingDef>{})) {
    // An empty default gets no row, so a reader finds the key absent instead of finding empty
    // text.
    if (def.default_.empty()) continue;
    if (auto st = insert_setting(db, key, m->id, def); !st)
      log::warn("extensions: failed to seed default setting",
                {{"ext", m->id}, {"key", def.key}, {"error", st.error()}});
  }
  log::info("extensions: installed", {{"id", m->id}, {"version", m->version}});
  return row;
}

Result<models::Extension> Update(db::Executor& db, const crypto::Key& key, Registry& registry,
                                 std::string_view id_view, const std::string& dir) {
  (void)registry;  // the update job stops and restarts the process around this
  const std::string id(id_view);
  auto m = read_valid_manifest(dir);
  if (!m) return fail(m.error());
  // The row is chosen by the caller's id and the new values come from the manifest; without this
  // check one extension's row could take on another's data.
  if (m->id != id) return fail("manifest id mismatch: expected " + id + ", got " + m->id);
  if (auto row = db::find<E>(db, id); !row)
    return fail(row.error().wrap("extension " + id + " not found"));
  // The enabled flag, the install time and the service token are not in this list, so an update
  // keeps them.
  if (auto n = db::update_id<E>(db, id,
                                {{&E::name, json::encode(m->name)},
                                 {&E::description, json::encode(m->description)},
                                 {&E::version, m->version},
                                 {&E::type, m->type},
                                 {&E::author, m->author},
                                 {&E::manifest, EncodeManifest(*m)}});
      !n)
    return fail(n.error().wrap("update extension record"));
  // Stored values are never overwritten; settings new in this version get
  // their defaults, and failures here change nothing of the update.
  for (const auto& def : m->settings.value_or(std::vector<SettingDef>{})) {
    if (def.default_.empty()) continue;
    auto n = db::count(db, db::Query<S>().where_eq(&S::extension_id, id).where_eq(&S::key, def.key));
    // A failed count also skips the insert, as it leaves open whether a value is already stored.
    if (n && *n == 0) (void)insert_setting(db, key, id, def);
  }
  // Read again, so that the caller gets the columns this update did not touch as well.
  auto row = db::find<E>(db, id);
  if (!row) return fail(row.error().wrap("extension " + id + " not found"));
  log::info("extensions: updated", {{"id", id}, {"version", row->version}});
  return row;
}

Status Enable(db::Executor& db, Registry& registry, std::string_view id) {
  // Starting includes the wait for a healthy answer, so the row is not marked enabled for a
  // program that never came up.
  if (auto st = registry.StartExtension(id); !st) return fail(st.error().wrap("start extension"));
  if (auto n = db::update_id<E>(db, std::string(id), {{&E::enabled, true}}); !n) {
    // Takes the start back; otherwise a process would run whose row still says disabled.
    registry.StopExtension(id);
    return fail(n.error().wrap("enable extension in DB"));
  }
  log::info("extensions: enabled", {{"id", id}});
  return {};
}

Status Disable(db::Executor& db, Registry& registry, std::string_view id) {
  registry.StopExtension(id);
  // If this write fails, the process is already stopped but the row stays enabled, so the next
  // LoadAll starts it again.
  if (auto n = db::update_id<E>(db, std::string(id), {{&E::enabled, false}}); !n)
    return fail(n.error().wrap("disable extension in DB"));
  log::info("extensions: disabled", {{"id", id}});
  return {};
}

Status Uninstall(db::Executor& db, Registry& registry, std::string_view id_view) {
  const std::string id(id_view);
  registry.StopExtension(id);
  // Settings go before the extension's own row: if the second delete fails, that row is still
  // there and the uninstall can be repeated.
  if (auto n = db::remove(db, db::Query<S>().where_eq(&S::extension_id, id)); !n)
    return fail(n.error().wrap("delete extension settings"));
  if (auto n = db::remove_id<E>(db, id); !n) return fail(n.error().wrap("delete extension record"));
  // Only a well-formed id names a folder of ours: "..", "a/../b" never do.
  if (IsExtensionID(id)) {
    remove_dir(id, registry.extension_dir(id), "extensions: failed to remove extension directory");
    remove_dir(id, registry.runtime_dir(id), "extensions: failed to remove runtime directory");
  }
  log::info("extensions: uninstalled", {{"id", id}});
  return {};
}

}  // namespace zorvik::services
