#pragma once
// The reverse proxy in front of running extensions: any method on
// /api/v1/ext/<id>/… (logged in) and /api/v1/ext-webhook/<id>/… (no login)
// goes, with the rest of the path, the query, the caller's headers and
// body, to the extension's loopback port or unix socket, and the answer
// comes back as it is produced. A WebSocket upgrade becomes a tunnel
// between the client and the extension. No credential of the panel goes
// with it: Authorization, X-API-Key and Cookie are dropped behind the
// login, and behind the webhook route Cookie and any Authorization or
// X-API-Key value the panel itself would accept.

#include <memory>
#include <string>

#include "http/handler.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::services {
class Registry;
}

namespace zorvik::handlers {

// What tells a panel credential in a webhook's fields: tokens signed with
// the panel's secret, API keys found in its table.
struct ProxyOptions {
  std::string jwt_secret;
  std::shared_ptr<db::Pool> db;
};

// registry may be null: then no extension runs.
http::HandlerFunc ProxyHandler(std::shared_ptr<services::Registry> registry, ProxyOptions options);

}  // namespace zorvik::handlers
