/*
 * Carries out the work due after a site's names change, through the per-site queue or, without
 * one, as a lifecycle job. The Queue functions capture a SiteJobDeps copy, so a job holds no
 * reference to Services. A reconfigure builds its request from the database, fires the extension
 * hook, then calls the agent of the site's own server. A reissue gathers candidate names, drops
 * those whose DNS points elsewhere, and asks that agent for a certificate while holding a lock on
 * the main name. Both return nothing: failures end in the log or the certificate registry.
 */
#include "handlers/common/site_jobs.h"

#include <algorithm>
#include <boost/describe.hpp>
#include <chrono>
#include <set>
#include <vector>

#include "acme/backoff.h"
#include "acme/preflight.h"
#include "acme/staging.h"
#include "agent/cert_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "handlers/common/acme_guard.h"
#include "handlers/common/answer.h"
#include "handlers/common/jobs.h"
#include "json/json.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/services.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Payload of the "on_domain_changed" event. A new member must also be listed in the macro below,
// or reflection does not see it.
struct domainChangedHook {
  uint64_t site_id = 0;
  std::string site_domain;
  std::string changed_domain;
  std::string action;
  std::string linux_username;
};
BOOST_DESCRIBE_STRUCT(domainChangedHook, (),
                      (site_id, site_domain, changed_domain, action, linux_username))

constexpr db::Sql kOtherSSLDomains =
    "SELECT name FROM domains WHERE site_id = $1 AND name <> $2 AND ssl_enabled ORDER BY id";
// Rows with an empty full_name are left out so that no blank name becomes a certificate candidate.
constexpr db::Sql kActiveSubdomains =
    "SELECT full_name FROM subdomains WHERE site_id = $1 AND active AND full_name <> '' "
    "ORDER BY id";

void queue(const services::Services& s, uint64_t site_id, std::string label,
           std::function<void(const CallContext&)> work) {
  if (s.site_queue) {
    // When queueing fails, best_effort takes the error and the function still returns: the job is
    // dropped, not started by the fallback below.
    best_effort("queue",
                services::QueueSiteJob(s, site_id, std::move(label),
                                       [work = std::move(work)](const CallContext& ctx) -> Status {
                                         // work has no result, so the queue is told of success
                                         // even when the job gave up early.
                                         work(ctx);
                                         return {};
                                       }),
                "queue: QueueSiteJob failed");
    return;
  }
  // The site id goes into the name here, as StartJob gets no id of its own: "ssl-reissue" for site
  // 7 runs as "ssl-reissue site 7".
  StartJob(s.lifecycle, std::move(label) + " site " + std::to_string(site_id), std::move(work));
}

// The client of the site's own server; nothing, after a warning, when that
// server cannot be had.
std::shared_ptr<agent::Client> siteAgent(const agent::Resolver& resolver, const models::Site& site,
                                         std::string_view job) {
  auto client = resolver.ForServer(site.server_id);
  // Two cases fall through to the warning: an error, and a result that holds a null client. Only
  // the first has an error() to read, hence the choice in the log fields.
  if (client && *client) return *client;
  std::string msg(job);
  msg += ": site's server unavailable — skipping";  // a moved temporary draws GCC 12's -Warray-bounds
  log::warn(msg,
            {{"site_id", site.id},
             {"server_id", site.server_id},
             {"error", client ? std::string("no client") : client.error().message()}});
  return nullptr;
}

// A failed query adds no names and raises nothing; the reissue goes on with the names it has.
void appendColumn(std::vector<std::string>& out, const Result<db::Rows>& rows) {
  if (!rows) return;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->get<std::string>(i, 0));
}

}  // namespace

SiteJobDeps SiteJobDeps::of(const services::Services& s) {
  return {.db = s.db, .resolver = s.resolver, .extensions = s.extensions,
          .locks = s.locks,
          .outbound = s.outbound};
}

void QueueReconfigure(const services::Services& s, uint64_t site_id, std::string changed_domain,
                      std::string action) {
  // Built before action is moved into the closure below; afterwards its text would be gone.
  auto label = "reconfigure:" + action;
  queue(s, site_id, std::move(label),
        [deps = SiteJobDeps::of(s), site_id, changed_domain = std::move(changed_domain),
         action = std::move(action)](const CallContext& ctx) {
          ReconfigureSiteForDomainChange(ctx, deps, site_id, changed_domain, action);
        });
}

void QueueReissueSSL(const services::Services& s, uint64_t site_id) {
  queue(s, site_id, "ssl-reissue", [deps = SiteJobDeps::of(s), site_id](const CallContext& ctx) {
    ReissueSSLForSite(ctx, deps, site_id);
  });
}

void ReconfigureSiteForDomainChange(const CallContext& ctx, const SiteJobDeps& deps,
                                    uint64_t site_id, const std::string& changed_domain,
                                    const std::string& action) {
  if (!deps.resolver || !deps.db) return;
  auto built = sitebuild::BuildReconfigureRequestForSite(*deps.db, site_id);
  if (!built) {
    log::warn("reconfigureSiteForDomainChange: build request",
              {{"site_id", site_id}, {"error", built.error()}});
    return;
  }
  const models::Site& site = built->site;
  // Fired before the agent is contacted, so extensions hear of the change even when the server is
  // unavailable or the reconfigure fails.
  if (deps.extensions) {
    deps.extensions->Fire("on_domain_changed",
                          json::encode(domainChangedHook{.site_id = site_id,
                                                         .site_domain = site.domain,
                                                         .changed_domain = changed_domain,
                                                         .action = action,
                                                         .linux_username = site.linux_username}));
  }
  auto client = siteAgent(*deps.resolver, site, "reconfigure");
  if (!client) return;
  if (auto st = agent::ReconfigureSite(*client, ctx, site.linux_username, built->request); !st) {
    log::warn("nginx reconfigure after domain change failed (non-fatal)",
              {{"site_id", site_id},
               {"domain", changed_domain},
               {"action", action},
               {"error", st.error()}});
    return;
  }
  log::info("nginx reconfigured after domain change",
            {{"site_id", site_id}, {"domain", changed_domain}, {"action", action}});
}

void ReissueSSLForSite(const CallContext& ctx, const SiteJobDeps& deps, uint64_t site_id) {
  if (!deps.resolver || !deps.db) return;
  db::Pool& db = *deps.db;
  auto site = db::find<models::Site>(db, site_id);
  if (!site) return;
  auto primary = db::first(db, db::Query<models::Domain>()
                                   .where_eq(&models::Domain::site_id, site_id)
                                   .where_eq(&models::Domain::name, site->domain));
  // The main domain's row decides alone: with SSL off there, nothing is reissued even if other
  // domains of the site have it on.
  if (!primary || !primary->ssl_enabled) return;
  auto customer = db::find<models::Customer>(db, primary->customer_id);
  if (!customer || customer->email.empty()) return;
  auto client = siteAgent(*deps.resolver, *site, "ssl reissue");
  if (!client) return;

  std::vector<std::string> candidates;
  appendColumn(candidates, db.exec(kOtherSSLDomains, {site_id, site->domain}));
  if (auto aliases = sitebuild::LoadAliasNamesForSite(db, site_id))
    candidates.insert(candidates.end(), aliases->begin(), aliases->end());
  appendColumn(candidates, db.exec(kActiveSubdomains, {site_id}));

  // The ASCII form, such as "xn--bcher-kva.example" for "bücher.example", is the key for the
  // registry, the lock and the agent call alike.
  const std::string cert = dnsname::ToASCII(site->domain);
  std::vector<std::string> extra = certAliasNames(candidates, {cert});

  const auto acceptable = models::ResolveAcceptableIPsForServer(db, site->server_id);
  // Without addresses to compare with, neither the preflight nor the alias check below could tell
  // whether a name points here.
  if (acceptable.empty()) {
    log::warn("ssl reissue: cannot determine server IPs — skipping (avoids blind certbot)",
              {{"site_id", site_id}, {"cert_domain", cert}});
    return;
  }
  const auto resolvers = deps.outbound->public_resolvers();
  // A failure of the main name ends the whole run, while a failing alias further down costs only
  // that alias.
  if (auto st = acme::PreflightHTTPAny(ctx.limited(30s), resolvers, cert, acceptable); !st) {
    log::warn("ssl reissue: preflight failed — skipping",
              {{"site_id", site_id}, {"cert_domain", cert}, {"error", st.error()}});
    // Only last_error is written, since no certificate was requested yet; without a registry row
    // for the name, the update changes nothing.
    best_effort(
        "ReissueSSLForSite",
        db::update<models::CertRegistry>(
            db, db::Query<models::CertRegistry>().where_eq(&models::CertRegistry::domain, cert),
            {{&models::CertRegistry::last_error, "reissue preflight: " + st.error().message()}}),
        "ReissueSSLForSite: update CertRegistry failed");
    return;
  }
  std::vector<std::string> aliases;
  for (auto& name : extra) {
    if (auto st = checkDNSPointsToServerAny(ctx, resolvers, name, acceptable); !st) {
      log::debug("ssl reissue: skipping alias (DNS mismatch)",
                 {{"alias", name}, {"error", st.error()}});
      continue;
    }
    // Moved only after the check, as the debug line above still needs the name. If the second of
    // three names fails, the first and third remain, in order.
    aliases.push_back(std::move(name));
  }

  // Taken after the slow network checks and held until the function returns. try_lock does not
  // wait: if the name is already locked, this run gives up.
  auto lock = deps.locks->try_lock(LockSpace::kACMEName, cert);
  if (!lock.held()) {
    log::info("ssl reissue: advisory lock held, skipping",
              {{"site_id", site_id}, {"cert_domain", cert}});
    return;
  }
  // Asked under the lock, so a run that has just released it has already tried to record its
  // outcome, and this one can see it.
  if (ShouldDedupeObtain(db, cert).skip) {
    log::info("ssl reissue: deduplicated — recent registry touch",
              {{"site_id", site_id}, {"cert_domain", cert}});
    return;
  }
  if (auto st = agent::ObtainSSL(*client, ctx, cert, customer->email, aliases); !st) {
    log::warn("ssl reissue after domain change failed (non-fatal)",
              {{"site_id", site_id}, {"cert_domain", cert}, {"error", st.error()}});
    // Recorded before the lock is released, like the success below, so the next holder's dedupe
    // check can take it into account.
    best_effort("ReissueSSLForSite", acme::RecordObtainFailure(db, cert, st.error().message()),
                "ReissueSSLForSite: RecordObtainFailure failed");
    return;
  }
  best_effort("ReissueSSLForSite", acme::RecordObtainSuccess(db, cert),
              "ReissueSSLForSite: RecordObtainSuccess failed");
  // The certificate is already obtained at this point, so a failed refresh is only logged and the
  // run still counts as a success.
  if (auto st = acme::RefreshStagingForDomain(ctx, db, *deps.resolver, cert); !st)
    log::warn("staging vhost refresh after reissue failed (non-fatal)",
              {{"domain", cert}, {"error", st.error()}});
  log::info("ssl reissued after domain change",
            {{"site_id", site_id}, {"cert_domain", cert}, {"aliases", aliases}});
}

}  // namespace zorvik::handlers
