#pragma once
// After a certificate for a name was obtained, the staging copies served
// under that name get their vhost rendered again, so that they pick the
// certificate up.

#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "db/conn.h"

namespace zorvik::agent {
class Resolver;
}

namespace zorvik::acme {

// WordPress staging copies first, then Joomla ones, each on the server of
// its site; the first failure ends the run ("no agent for server %d",
// "render staging vhost: …").
Status RefreshStagingForDomain(const CallContext& ctx, db::Executor& db,
                               const agent::Resolver& resolver, std::string_view name);

}  // namespace zorvik::acme
