#pragma once
// The administrator's system screen: live facts and direct actions on one
// managed server (metrics, services, fail2ban, OPcache, reboot), the start
// page's counts and first-steps checklist, the site and system repair, and
// the release notes.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/site_endpoints.h"
#include "base/call_context.h"
#include "json/json.h"

namespace zorvik::db {
class Executor;
class Pool;
}  // namespace zorvik::db
namespace zorvik::http {
class Context;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::handlers {

// GET /admin/system/stats.
struct systemStats {
  int64_t customers = 0;
  int64_t sites = 0;
  int64_t domains = 0;
  int64_t databases = 0;
  int64_t subscriptions = 0;
  int64_t active_subs = 0;
  int64_t suspended_subs = 0;
  int64_t mailboxes = 0;
  int64_t ftp_accounts = 0;
  int64_t cron_jobs = 0;
  int64_t wp_vulnerable_installs = 0;
  int64_t wp_vulnerabilities_total = 0;
};
BOOST_DESCRIBE_STRUCT(systemStats, (),
                      (customers, sites, domains, databases, subscriptions, active_subs,
                       suspended_subs, mailboxes, ftp_accounts, cron_jobs, wp_vulnerable_installs,
                       wp_vulnerabilities_total))

// GET /admin/onboarding/status.
struct onboardingStatus {
  bool has_package = false;
  bool has_customer = false;
  bool has_subscription = false;
  bool has_site = false;
  bool has_remote_server = false;
  bool completed = false;
};
BOOST_DESCRIBE_STRUCT(onboardingStatus, (),
                      (has_package, has_customer, has_subscription, has_site, has_remote_server,
                       completed))

// A failed count reads 0.
systemStats CountSystemStats(db::Executor& db);
onboardingStatus ReadOnboardingStatus(db::Executor& db);

// The body of POST /admin/system/repair; whatever does not bind is 0 or "".
struct repairRequest {
  uint64_t server_id = 0;
  uint64_t subscription_id = 0;
  std::string repair_type;
};
BOOST_DESCRIBE_STRUCT(repairRequest, (), (server_id, subscription_id, repair_type))

struct repairResult {
  uint64_t site_id = 0;
  std::string domain;
  uint64_t server_id = 0;
  std::string status;  // "ok" or "error"
  std::string error;   // left out when empty
};
BOOST_DESCRIBE_STRUCT(repairResult, (), (site_id, domain, server_id, status, error))
inline constexpr json::Field kRepairResultFields[] = {{"error", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const repairResult*) {
  return kRepairResultFields;
}

struct serverRepair {
  uint64_t server_id = 0;
  std::string server_name;
  std::string status;
  std::vector<std::string> repairs;  // left out when empty
  std::string error;                 // left out when empty
};
BOOST_DESCRIBE_STRUCT(serverRepair, (), (server_id, server_name, status, repairs, error))
inline constexpr json::Field kServerRepairFields[] = {{"repairs", "", json::kOmitEmpty},
                                                      {"error", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const serverRepair*) {
  return kServerRepairFields;
}

// One server of GET /admin/system/orphans.
struct serverOrphans {
  uint64_t server_id = 0;
  std::string hostname;
  std::optional<std::vector<agent::OrphanEntry>> orphans;  // null when not asked or failed
  std::string error;                                       // left out when empty
};
BOOST_DESCRIBE_STRUCT(serverOrphans, (), (server_id, hostname, orphans, error))
inline constexpr json::Field kServerOrphansFields[] = {{"error", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const serverOrphans*) {
  return kServerOrphansFields;
}

// Versions compared part by part at "."; a part is a signed decimal or
// counts as 0. semverCompare trims both first and gives -1, 0 or 1;
// versionLTE does not trim.
int semverCompare(std::string_view a, std::string_view b);
bool versionLTE(std::string_view a, std::string_view b);
// The notes up to the higher of the stable version and the panel's own
// (a development build, "dev", caps at the stable version alone); all of
// them without a cap.
std::map<std::string, std::string> CutToStable(std::map<std::string, std::string> notes,
                                               std::string_view stable, std::string_view own);
// Each remote server, then the panel host, downgraded to its own channel's
// version when the installed one is newer.
void alignFleetToChannelVersion(const CallContext& ctx, db::Executor& db,
                                const agent::Resolver& resolver);

struct OrphanKind;

class SystemHandler {
 public:
  // release_feed_url: the base of changelog.json and stable-version.json;
  // empty, the feed counts as unavailable.
  SystemHandler(const services::Services& s, std::string release_feed_url = {});

  void Metrics(http::Context& c);
  void Services(http::Context& c);
  void Fail2ban(http::Context& c);
  void Unban(http::Context& c);
  void OPcacheStatus(http::Context& c);
  void OPcacheReset(http::Context& c);
  void Reboot(http::Context& c);
  void Stats(http::Context& c);
  void OnboardingStatus(http::Context& c);
  void RepairSites(http::Context& c);
  void GetWhatsNew(http::Context& c);

  // Orphans on the servers: the list, and the clean-up of one name.
  void ListOrphans(http::Context& c);
  void CleanupOrphan(http::Context& c);
  void CleanupApacheOrphan(http::Context& c);

  // Package updates.
  void UpdateStatus(http::Context& c);
  void TriggerUpgrade(http::Context& c);
  void TriggerResetToChannel(http::Context& c);
  void UpdateSettings(http::Context& c);
  void GetChangelog(http::Context& c);

 private:
  // The agent of the query's server_id (default server without one); a
  // nullptr value when no server is active, nullopt after a 400/404.
  std::optional<std::shared_ptr<agent::Client>> resolveAgent(http::Context& c);
  // resolveAgent, answering 503 "no server configured" when there is none.
  std::shared_ptr<agent::Client> requireAgentSys(http::Context& c);
  std::optional<std::string> phpVersion(http::Context& c);
  template <class Call>
  void relay(http::Context& c, std::string_view log_line, Call call);
  void repairSystem(http::Context& c, const repairRequest& in);
  template <class Request, class Cleaned>
  void cleanupOrphan(http::Context& c, const OrphanKind& kind);

  // nullopt when the feed is unavailable (unreachable, not 200, not an
  // object of strings, empty).
  std::optional<std::map<std::string, std::string>> fetchChangelogJSON(const CallContext& ctx);
  std::string fetchStableVersion(const CallContext& ctx);

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<agent::Resolver> resolver_;
  std::shared_ptr<services::Settings> settings_;
  std::weak_ptr<worker::Lifecycle> lifecycle_;
  std::string release_feed_url_;
};

}  // namespace zorvik::handlers
