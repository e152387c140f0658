/*
 * Turns typed calls about a site's application process or container, the language runtimes and
 * PostgreSQL into requests to the agent's HTTP API. A function gives a method and path template,
 * the values for its placeholders and, where needed, a JSON body. It passes them to call when only
 * success matters, or to fetch when the answer is decoded into a record, list or text. The
 * functions share no state here. The field tables at the top decide which keys of the records may
 * be left out of the JSON.
 */
#include "agent/app_endpoints.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// The pointer only selects the overload and is not read. image, internal_port and host_port are
// not in the table, so they are sent even when zero, while a spec with force false and memory_mb 0
// sends neither of those keys.
std::span<const Field> zorvik_json_fields(const ContainerDeploySpec*) {
  // Static because the returned span points into this array; an automatic array would be gone once
  // the function returns.
  static constexpr Field f[] = {
      {"env", {}, kOmitEmpty},         {"memory_mb", {}, kOmitEmpty},
      {"cpus", {}, kOmitEmpty},        {"pids_limit", {}, kOmitEmpty},
      {"cve_gate", {}, kOmitEmpty},    {"force", {}, kOmitEmpty},
      {"volume_path", {}, kOmitEmpty}, {"isolation", {}, kOmitEmpty},
  };
  return f;
}

// Only the list may be dropped: the counts are written even at zero, so a reader can tell "0
// critical" from a missing count.
std::span<const Field> zorvik_json_fields(const ContainerCVEScan*) {
  static constexpr Field f[] = {{"top", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const ContainerDeployResult*) {
  // An empty optional leaves the key out, so a deploy without a scan does not look like a scan
  // that found nothing.
  static constexpr Field f[] = {{"scan", {}, kOmitEmpty}};
  return f;
}

// --- applications --------------------------------------------------------------

Status AppControl(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view action) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/app/control"}, {username},
              object("action", action));
}

Result<AppStatusInfo> AppStatus(const Client& c, const CallContext& ctx,
                                std::string_view username) {
  return fetch<AppStatusInfo>(c, ctx, {"GET", "/api/v1/sites/{username}/app/status"},
                              {username});
}

Result<std::string> AppLogs(const Client& c, const CallContext& ctx, std::string_view username,
                            int64_t lines) {
  // Values fill the placeholders by position: web7 and 200 give
  // /api/v1/sites/web7/app/logs?lines=200. No bound is put on lines here. inData("logs") takes the
  // text out of the answer's data object, and kStandard is spelled out because the decoder comes
  // after it.
  return fetch<std::string>(c, ctx, {"GET", "/api/v1/sites/{username}/app/logs?lines={lines}",
                                     kStandard, inData("logs")},
                            {username, lines});
}

Result<std::string> AppInstallDeps(const Client& c, const CallContext& ctx,
                                   std::string_view username, std::string_view runtime,
                                   std::string_view document_root,
                                   std::string_view runtime_version) {
  // object takes keys and values in turn, so an argument added here needs its key right before it.
  return fetch<std::string>(
      c, ctx, {"POST", "/api/v1/sites/{username}/app/install-deps", kStandard, inData("output")},
      {username},
      object("runtime", runtime, "document_root", document_root, "runtime_version",
             runtime_version));
}

// --- containers ----------------------------------------------------------------

Result<ContainerDeployResult> ContainerDeploy(const Client& c, const CallContext& ctx,
                                              std::string_view username,
                                              const ContainerDeploySpec& deploy) {
  // With kLong the caller's deadline bounds the wait; the standard client's 30 s would cut off a
  // slower deploy.
  return fetch<ContainerDeployResult>(
      c, ctx, {"POST", "/api/v1/sites/{username}/container/deploy", kLong}, {username},
      jsonBody(deploy));
}

Status ContainerControl(const Client& c, const CallContext& ctx, std::string_view username,
                        std::string_view action) {
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/container/control"}, {username},
              object("action", action));
}

Result<ContainerStatusInfo> ContainerStatus(const Client& c, const CallContext& ctx,
                                            std::string_view username) {
  return fetch<ContainerStatusInfo>(c, ctx, {"GET", "/api/v1/sites/{username}/container/status"},
                                    {username});
}

Result<std::string> ContainerLogs(const Client& c, const CallContext& ctx,
                                  std::string_view username, int64_t lines) {
  return fetch<std::string>(
      c, ctx,
      {"GET", "/api/v1/sites/{username}/container/logs?lines={lines}", kStandard, inData("logs")},
      {username, lines});
}

Result<std::vector<ContainerImage>> ContainerImages(const Client& c, const CallContext& ctx,
                                                    std::string_view username) {
  return fetch<std::vector<ContainerImage>>(
      c, ctx, {"GET", "/api/v1/sites/{username}/container/images"}, {username});
}

Result<std::string> ContainerImagePrune(const Client& c, const CallContext& ctx,
                                        std::string_view username) {
  // Combines the long client with a decoder, so a slow prune can finish and the caller still gets
  // plain text.
  return fetch<std::string>(
      c, ctx,
      {"POST", "/api/v1/sites/{username}/container/images/prune", kLong, inData("output")},
      {username});
}

Result<ContainerCVEScan> ScanContainerImage(const Client& c, const CallContext& ctx,
                                            std::string_view image) {
  // The empty braces stand for "no placeholders" and are needed to reach the body argument. The
  // image goes in the body, so the slashes and colon in a name like repo/app:1 stay out of the
  // URL.
  return fetch<ContainerCVEScan>(c, ctx, {"POST", "/api/v1/system/scan-image", kLong}, {},
                                 object("image", image));
}

// --- runtimes and PostgreSQL ---------------------------------------------------

Result<std::vector<std::string>> RuntimeVersions(const Client& c, const CallContext& ctx,
                                                 std::string_view type) {
  return fetch<std::vector<std::string>>(c, ctx, {"GET", "/api/v1/runtime-versions?type={type}"},
                                         {type});
}

Status InstallRuntimeVersion(const Client& c, const CallContext& ctx, std::string_view type,
                             std::string_view version) {
  // Only a Status comes back; a caller that needs the resulting list asks RuntimeVersions
  // afterwards.
  return call(c, ctx, {"POST", "/api/v1/runtime-versions/install"}, {},
              object("type", type, "version", version));
}

Status UninstallRuntimeVersion(const Client& c, const CallContext& ctx, std::string_view type,
                               std::string_view version) {
  return call(c, ctx, {"POST", "/api/v1/runtime-versions/uninstall"}, {},
              object("type", type, "version", version));
}

Status EnsurePGRemoteAccess(const Client& c, const CallContext& ctx, std::string_view panel_ip) {
  return call(c, ctx, {"POST", "/api/v1/system/postgres-remote-access"}, {},
              object("panel_ip", panel_ip));
}

Result<JSONMap> PostgresStatus(const Client& c, const CallContext& ctx) {
  // Decoded into a generic map, so no record here has to follow the keys the agent sends.
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/system/postgres-status"});
}

// Returns a pair instead of a Result because a Result holds either a value or an error, never
// both.
PostgresUpgradeOutcome PostgresUpgrade(const Client& c, const CallContext& ctx) {
  PostgresUpgradeOutcome out;
  // fetchInto writes into out.data while its return value becomes out.status, so data decoded
  // before a failure is kept. Callers must check status before taking data as complete.
  out.status = fetchInto(c, ctx, {"POST", "/api/v1/system/postgres-upgrade", kLong}, {},
                         std::nullopt, out.data);
  return out;
}

}  // namespace zorvik::agent
