#pragma once
// The site doctor: findings about one site from what the database knows
// (certificates, malware, WordPress) and what its agent reports (slice,
// diagnostics signals, container), a score, and the summaries of many
// sites that read the database only.

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/json.h"

namespace zorvik::agent {
struct SliceMetrics;
struct SiteDiagnosticsResult;
struct ContainerStatusInfo;
}  // namespace zorvik::agent

namespace zorvik::handlers {

// Keys sorted on output; each value is already JSON.
using doctorValues = std::map<std::string, json::Raw>;

struct doctorFix {
  std::string action;
  bool destructive = false;  // left out when false
  doctorValues params;       // left out when empty
};
BOOST_DESCRIBE_STRUCT(doctorFix, (), (action, destructive, params))
std::span<const json::Field> zorvik_json_fields(const doctorFix*);

struct doctorFinding {
  std::string code;
  std::string category;
  std::string severity;  // "info", "warning" or "critical"
  double confidence = 0;
  bool customer_visible = false;
  doctorValues evidence;
  std::optional<doctorFix> fix;  // left out when none
};
BOOST_DESCRIBE_STRUCT(doctorFinding, (),
                      (code, category, severity, confidence, customer_visible, evidence, fix))
std::span<const json::Field> zorvik_json_fields(const doctorFinding*);

struct doctorReport {
  uint64_t site_id = 0;
  std::string domain;
  int64_t health_score = 0;
  std::optional<int64_t> previous_score;  // left out when none
  std::string checked_at;
  std::vector<doctorFinding> findings;
};
BOOST_DESCRIBE_STRUCT(doctorReport, (),
                      (site_id, domain, health_score, previous_score, checked_at, findings))
std::span<const json::Field> zorvik_json_fields(const doctorReport*);

struct doctorHistoryItem {
  int64_t health_score = 0;
  int64_t finding_count = 0;
  std::string trigger;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(doctorHistoryItem, (), (health_score, finding_count, trigger, created_at))

struct doctorSummaryItem {
  uint64_t site_id = 0;
  int64_t health_score = 100;
  std::string severity = "ok";
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(doctorSummaryItem, (), (site_id, health_score, severity, count))

struct fleetHealthProblem {
  uint64_t site_id = 0;
  std::string domain;
  std::string severity;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(fleetHealthProblem, (), (site_id, domain, severity, count))

struct fleetHealthResp {
  int64_t total = 0;
  int64_t ok = 0;
  int64_t info = 0;
  int64_t warning = 0;
  int64_t critical = 0;
  int64_t avg_score = 100;
  std::vector<fleetHealthProblem> problems;
};
BOOST_DESCRIBE_STRUCT(fleetHealthResp, (),
                      (total, ok, info, warning, critical, avg_score, problems))

struct doctorFixRequest {
  std::string action;  // required
  bool confirm = false;
};
BOOST_DESCRIBE_STRUCT(doctorFixRequest, (), (action, confirm))
std::span<const json::Field> zorvik_json_fields(const doctorFixRequest*);

// What the three database rules read of one site. Loaded for many sites in
// a fixed number of statements, so a summary never reads per site.
struct doctorCert {
  uint64_t domain_id = 0;  // the active domain row of that name
  std::string domain;
  Time expires_at;
};
struct doctorWordPress {
  uint64_t id = 0;
  std::string wp_path;
  int64_t vulnerability_count = 0;
  int64_t plugin_updates = 0;
  int64_t theme_updates = 0;
};
struct doctorFacts {
  std::vector<doctorCert> certs;  // registry order
  int64_t active_malware = 0;
  std::vector<doctorWordPress> wordpress;  // live, active installations
};

// The rules append their findings in this order: certificates, malware,
// WordPress, slice, server signals, container.
void ruleSSLExpiring(std::vector<doctorFinding>& out, const doctorFacts& facts, Time now);
void ruleMalware(std::vector<doctorFinding>& out, uint64_t site_id, const doctorFacts& facts);
void ruleWordPress(std::vector<doctorFinding>& out, const doctorFacts& facts);
// admin_view: the administrator's fix "raise_limit".
void throttleFindings(std::vector<doctorFinding>& out, const agent::SliceMetrics& m,
                      uint64_t site_id, bool admin_view);
// admin_view: "slow_requests" too.
void serverSignalFindings(std::vector<doctorFinding>& out, const agent::SiteDiagnosticsResult& d,
                          uint64_t site_id, bool admin_view);
// image: the site's start command.
void containerFindings(std::vector<doctorFinding>& out, const agent::ContainerStatusInfo& st,
                       uint64_t site_id, std::string_view image);

// The stored diagnoses a site keeps, newest first.
inline constexpr int64_t kKeptDiagnoses = 50;

// 100 less 5, 15 and 35 for each info, warning and critical finding; never
// below 0.
int64_t healthScore(const std::vector<doctorFinding>& findings);
// The codes sorted by byte value and joined with ",": the history's test of
// "nothing changed".
std::string findingCodes(const std::vector<doctorFinding>& findings);
// The German title a notification names; none for the codes never alerted.
std::optional<std::string_view> findingTitle(std::string_view code);
// The customer's view: only the findings meant for the customer, in order.
std::vector<doctorFinding> customerVisible(std::vector<doctorFinding> findings);

// The query value "ids": comma-separated unsigned ids, blanks around each
// allowed; bad parts and 0 skipped, at most the first 100.
std::vector<uint64_t> parseIDList(std::string_view ids);
// Score, highest severity ("ok" without findings) and count.
doctorSummaryItem summarizeFindings(uint64_t site_id, const std::vector<doctorFinding>& findings);

struct fleetSite {
  std::string domain;
  doctorSummaryItem summary;
};
// Counts by severity, the truncated mean score (100 without sites) and the
// warning and critical sites, critical first, more findings first, stable,
// at most 50.
fleetHealthResp buildFleetHealth(const std::vector<fleetSite>& sites);

}  // namespace zorvik::handlers
