#pragma once
// The options of a stand-in agent that the registry treats as remote.

#include <string>
#include <utility>

#include "support/stand_in_agent.h"

namespace zorvik::testing {

// A stand-in agent at 127.0.0.2 (pinned like any remote agent) that wants
// the given token.
inline StandInAgentOptions agent_at_2(std::string token) {
  return {.address = "127.0.0.2", .token = std::move(token)};
}

}  // namespace zorvik::testing
