/*
 * Decides whether a browser origin may call the API. InitCORSOrigins stores the base URL, then
 * RefreshCORSOrigins joins it with the panel_url setting into the list that IsCORSOriginAllowedCtx
 * consults. g_mu guards both lists: checks share it, a rebuild holds it alone. Init comes first,
 * as a refresh before it knows no static origin.
 */
#include "handlers/cors_origins.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "base/text.h"
#include "db/pool.h"

namespace zorvik::handlers {

namespace {

std::shared_mutex g_mu;
std::vector<std::string> g_static;   // at most one entry
std::vector<std::string> g_allowed;  // small: a list beats a set here

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "host:port" → "host", "[::1]:8080" → "::1"; anything else unchanged.
std::string_view drop_port(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close != std::string_view::npos &&
        (close + 1 == host.size() || host[close + 1] == ':'))
      return host.substr(1, close - 1);
    return host;
  }
  // One colon marks a port; several without brackets are a bare IPv6 address such as ::1, kept
  // whole.
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

constexpr const char* kPanelURLSQL = "SELECT value FROM panel_settings WHERE key = $1 LIMIT 1";

}  // namespace

std::string_view originHost(std::string_view origin) {
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  if (origin.starts_with("http://")) origin.remove_prefix(7);
  return origin.substr(0, origin.find('/'));
}

bool OriginAllowed(std::string_view origin, std::string_view request_host,
                   const std::vector<std::string>& allowed) {
  origin = trim_trailing_slashes(origin);
  const std::string_view host = drop_port(originHost(origin));
  // An origin without a host must not match an empty request host. With ports dropped, panel:8443
  // matches panel:80.
  if (!host.empty() && text::iequals_ascii(host, drop_port(request_host))) return true;
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

std::vector<std::string> RefreshCORSOrigins(db::Pool& db) {
  // The read happens before the lock; a failure leaves only the static origin.
  std::string panel_url;
  if (auto rows = db.exec(kPanelURLSQL, {"panel_url"}); rows && !rows->empty())
    panel_url = rows->get<std::string>(0, 0);

  std::unique_lock lock(g_mu);
  std::vector<std::string> next;
  auto add = [&](std::string_view o) {
    // An unset panel_url is empty and skipped; one equal to the base URL is listed once.
    if (!o.empty() && std::find(next.begin(), next.end(), o) == next.end()) next.emplace_back(o);
  };
  for (const auto& o : g_static) add(o);
  add(trim_trailing_slashes(panel_url));
  g_allowed = next;
  return next;
}

std::vector<std::string> InitCORSOrigins(std::string_view base_url, db::Pool& db) {
  {
    // The block frees g_mu before RefreshCORSOrigins locks it again: a shared_mutex is not
    // recursive.
    std::unique_lock lock(g_mu);
    g_static.clear();
    g_static.emplace_back(trim_trailing_slashes(base_url));
  }
  return RefreshCORSOrigins(db);
}

bool IsCORSOriginAllowedCtx(const http::Context& c, std::string_view origin) {
  std::shared_lock lock(g_mu);
  return OriginAllowed(origin, c.host(), g_allowed);
}

}  // namespace zorvik::handlers
