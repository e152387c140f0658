#pragma once
// Whose object a request points at, which plan applies to it and which
// agent serves it, settled in one place for every area:
//
//   auto o = ownedObject(c, db, ObjectKind::kDatabase, id, customer_id, kLookup);
//   if (!o || !objectGate(c, db, *o, "perm_access_phpmyadmin", "")) return;
//   auto agent = objectAgent(c, resolver, o->server_id);
//
// The plan is always the object's own subscription's: a customer with two
// subscriptions gets on each object what that object's package allows. The
// customer's first active subscription is charged only where no object
// exists yet and the request names none (newObjectGate). The answer texts
// stay each route's own and are passed in.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "handlers/common/answer.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// The objects whose owner, plan and server are read by id; an area adds
// its kind here when its routes settle their scope through ownedObject.
enum class ObjectKind : uint8_t {
  kWordPress,  // an installation: its own subscription, else its site's; its site's server
  kJoomla,
};

struct ObjectOwner {
  uint64_t id = 0;
  uint64_t customer_id = 0;      // 0: nobody's (panel and node objects)
  uint64_t subscription_id = 0;  // 0: the object has none
  uint64_t server_id = 0;        // 0: none known
};

// The object's owner, subscription and server; a missing object is the
// database layer's not-found error.
Result<ObjectOwner> objectOwner(db::Executor& db, ObjectKind kind, uint64_t id);

// The object in the caller's scope (customer_id 0: any object): another
// customer's answers as a missing one with on.not_found, a failed read as
// on says. nullopt after answering.
std::optional<ObjectOwner> ownedObject(http::Context& c, db::Executor& db, ObjectKind kind,
                                       uint64_t id, uint64_t customer_id, const OnError& on);

// The plan gate on the object's own subscription: the customer's own
// subscription that is not "active" is 403 "no_subscription", then the
// package's flag (and, with a resource key, its limit). An object without
// a subscription is charged to the customer's first active one. False
// after answering.
bool objectGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                uint64_t subscription_id, std::string_view perm_key,
                std::string_view resource_key);
inline bool objectGate(http::Context& c, db::Executor& db, const ObjectOwner& o,
                       std::string_view perm_key, std::string_view resource_key) {
  return objectGate(c, db, o.customer_id, o.subscription_id, perm_key, resource_key);
}

// The subscription the request names when it is the customer's own, else 0
// (a failed read is its error): for the gate of a new object, whose foreign
// subscription the route refuses later with texts of its own.
Result<uint64_t> ownSubscription(db::Executor& db, uint64_t customer_id,
                                 uint64_t subscription_id);

// The agent of the object's own server: 503 no_resolver when there is no
// resolver and the route names an answer for that (else nothing answered),
// 502 "Server nicht erreichbar" when the server is missing or inactive;
// nullptr after answering.
std::shared_ptr<agent::Client> objectAgent(http::Context& c, const agent::Resolver* resolver,
                                           uint64_t server_id,
                                           const std::optional<Answer>& no_resolver = {});

// The same lookup for work that answers by itself (a scan, a job): the
// resolver's error, or no resolver.
Result<std::shared_ptr<agent::Client>> serverAgent(const agent::Resolver* resolver,
                                                   uint64_t server_id);
Result<std::shared_ptr<agent::Client>> serverAgent(const agent::Resolver& resolver,
                                                   uint64_t server_id);

}  // namespace zorvik::handlers
