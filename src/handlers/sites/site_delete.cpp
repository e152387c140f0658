// Site deletion (server first, then the rows in one transaction; `force`
// lets the rows go when the server cannot do its part) and the
// administrator's enable and disable.

#include <boost/describe.hpp>
#include <string_view>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/jobs.h"
#include "handlers/common/object_scope.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "services/provisioning/master_ftp.h"

namespace zorvik::handlers {

namespace {

using models::Site;

// Removes a site from its server and from the database, and switches sites on and off. In both
// cases the agent acts first and the rows follow, so a refused agent call normally leaves the
// database as it was and the request can be repeated. Deletion also looks at whether other sites
// run under the same Linux user, since removing that user would take their files along. Once the
// rows are gone, the audit entry, extension hook, webhook and FTP sync work from the copy of the
// site loaded at the start.
constexpr std::string_view kUnreachable =
    "Server nicht erreichbar — Site kann nicht sauber entfernt werden. Mit ?force=true erzwingen "
    "(Server-Ressourcen bleiben ggf. zurück).";
constexpr std::string_view kAgentRefused =
    "Agent konnte die Site nicht vollständig entfernen — DB-Eintrag bleibt bestehen. Mit "
    "?force=true erzwingen (hinterlässt aber Dateien/Linux-User auf dem Server).";
constexpr Answer kSiteNotFound{404, "site not found", "Site nicht gefunden"};
constexpr Answer kWordPressBusy{
    409, "wordpress_installation_in_progress",
    "Eine WordPress-Operation ist noch aktiv — Site kann derzeit nicht gelöscht werden"};

// Only these two states hold up a deletion; an installation in any other state is deleted along
// with the site.
constexpr db::Sql kBusyWordPress =
    "SELECT count(*) FROM wordpress_installations WHERE site_id = $1 AND status IN "
    "('migrating', 'installing')";
// The site being deleted is left out of the count, so 0 means it is the last one under its Linux
// user.
constexpr db::Sql kSharingSites =
    "SELECT count(*) FROM sites WHERE linux_username = $1 AND id <> $2";

// The rows that belong to the site alone go with it; its domains stay,
// detached.
constexpr db::Sql kDeleteSiteRows[] = {
    "DELETE FROM wordpress_installations WHERE site_id = $1",
    "DELETE FROM joomla_installations WHERE site_id = $1",
    "DELETE FROM cron_jobs WHERE site_id = $1",
    "DELETE FROM protected_dirs WHERE site_id = $1",
    "DELETE FROM error_documents WHERE site_id = $1",
    "DELETE FROM subdomains WHERE site_id = $1",
    "UPDATE domains SET site_id = NULL WHERE site_id = $1",
    "DELETE FROM sites WHERE id = $1",
};

// JSON for the on_site_deleted hook. It carries the domain, owner and user name because the row
// can no longer be looked up when the extension hears of it.
struct siteDeletedHook {
  uint64_t site_id = 0;
  std::string domain;
  uint64_t customer_id = 0;
  std::string linux_username;
};
BOOST_DESCRIBE_STRUCT(siteDeletedHook, (), (site_id, domain, customer_id, linux_username))

struct siteState {
  uint64_t id = 0;
  bool active = false;
};
// Answer body of enable and disable, so the caller sees the new state without fetching the site
// again.
BOOST_DESCRIBE_STRUCT(siteState, (), (id, active))

int64_t countOr0(db::Executor& db, db::Sql sql, std::initializer_list<db::Param> params) {
  auto r = db.exec(sql, params);
  return r && !r->empty() ? r->get<int64_t>(0, 0) : 0;
}

}  // namespace

// Passes 0 as the customer, which deleteSite reads as no owner filter.
void SiteHandler::AdminDelete(http::Context& c) {
  withScopedID(c, *db_, false, [&](uint64_t id, uint64_t) { deleteSite(c, id, 0); });
}

// Passes the caller's scope on, so the lookup in deleteSite matches the customer's own sites only.
void SiteHandler::CustomerDelete(http::Context& c) {
  withScopedID(c, *db_, true, [&](uint64_t id, uint64_t scope) { deleteSite(c, id, scope); });
}

// Works in the order guards, server, rows, follow-ups. Each guard returns before anything is
// changed. Without force, a server that cannot be reached or a DeleteSite call that fails ends the
// request with the rows intact, which keeps the site visible for another try.
void SiteHandler::deleteSite(http::Context& c, uint64_t site_id, uint64_t customer_id) {
  // The exact text "true" is required: ?force=1 or ?force=TRUE counts as not forced.
  const bool force = c.query("force") == "true";
  auto q = db::Query<Site>().where_key(site_id);
  // Someone else's site is filtered out in the query and so gets the same 404 as one that does not
  // exist.
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, q),
                    {.log = "failed to fetch site for deletion", .not_found = kSiteNotFound},
                    {{"site_id", site_id}});
  if (!site) return;

  if (countOr0(*db_, kBusyWordPress, {site->id}) > 0) return answer(c, kWordPressBusy);
  // Decides which agent call is made further down. If sites 10 and 11 share one user, deleting 10
  // counts 1 and removes just its vhost; deleting 11 afterwards counts 0 and removes the user's
  // web space too.
  const int64_t sharing = countOr0(*db_, kSharingSites, {site->linux_username, site->id});

  std::shared_ptr<agent::Client> agent;
  if (site->server_id != 0 && resolver_) {
    auto client = serverAgent(*resolver_, site->server_id);
    // Covers a lookup that failed and one that succeeded with an empty pointer; the next line
    // gives both a reason that can be logged and shown. With force the agent stays null, and both
    // server branches below are skipped.
    if (!client || !*client) {
      const Error why = client ? Error("no client") : client.error();
      if (!force)
        return answer_error(c, why,
                            {.log = "failed to resolve agent for site delete",
                             .internal = {502, shown(why), kUnreachable}},
                            {{"server_id", site->server_id}});
      log::error("failed to resolve agent for site delete",
                 {{"error", why}, {"server_id", site->server_id}});
      log::warn("continuing site delete without agent (force=true, server unreachable)",
                {{"server_id", site->server_id}});
    } else {
      agent = *client;
    }
  }
  // The shared case must be tested first: DeleteSite goes by user name alone and would hit the
  // other sites as well. RemoveVhost is also given the domain, which singles out this one site.
  if (agent && sharing > 0) {
    log::info("site shares linux user with other sites, keeping files",
              {{"username", site->linux_username}, {"other_sites", sharing}});
    if (auto st = agent::RemoveVhost(*agent, c.call_context(), site->linux_username, site->domain);
        !st)
      log::warn("agent RemoveVhost failed (non-fatal)",
                {{"error", st.error()}, {"domain", site->domain}});
  } else if (agent) {
    // The rows are still untouched here, so returning leaves the site listed and the deletion can
    // be tried again. With force both log lines are written and the rows go anyway.
    if (auto st = agent::DeleteSite(*agent, c.call_context(), site->linux_username); !st) {
      if (!force)
        return answer_error(c, st.error(),
                            {.log = "agent DeleteSite failed",
                             .internal = {502, shown(st.error()), kAgentRefused}},
                            {{"username", site->linux_username}});
      log::error("agent DeleteSite failed",
                 {{"error", st.error()}, {"username", site->linux_username}});
      log::warn("continuing with DB deletion despite agent error (force=true)",
                {{"username", site->linux_username}});
    }
  }

  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    // Every statement takes the site id as its one parameter. The site's own row goes last, after
    // the rows that refer to it, and the first failure is returned so that the transaction does
    // not commit a partial deletion.
    for (db::Sql statement : kDeleteSiteRows)
      if (auto r = tx.exec(statement, {site->id}); !r) return fail(r.error());
    return {};
  });
  // Leaves before the follow-ups when the transaction failed; otherwise the audit log and the
  // webhook would report a site as deleted that is still in the table.
  if (!done(c, st, {.log = "failed to delete site from DB"}, {{"site_id", site->id}})) return;

  log::info("site deleted", {{"site_id", site->id}});
  afterSiteDeleted(c, *site);
  c.respond(200, nullptr, "Site erfolgreich gelöscht");
}

// Uses the Site loaded before the deletion, as its row no longer exists. The audit entry, hook and
// webhook come first because the FTP part can return early.
void SiteHandler::afterSiteDeleted(http::Context& c, const Site& site) const {
  LogAction(*db_, c, "delete", "site", site.id, "", "");
  if (extensions_) {
    extensions_->Fire("on_site_deleted",
                      json::encode(siteDeletedHook{.site_id = site.id,
                                                   .domain = site.domain,
                                                   .customer_id = site.customer_id,
                                                   .linux_username = site.linux_username}));
  }
  if (events_) {
    const uint64_t* user = c.get_as<uint64_t>(kAuditUserIDKey);
    events_->EmitWebhook("site.deleted", user ? *user : 0,
                         {{"site_id", static_cast<int64_t>(site.id)}, {"domain", site.domain}});
  }
  // Without a subscription, a server or a resolver there is no master FTP account to bring up to
  // date. A step added below this line would be skipped for such sites.
  if (site.subscription_id == 0 || site.server_id == 0 || !resolver_) return;
  auto client = serverAgent(*resolver_, site.server_id);
  if (!client || !*client) {
    log::error("failed to resolve agent",
               {{"error", client ? std::string("no client") : client.error().message()},
                {"server_id", site.server_id}});
    return;
  }
  const uint64_t sub_id = site.subscription_id;
  // The job may outlive the request, so it holds its own copies of the database handle, the agent
  // client and the subscription id.
  StartJob(lifecycle_, "master ftp sync " + std::to_string(sub_id),
           [db = db_, client = *client, sub_id](const CallContext& ctx) {
             if (auto st = services::SyncMasterFTP(ctx, *db, client.get(), sub_id); !st)
               log::warn("master-ftp: sync after site delete failed",
                         {{"sub_id", sub_id}, {"error", st.error()}});
           });
}

// --- enable and disable ------------------------------------------------------------------

void SiteHandler::AdminEnable(http::Context& c) {
  withScopedID(c, *db_, false, [&](uint64_t id, uint64_t) { setSiteActive(c, id, 0, true); });
}

void SiteHandler::AdminDisable(http::Context& c) {
  withScopedID(c, *db_, false, [&](uint64_t id, uint64_t) { setSiteActive(c, id, 0, false); });
}

// Changes the server first and the flag second, so the table does not claim a state the agent
// refused to set. A customer id of 0, which both callers here pass, leaves out the owner filter.
void SiteHandler::setSiteActive(http::Context& c, uint64_t site_id, uint64_t customer_id,
                                bool active) {
  auto q = db::Query<Site>().where_key(site_id);
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, q),
                    {.log = "failed to fetch site for state change", .not_found = kSiteNotFound},
                    {{"site_id", site_id}});
  if (!site) return;
  // A site with no server has nothing to switch, so only its flag is changed.
  if (site->server_id != 0) {
    auto agent = agentForServerID(c, site->server_id);
    // agentForServerID may already have answered the request; going on would change the site and
    // answer a second time.
    if (c.written()) return;
    if (agent) {
      auto st = active ? agent::EnableSite(*agent, c.call_context(), site->linux_username)
                       : agent::DisableSite(*agent, c.call_context(), site->linux_username);
      if (!st) {
        return answer_error(
            c, st.error(),
            {.log = "agent enable/disable site failed",
             .internal = {502, shown(st.error()), "Agent konnte den Site-Status nicht ändern"}},
            {{"username", site->linux_username}, {"active", active}});
      }
    }
  }
  // Reached only after the agent call succeeded or when there was no agent to ask.
  if (auto n = db::update_id<Site>(*db_, site->id, {{&Site::active, active}}); !n)
    return answer_error(c, n.error(), {.log = "failed to update site active state"},
                        {{"site_id", site->id}});
  log::info("site state changed", {{"site_id", site->id}, {"active", active}});
  c.respond(200, siteState{site->id, active},
            std::string("Site erfolgreich ") + (active ? "aktiviert" : "deaktiviert"));
}

}  // namespace zorvik::handlers
