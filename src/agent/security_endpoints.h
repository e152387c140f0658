#pragma once
// A managed server's protection: AppArmor state, mode and denials; fail2ban
// jails, bans and allow-list; the packet filter, its rules and the country
// and bot block; SSH and unattended-upgrade settings; the security audit
// and its fixes; the malware scanner with scan start, progress, cancel and
// quarantine.
//
// Record members are named after their JSON keys; the field tables say which
// are left out when empty. Lists that go out as null when absent are List<T>.

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.h"
#include "agent/endpoint.h"
#include "base/error.h"
#include "base/time.h"
#include "json/json.h"

namespace zorvik::agent {

// --- records -------------------------------------------------------------------

// The top level of the answer, not data. The brantul_* counts are the
// panel's own profiles on the server.
struct AppArmorStatus {
  bool available = false;
  std::string kernel_version;  // left out when empty
  std::string current_mode;
  int64_t total = 0;
  int64_t enforced = 0;
  int64_t complain = 0;
  int64_t unconfined = 0;
  int64_t brantul_profiles = 0;
  int64_t brantul_enforced = 0;
  int64_t brantul_complain = 0;
  std::vector<std::string> loaded_brantul;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(AppArmorStatus, (),
                      (available, kernel_version, current_mode, total, enforced, complain,
                       unconfined, brantul_profiles, brantul_enforced, brantul_complain,
                       loaded_brantul))
std::span<const json::Field> zorvik_json_fields(const AppArmorStatus*);

struct AppArmorDenial {
  std::string time;
  std::string profile;
  std::string operation;
  std::string target;
};
BOOST_DESCRIBE_STRUCT(AppArmorDenial, (), (time, profile, operation, target))

// One jail's bans.
struct Fail2banStatus {
  std::string jail;
  int64_t total_banned = 0;
  std::vector<std::string> currently_banned_ips;
};
BOOST_DESCRIBE_STRUCT(Fail2banStatus, (), (jail, total_banned, currently_banned_ips))

// One jail's settings; times in seconds.
struct Fail2banJail {
  std::string name;
  bool enabled = false;
  int64_t maxretry = 0;
  int64_t bantime = 0;
  int64_t findtime = 0;
  int64_t active_bans = 0;
};
BOOST_DESCRIBE_STRUCT(Fail2banJail, (), (name, enabled, maxretry, bantime, findtime, active_bans))

// A partial change: only the values set go out, a set false or 0 included.
struct Fail2banUpdateJailRequest {
  std::optional<bool> enabled;
  std::optional<int64_t> maxretry;
  std::optional<int64_t> bantime;
  std::optional<int64_t> findtime;
};
BOOST_DESCRIBE_STRUCT(Fail2banUpdateJailRequest, (), (enabled, maxretry, bantime, findtime))
std::span<const json::Field> zorvik_json_fields(const Fail2banUpdateJailRequest*);

struct GeoCustomBot {
  std::string name;
  std::string source;
};
BOOST_DESCRIBE_STRUCT(GeoCustomBot, (), (name, source))

// The country and bot block as the agent holds it.
struct GeoBlockConfig {
  std::vector<std::string> countries;  // country codes
  std::vector<std::string> allow_ips;  // never blocked
  std::string mode;
  std::vector<std::string> bots;
  std::vector<GeoCustomBot> custom_bots;
  bool allow_acme = false;  // certificate validation passes
  std::vector<std::string> known_bots;
};
BOOST_DESCRIBE_STRUCT(GeoBlockConfig, (),
                      (countries, allow_ips, mode, bots, custom_bots, allow_acme, known_bots))

// allow_acme goes out as null when the caller leaves it unset.
struct GeoBlockInput {
  List<std::string> countries;
  List<std::string> allow_ips;
  std::string mode;
  List<std::string> bots;
  List<GeoCustomBot> custom_bots;
  std::optional<bool> allow_acme;
};
BOOST_DESCRIBE_STRUCT(GeoBlockInput, (),
                      (countries, allow_ips, mode, bots, custom_bots, allow_acme))

struct SecurityAuditCheck {
  std::string check;  // what SecurityFix takes
  std::string status;
  std::string message;
  std::string fix_action;  // empty when the agent offers no fix
};
BOOST_DESCRIBE_STRUCT(SecurityAuditCheck, (), (check, status, message, fix_action))

struct StartMalwareScanRequest {
  uint64_t scan_id = 0;  // the panel's scan row
  // The panel's base URL without a trailing "/" + "/api/v1/internal/malware/callback".
  std::string callback_url;
  // The scan's own call-back token, which the agent sends back in
  // X-Agent-Token with the result.
  std::string agent_token;
  std::string scan_type;
  int64_t incremental_days = 0;
};
BOOST_DESCRIBE_STRUCT(StartMalwareScanRequest, (),
                      (scan_id, callback_url, agent_token, scan_type, incremental_days))

struct StartMalwareScanResponse {
  std::string status;
};
BOOST_DESCRIBE_STRUCT(StartMalwareScanResponse, (), (status))

struct QuarantineMalwareFileRequest {
  std::string file_path;
};
BOOST_DESCRIBE_STRUCT(QuarantineMalwareFileRequest, (), (file_path))

struct EnsureMaldetResponse {
  std::string maldet;  // the scanner's state
  std::string bin;     // its program path
};
BOOST_DESCRIBE_STRUCT(EnsureMaldetResponse, (), (maldet, bin))

struct MalwareScanProgress {
  int64_t total = 0;
  int64_t scanned = 0;
  int64_t hits = 0;
  int64_t cleaned = 0;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(MalwareScanProgress, (), (total, scanned, hits, cleaned, updated_at))

// --- AppArmor ------------------------------------------------------------------

Result<AppArmorStatus> GetAppArmorStatus(const Client& c, const CallContext& ctx);
// mode: "complain" or "enforce".
Status SetAppArmorMode(const Client& c, const CallContext& ctx, std::string_view mode);
Result<std::vector<AppArmorDenial>> GetAppArmorDenials(const Client& c, const CallContext& ctx);

// --- fail2ban ------------------------------------------------------------------

// nullopt when the agent sends no list (null or no data).
Result<std::optional<std::vector<Fail2banStatus>>> GetFail2ban(const Client& c,
                                                              const CallContext& ctx);
Status UnbanIP(const Client& c, const CallContext& ctx, std::string_view jail, std::string_view ip);
Result<std::vector<Fail2banJail>> Fail2banListJails(const Client& c, const CallContext& ctx);
Status Fail2banUpdateJail(const Client& c, const CallContext& ctx, std::string_view jail,
                          const Fail2banUpdateJailRequest& req);
Status Fail2banUnbanIP(const Client& c, const CallContext& ctx, std::string_view jail,
                       std::string_view ip);
// The complete list, not a change.
Status SetFail2banWhitelist(const Client& c, const CallContext& ctx, const List<std::string>& ips);

// --- packet filter and geo-block -----------------------------------------------

Result<JSONMap> GetFirewallStatus(const Client& c, const CallContext& ctx);
// The rules as the agent wrote them.
Result<json::Raw> GetFirewallRules(const Client& c, const CallContext& ctx);
// The rule objects are the agent's own: passed on unchanged.
Status AddFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule);
Status UpdateFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule);
// A DELETE with a JSON body.
Status DeleteFirewallRule(const Client& c, const CallContext& ctx, const JSONMap& rule);
Status ToggleFirewall(const Client& c, const CallContext& ctx, bool enabled);
Result<GeoBlockConfig> GetGeoBlock(const Client& c, const CallContext& ctx);
Result<JSONMap> SetGeoBlock(const Client& c, const CallContext& ctx, const GeoBlockInput& in);

// --- SSH, updates and the audit ------------------------------------------------

Result<JSONMap> GetSecurityConfig(const Client& c, const CallContext& ctx);
Status UpdateSSHConfig(const Client& c, const CallContext& ctx, const JSONMap& config);
Status UpdateUnattendedUpgrades(const Client& c, const CallContext& ctx, bool enabled);
Result<std::vector<SecurityAuditCheck>> SecurityAudit(const Client& c, const CallContext& ctx);
// The answer's top-level message, which the callers show as their own.
Result<std::string> SecurityFix(const Client& c, const CallContext& ctx, std::string_view check);

// --- malware scanner -----------------------------------------------------------

Result<EnsureMaldetResponse> EnsureMaldet(const Client& c, const CallContext& ctx);
Result<StartMalwareScanResponse> StartMalwareScan(const Client& c, const CallContext& ctx,
                                                  std::string_view username,
                                                  const StartMalwareScanRequest& req);
// No progress and no error once the scan no longer runs on the agent: it
// answers 404, or an error whose body says "not_running".
Result<std::optional<MalwareScanProgress>> GetMalwareScanProgress(const Client& c,
                                                                  const CallContext& ctx,
                                                                  uint64_t scan_id);
Status CancelMalwareScan(const Client& c, const CallContext& ctx, uint64_t scan_id);
Status QuarantineMalwareFile(const Client& c, const CallContext& ctx, std::string_view username,
                             const QuarantineMalwareFileRequest& req);

}  // namespace zorvik::agent
