/*
 * Orders the panel host's certificate through an agent and keeps the outcome in the settings.
 * ObtainPanelCertificate builds the request from the stored validation settings, sends it and
 * writes the status, with a failure first turned into a sentence for the administrator.
 * FinishPanelCertificate is the step after a success and has the agent configure the vhost again
 * before the registry is refreshed. The remaining helpers take the host out of a URL, recognise
 * address literals and update the rows of servers whose agent runs locally.
 */
#include "handlers/common/panel_host.h"

#include <arpa/inet.h>

#include <array>

#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/conn.h"
#include "handlers/common/answer.h"
#include "log/log.h"
#include "services/settings/credentials.h"
#include "services/settings/settings.h"
#include "services/tls/tls_registry.h"

namespace zorvik::handlers {

namespace {

constexpr std::string_view kCertSettingKeys[] = {
    "panel_ssl_validation", "hetzner_dns_token", "cloudflare_api_token", "rfc2136_server",
    "rfc2136_port",         "rfc2136_name",      "rfc2136_secret",       "rfc2136_algorithm"};

// Indexed by LocalServerColumn.
constexpr db::Sql kSetLocalServersSql[] = {
    "UPDATE servers SET hostname = $1, updated_at = now() "
    "WHERE agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%'",
    "UPDATE servers SET mail_hostname = $1, updated_at = now() "
    "WHERE agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%'",
    "UPDATE servers SET panel_ssl_mode = $1, updated_at = now() "
    "WHERE agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%'",
    "UPDATE servers SET mail_ssl_mode = $1, updated_at = now() "
    "WHERE agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%'",
};

// The search is case-sensitive, so callers pass lowered text and lower-case needles.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string panelURLHost(std::string_view url) {
  // One after the other, not either-or: "https://http://host" is "host".
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  url = url.substr(0, url.find(':'));
  url = url.substr(0, url.find('/'));
  return std::string(url);
}

bool IsIPLiteral(std::string_view host) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16 bytes of buf
  // are enough for an IPv6 address, the larger of the two forms.
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The method and its credentials are set only after the required values were found, so an early
// return hands back a request with just domain and email, never a half-filled DNS one.
agent::ObtainSSLRequest panelSSLObtainRequest(services::Settings& settings,
                                              const crypto::Key& key, std::string_view host,
                                              std::string_view email) {
  agent::ObtainSSLRequest req{.domain = std::string(host), .email = std::string(email)};
  const auto stored = settings.read(kCertSettingKeys);
  // A failed read and a missing key both give an empty string. If the settings cannot be read at
  // all, the method is therefore empty, no branch matches and the plain request goes out without a
  // warning. Sealed credentials are opened with the key first and trimmed afterwards, so a value
  // of blanks counts as not set.
  auto get = [&](std::string_view k) -> std::string {
    if (!stored) return {};
    auto it = stored->find(k);
    if (it == stored->end()) return {};
    std::string v = services::IsSealedCredential(k) ? services::OpenPanelCredential(key, it->second)
                                                    : it->second;
    return std::string(text::trim_space(v));
  };
  const std::string method = get("panel_ssl_validation");
  if (method == "dns-hetzner") {
    const std::string token = get("hetzner_dns_token");
    if (token.empty()) {
      log::warn("panel_ssl_validation=dns-hetzner but no hetzner_dns_token set — falling back to HTTP-01");
      return req;
    }
    req.validation_method = method;
    req.dns_credentials = {{"api_token", token}};
  } else if (method == "dns-rfc2136") {
    const std::string server = get("rfc2136_server"), name = get("rfc2136_name"),
                      secret = get("rfc2136_secret");
    if (server.empty() || name.empty() || secret.empty()) {
      log::warn("panel_ssl_validation=dns-rfc2136 but server/name/secret incomplete — falling back to HTTP-01");
      return req;
    }
    req.validation_method = method;
    // Port and algorithm are passed on even when empty; only server, name and secret are required.
    req.dns_credentials = {{"server", server},
                           {"name", name},
                           {"secret", secret},
                           {"port", get("rfc2136_port")},
                           {"algorithm", get("rfc2136_algorithm")}};
  } else if (method == "dns-cloudflare") {
    const std::string token = get("cloudflare_api_token");
    if (token.empty()) {
      log::warn("panel_ssl_validation=dns-cloudflare but no cloudflare_api_token set — falling back to HTTP-01");
      return req;
    }
    req.validation_method = method;
    // The request carries the Cloudflare token in two places, its own field and the general
    // credentials, and both must be kept in step.
    req.dns_cloudflare_token = token;
    req.dns_credentials = {{"api_token", token}};
  }
  return req;
}

// The three settings are written one by one, and a failed write does not stop the next. A success
// passes an empty error, which replaces the sentence left by an earlier failure.
void writePanelSSLStatus(services::Settings& settings, std::string_view status,
                         std::string_view error, Time now) {
  best_effort("writePanelSSLStatus", settings.set("panel_ssl_status", status),
              "writePanelSSLStatus: settings.set failed");
  best_effort("writePanelSSLStatus", settings.set("panel_ssl_error", error),
              "writePanelSSLStatus: settings.set failed");
  // Going through whole seconds drops the fraction, so 12:00:00.75 is stored as 12:00:00.
  best_effort("writePanelSSLStatus",
              settings.set("panel_ssl_checked_at",
                           Time::from_unix_micros(now.unix_seconds() * 1000000).rfc3339()),
              "writePanelSSLStatus: settings.set failed");
}

// The first matching group wins, so the order matters: "timeout: no such host" gets the DNS
// sentence, not the one about port 80. A text that matches no group is appended trimmed, in its
// original case.
std::string humanizePanelSSLError(std::string_view error) {
  const std::string lower = text::to_lower_ascii(error);
  if (contains_any(lower, {"dns", "nxdomain", "no such host"}))
    return "DNS zeigt (noch) nicht auf diesen Server — A/AAAA-Record prüfen, dann erneut ausstellen";
  if (contains_any(lower, {"connection refused", "timeout", "unreachable", ":80"}))
    return "Port 80 von außen nicht erreichbar (Let's Encrypt HTTP-01) — Firewall/Portfreigabe prüfen";
  if (contains_any(lower, {"rate limit", "too many"}))
    return "Let's-Encrypt-Rate-Limit erreicht — später erneut versuchen";
  return "SSL-Ausstellung fehlgeschlagen: " + std::string(text::trim_space(error));
}

// The enumerator's number picks the statement, so a new column needs its statement at the same
// position in the array. Only the value is a parameter, since SQL cannot bind a column name. An
// update that matches no row still succeeds.
Status SetLocalServers(db::Executor& db, LocalServerColumn column, std::string_view value) {
  auto r = db.exec(kSetLocalServersSql[static_cast<int>(column)], {value});
  if (!r) return fail(r.error());
  return {};
}

bool ObtainPanelCertificate(const CallContext& ctx, const agent::Client& agent,
                            services::Settings& settings, const crypto::Key& key,
                            std::string_view host, std::string_view email,
                            const PanelCertLog& texts) {
  if (auto st = agent::ObtainSSLEx(agent, ctx, panelSSLObtainRequest(settings, key, host, email));
      !st) {
    // The log keeps the agent's own error, while the settings receive only the readable sentence.
    log::warn(texts.obtain_failed, {{"hostname", host}, {"error", st.error()}});
    writePanelSSLStatus(settings, "failed", humanizePanelSSLError(st.error().message()));
    return false;
  }
  log::info(texts.obtained, {{"hostname", host}});
  writePanelSSLStatus(settings, "success", "");
  return true;
}

// The two steps are independent: the registry is refreshed even when the vhost step failed.
// Nothing is returned, so the log lines are the only sign of a failure here.
void FinishPanelCertificate(const CallContext& ctx, const agent::Client& agent,
                            services::TLSRegistry& registry, std::string_view host,
                            const PanelCertLog& texts) {
  if (auto st = agent::ReconfigurePanelNginx(agent, ctx, host); !st)
    log::warn(texts.vhost_failed, {{"hostname", host}, {"error", st.error()}});
  if (auto st = registry.RefreshFromAgent(ctx, &agent, host, std::nullopt); !st)
    log::warn(texts.registry_failed, {{"hostname", host}, {"error", st.error()}});
}

}  // namespace zorvik::handlers
