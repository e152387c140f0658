/*
 * Holds two repairers: one has the reconciler push certificate state, the other compares the
 * certificates a server's agent lists with the names the database wants served, and orders new
 * ones. A RepairSSL pass takes the active sites first, then redirect domains without a site, then
 * alias certificates, which it merely reports. Both re-issue paths build a name list with the
 * primary in front, let CertProblem judge it, run the checks and call obtain. They share a
 * PassState, whose cache keeps a server from being listed twice in a pass.
 */
#include "repair/certificates.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "acme/backoff.h"
#include "acme/preflight.h"
#include "agent/site_endpoints.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/servers.h"
#include "repair/checks.h"
#include "repair/redirects.h"
#include "services/tls/tls_registry.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::repair {

namespace {

const std::string kTLSName = "RepairTLS";
const std::string kSSLName = "RepairSSL";

// Applies to one certificate order; the other agent calls here run on the caller's context as it
// is.
constexpr auto kObtainDeadline = std::chrono::seconds(180);

// A site_id of NULL and one of 0 both mean that no site carries the domain. Domains bound to a
// site are left out because repairSite loads them by site_id.
constexpr db::Sql kRedirectDomains =
    "status = 'redirect' AND ssl_enabled = true AND is_alias = false "
    "AND (site_id IS NULL OR site_id = 0) AND redirect_url <> ''";

constexpr db::Sql kRedundantAliasCerts =
    "SELECT c.domain FROM cert_registry c WHERE c.cert_type <> 'snakeoil' AND EXISTS "
    "(SELECT 1 FROM domains d WHERE d.name = c.domain AND d.is_alias = true) ORDER BY c.id";

// The NULL filter means that a returned row holds a time, so the reader has to test only whether
// there is a row.
constexpr db::Sql kBackoffUntil =
    "SELECT next_allowed_at FROM cert_registry WHERE domain = $1 AND next_allowed_at IS NOT NULL";

constexpr db::Sql kCustomerEmail = "SELECT email FROM customers WHERE id = $1";
constexpr db::Sql kSubscriptionCustomer = "SELECT customer_id FROM subscriptions WHERE id = $1";

// Keeps the order of arrival, so the primary name, added first, stays in front where CertProblem
// looks for it. Names that are empty after conversion are dropped.
void add_once(std::vector<std::string>& names, std::string name) {
  if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(std::move(name));
}

}  // namespace

// --- RepairTLS --------------------------------------------------------------------

RepairTLS::RepairTLS(std::shared_ptr<const services::TLSReconciler> reconciler)
    : reconciler_(std::move(reconciler)) {}

const std::string& RepairTLS::Name() const { return kTLSName; }

Result<Report> RepairTLS::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kTLSName, dry_run);
  Report& report = pass.report();
  // Describes the push without calling the reconciler, so the line is the same whatever the
  // registry holds.
  if (dry_run) {
    report.add_diff("cert_registry", "would push current registry state to every mail-capable agent");
    return pass.Close(0);
  }
  // No result is read from the call, so the pass counts as one planned and one written item
  // however many agents were reached.
  reconciler_->ReconcileAll(ctx);
  report.planned = 1;
  report.written = 1;
  Report out = pass.Close(0);
  log::info("repair complete", {{"name", kTLSName}, {"duration_ms", out.duration_ns / 1000000}});
  return out;
}

// --- judging a certificate --------------------------------------------------------

std::string CertProblem(const CertTable& certs, const std::vector<std::string>& names, Time now) {
  // names must hold at least one entry, and its entries must be in ToASCII form like the table's
  // keys, or a certificate that is there looks missing. The lookup goes by the primary name alone:
  // a certificate filed under another domain is not found, even if it covers this one.
  const auto it = certs.find(names.front());
  if (it == certs.end()) return "certificate missing on disk (ssl_enabled in DB)";
  const agent::CertInfo& cert = it->second;
  // A zero expiry is read as unknown, not as expired. The first ten characters of the RFC 3339
  // text are the date.
  if (!cert.expires_at.is_zero() && cert.expires_at < now)
    return "certificate expired on " + cert.expires_at.rfc3339().substr(0, 10);
  std::set<std::string, std::less<>> covered{dnsname::ToASCII(cert.domain)};
  for (const auto& san : cert.san_names) covered.insert(dnsname::ToASCII(san));
  std::string missing;
  for (const auto& n : names) {
    if (covered.contains(n)) continue;
    if (!missing.empty()) missing += ", ";
    missing += n;
  }
  if (missing.empty()) return {};
  return "certificate missing SANs: " + missing;
}

std::vector<std::string> reachableSANs(const acme::Resolvers& resolvers, const std::string& primary,
                                       const std::vector<std::string>& wanted,
                                       const std::vector<std::string>& acceptable) {
  std::set<std::string, std::less<>> addrs(acceptable.begin(), acceptable.end());
  // The primary name's own address is looked up only when the caller knows no acceptable one.
  if (addrs.empty())
    if (auto a = acme::ResolveFirstA(resolvers, primary); !a.empty()) addrs.insert(std::move(a));
  std::vector<std::string> out;
  for (const auto& name : wanted) {
    if (name == primary) continue;
    // With no address to compare against, names pass unfiltered; dropping them would shrink the
    // certificate because of a failed lookup.
    if (addrs.empty()) {
      out.push_back(name);
      continue;
    }
    // A name that points elsewhere is left out and logged, since an ACME order fails as a whole
    // when one of its names cannot be validated.
    const std::string resolved = acme::ResolveFirstA(resolvers, name);
    if (addrs.contains(resolved)) {
      out.push_back(name);
      continue;
    }
    log::warn("RepairSSL: SAN dropped from re-issue (no server-IP record in public DNS)",
              {{"san", name}, {"resolved", resolved}, {"acceptable", acceptable}});
  }
  return out;
}

// --- RepairSSL ----------------------------------------------------------------------

struct RepairSSL::PassState {
  // ctx and report refer to objects of the running pass, so the state must not outlive Run.
  const CallContext& ctx;
  Report& report;
  acme::Resolvers resolvers;
  // One listing per server and pass; nullopt: it failed (reported once).
  std::map<uint64_t, std::optional<CertTable>> certs;
};

RepairSSL::RepairSSL(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
                     std::shared_ptr<const services::Outbound> outbound)
    : db_(std::move(db)), resolver_(std::move(resolver)), outbound_(std::move(outbound)) {}

const std::string& RepairSSL::Name() const { return kSSLName; }

Result<Report> RepairSSL::Run(const CallContext& ctx, bool dry_run) const {
  using models::Site;
  Pass pass(kSSLName, dry_run);
  auto sites = db::list<Site>(*db_, db::Query<Site>().where_eq(&Site::active, true).order_by(&Site::id));
  if (!sites) return fail(sites.error().wrap("load active sites"));
  Report& report = pass.report();
  report.planned = int64_t(sites->size());
  PassState p{ctx, report,
              outbound_ ? outbound_->public_resolvers() : acme::DefaultPublicResolvers(), {}};
  // A site's failure is recorded under its domain and the loop goes on; the redirect and alias
  // steps run whatever happened here.
  for (const auto& site : *sites)
    if (auto st = repairSite(p, site); !st) report.add_error(site.domain, st.error().message());
  repairRedirectDomains(p);
  detectRedundantAliasCerts(report);
  return pass.Finish();
}

const CertTable* RepairSSL::certsForServer(PassState& p, uint64_t server_id,
                                           const agent::Client& client) const {
  // The outcome is stored whether the listing worked or not, so a failed server is neither asked
  // nor reported again in this pass: ten sites on an unreachable server give one error, not ten.
  auto it = p.certs.find(server_id);
  if (it == p.certs.end()) {
    std::optional<CertTable> table;
    if (auto listed = agent::ListCerts(client, p.ctx); listed) {
      // Set ahead of the loop, so a successful listing without certificates gives an empty table
      // and not the nullopt that marks a failure.
      table.emplace();
      for (auto& c : *listed) {
        // The key is taken before c is moved into the table. Of two entries with the same key, the
        // later one wins.
        std::string key = dnsname::ToASCII(c.domain);
        table->insert_or_assign(std::move(key), std::move(c));
      }
    } else {
      // An empty table would read as "every certificate is missing" and
      // re-issue them all past their back-off.
      log::warn("RepairSSL: ListCerts failed", {{"server_id", server_id}, {"error", listed.error()}});
      p.report.add_error("server #" + std::to_string(server_id),
                         listed.error().wrap("list certificates").message());
    }
    it = p.certs.emplace(server_id, std::move(table)).first;
  }
  // A std::map keeps its nodes in place, so the pointer stays valid while other servers' listings
  // are added.
  return it->second ? &*it->second : nullptr;
}

Status RepairSSL::repairSite(PassState& p, const models::Site& site) const {
  using models::Domain;
  auto domains = db::list<Domain>(
      *db_, db::Query<Domain>().where_eq(&Domain::site_id, site.id).order_by(&Domain::id));
  if (!domains) return fail(domains.error().wrap("load domains"));
  // One domain row with SSL is enough to bring in the site, and its main domain then joins the
  // list even if its own row has SSL off.
  if (std::none_of(domains->begin(), domains->end(), [](const Domain& d) { return d.ssl_enabled; }))
    return {};
  if (site.linux_username.empty()) return fail("site has no linux_username");
  auto client = resolver_->ForServer(site.server_id);
  if (!client || !*client) return fail("no agent for server " + std::to_string(site.server_id));

  const std::string primary = dnsname::ToASCII(site.domain);
  std::vector<std::string> wanted;
  add_once(wanted, primary);
  for (const auto& d : *domains)
    if (d.name != site.domain && d.ssl_enabled && !d.is_alias)
      add_once(wanted, dnsname::ToASCII(d.name));
  // Alias names are added without a look at ssl_enabled, which is tested above for the site's
  // other domains.
  auto aliases = sitebuild::LoadAliasNamesForSite(*db_, site.id);
  if (!aliases) return fail(aliases.error().wrap("load aliases"));
  for (const auto& a : *aliases) add_once(wanted, dnsname::ToASCII(a));

  // The main domain's row supplies the acceptable addresses and later the customer. It may be
  // absent: reachableSANs then falls back to the primary's address, and adminEmailForSite to the
  // subscription.
  const auto own = std::find_if(domains->begin(), domains->end(),
                                [&](const Domain& d) { return d.name == site.domain; });
  const std::vector<std::string> acceptable =
      own != domains->end() ? models::ResolveAcceptableIPsForDomain(*db_, &*own)
                            : std::vector<std::string>{};
  const std::vector<std::string> reachable = reachableSANs(p.resolvers, primary, wanted, acceptable);
  // The primary goes in without a reachability test, because reachableSANs leaves it out of its
  // result.
  std::vector<std::string> requested{primary};
  requested.insert(requested.end(), reachable.begin(), reachable.end());

  const CertTable* certs = certsForServer(p, site.server_id, **client);
  // The failed listing is already in the report; an error returned here would count it again.
  if (!certs) return {};
  const Time now = Time::now();
  // Judged against the names that can be requested, not those wanted: if 3 are wanted and 1 is
  // unreachable, a certificate covering the other 2 is in order. Otherwise the dropped name would
  // count as missing and bring a re-issue in pass after pass.
  const std::string problem = CertProblem(*certs, requested, now);
  if (problem.empty()) return {};

  const std::string email = adminEmailForSite(site, own != domains->end() ? &*own : nullptr);
  // Stands ahead of the dry-run branch, so a dry run shows the same refusals as a real one. An
  // empty email passes, and the order then goes out with it empty.
  if (auto st = CheckCertOrder(requested, email); !st) return st;

  if (p.report.dry_run) {
    bool backoff = false;
    // The back-off affects the wording of the diff and nothing else; the real run below does not
    // consult it. A failed lookup reads as no back-off.
    if (auto rows = db_->exec(kBackoffUntil, {primary}); rows && rows->size() > 0)
      backoff = now < rows->get<Time>(0, 0);
    std::string reason = problem + " → would re-issue covering " +
                         std::to_string(requested.size()) + " name(s)";
    if (backoff) reason += " (overrides the current ACME backoff)";
    p.report.add_diff(primary, std::move(reason));
    return {};
  }

  // Brings the agent's configuration of the site up to date before the order, and again after it,
  // once the new certificate exists. Neither failure stops the repair.
  reconfigure(p.ctx, **client, site, "RepairSSL: pre-obtain reconfigure failed (continuing)");
  if (auto st = obtain(p, **client, primary, email, reachable,
                       site.server_id == 0 ? std::nullopt : std::optional<uint64_t>(site.server_id));
      !st)
    return st;
  reconfigure(p.ctx, **client, site, "RepairSSL: reconfigure after re-issue failed");
  ++p.report.written;
  return {};
}

void RepairSSL::reconfigure(const CallContext& ctx, const agent::Client& client,
                            const models::Site& site, std::string_view failure_line) const {
  auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site.id);
  if (!built) return;
  // A refused request is not sent. It is logged with the same line as a failed call, so the
  // caller's wording tells which of the two attempts it was.
  if (auto st = CheckReconfigure(site.linux_username, built->request); !st) {
    log::warn(failure_line, {{"site_id", site.id}, {"error", st.error()}});
    return;
  }
  if (auto st = agent::ReconfigureSite(client, ctx, site.linux_username, built->request); !st)
    log::warn(failure_line, {{"site_id", site.id}, {"error", st.error()}});
}

Status RepairSSL::obtain(PassState& p, const agent::Client& client, const std::string& primary,
                         const std::string& email, const std::vector<std::string>& aliases,
                         std::optional<uint64_t> server_id) const {
  // Only the order itself can fail this method. Once it succeeds the certificate exists, so
  // trouble with the back-off or the registry row is logged and the item still counts as written.
  if (auto st = agent::ObtainSSL(client, p.ctx.limited(kObtainDeadline), primary, email, aliases);
      !st)
    return fail(st.error().wrap("obtain " + primary));
  if (auto st = acme::RecordObtainSuccess(*db_, primary); !st)
    log::warn("RepairSSL: back-off not cleared", {{"domain", primary}, {"error", st.error()}});
  services::TLSRegistry registry(db_);
  if (auto st = registry.RefreshFromAgent(p.ctx, &client, primary, server_id); !st)
    log::warn("RepairSSL: cert_registry refresh failed", {{"domain", primary}, {"error", st.error()}});
  return {};
}

void RepairSSL::repairRedirectDomains(PassState& p) const {
  auto domains = db::list<models::Domain>(
      *db_, db::Query<models::Domain>().where(kRedirectDomains).order_by(&models::Domain::id));
  if (!domains) {
    log::warn("RepairSSL: load redirect domains failed", {{"error", domains.error()}});
    return;
  }
  // Leaves before a web server is looked for, since without redirect domains none is needed.
  if (domains->empty()) return;
  auto web = resolver_->ForRoleServer("web");
  if (!web || !web->client) return;
  // Raised only once a web server is known. If its listing then fails, the domains stay planned,
  // and the one error stands for them together.
  p.report.planned += int64_t(domains->size());
  const CertTable* certs = certsForServer(p, web->server_id, *web->client);
  if (!certs) return;
  for (const auto& d : *domains)
    if (auto st = repairRedirectDomain(p, *web->client, *certs, d); !st)
      p.report.add_error(d.name, st.error().message());
}

Status RepairSSL::repairRedirectDomain(PassState& p, const agent::Client& web,
                                       const CertTable& certs, const models::Domain& d) const {
  const std::string primary = dnsname::ToASCII(d.name);
  std::vector<std::string> wanted;
  add_once(wanted, primary);
  for (const auto& n : redirectWWWNames(p.resolvers, d)) add_once(wanted, dnsname::ToASCII(n));
  // CertProblem's front() and the begin() + 1 below both need at least one name.
  if (wanted.empty()) return {};
  const std::string problem = CertProblem(certs, wanted, Time::now());
  if (problem.empty()) return {};

  agent::CreateRedirectVhostRequest vhost{.domain = d.name,
                                          .aliases = {wanted.begin() + 1, wanted.end()},
                                          .redirect_url = d.redirect_url,
                                          .redirect_type = d.redirect_type,
                                          .ssl_enabled = d.ssl_enabled};
  if (auto st = CheckRedirectVhost(vhost); !st) return st;
  // Checks the names alone, as an empty email passes. The contact address is looked up after the
  // dry-run branch, so a dry run does not report a missing one.
  if (auto st = CheckCertOrder(wanted, ""); !st) return st;

  if (p.report.dry_run) {
    p.report.add_diff(primary, problem + " → would re-issue covering " +
                                   std::to_string(wanted.size()) + " name(s)");
    return {};
  }

  if (auto st = agent::CreateRedirectVhost(web, p.ctx, vhost); !st)
    log::warn("RepairSSL: redirect vhost render before re-issue failed (continuing)",
              {{"domain", d.name}, {"error", st.error()}});
  const std::vector<std::string> reachable = reachableSANs(
      p.resolvers, primary, wanted, models::ResolveAcceptableIPsForDomain(*db_, &d));
  const std::string email = adminEmailForDomain(d);
  // Stricter than the site path, where an empty address is let through to the order.
  if (email.empty()) return fail("no admin email for " + primary);
  if (auto st = CheckCertOrder({}, email); !st) return st;
  if (auto st = obtain(p, web, primary, email, reachable, std::nullopt); !st) return st;
  ++p.report.written;
  return {};
}

// Adds diffs in dry and real runs alike and deletes nothing itself; the removal is offered as an
// action on the entry.
void RepairSSL::detectRedundantAliasCerts(Report& report) const {
  auto rows = db_->exec(kRedundantAliasCerts);
  if (!rows) {
    log::warn("RepairSSL: load alias certificates failed", {{"error", rows.error()}});
    return;
  }
  for (int i = 0; i < rows->size(); ++i) {
    const std::string domain = rows->get<std::string>(i, 0);
    report.add_diff(domain,
                    "redundant alias certificate — this alias is already covered by the site's "
                    "primary cert; its standalone certificate can be removed",
                    Action{.label_key = "repairSystem.actions.deleteRedundantCert",
                           .method = "DELETE",
                           .url = "/admin/ssl/cert/" + domain,
                           .confirm = "repairSystem.actions.deleteRedundantCertConfirm"});
  }
}

std::string RepairSSL::adminEmailForDomain(const models::Domain& d) const {
  // Customer id 0 means there is none. A failed query gives the same empty result as a missing
  // row.
  if (d.customer_id == 0) return {};
  auto rows = db_->exec(kCustomerEmail, {d.customer_id});
  return rows && rows->size() > 0 ? rows->get<std::string>(0, 0) : std::string();
}

std::string RepairSSL::adminEmailForSite(const models::Site& site, const models::Domain* own) const {
  // The domain's own customer comes first, and the subscription's is tried if that lookup fails or
  // finds no row. A row with an empty email is returned as it is and ends the search.
  if (own && own->customer_id != 0) {
    auto rows = db_->exec(kCustomerEmail, {own->customer_id});
    if (rows && rows->size() > 0) return rows->get<std::string>(0, 0);
  }
  if (site.subscription_id == 0) return {};
  auto sub = db_->exec(kSubscriptionCustomer, {site.subscription_id});
  if (!sub || sub->size() == 0) return {};
  const uint64_t customer = sub->get<uint64_t>(0, 0);
  if (customer == 0) return {};
  auto rows = db_->exec(kCustomerEmail, {customer});
  return rows && rows->size() > 0 ? rows->get<std::string>(0, 0) : std::string();
}

}  // namespace zorvik::repair
