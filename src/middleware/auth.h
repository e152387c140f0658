#pragma once
// Authentication of API requests (bearer token or X-API-Key) and the role
// gate behind it.
//
// Auth re-reads the user (and the login session of a token that names one)
// on every request, so deactivating a user, changing a password or revoking
// a session takes effect on the next request. On success it stores the
// caller's Claims in the request context:
//   "user_claims", "claims"  std::shared_ptr<const Claims> (one record)
//   "user_id"                uint64_t
// GetClaims is the way to read them.

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/handler.h"
#include "json/json.h"
#include "services/events.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
class LastUsedWriter;
class Settings;
}

namespace zorvik::middleware {

inline constexpr std::string_view kClaimsKey = "user_claims";
inline constexpr std::string_view kClaimsAliasKey = "claims";
inline constexpr std::string_view kUserIDKey = "user_id";

// The claims of an access token. A caller authenticated by an API key
// carries only user_id, email and role.
struct Claims {
  uint64_t user_id = 0;
  std::string email;
  std::string role;  // "admin", "reseller" or "customer"
  uint64_t customer_id = 0;
  // Set only on single-step tokens (the pending second factor of a login);
  // such a token never authenticates a request.
  std::string purpose;
  std::optional<uint64_t> impersonated_by;
  std::string original_role;
  uint64_t password_version = 0;
  bool setup_2fa_required = false;
  // Registered claims; times in Unix seconds.
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;  // the user_sessions row of a token issued at login
};
BOOST_DESCRIBE_STRUCT(Claims, (),
                      (user_id, email, role, customer_id, purpose, impersonated_by, original_role,
                       password_version, setup_2fa_required, iss, sub, aud, exp, nbf, iat, jti))
inline constexpr json::Field kClaimsJsonFields[] = {
    {"customer_id", "", json::kOmitEmpty},
    {"purpose", "", json::kOmitEmpty},
    {"impersonated_by", "", json::kOmitEmpty},
    {"original_role", "", json::kOmitEmpty},
    {"password_version", "", json::kOmitEmpty},
    {"setup_2fa_required", "", json::kOmitEmpty},
    {"iss", "", json::kOmitEmpty},
    {"sub", "", json::kOmitEmpty},
    {"aud", "", json::kOmitEmpty},
    {"exp", "", json::kOmitEmpty},
    {"nbf", "", json::kOmitEmpty},
    {"iat", "", json::kOmitEmpty},
    {"jti", "", json::kOmitEmpty},
};
constexpr std::span<const json::Field> zorvik_json_fields(const Claims*) {
  return kClaimsJsonFields;
}

// db is what Auth reads users, sessions and API keys through (the start-up
// hands it over as SetAPIKeyDB). Without one, API keys are refused with 500
// and tokens are checked by signature alone. alert hears of an address that
// reaches the login limit with API keys. last_used writes the keys' and
// sessions' last-used times off the request (the services' one); without
// one they are not recorded. clock (default Time::now) is what token
// times are compared with; tests move it. settings, when given, serves the
// login guard's two settings from its cache; without it every API-key
// request reads them.
http::HandlerFunc Auth(std::string jwt_secret, std::shared_ptr<db::Pool> db,
                       services::FailedLoginsAlert alert = {},
                       std::shared_ptr<services::LastUsedWriter> last_used = {},
                       std::function<Time()> clock = {},
                       std::shared_ptr<services::Settings> settings = {});
http::HandlerFunc RequireRole(std::vector<std::string> roles);

// The claims that Auth stored; nullptr when there are none. A Claims value
// stored directly under "user_claims" counts as well.
const Claims* GetClaims(const http::Context& c);

// Routes that a user whom the policy obliges to set up a second factor may
// still call, judged by the matched route pattern (Context::full_path()):
// the decoded path could end in "/auth/me" through an escaped "/" or a
// catch-all parameter.
bool TwoFASetupAllowed(std::string_view route);

// --- access tokens (HMAC-signed JWS compact form) ----------------------------

enum class TokenFailure { kInvalid, kExpired, kNotYetValid };

struct TokenError {
  TokenFailure kind = TokenFailure::kInvalid;
  // "token is malformed: token contains an invalid number of segments",
  // "token signature is invalid: signature is invalid",
  // "token has invalid claims: token is expired", ...
  std::string text;
};

// Verifies signature (HS256, HS384 or HS512 under secret; any other "alg"
// is refused), "exp" (required) and "nbf" against now, without leeway.
// "iat", "iss", "aud" and "sub" are read but not checked.
std::expected<Claims, TokenError> ParseToken(std::string_view token, std::string_view secret,
                                             Time now = Time::now());

enum class SigningMethod { kHS256, kHS384, kHS512 };

// The compact form of claims signed under secret; empty members marked
// omitted are left out.
std::string SignToken(const Claims& claims, std::string_view secret,
                      SigningMethod method = SigningMethod::kHS256);
// The same for a payload that Claims cannot carry (the OpenID Connect
// state with its nonce); payload_json is signed as given.
std::string SignPayload(std::string_view payload_json, std::string_view secret,
                        SigningMethod method = SigningMethod::kHS256);

}  // namespace zorvik::middleware
