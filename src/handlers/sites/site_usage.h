#pragma once
// The rows of the resource usage answers: a slice's live figures (keys of
// SliceMetrics first) with the site or the owner beside them, and the
// ranking of the dashboards.

#include <boost/describe.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/site_endpoints.h"
#include "json/json.h"

namespace zorvik::handlers {

// Per site.
struct customerResourceRow : agent::SliceMetrics {
  uint64_t site_id = 0;
  std::string domain;
  std::string app_type;
  std::string customer_name;  // left out when empty
};
BOOST_DESCRIBE_STRUCT(customerResourceRow, (agent::SliceMetrics),
                      (site_id, domain, app_type, customer_name))
std::span<const json::Field> zorvik_json_fields(const customerResourceRow*);

// Per slice of one server; an owner that is unknown is 0 and "".
struct resourceUsageRow : agent::SliceMetrics {
  uint64_t customer_id = 0;
  std::string customer_name;
};
BOOST_DESCRIBE_STRUCT(resourceUsageRow, (agent::SliceMetrics), (customer_id, customer_name))

inline constexpr size_t kHotspotLimit = 60;

// Available slices with a memory limit, highest score first (the larger of
// the memory and task percentages, 1000 more when throttled), equal scores
// in their order; at most limit rows.
std::vector<customerResourceRow> topResourceHotspots(std::vector<customerResourceRow> rows,
                                                     size_t limit);

}  // namespace zorvik::handlers
