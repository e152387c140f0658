#pragma once
// Engine-wide middleware of our own: security headers and CORS. Panic
// recovery and the request log come with the HTTP engine.

#include <functional>
#include <string_view>

#include "http/context.h"

namespace zorvik::middleware {

// Host of the CDN the documentation page loads its interface from; the
// page and the documentation's Content-Security-Policy must name the same.
inline constexpr std::string_view kDocsCDNOrigin = "https://cdn.jsdelivr.net";

// Content-Security-Policy for a request path (three variants).
std::string_view ContentSecurityPolicy(std::string_view path);

http::HandlerFunc SecurityHeaders();

// Whether a cross-origin request from origin may be served.
using OriginTest = std::function<bool(const http::Context&, std::string_view origin)>;
http::HandlerFunc CORS(OriginTest allowed);

}  // namespace zorvik::middleware
