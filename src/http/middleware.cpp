/*
 * Builds handlers for a request's chain: one runs the rest of it under exception recovery, one
 * times it and logs the outcome, and one sets a body limit and returns.
 */
#include "http/middleware.h"

#include <chrono>
#include <exception>

#include "http/context.h"
#include "http/engine.h"
#include "log/log.h"

namespace zorvik::http {

HandlerFunc Recovery() {
  return [](Context& c) { next_recovering(c); };
}

HandlerFunc RequestLog() {
  return [](Context& c) {
    // The steady clock keeps the duration right when the wall clock is changed during the request.
    auto start = std::chrono::steady_clock::now();
    c.next();
    if (c.panicked()) return;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log::info_batched("request", {
                             {"method", c.method()},
                             {"path", c.path()},
                             {"status", c.status()},
                             {"duration_ms", static_cast<int64_t>(elapsed.count())},
                             {"ip", c.client_ip()},
                         });
  };
}

HandlerFunc BodyLimit(uint64_t bytes) {
  return [bytes](Context& c) { c.set_body_limit(bytes); };
}

}  // namespace zorvik::http
