/*
 * Serves the software inventory, the security audit and its fixes, and holds the switch and cache
 * rules used by the feed reports. Inventory and audit follow one pattern: read the active servers,
 * ask their agents through eachAtOnce with one result slot per server, then combine the slots in
 * server order. A failing agent affects its own slot, while a failed database read fails the whole
 * request. Fixes go either to panel settings or to one server's agent, depending on server_id.
 * Time comes from the services' clock, so stored timestamps and freshness tests agree.
 */
#include "handlers/security/security_handler.h"

#include <map>

#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/process.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/password_policy.h"
#include "handlers/security/fan_out.h"
#include "handlers/security/report_cache.h"
#include "log/log.h"
#include "middleware/brute_force.h"
#include "services/services.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

// Field options for the JSON output of the types below. A name here has to match the described
// member exactly, and fields not listed keep the default treatment.
constexpr json::Field kCdxComponentFields[] = {{"purl", "", json::kOmitEmpty},
                                               {"properties", "", json::kOmitEmpty}};
constexpr json::Field kCdxToolFields[] = {{"vendor", "", json::kOmitEmpty},
                                          {"version", "", json::kOmitEmpty}};
constexpr json::Field kCdxMetadataFields[] = {{"tools", "", json::kOmitEmpty}};
constexpr json::Field kServerResultFields[] = {{"error", "", json::kOmitEmpty}};
constexpr json::Field kMappedCheckFields[] = {{"server_name", "", json::kOmitEmpty}};

struct fixRequest {
  std::string check;
  // Zero, also the value before binding, addresses the panel itself rather than a server.
  uint64_t server_id = 0;
};
BOOST_DESCRIBE_STRUCT(fixRequest, (), (check, server_id))
constexpr json::Field kFixRequestFields[] = {{"check", "", json::kRequired}};
std::span<const json::Field> zorvik_json_fields(const fixRequest*) { return kFixRequestFields; }

// The checks an agent may be asked to fix. AdminSecurityFix refuses other names, so a new agent
// fix must be added here before it can be used.
constexpr std::string_view kServerFixes[] = {"ssh_root_login",   "ssh_password_auth",
                                             "ssh_port",         "firewall_active",
                                             "fail2ban_active",  "fail2ban_ssh_jail",
                                             "unattended_upgrades"};

// Shared by the panel and the server branch, so an unknown name gets the same answer in both.
constexpr Answer kUnknownCheck{400, "unknown_check", "Unbekannter Security-Check"};

}  // namespace

// The pointer only selects the overload by type and is not read. The returned spans refer to
// constexpr arrays at namespace scope, so they stay valid for the whole run.
std::span<const json::Field> zorvik_json_fields(const cdxComponent*) { return kCdxComponentFields; }
std::span<const json::Field> zorvik_json_fields(const cdxTool*) { return kCdxToolFields; }
std::span<const json::Field> zorvik_json_fields(const cdxMetadata*) { return kCdxMetadataFields; }
std::span<const json::Field> zorvik_json_fields(const serverResult*) { return kServerResultFields; }
std::span<const json::Field> zorvik_json_fields(const craMappedCheck*) { return kMappedCheckFields; }

SecurityHandler::SecurityHandler(std::shared_ptr<const services::Services> services,
                                 FeedSources feeds)
    : services_(std::move(services)), feeds_(std::move(feeds)) {}

Time SecurityHandler::now() const { return services_->clock.now(); }

// Ordering by id gives the slots, and with them the merged inventory, a stable order from one
// request to the next.
Result<std::vector<models::Server>> SecurityHandler::activeServers() const {
  auto rows = db::list(*services_->db, db::Query<models::Server>()
                                           .where_eq(&models::Server::active, true)
                                           .order_by(&models::Server::id));
  // Tagged with kErrServersUnread so that serveReport can tell a database failure, answered with
  // 500, from an unreachable feed, answered with 502.
  if (!rows) return fail(kErrServersUnread, rows.error().message());
  return std::move(*rows);
}

// --- report switches ----------------------------------------------------------------

bool reportCacheFresh(std::string_view checked_at, Time now) {
  const auto at = Time::parse_rfc3339(checked_at);
  // Text that does not parse counts as stale, so a damaged record leads to a new build rather than
  // an error.
  if (!at) return false;
  // The limit is inclusive: a report from 06:00 is still served at 18:00:00 and is stale one
  // microsecond later.
  return now - *at <= std::chrono::duration_cast<Time::Micros>(kReportCacheAge);
}

bool refreshRequested(const http::Context& c) {
  const auto values = c.query_all("refresh");
  // With refresh=0&refresh=1 the first value decides, so the cache may still be used.
  return !values.empty() && values.front() == "1";
}

// Writes exactly "true" or "false", because reportEnabled accepts nothing but "true" as on. The
// cached report is left alone, so switching off and on again within 12 hours can bring back the
// earlier result.
void SecurityHandler::updateReportSwitch(http::Context& c, std::string_view key) {
  cveSettingsInput in;
  if (!bindInto(c, in)) return;
  services_->settings->setPanelSetting(key, in.enabled ? "true" : "false");
  c.ok(cveSettingsInput{in.enabled});
}

void SecurityHandler::UpdateCVESettings(http::Context& c) {
  updateReportSwitch(c, kCVESwitch.key);
}
void SecurityHandler::UpdateSBOMCVESettings(http::Context& c) {
  updateReportSwitch(c, kSBOMCVESwitch.key);
}

// --- SBOM ---------------------------------------------------------------------------

std::vector<cdxComponent> mergeSBOMs(const std::vector<srvSBOM>& slots) {
  struct acc {
    cdxComponent comp;
    std::vector<std::string> servers;
  };
  std::map<std::string, acc> seen;
  // The map sorts by key, so the first-seen order has to be kept separately.
  std::vector<std::string> order;
  for (const auto& slot : slots) {
    if (!slot.res) continue;
    for (const auto& c : slot.res->components) {
      // Version is part of the identity: the same package in two versions gives two components.
      // Type and purl are taken from the first server that lists it.
      std::string key = c.name + "@" + c.version;
      auto it = seen.find(key);
      if (it == seen.end()) {
        // The key is copied into the map here and moved into order afterwards. Reversing the two
        // steps would insert an emptied key.
        seen.emplace(key, acc{{.type = c.type, .name = c.name, .version = c.version,
                               .purl = c.purl},
                              {slot.name}});
        order.push_back(std::move(key));
      } else {
        it->second.servers.push_back(slot.name);
      }
    }
  }
  std::vector<cdxComponent> out;
  out.reserve(order.size());
  for (const auto& key : order) {
    // Each key in order was inserted exactly once, so the lookup always finds its entry and the
    // component can be moved out.
    acc& a = seen[key];
    std::string names;
    for (size_t i = 0; i < a.servers.size(); ++i) names += (i ? ", " : "") + a.servers[i];
    // Two servers web1 and web2 with the same package give one component whose property value is
    // "web1, web2".
    a.comp.properties = {{"zorvik:servers", std::move(names)}};
    out.push_back(std::move(a.comp));
  }
  return out;
}

// Agent failures are logged and leave their slot without a result, which mergeSBOMs skips. The
// list can thus be empty or incomplete although the call succeeded.
Result<std::vector<cdxComponent>> SecurityHandler::gatherSBOMComponents(
    const CallContext& ctx) const {
  auto read = activeServers();
  if (!read) return fail(read.error());
  const auto& servers = *read;
  std::vector<srvSBOM> slots(servers.size());
  // The slots are sized beforehand and each call touches only slots[i], so the calls share no
  // element and need no lock. Growing the vector inside the callback would break that.
  eachAtOnce(servers.size(), [&](size_t i) {
    slots[i].name = servers[i].name;
    // Without a resolver no agent can be asked, and the inventory comes out empty instead of
    // failing.
    if (!services_->resolver) return;
    auto client = serverAgent(*services_->resolver, servers[i].id);
    if (!client) {
      log::warn("cra sbom: resolve agent failed",
                {{"server", servers[i].name}, {"error", client.error()}});
      return;
    }
    auto res = agent::GetSBOM(**client, ctx);
    if (!res) {
      log::warn("cra sbom: agent GetSBOM failed",
                {{"server", servers[i].name}, {"error", res.error()}});
      return;
    }
    slots[i].res = std::move(*res);
  });
  return mergeSBOMs(slots);
}

Result<cdxBOM> SecurityHandler::buildCycloneDX(const CallContext& ctx) const {
  auto components = gatherSBOMComponents(ctx);
  if (!components) return fail(components.error());
  const std::string version(process::kVersion);
  // The timestamp is cut to whole seconds: 12:00:00.75 is written as 12:00:00.
  return cdxBOM{.bomFormat = "CycloneDX",
          .specVersion = "1.5",
          .version = 1,
          .metadata = {.timestamp = Time::from_unix_micros(now().unix_seconds() * 1000000).rfc3339(),
                       .tools = {{"Brantul IT", "zorvik CRA cockpit", version}},
                       .component = {.type = "application", .name = "zorvik-tarnwick",
                                     .version = version}},
          .components = std::move(*components)};
}

void SecurityHandler::AdminCRASBOM(http::Context& c) {
  // The 20 s limit covers the collection across all servers together, not each agent separately.
  auto bom = buildCycloneDX(c.call_context().limited(20s));
  if (!bom) return answer_error(c, bom.error(), {.log = "cra sbom: servers could not be read"});
  c.json(200, *bom);
}

// --- audit --------------------------------------------------------------------------

std::vector<agent::SecurityAuditCheck> SecurityHandler::panelLevelChecks() const {
  const int64_t len = LoadPasswordPolicy(*services_->settings).MinLength;
  const auto lp = middleware::LoadLoginProtection(*services_->db);
  agent::SecurityAuditCheck pw{.check = "password_policy_min_length",
                               .fix_action = "password_policy"};
  // A length of 11 warns and 12 passes. AdminSecurityFix sets 12 for this check, so the two
  // numbers have to change together.
  if (len < 12) {
    pw.status = "warn";
    pw.message = "Password minimum length is " + std::to_string(len) +
                 " — recommend at least 12 characters";
  } else {
    pw.status = "pass";
    pw.message = "Password minimum length is " + std::to_string(len) + " characters";
  }
  // The status is fixed, and the loaded limits appear only in the message.
  agent::SecurityAuditCheck bf{.check = "brute_force_protection",
                               .status = "pass",
                               .message = "Login protection active: " +
                                          std::to_string(lp.max_attempts) + " attempts, " +
                                          std::to_string(lp.lockout_minutes) + " min lockout",
                               .fix_action = "login_protection"};
  return {std::move(pw), std::move(bf)};
}

// Returns one entry per given server, in the same order, including those that failed. Needs
// services_->resolver to be set. On failure checks stays null and error begins with the step that
// failed, "resolve agent: " or "agent audit: ".
std::vector<serverResult> SecurityHandler::auditServers(
    const CallContext& ctx, const std::vector<models::Server>& servers) const {
  std::vector<serverResult> slots(servers.size());
  eachAtOnce(servers.size(), [&](size_t i) {
    serverResult& r = slots[i];
    // The identity is filled in before the first early return, so a failed entry still names its
    // server.
    r.server_id = servers[i].id;
    r.server_name = servers[i].name;
    auto client = serverAgent(*services_->resolver, servers[i].id);
    if (!client) {
      r.error = "resolve agent: " + client.error().message();
      return;
    }
    auto checks = agent::SecurityAudit(**client, ctx);
    if (!checks) {
      log::warn("security audit: agent call failed",
                {{"server_id", std::to_string(servers[i].id)},
                 {"server", servers[i].name},
                 {"error", checks.error()}});
      r.error = "agent audit: " + checks.error().message();
      return;
    }
    r.checks = std::move(*checks);
  });
  return slots;
}

namespace {
struct auditAnswer {
  std::vector<serverResult> servers;
  std::vector<agent::SecurityAuditCheck> panel_checks;
};
BOOST_DESCRIBE_STRUCT(auditAnswer, (), (servers, panel_checks))
}  // namespace

void SecurityHandler::AdminSecurityAudit(http::Context& c) {
  const CallContext ctx = c.call_context().limited(15s);
  // Runs the same query as activeServers but keeps the plain database error, because this route
  // answers with its own text.
  auto servers = db::list(*services_->db, db::Query<models::Server>()
                                              .where_eq(&models::Server::active, true)
                                              .order_by(&models::Server::id));
  if (!servers) {
    const std::string err = "query servers: " + servers.error().message();
    return answer_error(c, servers.error(),
                        {.log = "security audit: failed to query servers",
                         .internal = {500, err, "Failed to query servers"}});
  }
  // The panel checks are added after the agents have answered and do not use the 15 s context.
  auditAnswer out{auditServers(ctx, *servers), {}};
  out.panel_checks = panelLevelChecks();
  c.ok(out);
}

// Each branch accepts only its own checks: ssh_port with server_id 0 gets 400, and so does
// password_policy_min_length with server_id 3.
void SecurityHandler::AdminSecurityFix(http::Context& c) {
  fixRequest in;
  if (!bindInto(c, in, {.message = "Ungültige Anfrage"})) return;
  auto& settings = *services_->settings;
  if (in.server_id == 0) {
    if (in.check == "brute_force_protection") {
      // Both values are stored as text, like the other panel settings written here.
      settings.setPanelSetting("login_max_attempts", "5");
      settings.setPanelSetting("login_lockout_minutes", "15");
      return c.respond(200, nullptr, "Brute-Force-Schutz aktiviert");
    }
    if (in.check == "password_policy_min_length") {
      settings.setPanelSetting("password_min_length", "12");
      return c.respond(200, nullptr, "Passwort-Mindestlänge auf 12 gesetzt");
    }
    return answer(c, kUnknownCheck);
  }
  // Tested before the agent is looked up, so an unlisted name is never sent to a server.
  if (std::ranges::find(kServerFixes, in.check) == std::end(kServerFixes))
    return answer(c, kUnknownCheck);
  auto client = serverAgent(*services_->resolver, in.server_id);
  if (!client)
    return answer_error(c, client.error(),
                        {.log = "security fix: no agent for the server",
                         .internal = {502, shown(client.error()), "Agent nicht erreichbar"}},
                        {{"server_id", in.server_id}});
  // Runs on the request's own context, without the shorter limit the audit sets.
  auto msg = agent::SecurityFix(**client, c.call_context(), in.check);
  if (!msg)
    return answer_error(c, msg.error(),
                        {.log = "security fix: agent call failed",
                         .internal = {502, shown(msg.error()), "Fix fehlgeschlagen"}},
                        {{"server_id", std::to_string(in.server_id)}, {"check", in.check}});
  // On success the agent's own text becomes the message of the answer.
  c.respond(200, nullptr, *msg);
}

}  // namespace zorvik::handlers
