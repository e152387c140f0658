// The general settings (GET/PUT /admin/settings/panel) and the panel host
// certificate: its status, the reissue route and the detached run.
#include <boost/describe.hpp>

#include <map>
#include <optional>

#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "handlers/common/panel_host.h"
#include "handlers/common/tables.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/write_settings.h"
#include "http/context.h"
#include "log/log.h"
#include "models/hosting.h"
#include "models/panel_settings.h"
#include "services/settings/credentials.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoPanelUrl{
    400, "no panel_url",
    "Keine Panel-URL konfiguriert — bitte zuerst unter Panel-Einstellungen setzen"};
}  // namespace

// Answer of the status route, joined from two sources: the issue_ fields and checked_at come from
// panel_settings, the certificate fields from the registry. The two can differ for a while, for
// example issue_status "pending" for a reissue while cert_type and expires_at still describe the
// certificate already registered. expires_at and days_left stay unset when there is no registry
// row or the row has no expiry.
struct PanelSSLStatus {
  std::string hostname;
  bool is_domain = false;
  std::string cert_type;
  bool secured = false;
  std::optional<Time> expires_at;
  std::optional<int64_t> days_left;
  std::string issue_status;
  std::string issue_error;
  std::string checked_at;
};
BOOST_DESCRIBE_STRUCT(PanelSSLStatus, (),
                      (hostname, is_domain, cert_type, secured, expires_at, days_left,
                       issue_status, issue_error, checked_at))

struct PanelSSLReissue {
  std::string panel_url;
  std::string hostname;
};
BOOST_DESCRIBE_STRUCT(PanelSSLReissue, (), (panel_url, hostname))

namespace {

// The keys the general settings write accepts, besides dns_ns_<n>_hostname.
constexpr std::string_view kPanelKeys[] = {
    "admin_email",          "smtp_from",         "panel_url",
    "panel_name",           "panel_logo_url",    "session_timeout",
    "default_locale",       "ssl_default_email", "panel_ssl_validation",
    "mail_hostname",        "acme_dns_mode",     "acme_pdns_api_url",
    "acme_pdns_api_key",    "dns_default_ttl",   "dns_soa_refresh",
    "dns_soa_retry",        "dns_soa_expire",    "dns_soa_minimum",
    "force_2fa",            "alert_disk_threshold", "alert_cpu_threshold",
    "alert_ram_threshold",  "cloudflare_api_token", "hetzner_dns_token",
    "rfc2136_server",       "rfc2136_port",      "rfc2136_name",
    "rfc2136_secret",       "rfc2136_algorithm"};

// Never shown in clear by the read; the mask sent back keeps the stored value.
constexpr std::string_view kCredentialKeys[] = {
    "acme_pdns_api_key", "cloudflare_api_token", "hetzner_dns_token",  "rfc2136_secret",
    "smtp_password",     "backup_s3_secret_key", "backup_ftp_password"};

constexpr std::string_view kSSLStatusKeys[] = {"panel_url", "panel_ssl_status", "panel_ssl_error",
                                               "panel_ssl_checked_at"};

// Used for a failed seal as well as a failed write, so the client gets the same sentence for both;
// only the sealing case adds the key to the log.
constexpr SettingsWriteFailure kPanelWriteFailed{
    .log = "failed to upsert panel setting",
    .error = "Einstellung konnte nicht gespeichert werden"};

constexpr PanelCertLog kPanelCertLog{
    .obtain_failed = "panel SSL obtain failed (will retry manually)",
    .obtained = "panel SSL certificate obtained",
    .vhost_failed = "panel nginx reconfigure after SSL failed",
    .registry_failed = "panel cert registry refresh failed"};

bool contains(std::span<const std::string_view> keys, std::string_view key) {
  return std::ranges::find(keys, key) != keys.end();
}

// Keys come from the fixed list or match the numbered name server pattern. This is the only gate
// on what a client can store through the general write, so a new setting has to be added to
// kPanelKeys before it is saved.
bool panel_key_allowed(std::string_view key) {
  return contains(kPanelKeys, key) || Matches(Pattern::SettingNameServerKey, key);
}

// A missing row and a row holding "" give the same result, so callers need just one emptiness
// test.
std::string lookup(const models::PanelSettingValues& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

}  // namespace

// The job table gets the steady clock, captured by value, so a change of the wall clock neither
// drops finished PHP jobs early nor keeps them longer.
ServerSettingsHandler::ServerSettingsHandler(const services::Services& s, crypto::Key key,
                                             CORSRefresh refresh_cors)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      lifecycle_(s.lifecycle),
      key_(std::move(key)),
      registry_(s.db),
      refresh_cors_(std::move(refresh_cors)),
      clock_(s.clock),
      php_jobs_(std::make_shared<PHPInstallJobs>([clock = s.clock] { return clock.steady_now(); })) {}

// Reads every row, not just the keys the write accepts, which is why kCredentialKeys also names
// secrets such as smtp_password that are missing from kPanelKeys. An empty credential is left
// empty, so the client can tell "not set" from "set but hidden".
void ServerSettingsHandler::GetPanelSettings(http::Context& c) {
  auto rows = found(c, models::ReadPanelSettingsLike(*db_, "%"),
                    {.log = "failed to fetch panel settings",
                     .internal = {500, "Panel-Einstellungen konnten nicht geladen werden", ""}});
  if (!rows) return;
  for (auto& [key, value] : *rows)
    if (contains(kCredentialKeys, key) && !value.empty()) value = kSecretMask;
  c.respond(200, *rows, "");
}

// Collects the accepted pairs first, writes them in one call and only then starts the side effects
// of panel_url and mail_hostname. The side effects look at the request body, so they follow from a
// key being sent, not from its value having changed. Keys that are not allowed are dropped without
// an error.
void ServerSettingsHandler::UpdatePanelSettings(http::Context& c) {
  auto body = bodyAs<std::map<std::string, std::string>>(c, {.message = ""});
  if (!body) return;

  std::vector<SettingPair> pairs;
  for (const auto& [key, value] : *body) {
    if (!panel_key_allowed(key)) continue;
    // Must come before the sealing below. A form that was loaded and saved again sends the mask
    // back, and without this line the mask itself would be sealed and would replace the real
    // secret.
    if (contains(kCredentialKeys, key) && value == kSecretMask) continue;
    if (!services::IsSealedCredential(key)) {
      pairs.emplace_back(key, value);
      continue;
    }
    // Sealing happens while the list is still being built, so a failure here leaves before
    // WriteSettings and none of the request's settings are stored, including those that came
    // earlier in the map.
    auto sealed = services::SealPanelCredential(key_, value);
    if (!sealed) {
      return answer_error(c, sealed.error(),
                          {.log = kPanelWriteFailed.log, .internal = {500, kPanelWriteFailed.error, ""}},
                          {{"key", key}});
    }
    pairs.emplace_back(key, std::move(*sealed));
  }
  if (!WriteSettings(c, *settings_, pairs, kPanelWriteFailed)) return;

  // An empty panel_url is stored like any other value but starts nothing, since there is no host
  // to configure.
  if (auto url = body->find("panel_url"); url != body->end() && !url->second.empty()) {
    // The reload itself runs inside the arguments of the log call, so removing the log line would
    // also remove the reload. It has to follow the write.
    if (refresh_cors_)
      log::info("CORS origins reloaded after settings update", {{"origins", refresh_cors_()}});
    // The address is taken from the same request when it was sent along. Otherwise an empty string
    // goes to the run, which then looks up the stored contact.
    auto email = body->find("ssl_default_email");
    start_panel_host_run(url->second, email == body->end() ? std::string() : email->second);
  }

  // The setting was passed to the write as sent; the server row and the agent get the trimmed,
  // lower-case form. " Mail.Example.COM " becomes "mail.example.com", and a value of blanks only
  // ends here.
  if (auto mail = body->find("mail_hostname"); mail != body->end()) {
    const std::string host = text::to_lower_ascii(text::trim_space(mail->second));
    if (!host.empty()) {
      // From here on the settings are already saved, so a failed update of the server row or a
      // failed agent call is logged and the answer still reports success.
      best_effort(c, SetLocalServers(*db_, LocalServerColumn::kMailHostname, host),
                  "UpdatePanelSettings: SetLocalServers failed");
      if (auto agent = resolver_->DefaultClient()) {
        if (auto st = agent::ConfigureMailHostname(*agent, c.call_context(), host); !st)
          log::warn("mail hostname reconfigure failed", {{"hostname", host}, {"error", st.error()}});
      }
    }
  }
  AnswerSaved(c, "Panel-Einstellungen aktualisiert");
}

void ServerSettingsHandler::GetPanelSSLStatus(http::Context& c) {
  // Not "no certificate" on a failed read: the administrator would issue one.
  const auto stored = found(c, settings_->read(kSSLStatusKeys),
                            {.log = "failed to read the panel certificate's state"});
  if (!stored) return;
  const auto& v = *stored;
  PanelSSLStatus s;
  s.hostname = panelURLHost(lookup(v, "panel_url"));
  // Tells the client whether a certificate can be requested at all: an empty host, localhost and
  // IP addresses do not count.
  s.is_domain = !s.hostname.empty() && s.hostname != "localhost" && !IsIPLiteral(s.hostname);
  s.issue_status = lookup(v, "panel_ssl_status");
  s.issue_error = lookup(v, "panel_ssl_error");
  s.checked_at = lookup(v, "panel_ssl_checked_at");
  if (!s.hostname.empty()) {
    // No row for the host is a normal state and leaves cert_type empty and secured false. Any
    // other error ends the request, for the same reason as the failed settings read above.
    auto row = db::first(*db_, db::Query<models::CertRegistry>().where_eq(
                                   &models::CertRegistry::domain, s.hostname));
    if (!row && !db::is_not_found(row.error()))
      return answer_error(c, row.error(), {.log = "failed to read the panel certificate's state"},
                          {{"hostname", s.hostname}});
    if (row) {
      s.cert_type = row->cert_type;
      if (row->expires_at) {
        s.expires_at = *row->expires_at;
        const auto left = *row->expires_at - Time::now();
        // Whole days, cut toward zero: 23 hours left is 0 days.
        s.days_left = static_cast<int64_t>(
            std::chrono::duration<double, std::ratio<86400>>(left).count());
      }
      // Works on the whole days computed above: 36 hours left gives 1 and counts as secured, 23
      // hours gives 0 and does not. A row without an expiry counts as secured as long as its type
      // is set and is not "snakeoil".
      s.secured = !s.cert_type.empty() && s.cert_type != "snakeoil" &&
                  (!s.days_left || *s.days_left > 0);
    }
  }
  c.respond(200, s, "");
}

// Checks the stored URL, starts the run and answers at once. The 200 only means that the run was
// started; its outcome shows up later through GetPanelSSLStatus.
void ServerSettingsHandler::ReissuePanelSSL(http::Context& c) {
  auto stored = found(c, settings_->read("panel_url"), {.log = "failed to read the panel URL"});
  if (!stored) return;
  const std::string url = stored->value_or("");
  if (url.empty()) return answer(c, kNoPanelUrl);
  const std::string host = panelURLHost(url);
  if (host.empty() || IsIPLiteral(host))
    return answer(c, {400, "panel_url is not a domain",
                      "Die Panel-URL ist eine IP — für SSL wird eine Domain benötigt, die auf "
                      "diesen Server zeigt"});
  // The empty address makes the run use the stored contact.
  start_panel_host_run(url, "");
  c.respond(200, PanelSSLReissue{.panel_url = url, .hostname = host},
            "Panel-SSL-Ausstellung gestartet — kann 30–60 Sekunden dauern");
}

// The job can outlive the request, so it owns its strings and holds the handler through
// shared_from_this. That requires the handler to be owned by a shared_ptr, as Register creates it.
void ServerSettingsHandler::start_panel_host_run(std::string panel_url, std::string email) {
  StartJob(lifecycle_, "panel host certificate", [self = shared_from_this(), panel_url = std::move(panel_url),
                                       email = std::move(email)](const CallContext& ctx) {
    self->reconfigurePanelNginx(ctx, panel_url, email);
  });
}


// Runs detached, so there is no client to answer: failures found here are stored through fail_run,
// where the status route picks them up. The steps build on each other: check the host, find the
// contact, reach the agent, write the vhost, obtain the certificate, finish.
void ServerSettingsHandler::reconfigurePanelNginx(const CallContext& ctx,
                                                  const std::string& panel_url,
                                                  const std::string& email_in) {
  auto fail_run = [&](std::string_view sentence) {
    writePanelSSLStatus(*settings_, "failed", sentence);
  };
  const std::string host = panelURLHost(panel_url);
  if (host.empty() || host == "localhost" || host.find(' ') != std::string::npos)
    return fail_run("Panel-URL ist keine gültige Domain");
  // Set before the slow steps and with an empty error text, so a client that polls sees the new
  // run and not the message of the previous one.
  writePanelSSLStatus(*settings_, "pending", "");

  std::string email = email_in;
  if (email.empty()) {
    // A contact that cannot be read is not "none set": the run stops here.
    const std::string_view keys[] = {"ssl_default_email", "admin_email"};
    auto contacts = settings_->read(keys);
    if (!contacts) {
      log::error("panel certificate: failed to read the contact address",
                 {{"hostname", host}, {"error", contacts.error()}});
      return fail_run("Einstellungen konnten nicht gelesen werden");
    }
    // Walks the array and not the map, so the order of keys is the order of preference. With
    // ssl_default_email stored as "" and admin_email set, the first pass leaves email empty and
    // the second one fills it.
    for (std::string_view key : keys)
      if (auto it = contacts->find(key); email.empty() && it != contacts->end()) email = it->second;
  }
  log::info("reconfiguring panel nginx", {{"hostname", host}});

  if (!resolver_) {
    log::warn("no resolver for panel nginx reconfigure");
    return fail_run("Kein Agent erreichbar");
  }
  auto agent = resolver_->DefaultClient();
  if (!agent) {
    log::warn("no default agent for panel nginx reconfigure");
    return fail_run("Kein Agent erreichbar");
  }
  if (auto st = agent::ReconfigurePanelNginx(*agent, ctx, host); !st) {
    log::error("panel nginx reconfigure failed", {{"hostname", host}, {"error", st.error()}});
    return fail_run("nginx-Vhost konnte nicht geschrieben werden: " + st.error().message());
  }
  // Checked only after the vhost was written, so nginx is configured for the host even when no
  // certificate can be requested for lack of a contact.
  if (email.empty()) return fail_run("Keine SSL-E-Mail hinterlegt — bitte unter Einstellungen setzen");
  // Needs the vhost from the step above and a contact. The finishing step is skipped unless a
  // certificate was obtained.
  if (!ObtainPanelCertificate(ctx, *agent, *settings_, key_, host, email, kPanelCertLog)) return;
  FinishPanelCertificate(ctx, *agent, registry_, host, kPanelCertLog);
}

}  // namespace zorvik::handlers
