#pragma once
// What the three sign-on paths share inside the databases area: the
// caller's record by the path id, the plain-text answers of the public
// routes and the token answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"

namespace zorvik::handlers::sso {

inline constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
inline constexpr std::string_view kMissingToken = "missing token";
inline constexpr std::string_view kTokenGone = "Token ungültig oder abgelaufen. Bitte erneut versuchen.";

struct Refusals {
  Answer no_customer;  // non-admin caller without a customer row
  Answer not_found;    // record missing or another customer's
  std::string_view permission;
};

// phpMyAdmin and Adminer: the same right, the same refusals.
inline constexpr Refusals kDatabaseRefusals{
    .no_customer = {404, "customer profile not found", "Kein Kundenprofil gefunden"},
    .not_found = {404, "database not found", "Datenbank nicht gefunden"},
    .permission = "perm_access_phpmyadmin"};

// The record of type T by the path id: an administrator's any, another
// caller's only within the own customer, and then through the gate on the
// record's own subscription. nullopt after answering (a failed read is
// the 500); nothing of the record is read before the caller is settled.
template <class T>
std::optional<T> callerRecord(http::Context& c, db::Executor& db, const Refusals& r) {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated, Envelope::kPlain);
    return std::nullopt;
  }
  auto q = db::Query<T>().where_key(*id);
  uint64_t customer_id = 0;
  if (me->role != "admin") {
    // A failed read is the 500, never "no profile" or "not found".
    auto cust = found(c, customerRowOfUser(db, me->user_id),
                      {.log = "failed to resolve customer from user id",
                       .not_found = r.no_customer,
                       .envelope = Envelope::kPlain},
                      {{"user_id", me->user_id}});
    if (!cust) return std::nullopt;
    customer_id = cust->id;
    q.where_eq(&T::customer_id, customer_id);
  }
  auto rec = found(c, db::first(db, q),
                   {.log = "sign-on: record lookup failed",
                    .not_found = r.not_found,
                    .envelope = Envelope::kPlain},
                   {{"id", *id}});
  if (!rec) return std::nullopt;
  if (customer_id != 0 &&
      !objectGate(c, db, customer_id, rec->subscription_id, r.permission, ""))
    return std::nullopt;
  return std::move(*rec);
}

// The public routes answer in plain text; their 5xx go through
// answer_error()/answer_failure() with Envelope::kText.
inline void plain(http::Context& c, int status, std::string_view text) {
  c.data(status, http::kContentTypeText, text);
}

// The token that a public route was opened with; empty after answering 400.
inline std::string tokenOf(http::Context& c) {
  std::string token(c.query("token"));
  if (token.empty()) plain(c, 400, kMissingToken);
  return token;
}

struct redirectData {
  std::string redirect_url;
};
BOOST_DESCRIBE_STRUCT(redirectData, (), (redirect_url))

inline std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace zorvik::handlers::sso
