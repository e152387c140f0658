#pragma once
// The customer (or reseller) row behind the logged-in user, which every
// customer (or reseller) route settles before it looks at an object.

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::models {
struct Customer;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

enum class Envelope : uint8_t;

// The customers row of the user, for routes that answer its absence in
// texts of their own: the database layer's not-found error without one.
// Every caller-customer lookup goes through here (scripts/check-source.sh).
Result<models::Customer> customerRowOfUser(db::Executor& db, uint64_t user_id);

// The customers row of the user: 404 "customer profile not found" / "Kein
// Kundenprofil gefunden", or 500 after logging, answered.
std::optional<uint64_t> customerOfUser(http::Context& c, db::Executor& db, uint64_t user_id);
// The claims first (401 "not authenticated" / "Authentifizierung
// erforderlich"), then the above.
std::optional<uint64_t> callerCustomer(http::Context& c, db::Executor& db);
// The same, answering in the envelope of the route.
std::optional<uint64_t> callerCustomer(http::Context& c, db::Executor& db, Envelope e);

// The caller's customer (0 on an administrator's route) and the path's
// :id; nullopt once a refusal is answered.
struct ScopedID {
  uint64_t scope = 0;
  uint64_t id = 0;
};
std::optional<ScopedID> scopedID(http::Context& c, db::Executor& db, bool customer);
// The same, the caller's refusals in the envelope of the route (the id's
// 400 stays parseIDParam's).
std::optional<ScopedID> scopedID(http::Context& c, db::Executor& db, bool customer, Envelope e);
// For routes that answer a login without a customer row themselves: the
// caller's customer id, 0 when there is none (or no claims); nullopt only
// after a failed lookup was answered with 500.
std::optional<uint64_t> callerCustomerOrZero(http::Context& c, db::Executor& db);
// The resellers row of the logged-in user: 401 "not authenticated" without
// claims, 404 "reseller not found" without a row or after a failed lookup,
// both with an empty message, answered.
std::optional<uint64_t> callerReseller(http::Context& c, db::Executor& db);
std::optional<uint64_t> callerReseller(http::Context& c, db::Executor& db, Envelope e);

}  // namespace zorvik::handlers
