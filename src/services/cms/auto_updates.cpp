/*
 * One shared pass serves both kinds of installation; what differs between WordPress and Joomla
 * sits in two constant AutoUpdateKind records. A start function puts a Routine on the lifecycle,
 * whose runs call run_auto_updates with one of these records. The pass checks the extension gate,
 * pages through the kind's query by id, turns rows into UpdateTarget values and calls the
 * switched-on steps on the agent of the site's server. No progress is kept between passes: each
 * begins again at the lowest id.
 */
#include "services/cms/auto_updates.h"

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "agent/joomla_endpoints.h"
#include "agent/resolver.h"
#include "agent/wordpress_endpoints.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/notify.h"
#include "models/sites.h"
#include "services/services.h"
#include "sitebuild/sitebuild.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using namespace std::chrono_literals;

// Shared by the steps of one installation, not granted to each: if the core update takes 4
// minutes, plugins and themes together have 1 minute left.
constexpr auto kInstallDeadline = 5min;
constexpr auto kPeriod = 6h;

// One installation as a pass needs it; a missing site leaves has_site false.
struct UpdateTarget {
  // Also the paging cursor: the last id of a batch is where the next query continues.
  uint64_t id = 0;
  std::string path;  // wp_path or joomla_path
  bool core = false;
  bool extensions = false;  // plugins, or Joomla's extensions
  bool themes = false;
  bool has_site = false;
  // Stays 0 when the site row names no server.
  uint64_t server_id = 0;
  models::Site site;  // linux_username, document_root, domain
};

// One kind of update: the switch that turns it on and the agent call that performs it. The call is
// a plain function pointer, so the lambdas in the step tables must stay free of captures.
struct UpdateStep {
  bool UpdateTarget::*flag;
  Status (*call)(const agent::Client&, const CallContext&, const UpdateTarget&,
                 const std::string& root);
};

// The query has to take the last seen id as $1 and the batch size as $2, order by id, and return
// its ten columns in the positions targets_of reads.
struct AutoUpdateKind {
  std::string_view extension;
  db::Sql query;
  std::span<const UpdateStep> steps;  // core, plugins or extensions, themes
  // Logged both when no connection can be leased for the gate and when a batch cannot be read.
  std::string_view query_failed;
  std::string_view failed;
  std::string_view complete;
};

// An install or a migration still writes the files of an installation in
// "installing" or "migrating": an update run beside it would break both.
constexpr db::Sql kWordPressDue =
    "SELECT w.id, w.wp_path, w.auto_update_core, w.auto_update_plugins, w.auto_update_themes, "
    "s.id IS NOT NULL, s.server_id, s.linux_username, s.document_root, s.domain "
    "FROM wordpress_installations w LEFT JOIN sites s ON s.id = w.site_id "
    "WHERE (w.auto_update_core OR w.auto_update_plugins OR w.auto_update_themes) "
    "AND w.status NOT IN ('error', 'installing', 'migrating') AND w.staging_of_id IS NULL "
    "AND w.id > $1 ORDER BY w.id LIMIT $2";

// The literal false fills the themes column, so that the site columns keep the same positions as
// in the WordPress query.
constexpr db::Sql kJoomlaDue =
    "SELECT j.id, j.joomla_path, j.auto_update_core, j.auto_update_extensions, false, "
    "s.id IS NOT NULL, s.server_id, s.linux_username, s.document_root, s.domain "
    "FROM joomla_installations j LEFT JOIN sites s ON s.id = j.site_id "
    "WHERE (j.auto_update_core OR j.auto_update_extensions) "
    "AND j.status NOT IN ('error', 'installing', 'migrating') AND j.staging_of_id IS NULL "
    "AND j.id > $1 ORDER BY j.id LIMIT $2";

// A null list asks the agent for every plugin, theme or extension.
constexpr UpdateStep kWordPressSteps[] = {
    {&UpdateTarget::core,
     [](const agent::Client& c, const CallContext& ctx, const UpdateTarget& t,
        const std::string& root) {
       return agent::WPUpdateCore(c, ctx, t.site.linux_username, root, t.path, "");
     }},
    {&UpdateTarget::extensions,
     [](const agent::Client& c, const CallContext& ctx, const UpdateTarget& t,
        const std::string& root) {
       return agent::WPUpdatePlugins(c, ctx, t.site.linux_username, root, t.path, std::nullopt);
     }},
    {&UpdateTarget::themes,
     [](const agent::Client& c, const CallContext& ctx, const UpdateTarget& t,
        const std::string& root) {
       return agent::WPUpdateThemes(c, ctx, t.site.linux_username, root, t.path, std::nullopt);
     }},
};

// There is no themes step, in keeping with the constant false the query returns for that flag.
constexpr UpdateStep kJoomlaSteps[] = {
    {&UpdateTarget::core,
     [](const agent::Client& c, const CallContext& ctx, const UpdateTarget& t,
        const std::string& root) {
       return agent::JoomlaUpdateCore(c, ctx, t.site.linux_username, root, t.path);
     }},
    {&UpdateTarget::extensions,
     [](const agent::Client& c, const CallContext& ctx, const UpdateTarget& t,
        const std::string& root) {
       return agent::JoomlaUpdateExtensions(c, ctx, t.site.linux_username, root, t.path,
                                            std::nullopt);
     }},
};

constexpr AutoUpdateKind kWordPress{
    .extension = kWordPressToolkitExtension,
    .query = kWordPressDue,
    .steps = kWordPressSteps,
    .query_failed = "wordpress auto-update: query failed",
    .failed = "wordpress auto-update failed",
    .complete = "wordpress auto-update run complete",
};

constexpr AutoUpdateKind kJoomla{
    .extension = kJoomlaToolkitExtension,
    .query = kJoomlaDue,
    .steps = kJoomlaSteps,
    .query_failed = "joomla auto-update: query failed",
    .failed = "joomla auto-update failed",
    .complete = "joomla auto-update run complete",
};

// Reads the columns by position, so a change to the column order of either query has to be made
// here and in the other query as well.
std::vector<UpdateTarget> targets_of(const db::Rows& rows) {
  std::vector<UpdateTarget> out;
  out.reserve(size_t(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    UpdateTarget t{.id = rows.get<uint64_t>(i, 0),
                   .path = rows.get<std::string>(i, 1),
                   .core = rows.get<bool>(i, 2),
                   .extensions = rows.get<bool>(i, 3),
                   .themes = rows.get<bool>(i, 4),
                   .has_site = rows.get<bool>(i, 5)};
    // The LEFT JOIN gives nulls in columns 6 to 9 when the site is missing, so they are read only
    // behind this flag.
    if (t.has_site) {
      if (!rows.is_null(i, 6)) t.server_id = rows.get<uint64_t>(i, 6);
      t.site.linux_username = rows.get<std::string>(i, 7);
      t.site.document_root = rows.get<std::string>(i, 8);
      t.site.domain = rows.get<std::string>(i, 9);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Whether the pass may run: the extension's gate, read through a lease of
// its own (a failed read is logged).
bool gate_open(const CallContext& ctx, const Services& s, const AutoUpdateKind& kind) {
  auto lease = s.db->acquire(ctx);
  if (!lease) {
    log::error(kind.query_failed, {{"error", lease.error()}});
    return false;
  }
  return isExtensionEnabled(*lease, kind.extension);
}

// Updates run one after another, steps and installations alike. A failed installation is logged
// and the pass goes on; a failed batch read ends the pass without the closing summary, although
// earlier batches have already been updated. A cancelled context still reaches the summary, with
// the counts so far.
void run_auto_updates(const CallContext& ctx, const Services& s, const AutoUpdateKind& kind) {
  if (!s.resolver) return;
  if (!gate_open(ctx, s, kind)) return;
  // A batch of installations at a time, by id, and the server rows kept
  // for the pass: memory holds one batch, and no connection is held over
  // an agent call.
  const agent::Resolver agents = s.resolver->keeping();
  // seen counts rows read, also those skipped for want of a site or a client. Three rows, one
  // without a site, one failing and one succeeding, give processed 3, ok 1, failed 1.
  int64_t seen = 0, ok = 0, failed = 0;
  for (uint64_t after = 0; !ctx.done();) {
    auto rows = s.db->exec(kind.query, {int64_t(after), kAutoUpdateBatch});
    if (!rows) {
      log::error(kind.query_failed, {{"error", rows.error()}});
      return;
    }
    const std::vector<UpdateTarget> due = targets_of(*rows);
    if (due.empty()) break;
    // Moves on before the work starts, so an installation that fails is not tried again in this
    // pass. As the query asks for greater ids, rows that come or go in between neither repeat nor
    // shift the others.
    after = due.back().id;
    seen += int64_t(due.size());
    for (const UpdateTarget& t : due) {
      // Leaves only the inner loop; the outer condition then ends the paging.
      if (ctx.done()) break;
      if (!t.has_site) continue;
      auto client = agents.ForServer(t.server_id);
      // Either an error or an empty client skips the installation, which then shows up in the
      // processed count alone.
      if (!client || !*client) continue;
      const std::string root = sitebuild::AbsoluteDocumentRoot(t.site);
      const CallContext install_ctx = ctx.limited(kInstallDeadline);
      Status first;
      for (const UpdateStep& step : kind.steps) {
        if (!(t.*step.flag)) continue;
        // A failed step does not hold back the next one: plugins are still tried after a failed
        // core update. Only the first error is kept for the log, since once it is set the
        // condition below stays false.
        Status st = step.call(**client, install_ctx, t, root);
        if (!st && first) first = std::move(st);
      }
      if (!first) {
        log::warn(kind.failed,
                  {{"install_id", t.id}, {"domain", t.site.domain}, {"error", first.error()}});
        ++failed;
      } else {
        ++ok;
      }
    }
    // A short batch is the last one. With 1200 rows the reads give 500, 500 and 200; with exactly
    // 500 a second, empty read ends the loop above.
    if (int64_t(due.size()) < kAutoUpdateBatch) break;
  }
  if (seen == 0) return;
  log::info(kind.complete, {{"processed", seen}, {"ok", ok}, {"failed", failed}});
}

worker::Component& start_worker(std::shared_ptr<const Services> s, std::string name,
                                std::chrono::milliseconds first_delay,
                                void (*pass)(const CallContext&, const Services&)) {
  // The closure holds its own share of the services, so the reference handed to the pass is valid
  // for as long as the routine exists.
  auto& c = s->lifecycle->start(std::make_unique<worker::Routine>(
      std::move(name), worker::Schedule::every(kPeriod, first_delay),
      [s, pass](const CallContext& ctx) { pass(ctx, *s); }));
  return c;
}

}  // namespace

// A missing row and a disabled one both count as zero, so callers cannot tell them apart.
bool isExtensionEnabled(db::Executor& db, std::string_view extension_id) {
  auto n = db::count(db, db::Query<models::Extension>()
                             .where_eq(&models::Extension::id, std::string(extension_id))
                             .where_eq(&models::Extension::enabled, true));
  if (!n) {
    log::warn("extension check failed", {{"extension", extension_id}, {"error", n.error()}});
    return false;
  }
  return *n > 0;
}

void runWordPressAutoUpdates(const CallContext& ctx, const Services& s) {
  run_auto_updates(ctx, s, kWordPress);
}

void runJoomlaAutoUpdates(const CallContext& ctx, const Services& s) {
  run_auto_updates(ctx, s, kJoomla);
}

worker::Component& StartWordPressAutoUpdateWorker(std::shared_ptr<const Services> s) {
  // The first delays, 3 and 4 minutes, keep the two workers from starting their first pass at the
  // same moment.
  auto& c = start_worker(std::move(s), "wordpress auto-update", 3min, &runWordPressAutoUpdates);
  // The interval is written out as text and has to be changed together with kPeriod.
  log::info("wordpress auto-update worker started", {{"interval", "6h0m0s"}});
  return c;
}

worker::Component& StartJoomlaAutoUpdateWorker(std::shared_ptr<const Services> s) {
  auto& c = start_worker(std::move(s), "joomla auto-update", 4min, &runJoomlaAutoUpdates);
  log::info("joomla auto-update worker started", {{"interval", "6h0m0s"}});
  return c;
}

}  // namespace zorvik::services
