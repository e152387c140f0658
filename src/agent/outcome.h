#pragma once
// A create whose agent call got no answer: the object may exist on the
// server without a record. It is named in the log, never undone blindly
// (a time-out does not say that this request made it; an unrecorded object
// of that name may be older).

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace zorvik::agent {

class Client;

struct Unanswered {
  std::string_view kind;  // "database", "site", "mailbox" …
  std::string_view name;  // as the server knows it (the Linux user of a site)
  uint64_t server_id = 0;  // 0 where the caller holds only the client
  std::string_view call;  // "POST /api/v1/databases"
};

// Whether e says that a sent call got no answer (kErrNoAnswer).
bool outcomeUnknown(const Error& e);
// One warn "agent outcome unknown" naming what and the agent (its URL)
// when st failed so; true then.
bool noteUnknownOutcome(const Status& st, const Client& agent, const Unanswered& what);

}  // namespace zorvik::agent
