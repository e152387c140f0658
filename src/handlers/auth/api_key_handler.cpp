/*
 * Creates, lists and deletes API keys, with the owner's id taken from the request's claims and
 * written into the new row or the WHERE clause. Each handler stops at its first failed step; the
 * helpers that check a body or a database result write the error answer themselves, so the handler
 * only returns after them. A key exists in full only while Create runs: it is drawn, digested for
 * the row and copied into the answer. Audit entries are written after the database change has
 * succeeded.
 */
#include "handlers/auth/api_key_handler.h"

#include <boost/describe.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/accounts.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNameFieldValidationName{
    400, "Key: 'name' Error:Field validation for 'name' failed on the 'max' tag",
    "Invalid request"};
}  // namespace

struct createApiKeyRequest {
  std::string name;
  std::string expires_at;
};
BOOST_DESCRIBE_STRUCT(createApiKeyRequest, (), (name, expires_at))
constexpr json::Field kCreateApiKeyRequestFields[] = {{"name", "", json::kRequired}};
// The pointer parameter is unnamed and its value unused: its type alone selects this field table
// for the record.
constexpr std::span<const json::Field> zorvik_json_fields(const createApiKeyRequest*) {
  return kCreateApiKeyRequestFields;
}

// The form used by List. It has no field for the full key, so a listing has no place to carry one.
struct apiKeyResponse {
  uint64_t id = 0;
  std::string name;
  std::string key_prefix;
  std::optional<Time> last_used_at;
  std::optional<Time> expires_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(apiKeyResponse, (),
                      (id, name, key_prefix, last_used_at, expires_at, created_at))

struct createdApiKey {
  uint64_t id = 0;
  std::string name;
  // The full key, set from the local variable in Create because the stored row holds only its
  // digest and its first characters.
  std::string key;
  std::string key_prefix;
  std::optional<Time> expires_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(createdApiKey, (), (id, name, key, key_prefix, expires_at, created_at))

namespace {

// Compared with the result of text::count_chars, not with the string's byte size; a count of
// exactly 100 passes.
constexpr size_t kMaxNameChars = 100;

constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentication required"};
// A key made under an impersonation would outlive it by far: the
// impersonation token ends after two hours, a key never.
constexpr Answer kImpersonating{403, "forbidden_while_impersonating",
                                "Diese Aktion ist während einer Impersonation-Session nicht "
                                "erlaubt"};
constexpr Answer kBadExpiry{400, "invalid expires_at format", "expires_at must be RFC 3339"};
constexpr Answer kPastExpiry{400, "expires_at in past", "Expiry date must be in the future"};
constexpr Answer kNoRandom{500, "key generation failed", "Could not generate API key"};
constexpr Answer kBadId{400, "invalid id", "Invalid API key ID"};

}  // namespace

std::string new_api_key() {
  // 32 random bytes become 64 hexadecimal digits. An empty result is passed on as empty instead of
  // as a bare prefix, which Create would take for a usable key.
  const std::string hex = crypto::RandomHex(32);
  if (hex.empty()) return {};
  return std::string(kApiKeyPrefix) + hex;
}

void ApiKeyHandler::Create(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  // Tested before the body is read, so a key request under impersonation gets this answer whatever
  // it contains.
  if (me->impersonated_by) return answer(c, kImpersonating);

  createApiKeyRequest in;
  if (!bindInto(c, in, {.message = "Invalid request"})) return;
  if (text::count_chars(in.name) > kMaxNameChars) return answer(c, kNameFieldValidationName);
  const Time now = clock_.now();
  std::optional<Time> expires_at;
  // An empty expires_at leaves the optional unset, which stores a key without an expiry date.
  if (!in.expires_at.empty()) {
    expires_at = Time::parse_rfc3339(in.expires_at);
    if (!expires_at) return answer(c, kBadExpiry);
    // Only a time before now is refused; one equal to now passes.
    if (*expires_at < now) return answer(c, kPastExpiry);
  }

  const std::string key = new_api_key();
  if (key.empty())
    return answer_error(c, Error("random source failed"),
                        {.log = "failed to generate random bytes for API key", .internal = kNoRandom});
  // The shown part is the 4 characters of kApiKeyPrefix and the first 16 of the 64 digits. The
  // digest covers the whole key, prefix included, so a lookup by digest has to hash the same 68
  // characters.
  models::ApiKey row{.user_id = me->user_id,
                     .name = in.name,
                     .key_hash = crypto::SHA256Hex(key),
                     .key_prefix = key.substr(0, kApiKeyShownPrefix),
                     .expires_at = expires_at};
  if (!done(c, db::insert(*db_, row),
            {.log = "failed to create api key",
             .internal = {500, "database error", "Could not create API key"}},
            {{"user_id", me->user_id}}))
    return;
  // row.id and row.created_at are not set by the initializer above. The audit entry and the answer
  // read them from row after the insert, so both have to stay behind it.
  LogAction(*db_, c, "create", "api_key", row.id, row.name, "");
  c.created(createdApiKey{.id = row.id,
                          .name = row.name,
                          .key = key,
                          .key_prefix = row.key_prefix,
                          .expires_at = row.expires_at,
                          .created_at = row.created_at},
            "API key created");
}

void ApiKeyHandler::List(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  // The id as second sort key gives keys with the same created_at a fixed order between requests.
  auto rows = found(c,
                    db::list(*db_, db::Query<models::ApiKey>()
                                       .where_eq(&models::ApiKey::user_id, me->user_id)
                                       .order_by(&models::ApiKey::created_at, true)
                                       .order_by(&models::ApiKey::id, true)),
                    {.log = "failed to list api keys",
                     .internal = {500, "database error", "Could not list API keys"}},
                    {{"user_id", me->user_id}});
  if (!rows) return;
  std::vector<apiKeyResponse> out;
  out.reserve(rows->size());
  // The strings are moved out of the rows, which are not read again after this loop.
  for (auto& k : *rows)
    out.push_back({.id = k.id,
                   .name = std::move(k.name),
                   .key_prefix = std::move(k.key_prefix),
                   .last_used_at = k.last_used_at,
                   .expires_at = k.expires_at,
                   .created_at = k.created_at});
  c.ok(out);
}

void ApiKeyHandler::Delete(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  const auto id = text::parse_id(c.param("id"));
  if (!id) return answer(c, kBadId);
  // Scoped to the caller in the statement itself: another user's key is
  // not found.
  auto n = found(c,
                 db::remove(*db_, db::Query<models::ApiKey>()
                                      .where_eq(&models::ApiKey::id, *id)
                                      .where_eq(&models::ApiKey::user_id, me->user_id)),
                 {.log = "failed to delete api key",
                  .internal = {500, "database error", "Could not delete API key"}},
                 {{"id", *id}});
  if (!n) return;
  // A statement that matched no row is not an error to found, so the count has to be tested
  // separately before success is logged and answered.
  if (*n == 0)
    return answer(c, {404, "not found", "API key " + std::to_string(*id) + " not found"});
  // The name is left empty because the row was deleted without being read.
  LogAction(*db_, c, "delete", "api_key", *id, "", "");
  c.respond(200, std::optional<int>(), "API key deleted");
}

}  // namespace zorvik::handlers
