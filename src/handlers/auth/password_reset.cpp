// Password reset by a mailed link: the request (same answer for every
// well-formed address, counted by the brute-force guard) and the
// redemption, which raises password_version and so ends older tokens.
#include <boost/describe.hpp>

#include <span>

#include "crypto/digest.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/login_common.h"
#include "handlers/common/answer.h"
#include "handlers/common/password_policy.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/brute_force.h"
#include "models/accounts.h"

namespace zorvik::handlers {

namespace {
// For a request that binds but whose address fails email_syntax; it is given before the attempt is
// recorded.
constexpr Answer kEmailFieldValidationEmail{
    400, "Key: 'email' Error:Field validation for 'email' failed on the 'email' tag",
    "Ungültige Anfrage"};
}  // namespace

struct forgotPasswordRequest {
  std::string email;
};
// Boost.Describe knows only the members listed here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(forgotPasswordRequest, (), (email))
constexpr json::Field kForgotFields[] = {{"email", "", json::kRequired}};
// The pointer is never read; its type alone selects the overload for this request.
constexpr std::span<const json::Field> zorvik_json_fields(const forgotPasswordRequest*) {
  return kForgotFields;
}

// The token is the raw one from the link. ResetPassword looks it up by its SHA-256 digest, while
// the new password goes through HashPassword.
struct resetPasswordRequest {
  std::string token;
  std::string new_password;
};
BOOST_DESCRIBE_STRUCT(resetPasswordRequest, (), (token, new_password))
constexpr json::Field kResetFields[] = {{"token", "", json::kRequired},
                                        {"new_password", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const resetPasswordRequest*) {
  return kResetFields;
}

namespace {

// Worded conditionally because known and unknown addresses both get it.
constexpr std::string_view kSentMessage =
    "Falls die E-Mail bekannt ist, wurde ein Reset-Link versendet.";
constexpr std::string_view kSubject = "Passwort zurücksetzen — zorvik";
constexpr std::string_view kBodyHead =
    "Hallo,\n\nbitte klicken Sie auf den folgenden Link um Ihr Passwort zurückzusetzen:\n\n";
// The stated hour has to match the expiry that ForgotPassword sets.
constexpr std::string_view kBodyTail =
    "\n\nDer Link ist 1 Stunde gültig.\n\nFalls Sie keine Passwortzurücksetzung angefordert "
    "haben, ignorieren Sie diese E-Mail.\n\nIhr zorvik Team";

// Run before a new token is stored, so that earlier links stop working. Used rows are kept.
constexpr std::string_view kDropUnusedSql =
    "DELETE FROM password_reset_tokens WHERE user_id = $1 AND used = false";
// $2 is the token's digest, not the token itself.
constexpr std::string_view kInsertTokenSql =
    "INSERT INTO password_reset_tokens (user_id, token, expires_at, used, created_at) "
    "VALUES ($1, $2, $3, false, now())";
constexpr std::string_view kLiveTokenSql =
    "SELECT id, user_id FROM password_reset_tokens "
    "WHERE token = $1 AND used = false AND expires_at > now()";
// The same conditions as kLiveTokenSql, plus a row lock. Of two redemptions at once the second
// waits for the first, and by then used is true, so it finds no row. Keep both conditions in step.
constexpr std::string_view kLockTokenSql =
    "SELECT id, user_id FROM password_reset_tokens "
    "WHERE token = $1 AND used = false AND expires_at > now() FOR UPDATE";
constexpr std::string_view kSetPasswordSql =
    "UPDATE users SET password = $2, updated_at = now() WHERE id = $1";
constexpr std::string_view kRaiseVersionSql =
    "UPDATE users SET password_version = password_version + 1 WHERE id = $1";
constexpr std::string_view kUseTokenSql =
    "UPDATE password_reset_tokens SET used = true WHERE id = $1";

// One answer for unknown, used and expired tokens, so the reply does not tell which it was.
constexpr Answer kInvalidToken{400, "invalid or expired token",
                               "Der Reset-Link ist ungültig oder abgelaufen."};

void answer_sent(http::Context& c) { c.respond(200, std::optional<int>(), kSentMessage); }

}  // namespace

// Stores the digest of a fresh token for an active account and mails the link, first by the event
// service and otherwise by the plain mailer. A locked client address is turned away before the
// body is read.
void AuthHandler::ForgotPassword(http::Context& c) {
  const std::string ip = c.client_ip();
  if (auto state = middleware::CheckBruteForce(*db_, ip); state.locked)
    return refuse_locked(c, state.remaining_seconds);
  forgotPasswordRequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  if (!email_syntax(req.email)) return answer(c, kEmailFieldValidationEmail);
  // Recorded before the lookup, so attempts count alike whether or not the account exists.
  middleware::RecordLoginAttempt(*db_, ip, req.email, false, Time::now(), failed_logins_alert_);

  // An inactive account is not found here and is therefore treated like an unknown address.
  auto user = db::first(*db_, db::Query<models::User>()
                                  .where_eq(&models::User::email, req.email)
                                  .where_eq(&models::User::active, true));
  if (!user) {
    // The same sentence for every address, a failed read included.
    if (!db::is_not_found(user.error())) best_effort(c, user, "ForgotPassword: user lookup failed");
    return answer_sent(c);
  }
  // A failure here does not stop the request; an older unused link then stays valid until its own
  // expiry.
  best_effort(c, db_->exec(kDropUnusedSql, {user->id}),
              "ForgotPassword: statement kDropUnusedSql failed");
  // An empty text means the random source failed. It must not go on, since its digest would be the
  // same for everyone. Hex digits need no escaping in the link.
  const std::string token = crypto::RandomHex(32);
  if (token.empty())
    return answer_error(c, Error("random source failed"), {.log = "failed to generate reset token"});
  const Time expires = Time::now() + std::chrono::hours(1);
  // Only the digest reaches the table, so the stored value cannot be used as a link. The row is
  // written before the mail goes out, so the link already works on arrival.
  if (auto r = db_->exec(kInsertTokenSql, {user->id, crypto::SHA256Hex(token), expires}); !r)
    return answer_error(c, r.error(), {.log = "failed to save reset token"},
                        {{"user_id", user->id}});

  const std::string link = opt_.panel_base_url + "/reset-password?token=" + token;
  bool sent = false;
  if (auto ev = events()) {
    auto st = ev->NotifyDirect("password_reset", user->language.empty() ? "de" : user->language,
                               std::nullopt, {{"reset_link", link}}, user->email);
    if (st)
      sent = true;
    else
      log::error("password reset e-mail via template failed, falling back",
                 {{"error", st.error()}, {"user_id", user->id}});
  }
  // Reached both when there is no event service and when its notification failed.
  if (!sent) {
    const std::string body = std::string(kBodyHead) + link + std::string(kBodyTail);
    // A mail that cannot be sent is only logged: the token stays stored and the caller gets the
    // usual sentence.
    if (auto st = opt_.mailer->SendContext(c.call_context(), user->email, kSubject, body); !st)
      log::error("failed to send password reset e-mail",
                 {{"error", st.error()}, {"user_id", user->id}});
  }
  log::info("password reset requested", {{"user_id", user->id}});
  answer_sent(c);
}

// Redeems a token in two stages: an unlocked look that turns dead tokens away early, then a
// transaction that checks again under a lock and makes the changes.
void AuthHandler::ResetPassword(http::Context& c) {
  resetPasswordRequest req;
  if (!bindInto(c, req, {.message = "Ungültige Anfrage"})) return;
  if (auto st = ValidatePassword(*settings_, req.new_password); !st)
    return answer(c, {400, st.error().message(), st.error().message()});
  const std::string digest = crypto::SHA256Hex(req.token);
  // A cheap look first: bcrypt is spent only on a live token, and never
  // while the transaction holds a connection and the token's lock.
  auto live = db_->exec(kLiveTokenSql, {digest});
  // Only a successful read without rows refuses here. After a failed read the request goes on, and
  // the locked read in the transaction decides.
  if (live && live->empty()) return answer(c, kInvalidToken);
  // Through not_found, a token that dies between the two reads gets the same answer as one that
  // was dead from the start.
  const OnError failed{.log = "password reset transaction failed",
                       .internal = {500, "internal server error",
                                    "Passwort konnte nicht gesetzt werden"},
                       .not_found = kInvalidToken};
  auto hash = crypto::HashPassword(req.new_password, crypto::kBcryptCost);
  if (!hash) return answer_error(c, hash.error(), failed);

  // Declared outside the transaction because the log line and the notification after it need the
  // id.
  uint64_t user_id = 0;
  // The three updates belong together: a new password without the used mark would leave the link
  // redeemable, and without the raised version older login tokens would live on.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    auto row = tx.exec(kLockTokenSql, {digest});
    if (!row) return fail(row.error());
    if (row->empty()) return fail("reset token not found", ErrorKind::kNotFound);
    const int64_t token_id = row->get<int64_t>(0, 0);
    user_id = row->get<uint64_t>(0, 1);
    if (auto r = tx.exec(kSetPasswordSql, {user_id, *hash}); !r) return fail(r.error());
    if (auto r = tx.exec(kRaiseVersionSql, {user_id}); !r) {
      log::error("failed to increment password version",
                 {{"error", r.error()}, {"user_id", user_id}});
      return fail(r.error());
    }
    if (auto r = tx.exec(kUseTokenSql, {token_id}); !r) return fail(r.error());
    return {};
  });
  // Success is logged and notified only past this point, so a failed transaction announces
  // nothing.
  if (!done(c, st, failed)) return;
  log::info("password reset completed", {{"user_id", user_id}});
  // The notification's result is not looked at: the password is already changed, and the answer
  // below does not depend on it.
  if (auto ev = events())
    ev->Notify("password_changed", std::nullopt, "de", {{"user_id", std::to_string(user_id)}});
  c.respond(200, std::optional<int>(), "Passwort erfolgreich zurückgesetzt.");
}

}  // namespace zorvik::handlers
