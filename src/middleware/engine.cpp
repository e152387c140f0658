/*
 * Adds security headers to responses and decides cross-origin requests. SecurityHeaders takes the
 * policy for the request path from ContentSecurityPolicy, which picks one of three texts. CORS
 * passes on requests that carry no Origin or the host's own, asks the caller's OriginTest about
 * the others, and answers an admitted preflight itself.
 */
#include "middleware/engine.h"

#include <string>

namespace zorvik::middleware {

namespace {

constexpr std::string_view kDefaultCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri 'self'; "
    "object-src 'none'";

// The two sign-on pages log the user in with an inline script.
constexpr std::string_view kSignOnCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; connect-src 'self'; font-src 'self' data:; frame-ancestors "
    "'none'; base-uri 'self'; object-src 'none'";

// Built on the first call and kept in a static, because ContentSecurityPolicy hands out a view of
// it; a local string would leave that view dangling.
const std::string& docs_csp() {
  static const std::string csp = [] {
    const std::string cdn(kDocsCDNOrigin);
    return "default-src 'self'; script-src 'self' 'unsafe-inline' " + cdn +
           "; style-src 'self' 'unsafe-inline' " + cdn + "; img-src 'self' data: blob: " + cdn +
           "; connect-src 'self'; font-src 'self' data:; frame-ancestors 'none'; base-uri "
           "'self'; object-src 'none'";
  }();
  return csp;
}

constexpr std::string_view kAllowMethods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "Origin,Content-Type,Authorization,X-Api-Key";

}  // namespace

std::string_view ContentSecurityPolicy(std::string_view path) {
  if (path.starts_with("/api/docs")) return docs_csp();
  if (path == "/api/v1/email/webmail-redirect" || path == "/api/v1/databases/adminer-redirect")
    return kSignOnCSP;
  return kDefaultCSP;
}

http::HandlerFunc SecurityHeaders() {
  return [](http::Context& c) {
    // Set before next(), so the headers are in place when a later handler writes the response.
    c.set_header("Content-Security-Policy", ContentSecurityPolicy(c.path()));
    c.set_header("X-Content-Type-Options", "nosniff");
    c.set_header("X-Frame-Options", "DENY");
    c.set_header("Referrer-Policy", "strict-origin-when-cross-origin");
    c.next();
  };
}

http::HandlerFunc CORS(OriginTest allowed) {
  return [allowed = std::move(allowed)](http::Context& c) {
    const std::string_view origin = c.header("Origin");
    if (origin.empty()) return c.next();
    const std::string_view host = c.host();
    if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host))
      return c.next();
    if (!allowed(c, origin)) return c.abort_with_status(403);
    // Echoes the origin rather than "*", which browsers refuse for requests with credentials.
    c.set_header("Access-Control-Allow-Origin", origin);
    c.set_header("Access-Control-Allow-Credentials", "true");
    // An admitted OPTIONS request ends here with 204 and does not reach a route.
    if (c.method() == "OPTIONS") {
      c.set_header("Access-Control-Allow-Methods", kAllowMethods);
      c.set_header("Access-Control-Allow-Headers", kAllowHeaders);
      c.set_header("Access-Control-Max-Age", "43200");
      c.add_header("Vary", "Origin");
      c.add_header("Vary", "Access-Control-Request-Method");
      c.add_header("Vary", "Access-Control-Request-Headers");
      return c.abort_with_status(204);
    }
    c.set_header("Access-Control-Expose-Headers", "Content-Length");
    // The answer names one origin, so a cache must not reuse it for another.
    c.set_header("Vary", "Origin");
    c.next();
  };
}

}  // namespace zorvik::middleware
