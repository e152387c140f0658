// POST /admin/system/repair: re-applies every active site's vhost and PHP
// configuration from the database (or, in its "system" form, asks the
// agents to repair their own system), one site or server after another,
// and reports per item.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/system_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/system_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/apps.h"
#include "models/domains.h"
#include "models/servers.h"
#include "models/sites.h"
#include "sitebuild/sitebuild.h"

namespace zorvik::handlers {

namespace {

// Both counters and the list are changed only through finish in RepairSites, so repaired + failed
// equals the number of results.
struct siteRepairAnswer {
  std::vector<repairResult> results;
  int64_t repaired = 0;
  int64_t failed = 0;
};
BOOST_DESCRIBE_STRUCT(siteRepairAnswer, (), (results, repaired, failed))

struct systemRepairAnswer {
  // Stays unset until the first server is handled, so a run without servers is distinct from one
  // with an empty list.
  std::optional<std::vector<serverRepair>> results;
};
BOOST_DESCRIBE_STRUCT(systemRepairAnswer, (), (results))

// A stored root that climbs out of its place is not sent to any agent.
bool has_parent_segment(std::string_view path) {
  // Walks the path segment by segment and compares whole segments. "a/../b" yields "a", then "..",
  // and is refused; "a..b" is a single segment and passes.
  size_t start = 0;
  // With <= an empty path or a trailing slash gives one last empty segment; after that start is
  // size + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    // The last segment has no slash behind it, so it runs to the end of the path. Without this a
    // path that ends in "/.." would not be cut correctly.
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The address of the site's live WordPress installations follows the
// certificate state of the site's domain: "http://" ↔ "https://".
void fix_wordpress_urls(db::Executor& db, const agent::Client& client, const CallContext& ctx,
                        const models::Site& site, std::string_view document_root,
                        const std::vector<models::WordPressInstallation>& installs,
                        const std::optional<models::Domain>& domain) {
  // Without a domain row the certificate state is unknown, so the addresses are left as they are.
  if (!domain) return;
  const std::string_view right = domain->ssl_enabled ? "https://" : "http://";
  const std::string_view wrong = domain->ssl_enabled ? "http://" : "https://";
  for (const auto& wp : installs) {
    if (!wp.site_url.starts_with(wrong)) continue;
    // The replacement covers scheme and host only, so longer addresses in the installation that
    // begin with them change too and keep their paths.
    const std::string old_url = std::string(wrong) + domain->name;
    const std::string new_url = std::string(right) + domain->name;
    // The agent goes first and the row follows. If the agent fails, the row keeps the old scheme,
    // and the next repair picks the installation up again.
    if (auto st = agent::WPSearchReplace(client, ctx, site.linux_username, document_root,
                                         wp.wp_path, old_url, new_url);
        !st) {
      log::warn("repair: failed to fix WordPress URL", {{"wp_id", wp.id}, {"error", st.error()}});
      continue;
    }
    // Only the scheme changes; a path behind the host stays.
    const std::string stored = std::string(right) + wp.site_url.substr(wrong.size());
    best_effort("fix_wordpress_urls",
                db::update_id<models::WordPressInstallation>(
                    db, wp.id, {{&models::WordPressInstallation::site_url, stored}}),
                "fix_wordpress_urls: update_id WordPressInstallation failed");
    log::info("repair: WordPress URL fixed", {{"wp_id", wp.id}, {"old", old_url}, {"new", new_url}});
  }
}

}  // namespace

// Sites are handled one by one, and a failure is recorded in that site's result while the rest go
// on. The answer is therefore 200 even if some sites failed; callers have to look at the counters
// or at each status.
void SystemHandler::RepairSites(http::Context& c) {
  repairRequest in;
  if (!bindInto(c, in, {.defaults = true})) return;
  if (in.repair_type == "system") return repairSystem(c, in);

  db::Query<models::Site> q;
  q.where_eq(&models::Site::active, true);
  // An id of 0 means no filter. Both filters can be set together and then narrow the same query.
  if (in.server_id != 0) q.where_eq(&models::Site::server_id, in.server_id);
  if (in.subscription_id != 0) q.where_eq(&models::Site::subscription_id, in.subscription_id);
  auto sites = db::list(*db_, q.order_by(&models::Site::id));
  // Returning here also guarantees that ids and names are not empty when they go into the where_in
  // conditions below.
  if (!sites || sites->empty()) return c.respond(200, siteRepairAnswer{}, "Keine Sites gefunden");

  // The live installations and the primary domain rows of all the sites,
  // read once.
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  for (const auto& s : *sites) {
    ids.push_back(int64_t(s.id));
    names.push_back(s.domain);
  }
  // Grouped by site id. Staging copies are left out, and both NULL and 0 in staging_of_id mean
  // that the row is not one.
  std::map<uint64_t, std::vector<models::WordPressInstallation>> installs;
  if (auto rows = db::list(*db_, db::Query<models::WordPressInstallation>()
                                     .where_in(&models::WordPressInstallation::site_id, ids)
                                     .where("(staging_of_id IS NULL OR staging_of_id = 0)")
                                     .order_by(&models::WordPressInstallation::id)))
    for (auto& wp : *rows) installs[wp.site_id].push_back(std::move(wp));
  // The query matches any listed site id with any listed name, so it can also return a site's row
  // that bears another site's domain. The pair as key keeps these apart. Rows come in id order and
  // try_emplace does not overwrite, so the lowest id wins among duplicates.
  std::map<std::pair<uint64_t, std::string>, models::Domain> domains;
  if (auto rows = db::list(*db_, db::Query<models::Domain>()
                                     .where_in(&models::Domain::site_id, ids)
                                     .where_in(&models::Domain::name, names)
                                     .order_by(&models::Domain::id)))
    for (auto& d : *rows) domains.try_emplace({d.site_id.value_or(0), d.name}, std::move(d));

  siteRepairAnswer out;
  for (const auto& site : *sites) {
    repairResult r{.site_id = site.id, .domain = site.domain, .server_id = site.server_id};
    // Closes the result of the current site: an empty error means success. It moves r into the
    // list, so it must be called exactly once per site, and r must not be read afterwards.
    const auto finish = [&](std::string error) {
      r.status = error.empty() ? "ok" : "error";
      r.error = std::move(error);
      ++(r.error.empty() ? out.repaired : out.failed);
      out.results.push_back(std::move(r));
    };
    auto client = serverAgent(*resolver_, site.server_id);
    if (!client) {
      finish("Agent nicht erreichbar: " + client.error().message());
      continue;
    }
    // Checked before anything is written or sent for this site. The step after it turns a relative
    // root into an absolute one: "httpdocs" of user u1 becomes "/var/www/customers/u1/httpdocs".
    if (has_parent_segment(site.document_root)) {
      finish("document_root enthält \"..\"");
      continue;
    }
    // Failed writes of the heals are passed over: the build below reads
    // whatever is stored.
    if (!site.document_root.empty() && !site.document_root.starts_with('/'))
      best_effort(c,
                  db::update_id<models::Site>(
                      *db_, site.id,
                      {{&models::Site::document_root,
                        "/var/www/customers/" + site.linux_username + "/" + site.document_root}}),
                  "RepairSites: update_id Site failed");
    // Gives a site without a PHP version a stored one, so that the build does not read an empty
    // value.
    if (site.php_version.empty())
      best_effort(c,
                  db::update_id<models::Site>(*db_, site.id,
                                              {{&models::Site::php_version, std::string("8.4")}}),
                  "RepairSites: update_id Site failed");
    // Takes the id and not the loaded site, because site still holds the values from before the
    // two updates above.
    auto built = sitebuild::BuildReconfigureRequestForSite(*db_, site.id);
    if (!built) {
      finish(built.error().message());
      continue;
    }
    // The outcome is kept and reported only at the end of the loop body; the WordPress step runs
    // in either case.
    auto sent = agent::ReconfigureSite(**client, c.call_context(), site.linux_username,
                                       built->request);
    auto domain = domains.find({site.id, site.domain});
    // Uses the root from the built request, since the one in site may still be the relative form.
    fix_wordpress_urls(*db_, **client, c.call_context(), site, built->request.document_root,
                       installs[site.id],
                       domain == domains.end() ? std::nullopt : std::optional(domain->second));
    // Only the reconfigure call decides the status here; a WordPress address that could not be
    // fixed shows up in the log alone.
    finish(sent ? "" : sent.error().message());
  }
  log::info("repair completed", {{"repaired", out.repaired},
                                 {"failed", out.failed},
                                 {"total", int64_t(sites->size())}});
  const std::string message = std::to_string(out.repaired) + " repariert, " +
                              std::to_string(out.failed) + " fehlgeschlagen";
  c.respond(200, out, message);
}

// Sends one repair call per active server, in id order, and collects a result for each, failed or
// not.
void SystemHandler::repairSystem(http::Context& c, const repairRequest& in) {
  db::Query<models::Server> q;
  q.where_eq(&models::Server::active, true);
  // Comes on top of the active condition, so the id of an inactive server selects nothing.
  if (in.server_id != 0) q.where_key(in.server_id);
  auto servers = db::list(*db_, q.order_by(&models::Server::id));
  systemRepairAnswer out;
  const size_t n = servers ? servers->size() : 0;
  for (size_t i = 0; i < n; ++i) {
    const models::Server& s = (*servers)[i];
    // Created on the first pass, which is what leaves results unset when there are no servers.
    if (!out.results) out.results.emplace();
    serverRepair r{.server_id = s.id, .server_name = s.name};
    // client and repairs are declared in the conditions and stay in scope through the following
    // else branches; that is why the second branch can use client and the last one can move out of
    // repairs.
    if (auto client = serverAgent(*resolver_, s.id); !client) {
      r.status = "error";
      r.error = "Agent nicht erreichbar: " + client.error().message();
    } else if (auto repairs = agent::RepairSystem(**client, c.call_context()); !repairs) {
      r.status = "error";
      r.error = repairs.error().message();
    } else {
      r.status = "ok";
      r.repairs = std::move(*repairs);
    }
    out.results->push_back(std::move(r));
  }
  // The number counts the servers that were tried, including those whose result is an error.
  c.respond(200, out,
            "System-Reparatur auf " + std::to_string(n) + " Servern durchgeführt");
}

}  // namespace zorvik::handlers
