#pragma once
// Stand-ins for the outside HTTPS services besides the agents: a public
// DNS-over-HTTPS resolver (JSON form) and the Cloudflare v4 DNS API. Both
// run on a stand-in agent's HTTPS server on loopback, record every call and
// are trusted through ca_file().
//
//   StandInDoH doh;
//   doh.set("example.com", "A", {"203.0.113.5"});
//   StandInCloudflare cf;
//   cf.add({.type = "SRV", .name = "_sip._tcp.example.com", .content = "1 1 5060 sip"});

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/stand_in_agent.h"

namespace zorvik::testing {

class StandInDoH {
 public:
  StandInDoH();
  ~StandInDoH();

  std::string url() const;
  const std::string& ca_file() const;
  // The data of the answers for name and type, as the resolver gives them
  // (TXT data in quotes); an unset pair answers without records.
  void set(const std::string& name, const std::string& type, std::vector<std::string> data);
  // Forgets every answer set so far.
  void clear();
  // While on, every query gets a body that is no JSON (the lookup fails).
  void set_down(bool down);
  // "name|type" of every query, in order.
  std::vector<std::string> queries() const;
  std::vector<AgentCall> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct CFStoredRecord {
  std::string id;  // given by the stand-in when empty
  std::string type;
  std::string name;
  std::string content;
  int64_t ttl = 300;
  std::optional<int64_t> priority;
};

class StandInCloudflare {
 public:
  // zone_id: the only zone that exists; token: the bearer it wants.
  explicit StandInCloudflare(std::string zone_id = "cfzone1", std::string token = "cf-secret");
  ~StandInCloudflare();

  std::string url() const;
  const std::string& ca_file() const;
  // Stores a record as if it had been made earlier; its id.
  std::string add(CFStoredRecord r);
  std::vector<CFStoredRecord> records() const;
  // Requests of these methods ("POST", "PATCH", "DELETE") answer 500 and
  // change nothing.
  void fail_method(const std::string& method);
  std::vector<AgentCall> calls() const;
  // Calls of the method, in order.
  std::vector<AgentCall> calls_of(const std::string& method) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::testing
