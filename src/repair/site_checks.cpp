/*
 * Asks each server's agent one batched question about its active sites and turns the answers into
 * a repair report. Both Run methods take the same path: load the sites, group them by server,
 * resolve an agent per group, sort the answers into the report and close the pass with the
 * remaining count. A server that has no agent or whose call fails becomes one error entry and the
 * loop goes on; a failed site load ends the run.
 */
#include "repair/site_checks.h"

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "db/record.h"
#include "log/log.h"
#include "models/sites.h"

namespace zorvik::repair {

namespace {

const std::string kGhostName = "RepairGhostSites";
const std::string kPermName = "RepairWebspacePermissions";

// Applied through ctx.limited inside the server loop, so it bounds one agent call and not the
// whole run.
constexpr auto kPresenceDeadline = std::chrono::seconds(30);
constexpr auto kPermissionDeadline = std::chrono::seconds(120);

std::string server_label(uint64_t id) { return "server #" + std::to_string(id); }

// The active sites by server, in load order; sites without a user name or
// server are in no group. A user name that could not be a plain account
// name is an entity error under label(site) and goes to no agent.
template <class Label>
std::map<uint64_t, std::vector<const models::Site*>> by_server(
    const std::vector<models::Site>& sites, Report& report, Label label) {
  // The groups hold pointers into the caller's vector, which must outlive the map and must not be
  // resized while the map is in use. The map's order means that servers are asked by ascending id.
  std::map<uint64_t, std::vector<const models::Site*>> out;
  for (const auto& s : sites) {
    // Tested before the name check, so an empty user name is passed over in silence and not
    // reported as a refused value.
    if (s.linux_username.empty() || s.server_id == 0) continue;
    if (!text::IsSiteUser(s.linux_username)) {
      report.add_error(label(s), "refused linux_username: not a safe value");
      continue;
    }
    out[s.server_id].push_back(&s);
  }
  return out;
}

std::vector<std::string> usernames(const std::vector<const models::Site*>& group) {
  std::vector<std::string> out;
  out.reserve(group.size());
  for (const auto* s : group) out.push_back(s->linux_username);
  return out;
}

// Sorting by id keeps the order of the names sent and of the entries reported the same from run to
// run.
Result<std::vector<models::Site>> active_sites(db::Executor& db) {
  auto sites = db::list<models::Site>(
      db, db::Query<models::Site>().where_eq(&models::Site::active, true).order_by(&models::Site::id));
  if (!sites) return fail(sites.error().wrap("load sites"));
  return sites;
}

// User web5 with domain example.org and id 12 gives "web5 (example.org) — site #12"; the id tells
// apart sites that share a user.
std::string ghost_label(const models::Site& s) {
  return s.linux_username + " (" + s.domain + ") — site #" + std::to_string(s.id);
}

}  // namespace

RepairGhostSites::RepairGhostSites(std::shared_ptr<db::Pool> db,
                                   std::shared_ptr<agent::Resolver> resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

const std::string& RepairGhostSites::Name() const { return kGhostName; }

// Neither mode changes a server or a row here: dry_run goes to the Pass alone, and the deletion is
// attached to the entry as an Action.
Result<Report> RepairGhostSites::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kGhostName, dry_run);
  auto sites = active_sites(*db_);
  if (!sites) return fail(sites.error());
  Report& report = pass.report();
  report.planned = int64_t(sites->size());
  for (const auto& [server_id, group] : by_server(*sites, report, ghost_label)) {
    auto client = resolver_->ForServer(server_id);
    // Two cases end here: the resolver returned an error, or it succeeded with a null client,
    // which must not be dereferenced below.
    if (!client || !*client) {
      report.add_error(server_label(server_id), "agent not reachable");
      continue;
    }
    auto presence =
        agent::CheckSitePresence(**client, ctx.limited(kPresenceDeadline), usernames(group));
    if (!presence) {
      report.add_error(server_label(server_id), presence.error().message());
      continue;
    }
    // An absent list leaves the set empty, so the group then yields no diffs.
    std::set<std::string, std::less<>> missing;
    if (presence->missing) missing.insert(presence->missing->begin(), presence->missing->end());
    for (const auto* s : group) {
      // The loop walks the group and not the answer, so a name that belongs to no site of this
      // server is ignored, and two sites with one missing user are both reported.
      if (!missing.contains(s->linux_username)) continue;
      const std::string url = "/admin/sites/" + std::to_string(s->id) + "?force=true";
      report.add_diff(ghost_label(*s),
                      "DB-Row vorhanden, aber kein Linux-User und kein Home-Dir auf dem Server",
                      Action{.label_key = "repairSystem.actions.deleteGhostSite",
                             .method = "DELETE",
                             .url = url,
                             .confirm = "repairSystem.actions.deleteGhostSiteConfirm"});
    }
  }
  // Counted before Close because report refers into the pass. With 10 planned sites, 2 ghosts and
  // no errors, Close gets 8.
  const int64_t ghosts = int64_t(report.diffs.size());
  const int64_t errors = int64_t(report.error_count());
  Report out = pass.Close(report.planned - ghosts - errors);
  log::info("repair complete", {{"name", kGhostName},
                                {"planned", out.planned},
                                {"ghosts", ghosts},
                                {"errors", errors},
                                {"duration_ms", out.duration_ns / 1000000}});
  return out;
}

RepairWebspacePermissions::RepairWebspacePermissions(std::shared_ptr<db::Pool> db,
                                                     std::shared_ptr<agent::Resolver> resolver)
    : db_(std::move(db)), resolver_(std::move(resolver)) {}

const std::string& RepairWebspacePermissions::Name() const { return kPermName; }

// Here the mode reaches the agent: the last argument of the check is !dry_run, so apply mode asks
// it to repair as well as to look.
Result<Report> RepairWebspacePermissions::Run(const CallContext& ctx, bool dry_run) const {
  Pass pass(kPermName, dry_run);
  auto sites = active_sites(*db_);
  if (!sites) return fail(sites.error());
  Report& report = pass.report();
  report.planned = int64_t(sites->size());
  const auto label = [](const models::Site& s) { return s.linux_username; };
  for (const auto& [server_id, group] : by_server(*sites, report, label)) {
    auto client = resolver_->ForServer(server_id);
    if (!client || !*client) {
      report.add_error(server_label(server_id), "agent not reachable");
      continue;
    }
    auto wrong = agent::CheckWebrootPermissions(**client, ctx.limited(kPermissionDeadline),
                                                usernames(group), !dry_run);
    if (!wrong) {
      report.add_error(server_label(server_id), wrong.error().message());
      continue;
    }
    // The order of the tests matters: an entry with an error counts as an error even if it is also
    // marked fixed, and an entry that is neither becomes a diff with the agent's reason.
    for (const auto& e : *wrong) {
      if (!e.error.empty())
        report.add_error(e.username, e.error);
      else if (e.fixed)
        ++report.written;
      else
        report.add_diff(e.username, e.reason);
    }
  }
  const int64_t diffs = int64_t(report.diffs.size());
  const int64_t errors = int64_t(report.error_count());
  Report out = pass.Close(report.planned - report.written - diffs - errors);
  log::info("repair complete", {{"name", kPermName},
                                {"planned", out.planned},
                                {"written", out.written},
                                {"diffs", diffs},
                                {"errors", errors},
                                {"duration_ms", out.duration_ns / 1000000}});
  return out;
}

}  // namespace zorvik::repair
