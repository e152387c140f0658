#pragma once
// Sites that run an application process or a container, the language
// runtimes of a server, and its PostgreSQL service.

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

// State of a site's application process.
struct AppStatusInfo {
  bool exists = false;
  std::string active_state;
  std::string sub_state;
  std::string main_pid;
  std::string since;
};
BOOST_DESCRIBE_STRUCT(AppStatusInfo, (), (exists, active_state, sub_state, main_pid, since))

struct ContainerDeploySpec {
  std::string image;
  int64_t internal_port = 0;  // inside the container
  int64_t host_port = 0;      // on the server, where the vhost forwards to
  std::vector<std::string> env;  // one entry per element; the rest are left out when empty
  int64_t memory_mb = 0;
  double cpus = 0;
  int64_t pids_limit = 0;
  std::string cve_gate;  // the redeploy sends "off" when nothing is configured
  bool force = false;
  std::string volume_path;
  std::string isolation;  // the redeploy sends "standard" when nothing is configured
};
BOOST_DESCRIBE_STRUCT(ContainerDeploySpec, (),
                      (image, internal_port, host_port, env, memory_mb, cpus, pids_limit,
                       cve_gate, force, volume_path, isolation))
std::span<const json::Field> zorvik_json_fields(const ContainerDeploySpec*);

// Vulnerability counts of one image.
struct ContainerCVEScan {
  int64_t critical = 0;
  int64_t high = 0;
  int64_t medium = 0;
  int64_t low = 0;
  int64_t negligible = 0;
  int64_t unknown = 0;
  int64_t fixable_critical = 0;
  std::vector<std::string> top;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(ContainerCVEScan, (),
                      (critical, high, medium, low, negligible, unknown, fixable_critical, top))
std::span<const json::Field> zorvik_json_fields(const ContainerCVEScan*);

struct ContainerDeployResult {
  int64_t host_port = 0;                 // the port the container was published on
  std::optional<ContainerCVEScan> scan;  // absent when the deploy made no scan
};
BOOST_DESCRIBE_STRUCT(ContainerDeployResult, (), (host_port, scan))
std::span<const json::Field> zorvik_json_fields(const ContainerDeployResult*);

struct ContainerStatusInfo {
  bool exists = false;
  std::string status;
  std::string health;
  std::string since;
  bool gvisor = false;  // runs under gVisor
};
BOOST_DESCRIBE_STRUCT(ContainerStatusInfo, (), (exists, status, health, since, gvisor))

struct ContainerImage {
  std::string name;
  int64_t size = 0;  // bytes
  int64_t created = 0;
};
BOOST_DESCRIBE_STRUCT(ContainerImage, (), (name, size, created))

// PostgresUpgrade hands back what was decoded also when the call failed
// (nothing for a non-2xx answer), for the caller to show beside the error.
struct PostgresUpgradeOutcome {
  JSONMap data;
  Status status;
};

// --- applications --------------------------------------------------------------

Status AppControl(const Client& c, const CallContext& ctx, std::string_view username,
                  std::string_view action);
Result<AppStatusInfo> AppStatus(const Client& c, const CallContext& ctx,
                                std::string_view username);
Result<std::string> AppLogs(const Client& c, const CallContext& ctx, std::string_view username,
                            int64_t lines);
// The installer's output.
Result<std::string> AppInstallDeps(const Client& c, const CallContext& ctx,
                                   std::string_view username, std::string_view runtime,
                                   std::string_view document_root,
                                   std::string_view runtime_version);

// --- containers ----------------------------------------------------------------

Result<ContainerDeployResult> ContainerDeploy(const Client& c, const CallContext& ctx,
                                              std::string_view username,
                                              const ContainerDeploySpec& deploy);
Status ContainerControl(const Client& c, const CallContext& ctx, std::string_view username,
                        std::string_view action);
Result<ContainerStatusInfo> ContainerStatus(const Client& c, const CallContext& ctx,
                                            std::string_view username);
Result<std::string> ContainerLogs(const Client& c, const CallContext& ctx,
                                  std::string_view username, int64_t lines);
Result<std::vector<ContainerImage>> ContainerImages(const Client& c, const CallContext& ctx,
                                                    std::string_view username);
// The prune's output.
Result<std::string> ContainerImagePrune(const Client& c, const CallContext& ctx,
                                        std::string_view username);
Result<ContainerCVEScan> ScanContainerImage(const Client& c, const CallContext& ctx,
                                            std::string_view image);

// --- runtimes and PostgreSQL ---------------------------------------------------

// Installed versions of a runtime type ("nodejs" or "python").
Result<std::vector<std::string>> RuntimeVersions(const Client& c, const CallContext& ctx,
                                                 std::string_view type);
Status InstallRuntimeVersion(const Client& c, const CallContext& ctx, std::string_view type,
                             std::string_view version);
Status UninstallRuntimeVersion(const Client& c, const CallContext& ctx, std::string_view type,
                               std::string_view version);
// Lets the panel's address reach PostgreSQL (the web database tool
// connects from there).
Status EnsurePGRemoteAccess(const Client& c, const CallContext& ctx, std::string_view panel_ip);
Result<JSONMap> PostgresStatus(const Client& c, const CallContext& ctx);
// Long-operation client: an upgrade takes minutes, so the caller's deadline
// bounds the wait, not the standard client's 30 s.
PostgresUpgradeOutcome PostgresUpgrade(const Client& c, const CallContext& ctx);

}  // namespace zorvik::agent
