#pragma once

#include "http/context.h"

namespace zorvik::middleware {

// A wait on the database ran past its bound: nothing is known about the
// caller, and the client may simply try again.
inline void AnswerDatabaseUnavailable(http::Context& c) {
  c.set_header("Retry-After", "5");
  c.fail(503, "database unavailable", "Service temporarily unavailable, please try again");
  c.abort();
}

}  // namespace zorvik::middleware
