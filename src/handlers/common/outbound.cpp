/*
 * Builds the base URL and CA file of each outside service from environment variables, with a
 * built-in URL as the fallback. The functions keep no state and ask getenv at every call.
 */
#include "handlers/common/outbound.h"

#include "services/dns/cloudflare.h"
#include "services/cms/wp_vuln_feed.h"

namespace zorvik::handlers {

services::OutboundEndpoint publicDoHEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "DOH_RESOLVER_URL", services::kPublicDoHURL),
          .ca_file = config::env_or(getenv, "DOH_CA_FILE", "")};
}

services::OutboundEndpoint cloudflareEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "CLOUDFLARE_API_URL", services::kCloudflareAPIURL),
          .ca_file = config::env_or(getenv, "CLOUDFLARE_CA_FILE", "")};
}

services::OutboundEndpoint wpVulnFeedEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "WP_VULN_FEED_URL", services::kWPVulnFeedURL),
          .ca_file = config::env_or(getenv, "WP_VULN_FEED_CA_FILE", "")};
}

services::OutboundEndpoint containerHubEndpoint(const config::Getenv& getenv) {
  // Trailing slashes are removed, so a URL ending in "//" loses both and a path beginning with "/"
  // can be appended without doubling it. The loop also ends when nothing is left.
  std::string url = config::env_or(getenv, "CONTAINER_HUB_URL", kContainerHubURL);
  while (url.ends_with('/')) url.pop_back();
  return {.base_url = std::move(url), .ca_file = config::env_or(getenv, "CONTAINER_HUB_CA_FILE", "")};
}

}  // namespace zorvik::handlers
