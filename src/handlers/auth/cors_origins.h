#pragma once
// The origins that browser pages may call the API from: the request's own
// host, the configured base URL and the panel_url setting.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

// One per engine, built by the router assembly; the setup and settings
// writers refresh it when panel_url changes.
class CORSOrigins {
 public:
  explicit CORSOrigins(std::shared_ptr<services::Settings> settings);

  // Sets the static origin (base URL without trailing "/") and refreshes.
  std::vector<std::string> InitCORSOrigins(std::string_view base_url);
  // Rebuilds the allowed set from the static origin and the panel_url setting.
  std::vector<std::string> RefreshCORSOrigins();
  bool IsCORSOriginAllowedCtx(const http::Context& c, std::string_view origin) const;

 private:
  std::shared_ptr<services::Settings> settings_;
  mutable std::shared_mutex mu_;
  std::string static_;
  std::vector<std::string> allowed_;  // small: a list beats a set here
};

// Host part of an origin, port included: scheme removed, cut at the first "/".
std::string_view originHost(std::string_view origin);
// Pure decision, for tests: same host (ports and scheme ignored) or member of allowed.
bool OriginAllowed(std::string_view origin, std::string_view request_host,
                   const std::vector<std::string>& allowed);

}  // namespace zorvik::handlers
