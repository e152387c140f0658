/*
 * Runs one command line in a site's web space through the agent of the site's server. Three entry
 * points differ only in how the caller is let in: administrators go straight on, the git-deploy
 * process must show its service token, and customers must own the site and pass the subscription
 * gate. All end in exec, which loads the site, reads and checks the body, finds the agent and
 * passes on its result. Customer id 0 means "any site" there, so an entry point must never let an
 * unresolved customer through as 0.
 */
#include "handlers/extensions/gitops_handler.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/site_gate.h"
#include "http/context.h"
#include "log/log.h"
#include "models/notify.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/extensions/extension_registry.h"
#include "services/services.h"

namespace zorvik::handlers {

namespace {

struct extGitOpsRequest {
  std::string binary;
  agent::List<std::string> args;  // null passes as null
  std::string cwd;
  int64_t timeout_seconds = 0;
};
// A new field has to be listed here too, or code that walks the described members does not see it.
BOOST_DESCRIBE_STRUCT(extGitOpsRequest, (), (binary, args, cwd, timeout_seconds))
std::span<const json::Field> zorvik_json_fields(const extGitOpsRequest*) {
  // Only binary must be present; args, cwd and timeout_seconds may be left out and keep their
  // defaults.
  static constexpr json::Field f[] = {{"binary", {}, json::kRequired}};
  return f;
}

// One answer for no running process, a wrong token, a missing row and a disabled extension, so the
// caller cannot tell which of them applied.
constexpr Answer kBadServiceToken{401, "bad_service_token", "Ungültiger Service-Token"};
constexpr Answer kNoCustomer{403, "customer not found", ""};
constexpr Answer kSiteNotFound{404, "site not found", "Site nicht gefunden"};
constexpr Answer kNoResolver{503, "no_resolver", "Kein Agent-Resolver"};
constexpr Answer kAgentUnreachable{502, "agent_unreachable", "Agent nicht erreichbar"};
constexpr Answer kBadCommand{400, "invalid_request", "Ungültiger Befehl"};

constexpr std::string_view kGitDeploy = "git-deploy";

// Equal length and bytes, in time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view want) {
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides and
  // would run past a shorter given.
  return given.size() == want.size() &&
         CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

// A NUL would cut the text where the agent hands it to the system; the
// program and its folder are names and take no control characters at all.
bool plain_command(const extGitOpsRequest& r) {
  if (text::has_control(r.binary) || text::has_control(r.cwd)) return false;
  // A null list has no elements to check and stays null on its way to the agent.
  if (!r.args) return true;
  return std::none_of(r.args->begin(), r.args->end(),
                      [](const std::string& a) { return a.find('\0') != std::string::npos; });
}

}  // namespace

// services_ is declared before db_ and resolver_ and so is set first; both are copied out of it.
ExtGitOpsHandler::ExtGitOpsHandler(std::shared_ptr<const services::Services> services,
                                   std::shared_ptr<services::Registry> registry)
    : services_(std::move(services)),
      db_(services_->db),
      resolver_(services_->resolver),
      registry_(std::move(registry)) {}

void ExtGitOpsHandler::AdminExec(http::Context& c) { exec(c, 0); }

void ExtGitOpsHandler::ServiceExec(http::Context& c) {
  // The token of the git-deploy process that runs now, and only while its
  // row says it is enabled: a disabled or removed git-deploy leaves no
  // token behind that still works.
  auto running = registry_ ? registry_->GetRunning(kGitDeploy) : nullptr;
  // An empty stored token is refused before the comparison, since an empty header value would
  // otherwise equal it.
  if (!running || running->service_token.empty() ||
      !same_token(c.header("X-Ext-Service-Token"), running->service_token))
    return answer(c, kBadServiceToken);
  auto row = db::find<models::Extension>(*db_, std::string(kGitDeploy));
  // A missing row counts as a bad token, while a failed lookup is logged and answered as an error,
  // so database trouble does not look like a wrong token.
  if (!row) {
    if (db::is_not_found(row.error())) return answer(c, kBadServiceToken);
    return answer_error(c, row.error(), {.log = "ext-gitops: extension lookup failed"},
                        {{"id", std::string(kGitDeploy)}});
  }
  if (!row->enabled) return answer(c, kBadServiceToken);
  exec(c, 0);
}

void ExtGitOpsHandler::CustomerExec(http::Context& c) {
  auto customer = callerCustomerOrZero(c, *db_);
  if (!customer) return;
  // Must stop here: handed on to exec, 0 would lift the customer filter and open every site.
  if (*customer == 0) return answer(c, kNoCustomer);
  auto id = parseIDParam(c);
  if (!id) return;
  // The site first, so that another customer's site is a plain 404; then
  // the gate on that site's own subscription, which must be active.
  auto site = db::first(*db_, db::Query<models::Site>()
                                  .where_eq(&models::Site::id, *id)
                                  .where_eq(&models::Site::customer_id, *customer));
  if (!site) {
    if (db::is_not_found(site.error())) return answer(c, kSiteNotFound);
    return answer_error(c, site.error(), {.log = "ext-gitops: site lookup failed"},
                        {{"site_id", *id}});
  }
  if (!subscriptionGate(c, *db_, *customer, site->subscription_id, "perm_git_deploy", "")) return;
  // exec loads the site again with the same customer filter, so ownership is also part of the
  // query whose row is used for the run.
  exec(c, *customer);
}

void ExtGitOpsHandler::exec(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto q = db::Query<models::Site>().where_eq(&models::Site::id, *id);
  // With an id set, a site of another customer is simply not found and gives the same 404 as an
  // unknown id.
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto site = db::first(*db_, std::move(q));
  if (!site) {
    if (db::is_not_found(site.error())) return answer(c, kSiteNotFound);
    return answer_error(c, site.error(), {.log = "ext-gitops: site lookup failed"},
                        {{"site_id", *id}});
  }
  // Read only once the site is found, so an unknown site is a 404 even when the body is malformed.
  auto body = bodyAs<extGitOpsRequest>(c, {.message = ""});
  if (!body) return;
  if (!plain_command(*body)) return answer(c, kBadCommand);
  if (!resolver_) return answer_failure(c, "ext-gitops: no agent resolver", kNoResolver);
  // A stored name that is no plain user name never reaches a path.
  if (!text::IsSiteUser(site->linux_username))
    return answer_failure(
        c, "ext-gitops: agent cli failed",
        {502, "refused linux_username: not a safe value", "Agent-Aufruf fehlgeschlagen"},
        Envelope::kData, {{"site_id", site->id}, {"binary", body->binary}});
  auto client = serverAgent(*resolver_, site->server_id);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "ext-gitops: agent lookup failed", .internal = kAgentUnreachable},
                        {{"server_id", site->server_id}});
  // The lookup can succeed and still hold no client; this check must come before **client below.
  if (!*client)
    return answer_failure(c, "ext-gitops: no agent for the server", kAgentUnreachable,
                          Envelope::kData, {{"server_id", site->server_id}});
  agent::RunSiteCLIRequest req{.binary = body->binary,
                               .args = body->args,
                               .cwd = body->cwd,
                               .timeout_seconds = body->timeout_seconds};
  auto out = agent::RunSiteCLI(**client, c.call_context(), site->linux_username, req);
  if (!out) {
    // Unlike the fixed text for a failed agent lookup, this 502 carries the error's own text, so
    // the caller can see why the command did not run.
    const std::string text = shown(out.error());
    return answer_error(c, out.error(),
                        {.log = "ext-gitops: agent cli failed",
                         .internal = {502, text, "Agent-Aufruf fehlgeschlagen"}},
                        {{"site_id", site->id}, {"binary", body->binary}});
  }
  c.ok(*out);
}

}  // namespace zorvik::handlers
