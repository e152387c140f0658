#pragma once
// Domains: the three lists with the certificate overlay, the single reads,
// the caller's customer row and the agent that serves a domain's web
// traffic. Its certificate, mail and redirect methods join in files of
// their own.

#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acme/dns_client.h"
#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "http/handler.h"
#include "json/json.h"
#include "handlers/domains/deliverability.h"
#include "models/domains.h"
#include "services/dns/public_dns.h"
#include "services/services.h"
#include "services/tls/ssl_renewal.h"

namespace zorvik::db {
class Pool;
class Executor;
}  // namespace zorvik::db
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Lifecycle;
}
namespace zorvik::services {
struct MailTarget;
}

namespace zorvik::handlers {

class DNSHandler;

// The "www." twin of a domain (or the bare name of a "www." domain) that a
// redirect vhost and its certificate also cover: a name that is a domain
// row, or one that points at the domain's server.
std::vector<std::string> redirectAliasNames(const CallContext& ctx, db::Executor& db,
                                            const acme::Resolvers& resolvers,
                                            const models::Domain& d);

// The not-after time of the first certificate of a PEM text; none when
// there is no block or it does not parse.
std::optional<Time> parseCertExpiry(std::string_view pem);

// The panel's own estimate of a Let's Encrypt certificate's life.
inline constexpr std::chrono::seconds kCertLife{90LL * 24 * 3600};

// The one shape in which a domain leaves the API.
struct domainListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::optional<uint64_t> site_id;  // left out when none
  std::string site_domain;
  std::string name;
  std::string status;
  bool ssl_enabled = false;
  bool webmail_enabled = false;
  bool mail_host_enabled = false;
  bool is_alias = false;
  std::optional<Time> ssl_expiry;  // left out when none
  std::string redirect_url;
  int64_t redirect_type = 0;
  std::string catch_all_email;
  bool mail_enabled = false;
  std::optional<uint64_t> mail_server_id;  // null when none
  std::string mail_server_name;
  std::optional<uint64_t> ip_address_id;  // null when none
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(domainListItem, (),
                      (id, customer_id, customer_name, site_id, site_domain, name, status,
                       ssl_enabled, webmail_enabled, mail_host_enabled, is_alias, ssl_expiry,
                       redirect_url, redirect_type, catch_all_email, mail_enabled, mail_server_id,
                       mail_server_name, ip_address_id, created_at))
std::span<const json::Field> zorvik_json_fields(const domainListItem*);

// The item of a stored row, joined names left empty.
domainListItem itemOf(const models::Domain& d);

// The domain of the id, among the customer's own unless scope is 0 (an
// administrator's route).
Result<models::Domain> domainInScope(db::Executor& db, uint64_t id, uint64_t scope);

// The caller's customer on the alias and subdomain routes: 403 "customer
// not found" for a login without one; nullopt after answering.
std::optional<uint64_t> routeCustomer(http::Context& c, db::Executor& db);

// The "www." twin of a freshly created domain: a redirect row for a
// redirect domain, else an alias shadow row (with its alias row when the
// domain has a site). Nothing for a "www." name or a twin already taken.
std::optional<models::Domain> ensureWWWAlias(db::Executor& db, models::Domain d);

struct domainCreateRequest;

// One item of the public DNS check.
struct dnsCheckItem {
  std::string label;
  std::string type;
  std::string name;
  std::string expected;
  std::vector<std::string> actual;
  bool ok = false;
  bool optional = false;
  std::string hint;  // omitted when empty
};
BOOST_DESCRIBE_STRUCT(dnsCheckItem, (), (label, type, name, expected, actual, ok, optional, hint))
std::span<const json::Field> zorvik_json_fields(const dnsCheckItem*);

struct dnsCheckResult {
  std::string domain;
  std::string server_ip;
  std::vector<dnsCheckItem> items;
  bool all_ok = false;
};
BOOST_DESCRIBE_STRUCT(dnsCheckResult, (), (domain, server_ip, items, all_ok))

// Whether one answer equals one acceptable address, ignoring case and one
// trailing dot on either side.
bool addressesMatch(const std::vector<std::string>& answers,
                    const std::vector<std::string>& acceptable);
// The names a domain's certificate is asked for: the site's primary name
// and the further names that point at the server. A refusal (400) when
// the primary name fails its preflight, the requested domain its DNS
// check, or nothing public is known of the primary name.
struct certNamePlan {
  std::string primary;               // ASCII
  std::vector<std::string> aliases;  // ASCII, in order
  std::string refusal_error;         // empty unless refused
  std::string refusal_message;
  bool refused() const { return !refusal_error.empty(); }
};

// The answer of a certificate switch, for a route or an in-process caller.
struct sslSwitchData {
  uint64_t id = 0;
  bool ssl_enabled = false;
  bool deduplicated = false;  // left out when false
};
BOOST_DESCRIBE_STRUCT(sslSwitchData, (), (id, ssl_enabled, deduplicated))
std::span<const json::Field> zorvik_json_fields(const sslSwitchData*);

struct sslAnswer {
  int status = 200;
  std::string error;
  std::string message;
  std::optional<sslSwitchData> data;  // set on 200
  // A 5xx: the message of its one error line, and the failed call when
  // there was one. The caller writes the line (a route with its answer).
  std::string_view log;
  std::optional<Error> cause;
  std::string domain;
};

// The bulk certificate run: at most one at a time, its progress in memory.
struct sslBulkResult {
  std::string domain;
  std::string outcome;  // "issued", "skipped" or "failed"
  std::string message;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(sslBulkResult, (), (domain, outcome, message))
std::span<const json::Field> zorvik_json_fields(const sslBulkResult*);

struct sslBulkSnapshot {
  bool running = false;
  int64_t total = 0;
  int64_t done = 0;
  int64_t issued = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  std::vector<sslBulkResult> results;
};
BOOST_DESCRIBE_STRUCT(sslBulkSnapshot, (), (running, total, done, issued, skipped, failed, results))

class sslBulkState {
 public:
  // Marks a run as started unless one is running.
  bool begin();
  void reset(int64_t total);
  void record(sslBulkResult r);
  void end();
  sslBulkSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  sslBulkSnapshot s_;
};

class DomainHandler : public std::enable_shared_from_this<DomainHandler> {
 public:
  // enc_key opens the sealed credential settings (the PowerDNS API key).
  DomainHandler(std::shared_ptr<const services::Services> s, std::shared_ptr<DNSHandler> dns,
                std::string panel_base_url = {}, crypto::Key enc_key = {});

  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);
  void AdminEnableMailService(http::Context& c);
  void AdminDisableMailService(http::Context& c);
  void CustomerEnableMailService(http::Context& c);
  void CustomerDisableMailService(http::Context& c);
  void AdminCheckDomainDNS(http::Context& c);
  void CustomerCheckDomainDNS(http::Context& c);
  void AdminDeliverabilityScore(http::Context& c);
  void CustomerDeliverabilityScore(http::Context& c);
  void AdminDeliverabilityDashboard(http::Context& c);
  void AdminEnableMailHost(http::Context& c);
  void AdminDisableMailHost(http::Context& c);
  void CustomerEnableMailHost(http::Context& c);
  void CustomerDisableMailHost(http::Context& c);
  void AdminEnableWebmail(http::Context& c);
  void AdminDisableWebmail(http::Context& c);
  void CustomerEnableWebmail(http::Context& c);
  void CustomerDisableWebmail(http::Context& c);
  // "mail." / "webmail." + the domain switched on or off (scope 0: any
  // customer's domain); the whole answer included.
  // gated: a customer's switch-on, which the domain's subscription must allow.
  void setDomainMailHost(http::Context& c, uint64_t id, uint64_t scope, bool on, bool gated);
  void setDomainWebmail(http::Context& c, uint64_t id, uint64_t scope, bool on, bool gated);

  // Six public checks with their weights, the grade from their sum; a
  // failed lookup fails its check and, when asked, is reported.
  // mail_agent, when given, is the domain's signing agent already chosen
  // (null for none); otherwise it is looked up.
  using MailAgent = std::shared_ptr<agent::Client>;
  deliverabilityScore computeDeliverability(const CallContext& ctx, const models::Domain& d,
                                            bool* lookup_failed = nullptr,
                                            const MailAgent* mail_agent = nullptr) const;
  // The mail domains a dashboard build reads and scores at a time.
  static constexpr int64_t kDeliverabilityBatch = 200;
  // Scores every mail domain (8 at once), saves the snapshot and raises
  // "deliverability_drop" for the grades that fell.
  deliverabilityDashboard buildDeliverabilityDashboard(const CallContext& ctx) const;
  // One pass of the worker: a build while the dashboard is enabled.
  void deliverabilityPass(const CallContext& ctx) const;
  // The worker (3 min, then every 12 h) as a component of the lifecycle.
  void StartDeliverabilityWorker(worker::Lifecycle& lifecycle);

  // The public resolver and the recommended SPF text of the checks.
  void set_public_dns(services::OutboundEndpoint doh, std::string spf_record);
  // The domain's public DNS against what the panel needs (20 s in all);
  // failed lookups leave their items out. Writes nothing.
  dnsCheckResult checkDomainDNS(const CallContext& ctx, const models::Domain& d) const;
  void AdminEnableWildcardSSL(http::Context& c);
  void CustomerEnableWildcardSSL(http::Context& c);
  void AdminInstallCustomSSL(http::Context& c);
  void CustomerInstallCustomSSL(http::Context& c);
  void AdminDeleteCert(http::Context& c);

  // The name's certificate leaves the registry, mail and FTP are
  // reconciled; revoked at the agent only when asked.
  void cleanupDomainCert(const std::string& name, const agent::Client* agent, bool revoke) const;
  // A redirect domain with SSL gets its certificate again, now with the
  // twin names that point here. Only logs.
  void ensureRedirectCertCoversAliases(const CallContext& ctx, const models::Domain& d) const;

  // The agent of the domain's site's server; for a domain without a site
  // the first active web server. A site whose server cannot be had gets
  // none (after a warning): another server does not host it.
  std::shared_ptr<agent::Client> agentForDomain(const models::Domain& d) const;
  void AdminEnableSSL(http::Context& c);
  void CustomerEnableSSL(http::Context& c);
  void AdminDisableSSL(http::Context& c);
  void CustomerDisableSSL(http::Context& c);

  void AdminBulkEnableSSL(http::Context& c);
  void AdminBulkEnableSSLStatus(http::Context& c);
  // One domain of the bulk run: its outcome and the answer's message.
  sslBulkResult bulkEnableOne(const CallContext& ctx, uint64_t id, std::string name) const;

  // Switches HTTPS of one domain on or off (scope 0: any customer's).
  sslAnswer setDomainSSL(const CallContext& ctx, uint64_t id, uint64_t scope, bool on) const;
  // The certificate names for switching the domain on; the DNS checks run
  // with ctx. A failed read of the site, its domains or its aliases is the
  // error, never a certificate with fewer names.
  Result<certNamePlan> buildCertNames(const CallContext& ctx, const models::Domain& d) const;

  // services::mailAgentForDomain and services::mailSNIAgents on this
  // handler's resolver.
  std::shared_ptr<agent::Client> mailAgentForDomain(const models::Domain& d) const;
  std::vector<std::shared_ptr<agent::Client>> mailSNIAgents(const models::Domain& d) const;
  // Copies the domain's certificate from its web agent to its mail agents
  // (30 s for all calls); removes it there (10 s). Only log; callers run
  // them as jobs.
  void pushMailSNI(const CallContext& ctx, const models::Domain& d) const;
  void removeMailSNI(const CallContext& ctx, const models::Domain& d) const;
  // A TLS reconcile as a job, after a change of the registry.
  void reconcileTLSLater() const;

  // One domain as an item, scope 0 for any customer; no overlay.
  std::optional<domainListItem> fetchDomainWithJoins(http::Context& c, uint64_t id,
                                                     uint64_t scope) const;
  // Raises ssl_enabled (and takes the expiry) of every item whose ASCII
  // name a non-placeholder registry row covers; one query for the page.
  void overlayCertSSL(std::vector<domainListItem>& items) const;

  // The redirect vhost of the domain on its web agent: its name, the site's
  // alias names (or, without a site, its "www." twin), target, type, SSL.
  // Failures are only logged.
  void applyRedirectVhost(const CallContext& ctx, const models::Domain& d) const;
  // Rewrites whichever vhost serves the name: the redirect vhost of a
  // redirect domain, else its site's whole vhost.
  void ReapplyServingVhost(const CallContext& ctx, std::string_view name) const;
  // The address the domain should point to; empty when none is known.
  std::string resolveServerIP(const models::Domain& d) const;

 private:
  void createDomain(http::Context& c, const domainCreateRequest& req, bool customer_scope);
  void updateDomain(http::Context& c, uint64_t id, uint64_t scope);
  void deleteDomain(http::Context& c, uint64_t id, uint64_t scope);
  void mailServiceRoute(http::Context& c, bool customer, bool wanted);
  void dnsCheckRoute(http::Context& c, uint64_t scope);
  void deliverability(http::Context& c, uint64_t id, uint64_t customer_id);
  struct hostTarget {
    models::Domain domain;
    std::shared_ptr<agent::Client> web;
  };
  // The domain in scope and its web agent (404, 500, 502 answered).
  std::optional<hostTarget> hostRouteTarget(http::Context& c, uint64_t id, uint64_t scope,
                                            bool gated) const;
  struct hostSetup {
    std::string host;
    std::string server_ip;
    bool dns_managed = false;
    bool ssl = false;
  };
  std::optional<hostSetup> enableHostName(
      http::Context& c, const models::Domain& d, const agent::Client& web,
      std::string_view kind_prefix, const std::function<Status(const CallContext&)>& vhost) const;
  void hostNameRoute(http::Context& c, bool customer, bool on, bool mail_host);
  void enableWildcardSSL(http::Context& c, uint64_t id, uint64_t scope);
  void installCustomSSL(http::Context& c, uint64_t id, uint64_t scope);
  void sslRoute(http::Context& c, bool customer, bool on) const;
  void updateWordPressURLs(const CallContext& ctx, uint64_t site_id, const models::Domain& d,
                           bool on) const;
  std::optional<models::Domain> scopedDomain(http::Context& c, uint64_t id, uint64_t scope,
                                             std::string_view log_line) const;
  // target: where the domain's mailboxes were created, read while its row
  // was there; no agent skips the calls on the servers.
  static void cleanupDomainMail(const CallContext& ctx, db::Executor& db,
                                const agent::Resolver& resolver, const models::Domain& d,
                                const services::MailTarget& target);
  void resyncSRS() const;
  void emitDomainEvent(http::Context& c, std::string_view event, const models::Domain& d) const;

  std::shared_ptr<const services::Services> hold_;  // keeps services_ alive as long as the handler
  const services::Services& services_ = *hold_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  std::string panel_base_url_;
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<DNSHandler> dns_;
  std::shared_ptr<services::EventEmitter> events_;
  services::OutboundEndpoint doh_;
  std::string spf_record_;
  crypto::Key enc_key_;
  std::shared_ptr<sslBulkState> bulk_ = std::make_shared<sslBulkState>();
};

// The administrator's forced renewal of a registry name at the agent that
// holds it, and the reset of the name's back-off.
http::HandlerFunc AdminForceRenewSSL(std::shared_ptr<db::Pool> db,
                                     std::shared_ptr<agent::Resolver> resolver,
                                     std::shared_ptr<const DomainHandler> domains,
                                     services::Clock clock);
http::HandlerFunc AdminClearSSLBackoff(std::shared_ptr<db::Pool> db, services::Clock clock);

// The renewal's choice of a certificate's names: buildCertNames, a refusal
// as the error.
std::function<Result<services::CertNames>(const CallContext&, const models::Domain&)>
renewalCertNames(std::shared_ptr<const DomainHandler> domains);

}  // namespace zorvik::handlers
