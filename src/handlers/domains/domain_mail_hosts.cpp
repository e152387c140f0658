// The domain's own mail server name ("mail.") and webmail name
// ("webmail."): A record, vhost, and a certificate once the name points
// here; for the mail host also the SNI copy, the registry row and a
// reconcile.

#include <boost/describe.hpp>
#include <chrono>

#include "acme/preflight.h"
#include "agent/cert_endpoints.h"
#include "agent/mail_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/mail_dns.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/tls/tls_registry.h"

namespace zorvik::handlers {

using models::Domain;
using namespace std::chrono_literals;

namespace {

constexpr Answer kHostDomainNotFound{404, "not found", "Domain nicht gefunden"};
constexpr Answer kHostNoAgent{502, "no agent", "Kein Agent verfügbar"};

// Answer to switching the mail host on. ssl means a certificate was obtained during this call,
// registered that its registry row was refreshed as well, so registered is never true while ssl is
// false.
struct mailHostData {
  uint64_t id = 0;
  bool mail_host_enabled = false;
  std::string hostname;
  std::string server_ip;
  bool ssl = false;
  bool registered = false;
  // False means the zone was found not to be managed here, and then no A-record patch was tried.
  bool dns_managed = false;
};
BOOST_DESCRIBE_STRUCT(mailHostData, (),
                      (id, mail_host_enabled, hostname, server_ip, ssl, registered, dns_managed))

struct webmailData {
  uint64_t id = 0;
  bool webmail_enabled = false;
  std::string hostname;
  // Filled with the https address even when ssl is false, so a client has to look at ssl before it
  // offers the link as ready.
  std::string url;
  std::string server_ip;
  bool ssl = false;
  bool dns_managed = false;
};
BOOST_DESCRIBE_STRUCT(webmailData, (),
                      (id, webmail_enabled, hostname, url, server_ip, ssl, dns_managed))

struct mailHostOff {
  uint64_t id = 0;
  // The answer sets only id, so this default is what reports the switched-off state.
  bool mail_host_enabled = false;
};
BOOST_DESCRIBE_STRUCT(mailHostOff, (), (id, mail_host_enabled))

struct webmailOff {
  uint64_t id = 0;
  bool webmail_enabled = false;
};
BOOST_DESCRIBE_STRUCT(webmailOff, (), (id, webmail_enabled))

// The log lines and texts in which the two host names differ.
struct HostKind {
  // Ends in a dot so that prefix plus domain name gives the host: "mail." and example.com make
  // mail.example.com. enableHostName also uses it as the key that picks the HostKind.
  std::string_view prefix;
  std::string_view dns_warning;
  std::string_view vhost_failed_log;
  std::string_view vhost_failed;
  std::string_view preflight_skipped;
  std::string_view obtain_failed;
  std::string_view rerender_failed;
  std::string_view remove_failed;
};
constexpr HostKind kMailHost{"mail.",
                             "mailhost DNS A-record patch failed",
                             "create mailhost vhost failed",
                             "Mail-Host-Vhost konnte nicht angelegt werden",
                             "mailhost preflight skipped — DNS not pointing here yet",
                             "mailhost cert obtain failed",
                             "mailhost vhost re-render after cert failed",
                             "remove mailhost vhost failed"};
constexpr HostKind kWebmail{"webmail.",
                            "webmail DNS A-record patch failed",
                            "create webmail vhost failed",
                            "Webmail-Vhost konnte nicht angelegt werden",
                            "webmail preflight skipped — DNS not pointing here yet",
                            "webmail cert obtain failed",
                            "webmail vhost re-render after cert failed",
                            "remove webmail vhost failed"};

}  // namespace

// Steps A to D of both host names: the A record, the vhost, and the
// certificate once the name points here. Nullopt after answering a failure.
std::optional<DomainHandler::hostSetup> DomainHandler::enableHostName(
    http::Context& c, const Domain& d, const agent::Client& web, std::string_view kind_prefix,
    const std::function<Status(const CallContext&)>& vhost) const {
  // Every prefix other than "mail." picks kWebmail, so a further host name would get the webmail
  // texts and host until it has a case of its own here.
  const HostKind& kind = kind_prefix == kMailHost.prefix ? kMailHost : kWebmail;
  const CallContext& ctx = c.call_context();
  hostSetup out{.host = std::string(kind.prefix) + d.name};
  // May come back empty when no address can be found. The A record and the certificate are then
  // skipped, while the vhost is still created.
  out.server_ip = resolveServerIP(d);
  // The addresses the preflight accepts for the host. They are kept apart from server_ip, the
  // single address that goes into the A record and into the user's text.
  const auto acceptable = models::ResolveAcceptableIPsForDomain(*db_, &d);
  // Unread, the zone is no "not managed here": its A record would be left out.
  auto managed = zoneIsManaged(*db_, d.name);
  if (!managed) {
    answer_error(c, managed.error(), {.log = "failed to read the domain's zone"},
                 {{"host", out.host}});
    return std::nullopt;
  }
  out.dns_managed = *managed;
  // The record is patched only with a zone managed here, a known address and a resolver at hand.
  // The dot added to the host makes the record name absolute, so the zone name is not appended to
  // it again.
  if (out.dns_managed && !out.server_ip.empty() && resolver_)
    patchMailRecords(ctx, *db_, *resolver_, d.name,
                     {mailRRset(out.host + ".", "A", {out.server_ip})}, kind.dns_warning);
  // The first of up to two vhost calls, made before the preflight and the issuance. It is the one
  // agent call here whose failure ends the request with an error; the later ones leave out holding
  // what was reached so far.
  if (auto st = vhost(ctx); !st) {
    answer_error(
        c, st.error(),
        {.log = kind.vhost_failed_log, .internal = {502, shown(st.error()), kind.vhost_failed}},
        {{"host", out.host}});
    return std::nullopt;
  }
  // Without an address the setup ends here with ssl false, which the callers report as prepared
  // but still waiting for its certificate.
  if (out.server_ip.empty()) return out;
  if (auto st = acme::PreflightHTTPAny(ctx, services_.outbound->public_resolvers(), out.host, acceptable);
      !st) {
    // A name that does not point here yet is a normal state right after switching on, so it is
    // logged as info and returned as a success with ssl false. No issuance is tried for it.
    log::info(kind.preflight_skipped, {{"host", out.host}, {"error", st.error()}});
    return out;
  }
  // A customer that cannot be read only leaves the contact email empty; the request is sent all
  // the same.
  auto customer = db::find<models::Customer>(*db_, d.customer_id);
  agent::ObtainSSLRequest req{.domain = out.host, .email = customer ? customer->email : ""};
  // Its own deadline: a client that leaves does not cut an issuance short.
  if (auto st = agent::ObtainSSLEx(web, CallContext::with_timeout(180s), req); !st) {
    log::warn(kind.obtain_failed, {{"host", out.host}, {"error", st.error()}});
    // Nothing is answered or rolled back: the vhost and the A record stay, and the caller still
    // stores the host name as enabled.
    return out;
  }
  // Set before the second vhost call, so a failed re-render is only logged and the certificate
  // still counts as obtained. For the mail host this keeps the SNI copy and the registration
  // going.
  out.ssl = true;
  // Calls the same callback again now that the certificate exists, so the agent can render the
  // vhost with it. This uses the request's context again, not the 180 second one of the issuance.
  if (auto st = vhost(ctx); !st)
    log::warn(kind.rerender_failed, {{"host", out.host}, {"error", st.error()}});
  return out;
}

std::optional<DomainHandler::hostTarget> DomainHandler::hostRouteTarget(http::Context& c,
                                                                        uint64_t id,
                                                                        uint64_t scope,
                                                                        bool gated) const {
  // Admin routes come with scope 0, customer routes with the customer's id. Each failure in this
  // method answers the request itself, so a caller that gets nullopt has only to return.
  auto d = domainInScope(*db_, id, scope);
  if (!d) {
    answer_error(c, d.error(),
                 {.log = "failed to load domain for mail host",
                  .internal = {500, shown(d.error()), "Fehler beim Laden der Domain"},
                  .not_found = kHostDomainNotFound},
                 {{"domain_id", id}});
    return std::nullopt;
  }
  // The domain's own subscription decides.
  if (gated && !objectGate(c, *db_, scope, d->subscription_id, "mail_enabled", ""))
    return std::nullopt;
  // Looked up after the permission gate, so a customer without mail_enabled is refused before the
  // agent matters.
  auto web = agentForDomain(*d);
  if (!web) {
    answer_failure(c, "no agent for the domain's server", kHostNoAgent, Envelope::kData,
                   {{"domain", d->name}});
    return std::nullopt;
  }
  return hostTarget{std::move(*d), std::move(web)};
}

void DomainHandler::setDomainMailHost(http::Context& c, uint64_t id, uint64_t scope, bool on,
                                     bool gated) {
  auto t = hostRouteTarget(c, id, scope, gated);
  if (!t) return;
  // d and web are references into t, which therefore has to live to the end of this method.
  const Domain& d = t->domain;
  const agent::Client& web = *t->web;
  const std::string host = "mail." + d.name;
  // The SNI copy and its removal address the host name's certificate.
  Domain as_host = d;
  // Only the name changes; the other fields stay the domain's. d keeps the plain name, which the
  // zone patch, the vhost call and the row update need.
  as_host.name = host;
  if (!on) {
    const CallContext& ctx = c.call_context();
    // No failure on the switch-off path stops the next step: vhost, SNI copies, A record, registry
    // row and flag are each attempted, and the answer is 200 either way. Repeating the call goes
    // through all of them again.
    if (auto st = agent::RemoveMailHostVhost(web, ctx, host); !st)
      log::warn(kMailHost.remove_failed, {{"host", host}, {"error", st.error()}});
    removeMailSNI(ctx, as_host);
    if (resolver_)
      patchMailRecords(ctx, *db_, *resolver_, d.name, {mailRRsetDelete(host + ".", "A")},
                       kMailHost.dns_warning);
    services::TLSRegistry registry(db_);
    // Comes before the reconcile is queued, so that run does not start from a row for a host name
    // that was just switched off.
    if (auto st = registry.Delete(ctx, host); !st)
      log::warn("mailhost: registry delete failed", {{"host", host}, {"error", st.error()}});
    reconcileTLSLater();
    best_effort(c, db::update_id<Domain>(*db_, d.id, {{&Domain::mail_host_enabled, false}}),
                "setDomainMailHost: update_id Domain failed");
    return c.respond(200, mailHostOff{.id = d.id}, host + " deaktiviert");
  }
  // The server the certificate's registry row names, read before the
  // agent is asked: unread, the row would name none.
  std::optional<uint64_t> server;
  // A null site_id and a stored 0 both mean "no site"; server then stays unset.
  if (d.site_id.value_or(0) != 0) {
    auto site = db::find<models::Site>(*db_, *d.site_id);
    // A site row that is gone is tolerated and leaves server unset. Any other read failure ends
    // the request here, before a vhost or a certificate has been created.
    if (!site && !db::is_not_found(site.error()))
      return answer_error(c, site.error(), {.log = "failed to read the domain's site"},
                          {{"host", host}});
    if (site && site->server_id != 0) server = site->server_id;
  }
  // enableHostName calls this once for the first vhost and again after an issuance, so the agent
  // call is repeated with the same arguments. Capturing by reference is enough because the
  // callback is not kept after the call.
  auto setup = enableHostName(c, d, web, kMailHost.prefix, [&](const CallContext& ctx) {
    return agent::CreateMailHostVhost(web, ctx, host, d.name);
  });
  // The error answer is already out at this point, and mail_host_enabled keeps its old value.
  if (!setup) return;
  bool registered = false;
  if (setup->ssl) {
    // The copy gets a fresh context with 30 seconds of its own, because the issuance before it may
    // have taken up to 180 seconds and used up the request's time.
    pushMailSNI(CallContext::with_timeout(30s), as_host);
    services::TLSRegistry registry(db_);
    // Up to three tries, one right after the other without a pause. Success on the second try
    // leaves one warning in the log; three failures leave three warnings and the error line, and
    // registered stays false.
    for (int attempt = 1; attempt <= 3 && !registered; ++attempt) {
      auto st = registry.RefreshFromAgent(c.call_context(), &web, host, server);
      if (st) {
        registered = true;
        break;
      }
      log::warn("mailhost: registry refresh failed, retrying",
                {{"host", host}, {"attempt", int64_t(attempt)}, {"error", st.error()}});
      if (attempt == 3)
        log::error(
            "mailhost: cert registration failed after retries — skipping reconcile to preserve "
            "the SNI cert",
            {{"host", host}, {"error", st.error()}});
    }
    // Without the registry row a reconcile would hand the mail servers the
    // panel's certificate again.
    if (registered) reconcileTLSLater();
  }
  // The flag records the switch, not the certificate: it is set even when ssl or registered is
  // false. Those two are told only in the answer below.
  best_effort(c, db::update_id<Domain>(*db_, d.id, {{&Domain::mail_host_enabled, true}}),
              "setDomainMailHost: update_id Domain failed");
  // The text follows how far the setup got: certificate and registry row, certificate without a
  // row, or no certificate. The last two ask the user to switch off and on again, which runs the
  // whole setup anew.
  std::string message;
  if (setup->ssl && registered)
    message = "mail." + d.name + " aktiviert — Mailclients können jetzt " + host +
              " als Server nutzen (gültiges Zertifikat).";
  else if (setup->ssl)
    message = "mail." + d.name +
              " aktiviert und Zertifikat ausgestellt, aber die Registrierung ist fehlgeschlagen — "
              "bitte einmal aus- und wieder einschalten, damit das Zertifikat dauerhaft erhalten "
              "bleibt (Verlängerung + Schutz vor Rücksetzung auf das Panel-Zertifikat).";
  else
    message = "mail.<domain> vorbereitet. Sobald " + host + " per A-Record auf " +
              setup->server_ip +
              " zeigt, mail.<domain> einmal aus- und wieder einschalten — dann wird das "
              "Zertifikat ausgestellt.";
  c.respond(200,
            mailHostData{.id = d.id,
                         .mail_host_enabled = true,
                         .hostname = host,
                         .server_ip = setup->server_ip,
                         .ssl = setup->ssl,
                         .registered = registered,
                         .dns_managed = setup->dns_managed},
            message);
}

// Takes the same path as setDomainMailHost through hostRouteTarget and enableHostName, but touches
// neither the mail servers nor the TLS registry. A certificate obtained here ends with the
// re-rendered vhost.
void DomainHandler::setDomainWebmail(http::Context& c, uint64_t id, uint64_t scope, bool on,
                                    bool gated) {
  auto t = hostRouteTarget(c, id, scope, gated);
  if (!t) return;
  const Domain& d = t->domain;
  const agent::Client& web = *t->web;
  const std::string host = "webmail." + d.name;
  if (!on) {
    const CallContext& ctx = c.call_context();
    // As with the mail host, a vhost that could not be removed does not keep the record from being
    // patched or the flag from being cleared.
    if (auto st = agent::RemoveWebmailVhost(web, ctx, host); !st)
      log::warn(kWebmail.remove_failed, {{"host", host}, {"error", st.error()}});
    if (resolver_)
      patchMailRecords(ctx, *db_, *resolver_, d.name, {mailRRsetDelete(host + ".", "A")},
                       kWebmail.dns_warning);
    best_effort(c, db::update_id<Domain>(*db_, d.id, {{&Domain::webmail_enabled, false}}),
                "setDomainWebmail: update_id Domain failed");
    return c.respond(200, webmailOff{.id = d.id}, "Webmail deaktiviert");
  }
  // The webmail vhost is built from its own host name alone, while the mail host's call also hands
  // over the plain domain name.
  auto setup = enableHostName(c, d, web, kWebmail.prefix, [&](const CallContext& ctx) {
    return agent::CreateWebmailVhost(web, ctx, host);
  });
  if (!setup) return;
  best_effort(c, db::update_id<Domain>(*db_, d.id, {{&Domain::webmail_enabled, true}}),
              "setDomainWebmail: update_id Domain failed");
  // server_ip is only needed in the second text, the one for a name that has no certificate yet.
  const std::string message =
      setup->ssl ? "Webmail aktiviert — erreichbar unter https://" + host
                 : "Webmail vorbereitet. Sobald " + host + " per A-Record auf " +
                       setup->server_ip +
                       " zeigt, Webmail einmal aus- und wieder einschalten — dann wird das "
                       "SSL-Zertifikat ausgestellt.";
  c.respond(200,
            webmailData{.id = d.id,
                        .webmail_enabled = true,
                        .hostname = host,
                        .url = "https://" + host,
                        .server_ip = setup->server_ip,
                        .ssl = setup->ssl,
                        .dns_managed = setup->dns_managed},
            message);
}

void DomainHandler::hostNameRoute(http::Context& c, bool customer, bool on, bool mail_host) {
  // Stays 0 for admin routes, which are not tied to a customer. A customer route replaces it with
  // the caller's id, or stops when that id cannot be determined.
  uint64_t scope = 0;
  if (customer) {
    auto customer_id = callerCustomer(c, *db_);
    if (!customer_id) return;
    scope = *customer_id;
  }
  auto id = parseIDParam(c);
  if (!id) return;
  // Switching off stays open to a package that lost the permission.
  const bool gated = customer && on;
  if (mail_host) return setDomainMailHost(c, *id, scope, on, gated);
  setDomainWebmail(c, *id, scope, on, gated);
}

// The flags are customer, on and mail_host, in that order. Swapping the last two would turn this
// file's "switch mail off" into "switch webmail on", and the compiler would not notice.
void DomainHandler::AdminEnableMailHost(http::Context& c) { hostNameRoute(c, false, true, true); }
void DomainHandler::AdminDisableMailHost(http::Context& c) { hostNameRoute(c, false, false, true); }
void DomainHandler::CustomerEnableMailHost(http::Context& c) { hostNameRoute(c, true, true, true); }
void DomainHandler::CustomerDisableMailHost(http::Context& c) {
  hostNameRoute(c, true, false, true);
}
void DomainHandler::AdminEnableWebmail(http::Context& c) { hostNameRoute(c, false, true, false); }
void DomainHandler::AdminDisableWebmail(http::Context& c) { hostNameRoute(c, false, false, false); }
void DomainHandler::CustomerEnableWebmail(http::Context& c) { hostNameRoute(c, true, true, false); }
void DomainHandler::CustomerDisableWebmail(http::Context& c) {
  hostNameRoute(c, true, false, false);
}

}  // namespace zorvik::handlers
