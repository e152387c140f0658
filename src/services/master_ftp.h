#pragma once
// The subscription's master FTP account on its web server: which site
// directories it covers. The list sent is always complete, so a deleted
// site drops out with the next sync.

#include <cstdint>

#include "base/call_context.h"
#include "base/error.h"
#include "db/conn.h"

namespace zorvik::agent {
class Client;
}

namespace zorvik::services {

// Every site of the subscription that has a Linux user, as {domain, user,
// "/var/www/customers/<user>"}, within 60 s of ctx. Without a client
// nothing happens. "load sites: …" when the sites cannot be read, else the
// agent's error as it came.
Status SyncMasterFTP(const CallContext& ctx, db::Executor& db, const agent::Client* client,
                     uint64_t subscription_id);

}  // namespace zorvik::services
