#pragma once
// The security centre's vulnerability and support reports: the Debian CVE
// report against the security tracker, the SBOM report against OSV, the
// container image scans and the PHP branch support report, each with its
// record, its build (a method of SecurityHandler) and what it asks of its
// feed. Feed addresses come from the environment:
//   DEBIAN_TRACKER_URL, DEBIAN_TRACKER_CA_FILE   the tracker's JSON feed
//   OSV_API_URL, OSV_API_CA_FILE                 the OSV API's base
//   PHP_EOL_FEED_URL, PHP_EOL_FEED_CA_FILE       the PHP end-of-life feed

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "json/json.h"
#include "services/dns/public_dns.h"

namespace zorvik::handlers {

struct FeedSources {
  services::OutboundEndpoint tracker{"https://security-tracker.debian.org/tracker/data/json", ""};
  services::OutboundEndpoint osv{"https://api.osv.dev", ""};
  services::OutboundEndpoint php_eol{"https://endoflife.date/api/php.json", ""};
};
FeedSources feedSources(const config::Getenv& getenv);

// --- Debian CVE report ------------------------------------------------------------

struct cveFinding {
  std::string component;
  std::string version;
  std::string servers;  // left out when empty
  std::string cve;
  std::string severity;
  std::string summary;
  std::string fixed_version;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(cveFinding, (), (component, version, servers, cve, severity, summary,
                                       fixed_version))
std::span<const json::Field> zorvik_json_fields(const cveFinding*);

struct cveReport {
  bool enabled = false;
  std::string checked_at;
  std::string source;
  int64_t components = 0;
  int64_t open_count = 0;
  int64_t resolved_count = 0;
  std::optional<std::vector<cveFinding>> findings;  // null only in the zero report
  std::string note;
};
BOOST_DESCRIBE_STRUCT(cveReport, (), (enabled, checked_at, source, components, open_count,
                                      resolved_count, findings, note))

// --- SBOM against OSV -------------------------------------------------------------

struct osvPackage {
  std::string name;
  std::string ecosystem;
};
BOOST_DESCRIBE_STRUCT(osvPackage, (), (name, ecosystem))

struct osvBatchQuery {
  osvPackage package;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(osvBatchQuery, (), (package, version))

struct osvVuln {
  std::string id;
};
BOOST_DESCRIBE_STRUCT(osvVuln, (), (id))

struct osvQueryBatchResult {
  std::vector<osvVuln> vulns;
};
BOOST_DESCRIBE_STRUCT(osvQueryBatchResult, (), (vulns))

struct sbomCVEFinding {
  std::string component;
  std::string version;
  std::string servers;  // left out when empty
  std::string osv_id;
  std::string summary;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(sbomCVEFinding, (), (component, version, servers, osv_id, summary))
std::span<const json::Field> zorvik_json_fields(const sbomCVEFinding*);

struct sbomCVEReport {
  bool enabled = false;
  std::string checked_at;
  std::string source;
  int64_t components = 0;
  int64_t open_count = 0;
  std::optional<std::vector<sbomCVEFinding>> findings;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(sbomCVEReport, (), (enabled, checked_at, source, components, open_count,
                                          findings, note))

// One batch: the results in the queries' order. A reply without "results"
// is a batch without findings; a status other than 200, or results that do
// not match the queries in number, fail.
Result<std::vector<osvQueryBatchResult>> osvQueryBatch(const CallContext& ctx,
                                                       const services::OutboundEndpoint& osv,
                                                       const std::vector<osvBatchQuery>& queries);
// Summary (else details cut to 160 bytes) by id; failures are passed over.
std::map<std::string, std::string> osvHydrateSummaries(const CallContext& ctx,
                                                       const services::OutboundEndpoint& osv,
                                                       const std::vector<std::string>& ids);

// --- container images -------------------------------------------------------------

struct containerCVEFinding {
  uint64_t site_id = 0;
  std::string domain;
  std::string image;
  std::string server;  // left out when empty
  int64_t critical = 0;
  int64_t high = 0;
  int64_t medium = 0;
  int64_t fixable_critical = 0;
  std::string error;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(containerCVEFinding, (), (site_id, domain, image, server, critical, high,
                                                medium, fixable_critical, error))
std::span<const json::Field> zorvik_json_fields(const containerCVEFinding*);

struct containerCVEReport {
  bool enabled = false;
  std::string checked_at;
  int64_t sites = 0;
  int64_t critical_total = 0;
  std::optional<std::vector<containerCVEFinding>> findings;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(containerCVEReport, (), (enabled, checked_at, sites, critical_total,
                                               findings, note))

// --- PHP branch support -----------------------------------------------------------

struct eolCycle {
  std::string cycle;
  std::string latest;
  std::string eol;  // the raw JSON value; empty when absent
};

struct phpSupportFinding {
  std::string branch;
  std::string installed;
  std::string latest_patch;
  std::string eol_date;
  bool is_eol = false;
  bool behind_patch = false;
  std::string severity;
  std::string servers;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(phpSupportFinding, (), (branch, installed, latest_patch, eol_date, is_eol,
                                              behind_patch, severity, servers))
std::span<const json::Field> zorvik_json_fields(const phpSupportFinding*);

struct phpSupportReport {
  bool enabled = false;
  std::string checked_at;
  std::string source;
  int64_t ok_count = 0;
  int64_t problem_count = 0;
  std::optional<std::vector<phpSupportFinding>> findings;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(phpSupportReport, (), (enabled, checked_at, source, ok_count,
                                             problem_count, findings, note))

// The feed's branches by cycle (a later entry replaces an earlier one);
// status 200 required.
Result<std::map<std::string, eolCycle>> fetchPHPEOL(const CallContext& ctx,
                                                    const services::OutboundEndpoint& feed);
// The end-of-life date text and whether now is past it.
std::pair<std::string, bool> phpBranchEOL(std::string_view raw_eol, Time now);

}  // namespace zorvik::handlers
