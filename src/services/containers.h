#pragma once
// What a site's container is deployed with, shared by the container routes
// and the redeploy after a backup restore.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct Site;
}
namespace zorvik::agent {
class Client;
}

namespace zorvik::services {

inline constexpr std::string_view kDockerRuntimeExtension = "docker-runtime";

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

// Deploys the site's stored container again (force), on the caller's
// context. A site that is no container site, or lacks image or ports, is
// left alone without error.
Status redeployContainerFromSite(const CallContext& ctx, db::Executor& db, const crypto::Key& key,
                                 const agent::Client& client, const models::Site& site);

}  // namespace zorvik::services
