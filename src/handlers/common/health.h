#pragma once

namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// GET /health: the envelope with status "ok" and the program version; no
// login, no database, no agent.
void Health(http::Context& c);

}  // namespace zorvik::handlers
