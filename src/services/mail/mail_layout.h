#pragma once
// Where a domain's mailboxes live. In the split layout a gateway (role
// "mail_gateway") receives the mail and the domain's own storage server
// holds the mailboxes; the mailbox calls then go to the storage server's
// storage endpoints. The layout is read anew from the rows every time.

#include <cstdint>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent

namespace zorvik::services {

struct MailLayout {
  uint64_t gateway_id = 0;  // 0: no gateway
  uint64_t storage_id = 0;  // 0: domain 0, or (MailLayoutOfDomain) a row that cannot be read
  bool split() const { return gateway_id != 0 && storage_id != 0 && storage_id != gateway_id; }
};

// The domain's mail_server_id when set and not 0, otherwise gateway_id
// (the gateway, read once by the caller); 0 for domain 0 or a domain
// without a row.
Result<uint64_t> resolveMailStorageServerIDByDomain(db::Executor& db, uint64_t domain_id,
                                                    uint64_t gateway_id);
// The layout of the domain; a failed read of its row is the caller's
// failure, never the single layout.
Result<MailLayout> readMailLayoutOfDomain(db::Executor& db, const agent::Resolver& resolver,
                                          uint64_t domain_id);
// The same with a row that cannot be read taken as the single layout, for
// callers that only show it.
MailLayout MailLayoutOfDomain(db::Executor& db, const agent::Resolver& resolver,
                              uint64_t domain_id);

// The password of a mailbox on the agent that holds it (c, the domain's
// mail agent): StorageChangePassword in the split layout, else
// ChangeMailboxPassword.
Status ChangeMailboxPasswordOn(const agent::Client& c, const CallContext& ctx,
                               const MailLayout& layout, std::string_view email,
                               std::string_view password);

}  // namespace zorvik::services
