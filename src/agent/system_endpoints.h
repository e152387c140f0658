#pragma once
// A managed server as a machine and the agent on it: version (the liveness
// probe), roles, listening address and trusted source, packages and
// self-update, software inventory; metrics, services, failed units, repair,
// reboot, time zone, host name, settings and addresses; failed-unit alert
// mail; log forwarding; site and system logs; the web configuration and the
// panel's own web server host; shell commands.
//
// Record members are named after their JSON keys; the field tables say which
// are left out when empty.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

struct ApplyRolesRequest {
  std::string roles;          // the server's comma-separated role list
  std::string webserver;      // "nginx" or "apache"; left out when empty
  std::string mail_hostname;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(ApplyRolesRequest, (), (roles, webserver, mail_hostname))
std::span<const json::Field> zorvik_json_fields(const ApplyRolesRequest*);

struct TrustedSourceResult {
  bool changed = false;
  std::string trusted_source;  // the source now in force
};
BOOST_DESCRIBE_STRUCT(TrustedSourceResult, (), (changed, trusted_source))

// Installed and available versions of the panel package and of the agent
// package on that server.
struct PackageVersions {
  std::string tarnwick_installed;
  std::string tarnwick_available;
  std::string agent_installed;
  std::string agent_available;
};
BOOST_DESCRIBE_STRUCT(PackageVersions, (),
                      (tarnwick_installed, tarnwick_available, agent_installed, agent_available))

struct SBOMComponent {
  std::string name;
  std::string version;
  std::string type;
  std::string purl;  // the package URL
};
BOOST_DESCRIBE_STRUCT(SBOMComponent, (), (name, version, type, purl))

struct SBOMResult {
  std::string os;
  std::vector<SBOMComponent> components;
};
BOOST_DESCRIBE_STRUCT(SBOMResult, (), (os, components))

struct SystemCPU {
  double usage_pct = 0;
  int64_t cores = 0;
};
BOOST_DESCRIBE_STRUCT(SystemCPU, (), (usage_pct, cores))

struct SystemMemory {
  int64_t total_bytes = 0;
  int64_t used_bytes = 0;
  int64_t free_bytes = 0;
  int64_t buffers_bytes = 0;
  int64_t cached_bytes = 0;
  double usage_pct = 0;
};
BOOST_DESCRIBE_STRUCT(SystemMemory, (),
                      (total_bytes, used_bytes, free_bytes, buffers_bytes, cached_bytes, usage_pct))

// One file system.
struct SystemDisk {
  std::string device;
  std::string mount_point;
  int64_t total_bytes = 0;
  int64_t used_bytes = 0;
  int64_t free_bytes = 0;
  double usage_pct = 0;
};
BOOST_DESCRIBE_STRUCT(SystemDisk, (),
                      (device, mount_point, total_bytes, used_bytes, free_bytes, usage_pct))

struct SystemLoad {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
};
BOOST_DESCRIBE_STRUCT(SystemLoad, (), (load1, load5, load15))

struct SystemMetrics {
  std::string collected_at;  // as the agent writes it
  SystemCPU cpu;
  SystemMemory memory;
  std::vector<SystemDisk> disk;
  SystemLoad load;
  int64_t uptime_seconds = 0;
};
BOOST_DESCRIBE_STRUCT(SystemMetrics, (), (collected_at, cpu, memory, disk, load, uptime_seconds))

struct ServiceStatus {
  std::string name;
  bool active = false;
  std::string status;
  std::string sub_state;
};
BOOST_DESCRIBE_STRUCT(ServiceStatus, (), (name, active, status, sub_state))

// A failed unit as the service manager lists it.
struct FailedUnit {
  std::string unit;
  std::string load;
  std::string active;
  std::string sub;
  std::string description;
};
BOOST_DESCRIBE_STRUCT(FailedUnit, (), (unit, load, active, sub, description))

struct NotifyFailureConfigRequest {
  bool enabled = false;
  std::string email;  // recipient of the alerts; left out when empty
  std::string from;   // sender; left out when empty (the panel leaves it so)
};
BOOST_DESCRIBE_STRUCT(NotifyFailureConfigRequest, (), (enabled, email, from))
std::span<const json::Field> zorvik_json_fields(const NotifyFailureConfigRequest*);

struct LogForwardingSettings {
  bool enabled = false;
  std::string host;  // the central log host
  int64_t port = 0;
  std::string ca_cert;         // the CA the agent trusts for the log host
  std::string permitted_peer;  // name the host's certificate must carry; left out when empty
  bool src_auth = false;
  bool src_nginx = false;
  bool src_mail = false;
  bool src_fail2ban = false;
  bool src_panel_audit = false;
  bool src_journal = false;
};
BOOST_DESCRIBE_STRUCT(LogForwardingSettings, (),
                      (enabled, host, port, ca_cert, permitted_peer, src_auth, src_nginx, src_mail,
                       src_fail2ban, src_panel_audit, src_journal))
std::span<const json::Field> zorvik_json_fields(const LogForwardingSettings*);

struct LogForwardingTestResult {
  bool ok = false;
  std::string error;      // left out when empty
  std::string server_cn;  // common name of the log host's certificate; left out when empty
};
BOOST_DESCRIBE_STRUCT(LogForwardingTestResult, (), (ok, error, server_cn))
std::span<const json::Field> zorvik_json_fields(const LogForwardingTestResult*);

struct DetectedIP {
  std::string address;
  std::string version;
  std::string interface;
};
BOOST_DESCRIBE_STRUCT(DetectedIP, (), (address, version, interface))

// out and err go by the keys "stdout" and "stderr" (names the C library
// takes for itself).
struct RunCommandOutput {
  std::string out;
  std::string err;
  int64_t exit_code = 0;
};
BOOST_DESCRIBE_STRUCT(RunCommandOutput, (), (out, err, exit_code))
std::span<const json::Field> zorvik_json_fields(const RunCommandOutput*);

struct LogTailResponse {
  std::vector<std::string> lines;  // the last lines, in the agent's order
  std::string path;                // the log file read
  int64_t matched = 0;             // lines that matched the filter; left out when 0
};
BOOST_DESCRIBE_STRUCT(LogTailResponse, (), (lines, path, matched))
std::span<const json::Field> zorvik_json_fields(const LogTailResponse*);

struct LogRotationEntry {
  std::string file;
  int64_t index = 0;  // what DownloadLogURL takes; 0 is the current file
  int64_t size = 0;
  std::string modified;
};
BOOST_DESCRIBE_STRUCT(LogRotationEntry, (), (file, index, size, modified))

struct SystemLogEntry {
  std::string raw;
  std::string level;
};
BOOST_DESCRIBE_STRUCT(SystemLogEntry, (), (raw, level))

struct SystemLogsResult {
  std::vector<SystemLogEntry> entries;
  std::string type;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(SystemLogsResult, (), (entries, type, total))

// --- agent, roles and packages -------------------------------------------------

// GET /api/v1/system/version, and for agents without it /health; a refused
// login is returned as it is, without trying /health. A /health answer
// without a version gives "" (the agent is reachable all the same).
Result<std::string> GetAgentVersion(const Client& c, const CallContext& ctx);
Result<JSONMap> ApplyRoles(const Client& c, const CallContext& ctx, const ApplyRolesRequest& req);
Result<JSONMap> CheckRoles(const Client& c, const CallContext& ctx, std::string_view roles);
// Whether the agent changed its listening address (it then restarts).
Result<bool> SetBindMode(const Client& c, const CallContext& ctx, std::string_view mode);
Result<TrustedSourceResult> SetTrustedSource(const Client& c, const CallContext& ctx,
                                             std::string_view mode);
Result<PackageVersions> GetPackageVersions(const Client& c, const CallContext& ctx);
Status UpgradePackages(const Client& c, const CallContext& ctx);
Status DowngradePackages(const Client& c, const CallContext& ctx, std::string_view version);
Status ConfigureAutoUpdates(const Client& c, const CallContext& ctx, bool enabled);
// channel: "stable" or "testing".
Status SetAptChannel(const Client& c, const CallContext& ctx, std::string_view channel);
// The agent program as an octet-stream upload, sent once; any status below
// 400 is success.
Status PushUpdate(const Client& c, const CallContext& ctx, std::string_view bytes);
Result<SBOMResult> GetSBOM(const Client& c, const CallContext& ctx);

// --- the machine ---------------------------------------------------------------

Result<SystemMetrics> GetSystemMetrics(const Client& c, const CallContext& ctx);
// nullopt when the agent sends no list (null or no data), which callers pass on as null.
Result<std::optional<std::vector<ServiceStatus>>> GetServices(const Client& c,
                                                             const CallContext& ctx);
Result<std::vector<FailedUnit>> GetFailedUnits(const Client& c, const CallContext& ctx);
// What the agent repaired.
Result<std::vector<std::string>> RepairSystem(const Client& c, const CallContext& ctx);
Status ConfigureNotifyFailure(const Client& c, const CallContext& ctx,
                              const NotifyFailureConfigRequest& req);
// Whether rsyslog runs afterwards.
Result<bool> ConfigureLogForwarding(const Client& c, const CallContext& ctx,
                                    const LogForwardingSettings& forwarding);
Result<LogForwardingTestResult> TestLogForwarding(const Client& c, const CallContext& ctx,
                                                  const LogForwardingSettings& forwarding);
// Whether the address answers before it is taken into use.
Result<bool> PreflightIP(const Client& c, const CallContext& ctx, std::string_view address);
Status ActivateIP(const Client& c, const CallContext& ctx, std::string_view address);
Status DeactivateIP(const Client& c, const CallContext& ctx, std::string_view address);
Result<JSONMap> GetServerSettings(const Client& c, const CallContext& ctx);
Status SetTimezone(const Client& c, const CallContext& ctx, std::string_view timezone);
Status SetHostname(const Client& c, const CallContext& ctx, std::string_view hostname);
Result<std::vector<DetectedIP>> GetServerIPs(const Client& c, const CallContext& ctx);
Status Reboot(const Client& c, const CallContext& ctx);

// --- web server ----------------------------------------------------------------

Result<JSONMap> GetWebConfig(const Client& c, const CallContext& ctx);
Status UpdateWebConfig(const Client& c, const CallContext& ctx, const JSONMap& config);
Status ReconfigurePanelNginx(const Client& c, const CallContext& ctx, std::string_view hostname);

// --- shell commands (long-operation client) ------------------------------------

// The agent runs the line through a shell.
Status RunCommand(const Client& c, const CallContext& ctx, std::string_view command);
// A non-zero exit code is a result, not an error.
Result<RunCommandOutput> RunCommandWithOutput(const Client& c, const CallContext& ctx,
                                              std::string_view command);

// --- logs ----------------------------------------------------------------------

// log_type "access" or "error"; filter and status are sent only when set.
Result<LogTailResponse> TailLog(const Client& c, const CallContext& ctx, std::string_view username,
                                std::string_view domain, std::string_view log_type, int64_t lines,
                                std::string_view filter, std::string_view status);
Result<std::vector<LogRotationEntry>> LogRotation(const Client& c, const CallContext& ctx,
                                                  std::string_view username,
                                                  std::string_view domain,
                                                  std::string_view log_type);
// The URL of one log file for the caller's own GET with the agent's token;
// file_index 0 (the current file) is left out of the query. Sends nothing.
std::string DownloadLogURL(const Client& c, std::string_view username, std::string_view domain,
                           std::string_view log_type, int64_t file_index);
// The same file as a stream on the long-operation client (a log of hundreds
// of megabytes outlasts the standard client's limit), with the agent's
// token; any status is handed over for the caller to judge.
Result<std::unique_ptr<BodyStream>> OpenLogDownload(const Client& c, const CallContext& ctx,
                                                    std::string_view username,
                                                    std::string_view domain,
                                                    std::string_view log_type, int64_t file_index);
// filter, since and until are sent only when set, in that order after type
// and lines.
Result<SystemLogsResult> GetSystemLogs(const Client& c, const CallContext& ctx,
                                       std::string_view log_type, int64_t lines,
                                       std::string_view filter, std::string_view since,
                                       std::string_view until);

}  // namespace zorvik::agent
