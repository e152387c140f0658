#pragma once
// Users, login sessions and API keys for tests, and access tokens minted for
// them.
//
//   testing::Identity id(pool());
//   auto admin = id.user({.role = "admin"});
//   auto session = id.session(*admin);
//   std::string auth = id.bearer(*admin, {.jti = session->id});
//   auto key = id.api_key(*admin);   // key->key is the secret to send
//
// Tokens are signed here with OpenSSL directly, not with the code under
// test, so a fault in the verifier's encoding cannot hide itself. sign_jwt
// crafts tokens with any header and payload for the refusal cases.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "db/conn.h"
#include "models/accounts.h"

namespace zorvik::testing {

inline constexpr std::string_view kTestJwtSecret = "zorvik-test-jwt-secret";

struct NewUser {
  std::string email;  // empty: a fresh unique address
  std::string role = "customer";
  bool active = true;
  bool totp_enabled = false;
  uint64_t password_version = 0;
  std::string password_hash = "!";  // matches no password
  std::optional<uint64_t> reseller_id;
};

struct NewSession {
  std::string id;                    // empty: 64 random lower-case hex digits
  std::optional<Time> last_seen_at;  // default: now
  std::optional<Time> revoked_at;
  std::chrono::seconds lifetime = std::chrono::hours(24);
};

struct NewApiKey {
  std::string key;  // empty: a fresh random key
  std::optional<Time> expires_at;
  std::string name = "test key";
};

struct IssuedApiKey {
  models::ApiKey record;
  std::string key;  // the secret the caller sends in X-API-Key
};

// Claims of a minted token. The user's id, e-mail, role and
// password_version are taken from the user unless overridden.
struct TokenSpec {
  std::string alg = "HS256";  // HS256, HS384, HS512 (others sign as HS256)
  std::string secret;         // empty: the Identity's secret
  // Relative to now; nullopt leaves "exp" out.
  std::optional<std::chrono::seconds> expires_in = std::chrono::hours(1);
  std::optional<std::chrono::seconds> not_before_in;  // "nbf" relative to now
  std::string jti;
  std::string purpose;
  uint64_t customer_id = 0;
  std::optional<uint64_t> impersonated_by;
  std::string original_role;
  std::optional<uint64_t> password_version;
  std::optional<std::string> role;
  bool setup_2fa_required = false;
};

class Identity {
 public:
  explicit Identity(db::Executor& db, std::string secret = std::string(kTestJwtSecret))
      : db_(db), secret_(std::move(secret)) {}

  const std::string& secret() const { return secret_; }

  Result<models::User> user(NewUser wanted = {});
  Result<models::UserSession> session(const models::User& user, NewSession wanted = {});
  Result<IssuedApiKey> api_key(const models::User& user, NewApiKey wanted = {});

  std::string token(const models::User& user, const TokenSpec& wanted = {}) const;
  // "Bearer <token>"
  std::string bearer(const models::User& user, const TokenSpec& wanted = {}) const {
    return "Bearer " + token(user, wanted);
  }
  // A session row and a token bound to it, as a login issues them.
  Result<std::string> login_token(const models::User& user, TokenSpec wanted = {});

 private:
  db::Executor& db_;
  std::string secret_;
};

// Unpadded base64url of bytes.
std::string base64url(std::string_view bytes);
// Compact JWS of the two JSON texts as given, signed with HMAC under alg
// ("HS256", "HS384", "HS512"); any other alg gets an empty signature, as
// "none" would carry.
std::string sign_jwt(std::string_view header_json, std::string_view payload_json,
                     std::string_view secret, std::string_view alg = "HS256");
// SHA-256 as 64 lower-case hexadecimal digits (the stored API key hash).
std::string sha256_hex(std::string_view bytes);
// n random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);

}  // namespace zorvik::testing
