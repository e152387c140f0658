#pragma once
// The mail gateway of the panel-wide mail settings and its sender rewriting
// (SRS): the state lives on the gateway's servers row and is sent with the
// panel's whole list of local domains, again after every domain change.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "models/servers.h"

namespace zorvik::db {
class Executor;
}
namespace zorvik::agent {
class Resolver;
}

namespace zorvik::services {

// The active server with the lowest id whose roles name "mail_gateway" or
// are exactly "standalone". Unlike Resolver::ForMailGateway it never
// prefers the loopback agent: the settings screen and its pushes must all
// mean one row. nullopt when there is none.
Result<std::optional<models::Server>> MailSettingsGateway(db::Executor& db);

// Sends the server's SRS flag and domain with every domain and alias name
// of the panel to its agent (60 s). A missing or inactive server is
// skipped; failures are logged only.
void SyncSRSForServer(db::Executor& db, const agent::Resolver& resolver, uint64_t server_id);

// SyncSRSForServer for every server with SRS on, one after the other.
void ResyncSRSEnabledServers(db::Executor& db, const agent::Resolver& resolver);

}  // namespace zorvik::services
