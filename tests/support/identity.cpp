/*
 * Inserts users, sessions and API keys through the database layer and mints signed tokens for
 * them. Each row method fills a model from the wanted values, generates an identifying value left
 * empty, and returns the inserted model or a wrapped error. Minting touches no table: token turns
 * a user and the overrides into claims, and sign_jwt encodes and signs them. login_token joins
 * both halves, since the id of the session it inserts becomes the token's jti.
 */
#include "identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/json.hpp>

#include "db/record.h"

namespace zorvik::testing {
namespace {

std::atomic<uint64_t> g_serial{0};

const EVP_MD* digest_for(std::string_view alg) {
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  if (alg == "HS256") return EVP_sha256();
  return nullptr;
}

std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Three bytes make a 24-bit number, cut from the top into four 6-bit indexes: "Man" is 0x4D616E,
  // which gives 19, 22, 5, 46 and so "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One or two left-over bytes sit at the top of the 24 bits, with zero bits below; only the
  // characters that hold data are written. "M" gives "TQ" and "Ma" gives "TWE".
  if (const size_t rest = bytes.size() - i; rest == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string sign_jwt(std::string_view header_json, std::string_view payload_json,
                     std::string_view secret, std::string_view alg) {
  std::string out = base64url(header_json) + "." + base64url(payload_json);
  out += '.';
  if (const EVP_MD* md = digest_for(alg)) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The MAC covers header.payload without the dot that ends out. The view points into out, so it
    // must be used before the signature is appended, which may move the buffer.
    const std::string_view signing_input(out.data(), out.size() - 1);
    HMAC(md, secret.data(), int(secret.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
         &len);
    out += base64url(std::string_view(reinterpret_cast<const char*>(mac), len));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string random_hex(size_t n) {
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(n));
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), n);
}

Result<models::User> Identity::user(NewUser wanted) {
  models::User u;
  // The serial tells apart users made in this process; the eight random hex digits keep a second
  // process, whose serial also starts from one, from repeating an address in the same database.
  u.email = wanted.email.empty()
                ? "user" + std::to_string(++g_serial) + "-" + random_hex(4) + "@example.test"
                : std::move(wanted.email);
  u.password = std::move(wanted.password_hash);
  u.role = std::move(wanted.role);
  u.reseller_id = wanted.reseller_id;
  u.active = wanted.active;
  u.totp_enabled = wanted.totp_enabled;
  u.password_version = wanted.password_version;
  if (auto s = db::insert(db_, u,
                          {.as_given = {&models::User::active, &models::User::totp_enabled,
                                        &models::User::password_version}});
      !s)
    return fail(s.error().wrap("create test user"));
  return u;
}

Result<models::UserSession> Identity::session(const models::User& user, NewSession wanted) {
  const Time now = Time::now();
  models::UserSession s;
  s.id = wanted.id.empty() ? random_hex(32) : std::move(wanted.id);
  s.user_id = user.id;
  s.ip_address = "127.0.0.1";
  s.user_agent = "zorvik-test";
  s.last_seen_at = wanted.last_seen_at.value_or(now);
  // A negative lifetime puts the expiry in the past, which gives an already expired session.
  s.expires_at = now + std::chrono::duration_cast<Time::Micros>(wanted.lifetime);
  s.revoked_at = wanted.revoked_at;
  if (auto st = db::insert(db_, s); !st) return fail(st.error().wrap("create test session"));
  // The layer may stamp time columns itself: put back what the test asked.
  if (wanted.last_seen_at) {
    auto r = db_.exec("UPDATE user_sessions SET last_seen_at = $1 WHERE id = $2",
                      {*wanted.last_seen_at, s.id});
    if (!r) return fail(r.error().wrap("create test session"));
    s.last_seen_at = *wanted.last_seen_at;
  }
  return s;
}

Result<IssuedApiKey> Identity::api_key(const models::User& user, NewApiKey wanted) {
  IssuedApiKey out;
  out.key = wanted.key.empty() ? "zk_" + random_hex(24) : std::move(wanted.key);
  out.record.user_id = user.id;
  out.record.name = std::move(wanted.name);
  // Of the key, the record holds just the hash and the first eight characters; the full text goes
  // back in out.key. The prefix of a generated key is "zk_" and five hex digits.
  out.record.key_hash = sha256_hex(out.key);
  out.record.key_prefix = out.key.substr(0, std::min<size_t>(8, out.key.size()));
  out.record.expires_at = wanted.expires_at;
  if (auto s = db::insert(db_, out.record); !s) return fail(s.error().wrap("create test api key"));
  return out;
}

std::string Identity::token(const models::User& user, const TokenSpec& wanted) const {
  const int64_t now = Time::now().unix_seconds();
  boost::json::object claims;
  claims["user_id"] = user.id;
  claims["email"] = user.email;
  claims["role"] = wanted.role.value_or(user.role);
  if (wanted.customer_id) claims["customer_id"] = wanted.customer_id;
  if (!wanted.purpose.empty()) claims["purpose"] = wanted.purpose;
  if (wanted.impersonated_by) claims["impersonated_by"] = *wanted.impersonated_by;
  if (!wanted.original_role.empty()) claims["original_role"] = wanted.original_role;
  // An override wins even when it is 0, and a version of 0 leaves the claim out. A user at version
  // 3 with an override of 0 thus gets a token without password_version.
  if (const uint64_t pv = wanted.password_version.value_or(user.password_version); pv)
    claims["password_version"] = pv;
  if (wanted.setup_2fa_required) claims["setup_2fa_required"] = true;
  // A negative offset gives a token that has already expired: -60 seconds sets exp a minute before
  // iat.
  if (wanted.expires_in) claims["exp"] = now + wanted.expires_in->count();
  if (wanted.not_before_in) claims["nbf"] = now + wanted.not_before_in->count();
  claims["iat"] = now;
  if (!wanted.jti.empty()) claims["jti"] = wanted.jti;
  const std::string header = R"({"alg":")" + wanted.alg + R"(","typ":"JWT"})";
  return sign_jwt(header, boost::json::serialize(claims),
                  wanted.secret.empty() ? secret_ : wanted.secret, wanted.alg);
}

Result<std::string> Identity::login_token(const models::User& user, TokenSpec wanted) {
  auto s = session(user);
  if (!s) return fail(s.error());
  // Replaces a jti the caller set, as the token must name the session row just created.
  wanted.jti = s->id;
  return token(user, wanted);
}

}  // namespace zorvik::testing
