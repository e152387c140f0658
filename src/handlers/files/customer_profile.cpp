/*
 * Finds the customer row behind the caller's claims and answers the request itself when it cannot;
 * after an empty result nothing more may be written. Both overloads end in one lookup and differ
 * in the envelope alone.
 */
#include "handlers/files/customer_profile.h"

#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "http/context.h"
#include "middleware/auth.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr OnError kProfile{
    .log = "failed to read the caller's customer",
    .not_found = Answer{404, "customer_not_found", "Kunden-Profil nicht gefunden"}};

}  // namespace

std::optional<models::Customer> callerProfile(http::Context& c, db::Executor& db) {
  return callerProfile(c, db, Envelope::kData);
}

std::optional<models::Customer> callerProfile(http::Context& c, db::Executor& db, Envelope e) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated, e);
    return std::nullopt;
  }
  // kProfile is constexpr, so the route's envelope is set on a copy.
  OnError on = kProfile;
  on.envelope = e;
  return found(c,
               customerRowOfUser(db, me->user_id), on, {{"user_id", me->user_id}});
}

}  // namespace zorvik::handlers
