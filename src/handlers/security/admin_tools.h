#pragma once
// The AppArmor and PostgreSQL tools of SecurityHandler: the records of the
// fleet's AppArmor state, and the agents with a PostgreSQL upgrade in
// flight.

#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/security_endpoints.h"
#include "json/json.h"

namespace zorvik::handlers {

// One server's AppArmor state; status absent when it gave none.
struct serverEntry {
  uint64_t server_id = 0;
  std::string server_name;
  std::optional<agent::AppArmorStatus> status;  // left out when absent
  std::string error;                            // left out when empty
};
BOOST_DESCRIBE_STRUCT(serverEntry, (), (server_id, server_name, status, error))
std::span<const json::Field> zorvik_json_fields(const serverEntry*);

struct appArmorSummary {
  int64_t servers = 0;
  int64_t servers_available = 0;
  int64_t brantul_profiles = 0;
  int64_t brantul_enforced = 0;
  int64_t brantul_complain = 0;
};
BOOST_DESCRIBE_STRUCT(appArmorSummary, (),
                      (servers, servers_available, brantul_profiles, brantul_enforced,
                       brantul_complain))

// servers: the number of entries; the sums over the entries whose status
// says available.
appArmorSummary summarizeAppArmor(const std::vector<serverEntry>& entries);

// The agents with an upgrade running, by agent URL (which names its
// server). An entry holds until its call returns or its deadline passes,
// whichever comes first: a call that hangs past it blocks nothing.
class RunningUpgrades {
 public:
  using Clock = std::chrono::steady_clock;

  // The run's ticket; nullopt while key runs and its deadline lies after
  // now.
  std::optional<uint64_t> try_begin(const std::string& key, Clock::time_point now,
                                    Clock::time_point deadline);
  // Ends the run of that ticket; a later run of the key stays.
  void end(const std::string& key, uint64_t ticket);

 private:
  struct Run {
    uint64_t ticket = 0;
    Clock::time_point deadline;
  };
  std::mutex mu_;
  std::map<std::string, Run> running_;  // under mu_
  uint64_t next_ticket_ = 0;            // under mu_
};

}  // namespace zorvik::handlers
