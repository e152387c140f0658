// The partial update of a registered server, the role removal check, and
// the jobs that push a new channel or new roles to its agent.

#include <algorithm>

#include "agent/client.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "crypto/stored_token.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/servers/settings_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/allowed_values.h"
#include "models/rules.h"
#include "models/servers.h"
#include "services/settings/settings.h"
#include "sitebuild/sitebuild.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {
// Sent when mailGatewayConflict finds another active server with the gateway role; the updated
// server is left out of that search by its id.
constexpr Answer kMailGatewayExists{
    409, "mail_gateway_exists",
    "Die Rolle Mail Gateway ist bereits einem anderen Server zugewiesen"};
constexpr Answer kInvalidChannel{400, "invalid channel",
                                 "Kanal muss leer, 'stable' oder 'testing' sein"};
constexpr Answer kInvalidPanelSSLMode{
    400, "invalid panel_ssl_mode",
    "Panel-SSL-Modus muss leer, 'letsencrypt', 'custom' oder 'none' sein"};
constexpr Answer kInvalidMailSSLMode{
    400, "invalid mail_ssl_mode",
    "Mail-SSL-Modus muss leer, 'letsencrypt', 'custom', 'panel' oder 'none' sein"};
constexpr Answer kInvalidMaxAccounts{400, "invalid max_accounts",
                                     "max_accounts darf nicht negativ sein"};
}  // namespace

using models::Server;

namespace {

// Body of a partial update. For most strings empty means "leave the column alone". The fields
// active, max_accounts, update_channel, panel_url and the two paths are judged by whether their
// key was sent, because false, 0 and an empty text are values a caller may want to store.
struct serverUpdateRequest {
  std::string name;
  std::string hostname;
  std::string mail_hostname;
  std::string agent_url;
  std::string agent_token;
  bool active = false;
  std::string webserver;
  std::string roles;
  int64_t max_accounts = 0;
  std::string panel_url;
  std::string phpmyadmin_path;
  std::string roundcube_path;
  std::string update_channel;
  std::string panel_ssl_mode;
  std::string panel_ssl_cert;
  std::string panel_ssl_key;
  std::string mail_ssl_mode;
  std::string mail_ssl_cert;
  std::string mail_ssl_key;
};
// Boost.Describe shows only the members listed here; a field added to the struct but not to this
// list stays invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(serverUpdateRequest, (),
                      (name, hostname, mail_hostname, agent_url, agent_token, active, webserver,
                       roles, max_accounts, panel_url, phpmyadmin_path, roundcube_path,
                       update_channel, panel_ssl_mode, panel_ssl_cert, panel_ssl_key, mail_ssl_mode,
                       mail_ssl_cert, mail_ssl_key))

// The one refusal that carries data beside its error.
struct roleWarnings {
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(roleWarnings, (), (warnings))
struct roleRemovalBlocked {
  // Body of the 409 that UpdateServer sends when roles are still needed. The warnings sit one
  // level down, under data, and error holds the fixed code.
  roleWarnings data;
  std::string error;
  std::string message;
};
BOOST_DESCRIBE_STRUCT(roleRemovalBlocked, (), (data, error, message))

constexpr OnError kWriteFailed{
    .log = "failed to update server",
    .internal = {500, "internal server error", "Server konnte nicht aktualisiert werden"}};

// An empty column counts as nginx, so a row that stores "" and is set to "nginx" compares as
// unchanged and no site is reconfigured.
std::string webserverOf(std::string_view w) { return w.empty() ? "nginx" : std::string(w); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A count for the role check; a failed one is the check's failure: a role
// is never taken off on a guess.
Result<int64_t> countOf(db::Executor& db, db::Sql sql, std::initializer_list<db::Param> params) {
  auto rows = db.exec(sql, params);
  if (!rows) return fail(rows.error());
  // count(*) without GROUP BY yields one row; the empty case only guards the access to row 0.
  return rows->empty() ? int64_t{0} : rows->get<int64_t>(0, 0);
}

}  // namespace

// Goes through the roles the server would lose and returns one text for each group of resources
// found to need them; an empty list lets the change go ahead. It only reads. An error means that a
// count failed, and UpdateServer then stops instead of taking it as consent. Example: old roles
// web and dns, new role web, 4 zones stored: one warning, beginning with "4 DNS-Zonen".
Result<std::vector<std::string>> SettingsHandler::validateRoleRemoval(
    uint64_t server_id, const std::vector<std::string>& old_roles,
    const std::vector<std::string>& new_roles) {
  std::vector<std::string> warnings;
  // Standalone stands for the whole set of roles, so nothing is lost and no query is needed.
  if (contains(new_roles, "standalone")) return warnings;
  db::Executor& db = *db_;
  // Lambdas, so that a count runs only in the branch that needs it; web and standalone share this
  // one.
  auto subscriptions = [&] {
    return countOf(db, "SELECT count(*) FROM subscriptions WHERE server_id = $1", {server_id});
  };
  // A mailbox counts if its subscription names this server for mail or for the web. Both tests sit
  // in one WHERE, so a mailbox that meets both is counted once.
  auto stored_mailboxes = [&] {
    return countOf(db,
                   "SELECT count(*) FROM mailboxes m JOIN subscriptions s ON s.id = m.subscription_id "
                   "WHERE s.mail_server_id = $1 OR s.server_id = $1",
                   {server_id});
  };
  auto n = [](int64_t v) { return std::to_string(v); };
  for (const std::string& role : old_roles) {
    if (contains(new_roles, role)) continue;
    if (role == "dns") {
      // The query has no server filter: the number covers all zones in the table.
      auto z = countOf(db, "SELECT count(*) FROM dns_zones", {});
      if (!z) return fail(z.error());
      if (*z > 0) warnings.push_back(n(*z) + " DNS-Zonen würden nicht mehr aufgelöst");
    } else if (role == "web") {
      auto s = subscriptions();
      if (!s) return fail(s.error());
      if (*s > 0)
        warnings.push_back(n(*s) + " Subscriptions (Websites, Datenbanken, FTP) nutzen diesen Server");
    } else if (role == "mail_gateway") {
      // Another active server with the gateway or standalone role can go on serving mail, so the
      // mailboxes are counted only when there is none.
      auto others = countOf(
          db,
          "SELECT count(*) FROM servers WHERE active = $1 AND id <> $2 "
          "AND (roles LIKE $3 OR roles LIKE $4)",
          {true, server_id, "%mail_gateway%", "%standalone%"});
      if (!others) return fail(others.error());
      if (*others == 0) {
        auto m = countOf(db, "SELECT count(*) FROM mailboxes", {});
        if (!m) return fail(m.error());
        if (*m > 0)
          warnings.push_back("Mail-Gateway bedient " + n(*m) +
                             " Mailboxen und kein anderer Server hat diese Rolle");
      }
    } else if (role == "mail_storage") {
      auto m = stored_mailboxes();
      if (!m) return fail(m.error());
      if (*m > 0) warnings.push_back(n(*m) + " Mailboxen sind auf diesem Server gespeichert");
    } else if (role == "standalone") {
      // Leaving standalone is judged in two independent parts, web and mail, so it can give two
      // warnings. Example with 5 subscriptions and 12 mailboxes: changing to dns warns about both,
      // changing to web only about the mailboxes.
      if (!contains(new_roles, "web")) {
        auto s = subscriptions();
        if (!s) return fail(s.error());
        if (*s > 0)
          warnings.push_back(n(*s) + " Subscriptions nutzen diesen Server — Rolle 'web' wird benötigt");
      }
      // Either of the two mail roles is enough to keep this part quiet.
      if (!contains(new_roles, "mail_storage") && !contains(new_roles, "mail_gateway")) {
        auto m = stored_mailboxes();
        if (!m) return fail(m.error());
        if (*m > 0)
          warnings.push_back(n(*m) + " Mailboxen auf diesem Server — Mail-Rolle wird benötigt");
      }
    }
  }
  return warnings;
}

// Collects all column changes in one list, checking and sealing on the way, and writes them with a
// single update; a refusal or failed read before that leaves the row as it was. Only after the
// write are the agent's cached client dropped and the agent jobs started, so they work with the
// new row. What the agent makes of those jobs is not part of the answer.
void SettingsHandler::UpdateServer(http::Context& c) {
  auto id = c.path_id();
  if (!id) return;
  // Keeps the row as it was before the update. The role check, the fingerprint fetch and the
  // change tests near the end compare against it or fall back to it.
  auto stored = found(c, db::find<Server>(*db_, *id),
                      {.log = "failed to load server",
                       .not_found = Answer{404, "not found", "Server nicht gefunden"}});
  if (!stored) return;
  serverUpdateRequest in;
  // Records which keys the body held; the struct alone cannot tell a sent false, 0 or "" from an
  // absent key.
  json::PresentKeys present;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage", .present = &present})) return;
  // What the table's checks refuse is the caller's mistake, told before
  // anything is written or fetched.
  if (!in.panel_ssl_mode.empty() &&
      !models::IsOneOf(models::kServerPanelSSLModes, in.panel_ssl_mode))
    return answer(c, kInvalidPanelSSLMode);
  if (!in.mail_ssl_mode.empty() && !models::IsOneOf(models::kServerMailSSLModes, in.mail_ssl_mode))
    return answer(c, kInvalidMailSSLMode);
  if (present.has("max_accounts") && in.max_accounts < 0) return answer(c, kInvalidMaxAccounts);

  std::vector<db::Set<Server>> set;
  if (!in.name.empty()) set.push_back({&Server::name, in.name});
  if (!in.hostname.empty()) set.push_back({&Server::hostname, in.hostname});
  if (!in.mail_hostname.empty()) set.push_back({&Server::mail_hostname, in.mail_hostname});
  if (!in.panel_ssl_mode.empty()) set.push_back({&Server::panel_ssl_mode, in.panel_ssl_mode});
  // A certificate comes with its key, sealed like every stored secret (an
  // empty key stays empty); false after answering a failure.
  auto add_certificate = [&](const std::string& cert, const std::string& key,
                             db::Member<Server> cert_col, db::Member<Server> key_col) {
    // A key sent without its certificate is ignored. A certificate sent without a key overwrites
    // the stored key with an empty one, so an old key never stays beside a new certificate.
    if (cert.empty()) return true;
    auto sealed = found(c, key.empty() ? Result<std::string>(std::string())
                                       : crypto::Encrypt(opt_.secret_key, key),
                        kWriteFailed, {{"server_id", *id}});
    if (!sealed) return false;
    set.push_back({cert_col, cert});
    set.push_back({key_col, *sealed});
    return true;
  };
  if (!add_certificate(in.panel_ssl_cert, in.panel_ssl_key, &Server::panel_ssl_cert,
                       &Server::panel_ssl_key))
    return;
  if (!in.mail_ssl_mode.empty()) set.push_back({&Server::mail_ssl_mode, in.mail_ssl_mode});
  if (!add_certificate(in.mail_ssl_cert, in.mail_ssl_key, &Server::mail_ssl_cert,
                       &Server::mail_ssl_key))
    return;
  if (!in.agent_url.empty()) set.push_back({&Server::agent_url, in.agent_url});
  // URL and token together make up the agent connection: a change of either leads to a new
  // fingerprint fetch here and to a dropped client after the write.
  const bool agent_changed = !in.agent_url.empty() || !in.agent_token.empty();
  if (!in.agent_token.empty()) {
    auto token = found(c, crypto::SealToken(opt_.secret_key, in.agent_token), kWriteFailed,
                       {{"server_id", *id}});
    if (!token) return;
    // Both values come from the same token and must be written together, otherwise the lookup hash
    // would still belong to the old token.
    set.push_back({&Server::agent_token, token->sealed});
    set.push_back({&Server::agent_token_hash, token->lookup});
  }
  if (agent_changed) {
    // If only the token was sent, the fingerprint is fetched from the stored URL.
    const std::string& url = in.agent_url.empty() ? stored->agent_url : in.agent_url;
    // A failed fetch does not stop the update: nothing is added to the list and the column keeps
    // its value. An empty fingerprint is a success and is stored as well, replacing an earlier
    // pin; ListServers later tries again for such a row.
    if (auto fp = agent::FetchFingerprint(url); !fp) {
      log::warn("could not refresh agent TLS fingerprint (TOFU); keeping existing",
                {{"error", fp.error()}});
    } else {
      if (!fp->empty())
        log::info("agent TLS fingerprint refreshed via TOFU",
                  {{"server_id", *id}, {"url", url}, {"fingerprint", *fp}});
      set.push_back({&Server::agent_tls_fingerprint, *fp});
    }
  }
  if (present.has("active")) set.push_back({&Server::active, in.active});
  // Empty roles mean "unchanged", so roles cannot be cleared this way. The clash with other
  // servers is checked first, then whether this server still needs the roles it would lose.
  if (!in.roles.empty()) {
    auto conflict = found(c, mailGatewayConflict(*db_, in.roles, *id), kWriteFailed);
    if (!conflict) return;
    if (*conflict) return answer(c, kMailGatewayExists);
    // Both sides are turned into lists, so the check compares role by role and the order in the
    // text does not matter.
    auto warnings = found(c, validateRoleRemoval(*id, models::RoleList(*stored),
                                                 models::ParseRoleList(in.roles)),
                          {.log = "failed to check the server's resources for the role change",
                           .internal = kWriteFailed.internal},
                          {{"server_id", *id}});
    if (!warnings) return;
    if (!warnings->empty())
      return c.json(409, roleRemovalBlocked{.data = {std::move(*warnings)},
                                            .error = "role_removal_blocked",
                                            .message = "Rollen können nicht entfernt werden — "
                                                       "aktive Ressourcen vorhanden"});
    set.push_back({&Server::roles, in.roles});
  }
  if (present.has("max_accounts")) set.push_back({&Server::max_accounts, in.max_accounts});
  std::optional<std::string> channel;
  if (present.has("update_channel")) {
    // Trimmed and lowered before the check, so " Testing " is accepted and stored as "testing". An
    // empty channel is valid too and is stored as empty.
    channel = text::to_lower_ascii(text::trim_space(in.update_channel));
    if (!channel->empty() && *channel != "stable" && *channel != "testing")
      return answer(c, kInvalidChannel);
    set.push_back({&Server::update_channel, *channel});
  }
  // The channel the server is told: its own, else the panel's, else
  // stable; read before the write, so a failed read changes nothing.
  std::optional<std::string> pushed;
  // Without the key, pushed stays unset and no channel job starts. Example: "" sent while the
  // panel is set to "testing" pushes "testing"; with no panel setting it pushes "stable". The
  // column keeps the empty value in both cases.
  if (channel) {
    pushed = *channel;
    if (pushed->empty()) {
      auto panel = found(c, settings_->read("update_channel"),
                         {.log = "failed to read the panel's update channel",
                          .internal = kWriteFailed.internal},
                         {{"server_id", *id}});
      if (!panel) return;
      pushed = panel->value_or("");
    }
    if (pushed->empty()) pushed = "stable";
  }
  if (!in.webserver.empty()) set.push_back({&Server::webserver, in.webserver});
  // Only keys that were sent: a partial update must not wipe the paths.
  if (present.has("panel_url")) set.push_back({&Server::panel_url, in.panel_url});
  if (present.has("phpmyadmin_path")) set.push_back({&Server::phpmyadmin_path, in.phpmyadmin_path});
  if (present.has("roundcube_path")) set.push_back({&Server::roundcube_path, in.roundcube_path});

  // A body that changes nothing leaves the list empty; the write is skipped and the caller still
  // gets 200 with the row.
  if (!set.empty()) {
    auto written = db::update<Server>(*db_, db::Query<Server>().where_key(*id), set);
    if (!written) return answer_error(c, written.error(), kWriteFailed, {{"server_id", *id}});
  }
  // Has to follow the write: a client dropped earlier could be built again from the old row.
  if (agent_changed || present.has("active")) resolver_->InvalidateServer(*id);

  // Runs whenever the key was sent, even if the channel equals the stored one, so sending it again
  // repeats the push.
  if (pushed) startChannel(*id, std::move(*pushed));
  const std::string old_web = webserverOf(stored->webserver);
  const std::string new_web = webserverOf(in.webserver.empty() ? stored->webserver : in.webserver);
  const bool web_changed = new_web != old_web;
  // Compares raw text: the same roles in another order count as a change and are applied again.
  const bool roles_changed = !in.roles.empty() && in.roles != stored->roles;
  // Fields not sent are filled from the stored row, so the agent gets the complete picture and not
  // just the difference.
  if (web_changed || roles_changed)
    startRoles({.server_id = *id,
                .roles = in.roles.empty() ? stored->roles : in.roles,
                .new_webserver = new_web,
                .old_webserver = old_web,
                .webserver_changed = web_changed,
                .mail_hostname = in.mail_hostname.empty() ? stored->mail_hostname : in.mail_hostname});

  // The update is already written, so a failed reload is only logged; the answer then shows the
  // row as loaded at the start.
  auto reloaded = db::find<Server>(*db_, *id);
  if (!reloaded)
    log::warn("failed to reload server after update", {{"error", reloaded.error()}, {"server_id", *id}});
  c.respond(200, recordItem(reloaded ? *reloaded : *stored), "Server aktualisiert");
}

// Starts a job that tells the server's agent its apt channel. The column is already written by
// then, so a failure is only logged, and row and agent can differ until a later push succeeds.
void SettingsHandler::startChannel(uint64_t server_id, std::string channel) {
  // Captures copies and not this or the request, so the job does not depend on either still being
  // there.
  auto work = [resolver = resolver_, server_id, channel](const CallContext& ctx) {
    auto client = serverAgent(*resolver, server_id);
    if (!client) return;
    if (auto st = agent::SetAptChannel(**client, ctx, channel); !st)
      log::warn("failed to set per-server apt channel",
                {{"server_id", server_id}, {"channel", channel}, {"error", st.error()}});
  };
  if (auto st = lifecycle_->run_job("server apt channel " + std::to_string(server_id), work); !st)
    log::warn("apt channel task not started", {{"server_id", server_id}, {"error", st.error()}});
}

// Starts a job that applies roles and webserver through the agent and, if the webserver changed,
// reconfigures the server's active sites one after the other. The order matters: the agent is told
// about the new webserver before any site is built for it.
void SettingsHandler::startRoles(RoleChange change) {
  // Taken out before the capture below moves change away; the job name and the last log line still
  // need it.
  const uint64_t id = change.server_id;
  auto work = [db = db_, resolver = resolver_, r = std::move(change)](const CallContext& ctx) {
    auto client = serverAgent(*resolver, r.server_id);
    if (!client) {
      log::warn("failed to resolve agent for apply-roles",
                {{"server_id", r.server_id}, {"error", client.error()}});
      return;
    }
    auto applied = agent::ApplyRoles(
        **client, ctx, {.roles = r.roles, .webserver = r.new_webserver, .mail_hostname = r.mail_hostname});
    if (!applied)
      log::warn("apply-roles failed", {{"server_id", r.server_id}, {"error", applied.error()}});
    else
      log::info("apply-roles completed", {{"server_id", r.server_id}, {"result", json::encode(*applied)}});
    // A failed ApplyRoles was only logged above, so the sites are still reconfigured after it. A
    // change of roles alone ends here.
    if (!r.webserver_changed) return;

    log::info("webserver changed — reconfiguring all sites",
              {{"server_id", r.server_id}, {"old", r.old_webserver}, {"new", r.new_webserver}});
    // Read when the job runs, so it covers the sites active at that moment. Ordering by id makes
    // the sequence repeatable.
    auto sites = db->exec(
        "SELECT sites.id FROM sites JOIN subscriptions ON subscriptions.id = sites.subscription_id "
        "WHERE subscriptions.server_id = $1 AND sites.active = $2 ORDER BY sites.id",
        {r.server_id, true});
    if (!sites) {
      log::warn("webserver-change reconfigure: list sites",
                {{"server_id", r.server_id}, {"error", sites.error()}});
      return;
    }
    // Each site stands on its own: a failed build or agent call is logged with its site_id and the
    // loop goes on, so one bad site does not hold up the rest.
    for (int i = 0; i < sites->size(); ++i) {
      const uint64_t site_id = sites->get<uint64_t>(i, 0);
      auto built = sitebuild::BuildReconfigureRequestForSite(*db, site_id);
      if (!built) {
        log::warn("webserver-change reconfigure: build request",
                  {{"site_id", site_id}, {"error", built.error()}});
        continue;
      }
      // Fills in only a missing handler; one that the built request already names is kept. The
      // change goes to the agent and is not stored.
      if (built->request.php_handler.empty()) built->request.php_handler = "apache";
      const models::Site& site = built->site;
      if (auto st = agent::ReconfigureSite(**client, ctx, site.linux_username, built->request); !st)
        log::warn("failed to reconfigure site after webserver change",
                  {{"site_id", site_id}, {"domain", site.domain}, {"error", st.error()}});
      else
        log::info("site reconfigured for new webserver",
                  {{"site_id", site_id}, {"domain", site.domain}, {"webserver", r.new_webserver}});
    }
  };
  if (auto st = lifecycle_->run_job("server roles " + std::to_string(id), work); !st)
    log::warn("role task not started", {{"server_id", id}, {"error", st.error()}});
}

}  // namespace zorvik::handlers
