// The Joomla relay tools: extensions, templates, users, the administrator
// login link and password reset, and the site tools (scan, hardening,
// database, maintenance, cache, console, language), one row each of the
// relay table.

#include "handlers/cms/joomla_tools.h"

#include <charconv>
#include <string>
#include <vector>

#include "agent/joomla_endpoints.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/cms/relay.h"
#include "models/apps.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

using models::JoomlaInstallation;

// Turns each Joomla tool request into one agent call and shapes the agent's result into the reply.
// The table below pairs a request body, bound through bindBody, with a call function, the answer
// texts and an optional after step; the kit supplies what the rows share, such as loading the
// installation. A call function receives the agent client, the call context and a RelayRequest,
// whose at part addresses the installation and whose body holds the decoded keys. bindJoomlaTools
// hands kit and table to bindRelayTools, so the table is the place to add a tool.
constexpr std::string_view kBadRequest = "Ungültige Anfrage";

// One body for the toggle, install and remove rows. No field is marked required, since the three
// need different keys; extensionCall picks the ones its action sends.
struct joomlaExtensionActionRequest {
  int64_t extension_id = 0;
  std::string slug;
  std::string url;
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(joomlaExtensionActionRequest, (), (extension_id, slug, url, enable))

struct joomlaTemplateRequest {
  // Marked required through kTemplateFields below, while client may be left out.
  int64_t template_id = 0;
  std::string client;
};
BOOST_DESCRIBE_STRUCT(joomlaTemplateRequest, (), (template_id, client))
constexpr json::Field kTemplateFields[] = {{"template_id", "", json::kRequired}};
// The parameter is unnamed and only its type matters: overload resolution picks the table for a
// body type. The table has static storage, so the returned span stays valid after the call.
std::span<const json::Field> zorvik_json_fields(const joomlaTemplateRequest*) {
  return kTemplateFields;
}

// No overload here marks a field as required, so this file adds no rule of its own about a missing
// name, email or password.
struct joomlaNewUserRequest {
  std::string name, username, email, password, group;
};
BOOST_DESCRIBE_STRUCT(joomlaNewUserRequest, (), (name, username, email, password, group))

struct joomlaDeleteUserRequest {
  int64_t user_id = 0;
};
BOOST_DESCRIBE_STRUCT(joomlaDeleteUserRequest, (), (user_id))

struct joomlaUserPasswordRequest {
  int64_t user_id = 0;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(joomlaUserPasswordRequest, (), (user_id, password))

struct joomlaHardenRequest {
  // The list goes to the agent as part of the whole object, through objectCall; no action name is
  // checked in this file.
  std::vector<std::string> actions;
};
BOOST_DESCRIBE_STRUCT(joomlaHardenRequest, (), (actions))
constexpr json::Field kHardenFields[] = {{"actions", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaHardenRequest*) {
  return kHardenFields;
}

// The one body of the maintenance row, whose two success texts, ok and ok_off, stand for the two
// directions of the switch.
struct joomlaSwitchRequest {
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(joomlaSwitchRequest, (), (enable))

struct joomlaSQLImportRequest {
  // The row for this body also names this key in home_path, so the two spellings must stay equal;
  // renaming the field means changing the required-field table and the row as well.
  std::string sql_path;
};
BOOST_DESCRIBE_STRUCT(joomlaSQLImportRequest, (), (sql_path))
constexpr json::Field kSQLImportFields[] = {{"sql_path", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaSQLImportRequest*) {
  return kSQLImportFields;
}

struct joomlaCLIRequest {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(joomlaCLIRequest, (), (command))
constexpr json::Field kCLIFields[] = {{"command", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaCLIRequest*) { return kCLIFields; }

struct joomlaLanguageRequest {
  std::string language;
};
BOOST_DESCRIBE_STRUCT(joomlaLanguageRequest, (), (language))
constexpr json::Field kLanguageFields[] = {{"language", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const joomlaLanguageRequest*) {
  return kLanguageFields;
}

// The calls that send the address record (JoomlaDetailsRequest).
template <auto Fn>
Result<RelayReply> detailsCall(const agent::Client& a, const CallContext& ctx,
                               const RelayRequest& r) {
  // Fn is a template argument, so each instance is an ordinary function whose address fits a row's
  // call field, with no object to carry the endpoint.
  return relayReply(Fn(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path));
}

// The extension actions; which of the body's keys each one sends.
enum class ExtensionKeys : uint8_t { kToggle, kInstall, kRemove };
// Builds one agent record for three endpoints. Keys is fixed at compile time, so an instance holds
// just the code for its own action: install sends slug and url, remove sends the id, toggle sends
// the id and the enable flag. A key the body carries beyond these is not passed on.
template <auto Fn, ExtensionKeys Keys>
Result<RelayReply> extensionCall(const agent::Client& a, const CallContext& ctx,
                                 const RelayRequest& r) {
  // The address comes from the loaded installation, not from the body, so a request cannot point
  // the action at another directory.
  agent::JoomlaExtensionAction act{.linux_username = r.at.linux_username,
                                   .document_root = r.at.document_root,
                                   .joomla_path = r.at.app_path};
  if constexpr (Keys == ExtensionKeys::kInstall) {
    act.slug = r.body.text("slug");
    act.url = r.body.text("url");
  } else {
    // The id is read from the key's number text, so a body without extension_id leaves the
    // record's own initial value in place.
    if (auto it = r.body.keys.find("extension_id"); it != r.body.keys.end()) {
      const std::string& n = it->second.text;
      // Parses the whole int64_t range without a detour through floating point, which would round
      // ids above 2^53.
      std::from_chars(n.data(), n.data() + n.size(), act.extension_id);
    }
    if constexpr (Keys == ExtensionKeys::kToggle) act.enable = r.body.flag("enable");
  }
  return relayReply(Fn(a, ctx, act));
}

// Only the query part of the agent's link is used: joomlaLoginURL puts it on the address the panel
// knows for the site. The finished link is returned twice, as the redirect_url member for the
// client and as value beside it; the row names auditLogin as its after step.
Result<RelayReply> loginURL(const agent::Client& a, const CallContext& ctx, const RelayRequest& r) {
  auto url =
      agent::JoomlaGenerateLoginURL(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path);
  if (!url) return fail(url.error());
  const std::string login = joomlaLoginURL(r.at.site_url, r.at.domain, r.at.app_path, *url);
  return RelayReply{.data = relayMember("redirect_url", login), .value = login};
}

// The agent chooses the new password and returns it. It goes out as new_password and again as
// value, because the row's after step, storeNewPassword, needs it apart from the JSON. If the
// agent fails, no reply is built and the error is passed up.
Result<RelayReply> resetPassword(const agent::Client& a, const CallContext& ctx,
                                 const RelayRequest& r) {
  auto pw = agent::JoomlaResetAdminPassword(a, ctx, r.at.linux_username, r.at.document_root,
                                            r.at.app_path);
  if (!pw) return fail(pw.error());
  return RelayReply{.data = relayMember("new_password", *pw), .value = *pw};
}

// Passes the address as separate arguments, and an error from the agent travels through relayReply
// like a result does.
Result<RelayReply> listUsers(const agent::Client& a, const CallContext& ctx,
                             const RelayRequest& r) {
  return relayReply(
      agent::JoomlaListUsers(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path));
}

// The answer names the language asked for, not one read back.
Result<RelayReply> setLanguage(const agent::Client& a, const CallContext& ctx,
                               const RelayRequest& r) {
  // The agent gets the request as a whole object; the reply is built only once it has accepted the
  // change.
  if (auto st = agent::JoomlaSetLanguage(a, ctx, r.object()); !st) return fail(st.error());
  return RelayReply{.data = relayMember("language", r.body.text("language"))};
}

// Replies under the same "language" member as setLanguage, so a client can read both answers
// alike. Here the value is the one the agent reports.
Result<RelayReply> getLanguage(const agent::Client& a, const CallContext& ctx,
                               const RelayRequest& r) {
  auto lang =
      agent::JoomlaGetLanguage(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path);
  if (!lang) return fail(lang.error());
  return RelayReply{.data = relayMember("language", *lang)};
}

using enum Gate;
using enum BodyOrder;

// Fields left out of a row keep RelayTool's defaults, and designated initializers must follow the
// order in which the struct declares its members, or the table does not compile. Every name starts
// with the kit's prefix, "handleJoomla". Rows with kBodyFirst are the three extension actions, the
// template activation and setting the language; scan, hardening and the two language rows are
// kUngated.
constexpr RelayTool kJoomlaTools[] = {
    // Extensions, templates, users and the administrator login.
    {.name = "handleJoomlaAutoLogin",
     .call = &loginURL,
     .ok = "OK",
     .failed = "Auto-Login konnte nicht generiert werden",
     .fail_log = "joomla autologin: agent call failed",
     .done_log = "joomla autologin URL issued",
     .after = &auditLogin},
    {.name = "handleJoomlaToggleExtension",
     .body = &bindBody<joomlaExtensionActionRequest>,
     .order = kBodyFirst,
     .call = &extensionCall<agent::JoomlaToggleExtension, ExtensionKeys::kToggle>,
     .ok = "OK",
     .failed = "Erweiterungs-Aktion fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaInstallExtension",
     .body = &bindBody<joomlaExtensionActionRequest>,
     .order = kBodyFirst,
     .call = &extensionCall<agent::JoomlaInstallExtension, ExtensionKeys::kInstall>,
     .ok = "Erweiterung installiert",
     .failed = "Erweiterungsinstallation fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaRemoveExtension",
     .body = &bindBody<joomlaExtensionActionRequest>,
     .order = kBodyFirst,
     .call = &extensionCall<agent::JoomlaRemoveExtension, ExtensionKeys::kRemove>,
     .ok = "Erweiterung entfernt",
     .failed = "Erweiterung konnte nicht entfernt werden",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaActivateTemplate",
     .body = &bindBody<joomlaTemplateRequest>,
     .order = kBodyFirst,
     .call = &objectCall<agent::JoomlaActivateTemplate>,
     .ok = "Template aktiviert",
     .failed = "Template konnte nicht aktiviert werden",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaResetPassword",
     .call = &resetPassword,
     .ok = "Passwort zurückgesetzt",
     .failed = "Passwort-Reset fehlgeschlagen",
     .done_log = "joomla admin password reset via panel",
     .after = &storeNewPassword},
    {.name = "handleJoomlaListUsers",
     .call = &listUsers,
     .ok = "OK",
     .failed = "Benutzer laden fehlgeschlagen"},
    {.name = "handleJoomlaCreateUser",
     .body = &bindBody<joomlaNewUserRequest>,
     .call = &objectCall<agent::JoomlaCreateUser>,
     .status = 201,
     .ok = "Joomla-Benutzer erstellt",
     .failed = "Benutzer erstellen fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaDeleteUser",
     .body = &bindBody<joomlaDeleteUserRequest>,
     .call = &objectCall<agent::JoomlaDeleteUser>,
     .ok = "Joomla-Benutzer gelöscht",
     .failed = "Benutzer löschen fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaUpdateUserPassword",
     .body = &bindBody<joomlaUserPasswordRequest>,
     .call = &objectCall<agent::JoomlaUpdateUserPassword>,
     .ok = "Passwort aktualisiert",
     .failed = "Passwort ändern fehlgeschlagen",
     .bad_body = kBadRequest},

    // Site tools.
    {.name = "handleJoomlaSecurityScan",
     .gate = kUngated,
     .call = &detailsCall<agent::JoomlaSecurityScan>,
     .ok = "OK",
     .failed = "Sicherheitsscan fehlgeschlagen"},
    {.name = "handleJoomlaHarden",
     .gate = kUngated,
     .body = &bindBody<joomlaHardenRequest>,
     .call = &objectCall<agent::JoomlaHarden>,
     .ok = "Hardening angewandt",
     .failed = "Hardening fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaDBOptimize",
     .call = &detailsCall<agent::JoomlaDBOptimize>,
     .ok = "Datenbank optimiert",
     .failed = "DB-Optimierung fehlgeschlagen"},
    {.name = "handleJoomlaExportDB",
     .call = &detailsCall<agent::JoomlaExportDB>,
     .failed = "DB-Export fehlgeschlagen"},
    {.name = "handleJoomlaDBImport",
     .body = &bindBody<joomlaSQLImportRequest>,
     .call = &objectCall<agent::JoomlaDBImport>,
     .ok = "Datenbank importiert",
     .failed = "DB-Import fehlgeschlagen",
     .bad_body = kBadRequest,
     .home_path = "sql_path"},
    {.name = "handleJoomlaMaintenanceMode",
     .body = &bindBody<joomlaSwitchRequest>,
     .call = &objectCall<agent::JoomlaMaintenanceMode>,
     .ok = "Wartungsmodus aktiviert",
     .ok_off = "Wartungsmodus deaktiviert",
     .failed = "Wartungsmodus fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaCacheClean",
     .call = &detailsCall<agent::JoomlaCacheClean>,
     .ok = "Cache geleert",
     .failed = "Cache-Bereinigung fehlgeschlagen"},
    {.name = "handleJoomlaRunCLI",
     .body = &bindBody<joomlaCLIRequest>,
     .call = &objectCall<agent::JoomlaRunCLI>,
     .ok = "OK",
     .failed = "Joomla-CLI fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleJoomlaSetLanguage",
     .gate = kUngated,
     .body = &bindBody<joomlaLanguageRequest>,
     .order = kBodyFirst,
     .call = &setLanguage,
     .ok = "Sprache geändert",
     .failed = "Sprache konnte nicht geändert werden"},
    {.name = "handleJoomlaGetLanguage", .gate = kUngated, .call = &getLanguage, .ok = "OK"},
};

// The values shared by all rows. The load lambda captures nothing, which lets it stand in a
// constant, and it fixes the model and the member that holds the path, so the relay code needs no
// knowledge of JoomlaInstallation. storeAdminPassword is instantiated for the same model.
constexpr RelayKit kJoomlaRelay{
    .type = "JoomlaHandler",
    .prefix = "handleJoomla",
    .kind = &kJoomlaKind,
    .path_key = "joomla_path",
    .dump_prefix = "joomla_db_",
    .audit_action = "joomla_autologin",
    .audit_type = "joomla",
    .load = [](http::Context& c, db::Executor& db, uint64_t id,
               uint64_t scope) -> std::optional<RelayTarget> {
      return loadRelayTarget<JoomlaInstallation, &JoomlaInstallation::joomla_path>(
          c, db, kJoomlaKind, id, scope);
    },
    .store_password = &storeAdminPassword<JoomlaInstallation>,
};

// Strips all outer slashes and leaves inner ones: "/shop/de/" becomes "shop/de", and a text of
// slashes alone becomes empty. The result is a view into the argument and must not outlive it.
std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Works on strings alone and calls nothing outside. For an empty site_url and joomla_path
// "/shop/", the base is the https address of the domain followed by "/shop"; for joomla_path "" or
// "/" it is the domain alone.
std::string joomlaLoginURL(std::string_view site_url, std::string_view domain,
                           std::string_view joomla_path, std::string_view agent_url) {
  // The parts appended below begin with "/", so a trailing slash kept here would double it. A
  // stored value made of slashes only ends up empty and falls back to the domain.
  std::string_view stored = site_url;
  while (stored.ends_with('/')) stored.remove_suffix(1);
  std::string base(stored);
  if (base.empty()) {
    base = "https://" + std::string(domain);
    if (!joomla_path.empty() && joomla_path != "/")
      base += "/" + std::string(trimSlashes(joomla_path));
  }
  // The order of the keys is a preference, not a position. An agent link ending in
  // "zv_autologin=1&zv_token=ab" gives "zv_token=ab", because zv_token is searched first and the
  // cut starts where it is found; whatever follows the key is kept.
  for (std::string_view key : {"zv_token=", "zv_autologin="}) {
    const size_t at = agent_url.find(key);
    if (at != std::string_view::npos)
      return base + "/administrator/zv_autologin.php?" + std::string(agent_url.substr(at));
  }
  return base + "/administrator/";
}

// The environment is built once and shared as const, so the bound tools cannot alter it. It points
// at the kit, which has static storage and therefore outlives every binding. The returned Status
// is that of bindRelayTools.
Status bindJoomlaTools(const Area& area, Bindings& bindings) {
  auto env = std::make_shared<const RelayEnv>(
      RelayEnv{.kit = &kJoomlaRelay, .services = area.services, .enc_key = area.enc_key});
  return bindRelayTools(bindings, std::move(env), kJoomlaTools);
}

}  // namespace zorvik::handlers
