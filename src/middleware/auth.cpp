#include "middleware/auth.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <chrono>
#include <boost/json/value.hpp>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "crypto/base64url.h"
#include "crypto/digest.h"
#include "db/failure.h"
#include "db/pool.h"
#include "db/shared_reads.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth_user.h"
#include "middleware/brute_force.h"
#include "middleware/unavailable.h"
#include "services/accounts/last_used.h"

namespace zorvik::middleware {
namespace {

// --- token verification ------------------------------------------------------------

struct TokenWire {
  uint64_t user_id = 0;
  std::string email;
  std::string role;
  uint64_t customer_id = 0;
  std::string purpose;
  std::optional<uint64_t> impersonated_by;
  std::string original_role;
  uint64_t password_version = 0;
  bool setup_2fa_required = false;
  std::string iss;
  std::string sub;
  boost::json::value aud;
  std::optional<double> exp;
  std::optional<double> nbf;
  std::optional<double> iat;
  std::string jti;
};
BOOST_DESCRIBE_STRUCT(TokenWire, (),
                      (user_id, email, role, customer_id, purpose, impersonated_by, original_role,
                       password_version, setup_2fa_required, iss, sub, aud, exp, nbf, iat, jti))

struct HeaderWire {
  boost::json::value alg;
};
BOOST_DESCRIBE_STRUCT(HeaderWire, (), (alg))

std::optional<crypto::Sha> hmac_digest(std::string_view alg) {
  if (alg == "HS256") return crypto::Sha::k256;
  if (alg == "HS384") return crypto::Sha::k384;
  if (alg == "HS512") return crypto::Sha::k512;
  return std::nullopt;
}

// Algorithms a token may name that exist but are not ours: they reach the key
// selection and are refused there. Any other name is unknown.
bool known_alg(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"RS256", "RS384", "RS512", "PS256",
                                                "PS384", "PS512", "ES256", "ES384",
                                                "ES512", "EdDSA", "none"};
  for (auto k : kKnown)
    if (k == alg) return true;
  return false;
}

std::string encode_segment(std::string_view bytes) {
  return crypto::EncodeBase64URL(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::unexpected<TokenError> token_error(std::string text,
                                        TokenFailure kind = TokenFailure::kInvalid) {
  return std::unexpected(TokenError{kind, std::move(text)});
}

// The token's parts are whole documents, so a cut-off one reads as the
// document decoder says it, not as a stream reader would.
std::string json_error(const Error& e) {
  if (e.message() == "EOF" || e.message() == "unexpected EOF")
    return "unexpected end of JSON input";
  return e.message();
}

std::string header_json_error(const Error& e) {
  return "token is malformed: could not JSON decode header: " + json_error(e);
}

int64_t to_seconds(double v) {
  const double f = std::floor(v);
  if (f >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(f);
}

std::vector<std::string> audience(const boost::json::value& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.emplace_back(v.as_string());
  } else if (v.is_array()) {
    for (const auto& e : v.as_array())
      if (e.is_string()) out.emplace_back(e.as_string());
  }
  return out;
}

// --- answers ---------------------------------------------------------------------

void refuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.fail(status, error, message);
  c.abort();
}

// A read the answer depends on failed: nothing is known about the caller,
// so neither a refusal nor a failed attempt.
void database_failed(http::Context& c, const Error& e, log::Attr id) {
  if (e.is(db::kErrPoolExhausted)) return AnswerDatabaseUnavailable(c);
  log::error("database error during authentication",
             {{"error", e}, std::move(id), {"method", c.method()}, {"path", c.path()}});
  refuse(c, 500, "internal server error", "An unexpected error occurred");
}

void refuse_locked(http::Context& c, int64_t remaining) {
  std::string body = "{\"data\":{\"remaining_seconds\":";
  body += std::to_string(remaining);
  body += "},\"error\":\"too_many_attempts\",\"message\":";
  json::append_quoted(body, BruteForceMessage(remaining));
  body += '}';
  c.data(429, http::kContentTypeJson, body);
  c.abort();
}

// The columns u.id, u.email, u.role, u.reseller_id, u.active,
// u.totp_enabled, u.created_at, u.updated_at of a statement, from column
// first on.
std::shared_ptr<const AuthUser> auth_user(const db::Rows& rows, int first) {
  auto u = std::make_shared<AuthUser>();
  u->id = rows.get<uint64_t>(0, first);
  u->email = rows.get<std::string>(0, first + 1);
  u->role = rows.get<std::string>(0, first + 2);
  u->reseller_id = rows.get<std::optional<uint64_t>>(0, first + 3);
  u->active = rows.get<bool>(0, first + 4);
  u->totp_enabled = rows.get<bool>(0, first + 5);
  u->created_at = rows.get<Time>(0, first + 6);
  u->updated_at = rows.get<Time>(0, first + 7);
  return u;
}

void accept(http::Context& c, std::shared_ptr<const Claims> claims,
            std::shared_ptr<const AuthUser> user = {}) {
  if (user) c.set(kAuthUserKey, std::move(user));
  const uint64_t id = claims->user_id;
  c.set(kClaimsKey, claims);
  c.set(kClaimsAliasKey, std::move(claims));
  c.set(kUserIDKey, id);
  c.next();
}

// The address's guard (its settings, failures in the window and the
// oldest of them) and the key with its owner in one round trip: $1 the
// address, $2 the key's hash, $3 the time now. The key's columns are NULL
// when it is unknown; a locked address is refused on the guard's columns
// alone, whatever the key.
#define ZORVIK_KEY_SQL(CFG, FROM_CFG, MAX, LOCKOUT)                                          \
  CFG "f AS (SELECT count(*) AS n, min(a.created_at) AS oldest FROM login_attempts a" FROM_CFG \
  " WHERE a.ip = $1 AND a.success = false AND a.pending = false "                           \
  "AND a.created_at > $3::timestamptz - make_interval(mins => " LOCKOUT ")) "                \
  "SELECT " MAX ", " LOCKOUT ", f.n, f.oldest, "                                             \
  "kr.kid, kr.kuser, kr.kexp, kr.has_user, kr.uid, kr.email, kr.role, kr.reseller_id, "      \
  "kr.active, kr.totp_enabled, kr.created_at, kr.updated_at FROM f" FROM_CFG " "             \
  "LEFT JOIN (SELECT k.id AS kid, k.user_id AS kuser, k.expires_at AS kexp, "                \
  "u.id IS NOT NULL AS has_user, u.id AS uid, u.email, u.role, u.reseller_id, u.active, "    \
  "u.totp_enabled, u.created_at, u.updated_at "                                              \
  "FROM api_keys k LEFT JOIN users u ON u.id = k.user_id "                                   \
  "WHERE k.key_hash = $2 ORDER BY k.id LIMIT 1) kr ON true"
constexpr std::string_view kKeySql = ZORVIK_KEY_SQL(
    "WITH cfg AS (SELECT " ZORVIK_LOGIN_MAX_ATTEMPTS_SQL " AS max_attempts, "
    ZORVIK_LOGIN_LOCKOUT_MINUTES_SQL " AS lockout), ", ", cfg", "cfg.max_attempts", "cfg.lockout");
// The same with the settings given, $4 the attempts and $5 the minutes: read
// from the settings' cache, they cost the statement a third of its time.
constexpr std::string_view kKeyGivenSettingsSql =
    ZORVIK_KEY_SQL("WITH ", "", "$4::int", "$5::int");
#undef ZORVIK_KEY_SQL
// How long the API-key path keeps the two settings; a write through the
// settings service drops them at once.
constexpr auto kLoginSettingsAge = std::chrono::seconds(5);
// Columns of the key and its owner in kKeySql's answer.
constexpr int kKeyColumn = 4;
// The user and, for a token with a session id ($2), its session in one
// round trip; the answers are those of two reads, since the session is
// looked at only once the user checks passed. The role, and the customer
// link when the token names one, are compared with the token's: a changed
// account must log in again to get its new rights, not keep the old ones
// until the token expires. An impersonation (the user who started it)
// lasts only while that user is active.
//
// A check the token does not call for is the constant true, one statement
// for each combination: as a catch-all ("$n = 0 OR EXISTS …") it made
// PostgreSQL plan the statement afresh for every request, which cost it
// more than running it.
#define ZORVIK_USER_SQL(CUSTOMER, IMPERSONATOR)                                             \
  "SELECT u.password_version, u.active, u.totp_enabled, u.role, " CUSTOMER                  \
  ", s.id IS NOT NULL, s.last_seen_at, s.revoked_at, " IMPERSONATOR                         \
  ", u.id, u.email, u.role, u.reseller_id, u.active, u.totp_enabled, u.created_at, "        \
  "u.updated_at FROM users u LEFT JOIN user_sessions s ON s.id = $2::text WHERE u.id = $1"
#define ZORVIK_CUSTOMER_CHECK(N) \
  "EXISTS (SELECT 1 FROM customers c WHERE c.id = $" N "::bigint AND c.user_id = u.id)"
#define ZORVIK_IMPERSONATOR_CHECK(N) \
  "EXISTS (SELECT 1 FROM users a WHERE a.id = $" N "::bigint AND a.active)"
constexpr std::string_view kUserSql = ZORVIK_USER_SQL("true", "true");
constexpr std::string_view kUserCustomerSql =
    ZORVIK_USER_SQL(ZORVIK_CUSTOMER_CHECK("3"), "true");
constexpr std::string_view kUserImpersonatedSql =
    ZORVIK_USER_SQL("true", ZORVIK_IMPERSONATOR_CHECK("3"));
constexpr std::string_view kUserCustomerImpersonatedSql =
    ZORVIK_USER_SQL(ZORVIK_CUSTOMER_CHECK("3"), ZORVIK_IMPERSONATOR_CHECK("4"));
#undef ZORVIK_IMPERSONATOR_CHECK
#undef ZORVIK_CUSTOMER_CHECK
#undef ZORVIK_USER_SQL

// The user statement for these claims, with its parameters; every
// request runs it, so it shares its loop's connection with the others.
Result<db::Rows> read_user(db::Pool& db, const Claims& claims) {
  const db::Param user = claims.user_id, session = claims.jti;
  const uint64_t customer = claims.customer_id;
  const uint64_t impersonator = claims.impersonated_by.value_or(0);
  if (customer != 0 && impersonator != 0)
    return db::exec_shared(db, kUserCustomerImpersonatedSql,
                           {user, session, customer, impersonator});
  if (customer != 0) return db::exec_shared(db, kUserCustomerSql, {user, session, customer});
  if (impersonator != 0)
    return db::exec_shared(db, kUserImpersonatedSql, {user, session, impersonator});
  return db::exec_shared(db, kUserSql, {user, session});
}

constexpr auto kSessionTouchEvery = std::chrono::minutes(5);

// An accepted API key leaves a success row for its address at most once a
// minute. A success of a key wipes nothing, so the rows only witness that
// the address authenticated; one per request was a write for every call
// and a table that grew by the request rate. Bounded: a full table drops
// the addresses it has not written for within the minute, and all of them
// when each has.
class SuccessRecords {
 public:
  static constexpr auto kEvery = std::chrono::minutes(1);

  // True when a success row of ip is due now; the caller then writes it.
  bool due(const std::string& ip, Time now) {
    std::lock_guard lock(mu_);
    auto it = last_.find(ip);
    if (it != last_.end() && now - it->second < kEvery && !(now < it->second)) return false;
    if (it == last_.end() && last_.size() >= kMax) {
      std::erase_if(last_, [&](const auto& e) { return !(now - e.second < kEvery); });
      if (last_.size() >= kMax) last_.clear();
    }
    last_.insert_or_assign(ip, now);
    return true;
  }

 private:
  static constexpr size_t kMax = 8192;
  std::mutex mu_;
  std::unordered_map<std::string, Time> last_;
};

void api_key_path(http::Context& c, std::string_view key, const std::shared_ptr<db::Pool>& db,
                  const services::FailedLoginsAlert& alert, services::LastUsedWriter* last_used,
                  services::Settings* settings, SuccessRecords& successes,
                  const std::function<Time()>& clock) {
  if (!db) return refuse(c, 500, "api key auth not configured", "Internal server error");
  const std::string& ip = c.client_ip();
  const Time checked_at = Time::now();
  auto rows = [&] {
    if (!settings) return db::exec_shared(*db, kKeySql, {ip, crypto::SHA256Hex(key), checked_at});
    const auto s = LoadLoginProtection(*settings, kLoginSettingsAge);
    return db::exec_shared(*db, kKeyGivenSettingsSql,
                           {ip, crypto::SHA256Hex(key), checked_at, s.max_attempts, s.lockout_minutes});
  }();
  if (!rows) return database_failed(c, rows.error(), {"ip", ip});
  if (!rows->empty()) {
    const LoginProtectionSettings settings{.max_attempts = rows->get<int64_t>(0, 0),
                                           .lockout_minutes = rows->get<int64_t>(0, 1)};
    const auto bf = LockOf(rows->get<int64_t>(0, 2), rows->get<std::optional<Time>>(0, 3),
                           settings, checked_at);
    if (bf.locked) return refuse_locked(c, bf.remaining_seconds);
  }

  auto failed = [&](std::string_view error, std::string_view message) {
    RecordLoginAttempt(*db, ip, "", false, Time::now(), alert);
    refuse(c, 401, error, message);
  };
  if (rows->empty() || rows->is_null(0, kKeyColumn))
    return failed("invalid api key", "Invalid API key");
  const uint64_t key_id = rows->get<uint64_t>(0, kKeyColumn);
  const uint64_t user_id = rows->get<uint64_t>(0, kKeyColumn + 1);
  const auto expires_at = rows->get<std::optional<Time>>(0, kKeyColumn + 2);
  const Time now = Time::now();
  if (expires_at && *expires_at < now) return failed("api key expired", "API key has expired");

  if (!rows->get<bool>(0, kKeyColumn + 3) || !rows->get<bool>(0, kKeyColumn + 8))
    return failed("user inactive or not found", "API key owner is inactive");
  auto owner = auth_user(*rows, kKeyColumn + 4);

  if (const Time at = clock ? clock() : now; successes.due(ip, at))
    RecordLoginAttempt(*db, ip, "", true, at);
  if (last_used) last_used->key(db, key_id, now);

  auto claims = std::make_shared<Claims>();
  claims->user_id = user_id;
  claims->email = owner->email;
  claims->role = owner->role;
  accept(c, std::move(claims), std::move(owner));
}

// Tokens whose signature held, by their whole text: a client sends the same
// token with every request, and checking it (the HMAC and two JSON decodes)
// was a third of what /auth/me cost. Only the signature is taken on trust;
// "exp" and "nbf" are compared with the clock on every use, and the user
// and session rows are read for every request as before. Bounded: a full
// shard drops its expired tokens, and all of them when none has expired.
class VerifiedTokens {
 public:
  std::shared_ptr<const Claims> find(std::string_view token, Time now) {
    Shard& s = shard(token);
    std::shared_ptr<const Claims> claims;
    {
      std::lock_guard lock(s.mu);
      auto it = s.tokens.find(token);
      if (it == s.tokens.end()) return nullptr;
      claims = it->second;
    }
    return in_time(*claims, now) ? claims : nullptr;
  }

  void put(std::string_view token, std::shared_ptr<const Claims> claims, Time now) {
    Shard& s = shard(token);
    std::lock_guard lock(s.mu);
    if (s.tokens.size() >= kPerShard) {
      std::erase_if(s.tokens, [&](const auto& e) { return !in_time(*e.second, now); });
      if (s.tokens.size() >= kPerShard) s.tokens.clear();
    }
    s.tokens.insert_or_assign(std::string(token), std::move(claims));
  }

 private:
  static constexpr size_t kShards = 16;
  static constexpr size_t kPerShard = 256;
  // The tail of a token is its signature, as good as random; hashing the
  // whole text cost as much as the look-up. Equality is of the whole text.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s.substr(s.size() > 16 ? s.size() - 16 : 0));
    }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Claims>, Hash, std::equal_to<>> tokens;
  };

  // The rule ParseToken applies, on the claims it returned: their exp and
  // nbf are the claims' whole seconds, as it compares them.
  static bool in_time(const Claims& c, Time now) {
    const double now_s = double(now.unix_micros()) / 1e6;
    if (!c.exp || !(now_s < double(*c.exp))) return false;
    return !c.nbf || !(now_s < double(*c.nbf));
  }

  Shard& shard(std::string_view token) { return shards_[Hash{}(token) % kShards]; }

  std::array<Shard, kShards> shards_;
};

void bearer_path(http::Context& c, const std::string& secret, VerifiedTokens& verified,
                 const std::shared_ptr<db::Pool>& db, services::LastUsedWriter* last_used,
                 const std::function<Time()>& clock) {
  const std::string_view header = c.header("Authorization");
  if (header.empty())
    return refuse(c, 401, "missing authorization header", "Authentication required");
  const size_t sp = header.find(' ');
  if (sp == std::string_view::npos || !text::iequals_ascii(header.substr(0, sp), "bearer"))
    return refuse(c, 401, "invalid authorization header format", "Expected 'Bearer <token>'");

  const std::string_view token = header.substr(sp + 1);
  const Time checked_at = clock ? clock() : Time::now();
  std::shared_ptr<const Claims> claims = verified.find(token, checked_at);
  if (!claims) {
    auto parsed = ParseToken(token, secret, checked_at);
    if (!parsed) {
      const auto& e = parsed.error();
      const std::string_view message = e.kind == TokenFailure::kExpired ? "Token has expired"
                                       : e.kind == TokenFailure::kNotYetValid
                                           ? "Token not yet valid"
                                           : "Invalid token";
      return refuse(c, 401, e.text, message);
    }
    claims = std::make_shared<const Claims>(*std::move(parsed));
    verified.put(token, claims, checked_at);
  }
  if (!claims->purpose.empty())
    return refuse(c, 401, "invalid token purpose", "Token cannot be used for authentication");

  std::shared_ptr<const AuthUser> row;
  if (db) {
    auto user = read_user(*db, *claims);
    if (!user) return database_failed(c, user.error(), {"user_id", claims->user_id});
    if (user->empty())
      return refuse(c, 401, "user_not_found", "User account no longer exists");
    if (!user->get<bool>(0, 1) || !user->get<bool>(0, 8))
      return refuse(c, 401, "account_inactive", "Your account has been deactivated");
    constexpr std::string_view kInvalidated =
        "Your session has been invalidated. Please log in again.";
    if (user->get<uint64_t>(0, 0) != claims->password_version || user->text(0, 3) != claims->role ||
        !user->get<bool>(0, 4))
      return refuse(c, 401, "token_invalidated", kInvalidated);
    if (!claims->jti.empty()) {
      if (!user->get<bool>(0, 5) || !user->is_null(0, 7))
        return refuse(c, 401, "token_invalidated", kInvalidated);
      const Time now = Time::now();
      if (now - user->get<Time>(0, 6) > kSessionTouchEvery)
        if (last_used) last_used->session(db, claims->jti, now);
    }
    if (claims->setup_2fa_required && !user->get<bool>(0, 2) && !TwoFASetupAllowed(c.full_path()))
      return refuse(c, 403, "2fa_setup_required",
                    "Two-factor authentication is required by policy. Set up 2FA to continue.");
    row = auth_user(*user, 9);
  }
  accept(c, std::move(claims), std::move(row));
}

}  // namespace

http::HandlerFunc Auth(std::string jwt_secret, std::shared_ptr<db::Pool> db,
                       services::FailedLoginsAlert alert,
                       std::shared_ptr<services::LastUsedWriter> last_used,
                       std::function<Time()> clock, std::shared_ptr<services::Settings> settings) {
  auto secret = std::make_shared<const std::string>(std::move(jwt_secret));
  auto verified = std::make_shared<VerifiedTokens>();
  auto successes = std::make_shared<SuccessRecords>();
  return [secret, verified, successes, db = std::move(db), alert = std::move(alert),
          last_used = std::move(last_used), clock = std::move(clock),
          settings = std::move(settings)](http::Context& c) {
    if (const std::string_view key = c.header("X-API-Key"); !key.empty())
      return api_key_path(c, key, db, alert, last_used.get(), settings.get(), *successes, clock);
    bearer_path(c, *secret, *verified, db, last_used.get(), clock);
  };
}

http::HandlerFunc RequireRole(std::vector<std::string> roles) {
  auto allowed = std::make_shared<const std::set<std::string, std::less<>>>(
      std::make_move_iterator(roles.begin()), std::make_move_iterator(roles.end()));
  return [allowed](http::Context& c) {
    const Claims* claims = GetClaims(c);
    if (!claims) return refuse(c, 401, "not authenticated", "Authentication required");
    if (!allowed->contains(claims->role))
      return refuse(c, 403, "insufficient permissions",
                    "You do not have permission to access this resource");
    c.next();
  };
}

const AuthUser* GetAuthUser(const http::Context& c) {
  if (auto p = c.get_as<std::shared_ptr<const AuthUser>>(kAuthUserKey)) return p->get();
  return nullptr;
}

const Claims* GetClaims(const http::Context& c) {
  if (auto p = c.get_as<std::shared_ptr<const Claims>>(kClaimsKey)) return p->get();
  return c.get_as<Claims>(kClaimsKey);
}

bool TwoFASetupAllowed(std::string_view route) {
  static constexpr std::string_view kAllowed[] = {"/auth/2fa/setup", "/auth/2fa/confirm",
                                                  "/auth/2fa/disable", "/auth/me", "/auth/logout"};
  for (auto suffix : kAllowed)
    if (route.ends_with(suffix)) return true;
  return false;
}

std::expected<Claims, TokenError> ParseToken(std::string_view token, std::string_view secret,
                                             Time now) {
  const size_t d1 = token.find('.');
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
    return token_error("token is malformed: token contains an invalid number of segments");
  const std::string_view head_seg = token.substr(0, d1);
  const std::string_view claims_seg = token.substr(d1 + 1, d2 - d1 - 1);
  const std::string_view sig_seg = token.substr(d2 + 1);

  auto head = crypto::DecodeBase64URL(head_seg);
  if (!head) {
    if (text::starts_with_ci(token, "bearer "))
      return token_error("token is malformed: tokenstring should not contain 'bearer '");
    return token_error("token is malformed: could not base64 decode header: " +
                       head.error().message());
  }
  const std::string_view head_text(reinterpret_cast<const char*>(head->data()), head->size());
  auto head_value = json::bind<boost::json::value>(head_text);
  if (!head_value) return token_error(header_json_error(head_value.error()));
  if (!head_value->is_object())
    return token_error(header_json_error(Error("json: cannot unmarshal " +
                                               std::string(head_value->is_array()    ? "array"
                                                           : head_value->is_string() ? "string"
                                                           : head_value->is_bool()   ? "bool"
                                                                                     : "number") +
                                               " into Go value of type map[string]interface {}")));

  auto body = crypto::DecodeBase64URL(claims_seg);
  if (!body)
    return token_error("token is malformed: could not base64 decode claim: " +
                       body.error().message());
  auto wire = json::bind<TokenWire>(
      std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!wire)
    return token_error("token is malformed: could not JSON decode claim: " +
                       json_error(wire.error()));

  const boost::json::value* alg = head_value->as_object().if_contains("alg");
  if (!alg || !alg->is_string())
    return token_error("token is unverifiable: signing method (alg) is unspecified");
  const std::string_view alg_name(alg->as_string());
  const auto md = hmac_digest(alg_name);
  if (!md && !known_alg(alg_name))
    return token_error("token is unverifiable: signing method (alg) is unavailable");

  auto sig = crypto::DecodeBase64URL(sig_seg);
  if (!sig)
    return token_error("token is malformed: could not base64 decode signature: " +
                       sig.error().message());
  if (!md)
    return token_error(
        "token is unverifiable: error while executing keyfunc: unexpected signing method: " +
        std::string(alg_name));
  if (secret.empty())
    return token_error("token is unverifiable: error while executing keyfunc: empty secret");
  const std::string expected = crypto::Hmac(*md, secret, token.substr(0, d2));
  if (expected.empty() || sig->size() != expected.size() ||
      CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
    return token_error("token signature is invalid: signature is invalid");

  // Claims are checked only once the signature holds, as the library
  // convention goes; all failures are reported together.
  const double now_s = double(now.unix_micros()) / 1e6;
  std::vector<std::string_view> problems;
  bool expired = false, early = false;
  if (!wire->exp) {
    problems.push_back("token is missing required claim: exp claim is required");
  } else if (!(now_s < std::floor(*wire->exp))) {
    problems.push_back("token is expired");
    expired = true;
  }
  if (wire->nbf && now_s < std::floor(*wire->nbf)) {
    problems.push_back("token is not valid yet");
    early = true;
  }
  if (!problems.empty()) {
    std::string t = "token has invalid claims: ";
    for (size_t i = 0; i < problems.size(); ++i) {
      if (i) t += ", ";
      t += problems[i];
    }
    return token_error(std::move(t), expired ? TokenFailure::kExpired
                                     : early ? TokenFailure::kNotYetValid
                                             : TokenFailure::kInvalid);
  }

  Claims c;
  c.user_id = wire->user_id;
  c.email = std::move(wire->email);
  c.role = std::move(wire->role);
  c.customer_id = wire->customer_id;
  c.purpose = std::move(wire->purpose);
  c.impersonated_by = wire->impersonated_by;
  c.original_role = std::move(wire->original_role);
  c.password_version = wire->password_version;
  c.setup_2fa_required = wire->setup_2fa_required;
  c.iss = std::move(wire->iss);
  c.sub = std::move(wire->sub);
  c.aud = audience(wire->aud);
  if (wire->exp) c.exp = to_seconds(*wire->exp);
  if (wire->nbf) c.nbf = to_seconds(*wire->nbf);
  if (wire->iat) c.iat = to_seconds(*wire->iat);
  c.jti = std::move(wire->jti);
  return c;
}

std::string SignToken(const Claims& claims, std::string_view secret, SigningMethod method) {
  return SignPayload(json::encode(claims), secret, method);
}

std::string SignPayload(std::string_view payload_json, std::string_view secret,
                        SigningMethod method) {
  std::string_view alg = "HS256";
  if (method == SigningMethod::kHS384) alg = "HS384";
  if (method == SigningMethod::kHS512) alg = "HS512";
  std::string out = encode_segment("{\"alg\":\"" + std::string(alg) + "\",\"typ\":\"JWT\"}");
  out += '.';
  out += encode_segment(payload_json);
  out += '.' + encode_segment(crypto::Hmac(*hmac_digest(alg), secret, out));
  return out;
}

}  // namespace zorvik::middleware
