// The server list, registration, re-pinning and removal, and the job that
// configures a newly registered server's agent.

#include <map>

#include "agent/client.h"
#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "crypto/stored_token.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "services/fleet/log_forwarding.h"
#include "models/servers.h"
#include "services/services.h"
#include "services/settings/settings.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {
constexpr Answer kNoAgentUrl{400, "no agent_url",
                             "Server hat keine Agent-URL — Re-Pin nicht möglich"};
// The panel's own server is the row with id 1; DeleteServer refuses it before it asks the
// database.
constexpr Answer kCannotDeletePanelServer{400, "cannot_delete_panel_server",
                                          "Der Panel-Server kann nicht entfernt werden"};
}  // namespace

using models::Server;

namespace {

// Body of a registration. The first four fields are marked as required below; the others may stay
// empty, and CreateServer then uses standalone, nginx, /phpmyadmin and /webmail. panel_url has no
// default and is stored as sent.
struct serverCreateRequest {
  std::string name;
  std::string hostname;
  std::string agent_url;
  std::string agent_token;
  std::string webserver;
  std::string roles;
  int64_t max_accounts = 0;
  std::string panel_url;
  std::string phpmyadmin_path;
  std::string roundcube_path;
};
BOOST_DESCRIBE_STRUCT(serverCreateRequest, (),
                      (name, hostname, agent_url, agent_token, webserver, roles, max_accounts,
                       panel_url, phpmyadmin_path, roundcube_path))
constexpr json::Field kServerCreateFields[] = {{"name", "", json::kRequired},
                                               {"hostname", "", json::kRequired},
                                               {"agent_url", "", json::kRequired},
                                               {"agent_token", "", json::kRequired}};
// The unnamed pointer only selects the overload for this type and is never read. The span points
// into an array with static storage, so it stays valid.
constexpr std::span<const json::Field> zorvik_json_fields(const serverCreateRequest*) {
  return kServerCreateFields;
}

constexpr std::string_view kBadRequest = "Ungültige Anfrage";
constexpr Answer kGatewayExists{409, "mail_gateway_exists",
                                "Die Rolle Mail Gateway ist bereits einem anderen Server zugewiesen"};
constexpr Answer kServerNotFound{404, "not found", "Server nicht gefunden"};
constexpr std::chrono::seconds kVersionBudget{3};

std::string or_default(std::string v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

// Equal old and new values mean that the agent showed the same fingerprint as before.
struct RepinResult {
  uint64_t server_id = 0;
  std::string old_fingerprint;
  std::string new_fingerprint;
};
BOOST_DESCRIBE_STRUCT(RepinResult, (), (server_id, old_fingerprint, new_fingerprint))

}  // namespace

// Copies plain columns only. Version, reachability, metrics and certificate flags keep their
// defaults until ListServers fills them. Token, token hash, certificates and keys are left out, so
// answers built from this item do not carry them. An empty webserver is shown as nginx.
serverItem recordItem(const Server& s) {
  return serverItem{.id = s.id,
                    .name = s.name,
                    .hostname = s.hostname,
                    .agent_url = s.agent_url,
                    .webserver = or_default(s.webserver, "nginx"),
                    .roles = s.roles,
                    .max_accounts = s.max_accounts,
                    .panel_url = s.panel_url,
                    .phpmyadmin_path = s.phpmyadmin_path,
                    .roundcube_path = s.roundcube_path,
                    .active = s.active};
}

// True if the given roles include the mail gateway, by name or as plain standalone, and another
// active server has it too. Roles with neither return false without a query. Example: registering
// a standalone server while an active standalone one exists gives true. UpdateServer passes its
// own id so that a server does not clash with itself; CreateServer passes 0, as its row does not
// exist yet.
Result<bool> mailGatewayConflict(db::Executor& db, std::string_view roles, uint64_t exclude_id) {
  if (roles.find("mail_gateway") == std::string_view::npos && roles != "standalone") return false;
  auto rows = db.exec(
      "SELECT count(*) FROM servers WHERE active = $1 AND id <> $2 "
      "AND (roles LIKE $3 OR roles = $4)",
      {true, exclude_id, "%mail_gateway%", "standalone"});
  if (!rows) return fail(rows.error());
  return rows->get<int64_t>(0, 0) > 0;
}

// Two steps that do not depend on each other: if the roles fail, that is logged and the update
// mode is still sent. The caller supplies the log texts, so a line tells which flow it came from.
// Nothing is returned; the log is the only trace of a failure.
void applyRolesAndUpdates(const agent::Client& agent, const CallContext& ctx, const Server& s,
                          services::Settings& settings, const AgentSetupLog& texts) {
  auto applied = agent::ApplyRoles(
      agent, ctx, {.roles = s.roles, .webserver = s.webserver, .mail_hostname = s.mail_hostname});
  if (!applied)
    log::warn(texts.roles_failed, {{"server_id", s.id}, {"error", applied.error()}});
  else
    log::info(texts.roles_done, {{"server_id", s.id}, {"result", json::encode(*applied)}});
  // The first test asks whether the setting could be read, the second whether it is set at all. If
  // not, the agent's update mode is left as it is. "auto" switches automatic updates on, any other
  // value switches them off.
  if (auto mode = settings.read("update_mode"); mode && *mode)
    if (auto st = agent::ConfigureAutoUpdates(agent, ctx, **mode == "auto"); !st)
      log::warn(texts.updates_failed, {{"server_id", s.id}, {"error", st.error()}});
}

SettingsHandler::SettingsHandler(const services::Services& s, SettingsHandlerOptions options)
    : db_(s.db),
      resolver_(s.resolver),
      settings_(s.settings),
      lifecycle_(s.lifecycle),
      opt_(std::move(options)) {}

// Only a failed read of the servers themselves ends in an error. Missing metrics, counts or agent
// answers leave their fields at the defaults, so one silent agent does not cost the whole list.
// This is not a pure read: it may store a first fingerprint.
void SettingsHandler::ListServers(http::Context& c) {
  auto servers = found(c, db::list(*db_, db::Query<Server>().order_by(&Server::id)),
                       {.log = "failed to list servers",
                        .internal = {500, "internal server error",
                                     "Serverliste konnte nicht geladen werden"}});
  if (!servers) return;

  // Loaded once and keyed by server id, so the loop below looks the sample up in memory and needs
  // no query per server.
  std::map<uint64_t, models::ServerMetrics> metrics;
  if (auto rows = db::list<models::ServerMetrics>(*db_))
    for (auto& m : *rows) metrics.emplace(m.server_id, std::move(m));
  std::map<uint64_t, int64_t> sites;
  if (auto rows = db_->exec("SELECT server_id, count(*) FROM sites GROUP BY server_id"))
    for (int i = 0; i < rows->size(); ++i) sites[rows->get<uint64_t>(i, 0)] = rows->get<int64_t>(i, 1);

  // One budget for every version query, so slow agents cost 3 s in all.
  const CallContext ctx = c.call_context().limited(kVersionBudget);
  // The default client's version is the yardstick for update_available. If it cannot be read the
  // text stays empty and no server is marked.
  std::string reference;
  if (resolver_)
    if (auto client = resolver_->DefaultClient())
      if (auto v = agent::GetAgentVersion(*client, ctx)) reference = std::move(*v);

  std::vector<serverItem> items;
  items.reserve(servers->size());
  for (Server& s : *servers) {
    // Only a row with a URL and no pin gets here, so an existing pin is never replaced by listing;
    // that takes RepinAgentTLS or UpdateServer. The pin is stored first, then the cached client is
    // dropped and the row in hand is patched, because ClientFor below takes the fingerprint from
    // that row.
    if (resolver_ && !s.agent_url.empty() && s.agent_tls_fingerprint.empty()) {
      auto fp = agent::FetchFingerprint(s.agent_url);
      if (fp && !fp->empty() &&
          db::update_id<Server>(*db_, s.id, {{&Server::agent_tls_fingerprint, *fp}})) {
        resolver_->InvalidateServer(s.id);
        s.agent_tls_fingerprint = *fp;
        log::info("pinned agent TLS fingerprint on first sight (TOFU)", {{"server_id", s.id}});
      }
    }
    serverItem item = recordItem(s);
    item.mail_hostname = s.mail_hostname;
    item.panel_ssl_mode = s.panel_ssl_mode;
    item.mail_ssl_mode = s.mail_ssl_mode;
    item.has_panel_cert = !s.panel_ssl_cert.empty();
    item.has_mail_cert = !s.mail_ssl_cert.empty();
    // The row in hand rather than ForServer, which would read it again.
    if (resolver_ && s.active) {
      auto client = resolver_->ClientFor(s.id, s.agent_url, s.agent_token, s.agent_tls_fingerprint);
      if (auto v = agent::GetAgentVersion(*client, ctx)) item.agent_version = std::move(*v);
    }
    // Reachable means that the version query was answered. Inactive servers are not asked and so
    // show as not reachable.
    item.reachable = !item.agent_version.empty();
    // Any difference counts, not just an older version: with reference 2.4.0, both 2.3.9 and 2.5.0
    // are marked. An unknown version on either side marks nothing.
    item.update_available =
        !reference.empty() && !item.agent_version.empty() && reference != item.agent_version;
    if (auto m = metrics.find(s.id); m != metrics.end()) {
      item.cpu_usage_pct = m->second.cpu_usage_pct;
      item.memory_usage_pct = m->second.memory_usage_pct;
      item.disk_usage_pct = m->second.disk_usage_pct;
      item.disk_total_gb = m->second.disk_total_gb;
      item.disk_free_gb = m->second.disk_free_gb;
    }
    if (auto n = sites.find(s.id); n != sites.end()) item.account_count = n->second;
    items.push_back(std::move(item));
  }
  c.ok(items);
}

// Checks, sealing and the fingerprint fetch come before the insert, so a refusal leaves no row
// behind. The agent is set up only afterwards, since that job needs the new row and its id.
void SettingsHandler::CreateServer(http::Context& c) {
  serverCreateRequest in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  // The table refuses it; the caller hears why.
  if (in.max_accounts < 0)
    return answer(c, {400, "invalid max_accounts", "max_accounts darf nicht negativ sein"});
  const OnError on_fail{.log = "failed to create server",
                        .internal = {500, "internal server error", "Server konnte nicht angelegt werden"}};
  // The default is filled in before the conflict check, so a request without roles is checked as
  // the standalone server it will become.
  const std::string roles = or_default(in.roles, "standalone");
  auto conflict = found(c, mailGatewayConflict(*db_, roles, 0), on_fail);
  if (!conflict) return;
  if (*conflict) return answer(c, kGatewayExists);

  auto token = found(c, crypto::SealToken(opt_.secret_key, in.agent_token), on_fail);
  if (!token) return;
  Server s{.name = in.name,
           .hostname = in.hostname,
           .agent_url = in.agent_url,
           .agent_token = std::move(token->sealed),
           .agent_token_hash = std::move(token->lookup),
           .panel_url = in.panel_url,
           .phpmyadmin_path = or_default(in.phpmyadmin_path, "/phpmyadmin"),
           .roundcube_path = or_default(in.roundcube_path, "/webmail"),
           .webserver = or_default(in.webserver, "nginx"),
           .roles = roles,
           .max_accounts = in.max_accounts,
           .active = true};

  // A server may be registered while its agent is down: the failure is logged and the row is
  // stored without a pin. ListServers then tries to pin it on a later call.
  auto fp = agent::FetchFingerprint(in.agent_url);
  if (!fp) {
    log::warn("could not fetch agent TLS fingerprint (TOFU); continuing without pinning",
              {{"error", fp.error()}});
  } else if (!fp->empty()) {
    s.agent_tls_fingerprint = *fp;
    log::info("agent TLS fingerprint fetched via TOFU",
              {{"server", in.agent_url}, {"fingerprint", *fp}});
  }

  // From here on s.id is used for the log, the job and the answer, so the insert has to come
  // before all of them.
  if (!done(c, db::insert(*db_, s), on_fail)) return;
  log::info("server created", {{"server_id", s.id}, {"name", s.name}, {"roles", s.roles}});
  if (!in.agent_url.empty() && !in.agent_token.empty() && resolver_) startPostCreate(s);
  c.created(recordItem(s), "Server angelegt");
}

// Starts a job that applies roles, update mode and log forwarding, in that order. An agent that
// cannot be resolved ends the job at once; failed roles or a failed update mode do not keep log
// forwarding from being tried. The server stays registered whatever happens here.
void SettingsHandler::startPostCreate(const Server& created) {
  // Copies the row, because the caller's Server object ends with the request.
  auto work = [db = db_, resolver = resolver_, settings = settings_,
               s = created](const CallContext& ctx) {
    // Clears anything cached under this id first, so that the client is built from the row just
    // inserted.
    resolver->InvalidateServer(s.id);
    auto client = serverAgent(*resolver, s.id);
    if (!client) {
      log::warn("failed to resolve agent for apply-roles on create",
                {{"server_id", s.id}, {"error", client.error()}});
      return;
    }
    const agent::Client& agent = **client;
    applyRolesAndUpdates(agent, ctx, s, *settings,
                         {.roles_failed = "apply-roles on create failed",
                          .roles_done = "apply-roles on create completed",
                          .updates_failed = "failed to configure auto-updates on new server"});

    // The configuration sits in one row with the fixed key 1 and applies to new servers as well.
    // If it cannot be read or is switched off, the job ends here without a log line.
    auto lf = db::find<models::LogForwardingConfig>(*db, uint64_t{1});
    if (!lf || !lf->enabled) return;
    const agent::LogForwardingSettings wanted = services::LogForwardingSettingsOf(*lf);
    if (auto r = agent::ConfigureLogForwarding(agent, ctx, wanted); !r) {
      log::warn("failed to configure log-forwarding on new server",
                {{"server_id", s.id}, {"error", r.error()}});
      return;
    }
    log::info("log-forwarding applied on new server", {{"server_id", s.id}});
  };
  if (auto st = lifecycle_->run_job("server post-create " + std::to_string(created.id), work); !st)
    log::warn("post-create task not started", {{"server_id", created.id}, {"error", st.error()}});
}

// Takes the fingerprint the agent shows now and stores it over the old one, without comparing the
// two. It is the way to accept a new agent certificate without changing URL or token.
void SettingsHandler::RepinAgentTLS(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  auto s = found(c, db::find<Server>(*db_, *id),
                 {.log = "repin: failed to load server",
                  .not_found = kServerNotFound,
                  .any_failure_not_found = true},
                 {{"server_id", *id}});
  if (!s) return;
  if (s->agent_url.empty()) return answer(c, kNoAgentUrl);
  // If the agent does not answer, the caller gets 502 and the old pin stays in place.
  auto fp = agent::FetchFingerprint(s->agent_url);
  if (!fp)
    return answer_error(
        c, fp.error(),
        {.log = "repin: TOFU fetch failed",
         .internal = {502, shown(fp.error()), "Agent nicht erreichbar oder TLS-Fehler"}},
        {{"server_id", *id}, {"agent_url", s->agent_url}});
  if (auto st = db::update_id<Server>(*db_, *id, {{&Server::agent_tls_fingerprint, *fp}}); !st)
    return answer_error(
        c, st.error(),
        {.log = "repin: failed to store the fingerprint",
         .internal = {500, shown(st.error()), "Konnte Fingerprint nicht speichern"}},
        {{"server_id", *id}});
  // After the store, so that the next client is built with the new pin.
  resolver_->InvalidateServer(*id);
  log::info("agent TLS fingerprint re-pinned",
            {{"server_id", *id}, {"old", s->agent_tls_fingerprint}, {"new", *fp}});
  // s was loaded before the write and still holds the old fingerprint.
  c.respond(200, RepinResult{*id, s->agent_tls_fingerprint, *fp}, "TLS-Fingerprint erneuert");
}

// Refuses the panel server and servers that subscriptions still use, then removes the rest. The
// agent is not contacted; only rows and the cached client go.
void SettingsHandler::DeleteServer(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  if (*id == 1) return answer(c, kCannotDeletePanelServer);
  int64_t subscriptions = 0;
  // A subscription counts if it uses the server for the web or for mail, and only once if it does
  // both.
  if (auto n = db::count(*db_, db::Query<models::Subscription>().where(
                                   "server_id = $1 OR mail_server_id = $1", {*id})))
    subscriptions = *n;
  if (subscriptions > 0)
    return answer(c, {409, "server_has_subscriptions",
                      "Server hat noch " + std::to_string(subscriptions) +
                          " Abonnement(s) — bitte zuerst verschieben"});
  // The server's addresses go before the server, so no address row is left naming a missing
  // server. One transaction ties the two removals together.
  auto st = db_->transaction([&](db::Tx& tx) -> Status {
    if (auto r = db::remove(tx, db::Query<models::IPAddress>().where_eq(&models::IPAddress::server_id, *id)); !r)
      return fail(r.error());
    if (auto r = db::remove_id<Server>(tx, *id); !r) return fail(r.error());
    return {};
  });
  if (!done(c, st,
            {.log = "failed to delete server",
             .internal = {500, "internal server error", "Server konnte nicht gelöscht werden"}},
            {{"server_id", *id}}))
    return;
  // Dropped only once the removal has succeeded; after a failed one the server still exists and
  // its client stays usable.
  if (resolver_) resolver_->InvalidateServer(*id);
  log::info("server deleted", {{"server_id", *id}});
  c.respond(200, nullptr, "Server gelöscht");
}

}  // namespace zorvik::handlers
