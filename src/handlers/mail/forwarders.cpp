// Forwarders: one row per source address, mirrored as a forwarder on the
// domain's mail server or, in the split layout, as a virtual alias on the
// gateway. The mail server first, then the row.

#include <algorithm>
#include <boost/describe.hpp>
#include <span>
#include <string>
#include <vector>

#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/outcome.h"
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
#include "models/customers.h"
#include "models/mail.h"

namespace zorvik::handlers {

// Creates, changes and deletes mail forwarders for administrators and customers. The Admin and
// Customer entry points settle whose forwarders may be touched and then meet in createForwarder,
// updateForwarder and deleteForwarder; for the last two a scope of 0 means any customer's. Each of
// these asks mailAliasGateway whether the gateway or the domain's own mail server holds the
// address, changes that side, and writes the row only after it succeeded. The lookup helpers
// answer the request themselves when they return nothing, so their callers just return, while the
// two address parsers leave the answer to the caller.
struct forwarderCreateRequest {
  uint64_t customer_id = 0;
  std::string source;
  std::string destination;
  std::string allowed_senders;
};
BOOST_DESCRIBE_STRUCT(forwarderCreateRequest, (),
                      (customer_id, source, destination, allowed_senders))
constexpr json::Field kForwarderCreateRequestFields[] = {{"source", "", json::kRequired},
                                                         {"destination", "", json::kRequired}};
// The unnamed pointer serves only to pick the overload by type and cannot be read. customer_id is
// not marked as required because the customer route takes it from the caller; AdminCreateForwarder
// checks it by hand.
constexpr std::span<const json::Field> zorvik_json_fields(const forwarderCreateRequest*) {
  return kForwarderCreateRequestFields;
}

// There is no source here: an update keeps the address under which the row and the mail server
// know the forwarder. Both fields replace the stored lists as a whole, so a blank allowed_senders
// opens the forwarder to any sender.
struct forwarderUpdateRequest {
  std::string destination;
  std::string allowed_senders;
};
BOOST_DESCRIBE_STRUCT(forwarderUpdateRequest, (), (destination, allowed_senders))
constexpr json::Field kForwarderUpdateRequestFields[] = {{"destination", "", json::kRequired}};
constexpr std::span<const json::Field> zorvik_json_fields(const forwarderUpdateRequest*) {
  return kForwarderUpdateRequestFields;
}

struct forwarderUpdated {
  uint64_t id = 0;
  std::string source;
  std::string destination;
  std::string allowed_senders;
};
BOOST_DESCRIBE_STRUCT(forwarderUpdated, (), (id, source, destination, allowed_senders))

namespace {

using models::Forwarder;

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kNeedCustomer{400, "customer_id required", "Bitte einen Kunden auswählen"};
constexpr Answer kBadUpdate{400, "invalid_body", "destination ist erforderlich"};
// This answer and the next two share the text "invalid email address"; only the German message
// tells which of the three fields was refused.
constexpr Answer kBadSource{400, "invalid email address",
                            "Ungültige Weiterleitungs-/Listen-Adresse"};
constexpr Answer kBadDestinations{400, "invalid email address", "Ungültige Empfänger-Adresse(n)"};
constexpr Answer kBadSenders{400, "invalid email address",
                             "Ungültige berechtigte Absender-Adresse(n)"};
constexpr Answer kDomainNotOwned{403, "domain not owned",
                                 "Diese Domain gehört nicht zu diesem Kunden"};
constexpr Answer kMailDisabled{403, "mail_disabled_for_domain",
                               "Der E-Mail-Dienst ist für diese Domain deaktiviert"};
constexpr Answer kCustomerNotFound{404, "customer not found", "Kunde nicht gefunden"};
constexpr Answer kForwarderNotFound{404, "forwarder not found", "Weiterleitung nicht gefunden"};
constexpr Answer kForwarderExists{409, "forwarder already exists",
                                  "Für diese Absenderadresse existiert bereits eine Weiterleitung"};

// Not narrowed to a customer, since a source address can have one forwarder in the whole table.
// The comparison is exact, so the parameter must already be in lower case.
constexpr db::Sql kSourceTaken = "SELECT 1 FROM forwarders WHERE source = $1 LIMIT 1";

// The domain part of an address; empty when there is none.
std::string domainOf(std::string_view email) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos || at + 1 == email.size()) return {};
  return std::string(email.substr(at + 1));
}

// Reads the row by id and, for a customer, by owner too. A forwarder of somebody else thus gets
// the same 404 as an id that does not exist, and the answer does not reveal the difference.
std::optional<Forwarder> scopedForwarder(http::Context& c, db::Executor& db, uint64_t id,
                                         uint64_t scope, std::string_view log_line) {
  auto q = db::Query<Forwarder>().where_key(id);
  if (scope != 0) q.where_eq(&Forwarder::customer_id, scope);
  return found(c, db::first(db, q), {.log = log_line, .not_found = kForwarderNotFound},
               {{"forwarder_id", id}});
}

}  // namespace

std::optional<std::string> parseForwarderDestinations(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  constexpr std::string_view kSeparators = "\t\n\r ,;";
  while (i < text.size()) {
    const size_t start = text.find_first_not_of(kSeparators, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = text.size();
    // Continues at the separator behind the piece, which the next find_first_not_of skips. Every
    // round moves past at least one character, so the loop ends.
    i = end;
    const std::string piece =
        text::to_lower_ascii(text::trim_space(text.substr(start, end - start)));
    if (piece.empty()) continue;
    if (!Matches(Pattern::MailAddress, piece)) return std::nullopt;
    // Runs after lower-casing, so addresses that differ only in case count as duplicates.
    if (std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
  }
  if (out.empty()) return std::nullopt;
  return text::join(out, ", ");
}

std::optional<std::string> parseAllowedSenders(std::string_view text) {
  // Has to come first, because parseForwarderDestinations treats a text without addresses as an
  // error. A lone "," is not blank and is still refused.
  if (text::trim_space(text).empty()) return std::string();
  return parseForwarderDestinations(text);
}

std::optional<EmailHandler::AliasGateway> EmailHandler::mailAliasGateway(
    http::Context& c, std::string_view domain) const {
  const auto domain_id = mailDomainID(c, domain);
  if (!domain_id) return std::nullopt;
  // Without a resolver or a gateway the result keeps split at false and client at null, which
  // sends callers to the domain's own mail server.
  if (!resolver_) return AliasGateway{.domain_id = *domain_id};
  auto gateway = resolver_->ForMailGateway();
  if (!gateway || !*gateway) return AliasGateway{.domain_id = *domain_id};
  auto layout = found(c, services::readMailLayoutOfDomain(*db_, *resolver_, *domain_id),
                      {.log = "failed to read the domain's mail layout"}, {{"domain_id", *domain_id}});
  if (!layout) return std::nullopt;
  // The client is filled in even when the layout is not split. Callers must therefore decide by
  // split, and may dereference client once split is true.
  return AliasGateway{.domain_id = *domain_id, .client = *gateway, .split = layout->split()};
}

std::optional<uint64_t> EmailHandler::mailDomainID(http::Context& c, std::string_view domain) const {
  return found(c, services::resolveDomainIDByName(*db_, domain),
               {.log = "failed to look up the mail domain"}, {{"domain", domain}});
}

bool EmailHandler::mailOnForDomain(http::Context& c, std::string_view domain) const {
  auto on = found(c, services::mailEnabledForDomain(*db_, domain),
                  {.log = "failed to read the domain's mail flag"}, {{"domain", domain}});
  if (!on) return false;
  if (!*on) answer(c, kMailDisabled);
  return *on;
}

void EmailHandler::AdminCreateForwarder(http::Context& c) {
  auto req = bodyAs<forwarderCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // Zero is also what the field holds when the body leaves it out.
  if (req->customer_id == 0) return answer(c, kNeedCustomer);
  createForwarder(c, req->customer_id, req->source, req->destination, req->allowed_senders);
}

void EmailHandler::CustomerCreateForwarder(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto req = bodyAs<forwarderCreateRequest>(c, {.message = kBadRequest});
  if (!req) return;
  // The caller's own customer is passed on; a customer_id in the body has no effect on this route.
  createForwarder(c, *customer_id, req->source, req->destination, req->allowed_senders);
}

// The checks that change nothing come first, then the address lock, the duplicate check, the mail
// server and last the row. Anything refused before the agent call therefore leaves no trace on a
// mail server.
void EmailHandler::createForwarder(http::Context& c, uint64_t customer_id,
                                   std::string_view source_in, std::string_view destination,
                                   std::string_view allowed_senders) {
  const auto& ctx = c.call_context();
  const std::string source = text::to_lower_ascii(source_in);
  if (!Matches(Pattern::MailAddress, source)) return answer(c, kBadSource);
  const std::string domain = domainOf(source);
  auto owner = found(c, getSubscriptionIDForDomain(*db_, customer_id, domain),
                     {.log = "failed to look up the domain's subscription"}, {{"domain", domain}});
  if (!owner) return;
  const uint64_t subscription_id = *owner;
  // The lookup gives 0 when the domain is not in a subscription of this customer. This holds for
  // the administrator's route too, which cannot attach a forwarder to a customer who lacks the
  // domain.
  if (subscription_id == 0) return answer(c, kDomainNotOwned);
  if (!mailOnForDomain(c, domain)) return;
  auto dest = parseForwarderDestinations(destination);
  if (!dest) return answer(c, kBadDestinations);
  auto senders = parseAllowedSenders(allowed_senders);
  if (!senders) return answer(c, kBadSenders);
  if (!subscriptionGate(c, *db_, customer_id, subscription_id, "perm_create_forwarders",
                        "forwarder"))
    return;
  // Loaded before anything is created, so an unknown customer ends here with a 404. Afterwards
  // only the name is needed, for the answer.
  auto customer = found(c, db::find<models::Customer>(*db_, customer_id),
                        {.log = "failed to load customer", .not_found = kCustomerNotFound},
                        {{"customer_id", customer_id}});
  if (!customer) return;

  // Held through the insert, as for mailboxes: a losing creation must not
  // undo the winner's forwarder by its source.
  auto lock = services_.locks->lock(LockSpace::kMailAddress, source, ctx);
  // Without the lock two requests for one source could both find it free below and both go on to
  // the mail server.
  if (!lock.held())
    return answer_failure(c, "forwarder create: address lock not taken (stopped or past deadline)",
                          kInternalError, Envelope::kData, {{"source", source}});
  auto taken = db_->exec(kSourceTaken, {source});
  if (!taken)
    return answer_error(c, taken.error(), {.log = "failed to check existing forwarder"},
                        {{"source", source}});
  if (!taken->empty()) return answer(c, kForwarderExists);

  const auto gateway_of = mailAliasGateway(c, domain);
  if (!gateway_of) return;
  const AliasGateway& gateway = *gateway_of;
  const uint64_t domain_id = gateway.domain_id;
  // Stays null in the split layout. It lives outside the branches because the undo after a failed
  // insert needs the same agent again.
  std::shared_ptr<agent::Client> single;
  if (gateway.split) {
    if (auto st = agent::GatewayAddVirtualAlias(*gateway.client, ctx, source, *dest); !st) {
      // An error does not prove that nothing was created, as a reply can get lost after the server
      // has acted. The failed call is passed on for that case, before the request ends without a
      // row.
      agent::noteUnknownOutcome(st, *gateway.client,
                                {.kind = "forwarder",
                                 .name = source,
                                 .call = "POST /api/v1/mail-gateway/virtual-aliases"});
      return answer_error(c, st.error(),
                          {.log = "gateway AddVirtualAlias failed",
                           .internal = {502, shown(st.error()),
                                        "Gateway konnte die Weiterleitung nicht anlegen"}},
                          {{"source", source}});
    }
  } else {
    // Called without none_ok, so a domain with no server is answered there and target->agent can
    // be dereferenced below.
    auto target = agentForDomainMail(c, domain_id);
    if (!target) return;
    single = target->agent;
    if (auto st = agent::CreateForwarder(
            *single, ctx, {.source = source, .destination = *dest, .allowed_senders = *senders});
        !st) {
      agent::noteUnknownOutcome(st, *single,
                                {.kind = "forwarder",
                                 .name = source,
                                 .server_id = target->layout.storage_id,
                                 .call = "POST /api/v1/email/forwarders"});
      return answer_error(
          c, st.error(),
          {.log = "agent CreateForwarder failed",
           .internal = {502, shown(st.error()), "Agent konnte die Weiterleitung nicht anlegen"}},
          {{"source", source}});
    }
  }

  Forwarder row{.subscription_id = subscription_id,
                .customer_id = customer_id,
                .source = source,
                .destination = *dest,
                .allowed_senders = *senders};
  if (auto st = db::insert(*db_, row); !st) {
    // Takes back what was just created, on the side that created it. Otherwise the address would
    // go on forwarding with no row through which it could be listed or deleted. Removing by source
    // is right only because the lock is still held and the source was free before.
    auto undo = gateway.split ? agent::GatewayRemoveVirtualAlias(*gateway.client, ctx, source)
                              : agent::DeleteForwarder(*single, ctx, source);
    // A failed undo is only logged; the request is answered with the insert's error either way.
    if (!undo)
      log::error("agent rollback failed after DB error",
                 {{"error", undo.error()}, {"source", source}});
    return answer_error(c, st.error(), {.log = "failed to create forwarder record"},
                        {{"source", source}});
  }
  log::info("forwarder created",
            {{"forwarder_id", row.id}, {"source", source}, {"destination", row.destination}});
  // The id and both times are read from row after the insert, so the answer depends on db::insert
  // filling them in.
  c.created(forwarderListItem{.id = row.id,
                              .customer_id = row.customer_id,
                              .customer_name = customer->first_name + " " + customer->last_name,
                              .source = row.source,
                              .destination = row.destination,
                              .allowed_senders = row.allowed_senders,
                              .created_at = row.created_at,
                              .updated_at = row.updated_at},
            "Weiterleitung erfolgreich angelegt");
}

void EmailHandler::AdminUpdateForwarder(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  updateForwarder(c, *id, 0);
}

void EmailHandler::CustomerUpdateForwarder(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  // A non-zero scope limits the lookup to this customer's forwarders and turns on the permission
  // check in updateForwarder.
  updateForwarder(c, *id, *customer_id);
}

// Replaces both address lists of an existing forwarder. The agent calls use the source from the
// stored row, and the domain is derived from it as well, so the request cannot redirect the change
// to another address.
void EmailHandler::updateForwarder(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto req = bodyAs<forwarderUpdateRequest>(c, {.fixed = kBadUpdate});
  if (!req) return;
  auto fw = scopedForwarder(c, *db_, id, scope, "failed to fetch forwarder for update");
  if (!fw) return;
  // The forwarder's own subscription decides.
  if (scope != 0 && !objectGate(c, *db_, scope, fw->subscription_id, "perm_create_forwarders", ""))
    return;
  auto dest = parseForwarderDestinations(req->destination);
  if (!dest) return answer(c, kBadDestinations);
  auto senders = parseAllowedSenders(req->allowed_senders);
  if (!senders) return answer(c, kBadSenders);

  const auto gateway_of = mailAliasGateway(c, domainOf(fw->source));
  if (!gateway_of) return;
  const AliasGateway& gateway = *gateway_of;
  const uint64_t domain_id = gateway.domain_id;
  if (gateway.split) {
    // The gateway's alias is replaced by removing and adding it. A failed removal does not end the
    // request; whether the update succeeded is decided by the add that follows.
    best_effort(c, agent::GatewayRemoveVirtualAlias(*gateway.client, ctx, fw->source),
                "updateForwarder: agent::GatewayRemoveVirtualAlias failed");
    if (auto st = agent::GatewayAddVirtualAlias(*gateway.client, ctx, fw->source, *dest); !st) {
      // The row keeps the old destinations: so does the gateway.
      if (auto back =
              agent::GatewayAddVirtualAlias(*gateway.client, ctx, fw->source, fw->destination);
          !back)
        log::error("gateway restore of the previous virtual alias failed",
                   {{"error", back.error()}, {"source", fw->source}});
      return answer_error(c, st.error(),
                          {.log = "gateway update virtual alias failed",
                           .internal = {502, shown(st.error()),
                                        "Gateway konnte die Weiterleitung nicht aktualisieren"}},
                          {{"source", fw->source}});
    }
  } else {
    auto target = agentForDomainMail(c, domain_id);
    if (!target) return;
    // The domain's own mail server takes both lists in one call, so this branch needs no remove
    // and add and no restoring of the old destinations.
    if (auto st = agent::UpdateForwarder(*target->agent, ctx, fw->source, *dest, *senders); !st)
      return answer_error(c, st.error(),
                          {.log = "agent UpdateForwarder failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte die Weiterleitung nicht aktualisieren"}},
                          {{"source", fw->source}});
  }
  // Names only the two lists; source, customer and subscription are not part of an update.
  if (auto st = db::update_id<Forwarder>(
          *db_, id, {{&Forwarder::destination, *dest}, {&Forwarder::allowed_senders, *senders}});
      !st)
    return answer_error(c, st.error(), {.log = "failed to update forwarder record"},
                        {{"forwarder_id", id}});
  c.respond(200,
            forwarderUpdated{
                .id = id, .source = fw->source, .destination = *dest, .allowed_senders = *senders},
            "Weiterleitung aktualisiert");
}

void EmailHandler::AdminDeleteForwarder(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  deleteForwarder(c, *id, 0);
}

void EmailHandler::CustomerDeleteForwarder(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  deleteForwarder(c, *id, *customer_id);
}

// Needs ownership only. Unlike updateForwarder it does not ask for perm_create_forwarders, so a
// customer without that permission can still remove existing forwarders.
void EmailHandler::deleteForwarder(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto fw = scopedForwarder(c, *db_, id, scope, "failed to fetch forwarder for deletion");
  if (!fw) return;
  const auto gateway_of = mailAliasGateway(c, domainOf(fw->source));
  if (!gateway_of) return;
  const AliasGateway& gateway = *gateway_of;
  const uint64_t domain_id = gateway.domain_id;
  if (gateway.split) {
    // A failed removal keeps the row, so the deletion can be tried again. With the row gone first,
    // a remaining alias would have nothing left that points to it.
    if (auto st = agent::GatewayRemoveVirtualAlias(*gateway.client, ctx, fw->source); !st)
      return answer_error(c, st.error(),
                          {.log = "gateway RemoveVirtualAlias failed",
                           .internal = {502, shown(st.error()),
                                        "Gateway konnte die Weiterleitung nicht löschen"}},
                          {{"source", fw->source}});
  } else {
    // No server at all: nothing can hold the forwarder, the row goes alone.
    auto target = agentForDomainMail(c, domain_id, {.none_ok = true});
    // An empty target means the request is already answered, whereas a target with a null agent
    // means there is no server and only the row has to go. The two must be told apart before the
    // agent is used.
    if (!target) return;
    if (target->agent)
      if (auto st = agent::DeleteForwarder(*target->agent, ctx, fw->source); !st)
        return answer_error(c, st.error(),
                            {.log = "agent DeleteForwarder failed",
                             .internal = {502, shown(st.error()),
                                          "Agent konnte die Weiterleitung nicht löschen"}},
                            {{"source", fw->source}});
  }
  if (auto st = db::remove_id<Forwarder>(*db_, id); !st)
    return answer_error(c, st.error(), {.log = "failed to delete forwarder record"},
                        {{"forwarder_id", id}});
  // fw was read before the removal, so the source is still available for the log.
  log::info("forwarder deleted", {{"forwarder_id", id}, {"source", fw->source}});
  c.respond(200, nullptr, "Weiterleitung erfolgreich gelöscht");
}

}  // namespace zorvik::handlers
