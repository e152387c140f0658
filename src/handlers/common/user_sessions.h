#pragma once
// The rows of user_sessions that the panel's tokens name in their "jti",
// and the one rule for what a new password ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// A session of user_id opened by the request c (its client address and
// user agent), valid until expires; the row's id, which the token carries.
Result<std::string> openSession(db::Executor& db, const http::Context& c, uint64_t user_id,
                                Time now, Time expires);

// Ends one session, once: false when it was ended already (or is none).
Result<bool> endSession(db::Executor& db, std::string_view id, Time now);

// Stores a new password hash and ends the logins it outlives, in one
// statement. With keep (the caller changing their own password) every
// other session of the user ends and the caller's stays. Without it (a
// password set by an administrator or reseller) every token of the user
// ends: the password version rises and every session is revoked.
Status storePassword(db::Executor& db, uint64_t user_id, std::string_view hash,
                     std::optional<std::string_view> keep);

}  // namespace zorvik::handlers
