// A domain's wildcard and custom certificates, and the administrator's
// actions on a certificate name: delete, forced renewal, back-off reset.

#include <boost/describe.hpp>
#include <chrono>
#include <span>
#include <string_view>

#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/tls/pdns_access.h"
#include "services/tls/tls_registry.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {
// Answers a domain outside the caller's scope and a name that overlaps another customer's domain
// alike, so the response does not tell the two cases apart.
constexpr Answer kNotFound404{404, "not found", "Domain nicht gefunden"};
}  // namespace

using models::Domain;
using namespace std::chrono_literals;

namespace {

// Body of the wildcard answer. Both flags default to true because the struct is built after the
// agent has obtained the certificate; the handler sets just id and expiry.
struct wildcardResult {
  uint64_t id = 0;
  bool ssl_enabled = true;
  bool ssl_wildcard = true;
  // The text the agent reported, passed through as it came. The domain row stores a time computed
  // from the clock instead.
  std::string expiry;
};
BOOST_DESCRIBE_STRUCT(wildcardResult, (), (id, ssl_enabled, ssl_wildcard, expiry))

struct customSSLRequest {
  std::string cert_pem;
  std::string key_pem;
  // May be left out of the body: kCustomSSLRequestFields marks the certificate and the key as
  // required, not the chain.
  std::string chain_pem;
};
BOOST_DESCRIBE_STRUCT(customSSLRequest, (), (cert_pem, key_pem, chain_pem))
constexpr json::Field kCustomSSLRequestFields[] = {{"cert_pem", "", json::kRequired},
                                                  {"key_pem", "", json::kRequired}};
// The pointer merely selects the overload by its type; the parameter is unnamed and its value is
// not read.
constexpr std::span<const json::Field> zorvik_json_fields(const customSSLRequest*) {
  return kCustomSSLRequestFields;
}

struct customSSLResult {
  uint64_t id = 0;
  bool ssl_enabled = true;
};
BOOST_DESCRIBE_STRUCT(customSSLResult, (), (id, ssl_enabled))

struct certName {
  std::string domain;
};
BOOST_DESCRIBE_STRUCT(certName, (), (domain))

struct backoffCleared {
  std::string domain;
  // Counts the ids the UPDATE returned; 0 means the registry holds no row under that name.
  int64_t rows_affected = 0;
};
BOOST_DESCRIBE_STRUCT(backoffCleared, (), (domain, rows_affected))

constexpr Answer kNoAgent{502, "no agent", "Kein Agent verfügbar"};
constexpr Answer kDomainNotFound{404, "domain not found", "Domain nicht gefunden"};
constexpr Answer kDomainRequired{400, "domain required", ""};
constexpr Answer kCertNotFound{404, "cert_not_found", "Kein Cert-Registry-Eintrag für diese Domain"};
constexpr Answer kAgentUnreachable{502, "agent_unreachable", "Agent nicht erreichbar"};

// $1 is the name, $2 the current time for both last_attempt_at and updated_at, $3 the new expiry.
// Waiting time, attempt count and error text are reset together, since a success makes all three
// obsolete.
constexpr db::Sql kForceRenewed{
    "UPDATE cert_registry SET next_allowed_at = NULL, last_attempt_at = $2, "
    "attempt_count_24h = 0, last_error = '', expires_at = $3, updated_at = $2 WHERE domain = $1"};
// RETURNING id yields one result row per updated entry, which is how the handler gets its count.
// Unlike kForceRenewed it leaves last_error, last_attempt_at and expires_at alone, because no
// renewal has taken place.
constexpr db::Sql kClearBackoff{
    "UPDATE cert_registry SET next_allowed_at = NULL, attempt_count_24h = 0, updated_at = $2 "
    "WHERE domain = $1 RETURNING id"};

// The registry row of a name; not found without one.
Result<models::CertRegistry> registryRow(db::Executor& db, const std::string& name) {
  // An equality match on the name as passed. Nothing is folded or converted here, so the caller
  // has to supply the form the registry stores.
  return db::first(db, db::Query<models::CertRegistry>().where_eq(
                           &models::CertRegistry::domain, name));
}

// Feeds the log lines; a request without claims is logged as user 0.
uint64_t actingUser(const http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  return me ? me->user_id : 0;
}

}  // namespace

// The flag tells scopedID whether this is the customer route. The scope it returns travels on to
// the domain lookup, so both routes share one implementation.
void DomainHandler::AdminEnableWildcardSSL(http::Context& c) {
  if (auto t = scopedID(c, *db_, false)) enableWildcardSSL(c, t->id, t->scope);
}

void DomainHandler::CustomerEnableWildcardSSL(http::Context& c) {
  if (auto t = scopedID(c, *db_, true)) enableWildcardSSL(c, t->id, t->scope);
}

// Whatever can refuse the request (scope, name overlap, customer read, PowerDNS access, agent)
// comes before the certificate is obtained. From then on the certificate exists, so a failed row
// update, vhost rebuild or mail push is logged and the answer stays 200. A new check that may
// refuse belongs above the ObtainWildcardSSL call.
void DomainHandler::enableWildcardSSL(http::Context& c, uint64_t id, uint64_t scope) {
  const auto& ctx = c.call_context();
  auto d = domainInScope(*db_, id, scope);
  if (!d)
    return answer_error(c, d.error(),
                        {.log = "failed to fetch domain for wildcard SSL",
                         .internal = {500, shown(d.error()), "Fehler beim Laden der Domain"},
                         .not_found = kNotFound404},
                        {{"domain_id", id}});
  // A twin of, or a name below, another customer's domain: the wildcard
  // would cover that customer's names.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, d->name, d->customer_id);
  // A check that could not run is an error, not a "no": going on would risk a certificate that
  // covers another customer's names.
  if (!foreign)
    return answer_error(
        c, foreign.error(),
        {.log = "failed to fetch domain for wildcard SSL",
         .internal = {500, shown(foreign.error()), "Fehler beim Laden der Domain"}},
        {{"domain_id", id}});
  if (*foreign) return answer(c, kNotFound404);
  // The certificate's contact: none only for a customer that is gone.
  std::string email;
  auto cust = db::find<models::Customer>(*db_, d->customer_id);
  // A missing customer row is tolerated and leaves the contact empty; any other read failure ends
  // the request, so a database error is not mistaken for a customer that is gone.
  if (!cust && !db::is_not_found(cust.error()))
    return answer_error(c, cust.error(),
                        {.log = "failed to read the domain's customer",
                         .internal = {500, shown(cust.error()), "Fehler beim Laden der Domain"}},
                        {{"domain_id", id}});
  if (cust) email = cust->email;
  // Supplies the API address, the key and the zone name that the agent needs for the DNS side of
  // the issue. Without them the request ends before an agent is looked up.
  auto access = services::resolvePDNSConfig(ctx, *db_, *services_.settings, enc_key_,
                                            resolver_.get(), d->name,
                                            services::kPanelPDNSWording);
  if (!access) {
    log::error("failed to resolve PowerDNS config for wildcard SSL",
               {{"domain", d->name}, {"error", access.error()}});
    return answer(c, {400, access.error().message(),
                      "PowerDNS-Configuration nicht verfügbar. Bitte ACME-DNS-Einstellungen "
                      "konfigurieren."});
  }
  auto agent = agentForDomain(*d);
  if (!agent)
    return answer_failure(c, "no agent for the domain's server", kNoAgent, Envelope::kData,
                          {{"domain", d->name}});
  // The call runs under a limit of 300 seconds, five minutes, while the later vhost rebuild uses
  // the plain request context. The name goes out in ASCII because DNS and certificates carry
  // international names in that form: the label "müller" becomes "xn--mller-kva".
  auto got = agent::ObtainWildcardSSL(*agent, ctx.limited(300s),
                                      {.domain = dnsname::ToASCII(d->name),
                                       .email = email,
                                       .pdns_api_url = access->api_url,
                                       .pdns_api_key = access->api_key,
                                       .zone_name = access->zone_name});
  if (!got)
    return answer_error(
        c, got.error(),
        {.log = "wildcard SSL obtain failed",
         .internal = {502, shown(got.error()), "Wildcard-SSL konnte nicht ausgestellt werden"}},
        {{"domain", d->name}});
  // The stored expiry is counted from now with kCertLife, not parsed from the text the agent
  // returned.
  const Time expiry = services_.clock.now() + kCertLife;
  // Names the three columns to write, so the rest of the row is not overwritten with the values
  // read at the start, which may be minutes old by now.
  if (auto st = db::update_id<Domain>(*db_, id,
                                      {{&Domain::ssl_enabled, true},
                                       {&Domain::ssl_wildcard, true},
                                       {&Domain::ssl_expiry, expiry}});
      !st) {
    log::error("failed to update domain after wildcard SSL", {{"error", st.error()}});
  }
  // The copy in memory follows the row because the mail SNI job below receives this copy and does
  // not read the domain again here.
  d->ssl_enabled = true;
  d->ssl_wildcard = true;
  d->ssl_expiry = expiry;
  // A null link and a stored 0 both mean that no site serves the domain; then there is no vhost to
  // rebuild.
  if (const uint64_t site_id = d->site_id.value_or(0); site_id != 0) {
    best_effort(
        c,
        db::update_id<models::Site>(*db_, site_id, {{&models::Site::redirect_http_to_https, true}}),
        "enableWildcardSSL: update_id Site failed");
    if (auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site_id); !built) {
      log::warn("reconfigure after wildcard SSL: build request",
                {{"site_id", site_id}, {"error", built.error()}});
    } else {
      // Set explicitly on the request, so the redirect reaches the web server even when the
      // best-effort write to the site row above failed.
      built->request.redirect_http_to_https = true;
      if (auto st = agent::ReconfigureSite(*agent, ctx, built->site.linux_username, built->request);
          !st)
        log::warn("reconfigure after wildcard SSL failed",
                  {{"site_id", site_id}, {"error", st.error()}});
    }
  }
  // The job may outlast the request. It therefore holds a shared pointer to the handler and its
  // own copy of the domain instead of references.
  StartJob(lifecycle_, "mail SNI push " + d->name,
           [self = shared_from_this(), dom = *d](const CallContext& bg) { self->pushMailSNI(bg, dom); });
  log::info("wildcard SSL certificate obtained", {{"domain", d->name}, {"expiry", got->expiry}});
  c.respond(200, wildcardResult{.id = id, .expiry = got->expiry}, "Wildcard-SSL erfolgreich aktiviert");
}

void DomainHandler::AdminInstallCustomSSL(http::Context& c) {
  if (auto t = scopedID(c, *db_, false)) installCustomSSL(c, t->id, t->scope);
}

void DomainHandler::CustomerInstallCustomSSL(http::Context& c) {
  if (auto t = scopedID(c, *db_, true)) installCustomSSL(c, t->id, t->scope);
}

// The agent installs first and the row follows, so a refused certificate leaves the domain's SSL
// state as it was. The body is bound before the domain is read; a malformed request costs no
// query.
void DomainHandler::installCustomSSL(http::Context& c, uint64_t id, uint64_t scope) {
  customSSLRequest in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  auto d = scopedDomain(c, id, scope, "failed to fetch domain for custom SSL");
  if (!d) return;
  auto agent = agentForDomain(*d);
  // Without an agent nothing is installed anywhere: recording the
  // certificate as on would be a success that never happened.
  if (!agent)
    return answer_failure(c, "no agent for the domain's server", kNoAgent, Envelope::kData,
                          {{"domain", d->name}});
  if (auto st = agent::InstallCustomSSL(*agent, c.call_context(),
                                        {.domain = dnsname::ToASCII(d->name),
                                         .cert_pem = in.cert_pem,
                                         .key_pem = in.key_pem,
                                         .chain_pem = in.chain_pem});
      !st)
    return answer_error(
        c, st.error(),
        {.log = "agent InstallCustomSSL failed",
         .internal = {502, shown(st.error()), "Agent konnte Custom-SSL nicht installieren"}},
        {{"domain", d->name}});
  // Starts as a success value that both branches overwrite.
  Result<int64_t> st = 0;
  // The expiry comes from the uploaded certificate itself. When it cannot be read, just
  // ssl_enabled is written and the ssl_expiry column is left untouched.
  if (auto expiry = parseCertExpiry(in.cert_pem))
    st = db::update_id<Domain>(*db_, id,
                               {{&Domain::ssl_enabled, true}, {&Domain::ssl_expiry, *expiry}});
  else
    st = db::update_id<Domain>(*db_, id, {{&Domain::ssl_enabled, true}});
  // Unlike the wildcard route, a failed write is answered as an error here, although the agent has
  // already installed the certificate.
  if (!st)
    return answer_error(c, st.error(), {.log = "failed to update domain SSL state"},
                        {{"domain_id", id}});
  c.respond(200, customSSLResult{.id = id}, "Custom SSL-Zertifikat erfolgreich installiert");
}

// Works on a certificate name, not a domain id, so an entry can be removed even when no domain row
// exists for it.
void DomainHandler::AdminDeleteCert(http::Context& c) {
  std::string name(c.param("domain"));
  // Takes off one final dot, the form of a fully qualified name: "shop.test." becomes "shop.test",
  // and a lone "." becomes empty and is answered as a missing name.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return answer(c, kDomainRequired);
  std::shared_ptr<agent::Client> agent;
  if (resolver_) {
    // The row names the server that holds the certificate: unread, it is
    // not the default one.
    auto row = registryRow(*db_, name);
    if (!row && !db::is_not_found(row.error()))
      return answer_error(c, row.error(), {.log = "failed to read the certificate registry"},
                          {{"domain", name}});
    if (row && row->server_id.value_or(0) != 0)
      if (auto a = serverAgent(*resolver_, *row->server_id); a) agent = *a;
    // Reached without a registry row, with a row that names no server, and when the named server
    // yields no agent.
    if (!agent) agent = resolver_->DefaultClient();
  }
  // The agent may still be null here; the registry row is then removed without a revocation.
  cleanupDomainCert(name, agent.get(), true);
  LogAction(*db_, c, "delete", "ssl_cert", 0, name, "");
  c.respond(200, nullptr, "Zertifikat entfernt");
}

// Shared by AdminDeleteCert, which asks for revocation, and the job deleteDomain starts, which
// does not. The steps are independent: a failed revocation is logged and the registry row is
// deleted all the same.
void DomainHandler::cleanupDomainCert(const std::string& name, const agent::Client* agent,
                                      bool revoke) const {
  const CallContext ctx;
  // Registry rows are keyed by the ASCII name; a domain stored in Unicode
  // would otherwise leave its row (and its mail SNI entry) behind.
  std::string ascii = dnsname::ToASCII(name);
  // An empty conversion result falls back to the name as given, so the steps below still have a
  // key to work with.
  if (ascii.empty()) ascii = name;
  if (agent && revoke)
    if (auto st = agent::RevokeSSL(*agent, ctx, ascii); !st)
      log::warn("revoke SSL during cert cleanup failed", {{"domain", ascii}, {"error", st.error()}});
  services::TLSRegistry registry(db_);
  if (auto st = registry.Delete(ctx, ascii); !st)
    log::warn("tls registry delete during cert cleanup failed",
              {{"domain", ascii}, {"error", st.error()}});
  reconcileTLSLater();
}

// Returns a closure that holds its own copies of the shared pointers and the clock, so the route
// keeps them alive for as long as it is registered.
http::HandlerFunc AdminForceRenewSSL(std::shared_ptr<db::Pool> db,
                                     std::shared_ptr<agent::Resolver> resolver,
                                     std::shared_ptr<const DomainHandler> domains,
                                     services::Clock clock) {
  return [db, resolver, domains, clock](http::Context& c) {
    const std::string name(c.param("domain"));
    if (name.empty()) return answer(c, kDomainRequired);
    auto row = found(c, registryRow(*db, name),
                     {.log = "failed to read the certificate registry", .not_found = kCertNotFound},
                     {{"domain", name}});
    if (!row) return;
    // A row without a server, null or 0, is taken to live on server 1. There is no further
    // fallback: if that server gives no agent, or there is no resolver, the answer is 502.
    const uint64_t server_id = row->server_id.value_or(0) != 0 ? *row->server_id : 1;
    std::shared_ptr<agent::Client> agent;
    if (resolver)
      if (auto a = serverAgent(*resolver, server_id); a) agent = *a;
    if (!agent)
      return answer_failure(c, "no agent for the certificate's server", kAgentUnreachable,
                            Envelope::kData, {{"domain", name}, {"server_id", server_id}});
    if (auto st = agent::ForceRenew(*agent, c.call_context(), name); !st)
      return answer_error(c, st.error(),
                          {.log = "ssl force-renew failed",
                           .internal = {502, shown(st.error()), "Erneuerung fehlgeschlagen"}},
                          {{"domain", name}});
    // Read once, so last_attempt_at, updated_at and the new expiry share the same instant.
    const Time now = clock.now();
    best_effort(c, db->exec(kForceRenewed, {name, now, now + kCertLife}),
                "AdminForceRenewSSL: statement kForceRenewed failed");
    // Follows the renewal, so the vhost is applied with the new certificate already in place.
    domains->ReapplyServingVhost(c.call_context(), name);
    log::info("ssl force-renew succeeded",
              {{"domain", name}, {"by_user", static_cast<int64_t>(actingUser(c))}});
    c.respond(200, certName{name},
              "Zertifikat neu ausgestellt — Postfix/Dovecot/nginx wurden via Deploy-Hook reloaded");
  };
}

// Touches the registry alone; no agent is contacted and nothing is renewed here.
http::HandlerFunc AdminClearSSLBackoff(std::shared_ptr<db::Pool> db, services::Clock clock) {
  return [db, clock](http::Context& c) {
    const std::string name(c.param("domain"));
    if (name.empty()) return answer(c, kDomainRequired);
    // A failed statement cleared nothing: it is not answered as "0 rows cleared".
    auto rows = found(c, db->exec(kClearBackoff, {name, clock.now()}),
                      {.log = "failed to clear the ssl backoff"}, {{"domain", name}});
    if (!rows) return;
    // An unknown name updates no row and is still answered with 200, with rows_affected 0.
    const auto n = static_cast<int64_t>(rows->size());
    log::info("ssl backoff cleared", {{"domain", name},
                                      {"rows", n},
                                      {"by_user", static_cast<int64_t>(actingUser(c))}});
    c.respond(200, backoffCleared{name, n},
              "Backoff zurückgesetzt — nächster Renewal-Versuch läuft sofort");
  };
}

// Adapts the handler's name plan to the type the TLS services expect. The closure shares ownership
// of the handler, so the builder can be kept and called later.
services::CertNameBuilder renewalCertNames(std::shared_ptr<const DomainHandler> domains) {
  return [domains](const CallContext& ctx, const Domain& d) -> Result<services::CertNames> {
    auto plan = domains->buildCertNames(ctx, d);
    if (!plan) return fail(plan.error());
    // A refused plan is turned into an error, so the caller does not receive a name list that must
    // not be issued.
    if (plan->refused()) return fail(plan->refusal_error);
    return services::CertNames{.primary = std::move(plan->primary),
                               .aliases = std::move(plan->aliases)};
  };
}

}  // namespace zorvik::handlers
