/*
 * Keeps the log forwarding settings in one database row, id 1, and sends them to the agents of the
 * active servers. A push takes a config from its caller and reports a result per server, while the
 * reconcile task reads the stored row itself and only logs. Both convert the row through the same
 * function and visit the servers one after another.
 */
#include "services/fleet/log_forwarding.h"

#include <chrono>

#include "agent/resolver.h"
#include "db/record.h"
#include "log/log.h"
#include "models/active_servers.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

// Applied to each server's call separately, so three agents that hang can hold a pass for about
// 270 seconds.
constexpr auto kPushDeadline = std::chrono::seconds(90);

}  // namespace

std::span<const json::Field> zorvik_json_fields(const ServerForwardingResult*) {
  // Static, because the returned span points into it. An empty error is left out of the JSON.
  static constexpr json::Field f[] = {{"error", "", json::kOmitEmpty}};
  return f;
}

// A new source flag must be copied here too, or neither push nor reconcile passes it on.
agent::LogForwardingSettings LogForwardingSettingsOf(const models::LogForwardingConfig& lf) {
  return {.enabled = lf.enabled,
          .host = lf.host,
          .port = lf.port,
          .ca_cert = lf.ca_cert,
          .permitted_peer = lf.permitted_peer,
          .src_auth = lf.src_auth,
          .src_nginx = lf.src_nginx,
          .src_mail = lf.src_mail,
          .src_fail2ban = lf.src_fail2ban,
          .src_panel_audit = lf.src_panel_audit,
          .src_journal = lf.src_journal};
}

models::LogForwardingConfig loadLogForwarding(db::Executor& db) {
  if (auto row = db::find<models::LogForwardingConfig>(db, uint64_t{1})) return *row;
  models::LogForwardingConfig def{.id = 1,
                                  .port = kDefaultLogForwardingPort,
                                  .src_auth = true,
                                  .src_nginx = true,
                                  .src_mail = true,
                                  .src_fail2ban = true,
                                  .src_panel_audit = true,
                                  .src_journal = true};
  (void)db::insert(db, def);
  // The insert's result is ignored, so the caller gets these defaults even if storing them failed.
  return def;
}

std::vector<ServerForwardingResult> pushLogForwarding(const CallContext& ctx, db::Executor& db,
                                                      const agent::Resolver& resolver,
                                                      const models::LogForwardingConfig& config) {
  const auto wanted = LogForwardingSettingsOf(config);
  std::vector<ServerForwardingResult> out;
  for (const auto& s : models::ActiveServers(db)) {
    ServerForwardingResult r{.server_id = s.id, .name = s.name};
    // A failure is recorded in this server's entry and the loop goes on, so out has one entry per
    // active server.
    if (auto agent = resolver.ForServer(s.id); !agent) {
      r.error = "agent nicht erreichbar";
    } else if (auto applied = agent::ConfigureLogForwarding(**agent, ctx.limited(kPushDeadline), wanted);
               !applied) {
      r.error = applied.error().message();
    } else {
      r.ok = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

void ReconcileLogForwarding(const CallContext& ctx, db::Executor* db,
                            const agent::Resolver* resolver) {
  if (!db || !resolver) return;
  auto lf = db::find<models::LogForwardingConfig>(*db, uint64_t{1});
  // A missing row is not created here, and a disabled config is not sent; pushLogForwarding has no
  // such check and does send enabled = false.
  if (!lf || !lf->enabled) return;
  const auto wanted = LogForwardingSettingsOf(*lf);
  for (const auto& s : models::ActiveServers(*db)) {
    auto agent = resolver->ForServer(s.id);
    if (!agent) continue;
    if (auto r = agent::ConfigureLogForwarding(**agent, ctx.limited(kPushDeadline), wanted); !r)
      log::warn("log-forwarding reconcile failed", {{"server", s.name}, {"error", r.error()}});
    else
      log::info("log-forwarding reconciled", {{"server", s.name}});
  }
}

std::unique_ptr<worker::Component> LogForwardingReconcileTask(
    std::shared_ptr<db::Executor> db, std::shared_ptr<agent::Resolver> resolver) {
  // The lambda holds both shared_ptrs by value, keeping them alive as long as the routine.
  return std::make_unique<worker::Routine>(
      "log-forwarding reconcile", worker::Schedule::once(),
      [db, resolver](const CallContext& ctx) { ReconcileLogForwarding(ctx, db.get(), resolver.get()); });
}

}  // namespace zorvik::services
