/*
 * Turns the login behind a request into the id of its customer or reseller row. The claims give
 * the user id, the database gives the row, and a refusal is answered here before the function
 * returns nullopt. A caller therefore has to stop on nullopt without answering again. The
 * overloads without an envelope use Envelope::kData.
 */
#include "handlers/common/customer_scope.h"

#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "http/context.h"
#include "middleware/auth.h"
#include "models/customers.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr OnError kCustomerLookup{
    .log = "failed to resolve customer from user id",
    .not_found = Answer{404, "customer profile not found", "Kein Kundenprofil gefunden"}};
constexpr Answer kResellerNotAuthenticated{401, "not authenticated", ""};
constexpr Answer kNoReseller{404, "reseller not found", ""};
constexpr std::string_view kScopeFailed = "scope: lookup failed";
constexpr db::Sql kResellerOfUser =
    "SELECT id FROM resellers WHERE user_id = $1 ORDER BY id LIMIT 1";
}  // namespace

// Ordering by id makes the choice stable: a user with rows 4 and 9 gets row 4 on each call.
Result<models::Customer> customerRowOfUser(db::Executor& db, uint64_t user_id) {
  return db::first(db, db::Query<models::Customer>()
                           .where_eq(&models::Customer::user_id, user_id)
                           .order_by(&models::Customer::id));
}

namespace {

std::optional<uint64_t> customerOf(http::Context& c, db::Executor& db, uint64_t user_id,
                                   Envelope e) {
  OnError on = kCustomerLookup;
  on.envelope = e;
  auto cust = customerRowOfUser(db, user_id);
  // A failed query gets a log text of its own, so that it can be told from a user without a
  // customer row, which keeps the text of kCustomerLookup.
  if (!cust && !db::is_not_found(cust.error())) on.log = kScopeFailed;
  auto row = found(c, std::move(cust), on, {{"user_id", user_id}});
  if (!row) return std::nullopt;
  return row->id;
}

}  // namespace

std::optional<uint64_t> customerOfUser(http::Context& c, db::Executor& db, uint64_t user_id) {
  return customerOf(c, db, user_id, Envelope::kData);
}

std::optional<uint64_t> callerCustomer(http::Context& c, db::Executor& db) {
  return callerCustomer(c, db, Envelope::kData);
}

std::optional<uint64_t> callerCustomer(http::Context& c, db::Executor& db, Envelope e) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated, e);
    return std::nullopt;
  }
  return customerOf(c, db, me->user_id, e);
}

std::optional<ScopedID> scopedID(http::Context& c, db::Executor& db, bool customer) {
  return scopedID(c, db, customer, Envelope::kData);
}

std::optional<ScopedID> scopedID(http::Context& c, db::Executor& db, bool customer, Envelope e) {
  ScopedID out;
  // The caller is settled before the path is parsed, so a customer route without claims answers
  // 401 even when its id is malformed. With customer false no lookup runs and scope stays 0.
  if (customer) {
    auto id = callerCustomer(c, db, e);
    if (!id) return std::nullopt;
    out.scope = *id;
  }
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  out.id = *id;
  return out;
}

// Callers must test the optional itself before its value: 0 means no customer and nothing answered
// yet, while nullopt means the answer is already written.
std::optional<uint64_t> callerCustomerOrZero(http::Context& c, db::Executor& db) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return 0;
  auto cust = customerRowOfUser(db, me->user_id);
  if (cust) return cust->id;
  if (db::is_not_found(cust.error())) return 0;
  answer_error(c, cust.error(), {.log = kScopeFailed}, {{"user_id", me->user_id}});
  return std::nullopt;
}

std::optional<uint64_t> callerReseller(http::Context& c, db::Executor& db) {
  return callerReseller(c, db, Envelope::kData);
}

std::optional<uint64_t> callerReseller(http::Context& c, db::Executor& db, Envelope e) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kResellerNotAuthenticated, e);
    return std::nullopt;
  }
  auto rows = db.exec(kResellerOfUser, {me->user_id});
  if (!rows) {
    answer_error(c, rows.error(), {.log = kScopeFailed, .envelope = e}, {{"user_id", me->user_id}});
    return std::nullopt;
  }
  // The query succeeded but matched no row, which is kept apart from the failed query above.
  if (rows->empty()) {
    answer(c, kNoReseller, e);
    return std::nullopt;
  }
  return rows->get<uint64_t>(0, 0);
}

}  // namespace zorvik::handlers
