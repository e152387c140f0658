#pragma once
// The subscription's master FTP account: one login on its web server that
// reaches the web spaces of all its sites. The subscription row records the
// user name and home; the password is handed out once and never stored.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Client;
}
namespace zorvik::models {
struct Subscription;
}

namespace zorvik::services {

// The login of subscription id's master account: "sub<id>".
std::string MasterFTPUsername(uint64_t subscription_id);
// Whether a login has that form ("sub" and decimal digits), in any letter
// case: no other account may take such a name.
bool IsMasterFTPUsername(std::string_view username);

// 32 lower-case hexadecimal digits from 16 random bytes.
Result<std::string> generateMasterFTPPassword();

// Sets the account up, or gives it a new password, and records "sub<id>"
// and "/var/www/subscriptions/<id>" on the row and on sub. A failed record
// is only logged: the account exists on the agent. The new password.
Result<std::string> ProvisionMasterFTP(const CallContext& ctx, db::Executor& db,
                                       const agent::Client* agent, models::Subscription* sub);
// Sends the complete list of the subscription's sites that have a Linux
// user (an empty list for none). Without an agent nothing happens.
Status SyncMasterFTP(const CallContext& ctx, db::Executor& db, const agent::Client* agent,
                     uint64_t subscription_id);
Status TeardownMasterFTP(const CallContext& ctx, const agent::Client* agent,
                         uint64_t subscription_id);

}  // namespace zorvik::services
