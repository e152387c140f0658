/*
 * Renews certificates that run out within the configured window, in two passes run by a periodic
 * routine. The first takes domain rows, bundles those sharing a site's certificate and orders each
 * bundle over HTTP-01, or over DNS-01 for a wildcard. The second takes due registry rows that no
 * domain row owns, such as those of mail hosts. Agents do the ordering; a success is then carried
 * on to the database and to the servers that use the certificate. A failed order is logged and the
 * pass moves on, while a finished context stops it between orders.
 */
#include "services/tls/ssl_renewal.h"

#include <set>

#include "acme/backoff.h"
#include "acme/preflight.h"
#include "acme/staging.h"
#include "agent/cert_endpoints.h"
#include "agent/mailserver_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/notify/emitter.h"
#include "services/services.h"
#include "services/tls/pdns_access.h"
#include "services/tls/tls_reconciler.h"
#include "services/tls/tls_registry.h"
#include "sitebuild/sitebuild.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

using models::Domain;
using namespace std::chrono_literals;

namespace {

// The stored expiry of a domain row is the renewal time plus these 90 days; it is not read from
// the new certificate.
constexpr std::chrono::seconds kCertLife{90LL * 24 * 3600};

// $1 is now plus the window, so certificates that have already run out match too. A row without an
// expiry is left alone.
constexpr db::Sql kExpiring{"ssl_enabled AND ssl_expiry IS NOT NULL AND ssl_expiry < $1"};
constexpr db::Sql kEmails{"SELECT id, email FROM customers WHERE id = ANY($1)"};
// Let's Encrypt rows due, outside their back-off; whether a domain row
// owns one is settled afterwards on the ASCII names.
constexpr db::Sql kDueRegistryRows{
    "SELECT domain, san_names, COALESCE(server_id, 0) FROM cert_registry "
    "WHERE cert_type = 'letsencrypt' AND expires_at IS NOT NULL AND expires_at < $1 "
    "AND (next_allowed_at IS NULL OR next_allowed_at <= $2) ORDER BY id"};
// Only the stored name is lowered and stripped of its final dot, so the array must already hold
// names in that form.
constexpr db::Sql kDomainsNamed{
    "SELECT name FROM domains WHERE lower(rtrim(name, '.')) = ANY($1)"};
constexpr db::Sql kCustomerOfDomain{
    "SELECT c.email FROM domains d JOIN customers c ON c.id = d.customer_id "
    "WHERE lower(rtrim(d.name, '.')) = ANY($1) ORDER BY d.id LIMIT 1"};

std::string day_of(Time t) { return t.rfc3339().substr(0, 10); }

std::vector<int64_t> ids_of(const std::set<uint64_t>& s) {
  return std::vector<int64_t>(s.begin(), s.end());
}

// The forms a name may be stored in: ASCII and, for IDNs, Unicode.
std::vector<std::string> stored_forms(const std::string& ascii) {
  std::vector<std::string> out{ascii};
  // A name without an IDN label reads the same in both forms and is listed once.
  if (auto u = dnsname::ToUnicode(ascii); u != ascii) out.push_back(u);
  return out;
}

}  // namespace

std::shared_ptr<agent::Client> webAgentForDomain(db::Executor& db, const agent::Resolver* resolver,
                                                 const Domain& d) {
  if (!resolver) return nullptr;
  if (d.site_id.value_or(0) != 0) {
    constexpr db::Sql kSiteServer = "SELECT server_id FROM sites WHERE id = $1";
    auto rows = db.exec(kSiteServer, {*d.site_id});
    // A site row that is found settles the matter: if its server has no agent the result is null,
    // because another web server would not be the one hosting the site. Only a missing row or a
    // failed read falls through to the "web" role.
    if (rows && !rows->empty()) {
      const auto server_id = rows->get<uint64_t>(0, 0);
      auto client = resolver->ForServer(server_id);
      if (client && *client) return *client;
      log::warn("domain agent: site's server unavailable — skipping",
                {{"domain", d.name},
                 {"site_id", *d.site_id},
                 {"server_id", server_id},
                 {"error", client ? std::string("no client") : client.error().message()}});
      return nullptr;
    }
  }
  auto web = resolver->ForRole("web");
  return web ? *web : nullptr;
}

// Domain rows that are renewed with a single order. The first row leads: its customer gives the
// mail address and its site the agent, both filled in once grouping is finished.
struct SSLRenewalWorker::Group {
  std::string cert;  // the certificate's ASCII name
  bool wildcard = false;
  std::vector<Domain> rows;
  std::string email;
  std::shared_ptr<agent::Client> web;
};

SSLRenewalWorker::SSLRenewalWorker(std::shared_ptr<const Services> s, crypto::Key key, CertNameBuilder names,
                                   SSLRenewalOptions options)
    : svc_(std::move(s)), key_(std::move(key)), names_(std::move(names)), opt_(std::move(options)) {}

std::shared_ptr<agent::Client> SSLRenewalWorker::agentForDomainRenewal(const Domain& d) const {
  return webAgentForDomain(*svc_->db, svc_->resolver.get(), d);
}

// Without a resolver no agent can be reached, so nothing is attempted. ReconcileAll runs only when
// the registry pass renewed something; the domain pass updates its own sites row by row.
void SSLRenewalWorker::renewSSLCertificates(const CallContext& ctx) const {
  if (!svc_->resolver) return;
  renewDomains(ctx);
  if (ctx.done()) return;
  if (renewRegistryRows(ctx))
    TLSReconciler(svc_->db, svc_->resolver, svc_->settings, opt_.panel_base_url).ReconcileAll(ctx);
}

void SSLRenewalWorker::renewDomains(const CallContext& ctx) const {
  db::Pool& db = *svc_->db;
  const Time limit = svc_->clock.now() + std::chrono::duration_cast<Time::Micros>(opt_.window);
  auto rows = db::list(db, db::Query<Domain>().where(kExpiring, {limit}).order_by(&Domain::id));
  if (!rows) {
    log::error("ssl renewal: failed to query expiring domains", {{"error", rows.error()}});
    return;
  }
  if (rows->empty()) return;
  log::info("ssl renewal: found expiring certificates",
            {{"count", static_cast<int64_t>(rows->size())}});

  // Customers and sites are collected first so that each table is read with one query instead of
  // once per domain.
  std::set<uint64_t> customer_ids, site_ids;
  for (const auto& d : *rows) {
    customer_ids.insert(d.customer_id);
    if (d.site_id.value_or(0) != 0) site_ids.insert(*d.site_id);
  }
  // A failed read is tolerated here and for the sites: the order then goes out without a mail
  // address, or a row is grouped under its own name instead of its site's.
  std::map<uint64_t, std::string> emails;
  if (auto r = db.exec(kEmails, {ids_of(customer_ids)}))
    for (int i = 0; i < r->size(); ++i) emails[r->get<uint64_t>(i, 0)] = r->get<std::string>(i, 1);
  std::map<uint64_t, std::string> site_names;
  if (auto sites = db::list(db, db::Query<models::Site>().where_in(&models::Site::id,
                                                                    ids_of(site_ids))))
    for (const auto& s : *sites) site_names[s.id] = s.domain;

  // One certificate serves a site's names: its rows renew together, under
  // the name the certificate carries.
  std::vector<Group> groups;
  // Holds positions, not pointers, because groups may reallocate as it grows.
  std::map<std::string, size_t> by_cert;
  for (auto& d : *rows) {
    std::string cert = dnsname::ToASCII(d.name);
    if (!d.ssl_wildcard && d.site_id.value_or(0) != 0)
      if (auto it = site_names.find(*d.site_id); it != site_names.end() && !it->second.empty())
        cert = dnsname::ToASCII(it->second);
    const std::string key = (d.ssl_wildcard ? "*." : "") + cert + "#" +
                            (d.ssl_wildcard ? std::to_string(d.id) : "");
    // groups.size() is taken before the push below, so it is exactly the position the new group
    // will get; for a known key the stored position stays.
    auto [it, fresh] = by_cert.try_emplace(key, groups.size());
    if (fresh) groups.push_back({.cert = cert, .wildcard = d.ssl_wildcard});
    Group& g = groups[it->second];
    // The row of the certificate's own name leads, as issuance would.
    if (dnsname::ToASCII(d.name) == cert)
      g.rows.insert(g.rows.begin(), std::move(d));
    else
      g.rows.push_back(std::move(d));
  }

  for (auto& g : groups) {
    if (ctx.done()) return;
    const Domain& lead = g.rows.front();
    if (auto it = emails.find(lead.customer_id); it != emails.end()) g.email = it->second;
    // The lead's agent serves the whole group. Without one the group is skipped and its rows,
    // still unchanged, come up again on the next run.
    g.web = agentForDomainRenewal(lead);
    if (!g.web) {
      log::warn("ssl renewal: no agent available", {{"domain", lead.name}});
      continue;
    }
    if (g.wildcard)
      renewWildcard(ctx, lead, g.web, g.email);
    else
      renewHTTP01(ctx, g);
  }
}

void SSLRenewalWorker::renewWildcard(const CallContext& ctx, const Domain& d,
                                     const std::shared_ptr<agent::Client>& web,
                                     const std::string& email) const {
  const std::string ascii = dnsname::ToASCII(d.name);
  // Checked before anything is ordered. A failure goes to last_error only; RecordObtainFailure is
  // not called, as no order was placed.
  if (auto st = acme::PreflightDNS(ctx.limited(30s), svc_->outbound->public_resolvers(), ascii); !st) {
    log::warn("ssl renewal: wildcard preflight failed — skipping",
              {{"domain", d.name}, {"error", st.error()}});
    setLastError(ascii, "wildcard preflight: " + st.error().message());
    return;
  }
  // The renewal wording has an empty agent_empty, so a DNS agent reporting a blank URL or key does
  // not stop here; the blank values go into the order.
  auto access = resolvePDNSConfig(ctx.limited(10s), *svc_->db, *svc_->settings, key_,
                                  svc_->resolver.get(), d.name, kRenewalPDNSWording);
  if (!access) {
    log::error("ssl renewal: cannot resolve PowerDNS for wildcard",
               {{"domain", d.name}, {"error", access.error()}});
    return;
  }
  auto got = agent::ObtainWildcardSSL(*web, ctx.limited(300s),
                                      {.domain = ascii,
                                       .email = email,
                                       .pdns_api_url = access->api_url,
                                       .pdns_api_key = access->api_key,
                                       .zone_name = access->zone_name});
  if (!got) {
    log::error("ssl renewal: wildcard ObtainSSL failed", {{"domain", d.name}, {"error", got.error()}});
    return;
  }
  // A wildcard group holds one row, so its site's vhost has not been rebuilt for it yet and
  // reconfigure is true.
  afterRenewal(ctx, d, *web, true);
}

void SSLRenewalWorker::renewHTTP01(const CallContext& ctx, const Group& g) const {
  db::Pool& db = *svc_->db;
  const Domain& lead = g.rows.front();
  // The name builder is optional. Without it the order covers the group's certificate name alone,
  // with no aliases.
  auto names = names_ ? names_(ctx.limited(60s), lead) : Result<CertNames>(CertNames{g.cert, {}});
  if (!names) {
    log::warn("ssl renewal: preflight failed — skipping",
              {{"domain", g.cert}, {"error", names.error()}});
    setLastError(g.cert, "renewal preflight: " + names.error().message());
    return;
  }
  // The builder may choose a primary name other than g.cert, so from here on the records, the
  // staging refresh and the registry use this one. The reference stays valid as long as names
  // does.
  const std::string& cert = names->primary;
  if (auto st = agent::ObtainSSL(*g.web, ctx.limited(180s), cert, g.email, names->aliases); !st) {
    log::error("ssl renewal: ObtainSSL failed", {{"domain", cert}, {"error", st.error()}});
    (void)acme::RecordObtainFailure(db, cert, st.error().message(), svc_->clock.now());
    return;
  }
  (void)acme::RecordObtainSuccess(db, cert, svc_->clock.now());
  if (auto st = acme::RefreshStagingForDomain(ctx, db, *svc_->resolver, cert); !st)
    log::warn("staging vhost refresh after renewal failed (non-fatal)",
              {{"domain", cert}, {"error", st.error()}});
  // Stays empty when the lead has no site or the site has no server, so the registry is never
  // handed 0 as a server.
  std::optional<uint64_t> server_id;
  if (lead.site_id.value_or(0) != 0)
    if (auto site = db::find<models::Site>(db, *lead.site_id); site && site->server_id != 0)
      server_id = site->server_id;
  TLSRegistry registry(svc_->db);
  if (auto st = registry.RefreshFromAgent(ctx.limited(180s), g.web.get(), cert, server_id); !st)
    log::warn("ssl renewal: registry refresh failed", {{"domain", cert}, {"error", st.error()}});
  // The rows of one site share its vhost: it is rebuilt once.
  std::set<uint64_t> reconfigured;
  // insert().second is true only the first time a site is seen: for two rows of site 4 the first
  // rebuilds the vhost and the second does not. Each row still gets its own expiry, mail push and
  // event.
  for (const auto& d : g.rows) {
    const uint64_t site = d.site_id.value_or(0);
    afterRenewal(ctx, d, *g.web, site == 0 || reconfigured.insert(site).second);
  }
}

void SSLRenewalWorker::afterRenewal(const CallContext& ctx, const Domain& d,
                                    const agent::Client& web, bool reconfigure) const {
  const Time expiry = svc_->clock.now() + kCertLife;
  // Comes first because the expiry is what takes the row out of kExpiring. If the write fails, the
  // remaining steps are dropped and the row is due again on the next run.
  if (auto st = db::update_id<Domain>(*svc_->db, d.id, {{&Domain::ssl_expiry, expiry}}); !st) {
    log::error("ssl renewal: failed to update ssl_expiry", {{"domain", d.name}, {"error", st.error()}});
    return;
  }
  // Trouble with the vhost is only logged: the certificate has been issued and its expiry stored,
  // so the mail push and the event still follow.
  if (reconfigure && d.site_id.value_or(0) != 0) {
    if (auto built = sitebuild::BuildReconfigureRequestForSite(*svc_->db, *d.site_id); !built) {
      log::warn("ssl renewal: build reconfigure request", {{"domain", d.name}, {"error", built.error()}});
    } else if (auto st = agent::ReconfigureSite(web, ctx.limited(30s), built->site.linux_username,
                                                built->request);
               !st) {
      log::warn("ssl renewal: reconfigure site", {{"domain", d.name}, {"error", st.error()}});
    }
  }
  pushRenewedMailSNI(ctx, web, d);
  log::info("ssl renewal: certificate renewed", {{"domain", d.name}, {"new_expiry", day_of(expiry)}});
  if (d.customer_id != 0) RaiseFleetEvent(*svc_, "ssl_renewed", d.customer_id, {{"domain", d.name}});
}

void SSLRenewalWorker::pushRenewedMailSNI(const CallContext& ctx, const agent::Client& web,
                                          const Domain& d) const {
  // A null target means there is no mail agent to supply for this domain, which is not an error.
  auto target = mailAgentForDomain(svc_->resolver.get(), d);
  if (!target) return;
  // One limited context covers both the read from the web agent and the push to the mail agent.
  const CallContext limited = ctx.limited(30s);
  const std::string ascii = dnsname::ToASCII(d.name);
  auto pem = agent::GetSSLCert(web, limited, ascii);
  // A call that succeeds with an empty certificate counts as unreadable too and is logged with an
  // empty error text; pushing it would hand the mail server nothing to present.
  if (!pem || pem->cert_pem.empty()) {
    log::warn("ssl renewal: could not read cert for mail SNI",
              {{"domain", d.name}, {"error", pem ? std::string() : pem.error().message()}});
    return;
  }
  if (auto st = agent::SetMailSNI(*target, limited, ascii, pem->cert_pem, pem->key_pem); !st) {
    log::warn("ssl renewal: mail SNI push failed", {{"domain", d.name}, {"error", st.error()}});
    return;
  }
  log::info("ssl renewal: mail SNI certificate updated", {{"domain", d.name}});
}

bool SSLRenewalWorker::renewRegistryRows(const CallContext& ctx) const {
  db::Pool& db = *svc_->db;
  // Taken once, so the expiry window and the back-off check in the query refer to the same moment.
  const Time now = svc_->clock.now();
  auto due = db.exec(kDueRegistryRows,
                     {now + std::chrono::duration_cast<Time::Micros>(opt_.window), now});
  if (!due) {
    log::error("ssl renewal: failed to query due registry rows", {{"error", due.error()}});
    return false;
  }
  if (due->empty()) return false;
  // Domain rows may be stored in Unicode while the registry name is ASCII, so each due name is
  // looked up in both forms. The hits are turned back to ASCII to be compared with the registry
  // name.
  std::vector<std::string> forms;
  for (int i = 0; i < due->size(); ++i)
    for (auto& f : stored_forms(due->get<std::string>(i, 0))) forms.push_back(std::move(f));
  std::set<std::string> owned;
  if (auto r = db.exec(kDomainsNamed, {forms}))
    for (int i = 0; i < r->size(); ++i) owned.insert(dnsname::ToASCII(r->get<std::string>(i, 0)));
  bool renewed = false;
  for (int i = 0; i < due->size() && !ctx.done(); ++i) {
    const std::string name = due->get<std::string>(i, 0);
    // A name with a domain row belongs to renewDomains; ordering it here as well would request the
    // same certificate twice.
    if (owned.contains(name)) continue;
    // A row without a server is renewed through server 1. The registry refresh further down still
    // passes no server for it, so this substitute is used only to pick the agent.
    const uint64_t server_id = due->get<uint64_t>(i, 2) != 0 ? due->get<uint64_t>(i, 2) : 1;
    auto web = svc_->resolver->ForServer(server_id);
    if (!web || !*web) {
      log::warn("ssl renewal: no agent available", {{"domain", name}, {"server_id", server_id}});
      continue;
    }
    // Built only so that SANList can parse the stored names. If they cannot be parsed, the order
    // covers the name alone; the name itself is taken out of the aliases because it is already the
    // primary.
    models::CertRegistry row{.domain = name, .san_names = due->get<std::string>(i, 1)};
    std::vector<std::string> aliases;
    for (auto& n : models::SANList(row).value_or(std::vector<std::string>{}))
      if (n != name) aliases.push_back(std::move(n));
    // A mail host's certificate names the mail of its domain's customer.
    const bool mail_host = name.starts_with("mail.");
    // Stays empty for names that are not mail hosts and when no customer is found. Dropping the
    // five characters of "mail." turns mail.example.com into example.com, which is the domain
    // looked up.
    std::string email;
    if (mail_host)
      if (auto r = db.exec(kCustomerOfDomain, {stored_forms(name.substr(5))}); r && !r->empty())
        email = r->get<std::string>(0, 0);
    if (auto st = agent::ObtainSSL(**web, ctx.limited(180s), name, email, aliases); !st) {
      log::error("ssl renewal: ObtainSSL failed", {{"domain", name}, {"error", st.error()}});
      (void)acme::RecordObtainFailure(db, name, st.error().message(), svc_->clock.now());
      continue;
    }
    (void)acme::RecordObtainSuccess(db, name, svc_->clock.now());
    TLSRegistry registry(svc_->db);
    if (auto st = registry.RefreshFromAgent(ctx.limited(180s), web->get(), name,
                                            due->get<uint64_t>(i, 2) != 0
                                                ? std::optional<uint64_t>(server_id)
                                                : std::nullopt);
        !st)
      log::warn("ssl renewal: registry refresh failed", {{"domain", name}, {"error", st.error()}});
    if (mail_host) pushMailHostSNI(ctx, **web, name);
    log::info("ssl renewal: certificate renewed", {{"domain", name}});
    // One success is enough to make the caller reconcile, even if later rows fail or the context
    // ends the loop early.
    renewed = true;
  }
  return renewed;
}

void SSLRenewalWorker::pushMailHostSNI(const CallContext& ctx, const agent::Client& web,
                                       const std::string& host) const {
  // Without a matching domain row the default-constructed Domain is passed on, so mailSNIAgents
  // still decides whether there are targets. The host must begin with "mail.", which the caller
  // has checked, as five characters are cut off unseen.
  Domain d;
  auto owner = db::first(*svc_->db, db::Query<Domain>().where_in(&Domain::name,
                                                                 stored_forms(host.substr(5))));
  if (owner) d = *owner;
  const auto targets = mailSNIAgents(svc_->resolver.get(), d);
  if (targets.empty()) return;
  // Shared by the read and the pushes to all targets. The certificate is read once, and a target
  // that fails is logged without keeping the others from getting it.
  const CallContext limited = ctx.limited(30s);
  auto pem = agent::GetSSLCert(web, limited, host);
  if (!pem || pem->cert_pem.empty()) {
    log::warn("mailhost SNI: could not read cert",
              {{"host", host}, {"error", pem ? std::string() : pem.error().message()}});
    return;
  }
  for (const auto& t : targets)
    if (auto st = agent::SetMailSNI(*t, limited, host, pem->cert_pem, pem->key_pem); !st)
      log::warn("mailhost SNI: push failed", {{"host", host}, {"error", st.error()}});
  log::info("mailhost SNI: certificate pushed",
            {{"host", host}, {"targets", static_cast<int64_t>(targets.size())}});
}

// Touches last_error alone. A name without a registry row changes nothing, and a failed write is
// ignored because the caller has already logged the cause.
void SSLRenewalWorker::setLastError(const std::string& name, const std::string& text) const {
  (void)db::update<models::CertRegistry>(
      *svc_->db, db::Query<models::CertRegistry>().where_eq(&models::CertRegistry::domain, name),
      {{&models::CertRegistry::last_error, text}});
}

std::shared_ptr<SSLRenewalWorker> StartSSLRenewalWorker(std::shared_ptr<const Services> s, crypto::Key key,
                                                        CertNameBuilder names,
                                                        SSLRenewalOptions options) {
  // s is copied, not moved, since its lifecycle is needed right after. The routine's lambda holds
  // the worker too, so it lives on even if the caller drops the returned pointer.
  auto w = std::make_shared<SSLRenewalWorker>(s, std::move(key), std::move(names), options);
  // Kept behind a pointer because the lambda's captures are const: the flag can still be cleared,
  // so the start message appears on the first run only.
  auto first = std::make_shared<bool>(true);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "ssl renewal", worker::Schedule::every(options.period, options.first_delay),
      [w, first](const CallContext& ctx) {
        if (*first) log::info("ssl renewal worker started");
        *first = false;
        w->renewSSLCertificates(ctx);
      }));
  log::info("ssl renewal worker scheduled",
            {{"first_delay_s", static_cast<int64_t>(options.first_delay.count())},
             {"period_s", static_cast<int64_t>(options.period.count())}});
  return w;
}

}  // namespace zorvik::services
