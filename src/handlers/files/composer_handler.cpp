/*
 * Runs Composer status, install and update for one site through the agent of the site's server.
 * run() resolves the customer on customer routes, loads the site with its agent, then makes the
 * call and answers. The helpers answer the request themselves when they fail and return zero, null
 * or nothing, so their callers just return. A customer id of 0 means no restriction to one
 * customer, which is why a failed look-up must end the request.
 */
#include "handlers/files/composer_handler.h"

#include <string>
#include <string_view>

#include "agent/resolver.h"
#include "agent/tool_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/server_choice.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

constexpr Answer kSiteNotFound{404, "not found", "Site nicht gefunden"};
constexpr Answer kNoAgent{503, "no agent", "Kein Agent konfiguriert"};
constexpr Answer kUnauthorized{401, "unauthorized", "Nicht autorisiert"};
constexpr OnError kCustomerLookup{
    .log = "failed to resolve customer from user id",
    .not_found = Answer{404, "customer_not_found", "Kunden-Profil nicht gefunden"}};

struct OpTexts {
  std::string_view log;      // of a failed run
  std::string_view failed;   // message of the 502
  std::string_view success;  // message of the 200
};
constexpr OpTexts texts(ComposerHandler::Op op) {
  switch (op) {
    case ComposerHandler::Op::kStatus:
      return {"agent composer status", "Agent-Fehler", "OK"};
    case ComposerHandler::Op::kInstall:
      return {"agent composer install", "Composer install fehlgeschlagen",
              "Composer install erfolgreich"};
    case ComposerHandler::Op::kUpdate:
      return {"agent composer update", "Composer update fehlgeschlagen",
              "Composer update erfolgreich"};
  }
  // Reached only for a value outside the enumeration; the texts are then empty.
  return {};
}

}  // namespace

ComposerHandler::ComposerHandler(const services::Services& s) : db_(s.db), resolver_(s.resolver) {}

// Returns 0 once an error has been answered; the caller must not take that 0 for the unrestricted
// case.
uint64_t ComposerHandler::resolveCustomer(http::Context& c) const {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kUnauthorized);
    return 0;
  }
  auto cust = found(c, customerRowOfUser(*db_, me->user_id), kCustomerLookup,
                    {{"user_id", me->user_id}});
  return cust ? cust->id : 0;
}

std::shared_ptr<agent::Client> ComposerHandler::agentForServerID(http::Context& c,
                                                                 uint64_t server_id) const {
  // Without a resolver the answer is a 503, and the null result tells the caller that it has been
  // sent.
  if (!resolver_) {
    answer_failure(c, "composer: no agent resolver", kNoAgent, Envelope::kData,
                   {{"server_id", server_id}});
    return nullptr;
  }
  return agentForServer(c, resolver_.get(), server_id);
}

std::optional<std::pair<models::Site, std::shared_ptr<agent::Client>>>
ComposerHandler::loadSiteAndAgent(http::Context& c, uint64_t customer_id) const {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  // The owner is part of the query, so a foreign site and an absent one take the same path to the
  // same 404.
  auto q = db::Query<models::Site>().where_key(*id);
  // Another customer's site is not found, never forbidden.
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, q), {.log = "failed to load site", .not_found = kSiteNotFound},
                    {{"site_id", *id}});
  // The gate runs only for customers and before the agent is resolved, so a refused request does
  // not get as far as the server.
  if (!site) return std::nullopt;
  // The site's own subscription decides, not the customer's first one.
  if (customer_id != 0 &&
      !objectGate(c, *db_, customer_id, site->subscription_id, "perm_composer", ""))
    return std::nullopt;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return std::nullopt;
  // Site and client are moved out together, so the caller holds both for the length of the agent
  // call.
  return std::pair{std::move(*site), std::move(agent)};
}

void ComposerHandler::run(http::Context& c, Route r) {
  uint64_t customer_id = 0;
  if (r.customer) {
    customer_id = resolveCustomer(c);
    // Going on with 0 would drop the owner filter and the permission gate in loadSiteAndAgent.
    if (customer_id == 0) return;
  }
  auto target = loadSiteAndAgent(c, customer_id);
  if (!target) return;
  const auto& [site, agent] = *target;
  const OpTexts t = texts(r.op);
  // Shared by all three operations: the log text and the message come from texts(), the detail
  // from the agent's error, and the status for internal errors is 502.
  const auto failed = [&](const Error& e) {
    answer_error(c, e, {.log = t.log, .internal = {502, shown(e), t.failed}},
                 {{"site_id", site.id}});
  };
  const auto& ctx = c.call_context();
  // Status is a plain query and answers without a message; install and update share the path below
  // and add their success text.
  if (r.op == Op::kStatus) {
    auto status = agent::ComposerGetStatus(*agent, ctx, site.linux_username, site.domain);
    if (!status) return failed(status.error());
    return c.ok(*status);
  }
  auto result = r.op == Op::kInstall
                    ? agent::ComposerInstall(*agent, ctx, site.linux_username, site.domain)
                    : agent::ComposerUpdate(*agent, ctx, site.linux_username, site.domain);
  if (!result) return failed(result.error());
  c.respond(200, *result, t.success);
}

}  // namespace zorvik::handlers
