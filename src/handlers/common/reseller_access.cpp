/*
 * Ties the caller to a subscription in three reads: from the login to its reseller, from the id to
 * the subscription, and from the subscription's customer back to that reseller. Each check needs
 * what the earlier ones loaded, and the first that does not hold ends the method with the answer
 * written. A caller must therefore return on false without answering again.
 */
#include "handlers/common/reseller_access.h"

#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/servers.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kNotAReseller{403, "not a reseller", "Zugriff verweigert"};
constexpr Answer kNotFound{404, "not found", "Subscription nicht gefunden"};
constexpr Answer kNotYourCustomer{403, "not your customer", "Zugriff verweigert"};
}  // namespace

bool resellerOwnsSub(http::Context& c, db::Executor& db, uint64_t subscription_id) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return false;
  }
  using R = models::Reseller;
  auto reseller = found(c, db::first(db, db::Query<R>().where_eq(&R::user_id, me->user_id)),
                        {.log = "failed to load reseller", .not_found = kNotAReseller},
                        {{"user_id", me->user_id}});
  if (!reseller) return false;
  auto sub = found(c, db::find<models::Subscription>(db, subscription_id),
                   {.log = "failed to load subscription", .not_found = kNotFound},
                   {{"subscription_id", subscription_id}});
  if (!sub) return false;
  using C = models::Customer;
  // Both conditions sit in one count, so a customer of another reseller gives 0 without its row
  // being loaded.
  auto owned = db::count(db, db::Query<C>()
                                 .where_eq(&C::id, sub->customer_id)
                                 .where_eq(&C::reseller_id, reseller->id));
  if (!owned || *owned == 0) {
    answer(c, kNotYourCustomer);
    return false;
  }
  return true;
}

}  // namespace zorvik::handlers
