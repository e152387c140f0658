#pragma once
// The reverse proxy in front of running extensions: any method on
// /api/v1/ext/<id>/… (logged in) and /api/v1/ext-webhook/<id>/… (no login)
// goes, with the rest of the path, the query, the caller's headers and
// body, to the extension's loopback port or unix socket, and the answer
// comes back as it is produced. A WebSocket upgrade becomes a tunnel
// between the client and the extension.

#include <memory>

#include "http/handler.h"

namespace zorvik::services {
class Registry;
}

namespace zorvik::handlers {

// registry may be null: then no extension runs.
http::HandlerFunc ProxyHandler(std::shared_ptr<services::Registry> registry);

}  // namespace zorvik::handlers
