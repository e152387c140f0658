/*
 * Serves the WordPress tool requests from one constant table, in which a row names a handler, the
 * body record to bind, the agent call to make and the messages for success and failure.
 * bindWordPressTools hands that table to the relay together with one shared environment. A row's
 * call function gets an agent client, the call context and a RelayRequest, whose `at` holds the
 * installation's address and whose `body` holds the decoded request. The functions ahead of the
 * table turn these into the arguments of one agent endpoint and wrap its result, or its error, for
 * the relay. They keep no state between requests, so adding a tool means adding a row and, where
 * the arguments differ, a record or a small function.
 */
#include "handlers/cms/wordpress_tools.h"

#include <string>
#include <vector>

#include "agent/wordpress_endpoints.h"
#include "handlers/cms/relay.h"
#include "handlers/cms/wordpress_handler.h"
#include "models/apps.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

using models::WordPressInstallation;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";

// Body of the six plugin and theme rows that work by slug. One record serves them all, so a
// request may carry action or activate for a tool that has no use for it; the SlugKeys argument of
// slugCall decides which of the two goes on to the agent.
struct wpSlugRequest {
  std::string slug;
  std::string action;
  bool activate = false;
};
BOOST_DESCRIBE_STRUCT(wpSlugRequest, (), (slug, action, activate))
constexpr json::Field kSlugFields[] = {{"slug", "", json::kRequired}};
// The pointer has no name and is never read: its type alone picks the overload, so the field rules
// of a record can be asked for without an object of it. Only slug has a rule here; action and
// activate may be absent.
std::span<const json::Field> zorvik_json_fields(const wpSlugRequest*) { return kSlugFields; }

// Body of the two upload rows. The archive itself is not in the request, only its path. Both rows
// name this member as text in home_path, so renaming it means changing them as well.
struct wpArchiveRequest {
  std::string zip_path;
  bool activate = false;
};
BOOST_DESCRIBE_STRUCT(wpArchiveRequest, (), (zip_path, activate))
constexpr json::Field kArchiveFields[] = {{"zip_path", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const wpArchiveRequest*) { return kArchiveFields; }

// Has no field table, so none of the four keys is marked as required in this file.
struct wpNewUserRequest {
  std::string username, email, password, role;
};
BOOST_DESCRIBE_STRUCT(wpNewUserRequest, (), (username, email, password, role))

struct wpDeleteUserRequest {
  // Both ids start at 0, so in the decoded record an absent key and a 0 that was sent look the
  // same.
  int64_t user_id = 0;
  int64_t reassign_to = 0;
};
BOOST_DESCRIBE_STRUCT(wpDeleteUserRequest, (), (user_id, reassign_to))

struct wpUserPasswordRequest {
  int64_t user_id = 0;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(wpUserPasswordRequest, (), (user_id, password))

struct wpHardenRequest {
  // The key must be present. The names in the list are not interpreted here; the row relays them
  // through objectCall.
  std::vector<std::string> actions;
};
BOOST_DESCRIBE_STRUCT(wpHardenRequest, (), (actions))
constexpr json::Field kHardenFields[] = {{"actions", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const wpHardenRequest*) { return kHardenFields; }

// Shared by maintenance mode and debug mode, the two rows that have an ok_off message beside ok. A
// body without the key leaves enable at false, which means switching the mode off.
struct wpSwitchRequest {
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(wpSwitchRequest, (), (enable))

struct wpCachePluginRequest {
  // Shared by cache setup and cache removal, so a change to this record or its required key
  // affects both rows.
  std::string plugin;
};
BOOST_DESCRIBE_STRUCT(wpCachePluginRequest, (), (plugin))
constexpr json::Field kCachePluginFields[] = {{"plugin", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const wpCachePluginRequest*) {
  return kCachePluginFields;
}

struct wpSQLImportRequest {
  // The row for the import repeats this name in home_path, so the two must stay the same.
  std::string sql_path;
};
BOOST_DESCRIBE_STRUCT(wpSQLImportRequest, (), (sql_path))
constexpr json::Field kSQLImportFields[] = {{"sql_path", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const wpSQLImportRequest*) {
  return kSQLImportFields;
}

// The command travels as one string; it is not split into arguments in this file.
struct wpCLIRequest {
  std::string command;
};
BOOST_DESCRIBE_STRUCT(wpCLIRequest, (), (command))
constexpr json::Field kCLIFields[] = {{"command", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const wpCLIRequest*) { return kCLIFields; }

// The calls that send the address record (WPDetailsRequest) without a site URL.
template <auto Fn>
Result<RelayReply> detailsCall(const agent::Client& a, const CallContext& ctx,
                               const RelayRequest& r) {
  // Fn is a template argument rather than a parameter, so each endpoint yields a plain function of
  // its own whose address fits the table's call member. An endpoint used here must take exactly
  // these six arguments.
  return relayReply(Fn(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path, ""));
}

// The plugin and theme actions by slug; which of the body's other keys
// each one sends.
enum class SlugKeys : uint8_t { kSlug, kAction, kActivate };
// Both template arguments are fixed in the row, which lets one body serve six tools while the
// table still holds ordinary function pointers.
template <auto Fn, SlugKeys Keys>
Result<RelayReply> slugCall(const agent::Client& a, const CallContext& ctx,
                            const RelayRequest& r) {
  // These four members go with each action. The members action and activate keep the defaults of
  // WPPluginAction unless one of the next two lines sets them.
  agent::WPPluginAction act{.linux_username = r.at.linux_username,
                            .document_root = r.at.document_root,
                            .wp_path = r.at.app_path,
                            .slug = r.body.text("slug")};
  // The choice is made at compile time. For the body {"slug": "forms", "activate": true},
  // handleInstallPlugin is built with kActivate and sends activate as true, while
  // handleDeletePlugin is built with kSlug, has neither line and sends only the slug. A new key
  // needs a new SlugKeys value and a line here.
  if constexpr (Keys == SlugKeys::kAction) act.action = r.body.text("action");
  if constexpr (Keys == SlugKeys::kActivate) act.activate = r.body.flag("activate");
  return relayReply(Fn(a, ctx, act));
}

// The link is returned in two forms: inside data as the member redirect_url, and bare in value, so
// whoever needs the link itself does not have to take the JSON apart. An agent error is passed on
// before a reply is built.
Result<RelayReply> loginURL(const agent::Client& a, const CallContext& ctx,
                            const RelayRequest& r) {
  auto url = agent::WPGenerateLoginURL(a, ctx, r.at.linux_username, r.at.document_root,
                                       r.at.app_path, "");
  if (!url) return fail(url.error());
  return RelayReply{.data = relayMember("redirect_url", *url), .value = *url};
}

// The password comes back from the agent as the result of the call, which is why the row binds no
// body. As with the login link it is given twice, as new_password in data and bare in value. The
// row names storeNewPassword as its after step, so a change to value has to be checked against
// that function.
Result<RelayReply> resetPassword(const agent::Client& a, const CallContext& ctx,
                                 const RelayRequest& r) {
  auto pw = agent::WPResetAdminPassword(a, ctx, r.at.linux_username, r.at.document_root,
                                        r.at.app_path, "");
  if (!pw) return fail(pw.error());
  return RelayReply{.data = relayMember("new_password", *pw), .value = *pw};
}

Result<RelayReply> listUsers(const agent::Client& a, const CallContext& ctx,
                             const RelayRequest& r) {
  return relayReply(
      agent::WPListUsers(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path, ""));
}

// The cache check needs the address the site answers on: the stored one,
// else the site's domain over HTTPS.
Result<RelayReply> cacheStatus(const agent::Client& a, const CallContext& ctx,
                               const RelayRequest& r) {
  std::string url = r.at.site_url;
  if (url.empty() && !r.at.domain.empty()) url = "https://" + r.at.domain;
  return relayReply(
      agent::WPCacheStatus(a, ctx, r.at.linux_username, r.at.document_root, r.at.app_path, url));
}

using enum Gate;
using enum BodyOrder;

// Designated initialisers must follow the order in which RelayTool declares its members, and a
// member left out keeps its default. The six slug rows set order to kBodyFirst and bring their own
// bad_body message; the other rows with a body use the defaults for both. home_path gives the body
// key that holds a path: zip_path for the uploads, sql_path for the import. Rows through
// objectCall need no function here, while those through slugCall pick single keys from the body.
// Creating a user is the one row that sets a status, 201.
constexpr RelayTool kWordPressTools[] = {
    // Plugins, themes, users and the administrator login.
    {.name = "handleAutoLogin",
     .call = &loginURL,
     .ok = "OK",
     .failed = "Auto-Login konnte nicht generiert werden",
     .fail_log = "wordpress autologin: agent call failed",
     .done_log = "wordpress autologin URL issued",
     .after = &auditLogin},
    {.name = "handleTogglePlugin",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPTogglePlugin, SlugKeys::kAction>,
     .ok = "OK",
     .failed = "Plugin-Aktion fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleInstallPlugin",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPInstallPlugin, SlugKeys::kActivate>,
     .ok = "Plugin installiert",
     .failed = "Plugin-Installation fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleDeletePlugin",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPDeletePlugin, SlugKeys::kSlug>,
     .ok = "Plugin gelöscht",
     .failed = "Plugin konnte nicht gelöscht werden",
     .bad_body = kBadRequest},
    {.name = "handleActivateTheme",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPActivateTheme, SlugKeys::kSlug>,
     .ok = "Theme aktiviert",
     .failed = "Theme konnte nicht aktiviert werden",
     .bad_body = kBadRequest},
    {.name = "handleInstallTheme",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPInstallTheme, SlugKeys::kActivate>,
     .ok = "Theme installiert",
     .failed = "Theme-Installation fehlgeschlagen",
     .bad_body = kBadRequest},
    {.name = "handleDeleteTheme",
     .body = &bindBody<wpSlugRequest>,
     .order = kBodyFirst,
     .call = &slugCall<agent::WPDeleteTheme, SlugKeys::kSlug>,
     .ok = "Theme gelöscht",
     .failed = "Theme konnte nicht gelöscht werden (aktives Theme kann nicht gelöscht werden)",
     .bad_body = kBadRequest},
    {.name = "handleResetPassword",
     .call = &resetPassword,
     .ok = "Passwort zurückgesetzt",
     .failed = "Passwort-Reset fehlgeschlagen",
     .done_log = "wordpress admin password reset via panel",
     .after = &storeNewPassword},
    {.name = "handleUploadPlugin",
     .body = &bindBody<wpArchiveRequest>,
     .call = &objectCall<agent::WPUploadPlugin>,
     .ok = "Plugin installiert",
     .failed = "Plugin-Upload fehlgeschlagen",
     .home_path = "zip_path"},
    {.name = "handleUploadTheme",
     .body = &bindBody<wpArchiveRequest>,
     .call = &objectCall<agent::WPUploadTheme>,
     .ok = "Theme installiert",
     .failed = "Theme-Upload fehlgeschlagen",
     .home_path = "zip_path"},
    {.name = "handleListUsers",
     .call = &listUsers,
     .ok = "OK",
     .failed = "Benutzer laden fehlgeschlagen"},
    {.name = "handleCreateUser",
     .body = &bindBody<wpNewUserRequest>,
     .call = &objectCall<agent::WPCreateUser>,
     .status = 201,
     .ok = "WordPress-Benutzer erstellt",
     .failed = "Benutzer erstellen fehlgeschlagen"},
    {.name = "handleDeleteUser",
     .body = &bindBody<wpDeleteUserRequest>,
     .call = &objectCall<agent::WPDeleteUser>,
     .ok = "WordPress-Benutzer gelöscht",
     .failed = "Benutzer löschen fehlgeschlagen"},
    {.name = "handleUpdateUserPassword",
     .body = &bindBody<wpUserPasswordRequest>,
     .call = &objectCall<agent::WPUpdateUserPassword>,
     .ok = "Passwort aktualisiert",
     .failed = "Passwort ändern fehlgeschlagen"},

    // Site tools.
    {.name = "handleSecurityScan",
     .call = &detailsCall<agent::WPSecurityScan>,
     .ok = "OK",
     .failed = "Sicherheitsscan fehlgeschlagen"},
    {.name = "handleVerifyChecksums",
     .call = &detailsCall<agent::WPVerifyChecksums>,
     .ok = "OK",
     .failed = "Integritätsprüfung fehlgeschlagen"},
    {.name = "handleHarden",
     .body = &bindBody<wpHardenRequest>,
     .call = &objectCall<agent::WPHarden>,
     .ok = "OK",
     .failed = "Hardening fehlgeschlagen"},
    {.name = "handleMaintenanceMode",
     .body = &bindBody<wpSwitchRequest>,
     .call = &objectCall<agent::WPMaintenanceMode>,
     .ok = "Wartungsmodus aktiviert",
     .ok_off = "Wartungsmodus deaktiviert",
     .failed = "Wartungsmodus fehlgeschlagen"},
    {.name = "handleDebugMode",
     .body = &bindBody<wpSwitchRequest>,
     .call = &objectCall<agent::WPDebugMode>,
     .ok = "Debug-Modus aktiviert",
     .ok_off = "Debug-Modus deaktiviert",
     .failed = "Debug-Modus fehlgeschlagen"},
    {.name = "handleDBOptimize",
     .call = &detailsCall<agent::WPDBOptimize>,
     .ok = "Datenbank optimiert",
     .failed = "DB-Optimierung fehlgeschlagen"},
    {.name = "handleExportDB",
     .call = &detailsCall<agent::WPExportDB>,
     .failed = "DB-Export fehlgeschlagen"},
    {.name = "handleDBImport",
     .body = &bindBody<wpSQLImportRequest>,
     .call = &objectCall<agent::WPDBImport>,
     .ok = "Datenbank importiert",
     .failed = "DB-Import fehlgeschlagen",
     .home_path = "sql_path"},
    {.name = "handleCacheStatus",
     .call = &cacheStatus,
     .ok = "OK",
     .failed = "Cache-Status fehlgeschlagen"},
    {.name = "handleCacheSetup",
     .body = &bindBody<wpCachePluginRequest>,
     .call = &objectCall<agent::WPCacheSetup>,
     .ok = "Cache eingerichtet",
     .failed = "Cache-Setup fehlgeschlagen"},
    {.name = "handleCacheRemove",
     .body = &bindBody<wpCachePluginRequest>,
     .call = &objectCall<agent::WPCacheRemove>,
     .ok = "Cache-Plugin entfernt",
     .failed = "Cache-Entfernen fehlgeschlagen",
     .agent_message = true},
    {.name = "handleCacheFlush",
     .call = &detailsCall<agent::WPCacheFlush>,
     .ok = "Cache geleert",
     .failed = "Cache-Flush fehlgeschlagen"},
    {.name = "handleRunWPCLI",
     .body = &bindBody<wpCLIRequest>,
     .call = &objectCall<agent::WPRunCLI>,
     .ok = "OK",
     .failed = "WP-CLI fehlgeschlagen"},
};

// Holds what the tools have in common, so that a row only states what is particular to it. The
// name of every row begins with the prefix given here. The audit action is the one for the login
// link, matching the single row that has auditLogin as its after step.
constexpr RelayKit kWordPressRelay{
    .type = "WordPressHandler",
    .prefix = "handle",
    .kind = &kWordPressKind,
    .path_key = "wp_path",
    .dump_prefix = "wp_db_",
    .audit_action = "wp_autologin",
    .audit_type = "wordpress",
    .load = [](http::Context& c, db::Executor& db, uint64_t id,
               uint64_t scope) -> std::optional<RelayTarget> {
      // The lambda captures nothing, so it can be stored as a plain function in a constexpr kit.
      // The model and its path member are template arguments; path_key above names the same member
      // as text, and the two have to change together. The scope is handed on to the loader
      // untouched.
      return loadRelayTarget<WordPressInstallation, &WordPressInstallation::wp_path>(
          c, db, kWordPressKind, id, scope);
    },
    .store_password = &storeAdminPassword<WordPressInstallation>,
};

}  // namespace

// Binds all rows for one area. The result is that of bindRelayTools, so a caller has to check it
// to learn that a binding failed.
Status bindWordPressTools(const Area& area, Bindings& bindings) {
  // One environment is shared by all rows of the area and is const, so no tool can change what
  // another one sees. It refers to the kit by address, which is sound because the kit has static
  // storage and outlives it.
  auto env = std::make_shared<const RelayEnv>(
      RelayEnv{.kit = &kWordPressRelay, .services = area.services, .enc_key = area.enc_key});
  return bindRelayTools(bindings, std::move(env), kWordPressTools);
}

}  // namespace zorvik::handlers
