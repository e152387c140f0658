#pragma once
// Password login, logout, the current user, the demo login and the one
// issuer of access tokens that every interactive login goes through.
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

namespace zorvik::handlers {

// Raises notification events; Notify returns at once and delivers on its
// own task.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual void Notify(std::string_view event, std::optional<uint64_t> customer_id,
                      std::string_view language,
                      const std::map<std::string, std::string>& variables) = 0;
};

// Extension hooks ("on_login", ...); Fire returns at once. The payload is a
// JSON object.
class ExtensionRegistry {
 public:
  virtual ~ExtensionRegistry() = default;
  virtual void Fire(std::string_view hook, std::string payload_json) = 0;
};
// Published once at start-up; while nothing is published no hook fires.
void PublishExtensionRegistry(std::shared_ptr<ExtensionRegistry> registry);
std::shared_ptr<ExtensionRegistry> PublishedExtensionRegistry();

// True exactly when the stored value, trimmed, is "true" or "1"; the
// default when the row is missing or the read fails.
bool panelSettingBoolDefault(db::Executor& db, std::string_view key, bool fallback);

// A LIKE pattern for the /24 network of an IPv4 address ("192.0.2.%"),
// given with or without a port; empty for anything else.
std::string loginNetLike(std::string_view address);

// Whether the user's earlier "login" audit rows never came from this
// address's network. A user without any such row (the first login) is
// never at a new location; IPv6 addresses are compared exactly.
bool IsNewLoginLocation(db::Executor& db, uint64_t user_id, std::string_view address);

// 64 lower-case hexadecimal digits from 32 random bytes; empty when the
// random source fails.
std::string newSessionID();

// At most max_bytes of s, cut at a character boundary; invalid UTF-8 and
// NUL bytes become U+FFFD, so PostgreSQL always accepts the text.
std::string CutUTF8(std::string_view s, size_t max_bytes);

struct AuthHandlerOptions {
  std::string jwt_secret;
  std::string panel_base_url;
  crypto::Key enc_key;  // DeriveKey(jwt_secret); decrypts TOTP secrets
  bool demo_mode = false;
};

class AuthHandler {
 public:
  AuthHandler(std::shared_ptr<db::Pool> db, AuthHandlerOptions options);

  // The emitter that raises "login_new_ip"; none means no events.
  void SetEvents(std::shared_ptr<EventEmitter> events);

  void Login(http::Context& c);
  void Logout(http::Context& c);
  void Me(http::Context& c);
  void DemoLogin(http::Context& c);

  // The access token of user. With a request a session row is written and
  // its id becomes "jti"; when that fails the token is issued without one.
  Result<std::string> generateToken(const http::Context* c, const models::User& user);
  Result<std::string> generateTempToken(const models::User& user);
  // session_timeout minutes; 24 hours when unset or not a positive number.
  std::chrono::seconds jwtTokenTTL();
  // Whether force_2fa obliges this user (TOTP off) to set up a second factor.
  bool force2FASetupRequired(const models::User& user);

 private:
  std::shared_ptr<EventEmitter> events();
  struct Names {
    std::string first_name, last_name;
  };
  Names names_of(const models::User& user, bool any_row);

  std::shared_ptr<db::Pool> db_;
  AuthHandlerOptions opt_;
  std::mutex events_mu_;
  std::shared_ptr<EventEmitter> events_;
};

}  // namespace zorvik::handlers
