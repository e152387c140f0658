#pragma once
// The one log-forwarding configuration (row 1) and its distribution to the
// agents: after a save, and once at every start when it is enabled.

#include <boost/describe.hpp>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agent/system_endpoints.h"
#include "base/call_context.h"
#include "json/json.h"
#include "models/servers.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

inline constexpr int64_t kDefaultLogForwardingPort = 6514;

// What an agent is sent for the configuration.
agent::LogForwardingSettings LogForwardingSettingsOf(const models::LogForwardingConfig& config);

// Row 1; when it cannot be read, the default row (disabled, port 6514,
// every source on), stored if it can be.
models::LogForwardingConfig loadLogForwarding(db::Executor& db);

struct ServerForwardingResult {
  uint64_t server_id = 0;
  std::string name;
  bool ok = false;
  std::string error;  // left out when empty; "agent nicht erreichbar" without a client
};
BOOST_DESCRIBE_STRUCT(ServerForwardingResult, (), (server_id, name, ok, error))
std::span<const json::Field> zorvik_json_fields(const ServerForwardingResult*);

// The configuration to every active server in turn, each call within 90 s
// of ctx.
std::vector<ServerForwardingResult> pushLogForwarding(const CallContext& ctx, db::Executor& db,
                                                      const agent::Resolver& resolver,
                                                      const models::LogForwardingConfig& config);

// The start-up push: an enabled row 1 to every active server whose client
// can be had (90 s each); nothing without a database, a resolver or an
// enabled row.
void ReconcileLogForwarding(const CallContext& ctx, db::Executor* db,
                            const agent::Resolver* resolver);
// The same as a start-up task of the lifecycle: once, at once.
std::unique_ptr<worker::Component> LogForwardingReconcileTask(std::shared_ptr<db::Executor> db,
                                                              std::shared_ptr<agent::Resolver> resolver);

}  // namespace zorvik::services
