#pragma once
// A mailbox on the mail servers of its domain, in the single or the split
// layout (services/mail_layout.h): which agent takes an address's change,
// the creation and removal calls, the small lookups the mail routes share,
// and the per-address lock of creations.

#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "services/mail/mail_layout.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent

namespace zorvik::services {

// The address's domain has no row and there is no gateway: no server
// would hold the change, so nothing is stored either.
inline constexpr ErrorValue ErrNoMailAgent{"no agent", ErrorKind::kUnavailable};

// The agent that takes a change of one address (in the split layout the
// storage server's) and the layout of its domain.
struct MailTarget {
  std::shared_ptr<agent::Client> agent;
  MailLayout layout;
  // In the split layout: where the gateway delivers and proxies to.
  std::string storage_host;
};

// The one rule for every change of an address: a domain with a row goes
// to ForDomainMail (its failure as the resolver gives it: the server is
// missing or inactive); a domain without one (id 0) to the gateway, and
// without a gateway the answer is ErrNoMailAgent. A failed read of the
// domain's layout or storage host is the caller's failure.
Result<MailTarget> MailTargetForDomain(db::Executor& db, const agent::Resolver& resolver,
                                       uint64_t domain_id);

struct NewMailbox {
  std::string email;
  std::string password;
  int64_t quota_mb = 0;
};

// Creates the mailbox on the target: CreateMailbox in the single layout;
// in the split layout StorageCreateMailbox, then the gateway's virtual
// user, delivery route (LMTP, 24) and IMAP proxy entry (993, both to the
// target's storage host) and a reload, whose failures are only logged. The error is the storage or single
// create call's.
Status ProvisionMailbox(const CallContext& ctx, const agent::Resolver& resolver,
                        const MailTarget& target, uint64_t domain_id, const NewMailbox& box);

// Removes the mailbox from the agents of the domain's layout (read by the
// caller: a guess would leave the gateway's entries). A domain whose agent
// cannot be had is skipped with a warning (success); in the split layout a
// failed storage delete leaves the gateway as it is.
Status DeprovisionMailbox(const CallContext& ctx, const agent::Resolver& resolver,
                          uint64_t domain_id, const MailLayout& layout, std::string_view email);

// The id of the domains row with exactly that name; 0 when none, a failed
// read is the caller's failure (0 would send the address to the gateway).
Result<uint64_t> resolveDomainIDByName(db::Executor& db, std::string_view name);
// Reads the row of the lower-case name without a final dot; a missing row
// counts as enabled, a failed read is the caller's failure.
Result<bool> mailEnabledForDomain(db::Executor& db, std::string_view name);
// The host name of the domain's own mail server; "localhost" when the
// domain or its server has no row; a failed read is the caller's failure.
Result<std::string> resolveMailStorageHostByDomain(db::Executor& db, uint64_t domain_id);

// Asks agent for the usage of emails, agent::kMailboxUsageBatch at a time,
// and stores each answer in one statement; an address the agent repeats
// keeps its last figure. A failed call is logged as failed_log and
// skipped. Returns how many entries the agent answered.
int64_t RefreshMailboxUsage(db::Executor& db, const agent::Client& agent, const CallContext& ctx,
                            std::span<const std::string> emails, std::string_view failed_log);

}  // namespace zorvik::services
