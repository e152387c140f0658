/*
 * Settles what a site's container is deployed with and hands the deployment to the agent. A
 * redeploy rebuilds the input from the values stored on the site, checks them, and then joins them
 * with the site's port, the package's limits and the extension's settings. The helpers for image
 * names and registries work on their arguments alone.
 */
#include "services/containers/containers.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/app_endpoints.h"
#include "base/text.h"
#include "db/record.h"
#include "log/log.h"
#include "models/packages.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/extensions/extension_settings.h"

namespace zorvik::services {

namespace {

// A value of nothing but whitespace counts as missing and takes the fallback.
std::string settingOr(const ExtensionSettings& s, std::string_view key, std::string fallback) {
  auto it = s.find(key);
  if (it == s.end()) return fallback;
  const std::string_view v = text::trim_space(it->second);
  return v.empty() ? fallback : std::string(v);
}

// Spaces pass this check, which is why the image is searched for them separately.
bool storedValueSafe(std::string_view v) { return !text::has_control(v); }

}  // namespace

DockerExtSettings dockerExtSettings(db::Executor& db, const crypto::Key& key) {
  DockerExtSettings out;
  auto s = GetSettings(db, key, kDockerRuntimeExtension);
  if (!s) {
    log::warn("docker-runtime settings unreadable, using defaults", {{"error", s.error()}});
    return out;
  }
  // The field still holds its default here and serves as its own fallback, so the defaults are
  // written only in the struct.
  out.cve_gate = settingOr(*s, "container_cve_gate", out.cve_gate);
  out.registry_allowlist = settingOr(*s, "container_registry_allowlist", "");
  out.isolation = settingOr(*s, "container_isolation", out.isolation);
  return out;
}

// The part before the first slash counts as a registry only with a dot or colon in it, or as
// "localhost": "localhost/app" gives "localhost", while "team/app" and "app:1.2" give the default.
std::string imageRegistry(std::string_view image, std::string_view default_registry) {
  const size_t slash = image.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view first = image.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost")
      return std::string(first);
  }
  return std::string(default_registry);
}

// An empty allowlist is compared as one empty entry and matches only an empty registry, so a
// caller that wants it to mean any registry has to decide that before calling.
bool registryAllowed(std::string_view allowlist, std::string_view registry) {
  while (true) {
    const size_t comma = allowlist.find(',');
    if (text::iequals_ascii(text::trim_space(allowlist.substr(0, comma)), registry)) return true;
    if (comma == std::string_view::npos) return false;
    allowlist.remove_prefix(comma + 1);
  }
}

// An empty image passes, so callers that need one must check for that themselves. The first
// character must be a letter or digit, which rules out a leading "-" that could be read as an
// option.
bool validImageReference(std::string_view image) {
  if (image.empty()) return true;
  const auto word = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  if (!word(image.front())) return false;
  for (char ch : image)
    if (!word(ch) && ch != '.' && ch != '_' && ch != '-' && ch != '/' && ch != ':' && ch != '@')
      return false;
  return true;
}

// Goes from site to subscription to package; a missing link at any step leaves both limits 0.
ContainerLimits containerLimits(db::Executor& db, const models::Site& site) {
  if (site.subscription_id == 0) return {};
  auto sub = db::find<models::Subscription>(db, site.subscription_id);
  if (!sub || sub->package_id == 0) return {};
  auto pkg = db::find<models::Package>(db, sub->package_id);
  if (!pkg) return {};
  return {.memory_mb = pkg->max_container_ram_mb, .cpus = double(pkg->max_container_cpus)};
}

// The host port, limits, CVE gate and isolation come from the site, its package and the settings,
// not from the input, so a caller cannot set them there.
agent::ContainerDeploySpec containerDeploySpec(db::Executor& db, const models::Site& site,
                                               const DockerExtSettings& ext,
                                               ContainerDeployInput input) {
  agent::ContainerDeploySpec deploy;
  deploy.image = std::move(input.image);
  deploy.internal_port = input.internal_port;
  deploy.host_port = site.app_port;
  deploy.env = std::move(input.env);
  const ContainerLimits limits = containerLimits(db, site);
  deploy.memory_mb = limits.memory_mb;
  deploy.cpus = limits.cpus;
  deploy.cve_gate = ext.cve_gate;
  deploy.force = input.force;
  deploy.volume_path = std::move(input.volume_path);
  deploy.isolation = ext.isolation;
  return deploy;
}

Status redeployContainerFromSite(const CallContext& ctx, db::Executor& db, const crypto::Key& key,
                                 const agent::Client& client, const models::Site& site) {
  // For a container site app_command holds the image, and a port of 0 means none is set.
  if (site.app_type != "container" || site.app_command.empty() || site.app_port == 0 ||
      site.app_internal_port == 0)
    return {};
  // The stored values go to the agent as they are: nothing that could
  // break out of its arguments passes.
  if (!storedValueSafe(site.app_command) || site.app_command.find(' ') != std::string::npos ||
      !storedValueSafe(site.app_volume_path) || site.app_volume_path.find("..") != std::string::npos)
    return fail("stored container settings of site " + std::to_string(site.id) + " are not usable",
                ErrorKind::kInvalid);
  ContainerDeployInput input{.image = site.app_command,
                             .internal_port = site.app_internal_port,
                             .volume_path = site.app_volume_path,
                             .force = true};
  std::string_view env = site.app_env;
  while (!env.empty()) {
    const size_t nl = env.find('\n');
    const std::string_view entry = text::trim_space(env.substr(0, nl));
    // Without a further newline the view becomes empty and ends the loop. "A=1\n\n B=2" yields
    // "A=1" and "B=2"; the blank line is skipped.
    env = nl == std::string_view::npos ? std::string_view{} : env.substr(nl + 1);
    if (entry.empty()) continue;
    // One unusable entry stops the redeploy before the agent is called, instead of starting the
    // container with part of its environment.
    if (!storedValueSafe(entry))
      return fail("stored container environment of site " + std::to_string(site.id) +
                      " is not usable",
                  ErrorKind::kInvalid);
    input.env.emplace_back(entry);
  }
  // Limits and settings are read at this point, so a redeploy picks up the current package and
  // extension settings.
  const auto deploy = containerDeploySpec(db, site, dockerExtSettings(db, key), std::move(input));
  auto r = agent::ContainerDeploy(client, ctx, site.linux_username, deploy);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace zorvik::services
