#pragma once
// What a site's container is deployed with, shared by the container routes
// and the redeploy after a backup restore.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct Site;
}
namespace zorvik::services {

inline constexpr std::string_view kDockerRuntimeExtension = "docker-runtime";
// The registry of references that name none (the public registry's).
inline constexpr std::string_view kDefaultContainerRegistry = "docker.io";

// The registry part of an image reference: the part before the first "/"
// when it holds "." or ":" or is "localhost", else default_registry.
std::string imageRegistry(std::string_view image, std::string_view default_registry);
// Whether a comma-separated allow-list names the registry (letter case
// aside). An empty list allows nothing here; callers skip the check then.
bool registryAllowed(std::string_view allowlist, std::string_view registry);
// Letters, digits and "._-/:@", not starting with a separator (empty
// passes): what a reference needs, nothing the agent could read as more
// than one argument.
bool validImageReference(std::string_view image);

// The container runtime extension's settings, trimmed; empty or missing
// values (or unreadable settings) take the defaults.
struct DockerExtSettings {
  std::string cve_gate = "off";
  std::string registry_allowlist;  // comma-separated; empty: any registry
  std::string isolation = "standard";
};
DockerExtSettings dockerExtSettings(db::Executor& db, const crypto::Key& key);

// The package's RAM and CPU limits of the site's subscription; 0 for none
// (no subscription, no package, a failed read).
struct ContainerLimits {
  int64_t memory_mb = 0;
  double cpus = 0;
};
ContainerLimits containerLimits(db::Executor& db, const models::Site& site);

// What the caller chose for the container; the rest comes from the site,
// its package and the runtime extension.
struct ContainerDeployInput {
  std::string image;
  int64_t internal_port = 0;
  std::vector<std::string> env;
  std::string volume_path;
  bool force = false;
};
// The agent's deploy request: the site's host port, the package's limits,
// the extension's CVE gate and isolation, no process limit.
agent::ContainerDeploySpec containerDeploySpec(db::Executor& db, const models::Site& site,
                                               const DockerExtSettings& ext,
                                               ContainerDeployInput input);

// Deploys the site's stored container again (force), on the caller's
// context. A site that is no container site, or lacks image or ports, is
// left alone without error.
Status redeployContainerFromSite(const CallContext& ctx, db::Executor& db, const crypto::Key& key,
                                 const agent::Client& client, const models::Site& site);

}  // namespace zorvik::services
