#pragma once
// FleetTest with servers whose agent is a stand-in, for the system, repair
// and log tests.

#include <string>
#include <string_view>
#include <vector>

#include "support/fleet_fixture.h"

namespace zorvik::testing {

class SystemFixture : public FleetTest {
 protected:
  // A server row of the stand-in agent, pinned, with token "tok".
  models::Server agent_server(const StandInAgent& a, std::string name, bool active = true,
                              std::string roles = "standalone") {
    return server({.name = std::move(name), .hostname = "h.example", .agent_url = a.url(),
                   .agent_token = "tok", .roles = std::move(roles),
                   .agent_tls_fingerprint = a.fingerprint(), .active = active});
  }
  static std::vector<AgentCall> calls_to(const StandInAgent& a, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& call : a.calls())
      if (call.path == path) out.push_back(call);
    return out;
  }
};

}  // namespace zorvik::testing
