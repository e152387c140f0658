#pragma once
// The DNS server behind a stand-in agent: zones and their record sets held
// in memory, served on the agent's DNS paths.
//
//   StandInAgent agent;
//   StandInDNS dns(agent);
//   dns.add_zone("only-here.example.");
//
// A zone is kept under its name with the final dot (added when a create
// lacks it). Creating an existing zone answers 409, reading, patching or deleting a
// missing one 404 {"error":"Not Found"}; a patch REPLACEs or DELETEs whole
// record sets, and refuses (422) a patch with a record-set name without its
// final dot or one that would leave a CNAME beside other data, as PowerDNS
// does; zone ids in paths may lack the final dot. Transfer settings and the DNSSEC switch are
// kept per zone. Routes scripted with agent.on(...) win over the model.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/stand_in_agent.h"

namespace zorvik::testing {

struct StandInRRset {
  int64_t ttl = 0;
  std::vector<std::string> contents;
};

struct StandInZone {
  std::string kind = "Native";
  uint32_t serial = 1;
  std::vector<std::string> masters;
  // (owner name, type) -> record set
  std::map<std::pair<std::string, std::string>, StandInRRset> rrsets;
  bool dnssec = false;
  std::string transfer;  // the last transfer settings as sent (JSON); empty before
};

class StandInDNS {
 public:
  explicit StandInDNS(StandInAgent& agent);

  void add_zone(const std::string& name, StandInZone zone = {});
  std::optional<StandInZone> zone(const std::string& name) const;
  std::vector<std::string> zone_names() const;
  // The record set's contents; empty when it is missing.
  std::vector<std::string> contents(const std::string& zone, const std::string& owner,
                                    const std::string& type) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, StandInZone> zones;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorvik::testing
