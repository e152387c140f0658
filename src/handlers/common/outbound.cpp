#include "handlers/common/outbound.h"

#include "services/cloudflare.h"

namespace zorvik::handlers {

services::OutboundEndpoint publicDoHEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "DOH_RESOLVER_URL", services::kPublicDoHURL),
          .ca_file = config::env_or(getenv, "DOH_CA_FILE", "")};
}

services::OutboundEndpoint cloudflareEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "CLOUDFLARE_API_URL", services::kCloudflareAPIURL),
          .ca_file = config::env_or(getenv, "CLOUDFLARE_CA_FILE", "")};
}

std::string spfRecord(const config::Getenv& getenv) {
  const std::string include = config::env_or(getenv, "MAIL_RELAY_SPF_INCLUDE", "");
  if (include.empty()) return "v=spf1 mx a ~all";
  return "v=spf1 mx a include:" + include + " ~all";
}

}  // namespace zorvik::handlers
