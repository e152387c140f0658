// One-time login links of AuthHandler: the administrator's link into a
// subscription's customer account and the redemption of every such link.
#include <boost/describe.hpp>
#include <span>
#include <string>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/auth/auth_handler.h"
#include "handlers/auth/login_tokens.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"
#include "models/customers.h"
#include "models/servers.h"

namespace zorvik::handlers {

// The redemption request carries nothing but the token; the account to log in is taken from the
// stored token, not from the client.
struct ssoLoginRequest {
  std::string token;
};
BOOST_DESCRIBE_STRUCT(ssoLoginRequest, (), (token))
constexpr json::Field kSSOLoginRequestFields[] = {{"token", "", json::kRequired}};
// Selected by the pointer's type; the pointer itself is never read.
constexpr std::span<const json::Field> zorvik_json_fields(const ssoLoginRequest*) {
  return kSSOLoginRequestFields;
}

struct ssoLinkAnswer {
  std::string login_url;
  int64_t expires_in = 0;
};
BOOST_DESCRIBE_STRUCT(ssoLinkAnswer, (), (login_url, expires_in))

namespace {

constexpr Answer kSubscriptionNotFound{404, "not_found", "Subscription nicht gefunden"};
constexpr Answer kNoCustomer{404, "no_customer", "Subscription hat keinen Kunden"};
constexpr Answer kUserNotFound{404, "user_not_found", "Kunden-Benutzer nicht gefunden"};
constexpr Answer kUserInactive{403, "user_inactive", "Benutzerkonto ist deaktiviert"};
constexpr Answer kForbiddenTarget{403, "forbidden_target",
                                  "SSO-Login für Admin-Konten nicht erlaubt"};
constexpr Answer kNoRandom{500, "token_generation_failed", "Token konnte nicht erzeugt werden"};
constexpr Answer kNotStored{500, "internal_error", "Token konnte nicht gespeichert werden"};
constexpr Answer kInvalidBody{400, "invalid_body", "token erforderlich"};
constexpr Answer kInvalidToken{401, "invalid_token", "Login-Link ist ungültig oder abgelaufen"};
constexpr Answer kUserUnavailable{401, "user_unavailable", "Benutzerkonto nicht verfügbar"};
constexpr Answer kSessionFailed{500, "token_generation_failed", kUnexpected};
// The link counts any failed read as a missing record.
constexpr OnError kSubscriptionLookup{.log = "sso: failed to load subscription",
                                      .not_found = kSubscriptionNotFound,
                                      .any_failure_not_found = true};
// Applies the same rule to the customer's user: a failed read is answered with 404 as well.
constexpr OnError kCustomerUserLookup{.log = "sso: failed to load the customer's user",
                                      .not_found = kUserNotFound,
                                      .any_failure_not_found = true};
// Without any_failure_not_found, unlike the two above: only a user that is really missing gets
// kUserUnavailable, and a database failure is kept apart from it.
constexpr OnError kRedeemUserLookup{.log = "sso: failed to load user",
                                    .not_found = kUserUnavailable};

}  // namespace

// Walks from the subscription to its customer and on to that customer's user, with a separate
// answer for a missing link, then stores a one-time token for the user and returns the login URL.
// No token is made until all checks on the target have passed.
void AuthHandler::AdminSubscriptionSSO(http::Context& c) {
  const auto id = c.path_id();
  if (!id) return;
  auto sub =
      found(c, db::find<models::Subscription>(*db_, *id), kSubscriptionLookup, {{"id", *id}});
  if (!sub) return;
  // An id of 0 means that no customer is assigned, so the lookup is skipped.
  if (sub->customer_id == 0) return answer(c, kNoCustomer);
  auto customer = db::find<models::Customer>(*db_, sub->customer_id);
  if (!customer) {
    // A customer id that points to no row is answered like a subscription without a customer.
    if (db::is_not_found(customer.error())) return answer(c, kNoCustomer);
    return answer_error(c, customer.error(), kSubscriptionLookup,
                        {{"customer_id", sub->customer_id}});
  }
  auto user = found(c, db::find<models::User>(*db_, customer->user_id), kCustomerUserLookup,
                    {{"user_id", customer->user_id}});
  if (!user) return;
  if (!user->active) return answer(c, kUserInactive);
  // The role is judged here, before a token exists, so that no link is issued for an administrator
  // account.
  if (user->role == "admin") return answer(c, kForbiddenTarget);

  const std::string token = new_login_token_text();
  // Empty text is how new_login_token_text reports a failure; it must not be stored as a token.
  if (token.empty())
    return answer_error(c, Error("random source failed"),
                        {.log = "sso: failed to generate token", .internal = kNoRandom});
  const middleware::Claims* me = middleware::GetClaims(c);
  // 0 stands for an unknown issuer when the request carries no claims. The value goes into the
  // token row, the audit entry and the log line.
  const uint64_t actor = me ? me->user_id : 0;
  if (auto row = store_login_token(*db_, token, user->id, actor, clock_.now()); !row)
    return answer_error(c, row.error(),
                        {.log = "sso: failed to persist login token", .internal = kNotStored});
  // Reached only once the token is stored, so the audit does not record a link that was never
  // usable.
  LogAction(*db_, c, "sso_issue", "subscription", sub->id, user->email,
            "actor=" + std::to_string(actor));
  log::info("sso login link issued",
            {{"subscription_id", sub->id}, {"target_user", user->id}, {"actor", actor}});
  c.ok(ssoLinkAnswer{.login_url = auto_login_url(opt_.panel_base_url, token),
                     .expires_in = kLoginTokenLifetime.count()});
}

// Turns a link's token into a session: spend the token, load its user, create the session token,
// record the login and answer.
void AuthHandler::SSOLogin(http::Context& c) {
  auto in = bodyAs<ssoLoginRequest>(c, {.fixed = kInvalidBody});
  if (!in) return;

  auto user_id = redeem_login_token(*db_, in->token, clock_.now());
  if (!user_id) {
    // Not found is an ordinary outcome and is not logged, while other errors are. The client gets
    // the same answer for both and cannot tell them apart.
    if (!db::is_not_found(user_id.error()))
      log::error("sso: failed to spend login token", {{"error", user_id.error()}});
    return answer(c, kInvalidToken);
  }
  // The token is spent from here on, whatever follows.
  auto user =
      found(c, db::find<models::User>(*db_, *user_id), kRedeemUserLookup, {{"user_id", *user_id}});
  if (!user) return;
  // Checked again because the account may have been deactivated after the link was issued. The
  // answer equals that for a missing user, so the two cases look alike to the caller.
  if (!user->active) return answer(c, kUserUnavailable);

  auto token = generateToken(c, *user);
  if (!token)
    return answer_error(c, token.error(),
                        {.log = "sso: failed to generate session token", .internal = kSessionFailed},
                        {{"user_id", user->id}});
  // The identity comes from the loaded user, because this request is the login itself. It is set
  // before LogAction so that the context already names the user when the entry is written.
  c.set(kAuditUserIDKey, user->id);
  c.set(kAuditUserEmailKey, user->email);
  c.set(kAuditUserRoleKey, user->role);
  LogAction(*db_, c, "sso_login", "user", user->id, user->email, "");
  log::info("sso login completed", {{"user_id", user->id}});
  respond_login(c, *user, *token, "OK");
}

}  // namespace zorvik::handlers
