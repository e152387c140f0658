/*
 * Serves the routes for installed extensions: listing, install, uninstall, enable, disable,
 * settings, permissions and status. A route checks its input, reads the extension's row or calls a
 * services function, and answers with JSON built from the described structs below. What is stored
 * comes from the database, while starting, stopping and the running state go through the registry,
 * which may be null. Enabling can also start a background job that asks the agents of the active
 * servers to install the binaries named in the manifest. That job reports into jobs_, and the
 * progress route reads it back by job id.
 */
#include "handlers/extensions/extension_handler.h"

#include <boost/json.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>

#include "agent/client.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "http/context.h"
#include "log/log.h"
#include "models/notify.h"
#include "services/extensions/extension_install.h"
#include "services/extensions/extension_manifest.h"
#include "services/extensions/extension_registry.h"
#include "services/extensions/extension_settings.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

using services::LanguageMap;

// The row as the admin routes show it, filled by toDTO(). The two language maps and the manifest
// are decoded from stored text, so they can differ in form from what the columns hold.
struct extensionDTO {
  std::string id;
  LanguageMap name;
  LanguageMap description;
  std::string version;
  std::string type;
  std::string author;
  bool enabled = false;
  std::string installed_at;
  json::Raw manifest;  // left out when absent
};
BOOST_DESCRIBE_STRUCT(extensionDTO, (), (id, name, description, version, type, author, enabled,
                                         installed_at, manifest))
std::span<const json::Field> zorvik_json_fields(const extensionDTO*) {
  static constexpr json::Field f[] = {{"manifest", {}, json::kOmitEmpty}};
  return f;
}

// Pairs stored and live state: enabled inside extension comes from the row, running from the
// registry, so the two can disagree, for example when there is no registry.
struct extensionGetDTO {
  extensionDTO extension;
  bool running = false;
};
BOOST_DESCRIBE_STRUCT(extensionGetDTO, (), (extension, running))

struct extensionActiveDTO {
  std::string id;
  LanguageMap name;
  std::string type;
  std::string version;
  std::optional<services::ManifestSidebar> sidebar;          // left out when absent
  std::optional<services::ManifestPermissions> permissions;  // left out unless a key is set
};
BOOST_DESCRIBE_STRUCT(extensionActiveDTO, (), (id, name, type, version, sidebar, permissions))
std::span<const json::Field> zorvik_json_fields(const extensionActiveDTO*) {
  static constexpr json::Field f[] = {{"sidebar", {}, json::kOmitEmpty},
                                      {"permissions", {}, json::kOmitEmpty}};
  return f;
}

// One entry per extension whose manifest declares a package key. An extension without one yields
// no entry.
struct permItem {
  std::string extension_id;
  std::string key;
  bool default_ = false;
  LanguageMap label;
};
BOOST_DESCRIBE_STRUCT(permItem, (), (extension_id, key, default_, label))
std::span<const json::Field> zorvik_json_fields(const permItem*) {
  // default is a C++ keyword, so the member carries an underscore and this entry gives the JSON
  // key its real name.
  static constexpr json::Field f[] = {{"default_", "default"}};
  return f;
}

// Secret values are already masked when they reach this struct. definitions stays unset when the
// extension defines no settings, and no omit rule is declared for it, unlike the optional fields
// above.
struct settingsDTO {
  services::ExtensionSettings values;
  std::optional<std::vector<services::SettingDef>> definitions;
};
BOOST_DESCRIBE_STRUCT(settingsDTO, (), (values, definitions))

struct enableDTO {
  std::string id;
  bool enabled = false;
  std::string progress_job_id;  // left out when no job started
};
BOOST_DESCRIBE_STRUCT(enableDTO, (), (id, enabled, progress_job_id))
std::span<const json::Field> zorvik_json_fields(const enableDTO*) {
  static constexpr json::Field f[] = {{"progress_job_id", {}, json::kOmitEmpty}};
  return f;
}

// provider and model are empty strings when the setting is not stored, so a reader of the JSON
// finds both keys either way.
struct statusDTO {
  bool configured = false;
  bool enabled = false;
  std::string provider;
  std::string model;
};
BOOST_DESCRIBE_STRUCT(statusDTO, (), (configured, enabled, provider, model))

struct installBody {
  std::string path;
};
BOOST_DESCRIBE_STRUCT(installBody, (), (path))

struct enabledHookPayload {
  std::string extension_id;
  uint64_t server_id = 0;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(enabledHookPayload, (), (extension_id, server_id, hostname))

constexpr Answer kMissingID{400, "missing_id", "Extension-ID fehlt"};
constexpr Answer kStatusNotFound{404, "not_found", "Extension not installed"};
// Answers both a body that does not bind and one whose path is empty.
constexpr Answer kNoPath{400, "invalid_request", "Pfad zur Extension fehlt"};
constexpr Answer kBadSettings{400, "invalid_request", "Ungültige Einstellungen"};
constexpr Answer kJobUnknown{404, "not_found", "Job unbekannt"};

// The installed extension the path names, or nullopt after the 404 of an
// unknown one (or the 500 of a failed read). An id with a control
// character names none and is not looked up.
std::optional<models::Extension> installedExtension(http::Context& c, db::Executor& db,
                                                    const std::string& id) {
  if (text::has_control(id)) {
    answer(c, kStatusNotFound);
    return std::nullopt;
  }
  return found(c, db::find<models::Extension>(db, id),
               {.log = "extensions: read failed", .not_found = kStatusNotFound}, {{"id", id}});
}

// A failed call answered with its error text as "error" and the route's
// message, logged once as log.
void answer_text(http::Context& c, std::string_view log, int status, const Error& e,
                 std::string_view message, std::initializer_list<log::Attr> extra = {}) {
  // Answer keeps a view and not a copy of the text, so the string needs a name that outlives the
  // call below.
  const std::string text = e.message();
  answer_error(c, e, {.log = log, .internal = {status, text, message}}, extra);
}

// A stored language map: a JSON object of strings as it stands, any other
// text as its English entry, nothing (or null) as an empty map.
LanguageMap decodeI18n(std::string_view text) {
  LanguageMap out;
  if (text.empty()) return out;
  // With an error code the parser reports bad input instead of throwing. Plain text such as Chat
  // is expected here and ends up at the English fallback.
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // A row written without a description holds the JSON null: nothing to show.
  if (!ec && v.is_null()) return out;
  if (!ec && v.is_object()) {
    // One value that is not a string disqualifies the whole object. {"en":"Chat","v":2} therefore
    // becomes a single "en" entry holding that entire text, while {"en":"Chat","de":"Plausch"}
    // becomes two entries.
    bool strings = true;
    for (const auto& kv : v.as_object()) {
      if (!kv.value().is_string()) {
        strings = false;
        break;
      }
      out.emplace(std::string(kv.key()), std::string(kv.value().as_string()));
    }
    if (strings) return out;
    // Entries copied before the bad value was met must go. Otherwise an "en" among them would
    // block the emplace below, which does not overwrite.
    out.clear();
  }
  // Reached by text that is not JSON and by JSON of another kind: a name stored as 42 parses as a
  // number and still shows as "42".
  out.emplace("en", std::string(text));
  return out;
}

// The stored manifest as an object (keys sorted), or nothing.
json::Raw decodeManifest(std::string_view text) {
  if (text.empty()) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // Broken JSON, or valid JSON that is no object, gives an empty Raw, and the omit rule of
  // extensionDTO then drops the key. One bad manifest does not spoil the list it appears in.
  if (ec || !v.is_object()) return {};
  return json::Raw{json::encode(v.as_object())};
}

// Seconds in UTC with a literal Z, no fraction.
std::string utc_seconds(const Time& t) {
  const std::time_t s = std::time_t(t.unix_seconds());
  std::tm tm{};
  gmtime_r(&s, &tm);
  // The format yields twenty characters for a four-digit year, so 32 leaves room for the
  // terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Shared by the list and the single read so that both show a row alike. Nothing here fails:
// undecodable names fall back to English text and an undecodable manifest is left out.
extensionDTO toDTO(const models::Extension& e) {
  return {.id = e.id,
          .name = decodeI18n(e.name),
          .description = decodeI18n(e.description),
          .version = e.version,
          .type = e.type,
          .author = e.author,
          .enabled = e.enabled,
          .installed_at = utc_seconds(e.installed_at),
          .manifest = decodeManifest(e.manifest)};
}

// Decides which settings are masked on read and which returned masks are dropped on save. Both
// sides must use this same test, or a mask shown by one would be stored as the value by the other.
bool is_secret_type(std::string_view type) { return type == "password" || type == "secret"; }

// An agent path as the manifest names it: absolute, plain segments only.
bool plain_agent_path(std::string_view p) {
  // The length check turns away the empty string and a bare "/", and it comes first so that
  // front() is not called on an empty view.
  if (p.size() < 2 || p.front() != '/') return false;
  // The loop variable is unsigned because isalnum is undefined for negative char values. The short
  // list of characters also rules out '?', '%', ':' and spaces, so a path cannot carry a query or
  // an encoded segment.
  for (unsigned char ch : p)
    if (!(std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.')) return false;
  // Walks the segments after the leading slash. For "/a/b" it reads "a" with at = 1 and "b" with
  // at = 3, then stops at 5. The comparison is <= on purpose: in "/a/" the position reaches 3, the
  // size, and the empty last segment is seen and refused, just as "//" is.
  size_t at = 1;
  while (at <= p.size()) {
    const size_t end = std::min(p.find('/', at), p.size());
    const auto seg = p.substr(at, end - at);
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = end + 1;
  }
  return true;
}

// Supplies the suffix of a job id, so that enabling the same extension again gets an id of its
// own.
int64_t unix_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const std::string_view kWhere = "extension enable job";

}  // namespace

// The services parameter has been moved from once services_ is set, so the later initialisers read
// the member. This relies on services_ being declared before the members built from it, since
// members initialise in declaration order.
ExtensionHandler::ExtensionHandler(std::shared_ptr<const services::Services> services,
                                   std::shared_ptr<services::Registry> registry,
                                   crypto::Key settings_key, CatalogueSource catalogue)
    : services_(std::move(services)),
      db_(services_->db),
      registry_(std::move(registry)),
      resolver_(services_->resolver),
      key_(std::move(settings_key)),
      catalogue_(std::move(catalogue)),
      jobs_(services_->clock.steady, services_->clock.wall) {}

void ExtensionHandler::AdminList(http::Context& c) {
  auto rows = db::list<models::Extension>(
      *db_, db::Query<models::Extension>().order_by(&models::Extension::installed_at, true));
  if (!rows) {
    return answer_text(c, "extensions: list failed", 500, rows.error(),
                       "Fehler beim Laden der Extensions");
  }
  std::vector<extensionDTO> out;
  out.reserve(rows->size());
  for (const auto& e : *rows) out.push_back(toDTO(e));
  c.ok(out);
}

void ExtensionHandler::AdminGet(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  // An id with a control character gets a made-up not-found error instead of a query, so it takes
  // the same path below as an id that has no row.
  auto row = text::has_control(id) ? Result<models::Extension>(fail("no such extension", ErrorKind::kNotFound))
                                   : db::find<models::Extension>(*db_, id);
  if (!row) {
    // Used by both answers below, which only view it, so it must stay alive until answer_error()
    // returns.
    const std::string message = "Extension " + id + " nicht gefunden";
    return answer_error(c, row.error(),
                        {.log = "extensions: get failed",
                         .internal = {500, "not_found", message},
                         .not_found = Answer{404, "not_found", message}},
                        {{"id", id}});
  }
  // Without a registry nothing counts as running, and the read still succeeds.
  const bool running = registry_ && registry_->GetRunning(id) != nullptr;
  c.ok(extensionGetDTO{toDTO(*row), running});
}

void ExtensionHandler::AdminInstall(http::Context& c) {
  installBody body;
  // bindInto() has already answered when it returns false, so the route must not write a second
  // response.
  if (!bindInto(c, body, {.fixed = kNoPath})) return;
  if (body.path.empty()) return answer(c, kNoPath);
  auto ext = services::Install(*db_, key_, body.path);
  if (!ext) {
    // Its "path" is the package's, not the route's that answer_text() adds.
    log::error("extensions: install failed", {{"path", body.path}, {"error", ext.error()}});
    // The error text itself becomes the second field of the answer, where the fixed answers carry
    // a code such as "invalid_request". It is held in a local because the answer only views it.
    const std::string text = shown(ext.error());
    return answer(c, {400, text, "Extension konnte nicht installiert werden"});
  }
  c.respond(200, *ext, "Extension installiert");
}

void ExtensionHandler::AdminUninstall(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  // What is gone is cleaned up again; an id no extension can have is not.
  if (text::has_control(id)) return answer(c, kStatusNotFound);
  // A missing registry is turned into a failed Status, so it leaves through the same 500 branch as
  // a failed uninstall. Enable and disable do the same.
  Status st = registry_ ? services::Uninstall(*db_, *registry_, id)
                        : Status(fail("extension registry not available"));
  if (!st) {
    return answer_text(c, "extensions: uninstall failed", 500, st.error(),
                       "Extension konnte nicht deinstalliert werden", {{"id", id}});
  }
  c.respond(200, nullptr, "Extension deinstalliert");
}

// The order matters: the extension is enabled first, then hooks fire, then the job starts, and the
// response goes out without waiting for that job. A failure after services::Enable does not take
// the enabling back; the client learns of further work only through progress_job_id.
void ExtensionHandler::AdminEnable(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  if (!installedExtension(c, *db_, id)) return;
  Status st = registry_ ? services::Enable(*db_, *registry_, id)
                        : Status(fail("extension registry not available"));
  if (!st) {
    return answer_text(c, "extensions: enable failed", 500, st.error(),
                       "Extension konnte nicht aktiviert werden", {{"id", id}});
  }
  auto servers = activeServers();
  // A failed server read becomes an empty list. The extension stays enabled, but no hook fires and
  // no job starts.
  std::vector<models::Server> active = servers ? std::move(*servers) : std::vector<models::Server>{};
  best_effort(c, servers, "read active servers");
  // The extension just started receives its own hook when it subscribed.
  if (auto hooks = services::PublishedExtensionRegistry(*services_)) {
    // Fires once per active server, each time with that server's id and hostname, so a subscriber
    // is called three times for three servers.
    for (const auto& s : active)
      hooks->Fire("on_extension_enabled",
                  json::encode(enabledHookPayload{id, s.id, s.hostname}));
  }
  enableDTO out{.id = id, .enabled = true};
  if (resolver_ && !active.empty()) {
    const std::string job_id = "enable-" + id + "-" + std::to_string(unix_nanos());
    const Time now = jobs_.now();
    // The entry is stored before the job starts, so that the worker's first update and a client's
    // first poll both find it.
    jobs_.put({.id = job_id,
               .extension_id = id,
               .phase = "ensuring_agents",
               .percent = 10,
               .message = "Abhängigkeiten werden auf Servern installiert…",
               .started_at = now,
               .updated_at = now});
    // The job can outlive this request. The captured shared pointer keeps the handler, and with it
    // db_, resolver_ and jobs_, alive until the job ends.
    auto self = shared_from_this();
    // The server list moves into the job, so active must not be read after this point. When the
    // job is not accepted, its stored entry is marked failed and the response carries no job id.
    if (StartJob(services_->lifecycle, "extension enable " + id,
                 [self, job_id, id, active = std::move(active)](const CallContext& ctx) {
                   // Returns at once for a manifest without binaries, and the job is then
                   // completed straight away.
                   self->installAgentRequirementsWithProgress(ctx, job_id, id, active);
                   self->jobs_.complete(job_id, "Extension aktiviert und einsatzbereit");
                 }))
      out.progress_job_id = job_id;
    else
      jobs_.fail(job_id, "shutting down");
  }
  c.respond(200, out, "Extension aktiviert");
}

void ExtensionHandler::AdminDisable(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  if (!installedExtension(c, *db_, id)) return;
  Status st = registry_ ? services::Disable(*db_, *registry_, id)
                        : Status(fail("extension registry not available"));
  if (!st) {
    return answer_text(c, "extensions: disable failed", 500, st.error(),
                       "Extension konnte nicht deaktiviert werden", {{"id", id}});
  }
  // progress_job_id stays empty, so the key is left out: disabling starts no job.
  c.respond(200, enableDTO{.id = id, .enabled = false}, "Extension deaktiviert");
}

void ExtensionHandler::AdminGetSettings(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  if (!installedExtension(c, *db_, id)) return;
  auto values = services::GetSettings(*db_, key_, id);
  if (!values) {
    return answer_text(c, "extensions: get settings failed", 500, values.error(),
                       "Einstellungen konnten nicht geladen werden", {{"id", id}});
  }
  auto defs = services::GetSettingsDef(*db_, id);
  if (!defs) {
    return answer_text(c, "extensions: get settings def failed", 500, defs.error(),
                       "Einstellungsdefinitionen konnten nicht geladen werden", {{"id", id}});
  }
  // Credentials never leave the panel: a secret shows only that it is set.
  for (const auto& d : *defs) {
    if (!is_secret_type(d.type)) continue;
    // An empty secret is not masked, so a form can tell "not set" from "set".
    if (auto it = values->find(d.key); it != values->end() && !it->second.empty())
      it->second = std::string(kSecretMask);
  }
  // The values are moved out here, so the masking loop has to be finished before this line.
  settingsDTO out{.values = std::move(*values)};
  if (!defs->empty()) out.definitions = std::move(*defs);
  c.ok(out);
}

void ExtensionHandler::AdminSaveSettings(http::Context& c) {
  const std::string id(c.param("id"));
  if (id.empty()) return answer(c, kMissingID);
  boost::json::value body;
  if (!bindInto(c, body, {.fixed = kBadSettings})) return;
  // Binding accepts whatever JSON value arrives, so an array or a bare string has to be turned
  // away here before as_object() is used.
  if (!body.is_object()) return answer(c, kBadSettings);
  services::ExtensionSettings values;
  // Values must be strings. A number, a boolean or a nested object rejects the whole request
  // before anything is saved, so no part of a form is stored alone.
  for (const auto& kv : body.as_object()) {
    if (!kv.value().is_string()) return answer(c, kBadSettings);
    values[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  // Comes after the body checks, so a malformed body gets its 400 even when the id is unknown.
  if (!installedExtension(c, *db_, id)) return;
  // The mask that the settings read shows comes back unchanged from a form
  // whose secret was not touched: the stored value stays.
  if (auto defs = services::GetSettingsDef(*db_, id)) {
    // The loop runs over the definitions and not over values, so erasing from values does not
    // disturb it. If a form returns a secret "token" as the mask together with "model" = "x", only
    // "model" goes on to SaveSettings.
    for (const auto& d : *defs)
      if (is_secret_type(d.type))
        if (auto it = values.find(d.key); it != values.end() && it->second == kSecretMask)
          values.erase(it);
  }
  if (auto st = services::SaveSettings(*db_, key_, id, values); !st) {
    return answer_text(c, "extensions: save settings failed", 500, st.error(),
                       "Einstellungen konnten nicht gespeichert werden", {{"id", id}});
  }
  // Only a running extension is restarted; a stopped one stays stopped. The settings are already
  // saved by now, so a failed start is logged and does not turn the answer into an error.
  if (registry_ && registry_->GetRunning(id)) {
    registry_->StopExtension(id);
    if (auto st = registry_->StartExtension(id); !st)
      log::warn("extensions: restart after settings-save failed",
                {{"id", id}, {"error", st.error()}});
  }
  c.respond(200, nullptr, "Einstellungen gespeichert — Extension neu gestartet");
}

void ExtensionHandler::AdminListPermissions(http::Context& c) {
  // No filter on enabled: permissions of disabled extensions are listed too.
  auto rows = db::list<models::Extension>(*db_);
  if (!rows) {
    return answer_text(c, "extensions: list permissions failed", 500, rows.error(), "");
  }
  std::vector<permItem> out;
  for (const auto& e : *rows) {
    auto m = services::DecodeManifest(e.manifest);
    // Two reasons to pass over a row: its manifest does not decode, or it declares no package key
    // and so has nothing to grant.
    if (!m || m->permissions.package_key.empty()) continue;
    out.push_back({.extension_id = e.id,
                   .key = m->permissions.package_key,
                   .default_ = m->permissions.default_,
                   .label = m->name.value_or(LanguageMap{})});
  }
  c.ok(out);
}

void ExtensionHandler::AdminToolkitPackageSettings(http::Context& c) {
  std::vector<services::ToolkitPackageSettings> out;
  // Without a registry the answer is an empty list and not an error.
  if (registry_) out = registry_->ActiveToolkitPackageSettings();
  c.ok(out);
}

void ExtensionHandler::ListActive(http::Context& c) {
  auto rows = db::list<models::Extension>(
      *db_, db::Query<models::Extension>().where_eq(&models::Extension::enabled, true));
  if (!rows) {
    return answer_text(c, "extensions: list active failed", 500, rows.error(),
                       "Fehler beim Laden aktiver Extensions");
  }
  std::vector<extensionActiveDTO> out;
  for (const auto& e : *rows) {
    auto m = services::DecodeManifest(e.manifest);
    if (!m) {
      log::warn("extensions: failed to parse manifest for active list",
                {{"id", e.id}, {"error", m.error()}});
      // One unreadable manifest removes only its own extension from the list; the others are still
      // answered.
      continue;
    }
    extensionActiveDTO d{.id = e.id,
                         .name = m->name.value_or(LanguageMap{}),
                         .type = e.type,
                         .version = e.version,
                         .sidebar = m->ui.sidebar};
    // The optional stays unset without a package key, and the omit rule then drops "permissions"
    // from the JSON.
    if (!m->permissions.package_key.empty()) d.permissions = m->permissions;
    out.push_back(std::move(d));
  }
  c.ok(out);
}

void ExtensionHandler::GetExtensionStatus(http::Context& c) {
  const std::string id(c.param("extensionId"));
  auto row = found(c, db::find<models::Extension>(*db_, id),
                   {.log = "extensions: read failed",
                    .not_found = kStatusNotFound,
                    .any_failure_not_found = true},
                   {{"id", id}});
  if (!row) return;
  // Not "unconfigured" on a failed read.
  auto settings = found(c, services::GetSettings(*db_, key_, id),
                        {.log = "extensions: failed to read the settings"}, {{"id", id}});
  if (!settings) return;
  const auto& s = *settings;
  // A key that is not stored reads as an empty string, so the lookups below need no checks of
  // their own.
  auto value = [&](std::string_view k) {
    auto it = s.find(k);
    return it == s.end() ? std::string() : it->second;
  };
  // For most ids, being enabled is all that "configured" means. Only "ai-assistant" also needs its
  // key: when it is enabled and ai_api_key is missing or holds just blanks, the trimmed value is
  // empty and configured becomes false.
  bool configured = row->enabled;
  if (id == "ai-assistant" && row->enabled) configured = !text::trim_space(value("ai_api_key")).empty();
  c.ok(statusDTO{.configured = configured,
                 .enabled = row->enabled,
                 .provider = value("ai_provider"),
                 .model = value("ai_model")});
}

void ExtensionHandler::AdminInstallProgress(http::Context& c) {
  auto job = jobs_.get(std::string(c.param("job_id")));
  // A job id that jobs_ does not hold gets a 404, so a polling client must be ready for that as
  // well as for a finished job.
  if (!job) return answer(c, kJobUnknown);
  c.ok(*job);
}

// Sorted by id, which gives the hooks and the installation job a stable order of servers. The
// error is handed back, because the caller decides that enabling goes on without the list.
Result<std::vector<models::Server>> ExtensionHandler::activeServers() const {
  return db::list<models::Server>(
      *db_, db::Query<models::Server>().where_eq(&models::Server::active, true).order_by(
                &models::Server::id));
}

void ExtensionHandler::updateInstallJob(const std::string& job_id, std::string_view phase,
                                        std::string_view message, int64_t percent) {
  jobs_.update(job_id, phase, message, percent);
}

void ExtensionHandler::failInstallJob(const std::string& job_id, std::string_view error) {
  jobs_.fail(job_id, error);
}

// Runs inside the background job and has no return value: problems are logged, and progress is the
// only thing written to the job. Servers and binaries are handled one after another, so a slow
// agent holds up those behind it.
void ExtensionHandler::installAgentRequirementsWithProgress(
    const CallContext& ctx, const std::string& job_id, const std::string& extension_id,
    const std::vector<models::Server>& servers) {
  if (!resolver_ || servers.empty()) return;
  auto row = db::find<models::Extension>(*db_, extension_id);
  if (!row) return best_effort("extension job", row, "read the extension", {{"id", extension_id}});
  auto m = services::DecodeManifest(row->manifest);
  // Each optional level is tested before the next is opened. Past this point both lists are
  // non-empty, so total below cannot be zero when it divides.
  if (!m || !m->agent_requirements || !m->agent_requirements->binaries ||
      m->agent_requirements->binaries->empty())
    return;
  const auto& binaries = *m->agent_requirements->binaries;
  const double total = double(servers.size() * binaries.size());
  size_t done = 0;
  for (const auto& server : servers) {
    auto client = serverAgent(*resolver_, server.id);
    // Two different failures: the lookup itself failed, or it succeeded with a null client. The
    // log entry below tells them apart, since error() is only read for the first.
    if (!client || !*client) {
      log::warn("extensions: ensure-deps agent resolve failed",
                {{"id", extension_id},
                 {"server_id", server.id},
                 {"error", client ? std::string("no client") : client.error().message()}});
      // The skipped server's binaries count as done. Without this the percentage would stay behind
      // for the rest of the run.
      done += binaries.size();
      continue;
    }
    for (const auto& b : binaries) {
      // Written before the call, which may take up to 300 seconds, so the message names what is in
      // progress. The percentage starts at 75: two servers with two binaries each give 75, 81, 87
      // and 93. As done is still below total here, it does not pass 98.
      updateInstallJob(job_id, "ensuring_agents",
                       b.name + " wird auf " + server.hostname + " installiert…",
                       75 + int64_t(24.0 * double(done) / total));
      // The path comes from the extension's manifest: only a plain agent
      // path goes out.
      Status st = plain_agent_path(b.ensure_endpoint)
                      ? (*client)->DoJSON(ctx.limited(std::chrono::seconds(300)), "POST",
                                          b.ensure_endpoint)
                      : Status(fail("refused endpoint: not a plain agent path"));
      // A refused path and a failed call are treated alike: logged, then on to the next binary, so
      // one failure does not keep the others from being installed.
      if (!st)
        log::warn("extensions: ensure-deps agent call failed", {{"id", extension_id},
                                                                 {"server_id", server.id},
                                                                 {"endpoint", b.ensure_endpoint},
                                                                 {"error", st.error()}});
      else
        log::info("extensions: ensure-deps OK",
                  {{"id", extension_id}, {"server_id", server.id}, {"binary", b.name}});
      // Counts attempts and not successes, which keeps the percentage moving after a failure.
      ++done;
    }
  }
}

}  // namespace zorvik::handlers
