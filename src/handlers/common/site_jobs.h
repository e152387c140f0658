#pragma once
// The two pieces of work due on a site's server after its names changed:
// the vhost rebuilt from the database, and the site's certificate
// reissued for the new set of names. Queued per site, so that work on one
// site never overlaps and a reissue queued after a reconfigure sees the
// new vhost. Neither reports to a client: each logs its outcome, and a
// failure never undoes the change that caused it.

#include <cstdint>
#include <memory>
#include <string>

#include "base/call_context.h"
#include "base/keyed_lock.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::services {
struct Services;
class ExtensionRegistry;
class Outbound;
}  // namespace zorvik::services

namespace zorvik::handlers {

// What the jobs hold; they outlive the request that queued them.
struct SiteJobDeps {
  std::shared_ptr<db::Pool> db;
  std::shared_ptr<agent::Resolver> resolver;
  std::shared_ptr<services::ExtensionRegistry> extensions;
  std::shared_ptr<KeyedLocks> locks;
  std::shared_ptr<services::Outbound> outbound;

  static SiteJobDeps of(const services::Services& s);
};

// Label "reconfigure:<action>"; without a queue the job runs as a job of
// the lifecycle at once.
void QueueReconfigure(const services::Services& s, uint64_t site_id, std::string changed_domain,
                      std::string action);
// Label "ssl-reissue".
void QueueReissueSSL(const services::Services& s, uint64_t site_id);

// The same work on the caller's task. A site whose server cannot be had is
// skipped with a warning: another server does not host it.
void ReconfigureSiteForDomainChange(const CallContext& ctx, const SiteJobDeps& deps,
                                    uint64_t site_id, const std::string& changed_domain,
                                    const std::string& action);
void ReissueSSLForSite(const CallContext& ctx, const SiteJobDeps& deps, uint64_t site_id);

}  // namespace zorvik::handlers
