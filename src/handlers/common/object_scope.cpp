/*
 * Resolves whose object a route is working on and which server's agent handles it. ownedObject
 * runs one joined query through objectOwner and then decides between a read failure, a missing
 * object and a match. The subscription and server ids in its result are what objectGate and
 * objectAgent take as arguments, so the ownership check belongs before both. These helpers may
 * already have answered the request when they return nullopt, false or nullptr, while the
 * functions returning a Result leave the answer to their caller.
 */
#include "handlers/common/object_scope.h"

#include "agent/resolver.h"
#include "db/conn.h"
#include "db/record.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/server_choice.h"
#include "http/context.h"

namespace zorvik::handlers {

namespace {

// Each read gives id, owner, subscription and server; an installation
// without a subscription of its own is charged to its site's.
constexpr db::Sql kWordPressOwner =
    "SELECT i.id, i.customer_id, COALESCE(NULLIF(i.subscription_id, 0), s.subscription_id),"
    " s.server_id FROM wordpress_installations i JOIN sites s ON s.id = i.site_id"
    " WHERE i.id = $1";
// The column order must stay that of the WordPress query, because objectOwner reads both results
// by position.
constexpr db::Sql kJoomlaOwner =
    "SELECT i.id, i.customer_id, COALESCE(NULLIF(i.subscription_id, 0), s.subscription_id),"
    " s.server_id FROM joomla_installations i JOIN sites s ON s.id = i.site_id"
    " WHERE i.id = $1";

db::Sql ownerQuery(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kWordPress: return kWordPressOwner;
    case ObjectKind::kJoomla: return kJoomlaOwner;
  }
  // Reached only for a value that is no enumerator. The switch has no default, so a compiler that
  // checks switches can report a kind without a case.
  return kWordPressOwner;
}

}  // namespace

Result<ObjectOwner> objectOwner(db::Executor& db, ObjectKind kind, uint64_t id) {
  auto rows = db.exec(ownerQuery(kind), {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::unexpected(db::not_found_error());
  return ObjectOwner{.id = rows->get<uint64_t>(0, 0),
                     .customer_id = rows->get<uint64_t>(0, 1),
                     .subscription_id = rows->get<uint64_t>(0, 2),
                     .server_id = rows->get<uint64_t>(0, 3)};
}

// A failed read is answered here, with both ids handed over for the log. A missing object and a
// foreign one end up as the same not-found error, so found() cannot tell them apart. With
// customer_id 0 the owner comparison is skipped.
std::optional<ObjectOwner> ownedObject(http::Context& c, db::Executor& db, ObjectKind kind,
                                       uint64_t id, uint64_t customer_id, const OnError& on) {
  auto o = objectOwner(db, kind, id);
  // A failed lookup says nothing about whose the object is.
  if (!o && !db::is_not_found(o.error())) {
    answer_error(c, o.error(), {.log = "scope: lookup failed", .internal = on.internal,
                                .envelope = on.envelope},
                 {{"id", id}, {"customer_id", customer_id}});
    return std::nullopt;
  }
  // Another customer's object is not found, never forbidden.
  if (o && customer_id != 0 && o->customer_id != customer_id) o = std::unexpected(db::not_found_error());
  return found(c, std::move(o), on, {{"id", id}});
}

bool objectGate(http::Context& c, db::Executor& db, uint64_t customer_id,
                uint64_t subscription_id, std::string_view perm_key,
                std::string_view resource_key) {
  // Only whether subscriptionGate yielded a value is passed on; the value itself is dropped.
  return subscriptionGate(c, db, customer_id, subscription_id, perm_key, resource_key)
      .has_value();
}

// If customer 7 names subscription 12 and that row belongs to customer 9, the query finds nothing
// and the result is 0, the same as for a request that names none.
Result<uint64_t> ownSubscription(db::Executor& db, uint64_t customer_id,
                                 uint64_t subscription_id) {
  if (subscription_id == 0) return uint64_t{0};
  auto rows = db.exec("SELECT id FROM subscriptions WHERE id = $1 AND customer_id = $2",
                      {subscription_id, customer_id});
  if (!rows) return fail(rows.error());
  return rows->empty() ? uint64_t{0} : subscription_id;
}

std::shared_ptr<agent::Client> objectAgent(http::Context& c, const agent::Resolver* resolver,
                                           uint64_t server_id,
                                           const std::optional<Answer>& no_resolver) {
  // The nullptr alone does not say whether an answer has gone out: without no_resolver the request
  // is still unanswered.
  if (!resolver) {
    if (no_resolver) answer(c, *no_resolver);
    return nullptr;
  }
  return agentForServer(c, resolver, server_id);
}

Result<std::shared_ptr<agent::Client>> serverAgent(const agent::Resolver* resolver,
                                                   uint64_t server_id) {
  if (!resolver) return fail("no agent resolver");
  return resolver->ForServer(server_id);
}

Result<std::shared_ptr<agent::Client>> serverAgent(const agent::Resolver& resolver,
                                                   uint64_t server_id) {
  return resolver.ForServer(server_id);
}

}  // namespace zorvik::handlers
