#pragma once
// The security centre: the fleet's software inventory (CycloneDX), the
// hardening audit with its one-click fixes, the incident register, the
// security.txt policy, and the CRA readiness report with its snapshots.

#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/security_endpoints.h"
#include "agent/system_endpoints.h"
#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "handlers/security/admin_tools.h"
#include "handlers/security/feed_reports.h"
#include "http/context.h"
#include "json/json.h"
#include "models/security.h"
#include "models/servers.h"

namespace zorvik::services {
struct Services;
class Settings;
}  // namespace zorvik::services
namespace zorvik::worker {
class Component;
class Lifecycle;
}  // namespace zorvik::worker
namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

// --- SBOM -------------------------------------------------------------------------

struct cdxProperty {
  std::string name;
  std::string value;
};
BOOST_DESCRIBE_STRUCT(cdxProperty, (), (name, value))

struct cdxComponent {
  std::string type;
  std::string name;
  std::string version;
  std::string purl;                     // left out when empty
  std::vector<cdxProperty> properties;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(cdxComponent, (), (type, name, version, purl, properties))
std::span<const json::Field> zorvik_json_fields(const cdxComponent*);

struct cdxTool {
  std::string vendor;   // left out when empty
  std::string name;
  std::string version;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(cdxTool, (), (vendor, name, version))
std::span<const json::Field> zorvik_json_fields(const cdxTool*);

struct cdxMetadata {
  std::string timestamp;
  std::vector<cdxTool> tools;  // left out when empty
  cdxComponent component;
};
BOOST_DESCRIBE_STRUCT(cdxMetadata, (), (timestamp, tools, component))
std::span<const json::Field> zorvik_json_fields(const cdxMetadata*);

struct cdxBOM {
  std::string bomFormat;
  std::string specVersion;
  int64_t version = 0;
  cdxMetadata metadata;
  std::vector<cdxComponent> components;  // [] when empty, never null
};
BOOST_DESCRIBE_STRUCT(cdxBOM, (), (bomFormat, specVersion, version, metadata, components))

// One server's inventory as collected; res is empty when it gave none.
struct srvSBOM {
  std::string name;
  std::optional<agent::SBOMResult> res;
};
// Components merged by name@version in first-seen order, each with the
// "zorvik:servers" property naming the servers that carry it.
std::vector<cdxComponent> mergeSBOMs(const std::vector<srvSBOM>& slots);

// The SBOM property "zorvik:servers" of a component; empty when missing.
std::string componentServers(const cdxComponent& c);

// --- audit ------------------------------------------------------------------------

struct serverResult {
  uint64_t server_id = 0;
  std::string server_name;
  std::optional<std::vector<agent::SecurityAuditCheck>> checks;  // null when not audited
  std::string error;                                             // left out when empty
};
BOOST_DESCRIBE_STRUCT(serverResult, (), (server_id, server_name, checks, error))
std::span<const json::Field> zorvik_json_fields(const serverResult*);

// --- CRA checks -------------------------------------------------------------------

struct craMappedCheck {
  std::string check;
  std::string status;
  std::string message;
  std::string server_name;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(craMappedCheck, (), (check, status, message, server_name))
std::span<const json::Field> zorvik_json_fields(const craMappedCheck*);

struct craRequirement {
  std::string id;
  std::string title_de;
  std::string title_en;
  std::string desc_de;
  std::string desc_en;
  std::string annex_ref;
};
BOOST_DESCRIBE_STRUCT(craRequirement, (), (id, title_de, title_en, desc_de, desc_en, annex_ref))

struct craRequirementResult : craRequirement {
  std::string status;
  std::vector<craMappedCheck> checks;
};
BOOST_DESCRIBE_STRUCT(craRequirementResult, (craRequirement), (status, checks))

struct craReport {
  std::string generated_at;
  std::string panel_version;
  std::string regulation;
  int64_t readiness_pct = 0;
  int64_t assessed = 0;
  int64_t total = 0;
  int64_t passed = 0;
  std::vector<craRequirementResult> requirements;
  std::string disclaimer_de;
  std::string disclaimer_en;
  std::string scope_note_de;
  std::string scope_note_en;
};
BOOST_DESCRIBE_STRUCT(craReport, (), (generated_at, panel_version, regulation, readiness_pct,
                                      assessed, total, passed, requirements, disclaimer_de,
                                      disclaimer_en, scope_note_de, scope_note_en))

// The nine requirements rated from the checks, through the fixed check map.
craReport rateCRAChecks(const std::vector<craMappedCheck>& checks, Time now);
// The "apparmor_confinement" rating of one server; nullopt: no status.
craMappedCheck appArmorCraCheck(const std::optional<agent::AppArmorStatus>& st,
                                std::string server_name);

// --- incidents --------------------------------------------------------------------

struct incidentInput {
  std::string title;
  std::string severity;
  std::string status;
  std::string description;
  std::string affected_component;
  std::optional<Time> detected_at;
  std::optional<Time> resolved_at;
  std::optional<Time> reported_at;
  bool reportable = false;
  std::string reference;
};
BOOST_DESCRIBE_STRUCT(incidentInput, (), (title, severity, status, description,
                                          affected_component, detected_at, resolved_at,
                                          reported_at, reportable, reference))

// Validates in and writes it into inc; false after answering 400.
bool applyIncidentInput(http::Context& c, const incidentInput& in, models::SecurityIncident& inc,
                        Time now);
craMappedCheck incidentRegisterCraCheck(db::Executor& db);

// --- security.txt -----------------------------------------------------------------

struct SecurityTxtPolicy {
  bool enabled = false;
  std::string contact;
  // Zero values here, as a body binds; LoadSecurityTxtPolicy fills the
  // defaults of missing rows (6 months, "de, en").
  int64_t expires_months = 0;
  std::string encryption;
  std::string policy_url;
  std::string acknowledgments;
  std::string preferred_languages;
  std::string canonical;
  std::string published_domain;
  std::string published_at;
};
BOOST_DESCRIBE_STRUCT(SecurityTxtPolicy, (), (enabled, contact, expires_months, encryption,
                                              policy_url, acknowledgments, preferred_languages,
                                              canonical, published_domain, published_at))

SecurityTxtPolicy LoadSecurityTxtPolicy(services::Settings& settings);
std::string normalizeContact(std::string_view contact);
struct GeneratedSecurityTxt {
  std::string text;
  std::string expires;
};
GeneratedSecurityTxt generateSecurityTxt(Time t, const SecurityTxtPolicy& p);
craMappedCheck securityTxtCraCheck(Time now, const SecurityTxtPolicy& p);
// t plus months calendar months, the day carried over as mktime does.
Time addCalendarMonths(Time t, int64_t months);

// --- the handler ------------------------------------------------------------------

class SecurityHandler;

// One feed report's worker: every 12 h after its first delay, while on;
// build answers the count it compares (event empty: it only refreshes).
struct FeedWorker {
  std::string_view name;
  std::string_view start_line;
  std::string_view failure_line;
  std::string_view event;
  std::string_view message;
  std::chrono::milliseconds first_delay;
  std::chrono::seconds deadline;
  std::function<bool(SecurityHandler&)> on;
  std::function<Result<int64_t>(SecurityHandler&, const CallContext&)> build;
};

class SecurityHandler : public std::enable_shared_from_this<SecurityHandler> {
 public:
  explicit SecurityHandler(std::shared_ptr<const services::Services> services,
                           FeedSources feeds = {});

  // The feed reports (cache, refresh=1, 502 on a failed feed).
  void AdminCVEReport(http::Context& c);
  Result<cveReport> buildCVEReport(const CallContext& ctx) const;
  worker::Component& StartCVEFeedWorker(worker::Lifecycle& lifecycle);
  void AdminSBOMCVEReport(http::Context& c);
  Result<sbomCVEReport> buildSBOMCVEReport(const CallContext& ctx) const;
  worker::Component& StartSBOMOSVFeedWorker(worker::Lifecycle& lifecycle);
  void AdminPHPSupport(http::Context& c);
  Result<phpSupportReport> buildPHPSupportReport(const CallContext& ctx) const;
  worker::Component& StartPHPSupportWorker(worker::Lifecycle& lifecycle);
  // Never fails: an unreachable agent or a failed scan is the site's finding.
  void AdminContainerCVEReport(http::Context& c);
  containerCVEReport buildContainerCVEReport(const CallContext& ctx) const;
  worker::Component& StartContainerCVEFeedWorker(worker::Lifecycle& lifecycle);

  // Report switches of the security centre's feed reports.
  void UpdateCVESettings(http::Context& c);
  void UpdateSBOMCVESettings(http::Context& c);

  void AdminCRASBOM(http::Context& c);
  void AdminSecurityAudit(http::Context& c);
  void AdminSecurityFix(http::Context& c);

  void ListIncidents(http::Context& c);
  void CreateIncident(http::Context& c);
  void UpdateIncident(http::Context& c);
  void DeleteIncident(http::Context& c);

  void GetSecurityTxt(http::Context& c);
  void UpdateSecurityTxt(http::Context& c);
  void PublishSecurityTxt(http::Context& c);

  void AdminCRAReport(http::Context& c);
  void ListCRASnapshots(http::Context& c);
  void CreateCRASnapshot(http::Context& c);
  void DownloadCRASnapshot(http::Context& c);
  void DeleteCRASnapshot(http::Context& c);

  // AppArmor of the fleet and of one server; PostgreSQL of the panel host
  // (or the server_id's server).
  void AdminAppArmorStatus(http::Context& c);
  void AdminSetAppArmorMode(http::Context& c);
  void AdminAppArmorDenials(http::Context& c);
  void AdminPostgresStatus(http::Context& c);
  // Under its own 35 minutes, not the request's; one at a time per agent.
  void AdminPostgresUpgrade(http::Context& c);

  // Every active server's inventory, merged; a server that cannot be asked
  // is left out. Fails only when the servers cannot be read
  // (kErrServersUnread).
  Result<std::vector<cdxComponent>> gatherSBOMComponents(const CallContext& ctx) const;
  Result<cdxBOM> buildCycloneDX(const CallContext& ctx) const;
  // password_policy_min_length, then brute_force_protection.
  std::vector<agent::SecurityAuditCheck> panelLevelChecks() const;
  std::vector<serverResult> auditServers(const CallContext& ctx,
                                         const std::vector<models::Server>& servers) const;
  Result<std::vector<craMappedCheck>> collectCRAChecks(const CallContext& ctx) const;
  Result<craReport> assembleCRAReport(const CallContext& ctx) const;
  Result<models::CraSnapshot> takeCRASnapshot(const CallContext& ctx,
                                              std::string_view trigger) const;
  // One pass of the weekly snapshot worker.
  void maybeScheduledSnapshot(const CallContext& ctx) const;
  // The worker started on the lifecycle (tests call its run_once).
  worker::Component& StartCRASnapshotWorker(worker::Lifecycle& lifecycle);

 private:
  worker::Component& startFeedWorker(worker::Lifecycle& lifecycle, const FeedWorker& w);
  void notifyCount(const FeedWorker& w, int64_t count) const;
  void updateReportSwitch(http::Context& c, std::string_view key);
  // Active servers as the database returns them; kErrServersUnread when
  // the read fails.
  Result<std::vector<models::Server>> activeServers() const;
  Time now() const;
  // The server_id's agent, else the first active server's; nullptr after
  // answering 400, 404 or 502.
  std::shared_ptr<agent::Client> pgUpgradeAgent(http::Context& c) const;

  std::shared_ptr<const services::Services> services_;
  FeedSources feeds_;
  RunningUpgrades pg_upgrades_;
};

}  // namespace zorvik::handlers
