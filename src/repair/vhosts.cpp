/*
 * Rebuilds site vhosts by sending each site's complete reconfigure request to its agent. One class
 * serves both repairers: apache_only_ selects the sites and the wording, and the two factories set
 * it together with the name. A site that fails a step gets an error entry and the loop goes on
 * with the next.
 */
#include "repair/vhosts.h"

#include "agent/site_endpoints.h"
#include "db/record.h"
#include "models/sites.h"
#include "repair/checks.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::repair {

namespace {

// Both conditions keep to active sites; the Apache one is a subset of the other, so an Apache-mode
// site is covered by both repairers.
db::Query<models::Site> active_sites(bool apache_only) {
  db::Query<models::Site> q;
  if (apache_only) return std::move(q.where("active = true AND php_handler = 'apache'"));
  return std::move(q.where("active = true"));
}

}  // namespace

SiteVhostRepairer::SiteVhostRepairer(std::string name, bool apache_only,
                                     std::shared_ptr<db::Pool> db,
                                     std::shared_ptr<agent::Resolver> resolver)
    : name_(std::move(name)),
      apache_only_(apache_only),
      db_(std::move(db)),
      resolver_(std::move(resolver)) {}

// The name and the flag belong together and are paired only in this factory and the next; going
// through them keeps reports under the right name.
std::shared_ptr<SiteVhostRepairer> SiteVhostRepairer::Nginx(
    std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver) {
  return std::make_shared<SiteVhostRepairer>("RepairNginxVhosts", false, std::move(db),
                                             std::move(resolver));
}

std::shared_ptr<SiteVhostRepairer> SiteVhostRepairer::Apache(
    std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver) {
  return std::make_shared<SiteVhostRepairer>("RepairApacheVhosts", true, std::move(db),
                                             std::move(resolver));
}

Result<Report> SiteVhostRepairer::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(name_, dry_run);
  auto sites = db::list<models::Site>(*db_, active_sites(apache_only_));
  if (!sites)
    return fail(sites.error().wrap(apache_only_ ? "load apache-mode sites" : "load active sites"));
  Report& report = pass.report();
  report.planned = int64_t(sites->size());
  const std::string reason =
      apache_only_ ? "apache vhost would be re-rendered from DB state"
                   : "vhost would be re-rendered from DB state";
  for (const auto& site : *sites) {
    const std::string label = site.linux_username + " (" + site.domain + ")";
    if (site.linux_username.empty()) {
      report.add_error(label, "site has no linux_username");
      continue;
    }
    auto client = resolver_->ForServer(site.server_id);
    if (!client || !*client) {
      report.add_error(label, "no agent for server " + std::to_string(site.server_id));
      continue;
    }
    // Built from the site's id with a database read of its own, not from the row loaded above.
    auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site.id);
    if (!built) {
      report.add_error(label, built.error().wrap("build request").message());
      continue;
    }
    // Stands before the dry-run branch on purpose: a dry run also builds and checks the request,
    // so it reports the same build and check errors as an apply run and leaves out only the agent
    // call.
    if (auto st = CheckReconfigure(site.linux_username, built->request); !st) {
      report.add_error(label, st.error().message());
      continue;
    }
    if (dry_run) {
      report.add_diff(label, reason);
      continue;
    }
    // Sends the very request that was checked above; a change to it between the two calls would go
    // out unchecked.
    if (auto st = agent::ReconfigureSite(**client, ctx, site.linux_username, built->request); !st) {
      report.add_error(label, st.error().wrap("agent ReconfigureSite").message());
      continue;
    }
    ++report.written;
  }
  return pass.Finish();
}

}  // namespace zorvik::repair
