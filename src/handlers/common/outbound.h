#pragma once
// The outside HTTPS services the handlers call besides the agents, and the
// recommended SPF text. Their addresses come from the environment so that
// tests and private installations can point them elsewhere:
//   DOH_RESOLVER_URL, DOH_CA_FILE     the public DNS-over-HTTPS resolver
//   CLOUDFLARE_API_URL, CLOUDFLARE_CA_FILE   the Cloudflare v4 API
//   MAIL_RELAY_SPF_INCLUDE            the relay's SPF include, if any

#include <string>

#include "handlers/common/area.h"
#include "services/public_dns.h"

namespace zorvik::handlers {

services::OutboundEndpoint publicDoHEndpoint(const config::Getenv& getenv);
services::OutboundEndpoint cloudflareEndpoint(const config::Getenv& getenv);

// "v=spf1 mx a include:<relay> ~all" with MAIL_RELAY_SPF_INCLUDE, else
// "v=spf1 mx a ~all".
std::string spfRecord(const config::Getenv& getenv);

}  // namespace zorvik::handlers
