/*
 * Reads which servers handle a domain's mail and picks the matching agent call for a password
 * change. Both layout readers fetch the gateway id first and pass it to
 * resolveMailStorageServerIDByDomain as the fallback; the pair of ids they return decides split(),
 * which ChangeMailboxPasswordOn then follows.
 */
#include "services/mail/mail_layout.h"

#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "db/conn.h"

namespace zorvik::services {

Result<uint64_t> resolveMailStorageServerIDByDomain(db::Executor& db, uint64_t domain_id,
                                                    uint64_t gateway_id) {
  if (domain_id == 0) return uint64_t{0};
  auto rows = db.exec("SELECT mail_server_id FROM domains WHERE id = $1 LIMIT 1", {domain_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return uint64_t{0};
  // With gateway 3, a stored 5 gives storage 5 and a split layout; a stored 0 gives 3, equal to
  // the gateway, so the layout stays single.
  if (const uint64_t own = rows->get<uint64_t>(0, 0); own != 0) return own;
  return gateway_id;
}

Result<MailLayout> readMailLayoutOfDomain(db::Executor& db, const agent::Resolver& resolver,
                                          uint64_t domain_id) {
  // An unread gateway is no "single layout": the change would go to the
  // wrong server.
  auto gateway = resolver.ReadMailGatewayServerID();
  if (!gateway) return fail(gateway.error());
  auto storage = resolveMailStorageServerIDByDomain(db, domain_id, *gateway);
  if (!storage) return fail(storage.error());
  return MailLayout{.gateway_id = *gateway, .storage_id = *storage};
}

MailLayout MailLayoutOfDomain(db::Executor& db, const agent::Resolver& resolver,
                              uint64_t domain_id) {
  const uint64_t gateway = resolver.MailGatewayServerID();
  // Storage 0 makes split() false, so a failed read cannot look like two servers here.
  return {.gateway_id = gateway,
          .storage_id = resolveMailStorageServerIDByDomain(db, domain_id, gateway).value_or(0)};
}

Status ChangeMailboxPasswordOn(const agent::Client& c, const CallContext& ctx,
                               const MailLayout& layout, std::string_view email,
                               std::string_view password) {
  if (layout.split()) return agent::StorageChangePassword(c, ctx, email, password);
  return agent::ChangeMailboxPassword(c, ctx, email, password);
}

}  // namespace zorvik::services
