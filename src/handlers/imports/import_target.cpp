#include "handlers/imports/import_target.h"

#include "agent/resolver.h"
#include "db/failure.h"
#include "db/record.h"
#include "log/log.h"
#include "services/provisioning/placement.h"
#include "handlers/common/object_scope.h"

namespace zorvik::handlers::imports {

Result<ImportTarget> ChooseImportTarget(db::Executor& db, const agent::Resolver& resolver,
                                        std::optional<uint64_t> wanted) {
  if (wanted && *wanted != 0) {
    auto client = serverAgent(resolver, *wanted);
    if (client) return ImportTarget{.agent = *client, .server_id = *wanted};
    log::info("import: wanted server not usable, placing instead",
              {{"server_id", *wanted}, {"error", client.error()}});
  }
  auto server = services::PlacementService(db).selectByRole("web");
  if (!server) {
    if (db::is_not_found(server.error())) return ImportTarget{};
    // No server of the role is an answer too; only a failed read is not
    // (a lost connection carries no SQLSTATE either).
    if (server.error().sqlstate().empty() && !db::is_unavailable(server.error()))
      return ImportTarget{};
    return fail(server.error().wrap("choose import server"));
  }
  auto client = serverAgent(resolver, server->id);
  if (!client) return fail(client.error().wrap("choose import server"));
  return ImportTarget{.agent = *client, .server_id = server->id};
}

}  // namespace zorvik::handlers::imports
