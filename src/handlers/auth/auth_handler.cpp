/*
 * Handles password login, demo login, logout and the answer about the current user, and issues the
 * signed tokens for them. A password login takes a place among the running attempts, looks up the
 * account, compares the password and settles the place with one outcome on each path. It then ends
 * with a short-lived token for the second factor or with a full token. A full token carries the id
 * of a session row, by which Logout revokes it. The event emitter can be replaced while requests
 * run, so it is reached through a mutex.
 */
#include "handlers/auth/auth_handler.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <boost/describe.hpp>

#include <chrono>
#include <cstring>
#include <limits>
#include <span>

#include "base/text.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/account_names.h"
#include "handlers/auth/login_common.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/panel_mailer.h"
#include "handlers/common/user_sessions.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/auth_user.h"
#include "middleware/brute_force.h"
#include "models/accounts.h"

namespace zorvik::handlers {

// --- request and answer records --------------------------------------------

struct loginRequest {
  std::string email;
  std::string password;
};
BOOST_DESCRIBE_STRUCT(loginRequest, (), (email, password))
constexpr json::Field kLoginRequestFields[] = {{"email", "", json::kRequired},
                                               {"password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const loginRequest*) {
  return kLoginRequestFields;
}

struct demoLoginRequest {
  std::string role;
};
BOOST_DESCRIBE_STRUCT(demoLoginRequest, (), (role))
constexpr json::Field kDemoLoginRequestFields[] = {{"role", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const demoLoginRequest*) {
  return kDemoLoginRequestFields;
}

// The account as login answers carry it. respond_login fills it for password and demo logins
// alike, with the names coming from a separate lookup.
struct LoginUser {
  uint64_t id = 0;
  std::string email;
  std::string role;
  std::string first_name;
  std::string last_name;
  std::string language;
};
BOOST_DESCRIBE_STRUCT(LoginUser, (), (id, email, role, first_name, last_name, language))

struct LoginAnswer {
  std::string token;
  int64_t expires_in = 0;
  LoginUser user;
};
BOOST_DESCRIBE_STRUCT(LoginAnswer, (), (token, expires_in, user))

struct TwoFactorPending {
  // Login sets only temp_token, so this default is what the client receives.
  bool requires_2fa = true;
  std::string temp_token;
};
BOOST_DESCRIBE_STRUCT(TwoFactorPending, (), (requires_2fa, temp_token))

struct MeAnswer {
  uint64_t id = 0;
  std::string email;
  std::string role;
  std::optional<uint64_t> reseller_id;
  bool active = false;
  bool totp_enabled = false;
  // Worked out from the current policy for each request, not copied from the setup_2fa_required
  // claim in the token.
  bool require_2fa_setup = false;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(MeAnswer, (), (id, email, role, reseller_id, active, totp_enabled,
                                     require_2fa_setup, created_at, updated_at))

struct LoginHookPayload {
  uint64_t user_id = 0;
  std::string email;
  std::string role;
  std::string ip;
};
BOOST_DESCRIBE_STRUCT(LoginHookPayload, (), (user_id, email, role, ip))

namespace {

// Should a user have several customer rows, the lowest id wins, so repeated logins pick the same
// one.
constexpr std::string_view kCustomerIdSql =
    "SELECT id FROM customers WHERE user_id = $1 ORDER BY id LIMIT 1";
// Limited to one user and to sessions already past their expiry; generateToken runs it after
// opening a new session.
constexpr std::string_view kPurgeSessionsSql =
    "DELETE FROM user_sessions WHERE user_id = $1 AND expires_at < $2";
// Marks the row instead of deleting it; the row goes with a later purge once its expiry has
// passed.
constexpr std::string_view kRevokeSessionSql =
    "UPDATE user_sessions SET revoked_at = $2 WHERE id = $1";
constexpr std::string_view kLoginRowsSql =
    "SELECT count(*) FROM audit_logs WHERE user_id = $1 AND action = 'login'";
// $2 is a pattern made by loginNetLike. Addresses for which it yields none go through the equality
// statement below instead.
constexpr std::string_view kLoginRowsLikeSql =
    "SELECT count(*) FROM audit_logs WHERE user_id = $1 AND action = 'login' "
    "AND ip_address LIKE $2";
constexpr std::string_view kLoginRowsEqSql =
    "SELECT count(*) FROM audit_logs WHERE user_id = $1 AND action = 'login' "
    "AND ip_address = $2";

constexpr Answer kTokenFailed{500, "token generation failed", kUnexpected};
constexpr Answer kLoginBusy{503, "login_busy",
                            "Too many logins from this address at once, please try again shortly"};
// Five minutes, added to the issue time in unix seconds.
constexpr int64_t kTempTokenSeconds = 300;
// The longest lifetime that still fits the time arithmetic; session_timeout
// itself has no upper bound.
constexpr int64_t kMaxTTLMinutes = std::numeric_limits<int64_t>::max() / 60'000'000 / 2;

void refuse_credentials(http::Context& c) {
  answer(c, {401, "invalid credentials", "Email or password is incorrect"});
}

}  // namespace

// --- shared helpers -----------------------------------------------------------

// The syntax check of a login e-mail: local part, "@", and a domain of
// dot-separated labels.
bool email_syntax(std::string_view email) {
  // Static, so the expression is compiled once, on the first call. A domain label is one
  // alphanumeric character, optionally followed by up to 61 inner characters and a closing
  // alphanumeric, which makes 63 at most. The dotted group may repeat zero times, so a domain of a
  // single label passes.
  static const RE2 re(
      R"(^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)"
      R"((?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return RE2::FullMatch(re2::StringPiece(email.data(), email.size()), re);
}

void refuse_locked(http::Context& c, int64_t remaining) {
  std::string body = "{\"data\":{\"remaining_seconds\":";
  // A plain number needs no quoting; the message is text and goes through append_quoted so that
  // its characters are escaped for JSON.
  body += std::to_string(remaining);
  body += "},\"error\":\"too_many_attempts\",\"message\":";
  json::append_quoted(body, middleware::BruteForceMessage(remaining));
  body += '}';
  c.data(429, http::kContentTypeJson, body);
}


// Turns an IPv4 address into a LIKE pattern for its first three octets: a.b.c.d gives a.b.c.%,
// with or without a port. An empty result means there is no such pattern, as for ordinary IPv6 or
// unreadable text, and the caller then compares the address exactly.
std::string loginNetLike(std::string_view address) {
  std::string_view s = text::trim_space(address);
  if (s.starts_with('[')) {
    // [address]:port
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return {};
    s = s.substr(1, close - 1);
  } else if (const size_t colon = s.find(':');
             colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    // Reached only with exactly one colon. Two or more mean a bare IPv6 address, which has to stay
    // whole.
    s = s.substr(0, colon);  // host:port
  }
  // inet_pton reads up to a terminating NUL, which a string_view does not promise, hence the copy.
  const std::string host(s);
  unsigned char b[16];
  // Nothing to do in this branch: on success the first four bytes of b already hold the address.
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
  } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    // The prefix of an IPv4 address written in IPv6 form. The IPv4 part is in the last four of the
    // 16 bytes and is moved to the front, so both notations give the same pattern.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return {};
    std::memmove(b, b + 12, 4);
  } else {
    return {};
  }
  // The dot before % matters: without it a third octet of 1 would also match 10 to 19 and 100 to
  // 199.
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".%";
}

// True when the user has logged in before, but not from this network, or from this exact address
// where no network pattern exists. It counts audit rows, so it has to run before the current login
// writes its own.
bool IsNewLoginLocation(db::Executor& db, uint64_t user_id, std::string_view address) {
  const std::string_view ip = text::trim_space(address);
  if (user_id == 0 || ip.empty()) return false;
  auto any = db.exec(kLoginRowsSql, {user_id});
  // A first login has nothing to compare with and is not reported as new; a failed count is
  // treated the same way.
  if (!any || any->empty() || any->get<int64_t>(0, 0) == 0) return false;
  const std::string pattern = loginNetLike(ip);
  auto seen = pattern.empty() ? db.exec(kLoginRowsEqSql, {user_id, ip})
                              : db.exec(kLoginRowsLikeSql, {user_id, pattern});
  // Earlier logins are known to exist here, so a failed comparison counts as a new location,
  // unlike a failed first count.
  if (!seen || seen->empty()) return true;
  return seen->get<int64_t>(0, 0) == 0;
}

// --- the handler ---------------------------------------------------------------

AuthHandler::AuthHandler(const services::Services& services, AuthHandlerOptions options)
    : db_(services.db),
      settings_(services.settings),
      extensions_(services.extensions),
      failed_logins_alert_(services.failed_logins_alert),
      clock_(services.clock),
      opt_(std::move(options)),
      attempt_wait_(services.login_attempt_wait.value_or(middleware::kAttemptWait)) {
  // Reads opt_ and not the options parameter, which has been moved from by now. The fallback
  // mailer gets only the base URL and the settings service.
  if (!opt_.mailer) {
    config::Config local;
    local.PanelBaseURL = opt_.panel_base_url;
    opt_.mailer = NewPanelMailer(local, settings_);
  }
}

void AuthHandler::SetEvents(std::shared_ptr<services::EventEmitter> events) {
  std::lock_guard lock(events_mu_);
  events_ = std::move(events);
}

std::shared_ptr<services::EventEmitter> AuthHandler::events() {
  // Returns a copy of the pointer made under the lock, so the caller's emitter stays alive even if
  // SetEvents replaces it before the caller is done.
  std::lock_guard lock(events_mu_);
  return events_;
}

std::chrono::seconds AuthHandler::jwtTokenTTL() {
  const auto fallback = std::chrono::hours(24);
  auto minutes = settings_->panelSettingInt("session_timeout");
  // A missing setting, zero and negative values all mean 24 hours.
  if (!minutes || *minutes <= 0) return fallback;
  // Times are computed in microseconds, 60,000,000 to the minute. The cap is half of what fits in
  // 64 bits, 76,861,433,640 minutes, which leaves room for adding the current time.
  return std::chrono::minutes(std::min(*minutes, kMaxTTLMinutes));
}

Result<bool> AuthHandler::force2FASetupRequired(const models::User& user) {
  return force2FASetupRequired(user.role, user.totp_enabled);
}

Result<bool> AuthHandler::force2FASetupRequired(std::string_view role, bool totp_enabled) {
  // Decided before the setting is read, so a failing settings read does not affect users who
  // already have a second factor.
  if (totp_enabled) return false;
  // Read on every authenticated /auth/me; a write through the settings
  // service drops the cached value at once.
  auto stored = settings_->read("force_2fa", std::chrono::seconds(5));
  if (!stored) return fail(stored.error());
  // An absent setting becomes an empty policy, which matches none of the cases below and forces
  // nobody.
  const std::string policy = stored->value_or("");
  if (policy == "all") return true;
  // The levels widen: admin covers administrators, reseller covers both of these roles, and
  // customers are reached only by all.
  if (policy == "reseller") return role == "admin" || role == "reseller";
  if (policy == "admin") return role == "admin";
  return false;
}

// Opens a session row as a side effect, so each call is one new login. The reads that can fail
// come before openSession; a failure in them leaves no session behind.
Result<std::string> AuthHandler::generateToken(const http::Context& c, const models::User& user) {
  const Time now = Time::now();
  const auto ttl = jwtTokenTTL();
  middleware::Claims claims;
  claims.user_id = user.id;
  claims.email = user.email;
  claims.role = user.role;
  claims.password_version = user.password_version;
  claims.iss = "zorvik";
  claims.iat = now.unix_seconds();
  // In whole seconds: the default of 24 hours gives exp = iat + 86400.
  claims.exp = now.unix_seconds() + ttl.count();
  if (user.role == "customer") {
    auto rows = db_->exec(kCustomerIdSql, {user.id});
    if (!rows) return fail(rows.error());
    // A customer account without a customer row still gets a token, just without this claim.
    if (!rows->empty()) claims.customer_id = rows->get<uint64_t>(0, 0);
  }
  auto forced = force2FASetupRequired(user);
  if (!forced) return fail(forced.error());
  // The token is issued all the same; the claim only records that a second factor has to be set
  // up.
  if (*forced) claims.setup_2fa_required = true;

  // Uses the same now and ttl as the claims, so session row and token end together, apart from the
  // fraction of a second that exp drops.
  const Time expires = now + std::chrono::duration_cast<std::chrono::microseconds>(ttl);
  auto sid = openSession(*db_, c, user.id, now, expires);
  if (!sid) return fail(sid.error());
  // The link between token and session row: Logout passes this id to kRevokeSessionSql.
  claims.jti = std::move(*sid);
  // Housekeeping only, so a failure does not fail the login. The session just opened is not
  // affected, as its expiry lies after now.
  best_effort("generateToken", db_->exec(kPurgeSessionsSql, {user.id, now}),
              "generateToken: statement kPurgeSessionsSql failed");
  return middleware::SignToken(claims, opt_.jwt_secret);
}

// Proves only that the password was right. No session row is opened and jti stays unset; the
// purpose claim tells this token from a full one.
Result<std::string> AuthHandler::generateTempToken(const models::User& user) {
  const Time now = Time::now();
  middleware::Claims claims;
  claims.user_id = user.id;
  claims.email = user.email;
  claims.role = user.role;
  claims.purpose = "2fa_pending";
  claims.iss = "zorvik";
  claims.iat = now.unix_seconds();
  claims.exp = now.unix_seconds() + kTempTokenSeconds;
  return middleware::SignToken(claims, opt_.jwt_secret);
}

// On nullopt the answer has already been written and the caller just returns. A ticket that is
// returned has to be closed with FinishLoginAttempt, which Login does through settle.
std::optional<middleware::LoginAttemptTicket> AuthHandler::beginAttempt(http::Context& c,
                                                                         std::string_view email) {
  const auto ticket = middleware::BeginLoginAttempt(
      *db_, c.client_ip(), email, Time::now(),
      {.bound = attempt_wait_, .ctx = &c.call_context(), .settled = &settled_attempts_});
  if (ticket.lost) {
    // The request stops at its first lost connection: nothing recorded.
    answer_error(c, *ticket.lost,
                 {.log = "database error during login", .unavailable = kDatabaseUnavailable},
                 {{"email", email}});
    return std::nullopt;
  }
  if (ticket.locked) {
    // Sends the remaining seconds as data as well as in the message, so a client can count down
    // without parsing text.
    refuse_locked(c, ticket.remaining_seconds);
    return std::nullopt;
  }
  if (ticket.unavailable) {
    // Not refused as too many (none of them failed yet), nor blamed on the
    // database: the address's logins were in flight for the whole wait.
    c.set_header("Retry-After", "5");
    answer_failure(c, "login attempts of the address still in flight after the wait", kLoginBusy,
                   Envelope::kData, {{"ip", c.client_ip()}});
    return std::nullopt;
  }
  return ticket;
}

void AuthHandler::respond_login(http::Context& c, const models::User& user,
                                const std::string& token, std::string_view message,
                                bool any_row_names) {
  // account_names gives empty names when its query fails, so a failed lookup does not undo a login
  // whose token already exists.
  AccountNames names = account_names(*db_, user, any_row_names);
  c.respond(200,
            LoginAnswer{.token = token,
                        .expires_in = jwtTokenTTL().count(),
                        .user = {.id = user.id,
                                 .email = user.email,
                                 .role = user.role,
                                 .first_name = std::move(names.first_name),
                                 .last_name = std::move(names.last_name),
                                 .language = user.language}},
            message);
}

void AuthHandler::Login(http::Context& c) {
  loginRequest req;
  if (!bindInto(c, req, {.message = "Invalid request body"})) return;
  // Comes before beginAttempt, so a malformed address does not take up a place among the attempts.
  if (!email_syntax(req.email)) {
    answer(c, {400, "Key: 'email' Error:Field validation for 'email' failed on the 'email' tag",
               "Invalid request body"});
    return;
  }
  const std::string ip = c.client_ip();
  using middleware::AttemptOutcome;
  // The attempt holds a place from here on, so that parallel guesses from
  // one address cannot all pass the check before one is recorded.
  const auto ticket = beginAttempt(c, req.email);
  if (!ticket) return;
  // Every return below this point calls settle exactly once, before the answer is written. A new
  // exit added here has to do the same, with the outcome that fits.
  auto settle = [&](AttemptOutcome outcome) {
    middleware::FinishLoginAttempt(*db_, *ticket, ip, req.email, outcome, Time::now(),
                                   failed_logins_alert_);
  };

  // The active condition is part of the lookup, so a deactivated account takes the same path as an
  // unknown one: same work, same answer.
  auto user = db::first(*db_, db::Query<models::User>()
                                  .where_eq(&models::User::email, req.email)
                                  .where_eq(&models::User::active, true));
  if (!user && !db::is_not_found(user.error())) {
    // A database failure says nothing about the password, so it must not count against the
    // address.
    settle(AttemptOutcome::kNotRecorded);
    return answer_error(c, user.error(),
                        {.log = "database error during login", .unavailable = kDatabaseUnavailable},
                        {{"email", req.email}});
  }
  // The comparison's time sets how long the logins queued behind this one
  // may wait for their turn.
  const auto compare_started = std::chrono::steady_clock::now();
  auto measured = [&] {
    settled_attempts_.measured(std::chrono::steady_clock::now() - compare_started);
  };
  if (!user) {
    // As long as a wrong password, so the answer time tells no account apart.
    crypto::SpendPasswordComparison(req.password);
    measured();
    settle(AttemptOutcome::kFailure);
    return refuse_credentials(c);
  }
  const bool matches = crypto::VerifyPassword(user->password, req.password);
  // Called before settle, so the measured time covers the comparison and not the database work of
  // recording the outcome.
  measured();
  if (!matches) {
    settle(AttemptOutcome::kFailure);
    return refuse_credentials(c);
  }

  // Looked at only once the password has matched, so a wrong password gets the same refusal
  // whether or not the account uses a second factor.
  if (user->totp_enabled) {
    // Not recorded either way: earlier failures of the address stay.
    settle(AttemptOutcome::kNotRecorded);
    // The login stops here with the short-lived token; generateToken, and with it the session row,
    // is not reached on this path.
    auto temp = generateTempToken(*user);
    if (!temp)
      return answer_error(c, temp.error(),
                          {.log = "failed to generate 2FA temp token", .internal = kTokenFailed},
                          {{"user_id", user->id}});
    log::info("2FA required for login", {{"user_id", user->id}, {"email", user->email}});
    c.respond(200, TwoFactorPending{.temp_token = *temp}, "2FA verification required");
    return;
  }

  auto token = generateToken(c, *user);
  if (!token) {
    // The password was right but no token came of it, so the attempt counts as neither a failure
    // nor a success.
    settle(AttemptOutcome::kNotRecorded);
    return answer_error(c, token.error(),
                        {.log = "failed to generate JWT",
                         .internal = kTokenFailed,
                         .unavailable = kDatabaseUnavailable},
                        {{"user_id", user->id}});
  }
  // Success is recorded only once the token exists, so a login that broke off in between is not
  // taken for a completed one.
  settle(AttemptOutcome::kSuccess);
  log::info("user logged in",
            {{"user_id", user->id}, {"email", user->email}, {"role", user->role}});

  // Before the audit row: the test looks at the user's earlier logins.
  bool new_location = false;
  // Customers are left out, and the check is on unless the setting turns it off. The result is
  // kept in a variable because the notice goes out only after the audit row.
  if ((user->role == "admin" || user->role == "reseller") &&
      settings_->panelSettingBoolDefault("login_anomaly_enabled", true))
    new_location = IsNewLoginLocation(*db_, user->id, ip);

  // A login request does not depend on claims, so the audit identity is put into the context by
  // hand before LogAction is called.
  c.set(kAuditUserIDKey, user->id);
  c.set(kAuditUserEmailKey, user->email);
  c.set(kAuditUserRoleKey, user->role);
  LogAction(*db_, c, "login", "user", user->id, user->email, "");

  if (new_location) {
    // events() may return null, in which case no notice is sent and the login goes on.
    if (auto ev = events())
      ev->Notify("login_new_ip", std::nullopt, "de",
                 {{"customer_name", user->email}, {"ip_address", ip}});
  }
  if (extensions_) {
    extensions_->Fire("on_login", json::encode(LoginHookPayload{
                              .user_id = user->id, .email = user->email, .role = user->role, .ip = ip}));
  }

  respond_login(c, *user, *token, "Login successful");
}

// Answers success in every case: without claims there is nothing to revoke, and a failed
// revocation is only handed to best_effort.
void AuthHandler::Logout(http::Context& c) {
  const middleware::Claims* claims = middleware::GetClaims(c);
  if (claims) {
    log::info("user logged out", {{"user_id", claims->user_id}, {"email", claims->email}});
    // The jti is the session row's id; a token without one has no row to mark.
    if (!claims->jti.empty())
      best_effort(c, db_->exec(kRevokeSessionSql, {claims->jti, Time::now()}),
                  "Logout: statement kRevokeSessionSql failed");
    if (claims->impersonated_by)
      log::info("impersonation ended via logout",
                {{"actor", *claims->impersonated_by}, {"target", claims->user_id}});
  }
  LogAction(*db_, c, "logout", "user", 0, "", "");
  c.respond(200, std::optional<int>(), "Logged out successfully");
}

void AuthHandler::Me(http::Context& c) {
  const middleware::Claims* claims = middleware::GetClaims(c);
  if (!claims) {
    answer(c, {401, "not authenticated", "Authentication required"});
    return;
  }
  // The row Auth read for this request answers; a second read would see
  // the same row microseconds later.
  const middleware::AuthUser* u = middleware::GetAuthUser(c);
  middleware::AuthUser read;
  // The row kept for this request is used only if its id matches the claims; otherwise the user is
  // read afresh, and a deleted account answers 404.
  if (!u || u->id != claims->user_id) {
    auto user = found(c, db::find<models::User>(*db_, claims->user_id),
                      {.log = "database error fetching current user",
                       .not_found = Answer{404, "user not found", "User account no longer exists"}},
                      {{"user_id", claims->user_id}});
    if (!user) return;
    // Moves the strings out of user, which must not be read afterwards. u then points at the local
    // read, which lives until the answer is written.
    read = {.id = user->id,
            .email = std::move(user->email),
            .role = std::move(user->role),
            .reseller_id = user->reseller_id,
            .active = user->active,
            .totp_enabled = user->totp_enabled,
            .created_at = user->created_at,
            .updated_at = user->updated_at};
    u = &read;
  }
  auto forced = found(c, force2FASetupRequired(u->role, u->totp_enabled),
                      {.log = "failed to read the second-factor policy"}, {{"user_id", u->id}});
  if (!forced) return;
  c.ok(MeAnswer{.id = u->id,
                .email = u->email,
                .role = u->role,
                .reseller_id = u->reseller_id,
                .active = u->active,
                .totp_enabled = u->totp_enabled,
                .require_2fa_setup = *forced,
                .created_at = u->created_at,
                .updated_at = u->updated_at});
}

void AuthHandler::DemoLogin(http::Context& c) {
  // This login asks for no password, so the demo_mode switch is its only gate and is tested before
  // anything else. When it is off, the route answers as if it did not exist.
  if (!opt_.demo_mode) {
    answer(c, {404, "not_found", "Not found"});
    return;
  }
  auto req =
      bodyAs<demoLoginRequest>(c, {.fixed = Answer{400, "invalid_body", "Ungültige Anfrage"}});
  if (!req) return;
  // Only these three roles reach the query; anything else is refused without touching the
  // database.
  if (req->role != "admin" && req->role != "reseller" && req->role != "customer") {
    answer(c, {400, "invalid_role", "Ungültige Rolle"});
    return;
  }
  auto user = found(c, db::first(*db_, db::Query<models::User>().where_eq(&models::User::role, req->role)),
                    {.log = "database error during demo login",
                     .not_found = Answer{404, "no_demo_user",
                                         "Kein Demo-Konto für diese Rolle vorhanden"}});
  if (!user) return;
  // The same full token as for a password login, session row included, so Logout works on it in
  // the same way.
  auto token = found(c, generateToken(c, *user),
                     {.log = "failed to generate demo token",
                      .internal = {500, "token", "Token konnte nicht erstellt werden"}},
                     {{"user_id", user->id}});
  if (!token) return;
  // The last argument makes the name lookup ignore the role: the customer row is used, else the
  // reseller row, so a demo administrator can have a name too.
  respond_login(c, *user, *token, "OK", true);
}

}  // namespace zorvik::handlers
