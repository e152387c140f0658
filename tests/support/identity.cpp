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
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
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

Result<models::User> Identity::user(NewUser spec) {
  models::User u;
  u.email = spec.email.empty()
                ? "user" + std::to_string(++g_serial) + "-" + random_hex(4) + "@example.test"
                : std::move(spec.email);
  u.password = std::move(spec.password_hash);
  u.role = std::move(spec.role);
  u.reseller_id = spec.reseller_id;
  u.active = spec.active;
  u.totp_enabled = spec.totp_enabled;
  u.password_version = spec.password_version;
  if (auto s = db::insert(db_, u, {.as_given = {"active", "totp_enabled", "password_version"}}); !s)
    return fail(s.error().wrap("create test user"));
  return u;
}

Result<models::UserSession> Identity::session(const models::User& user, NewSession spec) {
  const Time now = Time::now();
  models::UserSession s;
  s.id = spec.id.empty() ? random_hex(32) : std::move(spec.id);
  s.user_id = user.id;
  s.ip_address = "127.0.0.1";
  s.user_agent = "zorvik-test";
  s.last_seen_at = spec.last_seen_at.value_or(now);
  s.expires_at = now + std::chrono::duration_cast<Time::Micros>(spec.lifetime);
  s.revoked_at = spec.revoked_at;
  if (auto st = db::insert(db_, s); !st) return fail(st.error().wrap("create test session"));
  // The layer may stamp time columns itself: put back what the test asked.
  if (spec.last_seen_at) {
    auto r = db_.exec("UPDATE user_sessions SET last_seen_at = $1 WHERE id = $2",
                      {*spec.last_seen_at, s.id});
    if (!r) return fail(r.error().wrap("create test session"));
    s.last_seen_at = *spec.last_seen_at;
  }
  return s;
}

Result<IssuedApiKey> Identity::api_key(const models::User& user, NewApiKey spec) {
  IssuedApiKey out;
  out.key = spec.key.empty() ? "zk_" + random_hex(24) : std::move(spec.key);
  out.record.user_id = user.id;
  out.record.name = std::move(spec.name);
  out.record.key_hash = sha256_hex(out.key);
  out.record.key_prefix = out.key.substr(0, std::min<size_t>(8, out.key.size()));
  out.record.expires_at = spec.expires_at;
  if (auto s = db::insert(db_, out.record); !s) return fail(s.error().wrap("create test api key"));
  return out;
}

std::string Identity::token(const models::User& user, const TokenSpec& spec) const {
  const int64_t now = Time::now().unix_seconds();
  boost::json::object claims;
  claims["user_id"] = user.id;
  claims["email"] = user.email;
  claims["role"] = spec.role.value_or(user.role);
  if (spec.customer_id) claims["customer_id"] = spec.customer_id;
  if (!spec.purpose.empty()) claims["purpose"] = spec.purpose;
  if (spec.impersonated_by) claims["impersonated_by"] = *spec.impersonated_by;
  if (!spec.original_role.empty()) claims["original_role"] = spec.original_role;
  if (const uint64_t pv = spec.password_version.value_or(user.password_version); pv)
    claims["password_version"] = pv;
  if (spec.setup_2fa_required) claims["setup_2fa_required"] = true;
  if (spec.expires_in) claims["exp"] = now + spec.expires_in->count();
  if (spec.not_before_in) claims["nbf"] = now + spec.not_before_in->count();
  claims["iat"] = now;
  if (!spec.jti.empty()) claims["jti"] = spec.jti;
  const std::string header = R"({"alg":")" + spec.alg + R"(","typ":"JWT"})";
  return sign_jwt(header, boost::json::serialize(claims),
                  spec.secret.empty() ? secret_ : spec.secret, spec.alg);
}

Result<std::string> Identity::login_token(const models::User& user, TokenSpec spec) {
  auto s = session(user);
  if (!s) return fail(s.error());
  spec.jti = s->id;
  return token(user, spec);
}

}  // namespace zorvik::testing
