#pragma once
// The packet filter and GeoIP block-list of a managed server, through its
// agent: FirewallHandler.

#include <boost/describe.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// One entry of the rule list; protected: the comment is one of
// ProtectedFirewallComments.
struct firewallRule {
  int64_t handle = 0;
  std::string chain;
  std::string protocol;
  int64_t port = 0;
  std::string ports;
  std::string source;
  std::string action;
  std::string comment;
  bool is_protected = false;
};
BOOST_DESCRIBE_STRUCT(firewallRule, (),
                      (handle, chain, protocol, port, ports, source, action, comment, is_protected))
std::span<const json::Field> zorvik_json_fields(const firewallRule*);

// The rules of the agent's data (JSON text), in its order: elements that
// are objects with a protocol, a port, ports or a source. nullopt when the
// data is no list or no element qualifies.
std::optional<std::vector<firewallRule>> addProtectedFlag(std::string_view data_json);

class FirewallHandler {
 public:
  explicit FirewallHandler(std::shared_ptr<agent::Resolver> resolver);

  void GetStatus(http::Context& c);
  void GetRules(http::Context& c);
  void AddRule(http::Context& c);
  void UpdateRule(http::Context& c);
  void DeleteRule(http::Context& c);
  void Toggle(http::Context& c);
  void GetGeoBlock(http::Context& c);
  void SetGeoBlock(http::Context& c);

 private:
  struct RuleChange;
  // The server_id's agent, or the default one (nullptr: none); nullopt
  // after answering 400 or 404.
  std::optional<std::shared_ptr<agent::Client>> resolveAgent(http::Context& c) const;
  // The same for the changes, which answer 503 without an agent.
  std::shared_ptr<agent::Client> requireAgent(http::Context& c) const;
  void changeRule(http::Context& c, const RuleChange& change) const;

  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::handlers
