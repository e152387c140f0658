/*
 * Runs the periodic jobs that watch the servers: reachability, failed units, metrics, disk and
 * mailbox usage, throttled users and spread-out login failures. Each Start function builds a
 * worker, hands its pass to the lifecycle as a routine and returns the worker. A pass typically
 * lists the active servers or a batch of rows, asks the agents, then stores figures or raises
 * events. The monitors keep their last states and cooldown times in plain maps in memory, without
 * a lock, so a pass must not run twice at once on one worker, and a restart forgets them.
 */
#include "services/fleet/fleet_workers.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/domains.h"
#include "models/mail.h"
#include "models/notify.h"
#include "models/servers.h"
#include "models/sites.h"
#include "services/notify/emitter.h"
#include "services/fleet/log_forwarding.h"
#include "services/mail/mail_provisioning.h"
#include "services/notify/notifier.h"
#include "services/provisioning/quota.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using models::Server;

// Whole minutes, rounded down, for the log only: 90 seconds reads "1m" and 30 seconds "0m".
std::string text_of(std::chrono::milliseconds d) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  return std::to_string(m) + "m";
}

Result<std::vector<Server>> active_servers(db::Executor& db) {
  return db::list(db, db::Query<Server>().where_eq(&Server::active, true).order_by(&Server::id, false));
}

// The routine's lambda holds the shared pointer, so the worker lives as long as its loop even if
// the caller drops what the Start function returned. The pass comes as a member pointer so that
// one worker can serve several loops, as the metrics worker does.
template <class Worker>
void start_loop(const Services& s, std::shared_ptr<Worker> w, std::string name,
                worker::Schedule schedule, void (Worker::*pass)(const CallContext&)) {
  s.lifecycle->start(std::make_unique<worker::Routine>(
      std::move(name), schedule, [w, pass](const CallContext& ctx) { ((*w).*pass)(ctx); }));
}

// Sites without a Linux user are left out, since disk usage is asked from the agent by user name.
constexpr db::Sql kSitesOfSubscriptions =
    "SELECT subscription_id, id, linux_username FROM sites "
    "WHERE subscription_id = ANY($1) AND linux_username <> '' ORDER BY id";
constexpr db::Sql kMailboxesOfSubscriptions =
    "SELECT subscription_id, email FROM mailboxes WHERE subscription_id = ANY($1) ORDER BY id";
// Stores a whole batch in one statement. unnest pairs the two arrays by position, so ids and
// figures must have the same length and order.
constexpr db::Sql kStoreDiskUsage =
    "UPDATE subscriptions SET disk_usage_mb = u.mb, updated_at = $3 "
    "FROM unnest($1::bigint[], $2::bigint[]) AS u(id, mb) WHERE subscriptions.id = u.id";
// Pages by id instead of by offset, so rows added or removed during a pass do not shift the next
// page. The limit must not be below kMailboxBatch: the pass takes a page shorter than that for the
// last one.
constexpr db::Sql kMailboxAddresses =
    "SELECT email, domain, id FROM mailboxes WHERE id > $1 ORDER BY id LIMIT 1000";
// A domain without a mail server comes back as 0, which the mailbox pass reads as "use the
// fallback server". If a name occurs twice, the row with the lowest id counts, because the rows
// are taken in order and emplace keeps the first.
constexpr db::Sql kDomainMailServers =
    "SELECT name, COALESCE(mail_server_id, 0) FROM domains WHERE name = ANY($1) ORDER BY id";

}  // namespace

// --- online monitor --------------------------------------------------------------

ServerMonitor::ServerMonitor(std::shared_ptr<const Services> s, ServerMonitorOptions options)
    : svc_(std::move(s)), opt_(options) {}

// Compares each probe with the state remembered from the pass before and acts only on a change.
// Online, failed, failed, online gives one offline alert at the first failure and one log line at
// the return. A server whose agent does not resolve is passed over and keeps its former state.
void ServerMonitor::checkServersOnline(const CallContext& ctx, bool initial) {
  auto servers = active_servers(*svc_->db);
  if (!servers) return log::warn("server monitor: failed to list servers", {{"error", servers.error()}});
  for (const auto& s : *servers) {
    auto agent = svc_->resolver->ForServer(s.id);
    if (!agent) continue;
    auto probe = agent::GetAgentVersion(**agent, ctx.limited(opt_.probe_timeout));
    const bool now_online = probe.has_value();
    auto prev = online_.find(s.id);
    const bool known = prev != online_.end();
    // Read before the new state is stored below, because prev points at the same entry.
    const bool was_online = known && prev->second;
    online_[s.id] = now_online;
    // A server seen for the first time only has its state recorded. One that is already down when
    // the panel starts, or when it is added, therefore raises no alert.
    if (initial || !known) continue;
    if (was_online && !now_online) {
      log::warn("server monitor: server offline",
                {{"server", s.name}, {"id", s.id}, {"error", probe.error()}});
      notifyServerOffline(s);
    } else if (!was_online && now_online) {
      log::info("server monitor: server back online", {{"server", s.name}, {"id", s.id}});
    }
  }
}

// Mails the admin address, if there is a notifier, the "service_down" setting asks for admin mail
// and an address is set. These checks come before the cooldown is touched, so an alert that was
// switched off does not hold back a later one.
void ServerMonitor::notifyServerOffline(const Server& s) {
  if (!svc_->notifier) return;
  auto setting = db::first(*svc_->db, db::Query<models::NotificationSetting>().where_eq(
                                         &models::NotificationSetting::event_key, "service_down"));
  if (!setting || !setting->notify_admin) return;
  const std::string admin = svc_->settings->loadPanelSetting("admin_email");
  if (admin.empty()) return;
  const Time now = svc_->clock.now();
  if (auto it = last_alert_.find(s.id);
      it != last_alert_.end() && now.unix_micros() - it->second.unix_micros() <
                                     std::chrono::microseconds(opt_.alert_cooldown).count())
    return;
  // Noted before the send, so an attempt counts toward the cooldown whatever its outcome. A server
  // that flaps between up and down is thus mailed about at most once per cooldown.
  last_alert_[s.id] = now;
  const Branding b = svc_->notifier->ResolveBranding(0);
  const Variables vars{{"service_name", "Server \"" + s.name + "\" (" + s.agent_url + ")"},
                       {"panel_name", b.panel_name},
                       {"panel_url", b.panel_url},
                       {"panel_logo_html", LogoHTML(b.logo_url, b.panel_url)}};
  if (auto st = svc_->notifier->Send("service_down", "de", vars, {admin}); !st)
    log::error("server monitor: failed to send offline notification",
               {{"server", s.name}, {"error", st.error()}});
}

// Does not use start_loop, because this pass takes an extra argument. The flag sits behind a
// shared pointer so that it outlasts a single run and can be changed from a lambda that is not
// mutable. The first pass starts without delay, to have states to compare with soon.
std::shared_ptr<ServerMonitor> StartServerMonitorWorker(std::shared_ptr<const Services> s,
                                                        ServerMonitorOptions options) {
  auto w = std::make_shared<ServerMonitor>(s, options);
  auto first = std::make_shared<bool>(true);
  s->lifecycle->start(std::make_unique<worker::Routine>(
      "server monitor", worker::Schedule::every(options.period, milliseconds(0)),
      [w, first](const CallContext& ctx) {
        w->checkServersOnline(ctx, *first);
        *first = false;
      }));
  log::info("server monitor worker started", {{"interval", text_of(options.period)}});
  return w;
}

// --- failed units ------------------------------------------------------------------

FailedUnitMonitor::FailedUnitMonitor(std::shared_ptr<const Services> s, FailedUnitOptions options)
    : svc_(std::move(s)), opt_(options) {}

// Asks each active server for its failed units and raises one event per unit, repeated only after
// the cooldown while the unit stays failed. With notifications off the pass ends before any agent
// is asked, and the remembered cooldowns stay untouched.
void FailedUnitMonitor::checkFailedUnits(const CallContext& ctx) {
  if (svc_->settings->notifications_off()) return;
  auto servers = active_servers(*svc_->db);
  if (!servers)
    return log::warn("failed-unit monitor: failed to list servers", {{"error", servers.error()}});
  for (const auto& s : *servers) {
    auto agent = svc_->resolver->ForServer(s.id);
    if (!agent) continue;
    auto units = agent::GetFailedUnits(**agent, ctx.limited(opt_.poll_timeout));
    // A failed poll is a debug matter (the logger writes info and above);
    // the server's cooldowns stay as they are.
    if (!units) continue;
    // The zero byte ends the server id, so that server 1 does not claim the entries of server 12:
    // "1" would be a prefix of both, "1" with the byte is not. It is built by count because a "\0"
    // literal would convert to an empty string.
    const std::string prefix = std::to_string(s.id) + std::string(1, '\0');
    std::set<std::string> failed;
    for (const auto& u : *units) failed.insert(u.unit);
    // A unit that recovered loses its cooldown: its next failure is news.
    std::erase_if(raised_, [&](const auto& kv) {
      // Confined to this server's entries, since the list says nothing about the units of the
      // others.
      return kv.first.starts_with(prefix) && !failed.contains(kv.first.substr(prefix.size()));
    });
    for (const auto& u : *units) {
      const std::string key = prefix + u.unit;
      const Time now = svc_->clock.now();
      if (auto it = raised_.find(key);
          it != raised_.end() && now.unix_micros() - it->second.unix_micros() <
                                     std::chrono::microseconds(opt_.cooldown).count())
        continue;
      // Set inside the loop, so a unit listed twice in one answer is raised once as long as the
      // cooldown is above zero.
      raised_[key] = now;
      log::warn("failed-unit monitor: unit failed", {{"server", s.name}, {"unit", u.unit}});
      RaiseFleetEvent(*svc_, "service_failed", 0,
                      {{"service_name", u.unit + " (" + s.name + ")"},
                       {"unit", u.unit},
                       {"server_name", s.name},
                       {"description", u.description.empty() ? u.unit : u.description},
                       {"message", u.unit + " auf " + s.name + " ist fehlgeschlagen."}});
    }
  }
}

std::shared_ptr<FailedUnitMonitor> StartFailedUnitMonitorWorker(std::shared_ptr<const Services> s,
                                                                FailedUnitOptions options) {
  auto w = std::make_shared<FailedUnitMonitor>(s, options);
  start_loop(*s, w, "failed-unit monitor", worker::Schedule::every(options.period, options.first_delay),
             &FailedUnitMonitor::checkFailedUnits);
  log::info("failed-unit monitor worker started",
            {{"interval", text_of(options.period)},
             {"cooldown", std::to_string(std::chrono::duration_cast<std::chrono::hours>(options.cooldown).count()) + "h"}});
  return w;
}

// --- metrics --------------------------------------------------------------------------

MetricsWorker::MetricsWorker(std::shared_ptr<const Services> s, MetricsOptions options) : svc_(std::move(s)), opt_(options) {}

// Takes one sample per active server, writing it both to the current row of that server and to the
// history. A server that cannot be resolved or asked is skipped, so its current row keeps the
// older figures and their collected_at, and the history has a gap there.
void MetricsWorker::collectAllMetrics(const CallContext& ctx) {
  db::Executor& db = *svc_->db;
  auto servers = active_servers(db);
  if (!servers) return log::warn("metrics worker: failed to list servers", {{"error", servers.error()}});
  for (const auto& s : *servers) {
    auto agent = svc_->resolver->ForServer(s.id);
    if (!agent) {
      log::warn("metrics worker: failed to resolve agent", {{"server", s.name}, {"error", agent.error()}});
      continue;
    }
    auto m = agent::GetSystemMetrics(**agent, ctx.limited(std::chrono::seconds(30)));
    if (!m) {
      log::warn("metrics worker: failed to get metrics", {{"server", s.name}, {"error", m.error()}});
      continue;
    }
    // The root file system, unless a larger disk comes after it.
    const agent::SystemDisk* pick = nullptr;
    // The order of the list matters. "/" with 100 GB followed by "/data" with 500 GB picks
    // "/data"; the other way round picks "/", because the mount point alone is enough to replace
    // an earlier pick.
    for (const auto& d : m->disk)
      if (d.mount_point == "/" || d.total_bytes > (pick ? pick->total_bytes : 0)) pick = &d;
    // Sizes are in decimal gigabytes: 500,000,000,000 bytes are stored as 500. When the agent
    // lists no disk, the disk figures are 0.
    models::ServerMetrics row{.server_id = s.id,
                              .cpu_usage_pct = m->cpu.usage_pct,
                              .memory_usage_pct = m->memory.usage_pct,
                              .disk_usage_pct = pick ? pick->usage_pct : 0,
                              .disk_total_gb = pick ? double(pick->total_bytes) / 1e9 : 0,
                              .disk_free_gb = pick ? double(pick->free_bytes) / 1e9 : 0,
                              .load1 = m->load.load1,
                              .collected_at = svc_->clock.now()};
    if (auto n = db::count(db, db::Query<models::Subscription>().where_eq(
                                   &models::Subscription::server_id, s.id)))
      row.account_count = *n;
    auto existing = db::first(db, db::Query<models::ServerMetrics>().where_eq(
                                      &models::ServerMetrics::server_id, s.id));
    if (!existing) {
      (void)db::insert(db, row);
    } else {
      using M = models::ServerMetrics;
      (void)db::update_id<M>(db, existing->id,
                             {{&M::cpu_usage_pct, row.cpu_usage_pct},
                              {&M::memory_usage_pct, row.memory_usage_pct},
                              {&M::disk_usage_pct, row.disk_usage_pct},
                              {&M::disk_total_gb, row.disk_total_gb},
                              {&M::disk_free_gb, row.disk_free_gb},
                              {&M::account_count, row.account_count},
                              {&M::load1, row.load1},
                              {&M::collected_at, row.collected_at}});
    }
    // Built from the row above, so a history entry and the current figures of one pass share the
    // same values and the same time.
    models::ServerMetricsHistory h{.server_id = s.id,
                                   .cpu_usage_pct = row.cpu_usage_pct,
                                   .memory_usage_pct = row.memory_usage_pct,
                                   .disk_usage_pct = row.disk_usage_pct,
                                   .load1 = row.load1,
                                   .collected_at = row.collected_at};
    (void)db::insert(db, h);
  }
  // Old history is trimmed once per pass, after the loop, even if no server answered. Its result
  // is ignored, as the next pass removes whatever was left.
  const Time cutoff = Time::from_unix_micros(svc_->clock.now().unix_micros() -
                                             std::chrono::microseconds(opt_.history_kept).count());
  (void)db::remove(db, db::Query<models::ServerMetricsHistory>().where("collected_at < $1", {cutoff}));
}

// Walks the active subscriptions by rising id, with "after" carried from one batch to the next. A
// batch shorter than kUsageBatch is the last; if the total is an exact multiple, one more call
// finds nothing and returns 0. When a batch cannot be listed the pass ends without the closing log
// line.
void MetricsWorker::collectDiskUsage(const CallContext& ctx) {
  // A batch of active subscriptions at a time, by id: the statements grow
  // with the batches, memory with one batch; the server rows are kept for
  // the pass.
  const agent::Resolver agents = svc_->resolver->keeping();
  uint64_t after = 0;
  int64_t seen = 0;
  while (!ctx.stopped()) {
    auto n = diskUsageBatch(ctx, agents, after);
    if (!n) return;
    seen += *n;
    if (*n < kUsageBatch) break;
  }
  log::info("disk usage collection completed", {{"subscriptions", seen}});
}

// Measures one batch, stores the figures, then applies the overuse policy. The return value is the
// number of subscriptions listed, not measured, because the caller compares it with kUsageBatch to
// see whether more follow. Only a failed listing gives nullopt.
std::optional<int64_t> MetricsWorker::diskUsageBatch(const CallContext& ctx,
                                                     const agent::Resolver& agents,
                                                     uint64_t& after) {
  db::Executor& db = *svc_->db;
  using models::Package;
  using models::Subscription;
  auto subs = db::list(db, db::Query<Subscription>()
                               .only({&Subscription::id, &Subscription::server_id,
                                      &Subscription::package_id})
                               .where_eq(&Subscription::status, "active")
                               .where("id > $1", {after})
                               .order_by(&Subscription::id)
                               .limit(kUsageBatch));
  if (!subs) {
    log::warn("disk usage worker: failed to list subscriptions", {{"error", subs.error()}});
    return std::nullopt;
  }
  if (subs->empty()) return 0;
  // Moved on before any measuring, so a batch that meets errors later is not taken again in this
  // pass. It relies on the list being sorted by id.
  after = subs->back().id;
  // The sites, mailboxes and packages of the batch in one statement each.
  std::vector<int64_t> ids, package_ids;
  for (const auto& sub : *subs) {
    // Subscriptions without a server still count as listed, but are not measured below, so their
    // sites and mailboxes need no reading.
    if (sub.server_id.value_or(0) != 0) ids.push_back(static_cast<int64_t>(sub.id));
    if (sub.package_id != 0) package_ids.push_back(static_cast<int64_t>(sub.package_id));
  }
  struct SiteUser {
    uint64_t id;
    std::string username;
  };
  std::map<uint64_t, std::vector<SiteUser>> sites_of;
  std::map<uint64_t, std::vector<std::string>> boxes_of;
  std::map<uint64_t, Package> packages;
  // With no subscription on a server nothing will be measured, so the three reads are spared.
  if (!ids.empty()) {
    if (auto rows = db.exec(kSitesOfSubscriptions, {ids}))
      for (int i = 0; i < rows->size(); ++i)
        sites_of[rows->get<uint64_t>(i, 0)].push_back(
            {rows->get<uint64_t>(i, 1), rows->get<std::string>(i, 2)});
    if (auto rows = db.exec(kMailboxesOfSubscriptions, {ids}))
      for (int i = 0; i < rows->size(); ++i)
        boxes_of[rows->get<uint64_t>(i, 0)].push_back(rows->get<std::string>(i, 1));
    if (auto rows = db::list(db, db::Query<Package>().where("id = ANY($1)", {package_ids})))
      for (auto& p : *rows) packages.emplace(p.id, std::move(p));
    else
      log::warn("disk usage worker: failed to read packages", {{"error", rows.error()}});
  }
  // One lookup of a server's agent a batch.
  std::map<uint64_t, Result<std::shared_ptr<agent::Client>>> clients;
  std::vector<int64_t> measured, figures;
  for (const auto& sub : *subs) {
    if (!sub.server_id || *sub.server_id == 0) continue;
    auto known = clients.find(*sub.server_id);
    if (known == clients.end())
      known = clients.emplace(*sub.server_id, agents.ForServer(*sub.server_id)).first;
    const auto& agent = known->second;
    if (!agent) {
      log::warn("disk usage worker: failed to resolve agent",
                {{"subscription_id", sub.id}, {"error", agent.error()}});
      continue;
    }
    // A figure with a part missing would read as freed space and could
    // lift or impose a suspension: such a subscription keeps its figure.
    bool complete = true;
    int64_t bytes = 0;
    // Made once, outside the loop, so all sites of the subscription share the 30 seconds. The
    // mailboxes get a limit of their own further down.
    const CallContext sites_ctx = ctx.limited(std::chrono::seconds(30));
    for (const auto& site : sites_of[sub.id]) {
      auto used = agent::GetDiskUsage(**agent, sites_ctx, site.username);
      if (!used) {
        log::warn("disk usage worker: failed to get disk usage",
                  {{"subscription_id", sub.id}, {"site_id", site.id}, {"username", site.username}});
        complete = false;
        // Goes on with the other sites although the figure is already lost, so that each failing
        // site gets its log line.
        continue;
      }
      bytes += *used;
    }
    // Divided after adding up, so rounding down costs less than 1 MB for all sites together. Three
    // sites of 700 KiB are 2,150,400 bytes and give 2; divided one by one they would give 0.
    int64_t mb = bytes / (1024 * 1024);
    if (const auto& boxes = boxes_of[sub.id]; !boxes.empty()) {
      // The agent takes at most 100 addresses a request; the requests of
      // one subscription share the one 30 s limit.
      const CallContext boxes_ctx = ctx.limited(std::chrono::seconds(30));
      bool boxes_ok = true;
      // The end of each slice is capped at the list's end: with 250 addresses and 100 per request,
      // the slices start at 0, 100 and 200 and the last holds 50.
      for (size_t i = 0; i < boxes.size() && boxes_ok; i += agent::kMailboxUsageBatch) {
        std::vector<std::string> emails(
            boxes.begin() + i, boxes.begin() + std::min(boxes.size(), i + agent::kMailboxUsageBatch));
        auto usage = agent::GetMailboxUsage(**agent, boxes_ctx, emails);
        if (!usage) {
          log::warn("disk usage worker: failed to get mailbox usage",
                    {{"subscription_id", sub.id}, {"error", usage.error()}});
          // Drops the figure and also ends the loop, since further answers could no longer
          // complete it.
          complete = boxes_ok = false;
        } else {
          for (const auto& u : *usage) mb += u.used_mb;
        }
      }
    }
    if (!complete) continue;
    // The two vectors grow together; the store statement and the loop over the results both depend
    // on equal positions.
    measured.push_back(static_cast<int64_t>(sub.id));
    figures.push_back(mb);
  }
  if (measured.empty()) return static_cast<int64_t>(subs->size());
  // If storing fails, the batch ends before the overuse check, so no subscription is suspended for
  // a figure that was not saved. The full count is still returned and the pass goes on with the
  // next batch.
  if (auto st = db.exec(kStoreDiskUsage, {measured, figures, Time::now()}); !st) {
    log::warn("disk usage worker: failed to update disk usage",
              {{"subscriptions", int64_t(measured.size())}, {"error", st.error()}});
    return static_cast<int64_t>(subs->size());
  }
  std::map<uint64_t, uint64_t> package_of;
  for (const auto& sub : *subs) package_of[sub.id] = sub.package_id;
  QuotaChecker quota(db);
  for (size_t i = 0; i < measured.size(); ++i) {
    const auto id = static_cast<uint64_t>(measured[i]);
    auto pkg = packages.find(package_of[id]);
    // Decided with the package and the fresh figure already in memory. A subscription without a
    // package, or whose package could not be read, is not in the map and is never suspended here.
    if (pkg == packages.end() || !OveruseCheck(id, pkg->second, figures[i])) continue;
    // Only a subscription to suspend is read whole, and read again: it may
    // have been suspended since the batch was listed.
    auto loaded = LoadSubscriptionWithPackage(db, id);
    // Stays a success when the subscription has lost its package or is already suspended, so those
    // cases pass without a log line.
    Status st = loaded ? Status{} : fail(loaded.error().wrap("load subscription"));
    if (loaded && loaded->package && loaded->subscription.status != "suspended")
      st = quota.SuspendForOveruse(*loaded, svc_->resolver.get(), ctx);
    if (!st)
      log::warn("disk usage worker: overuse policy error",
                {{"subscription_id", id}, {"error", st.error()}});
  }
  return static_cast<int64_t>(subs->size());
}

// Refreshes the stored usage of every mailbox, batch by batch. Each address is assigned to a
// server through its domain, the addresses are grouped by server, and each group goes to that
// server's agent in turn.
void MetricsWorker::collectMailboxUsage(const CallContext& ctx) {
  db::Executor& db = *svc_->db;
  // Unset means not looked up yet, 0 means looked up and none found. The lookup thus runs at most
  // once per pass, and only when there are mailboxes.
  std::optional<uint64_t> fallback;
  std::map<uint64_t, std::shared_ptr<agent::Client>> clients;
  int64_t seen = 0, updated = 0;
  // A batch of mailboxes at a time, by id: memory holds one batch and the
  // clients of the servers met so far.
  for (uint64_t after = 0; !ctx.stopped();) {
    auto boxes = db.exec(kMailboxAddresses, {int64_t(after)});
    if (!boxes)
      return log::warn("mailbox usage worker: failed to list mailboxes", {{"error", boxes.error()}});
    if (boxes->empty()) break;
    // The id is the third column; the rows come sorted by it, so the last row gives the start of
    // the next page.
    after = boxes->get<uint64_t>(boxes->size() - 1, 2);
    seen += boxes->size();
    if (!fallback) {
      fallback = 0;
      if (auto rows = db.exec("SELECT id FROM servers WHERE active = $1 AND (roles LIKE $2 OR roles LIKE $3) "
                              "ORDER BY id LIMIT 1",
                              {true, "%mail_gateway%", "%standalone%"});
          rows && !rows->empty())
        fallback = rows->get<uint64_t>(0, 0);
    }
    // Every domain of the batch read once, all in one statement: thousands
    // of mailboxes share a few hundred domains.
    std::set<std::string> names;
    for (int i = 0; i < boxes->size(); ++i) names.insert(boxes->get<std::string>(i, 1));
    std::map<std::string, uint64_t, std::less<>> domain_server;
    if (auto rows = db.exec(kDomainMailServers, {std::vector<std::string>(names.begin(), names.end())}))
      for (int i = 0; i < rows->size(); ++i)
        domain_server.emplace(rows->get<std::string>(i, 0), rows->get<uint64_t>(i, 1));
    std::map<uint64_t, std::vector<std::string>> groups;
    for (int i = 0; i < boxes->size(); ++i) {
      // A domain with mail server 7 gives 7. A domain with 0, or one missing from the table, gives
      // the fallback; if that is 0 as well, the mailbox is left out of this pass.
      auto known = domain_server.find(boxes->text(i, 1));
      const uint64_t server =
          known != domain_server.end() && known->second != 0 ? known->second : *fallback;
      if (server == 0) continue;
      if (!clients.contains(server)) {
        auto c = svc_->resolver->ForServer(server);
        if (!c) continue;
        clients[server] = *c;
      }
      // Reached only once a client is stored for the server, so the lookup in the loop below finds
      // an entry for every group.
      groups[server].push_back(boxes->get<std::string>(i, 0));
    }
    for (const auto& [server, emails] : groups)
      updated += RefreshMailboxUsage(db, *clients[server], ctx, emails,
                                     "mailbox usage worker: agent request failed");
    if (boxes->size() < kMailboxBatch) break;
  }
  if (seen == 0) return;
  log::info("mailbox usage collection completed", {{"mailboxes", seen}, {"updated", updated}});
}

// Three loops with their own periods and first delays share one worker. That works without a lock
// because the passes keep their working data in local variables and use only the services and
// options from the object; a member that a pass changes would need guarding.
std::shared_ptr<MetricsWorker> StartMetricsWorker(std::shared_ptr<const Services> s, MetricsOptions o) {
  auto w = std::make_shared<MetricsWorker>(s, o);
  start_loop(*s, w, "metrics worker", worker::Schedule::every(o.metrics_period, o.metrics_delay),
             &MetricsWorker::collectAllMetrics);
  log::info("metrics worker started", {{"interval", text_of(o.metrics_period)}});
  start_loop(*s, w, "disk usage worker", worker::Schedule::every(o.disk_period, o.disk_delay),
             &MetricsWorker::collectDiskUsage);
  log::info("disk usage worker started", {{"interval", text_of(o.disk_period)}});
  start_loop(*s, w, "mailbox usage worker", worker::Schedule::every(o.mailbox_period, o.mailbox_delay),
             &MetricsWorker::collectMailboxUsage);
  log::info("mailbox usage worker started", {{"interval", text_of(o.mailbox_period)}});
  return w;
}

// --- resource throttling -----------------------------------------------------------------

ThrottleWatcher::ThrottleWatcher(std::shared_ptr<const Services> s, ThrottleOptions options) : svc_(std::move(s)), opt_(options) {}

// True for a user never alerted about, and again from the moment the full cooldown has passed.
bool ThrottleWatcher::throttleCooldownElapsed(const std::string& user) const {
  auto it = last_alert_.find(user);
  if (it == last_alert_.end()) return true;
  return svc_->clock.now().unix_micros() - it->second.unix_micros() >=
         std::chrono::microseconds(opt_.cooldown).count();
}

// Looks for users held at their CPU or memory limit over several passes and tells the customer who
// owns the site. A server that gives no answer leaves the samples and strikes of its users as they
// were.
void ThrottleWatcher::checkResourceThrottling(const CallContext& ctx) {
  if (!svc_->resolver) return;
  auto servers = active_servers(*svc_->db);
  if (!servers) return;
  for (const auto& s : *servers) {
    auto agent = svc_->resolver->ForServer(s.id);
    if (!agent) continue;
    auto slices = agent::ListAllSliceMetrics(**agent, ctx.limited(opt_.call_timeout));
    if (!slices) continue;
    for (const auto& e : *slices) {
      auto sample = cpu_sample_.find(e.username);
      // The agent reports a running total, so throttling is judged by its growth since the last
      // sample, from 1,000,000 microseconds up. From 5,000,000 to 5,900,000 does not count, from
      // there to 7,000,000 does. The first sample of a user has nothing to compare with and is
      // only stored.
      const bool cpu = sample != cpu_sample_.end() && e.cpu_throttled_usec - sample->second >= 1'000'000;
      cpu_sample_[e.username] = e.cpu_throttled_usec;
      const bool mem = e.memory_throttled;
      if (!cpu && !mem) {
        // A single pass without throttling starts the count over, so only an unbroken run reaches
        // three strikes.
        strikes_.erase(e.username);
        continue;
      }
      const int strikes = ++strikes_[e.username];
      // Strikes are not reset by an alert: a user who stays throttled is alerted about again on
      // the first pass after the cooldown, without three new strikes.
      if (strikes < 3 || !throttleCooldownElapsed(e.username)) continue;
      auto site = db::first(*svc_->db, db::Query<models::Site>()
                                          .where_eq(&models::Site::linux_username, e.username)
                                          .where_eq(&models::Site::server_id, s.id));
      // Without a site or a customer there is nobody to tell. No alert time is set, so the next
      // throttled pass looks again.
      if (!site || site->customer_id == 0) continue;
      const std::string kind = cpu && mem ? "CPU + RAM" : cpu ? "CPU" : "RAM";
      RaiseFleetEvent(*svc_, "resource_throttled", site->customer_id,
                      {{"link", "/system"},
                       {"username", e.username},
                       {"throttle_kind", kind},
                       {"message", "Ressourcen-Drosselung (" + kind + ")"}});
      last_alert_[e.username] = svc_->clock.now();
      log::info("resource throttle: alerted",
                {{"user", e.username}, {"server_id", s.id}, {"kind", kind}});
    }
  }
}

std::shared_ptr<ThrottleWatcher> StartResourceThrottleWorker(std::shared_ptr<const Services> s, ThrottleOptions o) {
  auto w = std::make_shared<ThrottleWatcher>(s, o);
  start_loop(*s, w, "resource throttle worker", worker::Schedule::every(o.period, o.first_delay),
             &ThrottleWatcher::checkResourceThrottling);
  log::info("resource throttle worker started", {{"interval", text_of(o.period)}});
  return w;
}

// --- login anomalies --------------------------------------------------------------------

std::vector<accountAttack> distributedAttackAccounts(db::Executor& db, int64_t threshold,
                                                     Time window_start) {
  std::vector<accountAttack> out;
  // An account qualifies with enough failed, settled attempts in the window and at least two
  // different addresses. With a threshold of 15, 15 failures from 2 addresses are listed, while 40
  // from a single address are not.
  auto rows = db.exec(
      "SELECT email, count(*), count(DISTINCT ip) FROM login_attempts "
      "WHERE success = $1 AND NOT pending AND email <> $2 AND created_at > $3 GROUP BY email "
      "HAVING count(*) >= $4 AND count(DISTINCT ip) >= $5 ORDER BY email",
      {false, std::string(), window_start, threshold, int64_t{2}});
  // A failed read looks like a quiet window: the list is empty and the pass raises nothing.
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i)
    out.push_back({std::string(rows->text(i, 0)), rows->get<int64_t>(i, 1), rows->get<int64_t>(i, 2)});
  return out;
}

int64_t loginAnomalyThreshold(Settings& settings) {
  // The setting is never taken below 3: a value of 1 gives 3, a value of 20 stays 20, and 15
  // applies by default.
  return std::max<int64_t>(settings.panelSettingInt("login_anomaly_account_threshold", 15), 3);
}

LoginAnomalyWorker::LoginAnomalyWorker(std::shared_ptr<const Services> s, LoginAnomalyOptions options)
    : svc_(std::move(s)), opt_(options) {}

void LoginAnomalyWorker::checkLoginAnomalies(const CallContext&) {
  if (!svc_->settings->panelSettingBoolDefault("login_anomaly_enabled", true)) return;
  const int64_t threshold = loginAnomalyThreshold(*svc_->settings);
  const Time now = svc_->clock.now();
  const Time since =
      Time::from_unix_micros(now.unix_micros() - std::chrono::microseconds(opt_.window).count());
  for (const auto& a : distributedAttackAccounts(*svc_->db, threshold, since)) {
    // The same attempts stay inside the window over several passes and would be found each time;
    // the cooldown per address keeps them from raising an event on every pass.
    if (auto it = alerted_.find(a.email);
        it != alerted_.end() &&
        now.unix_micros() - it->second.unix_micros() < std::chrono::microseconds(opt_.cooldown).count())
      continue;
    alerted_[a.email] = now;
    // The ip_address field carries a summary here, as there is no single address to name: "4
    // distinct IPs / 22 attempts (distributed)".
    RaiseFleetEvent(*svc_, "failed_logins", 0,
                    {{"email", a.email},
                     {"ip_address", std::to_string(a.distinct_ips) + " distinct IPs / " +
                                        std::to_string(a.attempts) + " attempts (distributed)"}});
    log::warn("distributed login attack detected",
              {{"email", a.email}, {"attempts", a.attempts}, {"distinct_ips", a.distinct_ips}});
  }
}

// The window is logged beside the interval because it alone decides how far back a pass counts;
// with a window longer than the interval, one attempt is counted by more than one pass.
std::shared_ptr<LoginAnomalyWorker> StartLoginAnomalyWorker(std::shared_ptr<const Services> s, LoginAnomalyOptions o) {
  auto w = std::make_shared<LoginAnomalyWorker>(s, o);
  const auto w_min = std::chrono::duration_cast<std::chrono::minutes>(o.window);
  const std::string window =
      std::to_string(w_min.count()) + "m" + std::to_string((o.window - w_min).count()) + "s";
  log::info("login anomaly worker started", {{"interval", text_of(o.period)}, {"window", window}});
  start_loop(*s, w, "login anomaly worker", worker::Schedule::every(o.period, o.first_delay),
             &LoginAnomalyWorker::checkLoginAnomalies);
  return w;
}

}  // namespace zorvik::services
