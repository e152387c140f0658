#pragma once
// The deliverability score of a domain and the dashboard snapshot of all
// mail domains' grades, as the routes answer them and the cache keeps them.

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zorvik::services {
class Settings;
}

namespace zorvik::handlers {

struct deliverabilityCheck {
  std::string key;
  bool ok = false;
  int64_t weight = 0;
  std::string detail;
};
BOOST_DESCRIBE_STRUCT(deliverabilityCheck, (), (key, ok, weight, detail))

struct deliverabilityScore {
  std::string domain;
  int64_t score = 0;
  std::string grade;
  std::vector<deliverabilityCheck> checks;
};
BOOST_DESCRIBE_STRUCT(deliverabilityScore, (), (domain, score, grade, checks))

struct deliverabilityDashboardEntry {
  uint64_t domain_id = 0;
  std::string domain;
  std::string customer_name;  // omitted when empty
  int64_t score = 0;
  std::string grade;
};
BOOST_DESCRIBE_STRUCT(deliverabilityDashboardEntry, (),
                      (domain_id, domain, customer_name, score, grade))
std::span<const json::Field> zorvik_json_fields(const deliverabilityDashboardEntry*);

struct deliverabilityDashboard {
  bool enabled = false;
  std::string checked_at;
  std::string source;
  int64_t total = 0;
  std::optional<std::map<std::string, int64_t>> summary;  // null only when disabled
  std::optional<std::vector<deliverabilityDashboardEntry>> entries;
  std::string note;
};
BOOST_DESCRIBE_STRUCT(deliverabilityDashboard, (),
                      (enabled, checked_at, source, total, summary, entries, note))

// "A" 5, "B" 4, "C" 3, "D" 2, anything else 1.
int gradeRank(std::string_view grade);
// The lower-cased value of the record's "p" tag; empty without one.
std::string dmarcPolicyTag(std::string_view record);
// The stored snapshot; nothing when missing, undecodable or of another source.
std::optional<deliverabilityDashboard> loadDeliverabilityCache(services::Settings& settings);
void saveDeliverabilityCache(services::Settings& settings, const deliverabilityDashboard& d);

}  // namespace zorvik::handlers
