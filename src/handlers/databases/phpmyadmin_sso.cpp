// The token stores, the handler's shared lookups and the phpMyAdmin path:
// a temporary login made by the database's agent for the one database,
// handed to phpMyAdmin's sign-on page through a file the agent keeps under
// the token.

#include "handlers/databases/phpmyadmin_handler.h"

#include <boost/describe.hpp>
#include <charconv>

#include "agent/database_endpoints.h"
#include "agent/resolver.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/databases/sso_common.h"
#include "json/json.h"
#include "models/hosting.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "handlers/common/object_scope.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;
using models::Database;

namespace {

// Turns a checked request into one browser redirect that signs on to phpMyAdmin, and removes the
// temporary login afterwards. GetSSOToken stores the server and target address under a token;
// PhpMyAdminRedirect consumes it, has the agent make a login, records that login, writes the
// sign-on file and redirects; PhpMyAdminSSOCleanup deletes a login only if it is on record. Each
// token store has its own lock, and the record of logins has another. The sweepers drop expired
// tokens that were never presented.
constexpr Answer kNoServer{500, "server not found",
                           "Server für diese Datenbank konnte nicht ermittelt werden"};
constexpr Answer kTokenFailed{500, "internal server error", "SSO-Token konnte nicht erstellt werden"};
constexpr Answer kBadUsername{400, "invalid username", "Ungültiger Benutzername"};
constexpr Answer kBadServerID{400, "invalid server_id", "Ungültige Server-ID"};
constexpr std::string_view kNoAgent = "Agent nicht erreichbar — bitte Administrator kontaktieren";
constexpr std::string_view kNoTempUser = "Temporärer Login-Benutzer konnte nicht erstellt werden";
constexpr std::string_view kNoSignon = "Signon-Token konnte nicht erstellt werden";

constexpr db::Sql kFirstSiteServer =
    "SELECT server_id FROM sites WHERE subscription_id = $1 ORDER BY id LIMIT 1";
constexpr db::Sql kFirstActiveServer = "SELECT id FROM servers WHERE active ORDER BY id LIMIT 1";
// COALESCE turns NULL into an empty text, which is what the two address resolvers test for. They
// read by position: panel 0, phpMyAdmin path 1, Roundcube path 2.
constexpr db::Sql kServerOfSubscription =
    "SELECT COALESCE(s.panel_url, ''), COALESCE(s.phpmyadmin_path, ''), "
    "COALESCE(s.roundcube_path, '') FROM subscriptions sub JOIN servers s ON s.id = sub.server_id "
    "WHERE sub.id = $1";

// The sign-on file: {"user":…,"pass":…}.
struct signonData {
  std::string user;
  std::string pass;
};
BOOST_DESCRIBE_STRUCT(signonData, (), (user, pass))

bool isHexLower(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }

// The names the panel gives databases ("c<id>_<suffix>"), nothing that a
// path or a statement could take apart.
bool isDatabaseName(std::string_view s) {
  // 64 characters pass, 65 do not; c12_shop passes, c12-shop fails on the hyphen below.
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
  return true;
}

// The bytes are read unsigned, so UTF-8 text passes: ä begins with the byte 0xC3, which as a
// signed char is -61 and would count as below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// The leading decimal number of the text; 0 without one (or on overflow).
uint64_t leadingNumber(std::string_view s) {
  uint64_t v = 0;
  // from_chars stops at the first character that is no digit and takes neither sign nor space:
  // 12abc gives 12, while abc, -5 and a number beyond 64 bits give 0.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data()) return 0;
  return v;
}

}  // namespace

// --- token stores -----------------------------------------------------------------

template <class Entry>
Result<std::string> SSOTokenStore<Entry>::issue(Entry entry, Clock::time_point expires_at) {
  // 20 random bytes make 40 hex digits, so any other length means that the source failed. This is
  // settled before the lock is taken.
  std::string token = crypto::RandomHex(20);
  if (token.size() != 40) return fail("generate token: random source failed");
  std::lock_guard lock(mu_);
  tokens_[token] = Held{std::move(entry), expires_at};
  return token;
}

template <class Entry>
std::optional<Entry> SSOTokenStore<Entry>::consume(std::string_view token, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  // The entry is moved out first, since erase destroys it and invalidates the iterator. Erasing
  // before the expiry test is what uses up an expired token as well.
  Held held = std::move(it->second);
  tokens_.erase(it);
  // A token issued at second 100 for 60 s is still good at exactly 160 and refused just after.
  // sweep draws the same line, so it drops none that consume would accept at that moment.
  if (now > held.expires_at) return std::nullopt;
  return std::move(held.entry);
}

template <class Entry>
size_t SSOTokenStore<Entry>::sweep(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return std::erase_if(tokens_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

template <class Entry>
size_t SSOTokenStore<Entry>::size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

// The member bodies are in this file and the header only declares them, so each entry type used
// elsewhere is instantiated here; a further type without such a line would fail to link.
template class SSOTokenStore<ssoEntry>;
template class SSOTokenStore<adminerSSOEntry>;
template class SSOTokenStore<webmailSSOEntry>;

bool isPhpMyAdminSSOUser(std::string_view text) {
  if (text.size() != 20 || !text.starts_with("pma_")) return false;
  for (char ch : text.substr(4))
    if (!isHexLower(ch)) return false;
  return true;
}

// --- the handler ----------------------------------------------------------------

PhpMyAdminHandler::PhpMyAdminHandler(const services::Services& s, const crypto::Key& enc_key,
                                     std::string phpmyadmin_url)
    : db_(s.db),
      enc_key_(enc_key),
      resolver_(s.resolver),
      phpmyadmin_url_(std::move(phpmyadmin_url)),
      clock_(s.clock.steady) {}

std::chrono::steady_clock::time_point PhpMyAdminHandler::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Result<std::string> PhpMyAdminHandler::issueToken(ssoEntry e,
                                                  std::chrono::steady_clock::time_point at) {
  return tokens_.issue(std::move(e), at);
}
Result<std::string> PhpMyAdminHandler::issueAdminerToken(adminerSSOEntry e,
                                                         std::chrono::steady_clock::time_point at) {
  return adminer_tokens_.issue(std::move(e), at);
}
Result<std::string> PhpMyAdminHandler::issueWebmailToken(webmailSSOEntry e,
                                                         std::chrono::steady_clock::time_point at) {
  return webmail_tokens_.issue(std::move(e), at);
}
size_t PhpMyAdminHandler::pendingTokens() const { return tokens_.size(); }
size_t PhpMyAdminHandler::pendingAdminerTokens() const { return adminer_tokens_.size(); }
size_t PhpMyAdminHandler::pendingWebmailTokens() const { return webmail_tokens_.size(); }

// The handler must already be owned by a shared_ptr when this runs: otherwise weak_from_this
// yields an empty pointer and each sweep does nothing. The member pointer passed as store lets one
// lambda serve three stores of different types.
PhpMyAdminHandler::Sweepers PhpMyAdminHandler::StartSweepers(worker::Lifecycle& lifecycle) {
  // Weakly: the handler lives in the routes, which outlive no lifecycle.
  auto sweeper = [&lifecycle, weak = weak_from_this()](std::string name, auto store) {
    // The lifecycle takes ownership of the routine, so the pointers returned are only borrowed.
    return &lifecycle.start(std::make_unique<worker::Routine>(
        std::move(name), worker::Schedule::every(30s, 30s), [weak, store](const CallContext&) {
          if (auto self = weak.lock()) ((*self).*store).sweep(self->now());
        }));
  };
  return {.phpmyadmin = sweeper("phpmyadmin sso token cleanup", &PhpMyAdminHandler::tokens_),
          .adminer = sweeper("adminer sso token cleanup", &PhpMyAdminHandler::adminer_tokens_),
          .webmail = sweeper("webmail sso token cleanup", &PhpMyAdminHandler::webmail_tokens_)};
}

std::optional<Database> PhpMyAdminHandler::callerDatabase(http::Context& c) {
  return sso::callerRecord<Database>(c, *db_, sso::kDatabaseRefusals);
}

// A missing server and one stored as 0 count the same, and either moves on to the next source; a
// failed read ends the search.
Result<uint64_t> PhpMyAdminHandler::resolveServerID(const Database& d) const {
  if (d.server_id.value_or(0) != 0) return *d.server_id;
  if (d.subscription_id != 0) {
    // A failed read is no "the subscription has no site": the lowest
    // active server may be another one than the database's.
    auto rows = db_->exec(kFirstSiteServer, {d.subscription_id});
    if (!rows) return fail(rows.error().wrap("read the subscription's first site"));
    if (!rows->empty() && !rows->is_null(0, 0)) {
      const auto id = rows->get<uint64_t>(0, 0);
      if (id != 0) return id;
    }
  }
  auto rows = db_->exec(kFirstActiveServer);
  if (!rows) return fail(rows.error().wrap("no active server found"));
  // Both failures carry the same text, but this one is of the not-found kind, which GetSSOToken
  // tests to choose between its two answers.
  if (rows->empty()) return fail(db::not_found_error().wrap("no active server found"));
  return rows->get<uint64_t>(0, 0);
}

// Unlike in resolveServerID, a failed read is not reported: the configured phpmyadmin_url_ takes
// its place. With a panel address and no path, /phpmyadmin is added; a path without a panel
// address is returned alone.
std::string PhpMyAdminHandler::resolvePhpMyAdminURL(uint64_t subscription_id) const {
  if (subscription_id == 0) return phpmyadmin_url_;
  auto rows = db_->exec(kServerOfSubscription, {subscription_id});
  if (!rows || rows->empty()) return phpmyadmin_url_;
  const auto panel = rows->get<std::string>(0, 0);
  const auto path = rows->get<std::string>(0, 1);
  if (!panel.empty()) return sso::trimTrailingSlashes(panel) + (path.empty() ? "/phpmyadmin" : path);
  if (!path.empty()) return path;
  return phpmyadmin_url_;
}

std::string PhpMyAdminHandler::resolveRoundcubeURL(uint64_t subscription_id) const {
  if (subscription_id == 0) return "/webmail";
  auto rows = db_->exec(kServerOfSubscription, {subscription_id});
  if (!rows || rows->empty()) return "/webmail";
  const auto panel = rows->get<std::string>(0, 0);
  auto path = rows->get<std::string>(0, 2);
  // A stored path of exactly /roundcube is read as /webmail, just like an empty one; other paths
  // stay as they are.
  if (path.empty() || path == "/roundcube") path = "/webmail";
  if (!panel.empty()) return sso::trimTrailingSlashes(panel) + path;
  return path;
}

// --- phpMyAdmin -------------------------------------------------------------------

void PhpMyAdminHandler::GetSSOToken(http::Context& c) {
  auto d = callerDatabase(c);
  if (!d) return;
  // "server not found" only when none is there; a failed read says nothing of it.
  auto server_id = resolveServerID(*d);
  if (!server_id)
    return answer_error(c, server_id.error(),
                        {.log = "phpmyadmin sso: cannot resolve server for database",
                         .internal = db::is_not_found(server_id.error()) ? kNoServer : kTokenFailed,
                         .envelope = Envelope::kPlain},
                        {{"db_id", d->id}});
  // The redirect works from this copy and does not read the database record again, so all it needs
  // must be settled while the caller is known.
  ssoEntry e{.dbID = d->id,
             .dbName = d->name,
             .serverID = *server_id,
             .pmaURL = resolvePhpMyAdminURL(d->subscription_id)};
  auto token = tokens_.issue(std::move(e), now() + kSSOTokenLifetime);
  if (!token)
    return answer_error(c, token.error(),
                        {.log = "failed to issue SSO token", .internal = kTokenFailed,
                         .envelope = Envelope::kPlain});
  c.ok(sso::redirectData{"/api/v1/databases/phpmyadmin-redirect?token=" + *token});
}

void PhpMyAdminHandler::PhpMyAdminRedirect(http::Context& c) {
  const std::string token = sso::tokenOf(c);
  if (token.empty()) return;
  // The token is spent before any agent call, so a later failure cannot be retried with it and a
  // new one must be issued. Unknown, used and expired tokens all get the same 410.
  auto e = tokens_.consume(token, now());
  if (!e) return sso::plain(c, 410, sso::kTokenGone);

  auto agent = serverAgent(*resolver_, e->serverID);
  if (!agent)
    return answer_error(c, agent.error(),
                        {.log = "phpmyadmin redirect: cannot resolve agent",
                         .internal = {500, kNoAgent}, .envelope = Envelope::kText},
                        {{"server_id", e->serverID}});
  constexpr OnError temp_user_failed{.log = "phpmyadmin redirect: agent failed to create temp user",
                                     .internal = {500, kNoTempUser},
                                     .envelope = Envelope::kText};
  // One budget for both calls, as the page waits on them.
  const CallContext ctx = c.call_context().limited(10s);
  if (!isDatabaseName(e->dbName))
    return answer_error(c, Error("malformed database name"), temp_user_failed,
                        {{"db", e->dbName}, {"server_id", e->serverID}});
  auto user = agent::CreatePhpMyAdminSSOUser(**agent, ctx, e->dbName);
  // A malformed answer becomes an error, so the branch below handles it like a failed call. The
  // form of the name matters later too: PhpMyAdminSSOCleanup accepts no other, so it could not
  // remove such a login.
  if (user && (!isPhpMyAdminSSOUser(user->username) || user->password.empty() ||
               hasControl(user->password)))
    user = fail("agent returned a malformed temporary login");
  if (!user)
    return answer_error(c, user.error(), temp_user_failed,
                        {{"db", e->dbName}, {"server_id", e->serverID}});
  {
    // Recorded before the file is written, so that the login can still be cleaned up when the
    // writing fails. The block releases the lock before the next agent call.
    std::lock_guard lock(sso_users_mu_);
    sso_users_[user->username] = e->serverID;
  }
  const std::string content = json::encode(signonData{user->username, user->password});
  if (auto st = agent::WriteSignonToken(**agent, ctx, token, content); !st)
    return answer_error(c, st.error(),
                        {.log = "phpmyadmin redirect: failed to write signon token file",
                         .internal = {500, kNoSignon}, .envelope = Envelope::kText});
  c.set_header("Location", sso::trimTrailingSlashes(e->pmaURL) + "/signon.php?token=" + token);
  c.data(302, http::kContentTypeText, "");
}

// Only malformed input gets a 400. Whatever happens after that is answered with the same OK, and
// failures show only in the log.
void PhpMyAdminHandler::PhpMyAdminSSOCleanup(http::Context& c) {
  const std::string username(c.query("username"));
  if (!isPhpMyAdminSSOUser(username)) return answer(c, kBadUsername, Envelope::kPlain);
  const uint64_t server_id = leadingNumber(c.query("server_id"));
  if (server_id == 0) return answer(c, kBadServerID, Envelope::kPlain);
  bool recorded = false;
  {
    // Name and server must both match a login this process made. After a restart the record is
    // empty, so older logins get the OK without an agent call.
    std::lock_guard lock(sso_users_mu_);
    auto it = sso_users_.find(username);
    recorded = it != sso_users_.end() && it->second == server_id;
  }
  if (!recorded) return c.respond(200, nullptr, "OK");
  auto agent = serverAgent(*resolver_, server_id);
  if (!agent) {
    // The login stays on record, so a later request can try again.
    log::warn("phpmyadmin sso cleanup: cannot resolve agent",
              {{"server_id", server_id}, {"error", agent.error()}});
    return c.respond(200, nullptr, "OK");
  }
  if (auto st = agent::DeletePhpMyAdminSSOUser(**agent, c.call_context().limited(5s), username);
      !st) {
    log::warn("phpmyadmin sso cleanup: delete failed",
              {{"username", username}, {"error", st.error()}});
  } else {
    {
      // The lock was not held during the agent call and other requests may have changed the map,
      // so the entry is looked up again. It goes only after the deletion succeeded, and only if it
      // still names this server.
      std::lock_guard lock(sso_users_mu_);
      if (auto it = sso_users_.find(username); it != sso_users_.end() && it->second == server_id)
        sso_users_.erase(it);
    }
    log::info("phpmyadmin sso cleanup: temp user deleted", {{"username", username}});
  }
  c.respond(200, nullptr, "OK");
}

}  // namespace zorvik::handlers
