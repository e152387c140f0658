#pragma once
// Security centre records: incidents, customers' posture scores over time,
// compliance readiness snapshots, and malware scans of sites with their
// findings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "db/record.h"
#include "models/sites.h"

namespace zorvik::models {

struct SecurityIncident {
  uint64_t id = 0;
  std::string title;
  std::string severity;
  std::string status;
  std::string description;
  std::string affected_component;
  Time detected_at;
  std::optional<Time> resolved_at;
  bool reportable = false;
  std::optional<Time> reported_at;
  std::string reference;
  Time created_at;
  Time updated_at;
};
BOOST_DESCRIBE_STRUCT(SecurityIncident, (), (id, title, severity, status, description,
                                             affected_component, detected_at, resolved_at,
                                             reportable, reported_at, reference, created_at,
                                             updated_at))
ZORVIK_DB_RECORD(SecurityIncident)

// A history row: the customer may be gone, the score stays.
struct SecurityPostureSnapshot {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  Time created_at;
  int64_t score = 0;
  bool all_green = false;
  int64_t sites_evaluated = 0;
  int64_t sites_total = 0;
};
BOOST_DESCRIBE_STRUCT(SecurityPostureSnapshot, (), (id, customer_id, created_at, score, all_green,
                                                    sites_evaluated, sites_total))
ZORVIK_DB_RECORD(SecurityPostureSnapshot)

struct CraSnapshot {
  uint64_t id = 0;
  Time created_at;
  int64_t readiness_pct = 0;
  int64_t assessed = 0;
  int64_t passed = 0;
  int64_t total = 0;
  std::string panel_version;
  std::string triggered_by;
  std::string payload;  // the full result as JSON text
};
BOOST_DESCRIBE_STRUCT(CraSnapshot, (), (id, created_at, readiness_pct, assessed, passed, total,
                                        panel_version, triggered_by, payload))
ZORVIK_DB_RECORD(CraSnapshot)

struct MalwareFinding {
  uint64_t id = 0;
  uint64_t scan_id = 0;
  std::string file_path;
  std::string threat_name;
  std::string threat_type;
  std::string severity;
  std::string status;
  std::optional<Time> quarantined_at;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(MalwareFinding, (), (id, scan_id, file_path, threat_name, threat_type,
                                           severity, status, quarantined_at, created_at))
ZORVIK_DB_RECORD(MalwareFinding)

struct MalwareScan {
  uint64_t id = 0;
  uint64_t site_id = 0;
  uint64_t subscription_id = 0;
  uint64_t server_id = 0;
  std::string triggered_by;
  std::string scan_type;
  std::string status;
  int64_t files_scanned = 0;
  int64_t threats_found = 0;
  std::optional<Time> started_at;
  std::optional<Time> completed_at;
  std::string error_message;
  Time created_at;
  // SHA-256 of the scan's own call-back token; the token itself is sent
  // only to the agent that runs the scan.
  std::string callback_token_hash;
  // When a call-back's result was stored; a scan takes one result only.
  std::optional<Time> result_stored_at;
  std::optional<Site> site;              // sent when loaded
  std::vector<MalwareFinding> findings;  // sent when loaded
};
BOOST_DESCRIBE_STRUCT(MalwareScan, (), (id, site_id, subscription_id, server_id, triggered_by,
                                        scan_type, status, files_scanned, threats_found,
                                        started_at, completed_at, error_message, created_at,
                                        callback_token_hash, result_stored_at, site, findings))
ZORVIK_DB_RECORD(MalwareScan)

}  // namespace zorvik::models
