#pragma once
// The one writer of the audit log.

#include <cstdint>
#include <string_view>

namespace zorvik::db {
class Executor;
}
namespace zorvik::http {
class Context;
}

namespace zorvik::handlers {

// Request-context keys that name the acting user in an audit row. The
// authentication middleware sets "user_id"; handlers that log a user in
// without authentication set all three just before they write their row.
inline constexpr std::string_view kAuditUserIDKey = "user_id";        // uint64_t
inline constexpr std::string_view kAuditUserEmailKey = "user_email";  // std::string
inline constexpr std::string_view kAuditUserRoleKey = "user_role";    // std::string

// Writes one row with the request's client address and the acting user
// from the context. A failed insert is logged and otherwise ignored: the
// caller's answer never depends on it.
void LogAction(db::Executor& db, const http::Context& c, std::string_view action,
               std::string_view resource_type, uint64_t resource_id,
               std::string_view resource_name, std::string_view details);

}  // namespace zorvik::handlers
