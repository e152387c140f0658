// TOTP two-factor login: enrolment by the user (setup, confirm, disable)
// and the second step of a password login.
#include <boost/describe.hpp>

#include <functional>
#include <span>

#include "crypto/crypto.h"
#include "crypto/password.h"
#include "crypto/totp.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/account_names.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/login_common.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/brute_force.h"
#include "models/accounts.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoPendingSetup{400, "no pending setup",
                                 "Kein ausstehender 2FA-Einrichtungsvorgang"};
constexpr Answer kWrongPassword{401, "wrong password", "Passwort falsch"};
// Verify2FA uses the 401 variants, since its caller is not logged in yet; the enrolment routes
// answer the same texts with 404 and 400.
constexpr Answer kUserNotFound401{401, "user not found", "Benutzer nicht gefunden"};
constexpr Answer kA2faNotEnabled{400, "2fa not enabled", "2FA ist nicht aktiviert"};
constexpr Answer kInvalidCode401{401, "invalid code", "Ungültiger Authentifizierungscode"};
}  // namespace

struct verify2FARequest {
  std::string temp_token;
  std::string code;
};
// A member left out of this list is invisible to code that walks the described members.
BOOST_DESCRIBE_STRUCT(verify2FARequest, (), (temp_token, code))
constexpr json::Field kVerify2FAFields[] = {{"temp_token", "", json::kRequired},
                                            {"code", "", json::kRequired}};
// The unnamed pointer only picks the overload by type, as in the two functions of this name below.
constexpr std::span<const json::Field> zorvik_json_fields(const verify2FARequest*) {
  return kVerify2FAFields;
}

struct confirm2FARequest {
  std::string code;
};
BOOST_DESCRIBE_STRUCT(confirm2FARequest, (), (code))
constexpr json::Field kConfirm2FAFields[] = {{"code", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const confirm2FARequest*) {
  return kConfirm2FAFields;
}

struct disable2FARequest {
  std::string password;
};
BOOST_DESCRIBE_STRUCT(disable2FARequest, (), (password))
constexpr json::Field kDisable2FAFields[] = {{"password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const disable2FARequest*) {
  return kDisable2FAFields;
}

struct setup2FAResponse {
  std::string otp_auth_url;
  std::string secret;
};
BOOST_DESCRIBE_STRUCT(setup2FAResponse, (), (otp_auth_url, secret))

struct Login2FAUser {
  uint64_t id = 0;
  std::string email;
  std::string role;
  std::string first_name;
  std::string last_name;
};
BOOST_DESCRIBE_STRUCT(Login2FAUser, (), (id, email, role, first_name, last_name))

struct Login2FAAnswer {
  std::string token;
  int64_t expires_in = 0;
  Login2FAUser user;
};
BOOST_DESCRIBE_STRUCT(Login2FAAnswer, (), (token, expires_in, user))

namespace {

constexpr std::string_view kIssuer = "zorvik";
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kImpersonating{403, "forbidden_while_impersonating",
                                "Diese Aktion ist während einer Impersonation-Session nicht erlaubt"};
constexpr Answer kUserNotFound{404, "user not found", "Benutzer nicht gefunden"};
constexpr Answer kInvalidCode{400, "invalid code", "Ungültiger Authentifizierungscode"};
constexpr Answer kInvalidTempToken{401, "invalid token", "Ungültiger oder abgelaufener Token"};

// For a user without active 2FA. The secret goes straight into totp_secret but stays disabled
// until a code confirms it. Clearing the pending column matters, because Confirm2FA would prefer
// an old value left there.
constexpr std::string_view kSetSecretSql =
    "UPDATE users SET totp_secret = $2, totp_enabled = false, totp_pending_secret = '', "
    "updated_at = now() WHERE id = $1";
// For a user with active 2FA. With secret A active and B newly made, A stays in totp_secret and
// keeps working for logins while B waits here.
constexpr std::string_view kSetPendingSql =
    "UPDATE users SET totp_pending_secret = $2, updated_at = now() WHERE id = $1";
constexpr std::string_view kEnableSql =
    "UPDATE users SET totp_enabled = true, updated_at = now() WHERE id = $1";
// The right-hand sides read the row as it was before the update, so one statement can both move
// the pending secret and clear it. The comparison with $2 uses the stored encrypted text, not the
// plain secret.
constexpr std::string_view kEnablePendingSql =
    "UPDATE users SET totp_secret = totp_pending_secret, totp_pending_secret = '', "
    "totp_enabled = true, updated_at = now() WHERE id = $1 AND totp_pending_secret = $2";
// Clears the pending secret too, so a half-finished setup cannot be confirmed after 2FA has been
// switched off.
constexpr std::string_view kDisableSql =
    "UPDATE users SET totp_secret = '', totp_pending_secret = '', totp_enabled = false, "
    "updated_at = now() WHERE id = $1";

// The gates of the three enrolment routes; nullptr once answered.
const middleware::Claims* enrolling_user(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return nullptr;
  }
  // Someone acting in another user's session must not set, replace or remove that user's second
  // factor.
  if (me->impersonated_by) {
    answer(c, kImpersonating);
    return nullptr;
  }
  return me;
}

// Drops the rows so that done() can take the result. Only an error counts as failure; the number
// of rows touched is not looked at.
Status exec_status(Result<db::Rows> r) {
  if (!r) return fail(r.error());
  return {};
}

// Takes the identity from the loaded user and not from the session claims, so it also serves
// Verify2FA, where no session exists yet. The callers run it before LogAction.
void name_in_audit(http::Context& c, const models::User& u) {
  c.set(kAuditUserIDKey, u.id);
  c.set(kAuditUserEmailKey, u.email);
  c.set(kAuditUserRoleKey, u.role);
}

}  // namespace

Result<middleware::Claims> AuthHandler::parseTempToken(std::string_view token) {
  auto claims = middleware::ParseToken(token, opt_.jwt_secret, Time::now());
  if (!claims) return fail("invalid temp token");
  // The purpose check keeps other tokens signed with the same secret, such as one without this
  // purpose, from standing in for the password step.
  if (claims->purpose != "2fa_pending") return fail("token is not a 2FA pending token");
  return *claims;
}

// Creates a secret, stores it encrypted and returns it in plain form, both as a key URI and as
// text. Nothing is switched on here; a stored secret takes effect only through Confirm2FA.
void AuthHandler::Setup2FA(http::Context& c) {
  const middleware::Claims* me = enrolling_user(c);
  if (!me) return;
  auto user = found(c, db::find<models::User>(*db_, me->user_id),
                    {.log = "failed to read user for 2FA setup", .not_found = kUserNotFound});
  if (!user) return;
  // The plain secret is needed for the answer and its encrypted form for the database, so
  // encryption has to succeed before anything is written.
  auto secret = found(c, crypto::NewTOTPSecret(), {.log = "failed to generate TOTP key"},
                      {{"user_id", user->id}});
  if (!secret) return;
  auto sealed = found(c, crypto::Encrypt(opt_.enc_key, *secret),
                      {.log = "failed to encrypt TOTP secret"}, {{"user_id", user->id}});
  if (!sealed) return;
  // While 2FA is on, the new secret waits for its confirmation: a session
  // alone must not be able to drop the second factor.
  const db::Sql sql = user->totp_enabled ? db::Sql(kSetPendingSql) : db::Sql(kSetSecretSql);
  if (!done(c, exec_status(db_->exec(sql, {user->id, *sealed})),
            {.log = "failed to store TOTP secret"}, {{"user_id", user->id}}))
    return;
  c.respond(200,
            setup2FAResponse{.otp_auth_url = crypto::TOTPKeyURI(kIssuer, user->email, *secret),
                             .secret = *secret},
            "TOTP-Schlüssel generiert. Bitte bestätige mit einem Code.");
}

// Proves that the user's authenticator holds the new secret by checking one code, then enables it.
// Which column is checked also decides which update runs.
void AuthHandler::Confirm2FA(http::Context& c) {
  const middleware::Claims* me = enrolling_user(c);
  if (!me) return;
  confirm2FARequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  auto user = found(c, db::find<models::User>(*db_, me->user_id),
                    {.log = "failed to read user for 2FA confirm", .not_found = kUserNotFound});
  if (!user) return;
  // A pending secret takes precedence. With A active and B pending, only a code of B confirms, and
  // B then replaces A. With nothing pending, totp_secret itself is checked and just switched on.
  const bool pending = !user->totp_pending_secret.empty();
  // A reference into user, so user must outlive it; the same encrypted text is later passed to
  // kEnablePendingSql.
  const std::string& stored = pending ? user->totp_pending_secret : user->totp_secret;
  if (stored.empty()) return answer(c, kNoPendingSetup);
  auto secret = found(c, crypto::Decrypt(opt_.enc_key, stored),
                      {.log = "failed to decrypt TOTP secret for confirm"}, {{"user_id", user->id}});
  if (!secret) return;
  if (!crypto::ValidateTOTP(req.code, *secret, Time::now().unix_seconds()))
    return answer(c, kInvalidCode);
  // The pending secret moves only if it is still the one whose code was
  // checked: a setup in between leaves the newer one waiting.
  auto enabled = pending ? db_->exec(kEnablePendingSql, {user->id, stored})
                         : db_->exec(kEnableSql, {user->id});
  if (!done(c, exec_status(std::move(enabled)), {.log = "failed to enable 2FA"},
            {{"user_id", user->id}}))
    return;
  log::info("2FA enabled", {{"user_id", user->id}});
  name_in_audit(c, *user);
  LogAction(*db_, c, "2fa_enabled", "user", user->id, user->email, "");
  c.respond(200, std::optional<int>(), "2FA erfolgreich aktiviert.");
}

void AuthHandler::Disable2FA(http::Context& c) {
  const middleware::Claims* me = enrolling_user(c);
  if (!me) return;
  disable2FARequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  auto user = found(c, db::find<models::User>(*db_, me->user_id),
                    {.log = "failed to read user for 2FA disable", .not_found = kUserNotFound});
  if (!user) return;
  // A session alone is not enough to drop the second factor; the current password has to be given
  // again.
  if (!crypto::VerifyPassword(user->password, req.password)) return answer(c, kWrongPassword);
  if (!done(c, exec_status(db_->exec(kDisableSql, {user->id})), {.log = "failed to disable 2FA"},
            {{"user_id", user->id}}))
    return;
  log::info("2FA disabled", {{"user_id", user->id}});
  name_in_audit(c, *user);
  LogAction(*db_, c, "2fa_disabled", "user", user->id, user->email, "");
  c.respond(200, std::optional<int>(), "2FA erfolgreich deaktiviert.");
}

// Second step of a password login: exchanges the temporary token plus a valid code for a session
// token. Each attempt is tracked twice, by the login guard through ticket and by wrong_codes_ per
// temporary token. Both are settled by one scope guard, whichever return is taken.
void AuthHandler::Verify2FA(http::Context& c) {
  verify2FARequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  auto claims = parseTempToken(req.temp_token);
  if (!claims) return answer(c, kInvalidTempToken);

  // Codes are guessed like passwords: the address's guard, and a limit of
  // wrong codes per temporary token.
  const std::string ip = c.client_ip();
  using middleware::AttemptOutcome;
  // Comes before the scope guard because a refused attempt has no ticket to finish. An empty
  // result ends the request without a further answer here.
  const auto found_place = beginAttempt(c, claims->email);
  if (!found_place) return;
  const auto& ticket = *found_place;
  // Starts as not recorded, so leaving early for a database error, a failed decryption or a
  // missing user does not count as a failed login. Only a wrong code sets kFailure.
  AttemptOutcome outcome = AttemptOutcome::kNotRecorded;
  bool code_was_wrong = false;
  // User id and issue time together name the temporary token in wrong_codes_. A missing iat counts
  // as 0, and release below must use the same pair as reserve.
  const int64_t iat = claims->iat.value_or(0);
  const Time now = Time::now();
  // The place is taken before the code is checked and given back afterwards unless the code was
  // wrong. Counting only after the check would let parallel requests with one token all be checked
  // before the first wrong code is counted.
  const bool reserved =
      wrong_codes_.reserve(claims->user_id, iat, claims->exp.value_or(0), now.unix_seconds());
  // Runs its function on destruction and so covers every return below. It captures by reference
  // and therefore sees the final outcome. The captured variables must be declared above it,
  // because locals are destroyed in reverse order. The function must not throw, since an exception
  // leaving the destructor would end the process.
  struct Settle {
    std::function<void()> run;
    ~Settle() { run(); }
  } settle{[&] {
    middleware::FinishLoginAttempt(*db_, ticket, ip, claims->email, outcome, Time::now(),
                                   failed_logins_alert_);
    // Only a place that this request reserved may be released. A wrong code keeps its place, which
    // is how the limit fills up.
    if (reserved && !code_was_wrong) wrong_codes_.release(claims->user_id, iat);
  }};
  // Stands below settle on purpose: the login attempt has already begun and must be finished even
  // when the token has used up its wrong codes. The answer is the one for an invalid token.
  if (!reserved) return answer(c, kInvalidTempToken);

  auto user = found(c, db::find<models::User>(*db_, claims->user_id),
                    {.log = "failed to load user for 2FA",
                     .not_found = kUserNotFound401},
                    {{"user_id", claims->user_id}});
  if (!user) return;
  // 2FA may have been switched off since the password step. Only totp_secret is used here, so a
  // secret still waiting for confirmation cannot complete a login.
  if (!user->totp_enabled || user->totp_secret.empty()) return answer(c, kA2faNotEnabled);
  auto secret = found(c, crypto::Decrypt(opt_.enc_key, user->totp_secret),
                      {.log = "failed to decrypt TOTP secret"}, {{"user_id", user->id}});
  if (!secret) return;
  // Uses the time taken before the reservation, so the limit and the code are judged at the same
  // moment.
  if (!crypto::ValidateTOTP(req.code, *secret, now.unix_seconds())) {
    outcome = AttemptOutcome::kFailure;
    // Set together with outcome: one feeds the login guard, the other keeps the place in
    // wrong_codes_.
    code_was_wrong = true;
    return answer(c, kInvalidCode401);
  }
  // If this fails, outcome is still kNotRecorded and the reserved place is released, so a correct
  // code is not held against the user.
  auto token = generateToken(c, *user);
  if (!token)
    return answer_error(c, token.error(),
                        {.log = "failed to generate JWT after 2FA",
                         .internal = {500, "token generation failed", kUnexpected}},
                        {{"user_id", user->id}});
  // Set only once the session token exists; the guard reads it when the function returns.
  outcome = AttemptOutcome::kSuccess;
  log::info("user logged in (2FA)", {{"user_id", user->id}, {"email", user->email}});
  name_in_audit(c, *user);
  LogAction(*db_, c, "login", "user", user->id, user->email, "2FA");
  AccountNames names = account_names(*db_, *user, false);
  c.respond(200,
            Login2FAAnswer{.token = *token,
                           .expires_in = jwtTokenTTL().count(),
                           .user = {.id = user->id,
                                    .email = user->email,
                                    .role = user->role,
                                    .first_name = std::move(names.first_name),
                                    .last_name = std::move(names.last_name)}},
            "Login successful");
}

}  // namespace zorvik::handlers
