#pragma once
// The customer's security posture: eight isolation layers per site as the
// site's agent reports them, weighted into a score per site and for the
// customer, and the daily snapshots behind its history.

#include <boost/describe.hpp>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "json/json.h"

namespace zorvik::models {
struct SecurityPostureSnapshot;
}

namespace zorvik::handlers {

struct PostureLayerDef {
  std::string_view code;
  std::string_view severity;
};
// In this order; the weight follows from the severity.
inline constexpr PostureLayerDef kPostureLayers[] = {
    {"fpm_pool", "critical"},      {"open_basedir", "critical"}, {"disable_functions", "critical"},
    {"ffi_disabled", "critical"},  {"webroot_perms", "critical"}, {"tmp_isolated", "warning"},
    {"apparmor_loaded", "warning"}, {"slice_limits", "info"},
};
// "critical" 3, "warning" 2, anything else 1.
int64_t postureWeight(std::string_view severity);

using PostureLayers = std::map<std::string, bool>;

// The achieved share of the weights times 100, rounded half away from
// zero; 0 when no weight counts.
int64_t postureScore(const PostureLayers& layers);

struct postureLayer {
  std::string code;
  std::string severity;
  int64_t passed = 0;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(postureLayer, (), (code, severity, passed, total))

struct postureSiteRow {
  uint64_t site_id = 0;
  std::string domain;
  int64_t score = 0;
  std::string apparmor_mode;  // left out when empty
  PostureLayers layers;
};
BOOST_DESCRIBE_STRUCT(postureSiteRow, (), (site_id, domain, score, apparmor_mode, layers))
std::span<const json::Field> zorvik_json_fields(const postureSiteRow*);

struct customerPostureResponse {
  int64_t score = 0;
  int64_t sites_evaluated = 0;
  int64_t sites_total = 0;
  int64_t unreachable = 0;
  std::string apparmor_mode;  // left out when empty
  int64_t all_green_days = 0;
  std::vector<postureLayer> layers;
  std::vector<postureSiteRow> sites;
};
BOOST_DESCRIBE_STRUCT(customerPostureResponse, (),
                      (score, sites_evaluated, sites_total, unreachable, apparmor_mode,
                       all_green_days, layers, sites))
std::span<const json::Field> zorvik_json_fields(const customerPostureResponse*);

struct postureHistoryPoint {
  int64_t score = 0;
  bool all_green = false;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(postureHistoryPoint, (), (score, all_green, created_at))

// Whole days since the oldest snapshot of the green run that the newest
// snapshot starts (snapshots newest first); 0 without one.
int64_t greenRunDays(const std::vector<models::SecurityPostureSnapshot>& newest_first, Time now);

}  // namespace zorvik::handlers
