/*
 * Takes each object in turn to an agent, sends the one delete call that fits its kind and passes
 * the outcome to the report. A failed object does not stop the loop, so the ones after it are
 * still tried and the count tells how many remain. A split mailbox has a second half on the
 * gateway, which is cleared in the same turn; the reload for it waits until the loop is over.
 */
#include "services/provisioning/server_removal.h"

#include "agent/database_endpoints.h"
#include "agent/dns_endpoints.h"
#include "agent/ftp_endpoints.h"
#include "agent/gateway_endpoints.h"
#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/tool_endpoints.h"
#include "services/provisioning/master_ftp.h"

namespace zorvik::services {
namespace {

using Kind = ServerObject::Kind;

// An object the agent no longer has is what the removal wanted.
Status gone_is_removed(Status st) {
  // Just the 404 turns into success; other errors pass through unchanged and count as left.
  if (!st && st.error().http_status() == 404) return {};
  return st;
}

std::shared_ptr<agent::Client> agent_for(const agent::Resolver& resolver, const ServerObject& o,
                                         const RemovalRules& rules) {
  bool unreachable = false;
  if (o.server_id != 0) {
    // An error from the resolver and an empty pointer both lead to the fallback. The resolver's
    // own error is dropped here, so the report sees ErrNoRemovalAgent if the fallback has no agent
    // either.
    if (auto c = resolver.ForServer(o.server_id); c && *c) return *c;
    unreachable = true;
  }
  return rules.fallback ? rules.fallback(o, unreachable) : nullptr;
}

Status remove_one(const CallContext& ctx, const agent::Client& c, const ServerObject& o) {
  switch (o.kind) {
    case Kind::kSite: return agent::DeleteSite(c, ctx, o.name);
    case Kind::kDatabase:
      return o.postgres ? agent::DeletePGDatabase(c, ctx, o.name, o.db_user)
                        : agent::DeleteDatabase(c, ctx, o.name, o.db_user);
    case Kind::kFTPAccount: return agent::DeleteFTPAccount(c, ctx, o.name);
    case Kind::kMasterFTP: return TeardownMasterFTP(ctx, &c, o.id);
    case Kind::kCronJob: return agent::RemoveCronJob(c, ctx, o.id);
    case Kind::kZone: return agent::DNSDeleteZone(c, ctx, o.name);
    case Kind::kMailbox:
      return o.split ? agent::StorageDeleteMailbox(c, ctx, o.name) : agent::DeleteMailbox(c, ctx, o.name);
    case Kind::kForwarder:
      return o.split ? agent::GatewayRemoveVirtualAlias(c, ctx, o.name)
                     : agent::DeleteForwarder(c, ctx, o.name);
    case Kind::kCatchAll:
      return o.split ? agent::GatewayRemoveVirtualAlias(c, ctx, "@" + o.name)
                     : agent::DeleteCatchAll(c, ctx, o.name);
  }
  // Each case above returns, so a kind added without a case ends here as a failure and is not
  // counted as removed.
  return fail("unknown object kind");
}

}  // namespace

size_t RemoveFromServers(const CallContext& ctx, const agent::Resolver& resolver,
                         std::span<const ServerObject> objects, const RemovalRules& rules,
                         const RemovalReport& report) {
  size_t left = 0;
  bool gateway_changed = false;
  for (const ServerObject& o : objects) {
    auto client = agent_for(resolver, o, rules);
    Status st = client ? gone_is_removed(remove_one(ctx, *client, o))
                       : Status(fail(ErrNoRemovalAgent));
    // Without a client this stays false: the mailbox counts as left, yet its gateway entries go
    // even under keep_gateway_when_storage_fails.
    const bool storage_failed = client && !st;
    if (o.kind == Kind::kMailbox && o.split && rules.gateway &&
        !(storage_failed && rules.keep_gateway_when_storage_fails)) {
      // The routing entries are gone with the mailbox, or stale; either
      // way their removal cannot fail the mailbox's.
      (void)agent::GatewayRemoveVirtualUser(*rules.gateway, ctx, o.name);
      (void)agent::GatewayRemoveProxyMap(*rules.gateway, ctx, o.name);
      // Set whatever the two calls returned, so a reload can also follow removals that failed.
      gateway_changed = true;
    }
    if (!st) ++left;
    if (report) report(o, st);
  }
  // The flag is set only where rules.gateway was non-null, which is why the pointer needs no
  // second check.
  if (gateway_changed && rules.reload_gateway) (void)agent::GatewayReload(*rules.gateway, ctx);
  return left;
}

}  // namespace zorvik::services
