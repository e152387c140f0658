// Custom nginx directives of a site.

#include <boost/describe.hpp>
#include <span>

#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/sites/nginx_directives.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"

namespace zorvik::handlers {

namespace {

using models::Site;

// Reads, stores and checks the custom nginx directives of one site. Administrators see the live
// text from the server, customers the stored copy. A customer's text is screened for forbidden
// directives before the agent sees it, and the agent then has the final word. Storing goes to the
// server first and to the row second, so a text the server refuses does not end up in the table.
struct directivesBody {
  std::string directives;
};
BOOST_DESCRIBE_STRUCT(directivesBody, (), (directives))

struct validateBody {
  std::string directives;
};
BOOST_DESCRIBE_STRUCT(validateBody, (), (directives))
constexpr json::Field kValidateBodyFields[] = {{"directives", "", json::kRequired}};
// Chosen by the pointer's type. That is why validateBody is separate from directivesBody despite
// the same member: here directives is required.
constexpr std::span<const json::Field> zorvik_json_fields(const validateBody*) {
  return kValidateBodyFields;
}

constexpr Answer kNotFound{404, "not found", ""};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Authentifizierung erforderlich"};
constexpr Answer kUnreadable{400, "invalid directives", "Nginx-Configuration ungültig"};

// Shared by saving and checking, so both word the refusal alike: "alias" gives "Die Direktive
// 'alias' ist aus Sicherheitsgründen nicht erlaubt."
std::string refusal(std::string_view name) {
  return "Die Direktive '" + std::string(name) + "' ist aus Sicherheitsgründen nicht erlaubt.";
}

}  // namespace

// Finds the site named in the route. Customer id 0 drops the owner filter; any other value makes
// someone else's site look like a missing one. Callers just return on an empty result.
std::optional<Site> SiteHandler::loadScopedSite(http::Context& c, uint64_t customer_id) const {
  auto id = parseIDParam(c);
  if (!id) return std::nullopt;
  auto q = db::Query<Site>().where_key(*id);
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  return found(c, db::first(*db_, q), {.log = "failed to fetch site", .not_found = kNotFound},
               {{"site_id", *id}});
}

void SiteHandler::AdminGetNginxDirectives(http::Context& c) {
  auto site = loadScopedSite(c, 0);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // The stored copy stands in when the server cannot tell.
  auto live = agent::GetNginxDirectives(*agent, c.call_context(), site->linux_username);
  c.ok(directivesBody{live ? *live : site->nginx_directives});
}

// Answers from the row without asking the agent, so it works while the server is down, but may
// differ from the live text an administrator sees.
void SiteHandler::CustomerGetNginxDirectives(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto site = loadScopedSite(c, *customer_id);
  if (!site) return;
  c.ok(directivesBody{site->nginx_directives});
}

void SiteHandler::CustomerSetNginxDirectives(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  setNginxDirectives(c, *customer_id);
}

// Customer id 0 skips the screening of the text. For others it comes before the site is loaded, so
// a forbidden directive is refused without a site lookup or an agent call.
void SiteHandler::setNginxDirectives(http::Context& c, uint64_t customer_id) {
  directivesBody body;
  if (!bindInto(c, body, {.message = ""})) return;
  if (customer_id != 0) {
    auto check = checkCustomerNginxDirectives(body.directives);
    // Tested before the forbidden name, since a text that could not be read says nothing reliable
    // about its directives.
    if (!check.readable) return answer(c, kUnreadable);
    if (!check.forbidden.empty())
      return answer(c, {400, "forbidden directive: " + check.forbidden, refusal(check.forbidden)});
  }
  auto site = loadScopedSite(c, customer_id);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // A failure ends the request with the agent's message as a 400, and the stored text stays as it
  // was.
  if (auto st = agent::SetNginxDirectives(*agent, c.call_context(), site->linux_username,
                                          body.directives);
      !st) {
    log::warn("nginx directives validation failed", {{"site_id", site->id}, {"error", st.error()}});
    return answer(c, {400, st.error().message(), "Nginx-Configuration ungültig"});
  }
  auto n = db::update_id<Site>(*db_, site->id, {{&Site::nginx_directives, body.directives}});
  // The update yields a row count or an error, while done expects a plain Status, hence the
  // conversion.
  if (!done(c, n ? Status{} : Status(fail(n.error())), {.log = "failed to store nginx directives"}))
    return;
  log::info("nginx directives updated", {{"site_id", site->id}});
  c.respond(200, json::Raw{"null"}, "Nginx-Direktiven gespeichert");
}

// A dry run: neither the server's configuration nor the row is written. Findings about the text
// come back as a normal answer with valid set to false, not as the 400 that saving gives.
void SiteHandler::ValidateNginxDirectives(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) return answer(c, kNotAuthenticated);
  uint64_t scope = 0;
  if (me->role != "admin") {
    auto customer_id = customerOfUser(c, *db_, me->user_id);
    if (!customer_id) return;
    // Stays 0 for an administrator, which turns off both the directive screening and the owner
    // filter below.
    scope = *customer_id;
  }
  validateBody body;
  if (!bindInto(c, body, {.message = ""})) return;
  if (scope != 0) {
    auto check = checkCustomerNginxDirectives(body.directives);
    if (!check.readable)
      return c.ok(agent::NginxDirectivesCheck{.valid = false, .error = check.problem});
    if (!check.forbidden.empty())
      return c.ok(agent::NginxDirectivesCheck{.valid = false, .error = refusal(check.forbidden)});
  }
  auto site = loadScopedSite(c, scope);
  if (!site) return;
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) return;
  // The agent gets the text alone; the site was loaded to check access and to find the right
  // server. An error here means the check could not be made, while a rejected text arrives inside
  // the verdict.
  auto verdict = agent::ValidateNginxDirectives(*agent, c.call_context(), body.directives);
  if (!verdict)
    return answer_error(c, verdict.error(),
                        {.log = "sites: nginx directives check failed",
                         .internal = {500, shown(verdict.error()), "Agent nicht erreichbar"}},
                        {{"site_id", site->id}});
  c.ok(*verdict);
}

}  // namespace zorvik::handlers
