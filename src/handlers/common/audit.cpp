/*
 * Builds one audit row from the caller's texts and the request context, then inserts it. The
 * acting user is read from the context at the moment of the call, so the keys must be set
 * beforehand.
 */
#include "handlers/common/audit.h"

#include <string>

#include "db/pool.h"
#include "db/record.h"
#include "http/context.h"
#include "log/log.h"
#include "models/accounts.h"

namespace zorvik::handlers {

void LogAction(db::Executor& db, const http::Context& c, std::string_view action,
               std::string_view resource_type, uint64_t resource_id,
               std::string_view resource_name, std::string_view details) {
  models::AuditLog row;
  row.action = std::string(action);
  row.resource_type = std::string(resource_type);
  row.resource_id = resource_id;
  row.resource_name = std::string(resource_name);
  row.details = std::string(details);
  row.ip_address = c.client_ip();
  // A missing key or an id of 0 leaves user_id at its default, so the row is still written without
  // a user.
  if (const auto* id = c.get_as<uint64_t>(kAuditUserIDKey); id && *id != 0) row.user_id = *id;
  if (const auto* email = c.get_as<std::string>(kAuditUserEmailKey)) row.user_email = *email;
  if (const auto* role = c.get_as<std::string>(kAuditUserRoleKey)) row.user_role = *role;
  // The log line names action and resource type, so a lost row can still be traced.
  if (auto st = db::insert(db, row); !st) {
    log::error("failed to write audit log", {{"error", st.error()},
                                             {"action", std::string(action)},
                                             {"resource_type", std::string(resource_type)}});
  }
}

}  // namespace zorvik::handlers
