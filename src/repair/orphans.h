#pragma once
// What the agents find on a server that no row accounts for (Linux users,
// web spaces, PHP-FPM pools, Apache vhosts): the known names they are
// compared with, the repairer that lists them, and the checks the clean-up
// routes make before anything is removed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "db/pool.h"
#include "repair/registry.h"

namespace zorvik::repair {

// The distinct non-empty Linux user names of all sites, active or not.
Result<std::vector<std::string>> KnownUsernames(db::Executor& db);
// Site domains, domain and alias names, subdomain host names; each also in
// lower case without a final dot, so that a spelling never makes an orphan.
Result<std::vector<std::string>> KnownDomains(db::Executor& db);

// Whether a row still uses the name (letter case and a final dot aside);
// a failed count is an error, never "not in use".
Result<bool> UsernameInUse(db::Executor& db, std::string_view username);
Result<bool> DomainInUse(db::Executor& db, std::string_view domain);

// A name the agent may remove: one path component without "..", "/",
// control characters or NUL.
bool IsOrphanName(std::string_view name);

std::string describeOrphan(const agent::OrphanEntry& o);
std::string describeApacheOrphan(std::string_view domain, std::string_view vhost_path, bool enabled,
                                 int64_t size_bytes);

// Reports only; both modes do the same. Removal is the administrator's
// explicit clean-up, one name at a time.
class RepairOrphans final : public Repairer {
 public:
  RepairOrphans(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::repair
