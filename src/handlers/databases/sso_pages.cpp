// The Adminer and webmail sign-on: the token carries who and where, the
// password is read and opened only when the browser opens the token, and
// the answer is a page whose script posts the tool's own login form.

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/autologin.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/panel_host.h"
#include "handlers/databases/phpmyadmin_handler.h"
#include "handlers/databases/sso_common.h"
#include "json/json.h"
#include "models/hosting.h"
#include "models/mail.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAdminerBase = "/dbadmin";
constexpr std::string_view kPanelHost = "127.0.0.1";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kNoDecrypt = "Passwort konnte nicht entschlüsselt werden";

constexpr sso::Refusals kMailboxRefusals{
    .no_customer = {404, "customer not found", "Kein Kundenprofil gefunden"},
    .not_found = {404, "mailbox not found", "Postfach nicht gefunden"},
    .permission = "perm_access_webmail"};
constexpr Answer kNotPostgres{400, "not a postgres database",
                              "Adminer ist nur für PostgreSQL-Datenbanken verfügbar"};
constexpr Answer kNoDBPassword{
    422, "no password stored",
    "Kein Passwort gespeichert — bitte das DB-Passwort einmal über das Panel zurücksetzen"};
constexpr Answer kNoMailPassword{
    422, "no password stored", "Kein Passwort gespeichert — bitte Passwort einmal über das Panel setzen"};
constexpr Answer kAdminerTokenFailed{500, "internal", "SSO-Token konnte nicht erstellt werden"};
constexpr Answer kWebmailTokenFailed{500, "internal", "Token konnte nicht erstellt werden"};

constexpr db::Sql kAgentURL = "SELECT agent_url FROM servers WHERE id = $1";
// The active pool addresses of the servers that may be the panel's own;
// which of them are is decided by agentURLHost below.
constexpr db::Sql kPanelAddresses =
    "SELECT s.agent_url, ip.address FROM servers s JOIN ip_addresses ip ON ip.server_id = s.id "
    "WHERE ip.active = true AND (s.agent_url LIKE '%127.0.0.1%' OR s.agent_url LIKE '%localhost%') "
    "ORDER BY s.id, ip.id LIMIT 64";
constexpr db::Sql kDatabasePassword = "SELECT db_password_enc FROM databases WHERE id = $1";
constexpr db::Sql kMailboxPassword = "SELECT password_enc FROM mailboxes WHERE id = $1";

// What a page route reads when its token is opened.
struct PasswordRead {
  db::Sql sql;
  std::string_view gone;  // the record is missing
  std::string_view log;   // the password does not open
  std::string_view id_key;
};
constexpr PasswordRead kDatabaseRead{kDatabasePassword, "Datenbank nicht gefunden",
                                     "adminer redirect: failed to decrypt password", "db_id"};
constexpr PasswordRead kMailboxRead{kMailboxPassword, "Postfach nicht gefunden",
                                    "webmail redirect: failed to decrypt password", "mailbox_id"};

// The stored password of the record, opened; nullopt after answering. Read
// now, so that a reset after the token was issued counts.
std::optional<std::string> openPassword(http::Context& c, db::Pool& db, const crypto::Key& key,
                                        const PasswordRead& r, uint64_t id) {
  auto rows = db.exec(r.sql, {id});
  if (!rows || rows->empty()) {
    const Answer gone{500, r.gone};
    if (!rows)
      answer_error(c, rows.error(),
                   {.log = "sign-on: password lookup failed", .internal = gone,
                    .envelope = Envelope::kText},
                   {{r.id_key, id}});
    else
      answer_failure(c, "sign-on: the token's record is gone", gone, Envelope::kText,
                     {{r.id_key, id}});
    return std::nullopt;
  }
  auto clear = crypto::Decrypt(key, rows->get<std::string>(0, 0));
  if (!clear) {
    answer_error(c, clear.error(),
                 {.log = r.log, .internal = {500, kNoDecrypt}, .envelope = Envelope::kText},
                 {{r.id_key, id}});
    return std::nullopt;
  }
  return std::move(*clear);
}

bool localAgentHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// The first active pool address of the panel's own server (the one its
// agent reaches on 127.0.0.1 or localhost); empty when none is known.
std::string panelPoolAddress(db::Pool& db) {
  auto rows = db.exec(kPanelAddresses, {});
  if (!rows) {
    log::warn("adminer: failed to read the panel's addresses", {{"error", rows.error()}});
    return {};
  }
  for (int i = 0; i < rows->size(); ++i) {
    if (rows->is_null(i, 0) || !localAgentHost(agentURLHost(rows->get<std::string>(i, 0)))) continue;
    std::string address(text::trim_space(rows->get<std::string>(i, 1)));
    if (IsIPLiteral(address)) return address;
  }
  return {};
}

void page(http::Context& c, const Result<std::string>& html) {
  if (!html)
    return answer_error(c, html.error(),
                        {.log = "sign-on page could not be rendered",
                         .internal = {500, "Seite konnte nicht erstellt werden"},
                         .envelope = Envelope::kText});
  c.data(200, kHTML, *html);
}

}  // namespace

std::string agentURLHost(std::string_view agent_url) {
  std::string_view s = text::trim_space(agent_url);
  if (s.empty()) return {};
  std::string url(s);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  std::string_view rest(url);
  rest.remove_prefix(rest.find("://") + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return {};
    return std::string(authority.substr(1, close - 1));
  }
  if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    for (char ch : port)
      if (ch < '0' || ch > '9') return {};
    authority = authority.substr(0, colon);
  }
  for (unsigned char ch : authority)
    if (ch <= 0x20 || ch == 0x7f) return {};
  return std::string(authority);
}

// --- Adminer ----------------------------------------------------------------------

void PhpMyAdminHandler::GetAdminerSSOToken(http::Context& c) {
  auto d = callerDatabase(c);
  if (!d) return;
  if (d->engine != "postgres") return answer(c, kNotPostgres, Envelope::kPlain);
  if (d->db_password_enc.empty()) return answer(c, kNoDBPassword, Envelope::kPlain);

  // Only a server that is not there gives the panel's host; a failed read
  // would hand out a host (and open a node) the database is not on.
  std::string host(kPanelHost);
  auto server_id = resolveServerID(*d);
  if (!server_id && !db::is_not_found(server_id.error()))
    return answer_error(c, server_id.error(),
                        {.log = "adminer: cannot resolve server for database",
                         .internal = kAdminerTokenFailed, .envelope = Envelope::kPlain},
                        {{"db_id", d->id}});
  if (server_id) {
    auto rows = db_->exec(kAgentURL, {*server_id});
    if (!rows)
      return answer_error(c, rows.error(),
                          {.log = "adminer: failed to read the server's agent URL",
                           .internal = kAdminerTokenFailed, .envelope = Envelope::kPlain},
                          {{"db_id", d->id}, {"server_id", *server_id}});
    const std::string found =
        !rows->empty() && !rows->is_null(0, 0) ? agentURLHost(rows->get<std::string>(0, 0)) : "";
    if (!found.empty() && !localAgentHost(found)) {
      host = found;
      // A node's PostgreSQL must let the panel in, and only the panel: an
      // empty address could read as anyone, so without one nothing is
      // asked. The sign-on goes on whatever the node answers, and the
      // page's login then tells.
      const std::string panel_ip = panelPoolAddress(*db_);
      if (panel_ip.empty()) {
        log::warn("adminer: panel address unknown", {{"server_id", *server_id}});
      } else if (auto agent = serverAgent(*resolver_, *server_id)) {
        if (auto st = agent::EnsurePGRemoteAccess(**agent, c.call_context().limited(45s), panel_ip);
            !st)
          log::warn("adminer: could not ensure remote PG access on node",
                    {{"server_id", *server_id}, {"error", st.error()}});
      }
    }
  }
  auto token = adminer_tokens_.issue(
      {.dbID = d->id, .dbName = d->name, .dbUser = d->db_user, .dbHost = host,
       .adminerURL = std::string(kAdminerBase)},
      now() + kSSOTokenLifetime);
  if (!token)
    return answer_error(c, token.error(),
                        {.log = "failed to issue adminer SSO token", .internal = kAdminerTokenFailed,
                         .envelope = Envelope::kPlain});
  c.ok(sso::redirectData{"/api/v1/databases/adminer-redirect?token=" + *token});
}

void PhpMyAdminHandler::AdminerRedirect(http::Context& c) {
  // The page carries a clear password; neither it nor a refusal is kept.
  c.set_header("Cache-Control", "no-store");
  const std::string token = sso::tokenOf(c);
  if (token.empty()) return;
  auto e = adminer_tokens_.consume(token, now());
  if (!e) return sso::plain(c, 410, sso::kTokenGone);
  auto password = openPassword(c, *db_, enc_key_, kDatabaseRead, e->dbID);
  if (!password) return;
  page(c, RenderAdminerPage({.Base = sso::trimTrailingSlashes(e->adminerURL),
                             .User = e->dbUser,
                             .DB = e->dbName,
                             .DBHost = e->dbHost.empty() ? std::string(kPanelHost) : e->dbHost,
                             .PassJSON = json::encode(*password)}));
}

// --- webmail ----------------------------------------------------------------------

void PhpMyAdminHandler::GetWebmailSSOToken(http::Context& c) {
  auto m = sso::callerRecord<models::Mailbox>(c, *db_, kMailboxRefusals);
  if (!m) return;
  if (m->password_enc.empty()) return answer(c, kNoMailPassword, Envelope::kPlain);
  auto token = webmail_tokens_.issue(
      {.mailboxID = m->id, .mailboxEmail = m->email, .rcURL = resolveRoundcubeURL(m->subscription_id)},
      now() + kSSOTokenLifetime);
  if (!token)
    return answer_error(c, token.error(),
                        {.log = "failed to issue webmail SSO token", .internal = kWebmailTokenFailed,
                         .envelope = Envelope::kPlain});
  c.ok(sso::redirectData{"/api/v1/email/webmail-redirect?token=" + *token});
}

void PhpMyAdminHandler::WebmailRedirect(http::Context& c) {
  c.set_header("Cache-Control", "no-store");
  const std::string token = sso::tokenOf(c);
  if (token.empty()) return;
  auto e = webmail_tokens_.consume(token, now());
  if (!e) return sso::plain(c, 410, sso::kTokenGone);
  auto password = openPassword(c, *db_, enc_key_, kMailboxRead, e->mailboxID);
  if (!password) return;
  page(c, RenderRcPage({.RcBase = sso::trimTrailingSlashes(e->rcURL),
                        .User = e->mailboxEmail,
                        .PassJSON = json::encode(*password)}));
}

}  // namespace zorvik::handlers
