/*
 * Lists the caller's open login sessions and revokes one by id. Both methods take the user id from
 * the request's claims and put it in the SQL condition, so a caller reaches only rows of their
 * own. A revoke sets revoked_at instead of deleting the row, and the list leaves such rows out.
 */
#include "handlers/auth/session_handler.h"

#include <boost/describe.hpp>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "http/context.h"
#include "middleware/auth.h"
#include "models/accounts.h"

namespace zorvik::handlers {

// What the client sees of a session row; List copies field by field, so a new column of the model
// stays out of the answer until it is added here.
struct sessionResponse {
  std::string id;
  std::string ip_address;
  std::string user_agent;
  Time created_at;
  Time last_seen_at;
  Time expires_at;
  bool current = false;
};
BOOST_DESCRIBE_STRUCT(sessionResponse, (),
                      (id, ip_address, user_agent, created_at, last_seen_at, expires_at, current))

namespace {

constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentication required"};
constexpr Answer kSessionNotFound{404, "not found", "Session not found"};

// There is no condition on expires_at, so a session that has expired but was not revoked can still
// be revoked, although List no longer shows it.
constexpr std::string_view kRevokeSql =
    "UPDATE user_sessions SET revoked_at = $1 WHERE id = $2 AND user_id = $3 "
    "AND revoked_at IS NULL";

}  // namespace

void SessionHandler::List(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  auto rows =
      found(c,
            db::list(*db_, db::Query<models::UserSession>()
                               .where_eq(&models::UserSession::user_id, me->user_id)
                               .where("revoked_at IS NULL AND expires_at > $1", {clock_.now()})
                               .order_by(&models::UserSession::last_seen_at, true)),
            {.log = "failed to list sessions",
             .internal = {500, "database error", "Could not list sessions"}},
            {{"user_id", me->user_id}});
  // found was given the context and the error texts, so the failure is answered there and nothing
  // may be written after it.
  if (!rows) return;
  std::vector<sessionResponse> out;
  out.reserve(rows->size());
  // current has to be worked out before the push, which moves s.id away; a comparison after it
  // would read a moved-from string.
  for (auto& s : *rows) {
    // An API key or a token without an id names no session.
    const bool current = !me->jti.empty() && s.id == me->jti;
    out.push_back({.id = std::move(s.id),
                   .ip_address = std::move(s.ip_address),
                   .user_agent = std::move(s.user_agent),
                   .created_at = s.created_at,
                   .last_seen_at = s.last_seen_at,
                   .expires_at = s.expires_at,
                   .current = current});
  }
  c.ok(out);
}

void SessionHandler::Revoke(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  const std::string id(c.param("id"));
  // One conditional update: another user's session, or one revoked
  // already, is not found, and of two concurrent revokes one wins.
  auto rows = found(c, db_->exec(kRevokeSql, {clock_.now(), id, me->user_id}),
                    {.log = "failed to revoke session",
                     .internal = {500, "database error", "Could not revoke session"}},
                    {{"session_id", id}});
  if (!rows) return;
  // The update reports no error when it matches nothing, so the row count is what tells a revoke
  // from a miss.
  if (rows->affected() == 0) return answer(c, kSessionNotFound);
  // Reached only after a row has changed, so a repeated revoke adds no second audit entry. Nothing
  // here compares id with the caller's own token: the current session can be revoked as well.
  LogAction(*db_, c, "revoke", "session", 0, "", id);
  c.respond(200, std::optional<int>(), "Session revoked");
}

}  // namespace zorvik::handlers
