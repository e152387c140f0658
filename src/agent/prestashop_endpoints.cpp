/*
 * Turns each PrestaShop operation into one POST to the agent and decodes the reply into the type
 * the caller asked for. The shop's address travels in the JSON body, not in the URL, and failures
 * come back through the result of the shared call helpers.
 */
#include "agent/prestashop_endpoints.h"

namespace zorvik::agent {

// Only the member whose key differs from its name is listed. PSDetails has no such entry, so its
// version is not renamed.
std::span<const json::Field> zorvik_json_fields(const PSScanResult*) {
  static constexpr json::Field f[] = {{"version", "ps_version"}};
  return f;
}

namespace {
// The details, module list, sign-on and delete calls share this body, so a change to it reaches
// all four.
JSONBody address(std::string_view user, std::string_view root, std::string_view path) {
  return jsonBody(PSDetailsRequest{std::string(user), std::string(root), std::string(path)});
}
}  // namespace

// The one call here that asks for kLong; the scan, details, module list and delete calls name no
// time class.
Result<PSInstallResponse> PSInstall(const Client& c, const CallContext& ctx, const PSInstallRequest& req) {
  return fetch<PSInstallResponse>(c, ctx, {"POST", "/api/v1/prestashop", kLong}, {}, jsonBody(req));
}

Result<List<PSScanResult>> PSScan(const Client& c, const CallContext& ctx, std::string_view user,
                                  std::string_view root) {
  return fetch<List<PSScanResult>>(c, ctx, {"POST", "/api/v1/prestashop/scan"}, {},
                                   jsonBody(PSScanRequest{std::string(user), std::string(root)}));
}

Result<PSDetails> PSDetailsCall(const Client& c, const CallContext& ctx, std::string_view user,
                                std::string_view root, std::string_view path) {
  return fetch<PSDetails>(c, ctx, {"POST", "/api/v1/prestashop/details"}, {}, address(user, root, path));
}

Result<List<PSModule>> PSModulesList(const Client& c, const CallContext& ctx, std::string_view user,
                                     std::string_view root, std::string_view path) {
  return fetch<List<PSModule>>(c, ctx, {"POST", "/api/v1/prestashop/modules/list"}, {}, address(user, root, path));
}

Result<std::string> PSAutoLogin(const Client& c, const CallContext& ctx, std::string_view user,
                                std::string_view root, std::string_view path) {
  // The reply is an object, of which only admin_path is returned, as a plain string. kStandard is
  // spelled out because the selector comes after it.
  return fetch<std::string>(c, ctx, {"POST", "/api/v1/prestashop/autologin", kStandard, inData("admin_path")}, {},
                            address(user, root, path));
}

Status PSDelete(const Client& c, const CallContext& ctx, std::string_view user, std::string_view root,
                std::string_view path) {
  return call(c, ctx, {"POST", "/api/v1/prestashop/delete"}, {}, address(user, root, path));
}

}  // namespace zorvik::agent
