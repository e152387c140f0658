#pragma once
// The agent of a server: the one a request's server_id names, and the one
// a stored server id names. A wrong id is refused rather than sent to
// another server: an unban, a reboot or a cache reset meant for one server
// must never reach the panel host instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

enum class Envelope : uint8_t;

using AgentFallback = std::function<std::shared_ptr<agent::Client>()>;

// Where a route's own texts differ from the rule's defaults.
struct ServerParamOptions {
  // "0" takes the fallback as an empty text does (the routes that
  // name 0 as "the default server").
  bool zero_is_default = false;
  // The message of the 404.
  std::string_view not_found_message;
};

// Empty text: fallback(), which may give nullptr (no server to ask; the
// caller answers its own 503). Otherwise the text must be an unsigned
// decimal id (leading zeros allowed), else 400 "ungültige server_id"; a
// server that ForServer refuses (no row, inactive) answers 404 with the
// resolver's text. Both with an empty message unless options name one;
// nullopt after answering.
std::optional<std::shared_ptr<agent::Client>> AgentForServerParam(
    http::Context& c, const agent::Resolver& resolver, std::string_view server_id,
    const AgentFallback& fallback, const ServerParamOptions& options = {});

// The pooled client of a stored server id; 502 "Server nicht erreichbar"
// with the resolver's text answered (and "failed to resolve agent" logged)
// when it cannot be had. Without a resolver nothing is answered and nothing
// given.
std::shared_ptr<agent::Client> agentForServer(http::Context& c, const agent::Resolver* resolver,
                                              uint64_t server_id);
// The same, answering in the envelope of the route.
std::shared_ptr<agent::Client> agentForServer(http::Context& c, const agent::Resolver* resolver,
                                              uint64_t server_id, Envelope e);

// The server of a new customer object: the given site's when it is the
// customer's and has one, else the customer's first site's; 0 for none.
Result<uint64_t> customerSiteServer(db::Executor& db, uint64_t site_id, uint64_t customer_id);

}  // namespace zorvik::handlers
