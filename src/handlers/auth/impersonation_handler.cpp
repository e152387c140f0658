/*
 * Lets an administrator or a reseller work under another user's account for a limited time and
 * then go back to their own. Both entry points check the caller against the database, find the
 * target and pass it to start, which opens a session row, signs a token bound to that row and
 * writes the log entries. The token carries the target's identity plus the id and role of the real
 * caller. Return reads that id back, ends the impersonation's session and issues an ordinary token
 * for the original account. Helpers that return an optional have already answered the request when
 * it is empty, so their callers just return.
 */
#include "handlers/auth/impersonation_handler.h"

#include <boost/describe.hpp>
#include <chrono>
#include <optional>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/account_names.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/user_sessions.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "models/customers.h"

namespace zorvik::handlers {

struct impersonatedUser {
  uint64_t id = 0;
  std::string email;
  std::string role;
  std::string first_name;
  std::string last_name;
};
// The description macro makes the listed members visible to compile-time reflection; a new field
// has to be added to this list as well, or reflection does not see it.
BOOST_DESCRIBE_STRUCT(impersonatedUser, (), (id, email, role, first_name, last_name))

struct impersonationAnswer {
  std::string token;
  impersonatedUser user;
  uint64_t impersonated_by = 0;
  std::string original_role;
};
BOOST_DESCRIBE_STRUCT(impersonationAnswer, (), (token, user, impersonated_by, original_role))

struct returnedUser {
  uint64_t id = 0;
  std::string email;
  std::string role;
};
BOOST_DESCRIBE_STRUCT(returnedUser, (), (id, email, role))

struct returnAnswer {
  std::string token;
  returnedUser user;
};
BOOST_DESCRIBE_STRUCT(returnAnswer, (), (token, user))

namespace {

// Each lifetime is used twice, for the session row and for the token's "exp", so that both run out
// together. Two hours give an "exp" 7200 seconds after "iat", the 24 hours of a return token
// 86400.
constexpr auto kImpersonationLifetime = std::chrono::hours(2);
constexpr auto kReturnLifetime = std::chrono::hours(24);

constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentication required"};
constexpr Answer kNested{403, "nested_impersonation",
                         "Impersonation aus einer Impersonation-Session heraus ist nicht erlaubt"};
constexpr Answer kAdminInvalid{
    403, "actor_invalid", "Ihr Account ist nicht mehr aktiv oder besitzt keine Admin-Berechtigung"};
constexpr Answer kResellerInvalid{
    403, "actor_invalid",
    "Ihr Account ist nicht mehr aktiv oder besitzt keine Reseller-Berechtigung"};
constexpr Answer kBadUserId{400, "invalid user_id", ""};
constexpr Answer kBadCustomerId{400, "invalid customer_id", ""};
constexpr Answer kUserNotFound{404, "user not found", ""};
constexpr Answer kOtherAdmin{403, "cannot impersonate another admin", ""};
constexpr Answer kTokenFailed{500, "token generation failed", ""};
constexpr Answer kNoReseller{403, "reseller not found", ""};
constexpr Answer kCustomerNotFound{404, "customer not found", ""};
constexpr Answer kForeignCustomer{403, "customer does not belong to your reseller account",
                                  "Zugriff verweigert"};
// Same text as kUserNotFound but a 500: here the customer row exists and points to a user that
// does not, which is inconsistent data and not a wrong id from the caller.
constexpr Answer kCustomerUserMissing{500, "user not found", ""};
constexpr Answer kNotImpersonating{400, "not impersonating", ""};
constexpr Answer kOriginalMissing{500, "original user not found", ""};
// The middleware's answer to an ended session; also a token of an
// impersonation without session, which could otherwise return again and
// again.
constexpr Answer kReturnedAlready{401, "token_invalidated",
                                  "Your session has been invalidated. Please log in again."};

// The caller's own account, re-read: a token outlives a deactivation or a
// change of role until the middleware's next look, which is this request.
// A failed read is the failure, never "no longer active".
Result<bool> actor_valid(db::Pool& db, uint64_t id, std::string_view role) {
  // Three outcomes: a missing row gives false, as does an inactive account or another role; any
  // other database error is passed on as a failure. An administrator demoted to reseller therefore
  // gets false for "admin" even while the token still says "admin".
  auto u = db::find<models::User>(db, id);
  if (!u && !db::is_not_found(u.error())) return fail(u.error());
  return u && u->active && u->role == role;
}
constexpr OnError kActorLookup{.log = "failed to re-read the impersonating account"};

}  // namespace

std::string ImpersonationHandler::generateImpersonationToken(const models::User& target,
                                                             uint64_t actor_id,
                                                             std::string_view original_role,
                                                             Time now,
                                                             std::string_view jti) const {
  // The identity claims are the target's, so requests under this token run as the target with the
  // target's role. The real caller survives in impersonated_by and original_role alone, and Return
  // depends on the former to find the way back.
  middleware::Claims claims;
  claims.user_id = target.id;
  claims.email = target.email;
  claims.role = target.role;
  claims.impersonated_by = actor_id;
  claims.original_role = std::string(original_role);
  // The target's password version, not the caller's: it ties the token to the target's current
  // password.
  claims.password_version = target.password_version;
  claims.iat = now.unix_seconds();
  claims.exp = now.unix_seconds() + std::chrono::seconds(kImpersonationLifetime).count();
  claims.jti = std::string(jti);
  return middleware::SignToken(claims, jwt_secret_);
}

std::string ImpersonationHandler::generateReturnToken(const models::User& user, Time now,
                                                      std::string_view jti) const {
  // impersonated_by and original_role stay unset, which makes this an ordinary token: Return
  // refuses it with "not impersonating", and the account may start a new impersonation with it.
  middleware::Claims claims;
  claims.user_id = user.id;
  claims.email = user.email;
  claims.role = user.role;
  claims.password_version = user.password_version;
  claims.iat = now.unix_seconds();
  claims.exp = now.unix_seconds() + std::chrono::seconds(kReturnLifetime).count();
  claims.jti = std::string(jti);
  return middleware::SignToken(claims, jwt_secret_);
}

// Opens the session row whose id becomes the token's "jti". It has to run before signing, and with
// the same now as the token, so that row and token expire at the same moment. On failure the 500
// is already sent and the result is empty.
std::optional<std::string> ImpersonationHandler::session(http::Context& c, uint64_t user_id,
                                                         Time now,
                                                         std::chrono::seconds lifetime) {
  auto sid = openSession(*db_, c, user_id, now,
                         now + std::chrono::duration_cast<std::chrono::microseconds>(lifetime));
  if (!sid) {
    answer_error(c, sid.error(), {.log = "failed to record impersonation session", .internal = kTokenFailed},
                 {{"user_id", user_id}});
    return std::nullopt;
  }
  return std::move(*sid);
}

void ImpersonationHandler::log_impersonation(const http::Context& c, uint64_t actor,
                                             uint64_t target, std::string_view action) {
  models::ImpersonationLog row{.actor_user_id = actor,
                               .target_user_id = target,
                               .action = std::string(action),
                               .ip_address = c.client_ip()};
  // A failed insert is logged as a warning and goes no further: the impersonation or the return
  // carries on without its row.
  if (auto st = db::insert(*db_, row); !st)
    log::warn("failed to write impersonation log",
              {{"error", st.error()}, {"action", std::string(action)}});
}

// The part shared by both entry points, which must have finished their permission checks before
// calling it, since nothing here looks at the caller's rights. The order is session, token, log
// entries, so a start that failed leaves no "login_as" entry behind.
std::optional<std::string> ImpersonationHandler::start(http::Context& c, const models::User& target,
                                                       uint64_t actor,
                                                       std::string_view original_role) {
  // A session row like a login's, so that logout, revoking and a new
  // password end the impersonation too.
  const Time now = clock_.now();
  auto sid = session(c, target.id, now, kImpersonationLifetime);
  if (!sid) return std::nullopt;
  std::string token = generateImpersonationToken(target, actor, original_role, now, *sid);
  // An empty string is how a failed signing shows itself; it must not reach the client as a token.
  if (token.empty()) {
    answer_failure(c, "failed to sign impersonation token", kTokenFailed, Envelope::kData,
                   {{"user_id", target.id}});
    return std::nullopt;
  }
  log_impersonation(c, actor, target.id, "login_as");
  LogAction(*db_, c, "impersonate_start", "user", target.id, target.email,
            "actor=" + std::to_string(actor));
  return token;
}

// The names come from the caller of this method because the two paths get them differently: the
// admin path looks them up with account_names, the reseller path already holds the customer row.
void ImpersonationHandler::respond_started(http::Context& c, const models::User& target,
                                           std::string_view token, uint64_t actor,
                                           std::string_view original_role, AccountNames names) {
  c.ok(impersonationAnswer{.token = std::string(token),
                           .user = {.id = target.id,
                                    .email = target.email,
                                    .role = target.role,
                                    .first_name = std::move(names.first_name),
                                    .last_name = std::move(names.last_name)},
                           .impersonated_by = actor,
                           .original_role = std::string(original_role)});
}

void ImpersonationHandler::AdminImpersonate(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  // The token has room for one original account. Starting from within an impersonation would
  // overwrite it, and Return could no longer lead back to the first caller.
  if (me->impersonated_by) return answer(c, kNested);
  auto actor = found(c, actor_valid(*db_, me->user_id, "admin"), kActorLookup,
                     {{"user_id", me->user_id}});
  // Two levels: an empty optional means the lookup failed and is already answered, while a
  // contained false means the account was read and does not qualify, which gets the 403 below.
  if (!actor) return;
  if (!*actor) return answer(c, kAdminInvalid);
  const auto target_id = text::parse_id(c.param("user_id"));
  if (!target_id) return answer(c, kBadUserId);
  auto target = db::find<models::User>(*db_, *target_id);
  if (!target) {
    if (!db::is_not_found(target.error()))
      return answer_error(c, target.error(), {.log = "failed to load impersonation target"});
    return answer(c, kUserNotFound);
  }
  // This covers the caller's own account too, as its role was just confirmed to be "admin".
  if (target->role == "admin") return answer(c, kOtherAdmin);

  const auto token = start(c, *target, me->user_id, "admin");
  if (!token) return;
  log::info("admin impersonation",
            {{"actor", me->user_id}, {"target", target->id}, {"target_role", target->role}});
  respond_started(c, *target, *token, me->user_id, "admin", account_names(*db_, *target));
}

void ImpersonationHandler::ResellerImpersonate(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  if (me->impersonated_by) return answer(c, kNested);
  auto actor = found(c, actor_valid(*db_, me->user_id, "reseller"), kActorLookup,
                     {{"user_id", me->user_id}});
  if (!actor) return;
  if (!*actor) return answer(c, kResellerInvalid);
  const auto customer_id = text::parse_id(c.param("customer_id"));
  if (!customer_id) return answer(c, kBadCustomerId);
  // The token knows the user, but customers refer to the reseller row, so that row is looked up
  // first. Should a user have several, the first in id order counts.
  auto reseller = found(c,
                        db::first(*db_, db::Query<models::Reseller>()
                                            .where_eq(&models::Reseller::user_id, me->user_id)
                                            .order_by(&models::Reseller::id)),
                        {.log = "failed to load impersonating reseller", .not_found = kNoReseller},
                        {{"user_id", me->user_id}});
  if (!reseller) return;
  // Ownership before anything of the customer is used.
  auto customer =
      found(c, db::find<models::Customer>(*db_, *customer_id),
            {.log = "failed to load impersonation customer", .not_found = kCustomerNotFound},
            {{"customer_id", *customer_id}});
  if (!customer) return;
  // A customer without a reseller counts as foreign, and the test for a value must come before the
  // dereference. With reseller row 5, a customer whose reseller_id is 7 or unset gets the 403.
  if (!customer->reseller_id || *customer->reseller_id != reseller->id)
    return answer(c, kForeignCustomer);
  // The customer id from the path is not a user id; the account to impersonate is the one the
  // customer row names.
  auto target =
      found(c, db::find<models::User>(*db_, customer->user_id),
            {.log = "failed to load impersonation target", .not_found = kCustomerUserMissing},
            {{"user_id", customer->user_id}});
  if (!target) return;

  const auto token = start(c, *target, me->user_id, "reseller");
  if (!token) return;
  log::info("reseller impersonation", {{"actor", me->user_id}, {"target", target->id}});
  respond_started(c, *target, *token, me->user_id, "reseller",
                  {customer->first_name, customer->last_name});
}

void ImpersonationHandler::Return(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  // Must come before endSession, or a call with an ordinary token would end the caller's normal
  // session.
  if (!me->impersonated_by) return answer(c, kNotImpersonating);
  const uint64_t original_id = *me->impersonated_by;
  // Loaded while the impersonation's session is still open, so a failed lookup leaves the current
  // token usable and the call can be repeated.
  auto original = found(c, db::find<models::User>(*db_, original_id),
                        {.log = "failed to load original user", .not_found = kOriginalMissing},
                        {{"user_id", original_id}});
  if (!original) return;

  // Returning ends the impersonation's session: its token returns once.
  const Time now = clock_.now();
  auto ended = endSession(*db_, me->jti, now);
  if (!ended) return answer_error(c, ended.error(), {.log = "failed to end impersonation session"});
  // False means that there was no session left to end, as on a second call with the same token.
  // Stopping here, before a new session is opened, keeps one impersonation from yielding several
  // return tokens.
  if (!*ended) return answer(c, kReturnedAlready);
  auto sid = session(c, original->id, now, kReturnLifetime);
  if (!sid) return;
  const std::string token = generateReturnToken(*original, now, *sid);
  if (token.empty())
    return answer_failure(c, "failed to sign return token", kTokenFailed, Envelope::kData,
                          {{"user_id", original->id}});
  // Under an impersonation token me->user_id is the target, so the original account goes in as
  // actor and me->user_id as target. The "return" row thus names the pair in the same order as its
  // "login_as" row.
  log_impersonation(c, original->id, me->user_id, "return");
  // The row's user is the impersonated one: the request ran under that token.
  LogAction(*db_, c, "impersonate_end", "user", me->user_id, "",
            "returned_to=" + std::to_string(original->id));
  log::info("impersonation return",
            {{"original", original->id}, {"was_impersonating", me->user_id}});
  c.ok(
      returnAnswer{.token = token,
                   .user = {.id = original->id, .email = original->email, .role = original->role}});
}

}  // namespace zorvik::handlers
