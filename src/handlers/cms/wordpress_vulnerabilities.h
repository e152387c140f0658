#pragma once
// Risk data of the plugins and themes an agent reports for a WordPress
// installation: the plugin directory's facts (last update, installs, tested
// version, rating) and the known vulnerabilities of the installed version,
// from the vulnerability feed and, with a key, the commercial API. No
// rating of our own: the facts go to the caller.
//
//   WP_PLUGIN_API_URL, WP_PLUGIN_API_CA_FILE   the plugin directory's information API
//   WP_VULN_API_URL, WP_VULN_API_CA_FILE       the commercial vulnerability API
//   WP_VULN_API_KEY                            its key; unset: the commercial step never runs

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "json/json.h"
#include "services/dns/public_dns.h"

namespace zorvik::cache {
class Cache;
}
namespace zorvik::services {
class Settings;
class WPVulnFeed;
}  // namespace zorvik::services

namespace zorvik::handlers {

inline constexpr std::string_view kWPPluginAPIURL = "https://api.wordpress.org";
inline constexpr std::string_view kWPVulnAPIURL = "https://wpscan.com";

services::OutboundEndpoint wpPluginAPIEndpoint(const config::Getenv& getenv);
services::OutboundEndpoint wpVulnAPIEndpoint(const config::Getenv& getenv);

struct wpVulnReferences {
  std::optional<std::vector<std::string>> url;
};
BOOST_DESCRIBE_STRUCT(wpVulnReferences, (), (url))

// One vulnerability as the live details show it.
struct wpVulnerability {
  std::string id;
  std::string title;
  std::string cvss_score;
  std::string severity;
  std::string fixed_in;
  wpVulnReferences references;
};
BOOST_DESCRIBE_STRUCT(wpVulnerability, (), (id, title, cvss_score, severity, fixed_in, references))

struct wpRiskInfo {
  std::string last_updated;
  int64_t active_installs = 0;
  std::string tested;
  int64_t rating = 0;
  std::vector<wpVulnerability> vulnerabilities;
};
BOOST_DESCRIBE_STRUCT(wpRiskInfo, (),
                      (last_updated, active_installs, tested, rating, vulnerabilities))

// The agent's plugin or theme record with its risk data (left out when none).
struct wpEnrichedPlugin {
  std::string name;
  std::string status;
  std::string version;
  std::string update;
  std::optional<wpRiskInfo> risk;
};
BOOST_DESCRIBE_STRUCT(wpEnrichedPlugin, (), (name, status, version, update, risk))
std::span<const json::Field> zorvik_json_fields(const wpEnrichedPlugin*);

struct wpVulnFeedStatus {
  std::string updated_at;
  int64_t count = 0;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(wpVulnFeedStatus, (), (updated_at, count, source))

// Repeats removed: the key is the id, or the title when the id is empty;
// the first one stays, the order is kept.
std::vector<wpVulnerability> dedupeVulns(std::vector<wpVulnerability> vulns);

// Where the risk data comes from; built once by the area's Register.
struct WPVulnSources {
  std::shared_ptr<const services::WPVulnFeed> feed;
  services::OutboundEndpoint plugin_api;
  services::OutboundEndpoint vuln_api;
  std::shared_ptr<services::Settings> settings;  // "wp_plugin_api_timeout_s"
  // The plugin directory's answers per slug, kept 24 h.
  std::shared_ptr<cache::Cache> plugin_info;
};

}  // namespace zorvik::handlers
