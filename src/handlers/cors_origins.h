#pragma once
// The origins that browser pages may call the API from: the request's own
// host, the configured base URL and the panel_url setting.

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::handlers {

// Sets the static origin (base URL without trailing "/") and refreshes.
std::vector<std::string> InitCORSOrigins(std::string_view base_url, db::Pool& db);
// Rebuilds the allowed set from the static origin and the panel_url setting.
std::vector<std::string> RefreshCORSOrigins(db::Pool& db);
bool IsCORSOriginAllowedCtx(const http::Context& c, std::string_view origin);

// Host part of an origin, port included: scheme removed, cut at the first "/".
std::string_view originHost(std::string_view origin);
// Pure decision, for tests: same host (ports and scheme ignored) or member of allowed.
bool OriginAllowed(std::string_view origin, std::string_view request_host,
                   const std::vector<std::string>& allowed);

}  // namespace zorvik::handlers
