#pragma once
// Removing a customer's objects from its managed servers: the one loop
// behind the customer teardown, the subscription delete and the mailbox
// removal. The callers read the objects, say where an object goes when
// its own server is unknown, and decide what a leftover means for their
// rows; the calls to the agents and the rule that an object the agent no
// longer has (404) counts as removed live here.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent

namespace zorvik::services {

struct ServerObject {
  enum class Kind {
    kSite,        // name: the Linux user
    kDatabase,    // name, db_user, postgres
    kFTPAccount,  // name: the account's user
    kMasterFTP,   // id: the subscription
    kCronJob,     // id
    kZone,        // name: the zone
    kMailbox,     // name: the address; split: on a storage server with gateway entries
    kForwarder,   // name: the source; split: a virtual alias on the gateway
    kCatchAll,    // name: the domain; split: the virtual alias "@domain"
  };
  Kind kind;
  std::string name;
  uint64_t id = 0;
  // The object's own server; 0 when it names none.
  uint64_t server_id = 0;
  std::string db_user;
  bool postgres = false;
  bool split = false;
};

// The agent for an object whose own server is 0, or (unreachable) names a
// server the resolver has no agent for; nullptr when there is none.
using RemovalFallback = std::function<std::shared_ptr<agent::Client>(const ServerObject&,
                                                                     bool unreachable)>;

// The outcome of one object: success (also for a 404 of the agent),
// ErrNoRemovalAgent, or the agent's error.
using RemovalReport = std::function<void(const ServerObject&, const Status&)>;

inline constexpr ErrorValue ErrNoRemovalAgent{"kein Agent", ErrorKind::kUnavailable};

struct RemovalRules {
  RemovalFallback fallback;
  // The gateway of the split layout, whose virtual user and IMAP proxy
  // entry go with a split mailbox; their failures are ignored.
  std::shared_ptr<agent::Client> gateway;
  // A split mailbox whose storage delete failed keeps its gateway entries.
  bool keep_gateway_when_storage_fails = false;
  // Reload the gateway once after its entries changed.
  bool reload_gateway = false;
};

// Removes the objects in their order, one agent call after another, and
// reports each. Returns how many were not removed.
size_t RemoveFromServers(const CallContext& ctx, const agent::Resolver& resolver,
                         std::span<const ServerObject> objects, const RemovalRules& rules,
                         const RemovalReport& report);

}  // namespace zorvik::services
