#pragma once
// The outside HTTPS services the handlers call besides the agents. Their
// addresses come from the environment so that tests and private
// installations can point them elsewhere:
//   DOH_RESOLVER_URL, DOH_CA_FILE            the public DNS-over-HTTPS resolver
//   CLOUDFLARE_API_URL, CLOUDFLARE_CA_FILE   the Cloudflare v4 API
//   WP_VULN_FEED_URL, WP_VULN_FEED_CA_FILE   the public WordPress vulnerability API
//   CONTAINER_HUB_URL, CONTAINER_HUB_CA_FILE the public container registry's
//                                            repository index

#include "handlers/common/area.h"
#include "services/dns/public_dns.h"

namespace zorvik::handlers {

services::OutboundEndpoint publicDoHEndpoint(const config::Getenv& getenv);
services::OutboundEndpoint cloudflareEndpoint(const config::Getenv& getenv);
services::OutboundEndpoint wpVulnFeedEndpoint(const config::Getenv& getenv);

inline constexpr std::string_view kContainerHubURL = "https://hub.docker.com";
services::OutboundEndpoint containerHubEndpoint(const config::Getenv& getenv);

}  // namespace zorvik::handlers
