/*
 * Pushes a package's stored limits to the agents and repairs PHP-FPM pools that no longer match
 * the database. The slice and database-limit passes list their targets with one statement and call
 * each target's agent in turn under one shared deadline. The pool passes collect site ids and end
 * in regenSitePoolsByIDs, which builds each request from the database and gives each call a
 * deadline of its own. Drift detection compares what the agents report with the site rows and
 * feeds its findings into that same path. New values must therefore be written to the database
 * before a pass runs, since a pass takes only ids.
 */
#include "services/provisioning/package_sync.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include "agent/database_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/record.h"
#include "log/log.h"
#include "models/packages.h"
#include "models/servers.h"
#include "sitebuild/sitebuild.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using namespace std::chrono_literals;

// Bounds the agent call for a single site.
constexpr auto kSiteSliceTimeout = 15s;
// Bounds a whole list, not one call: a slow server early in the list uses up time that the later
// rows then lack.
constexpr auto kFanoutTimeout = 30s;
// Applies to each site anew, so a long list can run for many times this value; only the caller's
// context bounds the sum.
constexpr auto kReconfigureTimeout = 30s;

// --- resource slices ----------------------------------------------------------

constexpr db::Sql kSiteForSlice =
    "SELECT linux_username, server_id, subscription_id FROM sites WHERE id = $1";
// The site's own subscription decides: a customer with two packages gets
// each site the limits of the package it runs on.
constexpr db::Sql kSubscriptionPackage =
    "SELECT p.* FROM subscriptions sub JOIN packages p ON p.id = sub.package_id WHERE sub.id = $1";
// Joins on the site's own subscription, so a customer's sites on another package are left alone.
// The fixed id order means that the sites with the highest ids miss out when the shared deadline
// expires.
constexpr db::Sql kPackageSiteUsers =
    "SELECT s.linux_username, s.server_id FROM sites s "
    "JOIN subscriptions sub ON sub.id = s.subscription_id "
    "WHERE sub.package_id = $1 AND s.linux_username <> '' ORDER BY s.id";
// The sites of one server behind a batch of its pools' users, through the
// unique index of the Linux user.
constexpr db::Sql kDriftSites =
    "SELECT id, linux_username, php_workers, php_short_open_tag FROM sites "
    "WHERE linux_username = ANY($2::text[]) AND server_id = $1 AND linux_username <> '' "
    "AND php_workers > 0";
// Joins through the customer, unlike kPackageSiteUsers: a customer with 3 sites and 2
// subscriptions on the package yields 6 rows, each site once per subscription.
constexpr db::Sql kPackageSiteIDs =
    "SELECT s.id FROM sites s JOIN subscriptions sub ON sub.customer_id = s.customer_id "
    "WHERE sub.package_id = $1 AND s.linux_username <> '' ORDER BY sub.id, s.id";

// Copies the stored values unchanged, zeros included. Replacing zeros by defaults is left to the
// caller, and only SyncSliceForSite does it.
agent::SliceLimits slice_of(const models::Package& p) {
  return {.memory_max_mb = p.slice_memory_max_mb,
          .cpu_quota_pct = p.slice_cpu_quota_pct,
          .tasks_max = p.slice_tasks_max,
          .io_read_mbps = p.slice_io_read_mbps,
          .io_write_mbps = p.slice_io_write_mbps,
          .io_read_iops = p.slice_io_read_iops,
          .io_write_iops = p.slice_io_write_iops};
}

// --- database user limits -------------------------------------------------------

// The server of a database row d (columns server_id, subscription_id,
// customer_id): the first site of the subscription or of the customer
// counts only when it has a server itself.
#define ZORVIK_DB_SERVER_OF_D                                              \
  "COALESCE(NULLIF(d.server_id, 0), "                                      \
  "NULLIF((SELECT s.server_id FROM sites s WHERE d.subscription_id <> 0 "  \
  "AND s.subscription_id = d.subscription_id ORDER BY s.id LIMIT 1), 0), " \
  "NULLIF((SELECT s.server_id FROM sites s WHERE d.customer_id <> 0 "      \
  "AND s.customer_id = d.customer_id ORDER BY s.id LIMIT 1), 0), 0)"

// Resolves one row passed as parameters with the same expression the list below uses, so both
// agree on the server. For (0, 7, 3) the own server is unset, so the first site of subscription 7
// is tried; if that site has server 0, the first site of customer 3 is tried, and then the result
// is 0. The casts give the bare parameters a type inside VALUES.
constexpr db::Sql kDBServerOfRow =
    "SELECT " ZORVIK_DB_SERVER_OF_D
    " FROM (VALUES ($1::bigint, $2::bigint, $3::bigint)) AS d(server_id, subscription_id, "
    "customer_id)";
// One statement for the whole list, the server of each row included.
constexpr db::Sql kPackageDatabases =
    "SELECT d.name, d.db_user, d.engine, " ZORVIK_DB_SERVER_OF_D
    " FROM (SELECT db.id, db.name, db.db_user, db.engine, COALESCE(db.server_id, 0) AS server_id, "
    "COALESCE(db.subscription_id, 0) AS subscription_id, "
    "COALESCE(db.customer_id, 0) AS customer_id "
    "FROM databases db JOIN subscriptions sub ON sub.id = db.subscription_id "
    "WHERE sub.package_id = $1) d ORDER BY d.id";

#undef ZORVIK_DB_SERVER_OF_D

}  // namespace

// Best effort: a missing resolver, a failed or empty site lookup and a site without a Linux user
// end it silently, while agent failures are logged. The caller gets no result either way.
void SyncSliceForSite(const CallContext& ctx, db::Executor& db, const agent::Resolver* resolver,
                      uint64_t site_id) {
  if (!resolver) return;
  auto site = db.exec(kSiteForSlice, {site_id});
  if (!site || site->empty()) return;
  const auto user = site->get<std::string>(0, 0);
  const auto server_id = site->get<uint64_t>(0, 1);
  if (user.empty()) return;

  // A missing package leaves limits as constructed, so the defaults below still give the site a
  // bounded slice. A package with memory 0, CPU 50 and tasks 0 is sent as 2048, 50 and 1024; the
  // I/O limits have no default and go out as they are.
  agent::SliceLimits limits;
  auto pkg = db::query<models::Package>(db, kSubscriptionPackage, {site->get<uint64_t>(0, 2)});
  if (pkg && !pkg->empty()) limits = slice_of(pkg->front());
  if (limits.memory_max_mb == 0) limits.memory_max_mb = 2048;
  if (limits.cpu_quota_pct == 0) limits.cpu_quota_pct = 100;
  if (limits.tasks_max == 0) limits.tasks_max = 1024;

  auto client = resolver->ForServer(server_id);
  if (!client) {
    log::warn("slice sync: agent resolver failed",
              {{"site_id", site_id}, {"server_id", server_id}, {"error", client.error()}});
    return;
  }
  if (auto st = agent::ApplyCustomerSlice(**client, ctx.limited(kSiteSliceTimeout), user, limits);
      !st) {
    log::warn("slice sync: apply failed",
              {{"site_id", site_id}, {"user", user}, {"error", st.error()}});
    return;
  }
  log::debug("slice sync: applied", {{"site_id", site_id},
                                     {"user", user},
                                     {"memory_max_mb", limits.memory_max_mb},
                                     {"cpu_quota_pct", limits.cpu_quota_pct}});
}

// Reads the package once and sends the same limits to each listed site. Zeros are not replaced
// here as they are in SyncSliceForSite, so the two can send different values for one package.
void SyncSlicesForPackage(const CallContext& ctx, db::Executor& db, const agent::Resolver* resolver,
                          uint64_t package_id) {
  if (!resolver) return;
  auto pkg = db::find<models::Package>(db, package_id);
  if (!pkg) {
    log::warn("slice sync: package lookup failed",
              {{"package_id", package_id}, {"error", pkg.error()}});
    return;
  }
  const agent::SliceLimits limits = slice_of(*pkg);
  auto rows = db.exec(kPackageSiteUsers, {package_id});
  if (!rows) {
    log::warn("slice sync: list sites failed",
              {{"package_id", package_id}, {"error", rows.error()}});
    return;
  }
  if (rows->empty()) {
    log::debug("slice sync: no sites on package", {{"package_id", package_id}});
    return;
  }

  // Derived once before the loop so that all calls share the 30 seconds. Deriving it inside the
  // loop would restart the time for each site.
  const CallContext run = ctx.limited(kFanoutTimeout);
  int ok = 0, failed = 0;
  for (int i = 0; i < rows->size(); ++i) {
    const auto user = rows->get<std::string>(i, 0);
    const auto server_id = rows->get<uint64_t>(i, 1);
    auto client = resolver->ForServer(server_id);
    if (!client) {
      // A server that cannot be resolved costs only its own sites; they show up in the failed
      // count of the closing line, without a log line each.
      ++failed;
      continue;
    }
    if (auto st = agent::ApplyCustomerSlice(**client, run, user, limits); !st) {
      ++failed;
      log::warn("slice sync: apply failed", {{"package_id", package_id},
                                             {"user", user},
                                             {"server_id", server_id},
                                             {"error", st.error()}});
      continue;
    }
    ++ok;
  }
  log::info("slice sync: package fanout complete",
            {{"package_id", package_id}, {"ok", ok}, {"failed", failed}, {"sites", rows->size()}});
}

// Returns 0 both for a failed query and for a database that no site can place, so a caller cannot
// tell the two apart.
uint64_t resolveDBServerID(db::Executor& db, const models::Database& d) {
  // An unset server id is passed as 0, which the statement treats as no server and moves on to the
  // subscription's sites.
  auto r = db.exec(kDBServerOfRow, {d.server_id.value_or(0), d.subscription_id, d.customer_id});
  if (!r || r->empty()) return 0;
  return r->get<uint64_t>(0, 0);
}

// Ends silently when the package or its databases cannot be read or when there are none. The
// server of each row comes from the list statement itself, so resolveDBServerID is not called per
// database.
void SyncDBLimitsForPackage(const CallContext& ctx, db::Executor& db,
                            const agent::Resolver* resolver, uint64_t package_id) {
  if (!resolver) return;
  auto pkg = db::find<models::Package>(db, package_id);
  if (!pkg) return;
  auto rows = db.exec(kPackageDatabases, {package_id});
  if (!rows || rows->empty()) return;

  const CallContext run = ctx.limited(kFanoutTimeout);
  int ok = 0, failed = 0;
  for (int i = 0; i < rows->size(); ++i) {
    // The column numbers follow kPackageDatabases: 0 name, 1 login user, 2 engine, 3 server.
    // Changing the select list means changing them here and in the log call below.
    agent::SetDBUserLimitsRequest req{.engine = rows->get<std::string>(i, 2),
                                      .username = rows->get<std::string>(i, 1),
                                      .host = "localhost",
                                      .max_connections = pkg->max_db_connections,
                                      .max_queries_per_hour = pkg->max_db_queries_per_hour,
                                      .statement_timeout_ms = pkg->max_db_statement_timeout_ms};
    // Rows without a login user or without a server are skipped and counted neither as ok nor as
    // failed. With 10 rows, 2 of them skipped and 1 refused by its agent, the closing line says ok
    // 7, failed 1, dbs 10.
    if (req.username.empty()) continue;
    const auto server_id = rows->get<uint64_t>(i, 3);
    if (server_id == 0) continue;
    auto client = resolver->ForServer(server_id);
    if (!client) {
      ++failed;
      continue;
    }
    if (auto st = agent::SetDBUserLimits(**client, run, req); !st) {
      ++failed;
      log::warn("db governor sync: apply failed", {{"package_id", package_id},
                                                   {"db", rows->get<std::string>(i, 0)},
                                                   {"user", req.username},
                                                   {"error", st.error()}});
      continue;
    }
    ++ok;
  }
  log::info("db governor sync: package fanout complete",
            {{"package_id", package_id}, {"ok", ok}, {"failed", failed}, {"dbs", rows->size()}});
}

// Only gathers ids and hands them on; repeated ids from the statement are kept, so such a site is
// reconfigured more than once.
void RegenSitePoolsForPackage(const CallContext& ctx, db::Executor& db,
                              const agent::Resolver* resolver, uint64_t package_id) {
  if (!resolver || package_id == 0) return;
  auto rows = db.exec(kPackageSiteIDs, {package_id});
  if (!rows || rows->empty()) return;
  std::vector<uint64_t> ids;
  ids.reserve(size_t(rows->size()));
  for (int i = 0; i < rows->size(); ++i) ids.push_back(rows->get<uint64_t>(i, 0));
  regenSitePoolsByIDs(ctx, db, resolver, ids, "package_update");
}

// Uses only the site ids. The old and new values in the drift entries are not sent, because the
// worker builds each request from the database as it stands then.
void RegenSitePoolsForDrift(const CallContext& ctx, db::Executor& db,
                            const agent::Resolver* resolver,
                            const std::vector<models::PHPWorkersDrift>& drift) {
  if (!resolver || drift.empty()) return;
  std::vector<uint64_t> ids;
  ids.reserve(drift.size());
  for (const auto& d : drift) ids.push_back(d.site_id);
  regenSitePoolsByIDs(ctx, db, resolver, ids, "heal");
}

// Works the ids strictly in order and carries on after a failed site. It stops early only when ctx
// is done, which is tested before each site and not during a call.
void regenSitePoolsByIDs(const CallContext& ctx, db::Executor& db, const agent::Resolver* resolver,
                         const std::vector<uint64_t>& site_ids, std::string_view source) {
  if (!resolver) return;
  int ok = 0, failed = 0;
  size_t left = site_ids.size();
  for (const uint64_t id : site_ids) {
    // A stop (or the caller's deadline) ends the fan-out: every further
    // site would only fail its call and log it.
    if (ctx.done()) {
      // left still includes the site about to start, since it is lowered only after this test: a
      // stop before the third of 5 sites logs 3.
      log::info("fpm-regen: fan-out ended early",
                {{"source", source}, {"left", left}, {"reason", ctx.reason()}});
      // Leaves the loop but not the function, so the closing line is logged as well; its ok and
      // failed then add up to less than sites.
      break;
    }
    --left;
    // Built per site right before sending, so the request carries the row's values at that moment
    // and not those from when the list was made.
    auto built = sitebuild::BuildReconfigureRequestForSite(db, id);
    if (!built) {
      log::warn("fpm-regen: build request failed",
                {{"source", source}, {"site_id", id}, {"error", built.error()}});
      ++failed;
      continue;
    }
    auto client = resolver->ForServer(built->site.server_id);
    if (!client || !*client) {
      log::warn("fpm-regen: no agent client", {{"source", source}, {"site_id", id}});
      ++failed;
      continue;
    }
    const auto& user = built->site.linux_username;
    // A fresh limit for each call, still inside ctx: one hanging agent costs at most 30 seconds
    // before the next site gets its turn.
    if (auto st = agent::ReconfigureSite(**client, ctx.limited(kReconfigureTimeout), user,
                                         built->request);
        !st) {
      log::warn(
          "fpm-regen: agent reconfigure failed",
          {{"source", source}, {"site_id", id}, {"linux_username", user}, {"error", st.error()}});
      ++failed;
      continue;
    }
    ++ok;
  }
  log::info("fpm-regen: fan-out complete",
            {{"source", source}, {"sites", site_ids.size()}, {"ok", ok}, {"failed", failed}});
}

// DetectFPMPoolDrift compares agents' pools against this value: 0 and 1 give 2, 5 gives 5. It has
// to match the size that a rebuilt pool really gets, or the same pools would be reported as
// drifted at each scan.
int64_t ExpectedPoolSize(int64_t php_workers) { return std::max<int64_t>(php_workers, 2); }

// Asks one server after the other, so a slow agent delays those behind it. An agent that does not
// answer costs only its own server's pools, while a failed site query ends the whole scan with an
// empty list.
std::vector<models::PHPWorkersDrift> DetectFPMPoolDrift(const CallContext& ctx, db::Executor& db,
                                                        const agent::Resolver* resolver,
                                                        const FPMPoolScan& scan) {
  std::vector<models::PHPWorkersDrift> out;
  if (!resolver) return out;
  auto servers = db::list<models::Server>(
      db, db::Query<models::Server>().where_eq(&models::Server::active, true).order_by(&models::Server::id));
  if (!servers) {
    log::warn("fpm-pool-drift: list servers failed", {{"error", servers.error()}});
    return out;
  }
  struct Wanted {
    uint64_t id;
    int64_t workers;
    bool short_open_tag;
  };
  for (const auto& server : *servers) {
    auto client = resolver->ForServer(server.id);
    if (!client || !*client) continue;
    // Starts as a successful empty list, so with tries at 0 or less the server counts as one
    // without pools instead of as a failure.
    Result<std::vector<agent::FPMPoolStatus>> pools = std::vector<agent::FPMPoolStatus>{};
    // With the default scan a silent agent takes at most 4 tries of 15 seconds and 3 pauses of 8,
    // so 84 seconds, before the next server is asked.
    for (int attempt = 1; attempt <= scan.tries; ++attempt) {
      pools = agent::FPMPoolDrift(**client, ctx.limited(scan.deadline));
      if (pools) break;
      // Leaves before the pause, as no further try would follow it; the error stays in pools for
      // the check below.
      if (attempt == scan.tries) break;
      log::info("fpm-pool-drift: agent not ready, retrying",
                {{"server_id", server.id}, {"attempt", attempt}, {"error", pools.error()}});
      if (!ctx.wait_for(scan.pause)) return out;
    }
    if (!pools) {
      log::warn("fpm-pool-drift: agent scan failed",
                {{"server_id", server.id}, {"error", pools.error()}});
      continue;
    }
    // The server's own sites of a batch of its pools, read after the
    // agent answered: a pool is compared with the site of its own server
    // only, and no more sites than a batch are held at a time.
    for (size_t from = 0; from < pools->size(); from += kDriftBatch) {
      // With 1200 pools the batches are 0 to 500, 500 to 1000 and 1000 to 1200; the minimum keeps
      // the last one inside the list.
      const size_t to = std::min(pools->size(), from + kDriftBatch);
      std::vector<std::string> users;
      users.reserve(to - from);
      for (size_t i = from; i < to; ++i) users.push_back((*pools)[i].username);
      auto rows = db.exec(kDriftSites, {server.id, users});
      if (!rows) {
        log::warn("fpm-pool-drift: list sites failed",
                  {{"server_id", server.id}, {"error", rows.error()}});
        // Drops what earlier servers contributed too, unlike a stop during a pause, which returns
        // the findings so far.
        return {};
      }
      std::map<std::string, Wanted, std::less<>> sites;
      for (int i = 0; i < rows->size(); ++i)
        sites.emplace(rows->get<std::string>(i, 1),
                      Wanted{rows->get<uint64_t>(i, 0), rows->get<int64_t>(i, 2), rows->get<bool>(i, 3)});
      for (size_t i = from; i < to; ++i) {
        const auto& pool = (*pools)[i];
        auto it = sites.find(pool.username);
        // A pool without a matching row is no drift: its user has no site on this server, or the
        // site's php_workers is not above 0 and the statement left it out.
        if (it == sites.end()) continue;
        const Wanted& w = it->second;
        const int64_t want = ExpectedPoolSize(w.workers);
        // Either difference is enough. A site with php_workers 1 wants 2, so a pool of 2 passes;
        // one that differs only in short_open_tag is listed with equal old and new values, say 5
        // and 5, so equal values do not mean that there is nothing to do.
        if (pool.max_children != want ||
            (pool.short_open_tag_known && pool.short_open_tag != w.short_open_tag))
          out.push_back({.site_id = w.id,
                         .linux_username = pool.username,
                         .old_value = pool.max_children,
                         .new_value = want});
      }
    }
  }
  return out;
}

// The routine runs after this function has returned, so it captures the shared pointers and the
// scan settings by value.
std::unique_ptr<worker::Component> PHPPoolDriftTask(std::shared_ptr<db::Executor> db,
                                                    std::shared_ptr<agent::Resolver> resolver,
                                                    FPMPoolScan scan) {
  return std::make_unique<worker::Routine>(
      "PHP worker-pool drift", worker::Schedule::once(),
      [db, resolver, scan](const CallContext& ctx) {
        // Has to come first: it corrects the rows that both the rebuild and the scan read.
        // Scanning before it would compare the pools with worker counts that are about to change.
        auto healed = models::HealPHPWorkersDrift(*db);
        RegenSitePoolsForDrift(ctx, *db, resolver.get(), healed);
        // Runs after the healed pools were rebuilt, so it picks up those whose rebuild failed
        // along with pools that differ for other reasons.
        auto drift = DetectFPMPoolDrift(ctx, *db, resolver.get(), scan);
        if (drift.empty()) return;
        log::info("fpm-pool-drift: detected", {{"count", drift.size()}});
        RegenSitePoolsForDrift(ctx, *db, resolver.get(), drift);
      });
}

}  // namespace zorvik::services
