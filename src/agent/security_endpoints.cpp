/*
 * Turns the panel's protection calls into HTTP requests to a managed server's agent, one request a
 * call. Calls that need only success or failure go through call(); those that read an answer go
 * through fetch(), which decodes it into the type it is given. Path values fill the {placeholders}
 * in order, and a body is either put together by object() or written from a record or map by
 * jsonBody(). Nothing is kept between calls: a scan's start, progress and cancel are tied together
 * only by the scan id the caller passes.
 */
#include "agent/security_endpoints.h"

#include <algorithm>
#include <cctype>

namespace zorvik::agent {

using json::Field;
using json::kOmitEmpty;

// Only members with an option of their own need a row here. The other described members,
// current_mode for one, are written even when empty.
std::span<const Field> zorvik_json_fields(const AppArmorStatus*) {
  static constexpr Field f[] = {{"kernel_version", {}, kOmitEmpty},
                                {"loaded_brantul", {}, kOmitEmpty}};
  return f;
}

// The members are optionals, so empty means unset, not zero. With maxretry set to 0 and the rest
// unset, the body carries maxretry 0 alone; without kOmitEmpty the unset ones would go out as
// null.
std::span<const Field> zorvik_json_fields(const Fail2banUpdateJailRequest*) {
  static constexpr Field f[] = {{"enabled", {}, kOmitEmpty},
                                {"maxretry", {}, kOmitEmpty},
                                {"bantime", {}, kOmitEmpty},
                                {"findtime", {}, kOmitEmpty}};
  return f;
}

// --- AppArmor ------------------------------------------------------------------

Result<AppArmorStatus> GetAppArmorStatus(const Client& c, const CallContext& ctx) {
  // The counts stand at the top level of this answer, so kWholeAnswer decodes all of it rather
  // than its data member.
  return fetch<AppArmorStatus>(c, ctx, {"GET", "/api/v1/apparmor/status", kStandard, kWholeAnswer});
}

Status SetAppArmorMode(const Client& c, const CallContext& ctx, std::string_view mode) {
  // The mode goes out as given; a word other than the two the header names is not stopped here.
  return call(c, ctx, {"POST", "/api/v1/apparmor/mode"}, {}, object("mode", mode));
}

Result<std::vector<AppArmorDenial>> GetAppArmorDenials(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<AppArmorDenial>>(c, ctx, {"GET", "/api/v1/apparmor/denials"});
}

// --- fail2ban ------------------------------------------------------------------

Result<std::optional<std::vector<Fail2banStatus>>> GetFail2ban(const Client& c,
                                                              const CallContext& ctx) {
  // The outer optional keeps "no list sent" apart from an empty list, which a plain vector would
  // merge.
  return fetch<std::optional<std::vector<Fail2banStatus>>>(c, ctx,
                                                           {"GET", "/api/v1/system/fail2ban"});
}

Status UnbanIP(const Client& c, const CallContext& ctx, std::string_view jail,
               std::string_view ip) {
  // Jail and address travel in the body here, while Fail2banUnbanIP names both in the path of a
  // different endpoint.
  return call(c, ctx, {"POST", "/api/v1/system/fail2ban/unban"}, {},
              object("jail", jail, "ip", ip));
}

Result<std::vector<Fail2banJail>> Fail2banListJails(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<Fail2banJail>>(c, ctx, {"GET", "/api/v1/fail2ban/jails"});
}

Status Fail2banUpdateJail(const Client& c, const CallContext& ctx, std::string_view jail,
                          const Fail2banUpdateJailRequest& req) {
  // The jail is named by the path alone; the body holds nothing but the settings to change.
  return call(c, ctx, {"PUT", "/api/v1/fail2ban/jails/{jail}"}, {jail}, jsonBody(req));
}

Status Fail2banUnbanIP(const Client& c, const CallContext& ctx, std::string_view jail,
                       std::string_view ip) {
  // The values fill {jail} and {ip} by position. Both are string views, so swapping them would
  // still compile and would ask for the wrong ban.
  return call(c, ctx, {"DELETE", "/api/v1/fail2ban/jails/{jail}/bans/{ip}"}, {jail, ip});
}

Status SetFail2banWhitelist(const Client& c, const CallContext& ctx, const List<std::string>& ips) {
  // Since the list replaces the agent's, adding one address means sending the present ones along
  // with it.
  return call(c, ctx, {"POST", "/api/v1/fail2ban/whitelist"}, {}, object("ips", ips));
}

// --- packet filter and geo-block -----------------------------------------------

Result<JSONMap> GetFirewallStatus(const Client& c, const CallContext& ctx) {
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/firewall/status"});
}

Result<json::Raw> GetFirewallRules(const Client& c, const CallContext& ctx) {
  return fetch<json::Raw>(c, ctx, {"GET", "/api/v1/firewall/rules"});
}

Status AddFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule) {
  return call(c, ctx, {"POST", "/api/v1/firewall/rules"}, {}, jsonBody(rule));
}

Status UpdateFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule) {
  return call(c, ctx, {"PUT", "/api/v1/firewall/rules"}, {}, jsonBody(rule));
}

Status DeleteFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule) {
  // The path carries no rule id, so the rule object in the body is all that tells the agent which
  // rule is meant.
  return call(c, ctx, {"DELETE", "/api/v1/firewall/rules"}, {}, jsonBody(rule));
}

Status ToggleFirewall(const Client& c, const CallContext& ctx, bool enabled) {
  // Sends the wanted state, not a flip: calling twice with true asks for the same thing twice.
  return call(c, ctx, {"POST", "/api/v1/firewall/toggle"}, {}, object("enabled", enabled));
}

Result<GeoBlockConfig> GetGeoBlock(const Client& c, const CallContext& ctx) {
  return fetch<GeoBlockConfig>(c, ctx, {"GET", "/api/v1/firewall/geoip"});
}

Result<JSONMap> SetGeoBlock(const Client& c, const CallContext& ctx, const GeoBlockInput& in) {
  // The input has no known_bots, which only GetGeoBlock's record carries, so a config that was
  // read cannot be sent back as it is.
  return fetch<JSONMap>(c, ctx, {"POST", "/api/v1/firewall/geoip"}, {}, jsonBody(in));
}

// --- SSH, updates and the audit ------------------------------------------------

Result<JSONMap> GetSecurityConfig(const Client& c, const CallContext& ctx) {
  return fetch<JSONMap>(c, ctx, {"GET", "/api/v1/security/config"});
}

Status UpdateSSHConfig(const Client& c, const CallContext& ctx, const JSONMap& config) {
  return call(c, ctx, {"PUT", "/api/v1/security/ssh"}, {}, jsonBody(config));
}

Status UpdateUnattendedUpgrades(const Client& c, const CallContext& ctx, bool enabled) {
  return call(c, ctx, {"PUT", "/api/v1/security/updates"}, {}, object("enabled", enabled));
}

Result<std::vector<SecurityAuditCheck>> SecurityAudit(const Client& c, const CallContext& ctx) {
  return fetch<std::vector<SecurityAuditCheck>>(c, ctx, {"GET", "/api/v1/security/audit"});
}

namespace {
// Exists only so that fetch() can decode the top-level message; the description below is what
// makes the member known to the JSON code.
struct SecurityFixAnswer {
  std::string message;
};
BOOST_DESCRIBE_STRUCT(SecurityFixAnswer, (), (message))
}  // namespace

Result<std::string> SecurityFix(const Client& c, const CallContext& ctx, std::string_view check) {
  auto a =
      fetch<SecurityFixAnswer>(c, ctx, {"POST", "/api/v1/security/fix", kStandard, kWholeAnswer},
                               {}, object("check", check));
  // A failed call passes its error on unchanged, so the message below is read only from a decoded
  // answer.
  if (!a) return std::unexpected(std::move(a.error()));
  return std::move(a->message);
}

// --- malware scanner -----------------------------------------------------------

Result<EnsureMaldetResponse> EnsureMaldet(const Client& c, const CallContext& ctx) {
  return fetch<EnsureMaldetResponse>(c, ctx, {"POST", "/api/v1/system/ensure-maldet"});
}

Result<StartMalwareScanResponse> StartMalwareScan(const Client& c, const CallContext& ctx,
                                                  std::string_view username,
                                                  const StartMalwareScanRequest& req) {
  // The username goes into the path, while the body's scan_id is the number to use later for
  // progress and cancel.
  return fetch<StartMalwareScanResponse>(c, ctx, {"POST", "/api/v1/sites/{username}/malware-scan"},
                                         {username}, jsonBody(req));
}

namespace {

// The agent answered with this status (the code of a status error).
bool answered(const Error& e) { return e.http_status() != 0; }

// The scan has ended on the agent. Only the agent's answer counts: a "404"
// inside a port number or a scan id of a failed connection or of another
// error must not hide the failure.
bool scanNotRunning(const Error& e) {
  // A status of 0 means no answer came, so the text is not searched. A 404, or a 500 whose message
  // holds "not_running", counts as ended; a 500 with other text does not.
  if (!answered(e)) return false;
  return e.http_status() == 404 || e.message().find("not_running") != std::string::npos;
}

}  // namespace

Result<std::optional<MalwareScanProgress>> GetMalwareScanProgress(const Client& c,
                                                                  const CallContext& ctx,
                                                                  uint64_t scan_id) {
  auto p = fetch<MalwareScanProgress>(c, ctx, {"GET", "/api/v1/malware-scan/progress/{scan}"},
                                      {scan_id});
  // Three outcomes leave here: progress while the scan runs, an empty optional once it has ended,
  // and the error for everything else. A poller must not take the empty optional for zero
  // progress.
  if (p) return std::optional<MalwareScanProgress>(std::move(*p));
  if (scanNotRunning(p.error())) return std::optional<MalwareScanProgress>();
  return std::unexpected(std::move(p.error()));
}

Status CancelMalwareScan(const Client& c, const CallContext& ctx, uint64_t scan_id) {
  return call(c, ctx, {"POST", "/api/v1/malware-scan/cancel/{scan}"}, {scan_id});
}

Status QuarantineMalwareFile(const Client& c, const CallContext& ctx, std::string_view username,
                             const QuarantineMalwareFileRequest& req) {
  // The file is named in the body, not the path, so its slashes never meet the path's segments.
  return call(c, ctx, {"POST", "/api/v1/sites/{username}/malware-scan/quarantine"}, {username},
              jsonBody(req));
}

}  // namespace zorvik::agent
