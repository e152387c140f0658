#pragma once
// The caller's customer row, for the cron and PHP routes, which answer a
// login without one in words of their own.

#include <optional>

#include "models/customers.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// 401 "not authenticated" without claims, 404 "customer_not_found" /
// "Kunden-Profil nicht gefunden" without a row, 500 after a failed read;
// nullopt once answered.
std::optional<models::Customer> callerProfile(http::Context& c, db::Executor& db);
enum class Envelope : uint8_t;
// The same, answering in the envelope of the route.
std::optional<models::Customer> callerProfile(http::Context& c, db::Executor& db, Envelope e);

}  // namespace zorvik::handlers
