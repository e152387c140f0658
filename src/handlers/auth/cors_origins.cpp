/*
 * Decides which browser origins may call the API and keeps the list behind that decision.
 * InitCORSOrigins stores the static origin and hands over to RefreshCORSOrigins, which rebuilds
 * the list from it and the panel_url setting. Checks read the list under a shared lock, so they
 * run side by side, while a rebuild takes the lock exclusively.
 */
#include "handlers/auth/cors_origins.h"

#include <algorithm>
#include <memory>
#include <shared_mutex>

#include "base/text.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

namespace {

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
  auto colon = host.rfind(':');
  // A lone colon marks a port: "panel.example:8443" becomes "panel.example", while a bare "::1"
  // has several colons and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) return host.substr(0, colon);
  return host;
}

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
  // A blank origin, or one of slashes alone, gives an empty host, which must not match an empty
  // request host.
  if (!host.empty() && text::iequals_ascii(host, drop_port(request_host))) return true;
  // List entries must match exactly, scheme, port and letter case included, unlike the host
  // comparison above.
  return std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
}

CORSOrigins::CORSOrigins(std::shared_ptr<services::Settings> settings)
    : settings_(std::move(settings)) {}

std::vector<std::string> CORSOrigins::RefreshCORSOrigins() {
  // The read happens before the lock; a failure leaves only the static origin.
  const std::string panel_url = settings_->loadPanelSetting("panel_url");

  std::unique_lock lock(mu_);
  std::vector<std::string> next;
  // Skips blanks and duplicates, so a panel_url equal to the base URL is listed once.
  auto add = [&](std::string_view o) {
    if (!o.empty() && std::find(next.begin(), next.end(), o) == next.end()) next.emplace_back(o);
  };
  if (!static_.empty()) add(static_);
  add(trim_trailing_slashes(panel_url));
  allowed_ = next;
  return next;
}

std::vector<std::string> CORSOrigins::InitCORSOrigins(std::string_view base_url) {
  {
    // The block releases the lock before the refresh, which takes the same non-recursive mutex and
    // would otherwise deadlock.
    std::unique_lock lock(mu_);
    static_ = std::string(trim_trailing_slashes(base_url));
  }
  return RefreshCORSOrigins();
}

bool CORSOrigins::IsCORSOriginAllowedCtx(const http::Context& c, std::string_view origin) const {
  std::shared_lock lock(mu_);
  return OriginAllowed(origin, c.host(), allowed_);
}

}  // namespace zorvik::handlers
