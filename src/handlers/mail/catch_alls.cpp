// Catch-all addresses: one per domain. The row first, then the mail
// server (the row goes again when that fails); deletion the other way
// round. In the split layout the catch-all is the gateway's alias of
// "@domain", after every mailbox of the domain got an alias to itself.

#include <boost/describe.hpp>
#include <span>
#include <string>

#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/mail/email_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/mail.h"
#include "services/dns/domain_names.h"

namespace zorvik::handlers {

namespace {
// Used when the list cannot be read; the create and delete paths answer a database failure with
// kDBError instead.
constexpr Answer kInternalServer{500, "internal server error", "Fehler beim Laden"};
}  // namespace

// Body of both create routes. customer_id is not among the required fields because the customer
// route takes the id from the caller and ignores this one; the admin route refuses 0 itself.
struct catchAllCreateRequest {
  uint64_t customer_id = 0;
  std::string domain;
  std::string destination;
};
BOOST_DESCRIBE_STRUCT(catchAllCreateRequest, (), (customer_id, domain, destination))
constexpr json::Field kCatchAllCreateRequestFields[] = {{"domain", "", json::kRequired},
                                                        {"destination", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const catchAllCreateRequest*) {
  return kCatchAllCreateRequestFields;
}

namespace {

using models::CatchAll;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadDomain{400, "invalid domain", "Ungültige Domain"};
constexpr Answer kBadDestination{400, "invalid destination", "Ungültige Ziel-Adresse"};
constexpr Answer kDomainNotOwned{403, "domain not owned",
                                 "Diese Domain gehört nicht zu diesem Kunden"};
constexpr Answer kNotFound{404, "not found", "Catch-All nicht gefunden"};
constexpr Answer kExists{409, "catch-all already exists",
                         "Für diese Domain existiert bereits ein Catch-All"};
constexpr Answer kDBError{500, "internal server error", "Datenbankfehler"};
constexpr Answer kNoMailAgent{503, "no agent", "Kein Mailserver für diese Domain verfügbar"};

// Asks by domain alone, without the customer, because a domain has one catch-all no matter who
// holds it.
constexpr db::Sql kDomainTaken = "SELECT 1 FROM catch_alls WHERE domain = $1 LIMIT 1";
constexpr db::Sql kMailboxesOf = "SELECT email FROM mailboxes WHERE domain = $1 ORDER BY id";
// A subscription_id that is no number matches nothing.
constexpr db::Sql kList =
    "SELECT catch_alls.id, catch_alls.customer_id, COALESCE(customers.first_name, '') || ' ' || "
    "COALESCE(customers.last_name, ''), catch_alls.domain, catch_alls.destination, "
    "catch_alls.created_at FROM catch_alls LEFT JOIN customers ON customers.id = "
    "catch_alls.customer_id WHERE ($1 = 0 OR catch_alls.customer_id = $1) AND ($2 = '' OR "
    "catch_alls.subscription_id::text = $2) ORDER BY catch_alls.created_at DESC";
// A customer's rules of the subscriptions its list may show.
constexpr db::Sql kListOf =
    "SELECT catch_alls.id, catch_alls.customer_id, COALESCE(customers.first_name, '') || ' ' || "
    "COALESCE(customers.last_name, ''), catch_alls.domain, catch_alls.destination, "
    "catch_alls.created_at FROM catch_alls LEFT JOIN customers ON customers.id = "
    "catch_alls.customer_id WHERE catch_alls.customer_id = $1 AND catch_alls.subscription_id = "
    "ANY($2) ORDER BY catch_alls.created_at DESC";

// Outside the split layout: the domain's own mail server, else (also when
// its lookup fails) the gateway; nullptr when there is neither.
std::shared_ptr<agent::Client> catchAllAgent(agent::Resolver* resolver, uint64_t domain_id,
                                             const EmailHandler::AliasGateway& gateway) {
  // Both the lookup result and the client inside it are tested, since a lookup can succeed and
  // still yield a null client. A domain_id of 0 skips the resolver and goes straight to the
  // gateway's client.
  if (domain_id != 0 && resolver)
    if (auto own = resolver->ForDomainMail(domain_id); own && *own) return *own;
  return gateway.client;
}

}  // namespace

void EmailHandler::AdminCreateCatchAll(http::Context& c) {
  auto req = bodyAs<catchAllCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // An absent customer_id keeps the default 0, which no gate below would explain to the admin, so
  // it gets its own message here.
  if (req->customer_id == 0) return answer(c, kNeedCustomer);
  createCatchAll(c, req->customer_id, req->domain, req->destination, false);
}

void EmailHandler::CustomerCreateCatchAll(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto req = bodyAs<catchAllCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // The owner is the caller's customer, not the body's customer_id, so a customer cannot create a
  // rule under another id. The last argument turns on the subscription gates.
  createCatchAll(c, *customer_id, req->domain, req->destination, true);
}

// Shared by both create routes. The checks run from cheap to costly: patterns first, then the
// database, then the choice of server. Nothing is written until they have all passed, so a refusal
// up to the insert needs no undoing.
void EmailHandler::createCatchAll(http::Context& c, uint64_t customer_id, std::string_view domain,
                                  std::string_view destination, bool gated) {
  const auto& ctx = c.call_context();
  if (!Matches(Pattern::MailDomain, domain)) return answer(c, kBadDomain);
  if (!Matches(Pattern::MailAddress, destination)) return answer(c, kBadDestination);
  // The domain's own subscription decides and holds the row.
  auto owner = found(c, getSubscriptionIDForDomain(*db_, customer_id, domain),
                     {.log = "failed to look up the domain's subscription", .internal = kDBError},
                     {{"domain", domain}});
  if (!owner) return;
  const uint64_t subscription_id = *owner;
  // A lookup that works but finds no subscription yields 0. That is a refusal with 403, unlike a
  // failed lookup, which was answered above with 500.
  if (subscription_id == 0) return answer(c, kDomainNotOwned);
  // The customer route needs both the mail feature and the catch-all permission on the domain's
  // own subscription; the admin route passes gated = false and skips them. The || stops at the
  // first refusal, so the second gate does not run after it.
  if (gated && (!objectGate(c, *db_, customer_id, subscription_id, "mail_enabled", "") ||
                !objectGate(c, *db_, customer_id, subscription_id, "perm_catch_all", "")))
    return;
  // A letter-case twin of another customer's domain receives that customer's mail.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, domain, customer_id);
  if (!foreign)
    return answer_error(c, foreign.error(),
                        {.log = "failed to check domain holders", .internal = kDBError});
  if (*foreign) return answer(c, kDomainNotOwned);
  if (!mailOnForDomain(c, domain)) return;
  // A failed lookup counts as free: the unique index decides at the insert.
  if (auto taken = db_->exec(kDomainTaken, {domain}); taken && !taken->empty())
    return answer(c, kExists);

  // Tells which layout applies: with split set, the alias goes to the gateway, otherwise a single
  // mail server takes the catch-all. The reference below points into gateway_of, which therefore
  // has to outlive its uses.
  const auto gateway_of = mailAliasGateway(c, domain);
  if (!gateway_of) return;
  const AliasGateway& gateway = *gateway_of;
  const uint64_t domain_id = gateway.domain_id;
  // Chosen before the row is written: a catch-all no server would hold is
  // not stored either.
  std::shared_ptr<agent::Client> single;
  if (!gateway.split) {
    // single stays null in the split layout. Outside it, a null client ends the request here,
    // which is what allows the later branch to dereference single without a test.
    single = catchAllAgent(resolver_.get(), domain_id, gateway);
    if (!single)
      return answer_failure(c, "no mail agent for the catch-all's domain", kNoMailAgent,
                            Envelope::kData, {{"domain", domain}});
  }

  // Holds the domain's own subscription, which the customer's list later filters by. The undo
  // steps and the answer read row.id after the insert, so the insert has to fill it in.
  CatchAll row{.subscription_id = subscription_id,
               .customer_id = customer_id,
               .domain = std::string(domain),
               .destination = std::string(destination)};
  // A failure here leaves the mail server untouched, as no call to it has been made yet.
  if (auto st = db::insert(*db_, row); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to create catch-all in DB", .internal = kDBError},
                        {{"domain", domain}});
  if (gateway.split) {
    if (auto boxes = db_->exec(kMailboxesOf, {domain}))
      for (int i = 0; i < boxes->size(); ++i) {
        const auto email = boxes->get<std::string>(i, 0);
        // A failure for one mailbox is logged and the loop goes on, so a single bad entry does not
        // keep the others from getting their alias.
        if (auto st = agent::GatewayAddVirtualAlias(*gateway.client, ctx, email, email); !st)
          log::warn("gateway mailbox self-protect failed (non-fatal)",
                    {{"error", st.error()}, {"mailbox", email}});
      }
    // The catch-all itself: an address with an empty local part, so example.com becomes the alias
    // "@example.com". The delete path builds the same key to remove it.
    if (auto st = agent::GatewayAddVirtualAlias(*gateway.client, ctx, "@" + std::string(domain),
                                                destination);
        !st) {
      // Takes the row back, as the list would otherwise show a rule the gateway refused and the
      // domain would count as taken on the next try. The answer below carries the gateway's error,
      // whatever becomes of this removal.
      best_effort(c, db::remove_id<CatchAll>(*db_, row.id),
                  "createCatchAll: remove_id CatchAll failed");
      return answer_error(
          c, st.error(),
          {.log = "gateway catch-all AddVirtualAlias failed",
           .internal = {502, shown(st.error()), "Gateway konnte Catch-All nicht anlegen"}},
          {{"domain", domain}});
    }
  } else if (auto st = agent::CreateCatchAll(
                 *single, ctx,
                 {.domain = std::string(domain), .destination = std::string(destination)});
             !st) {
    // Same undo as in the split layout: without it a repeated request would be refused with 409
    // for a catch-all that the server does not hold.
    best_effort(c, db::remove_id<CatchAll>(*db_, row.id),
                "createCatchAll: remove_id CatchAll failed");
    return answer_error(
        c, st.error(),
        {.log = "agent CreateCatchAll failed",
         .internal = {502, shown(st.error()), "Agent konnte Catch-All nicht anlegen"}},
        {{"domain", domain}});
  }
  log::info("catch-all created",
            {{"customer_id", customer_id}, {"domain", domain}, {"destination", destination}});
  // Built from the stored row rather than the request, so that the id and the creation time are
  // included. customer_name is not set here; the lists fill it from their join.
  c.created(catchAllItem{.id = row.id,
                         .customer_id = row.customer_id,
                         .domain = row.domain,
                         .destination = row.destination,
                         .created_at = row.created_at},
            "Catch-All erfolgreich angelegt");
}

void EmailHandler::AdminDeleteCatchAll(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  // Scope 0 means no owner filter, so an admin can delete the rule of any customer.
  deleteCatchAll(c, *id, 0);
}

void EmailHandler::CustomerDeleteCatchAll(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  deleteCatchAll(c, *id, *customer_id);
}

// Shared by both delete routes. The server entry goes first and the row last: if the server
// refuses, the row is still there and the same id can be deleted again.
void EmailHandler::deleteCatchAll(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto q = db::Query<CatchAll>().where_key(id);
  // The owner is part of the query, so another customer's rule is answered with the same 404 as an
  // id that does not exist.
  if (scope != 0) q.where_eq(&CatchAll::customer_id, scope);
  auto row = db::first(*db_, q);
  if (!row)
    return answer_error(
        c, row.error(),
        {.log = "failed to look up catch-all", .internal = kDBError, .not_found = kNotFound},
        {{"id", id}});
  // The domain comes from the stored row, as the request carries just an id. The layout is looked
  // up afresh, so the removal goes to where the domain's mail is handled now, not where it was
  // when the rule was created.
  const auto gateway_of = mailAliasGateway(c, row->domain);
  if (!gateway_of) return;
  const AliasGateway& gateway = *gateway_of;
  const uint64_t domain_id = gateway.domain_id;
  if (gateway.split) {
    // An error returns before the row is removed, which keeps the rule visible as long as the
    // gateway may still apply it.
    if (auto st = agent::GatewayRemoveVirtualAlias(*gateway.client, ctx, "@" + row->domain); !st)
      return answer_error(
          c, st.error(),
          {.log = "gateway catch-all RemoveVirtualAlias failed",
           .internal = {502, shown(st.error()), "Gateway konnte Catch-All nicht löschen"}},
          {{"domain", row->domain}});
  } else if (auto single = catchAllAgent(resolver_.get(), domain_id, gateway)) {
    if (auto st = agent::DeleteCatchAll(*single, ctx, row->domain); !st)
      return answer_error(
          c, st.error(),
          {.log = "agent DeleteCatchAll failed",
           .internal = {502, shown(st.error()), "Agent konnte Catch-All nicht löschen"}},
          {{"domain", row->domain}});
  }  // No server at all: nothing holds the catch-all, the row goes alone.
  // Reached when the server has dropped the catch-all or no server was found. If this fails the
  // row remains although the server entry is gone, and the caller gets 500.
  if (auto st = db::remove_id<CatchAll>(*db_, id); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to delete catch-all from DB", .internal = kDBError},
                        {{"id", id}});
  log::info("catch-all deleted", {{"id", id}, {"domain", row->domain}});
  c.respond(200, nullptr, "Catch-All erfolgreich gelöscht");
}

void EmailHandler::CustomerListCatchAll(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  const std::string_view query = c.query("subscription_id");
  auto named = text::parse_id(query);
  // Yields the subscriptions whose rules may be shown. Without a usable subscription_id the gate
  // is asked with 0; a number asks for that one.
  auto subs = listGate(c, *db_, *customer_id, named.value_or(0), "mail_enabled");
  if (!subs) return;
  // A subscription_id that is no number matches nothing.
  if (!query.empty() && !named) subs->clear();
  // Passes a pointer even when the set is empty. An empty set selects no rows, while a null
  // pointer would choose the admin query.
  listCatchAllOf(c, *customer_id, &*subs);
}

void EmailHandler::listCatchAll(http::Context& c, std::string_view scope) {
  // Just the exact scope "admin" gets the full list; any other value falls to the customer's list,
  // which is limited to the caller.
  if (scope != "admin") return CustomerListCatchAll(c);
  listCatchAllOf(c, 0, nullptr);
}

// The pointer picks the query: null runs the admin list, where customer_id 0 matches all customers
// and the subscription_id filter comes from the URL; a set runs the customer's list, bound to
// customer_id and to these subscriptions.
void EmailHandler::listCatchAllOf(http::Context& c, uint64_t customer_id,
                                  const std::vector<uint64_t>* subscriptions) {
  // The ids are copied to signed numbers because PostgreSQL's bigint, and so the array for ANY,
  // has no unsigned form.
  std::vector<int64_t> subs;
  if (subscriptions)
    for (uint64_t s : *subscriptions) subs.push_back(int64_t(s));
  auto rows = subscriptions ? db_->exec(kListOf, {customer_id, subs})
                            : db_->exec(kList, {customer_id, std::string(c.query("subscription_id"))});
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "failed to list catch-all rules", .internal = kInternalServer});
  std::vector<catchAllItem> items;
  items.reserve(rows->size());
  // Columns are read by position, so kList and kListOf must keep the same six columns in the same
  // order. The name is never null: a rule without a customer row yields a single blank, from '' ||
  // ' ' || ''.
  for (int i = 0; i < rows->size(); ++i)
    items.push_back({.id = rows->get<uint64_t>(i, 0),
                     .customer_id = rows->get<uint64_t>(i, 1),
                     .customer_name = rows->get<std::string>(i, 2),
                     .domain = rows->get<std::string>(i, 3),
                     .destination = rows->get<std::string>(i, 4),
                     .created_at = rows->get<Time>(i, 5)});
  c.ok(items);
}

}  // namespace zorvik::handlers
