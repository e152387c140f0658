#pragma once
// Password login, logout, the current user, the demo login, one-time login
// links and the one issuer of access tokens that every interactive login
// goes through.
//
// An access token is HS256 under JWT_SECRET; its "jti" names a
// user_sessions row, which makes it revocable. A user with TOTP switched on
// first gets a five-minute token that can only complete the login.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "handlers/auth/wrong_codes.h"
#include "middleware/brute_force.h"
#include "services/smtp/mail.h"
#include "services/services.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}
namespace zorvik::models {
struct User;
}
namespace zorvik::middleware {
struct Claims;
}

namespace zorvik::handlers {

// A LIKE pattern for the /24 network of an IPv4 address ("192.0.2.%"),
// given with or without a port; empty for anything else.
std::string loginNetLike(std::string_view address);

// Whether the user's earlier "login" audit rows never came from this
// address's network. A user without any such row (the first login) is
// never at a new location; IPv6 addresses are compared exactly.
bool IsNewLoginLocation(db::Executor& db, uint64_t user_id, std::string_view address);

struct AuthHandlerOptions {
  std::string jwt_secret;
  std::string panel_base_url;
  crypto::Key enc_key;  // DeriveKey(jwt_secret); decrypts TOTP secrets
  bool demo_mode = false;
  // The plain mailer on the environment's SMTP values, with the panel's
  // sender rule: the reset mail when the template mail cannot go out.
  // None: one to localhost with that rule.
  std::shared_ptr<const services::Mailer> mailer;
};

class AuthHandler {
 public:
  // Hooks fire through the services' extension registry; none, no hooks.
  AuthHandler(const services::Services& services, AuthHandlerOptions options);

  // The emitter that raises "login_new_ip"; none means no events.
  void SetEvents(std::shared_ptr<services::EventEmitter> events);

  void Login(http::Context& c);
  void Logout(http::Context& c);
  void Me(http::Context& c);
  void DemoLogin(http::Context& c);
  // One-time login links (login_tokens.h): an administrator's link into a
  // subscription's customer account, and the redemption of any such link.
  void AdminSubscriptionSSO(http::Context& c);
  void SSOLogin(http::Context& c);

  // Two-factor enrolment (two_factor.cpp) and the second step of a login.
  void Setup2FA(http::Context& c);
  void Confirm2FA(http::Context& c);
  void Disable2FA(http::Context& c);
  void Verify2FA(http::Context& c);

  // Password reset by mailed link (password_reset.cpp).
  void ForgotPassword(http::Context& c);
  void ResetPassword(http::Context& c);

  // The access token of user for the request c: a session row is written
  // and its id becomes "jti". No session, no token: when the row cannot be
  // written the answer is "record session: …", since a token without one
  // could not be logged out.
  Result<std::string> generateToken(const http::Context& c, const models::User& user);
  Result<std::string> generateTempToken(const models::User& user);
  // The claims of a valid, unexpired temporary token: "invalid temp token"
  // or "token is not a 2FA pending token" otherwise.
  Result<middleware::Claims> parseTempToken(std::string_view token);
  // session_timeout minutes; 24 hours when unset or not a positive number.
  std::chrono::seconds jwtTokenTTL();
  // Whether force_2fa obliges this user (TOTP off) to set up a second
  // factor; a failed read is the failure, never "not obliged".
  Result<bool> force2FASetupRequired(const models::User& user);
  Result<bool> force2FASetupRequired(std::string_view role, bool totp_enabled);

 private:
  std::shared_ptr<services::EventEmitter> events();
  // The guard's place for an attempt of c's address with this e-mail,
  // waiting for the address's attempts in flight as the guard does; a
  // locked address (429) or a wait that ran out (503) is answered here.
  std::optional<middleware::LoginAttemptTicket> beginAttempt(http::Context& c,
                                                             std::string_view email);
  // The login answer: token, its lifetime and the user with the names of
  // account_names.
  void respond_login(http::Context& c, const models::User& user, const std::string& token,
                     std::string_view message, bool any_row_names = false);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<services::ExtensionRegistry> extensions_;
  services::FailedLoginsAlert failed_logins_alert_;
  services::Clock clock_;
  AuthHandlerOptions opt_;
  std::mutex events_mu_;
  std::shared_ptr<services::EventEmitter> events_;
  // How long an attempt waits for the address's attempts in flight, and
  // what wakes it when one of this handler settles.
  std::chrono::milliseconds attempt_wait_;
  middleware::SettledAttempts settled_attempts_;
  // Wrong second-factor codes per temporary token.
  WrongCodeLimit wrong_codes_;
};

}  // namespace zorvik::handlers
