#pragma once
// Two repairers that ask each server one question about all its active
// sites at once: whether their Linux users and homes still exist
// (RepairGhostSites, which only reports) and whether their web roots have
// the right permissions (RepairWebspacePermissions, which the agent fixes
// in apply mode).

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "repair/registry.h"

namespace zorvik::repair {

class RepairGhostSites final : public Repairer {
 public:
  RepairGhostSites(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

class RepairWebspacePermissions final : public Repairer {
 public:
  RepairWebspacePermissions(std::shared_ptr<db::Pool> db,
                            std::shared_ptr<agent::Resolver> resolver);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::repair
