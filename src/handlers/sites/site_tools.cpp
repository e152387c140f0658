#include "handlers/sites/site_tools.h"

#include "agent/resolver.h"
#include "db/conn.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

std::shared_ptr<agent::Client> agentForServer(http::Context& c, const agent::Resolver* resolver,
                                              uint64_t server_id) {
  if (!resolver) return nullptr;
  auto client = resolver->ForServer(server_id);
  if (!client) {
    log::error("failed to resolve agent", {{"error", client.error()}, {"server_id", server_id}});
    answer(c, {502, client.error().message(), "Server nicht erreichbar"});
    return nullptr;
  }
  return *client;
}

bool insideWebspace(std::string_view root) {
  if (root.starts_with('/')) return false;
  for (std::string_view rest = root; !rest.empty();) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

void withScopedID(http::Context& c, db::Executor& db, bool customer,
                  const std::function<void(uint64_t id, uint64_t scope)>& work) {
  uint64_t scope = 0;
  if (customer) {
    auto id = callerCustomer(c, db);
    if (!id) return;
    scope = *id;
  }
  auto id = parseIDParam(c);
  if (!id) return;
  work(*id, scope);
}

Result<JoinedNames> joinedNames(db::Executor& db, db::Sql statement,
                                const std::vector<int64_t>& ids) {
  JoinedNames out;
  if (ids.empty()) return out;
  auto rows = db.exec(statement, {ids});
  if (!rows) return fail(rows.error());
  for (int i = 0; i < rows->size(); ++i)
    out[rows->get<uint64_t>(i, 0)] = {rows->get<std::string>(i, 1), rows->get<std::string>(i, 2)};
  return out;
}

}  // namespace zorvik::handlers
