#pragma once
// The engine-wide middleware of the HTTP package itself.

#include <cstdint>

#include "http/handler.h"

namespace zorvik::http {

// Catches any exception thrown further down the chain. The answer becomes a
// 500 with an empty body, keeping headers set so far; a handler that had
// already written keeps its status and body. The exception text is logged
// as error "panic recovered" and the request is marked so that RequestLog
// skips it.
HandlerFunc Recovery();

// Logs info "request" after the chain with method, path (no query), status,
// duration_ms (whole milliseconds, rounded down) and ip (client address);
// request_id follows, as on every line written for the request.
// Requests whose handler threw are not logged.
HandlerFunc RequestLog();

// Lowers the largest request body the route takes (Context::set_body_limit);
// placed in the route's own chain, before the handler. The route's own
// limit, which the server reads a body ahead to, is Engine::takes_body.
HandlerFunc BodyLimit(uint64_t bytes);

}  // namespace zorvik::http
