#pragma once
// One-time login tokens: the administrator's link into a customer account
// and the end of an OpenID Connect sign-in. Only the SHA-256 of the token
// text is stored; the text leaves the panel inside the link alone.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct LoginToken;
}

namespace zorvik::handlers {

inline constexpr std::chrono::seconds kLoginTokenLifetime{300};

// 64 lower-case hexadecimal digits from 32 random bytes; empty when the
// random source failed.
std::string new_login_token_text();

// Writes the row of a token text drawn by new_login_token_text: the digest
// of the text (not of the raw bytes), the account it signs in, the user who
// had it made, expiry now + 300 s.
Result<models::LoginToken> store_login_token(db::Executor& db, std::string_view token,
                                             uint64_t user_id, uint64_t created_by, Time now);

// The front end's page that redeems the token: base without trailing "/",
// then "/auto-login?token=" and the text.
std::string auto_login_url(std::string_view panel_base_url, std::string_view token);

// Spends the token in one conditional update, so that of concurrent
// redemptions exactly one wins. The user id of the row; kNotFound when no
// row has the digest, or it is spent or expired (not told apart).
Result<uint64_t> redeem_login_token(db::Executor& db, std::string_view token, Time now);

}  // namespace zorvik::handlers
