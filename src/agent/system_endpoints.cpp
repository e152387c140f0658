/*
 * Turns typed calls about a managed server's agent, packages, machine, web server and logs into
 * HTTP requests on a Client, and the JSON answers into records. Calls with nothing to read back go
 * through call, those with a value through fetch, and those whose query has optional pairs through
 * fetchTarget; update bytes and log downloads bypass JSON handling. The field tables at the top
 * adjust how some records are written and read. The functions keep no state between calls, and
 * failures come back in the Status or Result.
 */
#include "agent/system_endpoints.h"

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// An entry gives the member, its JSON key and flags; an empty key keeps the member's name. With
// kOmitEmpty an empty webserver is not sent at all, rather than sent as "". The unnamed pointer
// only selects the overload by record type. The table must stay static, since the returned span
// points into it after the function ends.
std::span<const Field> zorvik_json_fields(const ApplyRolesRequest*) {
  static constexpr Field f[] = {{"webserver", {}, kOmitEmpty}, {"mail_hostname", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const NotifyFailureConfigRequest*) {
  static constexpr Field f[] = {{"email", {}, kOmitEmpty}, {"from", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const LogForwardingSettings*) {
  static constexpr Field f[] = {{"permitted_peer", {}, kOmitEmpty}};
  return f;
}

std::span<const Field> zorvik_json_fields(const LogForwardingTestResult*) {
  static constexpr Field f[] = {{"error", {}, kOmitEmpty}, {"server_cn", {}, kOmitEmpty}};
  return f;
}

// The only table here that renames: the members cannot be called stdout and stderr, which are
// macros of <cstdio>, so out and err are mapped to those keys. Without the entries the agent's
// output would be looked up under "out" and "err".
std::span<const Field> zorvik_json_fields(const RunCommandOutput*) {
  static constexpr Field f[] = {{"out", "stdout"}, {"err", "stderr"}};
  return f;
}

std::span<const Field> zorvik_json_fields(const LogTailResponse*) {
  static constexpr Field f[] = {{"matched", {}, kOmitEmpty}};
  return f;
}

namespace {

// A GET whose query has optional pairs, so its target is built by the
// caller; the result is read from data.
template <class T>
Result<T> fetchTarget(const Client& c, const CallContext& ctx, const std::string& target) {
  // Lives in this frame and is filled by reference from the callback, so it is returned only after
  // the status has been checked.
  T out{};
  auto st = c.doJSONWith(ctx, kStandard, "GET", target, std::nullopt,
                         [&out](std::string_view body) -> Status {
                           // The record is moved into the envelope for binding and moved back
                           // before the bind status is returned, so out is restored on the failure
                           // path too. A bind error becomes the callback's Status instead of
                           // passing as an empty result.
                           detail::Envelope<T> env{std::move(out)};
                           auto bound = json::bind_into(body, env);
                           out = std::move(env.data);
                           return bound;
                         });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace

// --- agent, roles and packages -------------------------------------------------

Result<std::string> GetAgentVersion(const Client& c, const CallContext& ctx) {
  // Up to two requests. A version from the first is returned at once, and so is an authentication
  // error, which the health probe's answer would otherwise replace. After any other error the
  // second request decides, and the caller sees its error, not the first one.
  auto v =
      fetch<std::string>(c, ctx, {"GET", "/api/v1/system/version", kStandard, inData("version")});
  if (v || isAgentAuthError(v.error())) return v;
  // Older agents report their version only on the health probe.
  return fetch<std::string>(c, ctx, {"GET", "/health", kStandard, inData("version")});
}

// The empty braces hold the place of the path values, which LogRotation fills; they are needed
// here because the body comes after them.
Result<JSONMap> ApplyRoles(const Client& c, const CallContext& ctx, const ApplyRolesRequest& req) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/agent/apply-roles"}, {}, jsonBody(req));
}

// The roles travel as one string under "roles", not as a JSON list.
Result<JSONMap> CheckRoles(const Client& c, const CallContext& ctx, std::string_view roles) {
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/agent/check-roles"}, {}, object("roles", roles));
}

// The bool is the "changed" member of data. Testing the Result itself only tells whether the call
// succeeded; false inside a successful Result means the agent reported no change.
Result<bool> SetBindMode(const Client& c, const CallContext& ctx, std::string_view mode) {
  return fetch<bool>(c, ctx, {"POST", "/api/v1/agent/bind-mode", kStandard, inData("changed")}, {},
                     object("mode", mode));
}

Result<TrustedSourceResult> SetTrustedSource(const Client& c, const CallContext& ctx,
                                             std::string_view mode) {
  return fetch<TrustedSourceResult>(c, ctx, {"POST", "/api/v1/agent/trusted-source"}, {},
                                    object("mode", mode));
}

Result<PackageVersions> GetPackageVersions(const Client& c, const CallContext& ctx) {
  return fetch<PackageVersions>(c, ctx, {"GET", "/api/v1/agent/package-versions"});
}

Status UpgradePackages(const Client& c, const CallContext& ctx) {
  return call(c, ctx, {"POST", "/api/v1/agent/upgrade-packages"});
}

Status DowngradePackages(const Client& c, const CallContext& ctx, std::string_view version) {
  return call(c, ctx, {"POST", "/api/v1/agent/downgrade-packages"}, {}, object("version", version));
}

Status ConfigureAutoUpdates(const Client& c, const CallContext& ctx, bool enabled) {
  return call(c, ctx, {"POST", "/api/v1/agent/configure-auto-updates"}, {},
              object("enabled", enabled));
}

Status SetAptChannel(const Client& c, const CallContext& ctx, std::string_view channel) {
  return call(c, ctx, {"POST", "/api/v1/agent/apt-channel"}, {}, object("channel", channel));
}

// Sends the bytes as the request body without JSON encoding. They are only viewed, so the caller's
// buffer must stay alive until this returns.
Status PushUpdate(const Client& c, const CallContext& ctx, std::string_view bytes) {
  return c.doRaw(ctx, "POST", "/api/v1/agent/update", bytes);
}

Result<SBOMResult> GetSBOM(const Client& c, const CallContext& ctx) {
  return fetch<SBOMResult>(c, ctx, {"GET", "/api/v1/agent/sbom"});
}

// --- the machine ---------------------------------------------------------------

Result<SystemMetrics> GetSystemMetrics(const Client& c, const CallContext& ctx) {
  return fetch<SystemMetrics>(c, ctx, {"GET", "/api/v1/system/metrics"});
}

// Two levels to check: the Result for a failed call, then the optional for an answer without a
// list. An empty list is a third, separate case.
Result<std::optional<std::vector<ServiceStatus>>> GetServices(const Client& c,
                                                             const CallContext& ctx) {
  return fetch<std::optional<std::vector<ServiceStatus>>>(c, ctx,
                                                          {"GET", "/api/v1/system/services"});
}

Result<std::vector<FailedUnit>> GetFailedUnits(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<FailedUnit>>(c, ctx, {"GET", "/api/v1/system/failed-units"});
}

Result<std::vector<std::string>> RepairSystem(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<std::string>>(
      c, ctx, {"POST", "/api/v1/system/repair", kStandard, inData("repairs")});
}

Status ConfigureNotifyFailure(const Client& c, const CallContext& ctx,
                              const NotifyFailureConfigRequest& req) {
  return call(c, ctx, {"POST", "/api/v1/system/notify-failure-config"}, {}, jsonBody(req));
}

Result<bool> ConfigureLogForwarding(const Client& c, const CallContext& ctx,
                                    const LogForwardingSettings& forwarding) {
  return fetch<bool>(c, ctx,
                     {"POST", "/api/v1/system/log-forwarding", kStandard, inData("rsyslog_active")},
                     {}, jsonBody(forwarding));
}

// Takes the same record as ConfigureLogForwarding. Failure has two places: the Result when the
// exchange fails, and the record's own error text when the exchange worked but the test did not.
Result<LogForwardingTestResult> TestLogForwarding(const Client& c, const CallContext& ctx,
                                                  const LogForwardingSettings& forwarding) {
  return fetch<LogForwardingTestResult>(c, ctx, {"POST", "/api/v1/system/log-forwarding/test"}, {},
                                        jsonBody(forwarding));
}

// An unreachable address is a successful Result holding false; an error means the check itself
// gave no answer. ActivateIP does not run this check, so the order is up to the caller.
Result<bool> PreflightIP(const Client& c, const CallContext& ctx, std::string_view address) {
  return fetch<bool>(c, ctx,
                     {"POST", "/api/v1/system/ip/preflight", kStandard, inData("reachable")}, {},
                     object("address", address));
}

Status ActivateIP(const Client& c, const CallContext& ctx, std::string_view address) {
  return call(c, ctx, {"POST", "/api/v1/system/ip/activate"}, {}, object("address", address));
}

Status DeactivateIP(const Client& c, const CallContext& ctx, std::string_view address) {
  return call(c, ctx, {"POST", "/api/v1/system/ip/deactivate"}, {}, object("address", address));
}

Result<JSONMap> GetServerSettings(const Client& c, const CallContext& ctx) {
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/server/settings"});
}

Status SetTimezone(const Client& c, const CallContext& ctx, std::string_view timezone) {
  return call(c, ctx, {"PUT", "/api/v1/server/settings/timezone"}, {},
              object("timezone", timezone));
}

Status SetHostname(const Client& c, const CallContext& ctx, std::string_view hostname) {
  return call(c, ctx, {"PUT", "/api/v1/server/settings/hostname"}, {},
              object("hostname", hostname));
}

Result<std::vector<DetectedIP>> GetServerIPs(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<DetectedIP>>(c, ctx, {"GET", "/api/v1/server/ips"});
}

// Success means the agent accepted the request. Nothing here waits for the machine to come back.
Status Reboot(const Client& c, const CallContext& ctx) {
  return call(c, ctx, {"POST", "/api/v1/server/reboot"});
}

// --- web server ----------------------------------------------------------------

Result<JSONMap> GetWebConfig(const Client& c, const CallContext& ctx) {
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/web/config"});
}

Status UpdateWebConfig(const Client& c, const CallContext& ctx, const JSONMap& config) {
  return call(c, ctx, {"PUT", "/api/v1/web/config"}, {}, jsonBody(config));
}

Status ReconfigurePanelNginx(const Client& c, const CallContext& ctx, std::string_view hostname) {
  return call(c, ctx, {"POST", "/api/v1/system/panel-nginx"}, {}, object("hostname", hostname));
}

// --- shell commands ------------------------------------------------------------

Status RunCommand(const Client& c, const CallContext& ctx, std::string_view command) {
  return call(c, ctx, {"POST", "/api/v1/system/run-command", kLong}, {},
              object("command", command));
}

Result<RunCommandOutput> RunCommandWithOutput(const Client& c, const CallContext& ctx,
                                              std::string_view command) {
  return fetch<RunCommandOutput>(c, ctx, {"POST", "/api/v1/system/run-command", kLong}, {},
                                 object("command", command));
}

// --- logs ----------------------------------------------------------------------

Result<LogTailResponse> TailLog(const Client& c, const CallContext& ctx, std::string_view username,
                                std::string_view domain, std::string_view log_type, int64_t lines,
                                std::string_view filter, std::string_view status) {
  // Domain, type and lines are always sent, even when empty or zero; filter and status only when
  // given. The username is part of the path, so it is escaped as a segment, apart from the query.
  Query q;
  q.add("domain", domain).add("type", log_type).add("lines", std::to_string(lines));
  if (!filter.empty()) q.add("filter", filter);
  if (!status.empty()) q.add("status", status);
  return fetchTarget<LogTailResponse>(c, ctx,
                                      "/api/v1/logs/" + escapeSegment(username) + "?" + q.encode());
}

Result<std::vector<LogRotationEntry>> LogRotation(const Client& c, const CallContext& ctx,
                                                  std::string_view username,
                                                  std::string_view domain,
                                                  std::string_view log_type) {
  // The values fill the placeholders by position: username, domain, type. All three are string
  // views, so a swapped pair would still compile.
  return fetch<std::vector<LogRotationEntry>>(
      c, ctx, {"GET", "/api/v1/logs/{username}/rotation?domain={domain}&type={type}"},
      {username, domain, log_type});
}

namespace {

// Shared by DownloadLogURL and OpenLogDownload, so both address the same file. An index of 2 adds
// file=2; zero or a negative index adds no file pair.
std::string download_log_path(std::string_view username, std::string_view domain,
                              std::string_view log_type, int64_t file_index) {
  Query q;
  q.add("domain", domain).add("type", log_type);
  if (file_index > 0) q.add("file", std::to_string(file_index));
  return "/api/v1/logs/" + escapeSegment(username) + "/download?" + q.encode();
}

}  // namespace

// Only builds the address; no request is sent.
std::string DownloadLogURL(const Client& c, std::string_view username, std::string_view domain,
                           std::string_view log_type, int64_t file_index) {
  return c.BaseURL() + download_log_path(username, domain, log_type, file_index);
}

// The caller owns the returned stream and reads the body from it, so the log is not collected into
// a string here.
Result<std::unique_ptr<BodyStream>> OpenLogDownload(const Client& c, const CallContext& ctx,
                                                    std::string_view username,
                                                    std::string_view domain,
                                                    std::string_view log_type, int64_t file_index) {
  return c.openStream(ctx, Client::Which::kLong, "GET",
                      download_log_path(username, domain, log_type, file_index));
}

Result<SystemLogsResult> GetSystemLogs(const Client& c, const CallContext& ctx,
                                       std::string_view log_type, int64_t lines,
                                       std::string_view filter, std::string_view since,
                                       std::string_view until) {
  // The agent reads these pairs in this order, not sorted.
  std::string target =
      "/api/v1/system-logs?type=" + escapeQuery(log_type) + "&lines=" + std::to_string(lines);
  // Built by hand to keep the order, so each text value must be escaped here: a filter of "a&b"
  // left as it is would end at "a" and start a new pair "b". Empty values add no pair, so type and
  // lines may stand alone.
  if (!filter.empty()) target += "&filter=" + escapeQuery(filter);
  if (!since.empty()) target += "&since=" + escapeQuery(since);
  if (!until.empty()) target += "&until=" + escapeQuery(until);
  return fetchTarget<SystemLogsResult>(c, ctx, target);
}

}  // namespace zorvik::agent
