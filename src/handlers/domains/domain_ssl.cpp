// Switching HTTPS of one domain on or off: the certificate's names, the
// public DNS checks, the in-flight lock, dedupe and back-off, the obtain
// (or the removal or carve-out reissue), then the domain's new state, the
// site's redirect, WordPress URLs and the mail servers' copy.

#include <chrono>
#include <map>
#include <set>

#include "acme/backoff.h"
#include "acme/preflight.h"
#include "acme/staging.h"
#include "agent/cert_endpoints.h"
#include "agent/site_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "handlers/common/acme_guard.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/jobs.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/apps.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/tls/tls_registry.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

// Lists deduplicated as omitted when empty, so the field shows up in the JSON only when a recent
// certificate answered for the switch.
constexpr json::Field kSSLSwitchDataFields[] = {{"deduplicated", "", json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const sslSwitchData*) {
  return kSSLSwitchDataFields;
}

namespace {

// A recent certificate answers for a switch only when it holds every name
// the switch would ask for.
bool certCoversNames(const models::CertRegistry& row, const certNamePlan& plan) {
  std::set<std::string> held{services::FoldName(row.domain)};
  std::string_view rest = row.san_names;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    held.insert(services::FoldName(text::trim_space(rest.substr(0, comma))));
    // The last name has no comma after it, and the explicit empty view is what ends the loop: npos
    // + 1 wraps to 0, so substr would return the same rest for ever.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (!held.contains(services::FoldName(plan.primary))) return false;
  for (const auto& name : plan.aliases)
    if (!held.contains(services::FoldName(name))) return false;
  return true;
}

using namespace std::chrono_literals;
using models::Domain;

// Used with CallContext::with_timeout, so an issuance has its own deadline and does not depend on
// how much time the request has left.
constexpr auto kObtainTimeout = 180s;
constexpr auto kWordPressTimeout = 300s;

// The second parameter is the row to leave out. The reader in otherSiteDomains takes the columns
// by position, so their order must stay in step with it.
constexpr db::Sql kOtherSiteDomains =
    "SELECT id, name, ssl_enabled, is_alias FROM domains WHERE site_id = $1 AND id <> $2 "
    "ORDER BY id";
constexpr db::Sql kSiteRedirect = "UPDATE sites SET redirect_http_to_https = $2 WHERE id = $1";
// Clears every domain of the site at once, aliases included, because they share the certificate
// that is being given up.
constexpr db::Sql kClearSiteSSL =
    "UPDATE domains SET ssl_enabled = false, ssl_expiry = NULL, updated_at = now() "
    "WHERE site_id = $1";

struct otherDomain {
  uint64_t id = 0;
  std::string name;
  bool ssl_enabled = false;
  bool is_alias = false;
};

// A failed query is passed on as an error and not as an empty list: the callers derive certificate
// names from it, and a shorter list would drop names that are in use.
Result<std::vector<otherDomain>> otherSiteDomains(db::Executor& db, uint64_t site_id,
                                                  uint64_t id) {
  std::vector<otherDomain> out;
  auto rows = db.exec(kOtherSiteDomains, {site_id, id});
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i)
    out.push_back({rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1),
                   rows->get<bool>(i, 2), rows->get<bool>(i, 3)});
  return out;
}


// Returns nothing for a domain without a site, for a site that cannot be read and for a server id
// of 0, so the registry refresh is not handed a made-up server.
std::optional<uint64_t> siteServer(db::Executor& db, const Domain& d) {
  if (d.site_id.value_or(0) == 0) return std::nullopt;
  auto site = db::find<models::Site>(db, *d.site_id);
  if (!site || site->server_id == 0) return std::nullopt;
  return site->server_id;
}

// An answer with neither log text nor cause, which sslRoute sends out as it stands.
sslAnswer refuse(int status, std::string error, std::string message) {
  return {.status = status, .error = std::move(error), .message = std::move(message)};
}

// An answer that is also to be logged. With a cause sslRoute sends it through answer_error,
// without one through answer_failure.
sslAnswer failed(int status, std::string error, std::string message, std::string_view log,
                 std::optional<Error> cause, std::string domain = {}) {
  return {.status = status,
          .error = std::move(error),
          .message = std::move(message),
          .log = log,
          .cause = std::move(cause),
          .domain = std::move(domain)};
}

constexpr std::string_view kCAARefused =
    "CAA-Record verweigert die Ausstellung — bitte CAA-Eintrag anpassen oder entfernen.";
constexpr std::string_view kDNSRefused =
    "DNS-Prüfung fehlgeschlagen — der A-Record der Domain zeigt nicht auf diesen Server.";
constexpr std::string_view kNoPublicA =
    "DNS-Prüfung fehlgeschlagen — die Domain hat keinen öffentlichen A-Record. Sie muss zuerst "
    "öffentlich auf diesen Server (A-Record auf die Server-IP) zeigen, dann kann Let's Encrypt "
    "ein Zertifikat ausstellen.";

}  // namespace

// Works out which names the certificate shall hold and whether it may be requested now. There are
// three outcomes: an error when a read failed, a plan with a refusal text when DNS speaks against
// it, or a plan with the primary name and its aliases.
Result<certNamePlan> DomainHandler::buildCertNames(const CallContext& ctx, const Domain& d) const {
  certNamePlan plan;
  const auto resolvers = services_.outbound->public_resolvers();
  std::string primary = d.name;
  std::vector<std::string> candidates;
  if (d.site_id.value_or(0) != 0) {
    // A failed read would drop names from the certificate; only a site
    // that is gone leaves the domain's name alone.
    auto site = db::find<models::Site>(*db_, *d.site_id);
    if (!site && !db::is_not_found(site.error())) return fail(site.error().wrap("read the site"));
    if (site) {
      // The certificate belongs to the site's main domain, whichever of its domains is being
      // switched. Switching on b.de on the site a.de asks for a certificate named a.de that also
      // holds b.de.
      primary = site->domain;
      // Every domain row of the site (id 0 excludes none), the requested
      // one in its place.
      auto others = otherSiteDomains(*db_, site->id, 0);
      if (!others) return fail(others.error().wrap("read the site's domains"));
      // Takes the domains that already have HTTPS plus the one being switched on, whose flag is
      // still false. With a.de as the main domain, b.de requested and c.de off, only b.de is added
      // here.
      for (const auto& o : *others)
        if (o.name != site->domain && (o.ssl_enabled || o.id == d.id)) candidates.push_back(o.name);
      auto aliases = sitebuild::LoadAliasNamesForSite(*db_, site->id);
      if (!aliases) return fail(aliases.error().wrap("read the site's aliases"));
      for (auto& n : *aliases) candidates.push_back(std::move(n));
    }
  } else {
    candidates = redirectAliasNames(ctx, *db_, resolvers, d);
  }
  // DNS and certificates use the ASCII form, so münchen.de becomes xn--mnchen-3ya.de. Locks,
  // registry rows and back-off entries are keyed by this form too.
  plan.primary = dnsname::ToASCII(primary);
  const std::vector<std::string> kept = certAliasNames(candidates, {plan.primary});

  const auto acceptable = models::ResolveAcceptableIPsForDomain(*db_, &d);
  // With no known server address the names cannot be compared with one. The primary name then only
  // needs some public A record, and the aliases go in unchecked.
  if (acceptable.empty()) {
    if (acme::ResolveFirstA(resolvers, plan.primary).empty()) {
      log::warn("ssl enable: domain has no public A record (server IP unknown)",
                {{"domain", plan.primary}});
      plan.refusal_error = plan.primary + ": kein öffentlicher A-Record";
      plan.refusal_message = std::string(kNoPublicA);
      return plan;
    }
    plan.aliases = kept;
    return plan;
  }
  // The primary name must pass, or the whole request is refused. Aliases are judged more mildly
  // below: one that fails is merely left out.
  if (auto st = acme::PreflightHTTPAny(ctx, resolvers, plan.primary, acceptable); !st) {
    log::warn("preflight failed for SSL", {{"domain", plan.primary}, {"error", st.error()}});
    plan.refusal_error = plan.primary + ": " + st.error().message();
    // A CAA record that forbids the issuance needs a different remedy than a wrong A record, so
    // the user gets a different text.
    plan.refusal_message =
        std::string(acme::IsCAAFailure(st.error().message()) ? kCAARefused : kDNSRefused);
    return plan;
  }
  std::map<std::string, std::string> failed;
  for (const auto& name : kept) {
    if (auto st = checkDNSPointsToServerAny(ctx, resolvers, name, acceptable); !st) {
      log::warn("DNS pre-check failed for alias, skipping from cert",
                {{"alias", name}, {"error", st.error()}});
      // Kept under the ASCII name so that the refusal below can tell the user where the requested
      // domain points at present.
      failed[name] = st.error().message();
      continue;
    }
    plan.aliases.push_back(name);
  }
  // The certificate is of no use to the user if the domain they asked for was left out. If a.de
  // passes but the requested b.de points elsewhere, the plan is refused, even though a.de alone
  // could have been issued.
  const std::string target = dnsname::ToASCII(d.name);
  if (target == plan.primary ||
      std::find(plan.aliases.begin(), plan.aliases.end(), target) != plan.aliases.end())
    return plan;
  const std::string expected_ip = resolveServerIP(d);
  log::warn("ssl enable: target domain dropped (DNS mismatch)",
            {{"domain", d.name}, {"expected_ip", expected_ip}});
  plan.refusal_error = d.name + ": DNS zeigt nicht auf diesen Server";
  // Empty when the target was not among the names that failed the check; the message then gives
  // general advice instead of the addresses found.
  const std::string found_ips = failed.contains(target) ? extractResolvedIPs(failed[target]) : "";
  plan.refusal_message =
      "SSL für " + d.name + " nicht möglich — die Domain zeigt nicht per A-Record auf diesen Server (" +
      expected_ip + ")." +
      (found_ips.empty() ? std::string(" Bitte DNS prüfen und in ein paar Minuten erneut versuchen.")
                         : " Der A-Record zeigt aktuell auf " + found_ips +
                               " — bitte den DNS-Eintrag (oder einen Tippfehler im Domainnamen) "
                               "prüfen.");
  return plan;
}

// Does the whole switch and returns the answer as a value instead of writing it, so it needs only
// a CallContext; sslRoute turns the value into the response. Refusals and failed reads on the way
// in return before the domain row is changed.
sslAnswer DomainHandler::setDomainSSL(const CallContext& ctx, uint64_t id, uint64_t scope,
                                      bool on) const {
  // The scope limits the lookup to the caller's domains, and a miss is answered as 404.
  auto found = domainInScope(*db_, id, scope);
  if (!found) {
    if (found.error().kind() == ErrorKind::kNotFound)
      return refuse(404, "domain not found", "Domain nicht gefunden");
    return failed(500, "internal server error", std::string(kUnexpected),
                  "failed to fetch domain for SSL change", found.error());
  }
  Domain d = std::move(*found);
  // A letter-case twin of another customer's domain: the certificate of
  // that name is the other customer's.
  if (auto twin = services::NameHeldByOtherCustomer(*db_, d.name, d.customer_id); !twin || *twin) {
    if (!twin)
      return failed(500, "internal server error", std::string(kUnexpected),
                    "failed to fetch domain for SSL change", twin.error());
    return refuse(404, "domain not found", "Domain nicht gefunden");
  }
  // The certificate's contact: none only for a customer that is gone.
  auto customer = db::find<models::Customer>(*db_, d.customer_id);
  if (!customer && !db::is_not_found(customer.error()))
    return failed(500, "internal server error", std::string(kUnexpected),
                  "failed to read the domain's customer", customer.error(), d.name);
  // Stays empty when the customer row is gone; the certificate is then requested without a
  // contact.
  const std::string email = customer ? customer->email : std::string();
  // Applies only to switching off. An alias may be switched on, since that adds its name to the
  // main domain's certificate.
  if (!on && d.is_alias)
    return refuse(400, "alias_ssl_not_independent",
                  "Diese Domain ist ein Alias und teilt sich das Zertifikat der Hauptdomain. SSL "
                  "kann nur an der Hauptdomain deaktiviert werden.");
  // May be null when switching off: the certificate work and the reconfigure are then skipped, but
  // the stored state is still cleared.
  const auto agent = agentForDomain(d);
  // Without an agent nothing is issued: recording HTTPS as on would send
  // visitors to a certificate that does not exist.
  if (on && !agent)
    return failed(502, "no agent", "Kein Agent verfügbar", "no agent for the domain's server",
                  std::nullopt, d.name);

  const uint64_t site_id = d.site_id.value_or(0);
  // One reading of the clock serves the duplicate check, the back-off comparison and the recorded
  // result, so they cannot disagree.
  const Time now = services_.clock.now();
  KeyedLocks::Guard lock;  // held until the answer is settled
  // Stays kNone when switching on and when switching off without an agent. kWholeSite gives up the
  // site's certificate, kCarveOut reissues it without this domain; the state changes at the end
  // depend on it.
  enum class Off { kNone, kWholeSite, kCarveOut } off = Off::kNone;

  if (on) {
    auto built_plan = buildCertNames(ctx, d);
    if (!built_plan)
      return failed(500, "internal server error", std::string(kUnexpected),
                    "failed to read the certificate's names", built_plan.error(), d.name);
    const certNamePlan& plan = *built_plan;
    if (plan.refused()) return refuse(400, plan.refusal_error, plan.refusal_message);
    if (site_id != 0) {
      // The site is reconfigured before the issuance so that the web server can answer the
      // challenge for the names requested. A failure is only logged, because the challenge may
      // still succeed with the present configuration.
      if (auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site_id); !built) {
        log::warn("pre-obtain reconfigure: build request failed",
                  {{"site_id", site_id}, {"error", built.error()}});
      } else if (auto st = agent::ReconfigureSite(*agent, ctx, built->site.linux_username,
                                                  built->request);
                 !st) {
        log::warn("pre-obtain reconfigure failed (continuing — challenge may still succeed)",
                  {{"site_id", site_id}, {"error", st.error()}});
      }
    }
    // Keyed by the certificate's primary name, so two domains of one site cannot run an issuance
    // side by side. try_lock does not wait; a second request gets the 409 at once.
    lock = services_.locks->try_lock(LockSpace::kACMEName, plan.primary);
    if (!lock.held())
      return refuse(409, "ssl_obtain_in_progress",
                    "Ein SSL-Vorgang für diese Domain läuft bereits — bitte warten.");
    // Asked while the lock is held, so the registry is not judged while another switch for the
    // same certificate is still under way.
    if (auto dedupe = ShouldDedupeObtain(*db_, plan.primary, now); dedupe.skip) {
      const auto& row = dedupe.row;
      // Back-off needs a recorded error and a next_allowed_at still ahead. With next_allowed_at at
      // 10:30, a request at 10:00 is refused with the earlier error; at 10:30 sharp this no longer
      // applies and the coverage test decides.
      if (row && !row->last_error.empty() && row->next_allowed_at && now < *row->next_allowed_at) {
        log::info("ssl obtain deferred — backoff after recent failure",
                  {{"domain", plan.primary}, {"last_error", row->last_error}});
        return refuse(409, row->last_error,
                      "Zertifikat konnte zuletzt nicht ausgestellt werden — nächster Versuch ist "
                      "erst später möglich. Ursache: " +
                          row->last_error);
      }
      // Only for the log line; 0 when there is no row.
      const int64_t age = row ? std::chrono::duration_cast<std::chrono::seconds>(
                                    now - row->updated_at)
                                    .count()
                              : 0;
      // A recent certificate that lacks a planned name does not stop the issuance: the code leaves
      // this block and goes on to ObtainSSLEx. This is what lets a domain be added shortly after
      // the certificate was last issued.
      if (row && !certCoversNames(*row, plan)) {
        log::info("ssl obtain goes on — recent certificate lacks a name",
                  {{"domain", plan.primary}, {"san_names", row->san_names}});
      } else {
        log::info("ssl obtain deduplicated — recent registry touch",
                  {{"domain", plan.primary}, {"age_s", age}});
        return {.status = 200,
                .message = "SSL-Zertifikat wurde bereits kürzlich ausgestellt",
                .data = sslSwitchData{.id = d.id, .ssl_enabled = true, .deduplicated = true}};
      }
    }
    const agent::ObtainSSLRequest req{.domain = plan.primary, .email = email, .aliases = plan.aliases};
    if (auto st = agent::ObtainSSLEx(*agent, CallContext::with_timeout(kObtainTimeout), req); !st) {
      // The recorded failure is what a later call's back-off reads. It is stored under the same
      // primary name that ShouldDedupeObtain looks up.
      best_effort("setDomainSSL",
                  acme::RecordObtainFailure(*db_, plan.primary, st.error().message(), now),
                  "setDomainSSL: RecordObtainFailure failed");
      // Returns before the state update, so a failed issuance leaves ssl_enabled and ssl_expiry as
      // they were.
      return failed(502, FormatRateLimitError(st.error()), "Agent konnte SSL nicht aktivieren",
                    "agent ObtainSSL failed", st.error(), plan.primary);
    }
    // From here on the certificate exists. The steps that follow are follow-up work whose failures
    // are logged without turning the switch into an error.
    best_effort("setDomainSSL", acme::RecordObtainSuccess(*db_, plan.primary, now),
                "setDomainSSL: RecordObtainSuccess failed");
    if (auto st = acme::RefreshStagingForDomain(ctx, *db_, *resolver_, plan.primary); !st)
      log::warn("staging vhost refresh after obtain failed (non-fatal)",
                {{"domain", plan.primary}, {"error", st.error()}});
    services::TLSRegistry registry(db_);
    // Refreshed before the reconcile is queued, so the job can work from the new certificate's
    // row.
    if (auto st = registry.RefreshFromAgent(ctx, agent.get(), plan.primary, siteServer(*db_, d)); !st)
      log::warn("tls registry refresh failed", {{"domain", plan.primary}, {"error", st.error()}});
    reconcileTLSLater();
  } else if (agent) {
    // Which certificate goes and which is issued again follows from these
    // reads: a failed one is the 500, before the registry or the agent.
    const auto read_failed = [&](std::string_view log, const Error& e) {
      return failed(500, "internal server error", std::string(kUnexpected), log, e, d.name);
    };
    std::optional<models::Site> site;
    if (site_id != 0) {
      auto s = db::find<models::Site>(*db_, site_id);
      if (!s && !db::is_not_found(s.error())) return read_failed("failed to read the site", s.error());
      if (s) site = std::move(*s);
    }
    const std::string target = dnsname::ToASCII(d.name);
    // Without a site the domain has a certificate of its own; with one, the certificate goes by
    // the site's main domain. Comparing target with cert below therefore tells whether the main
    // domain itself is being switched off.
    const std::string cert =
        site && !site->domain.empty() ? dnsname::ToASCII(site->domain) : target;
    std::vector<otherDomain> others;
    std::vector<std::string> alias_names;
    // Without a site both lists stay empty, and the choice below ends at kWholeSite.
    if (site) {
      auto o = otherSiteDomains(*db_, site->id, d.id);
      if (!o) return read_failed("failed to read the site's domains", o.error());
      others = std::move(*o);
      auto a = sitebuild::LoadAliasNamesForSite(*db_, site->id);
      if (!a) return read_failed("failed to read the site's aliases", a.error());
      alias_names = std::move(*a);
    }
    // Aliases do not count, because they only share the main domain's certificate. The domain
    // being switched off is not in the list, as the query left it out.
    const bool another_keeps_ssl = std::any_of(others.begin(), others.end(), [](const auto& o) {
      return o.ssl_enabled && !o.is_alias;
    });
    // On a site a.de with b.de, both with HTTPS, switching off b.de is a carve-out: a.de keeps the
    // certificate. Switching off a.de, or b.de once a.de is off and nothing else has HTTPS, gives
    // up the certificate for the whole site.
    off = !site || target == cert || !another_keeps_ssl ? Off::kWholeSite : Off::kCarveOut;
    services::TLSRegistry registry(db_);
    if (off == Off::kWholeSite) {
      if (auto st = registry.Delete(ctx, cert); !st)
        log::warn("tls registry delete failed", {{"domain", cert}, {"error", st.error()}});
      reconcileTLSLater();
    } else {
      // Gathers the names that stay: domains with HTTPS, alias domains whatever their flag says,
      // and the site's alias names. target is handed to certAliasNames beside cert, since the
      // reissue is for a certificate without it.
      std::vector<std::string> candidates;
      for (const auto& o : others)
        if (o.ssl_enabled || o.is_alias) candidates.push_back(o.name);
      for (auto& n : alias_names) candidates.push_back(std::move(n));
      const agent::ObtainSSLRequest req{
          .domain = cert, .email = email, .aliases = certAliasNames(candidates, {cert, target})};
      if (auto st = agent::ObtainSSLEx(*agent, CallContext::with_timeout(kObtainTimeout), req);
          !st) {
        // A failed reissue does not stop the switch: the domain's flag is cleared below. The
        // registry row and the reconcile are left alone, because there is no new certificate to
        // record.
        log::warn("reissue without disabled domain failed (non-fatal — SSL flag still cleared)",
                  {{"cert", cert}, {"removed", target}, {"error", st.error()}});
      } else {
        // The server is named only when the site has one, as 0 stands for none.
        if (auto r = registry.RefreshFromAgent(
                ctx, agent.get(), cert,
                site->server_id ? std::optional<uint64_t>(site->server_id) : std::nullopt);
            !r)
          log::warn("tls registry refresh after reissue failed",
                    {{"domain", cert}, {"error", r.error()}});
        reconcileTLSLater();
      }
    }
  }

  // The new state.
  const std::optional<Time> expiry =
      on ? std::optional<Time>(services_.clock.now() + std::chrono::duration_cast<Time::Micros>(kCertLife))
         : std::nullopt;
  // On switching on, the stored expiry is the present time plus kCertLife, not a date read from
  // the certificate; on switching off it becomes NULL. This is the one write at the end whose
  // failure is answered with a 500.
  if (auto st = db::update_id<Domain>(*db_, d.id,
                                      {{&Domain::ssl_enabled, on}, {&Domain::ssl_expiry, expiry}});
      !st)
    return failed(500, "internal server error", std::string(kUnexpected),
                  "failed to update domain SSL state", st.error(), d.name);
  // The local copy must follow the row, because applyRedirectVhost renders from d and the
  // background jobs take copies of it.
  d.ssl_enabled = on;
  d.ssl_expiry = expiry;
  if (d.status == "redirect" && !d.redirect_url.empty()) applyRedirectVhost(ctx, d);
  if (site_id != 0) {
    const bool whole = off == Off::kWholeSite;
    if (whole)
      best_effort("setDomainSSL", db_->exec(kClearSiteSSL, {site_id}),
                  "setDomainSSL: statement kClearSiteSSL failed");
    // A carve-out leaves the site's redirect to HTTPS as it is, because other domains of the site
    // still use it. Switching on sets it, giving up the whole certificate clears it.
    if (on || whole)
      best_effort("setDomainSSL", db_->exec(kSiteRedirect, {site_id, on}),
                  "setDomainSSL: statement kSiteRedirect failed");
    if (agent && (on || off != Off::kNone)) {
      const std::string_view what = on ? "enable" : "disable";
      // Built again after the updates above, so the request reflects the new flags and not those
      // from before the issuance.
      auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site_id);
      if (!built) {
        if (off != Off::kCarveOut)
          log::warn("reconfigure after SSL " + std::string(what) + ": build request",
                    {{"site_id", site_id}, {"error", built.error()}});
      } else {
        // Set explicitly for the same cases as the database update, so the agent gets the right
        // redirect even if that best-effort statement did not go through. A carve-out keeps what
        // the build read.
        if (off != Off::kCarveOut) built->request.redirect_http_to_https = on;
        if (auto st = agent::ReconfigureSite(*agent, ctx, built->site.linux_username,
                                             built->request);
            !st)
          log::warn(off == Off::kCarveOut
                        ? std::string("reconfigure after SSL carve-out failed")
                        : "reconfigure after SSL " + std::string(what) + " failed",
                    {{"site_id", site_id}, {"error", st.error()}});
      }
    }
    // Runs in the background so the answer does not wait for the search and replace. self keeps
    // the handler alive, and d is captured by value because this frame is gone by then.
    StartJob(lifecycle_, "wordpress urls after ssl change",
             [self = shared_from_this(), site_id, d, on](const CallContext& bg) {
               self->updateWordPressURLs(bg, site_id, d, on);
             });
  }
  // Started for domains without a site too, since mail does not depend on one. The job gets its
  // own context in bg and does not end with the request.
  StartJob(lifecycle_, on ? "mail sni push" : "mail sni remove",
           [self = shared_from_this(), d, on](const CallContext& bg) {
             on ? self->pushMailSNI(bg, d) : self->removeMailSNI(bg, d);
           });
  log::info("domain SSL state changed", {{"domain_id", d.id}, {"ssl_enabled", on}});
  return {.status = 200,
          .message = std::string("SSL erfolgreich ") + (on ? "aktiviert" : "deaktiviert"),
          .data = sslSwitchData{.id = d.id, .ssl_enabled = on}};
}

// Rewrites the scheme of this domain's address in each WordPress installation of the site. A
// missing site, agent or installation ends it quietly, as it runs as a job with nobody to answer
// to.
void DomainHandler::updateWordPressURLs(const CallContext& ctx, uint64_t site_id, const Domain& d,
                                        bool on) const {
  using W = models::WordPressInstallation;
  auto installs = db::list(*db_, db::Query<W>().where_eq(&W::site_id, site_id).order_by(&W::id));
  if (!installs || installs->empty()) return;
  auto site = db::find<models::Site>(*db_, site_id);
  if (!site) return;
  auto agent = agentForDomain(d);
  if (!agent) return;
  const std::string old_url = (on ? "http://" : "https://") + d.name;
  const std::string new_url = (on ? "https://" : "http://") + d.name;
  // Made once before the loop, so the installations share this limit.
  const CallContext limited = ctx.limited(kWordPressTimeout);
  for (const auto& wp : *installs) {
    // Staging copies are left out; only installations without a staging_of_id are rewritten.
    if (wp.staging_of_id) continue;
    if (auto st = agent::WPSearchReplace(*agent, limited, site->linux_username, site->document_root,
                                         wp.wp_path, old_url, new_url);
        !st) {
      log::warn("failed to update WordPress URL after SSL change",
                {{"wp_id", wp.id}, {"error", st.error()}});
      // Skips the row update, so site_url is not moved to an address that the installation itself
      // was not switched to.
      continue;
    }
    best_effort("updateWordPressURLs", db::update_id<W>(*db_, wp.id, {{&W::site_url, new_url}}),
                "updateWordPressURLs: update_id W failed");
    log::info("wordpress URL updated after SSL change",
              {{"wp_id", wp.id}, {"old", old_url}, {"new", new_url}});
  }
}

void DomainHandler::sslRoute(http::Context& c, bool customer, bool on) const {
  auto target = scopedID(c, *db_, customer);
  if (!target) return;
  const sslAnswer a = setDomainSSL(c.call_context(), target->id, target->scope, on);
  // Data is present only on success. After it the order matters: a cause goes through
  // answer_error, a log text alone through answer_failure, and a plain refusal is sent without a
  // log entry from here.
  if (a.data) return c.respond(a.status, *a.data, a.message);
  const Answer out{a.status, a.error, a.message};
  if (a.cause)
    return answer_error(c, *a.cause, {.log = a.log, .internal = out},
                        {{"domain_id", target->id}, {"domain", a.domain}});
  if (!a.log.empty())
    return answer_failure(c, a.log, out, Envelope::kData,
                          {{"domain_id", target->id}, {"domain", a.domain}});
  answer(c, out);
}

// The flags are customer and on, in that order. The customer flag decides how scopedID limits the
// lookup.
void DomainHandler::AdminEnableSSL(http::Context& c) { sslRoute(c, false, true); }
void DomainHandler::CustomerEnableSSL(http::Context& c) { sslRoute(c, true, true); }
void DomainHandler::AdminDisableSSL(http::Context& c) { sslRoute(c, false, false); }
void DomainHandler::CustomerDisableSSL(http::Context& c) { sslRoute(c, true, false); }

}  // namespace zorvik::handlers
