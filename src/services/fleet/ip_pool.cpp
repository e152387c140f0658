/*
 * Adds addresses to the pool with a single insert that leaves an existing row untouched, including
 * its server_id and comment.
 */
#include "services/fleet/ip_pool.h"

#include "db/conn.h"

namespace zorvik::services {

Result<bool> AddPoolAddress(db::Executor& db, uint64_t server_id, std::string_view address,
                            std::string_view comment) {
  auto rows = db.exec(
      "INSERT INTO ip_addresses (server_id, address, type, comment, active, hosting_blocked, "
      "pending_ip_migration, created_at, updated_at) "
      "VALUES ($1, $2, 'shared', $3, true, false, false, now(), now()) "
      "ON CONFLICT (address) DO NOTHING RETURNING id",
      {server_id, std::string(address), std::string(comment)});
  if (!rows) return fail(rows.error());
  // RETURNING yields a row only for a real insert, so an empty result means the address was
  // already there.
  return !rows->empty();
}

}  // namespace zorvik::services
