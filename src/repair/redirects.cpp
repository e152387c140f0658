/*
 * Renders the vhosts of redirect domains again from their rows, either on demand through Run or
 * from a scheduled task that calls it in apply mode. For each domain Run picks an agent, gathers
 * the alias names, checks the finished request and then sends it or, in a dry run, adds a diff.
 * The agent is that of the site's server, with the web role as fallback. Aliases come from the
 * site's rows, or from DNS lookups when the domain has no site. Trouble with one domain becomes an
 * error entry, but a failed batch query ends the pass.
 */
#include "repair/redirects.h"

#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "acme/preflight.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/record.h"
#include "log/log.h"
#include "repair/checks.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::repair {

namespace {

// The servers of a batch's sites, in one statement.
constexpr db::Sql kSiteServers = "SELECT id, server_id FROM sites WHERE id = ANY($1)";
constexpr int64_t kRedirectBatch = 200;

const std::string kName = "RepairNginxRedirects";

}  // namespace

std::vector<std::string> redirectWWWNames(const acme::Resolvers& resolvers,
                                          const models::Domain& domain) {
  std::string name = domain.name;
  if (name.ends_with('.')) name.pop_back();
  for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  const bool has_www = name.size() >= 4 && name.starts_with("www.");
  const std::string bare = has_www ? name.substr(4) : name;
  const std::string addr = acme::ResolveFirstA(resolvers, name);
  std::vector<std::string> candidates{"www." + bare};
  if (has_www) candidates.push_back(bare);
  std::vector<std::string> out;
  for (auto& c : candidates) {
    if (c == name) continue;
    // When the name itself has no address, the candidate is kept without a lookup. Otherwise a
    // candidate without an address does not equal addr and is dropped.
    if (addr.empty() || acme::ResolveFirstA(resolvers, c) == addr) out.push_back(std::move(c));
  }
  return out;
}

RepairNginxRedirects::RepairNginxRedirects(std::shared_ptr<db::Pool> db,
                                           std::shared_ptr<agent::Resolver> resolver,
                                           std::shared_ptr<const services::Outbound> outbound)
    : db_(std::move(db)), resolver_(std::move(resolver)), outbound_(std::move(outbound)) {}

const std::string& RepairNginxRedirects::Name() const { return kName; }

Result<Report> RepairNginxRedirects::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kName, dry_run);
  Report& report = pass.report();
  const acme::Resolvers resolvers =
      outbound_ ? outbound_->public_resolvers() : acme::DefaultPublicResolvers();
  // The redirect domains a batch at a time, by id, with their sites'
  // servers read once a batch and the server rows kept for the pass.
  const agent::Resolver agents = resolver_->keeping();
  // Each round asks for ids above the last one seen, so rows that change during the pass do not
  // shift the pages as an offset would. A short batch ends the loop: 450 domains take rounds of
  // 200, 200 and 50, while 400 need a third, empty round.
  for (uint64_t after = 0;;) {
    auto domains = db::list<models::Domain>(
        *db_, db::Query<models::Domain>()
                  .where("status = $1 AND id > $2", {"redirect", int64_t(after)})
                  .order_by(&models::Domain::id)
                  .limit(kRedirectBatch));
    if (!domains) return fail(domains.error().wrap("load redirect domains"));
    if (domains->empty()) break;
    after = domains->back().id;
    report.planned += int64_t(domains->size());
    std::vector<int64_t> site_ids;
    for (const auto& d : *domains)
      if (d.site_id.value_or(0) != 0) site_ids.push_back(int64_t(*d.site_id));
    // A null server is stored as 0, and a site without an entry is read as 0 too; both send the
    // domain to the web role below. Several domains may share a site, and a repeated id in the
    // query does no harm.
    std::map<uint64_t, uint64_t> server_of;
    if (!site_ids.empty())
      if (auto rows = db_->exec(kSiteServers, {site_ids}))
        for (int i = 0; i < rows->size(); ++i)
          server_of[rows->get<uint64_t>(i, 0)] =
              rows->is_null(i, 1) ? 0 : rows->get<uint64_t>(i, 1);
    // No value means the web role has not been asked for in this batch; a null pointer means it
    // was asked for and not found. Without the two levels a missing web agent would be looked up
    // again for each domain.
    std::optional<std::shared_ptr<agent::Client>> web;
    for (const auto& d : *domains) {
      if (d.redirect_url.empty()) {
        report.add_error(d.name, "redirect domain has no redirect_url — fix via Domains UI");
        continue;
      }
      const uint64_t site_id = d.site_id.value_or(0);
      const uint64_t server_id = site_id != 0 && server_of.contains(site_id) ? server_of[site_id] : 0;
      std::shared_ptr<agent::Client> client;
      if (server_id != 0)
        if (auto c = agents.ForServer(server_id); c) client = *c;
      if (!client) {
        if (!web) {
          auto c = agents.ForRole("web");
          web = c ? *c : nullptr;
        }
        client = *web;
      }
      if (!client) {
        report.add_error(d.name, "no agent for redirect domain (server_id=" +
                                     std::to_string(server_id) + ")");
        continue;
      }
      agent::CreateRedirectVhostRequest req{.domain = d.name,
                                            .redirect_url = d.redirect_url,
                                            .redirect_type = d.redirect_type,
                                            .ssl_enabled = d.ssl_enabled};
      if (site_id != 0) {
        auto aliases = sitebuild::LoadAliasNamesForSite(*db_, site_id);
        // The domain is skipped when its aliases cannot be read, as the vhost would otherwise be
        // rendered without them.
        if (!aliases) {
          report.add_error(d.name, aliases.error().wrap("load aliases").message());
          continue;
        }
        req.aliases = *std::move(aliases);
      } else {
        req.aliases = redirectWWWNames(resolvers, d);
      }
      // Comes after the aliases are filled in, so the request is checked complete, and before the
      // dry-run branch, so a dry run reports refused domains too.
      if (auto st = CheckRedirectVhost(req); !st) {
        report.add_error(d.name, st.error().message());
        continue;
      }
      if (dry_run) {
        report.add_diff(d.name, "redirect-vhost would be re-rendered → " + d.redirect_url);
        continue;
      }
      if (auto st = agent::CreateRedirectVhost(*client, ctx, req); !st) {
        report.add_error(d.name, st.error().wrap("agent CreateRedirectVhost").message());
        continue;
      }
      ++report.written;
    }
    if (int64_t(domains->size()) < kRedirectBatch) break;
  }
  return pass.Finish();
}

std::unique_ptr<worker::Routine> RedirectRepairTask(
    std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
    std::shared_ptr<const services::Outbound> outbound) {
  // The lambda shares ownership of the repairer, which therefore outlives this function and lasts
  // as long as the routine holds the lambda.
  auto repairer =
      std::make_shared<RepairNginxRedirects>(std::move(db), std::move(resolver), std::move(outbound));
  return std::make_unique<worker::Routine>(
      std::string(kRedirectRepairTask),
      worker::Schedule::every(kRedirectRepairPeriod, kRedirectRepairFirstDelay),
      [repairer](const CallContext& ctx) {
        if (auto r = repairer->Run(ctx, false); !r)
          log::warn("redirect-vhost auto-repair failed", {{"error", r.error()}});
      });
}

}  // namespace zorvik::repair
