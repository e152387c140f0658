/*
 * Opens and ends login sessions as rows of user_sessions, and stores a new password together with
 * the revoking of the sessions it ends. No row is deleted here: ending one sets revoked_at, and
 * each such update asks for revoked_at IS NULL, so the first end time stays. Each function runs at
 * most one statement, so none leaves its change half done.
 */
#include "handlers/common/user_sessions.h"

#include "base/text.h"
#include "crypto/crypto.h"
#include "db/conn.h"
#include "http/context.h"

namespace zorvik::handlers {

namespace {

// $5 fills both created_at and last_seen_at: a new session was last seen when it was opened.
constexpr db::Sql kInsertSession =
    "INSERT INTO user_sessions (id, user_id, ip_address, user_agent, created_at, last_seen_at, "
    "expires_at) VALUES ($1, $2, $3, $4, $5, $5, $6)";
constexpr db::Sql kEndSession =
    "UPDATE user_sessions SET revoked_at = $2 WHERE id = $1 AND revoked_at IS NULL";
// The revoking reads the user's id from u, so an unknown user revokes nothing. password_version
// stays as it is, since a rise would end the kept login too.
constexpr db::Sql kPasswordKeepingOne =
    "WITH u AS (UPDATE users SET password = $2, updated_at = now() WHERE id = $1 RETURNING id) "
    "UPDATE user_sessions SET revoked_at = now() WHERE user_id IN (SELECT id FROM u) "
    "AND id <> $3 AND revoked_at IS NULL";
constexpr db::Sql kPasswordEndingAll =
    "WITH u AS (UPDATE users SET password = $2, password_version = password_version + 1, "
    "updated_at = now() WHERE id = $1 RETURNING id) "
    "UPDATE user_sessions SET revoked_at = now() WHERE user_id IN (SELECT id FROM u) "
    "AND revoked_at IS NULL";

}  // namespace

Result<std::string> openSession(db::Executor& db, const http::Context& c, uint64_t user_id,
                                Time now, Time expires) {
  std::string id = crypto::newSessionID();
  if (id.empty()) return fail("session id: random source failed");
  auto st = db.exec(kInsertSession, {id, user_id, text::CutUTF8(c.client_ip(), 64),
                                     text::CutUTF8(c.header("User-Agent"), 400), now, expires});
  if (!st) return fail(st.error().wrap("record session"));
  return id;
}

Result<bool> endSession(db::Executor& db, std::string_view id, Time now) {
  if (id.empty()) return false;
  auto rows = db.exec(kEndSession, {std::string(id), now});
  if (!rows) return fail(rows.error().wrap("end session"));
  return rows->affected() > 0;
}

Status storePassword(db::Executor& db, uint64_t user_id, std::string_view hash,
                     std::optional<std::string_view> keep) {
  auto rows = keep ? db.exec(kPasswordKeepingOne, {user_id, std::string(hash), std::string(*keep)})
                   : db.exec(kPasswordEndingAll, {user_id, std::string(hash)});
  if (!rows) return fail(rows.error());
  return {};
}

}  // namespace zorvik::handlers
