/*
 * Reads the active servers among a set of ids in one statement and hands each row to the resolver
 * for its pooled client. The caller's executor does the reading; the resolver only opens the token
 * and looks in the pool.
 */
#include "agent/server_clients.h"

#include <algorithm>
#include <vector>

#include "db/sql.h"

namespace zorvik::agent {

namespace {
constexpr db::Sql kActiveServersByID =
    "SELECT id, agent_url, agent_token, agent_tls_fingerprint FROM servers "
    "WHERE id = ANY($1) AND active = true";
}  // namespace

Result<std::unordered_map<uint64_t, std::shared_ptr<Client>>> ActiveServerClients(
    db::Executor& db, const Resolver& resolver, std::span<const uint64_t> ids) {
  std::unordered_map<uint64_t, std::shared_ptr<Client>> out;
  std::vector<int64_t> wanted;
  // For ids 7, 0, 7, 9 this leaves 7 and 9; if nothing is left, no statement is run.
  for (uint64_t id : ids)
    if (id != 0 && std::find(wanted.begin(), wanted.end(), int64_t(id)) == wanted.end())
      wanted.push_back(int64_t(id));
  if (wanted.empty()) return out;
  auto rows = db.exec(kActiveServersByID, {wanted});
  if (!rows) return fail(rows.error().wrap("servers of the page"));
  for (int i = 0; i < rows->size(); ++i) {
    const uint64_t id = rows->get<uint64_t>(i, 0);
    out.emplace(id, resolver.ClientFor(id, rows->get<std::string>(i, 1),
                                       rows->get<std::string>(i, 2),
                                       rows->get<std::string>(i, 3)));
  }
  return out;
}

}  // namespace zorvik::agent
