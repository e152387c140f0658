/*
 * Builds the agent requests for managing Joomla sites and adapts a few types to the agent's JSON.
 * Many calls name the site by user, root and path, which address packs into the body even for
 * reads and for the DELETE, so the URLs stay fixed. Extension actions get their body from action,
 * and a last group passes on a JSON map built by the caller. Requests that report only success or
 * failure go through call, those with a result through fetch, and the database export through
 * exportDump.
 */
#include "agent/joomla_endpoints.h"

#include <boost/json.hpp>

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// The leniency is for reading only: whatever form a value came in, it goes out as a plain JSON
// true or false.
void zorvik_json_write(json::Writer& w, const FlexBool& v) { w.boolean(v.value); }

// Reads a flag that may come as a boolean, a string or an integer. It always returns success, so
// an odd value counts as false instead of failing the decoding. The strings "1" and "true" and the
// integer 1 are true; "TRUE", "yes" and 2 are false.
Status zorvik_json_read(const boost::json::value& j, FlexBool& v) {
  if (j.is_bool()) {
    v.value = j.get_bool();
  } else if (j.is_string()) {
    v.value = j.get_string() == "1" || j.get_string() == "true";
  } else if (j.is_int64()) {
    v.value = j.get_int64() == 1;
  } else if (j.is_uint64()) {
    // Boost.JSON's parser uses uint64 only for integers above the int64 range, so a parsed 1 is
    // already caught above; a uint64 of 1 can come only from a value built in code.
    v.value = j.get_uint64() == 1;
  } else {
    v.value = false;  // 1.0, null, objects, lists
  }
  return {};
}

// The unnamed pointer only selects the overload by type. The table must be static, because the
// returned span still refers to it after the function has ended; the same holds for the two tables
// below.
std::span<const Field> zorvik_json_fields(const JoomlaExtensionActionRequest*) {
  // These four are left out of the body when empty, so one request type can serve toggle, install
  // and remove. The members that name the site are not listed and carry no such flag.
  static constexpr Field f[] = {{"extension_id", {}, kOmitEmpty},
                                {"slug", {}, kOmitEmpty},
                                {"url", {}, kOmitEmpty},
                                {"enable", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const JoomlaExtension*) {
  // protected is a C++ keyword and cannot be a member name, so this entry ties the member
  // protected_ to the JSON name.
  static constexpr Field f[] = {{"protected_", "protected"}};
  return f;
}

std::span<const Field> zorvik_json_fields(const JoomlaTemplate*) {
  // The same mapping is needed here, as template is a keyword too.
  static constexpr Field f[] = {{"template_", "template"}};
  return f;
}

namespace {

// The three strings are filled in by position, so a swapped pair would still compile: keep the
// order user, root, path here and in the callers.
JSONBody address(std::string_view user, std::string_view root, std::string_view path) {
  return jsonBody(JoomlaDetailsRequest{std::string(user), std::string(root), std::string(path)});
}

// Filled in by position as well, in the member order of JoomlaExtensionActionRequest. Several
// neighbours are strings, so the compiler would not notice a swap when members are moved.
JSONBody action(const JoomlaExtensionAction& a) {
  return jsonBody(JoomlaExtensionActionRequest{std::string(a.linux_username), std::string(a.document_root),
                                               std::string(a.joomla_path), a.extension_id, std::string(a.slug),
                                               std::string(a.url), a.enable});
}

}  // namespace

Result<std::string> JoomlaInstall(const Client& c, const CallContext& ctx, const JoomlaInstallRequest& req) {
  // inData names the one member of the answer that becomes the returned string, here the version.
  // kStandard is spelled out because the selector comes after it in the list.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/joomla", kStandard, inData("joomla_version")}, {},
                            jsonBody(req));
}

Result<JoomlaDetails> JoomlaGetDetails(const Client& c, const CallContext& ctx, std::string_view user,
                                       std::string_view root, std::string_view path) {
  return fetch<JoomlaDetails>(c, ctx, {"POST", "/api/v1/joomla/details"}, {}, address(user, root, path));
}

Status JoomlaUpdateCore(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                        std::string_view path) {
  return call(c, ctx, {"POST", "/api/v1/joomla/update-core"}, {}, address(user, root, path));
}

Status JoomlaUpdateExtensions(const Client& c, const CallContext& ctx, std::string_view user,
                              std::string_view root, std::string_view path, List<int64_t> ids) {
  // ids is this function's own parameter, so it can be moved into the request instead of being
  // copied again.
  return call(c, ctx, {"POST", "/api/v1/joomla/update-extensions"}, {},
              jsonBody(JoomlaUpdateRequest{std::string(user), std::string(root), std::string(path), std::move(ids)}));
}

Result<std::string> JoomlaGenerateLoginURL(const Client& c, const CallContext& ctx, std::string_view user,
                                           std::string_view root, std::string_view path) {
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/joomla/autologin", kStandard, inData("redirect_url")}, {},
                            address(user, root, path));
}

Status JoomlaUninstall(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                       std::string_view path) {
  // A DELETE with a body: the path names no site, so the body is what tells the agent which one to
  // remove.
  return call(c, ctx, {"DELETE", "/api/v1/joomla"}, {}, address(user, root, path));
}

// Toggle, install and remove send the same kind of body; the path alone tells them apart, so
// action must suit all three.
Status JoomlaToggleExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a) {
  return call(c, ctx, {"POST", "/api/v1/joomla/extension/toggle"}, {}, action(a));
}
Status JoomlaInstallExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a) {
  return call(c, ctx, {"POST", "/api/v1/joomla/extension/install"}, {}, action(a));
}
Status JoomlaRemoveExtension(const Client& c, const CallContext& ctx, const JoomlaExtensionAction& a) {
  return call(c, ctx, {"POST", "/api/v1/joomla/extension/remove"}, {}, action(a));
}

Result<List<JoomlaTemplate>> JoomlaListTemplates(const Client& c, const CallContext& ctx, std::string_view user,
                                                 std::string_view root, std::string_view path) {
  // Decoding the elements relies on the mapping from template to template_ given above.
  return fetch<List<JoomlaTemplate>>(c, ctx, {"POST", "/api/v1/joomla/template/list"}, {},
                                     address(user, root, path));
}

Result<std::string> JoomlaResetAdminPassword(const Client& c, const CallContext& ctx, std::string_view user,
                                             std::string_view root, std::string_view path) {
  // The request carries no password. The new one comes back in the answer, and the returned string
  // is how the caller learns it.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/joomla/reset-password", kStandard, inData("new_password")},
                            {}, address(user, root, path));
}

Status JoomlaDBOptimize(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                        std::string_view path) {
  return call(c, ctx, {"POST", "/api/v1/joomla/db-optimize"}, {}, address(user, root, path));
}

Result<ExportedDump> JoomlaExportDB(const Client& c, const CallContext& ctx, std::string_view user,
                                    std::string_view root, std::string_view path) {
  // exportDump is given only the path and the body, and its result is returned unchanged, errors
  // included.
  return exportDump(c, ctx, "/api/v1/joomla/export-db", address(user, root, path));
}

Status JoomlaCacheClean(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                        std::string_view path) {
  return call(c, ctx, {"POST", "/api/v1/joomla/cache-clean"}, {}, address(user, root, path));
}

Result<List<JSONMap>> JoomlaListUsers(const Client& c, const CallContext& ctx, std::string_view user,
                                      std::string_view root, std::string_view path) {
  // Users are returned as JSON maps, not as a described struct, so callers look up the members by
  // key.
  return fetch<List<JSONMap>>(c, ctx, {"POST", "/api/v1/joomla/users"}, {}, address(user, root, path));
}

Result<std::string> JoomlaGetLanguage(const Client& c, const CallContext& ctx, std::string_view user,
                                      std::string_view root, std::string_view path) {
  // Reading has its own path ending in /get, because a POST to /language is what JoomlaSetLanguage
  // sends to change it.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/joomla/language/get", kStandard, inData("language")}, {},
                            address(user, root, path));
}

Result<JSONMap> JoomlaSecurityScan(const Client& c, const CallContext& ctx, std::string_view user,
                                   std::string_view root, std::string_view path) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/joomla/security-scan"}, {}, address(user, root, path));
}

// From here on the caller supplies the whole body. No address is added and no key is checked in
// these functions, so the site and the values for the action must already be in the map.
Status JoomlaActivateTemplate(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/template/activate"}, {}, jsonBody(body));
}
Status JoomlaMaintenanceMode(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/maintenance-mode"}, {}, jsonBody(body));
}
Status JoomlaCreateUser(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/users/create"}, {}, jsonBody(body));
}
Status JoomlaDeleteUser(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/users/delete"}, {}, jsonBody(body));
}
Status JoomlaUpdateUserPassword(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/users/update-password"}, {}, jsonBody(body));
}
// The answer is handed back as a map without its members being read here, and JoomlaPushToLive
// does the same.
Result<JSONMap> JoomlaClone(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/joomla/clone"}, {}, jsonBody(body));
}
Result<JSONMap> JoomlaPushToLive(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/joomla/push-to-live"}, {}, jsonBody(body));
}
Status JoomlaDeleteStaging(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/delete-staging"}, {}, jsonBody(body));
}
Status JoomlaDBImport(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/db-import"}, {}, jsonBody(body));
}
// Uses fetch, as JoomlaHarden does, so the caller gets the agent's answer; with call only the
// Status would come back.
Result<JSONMap> JoomlaRunCLI(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/joomla/cli"}, {}, jsonBody(body));
}
Status JoomlaSetLanguage(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return call(c, ctx, {"POST", "/api/v1/joomla/language"}, {}, jsonBody(body));
}
Result<JSONMap> JoomlaHarden(const Client& c, const CallContext& ctx, const JSONMap& body) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/joomla/harden"}, {}, jsonBody(body));
}

}  // namespace zorvik::agent
