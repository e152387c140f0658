#pragma once
// Site vhosts re-rendered from the database: every active site
// (RepairNginxVhosts), and the Apache-mode sites once more
// (RepairApacheVhosts), each with the complete reconfigure request.

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "repair/registry.h"

namespace zorvik::repair {

class SiteVhostRepairer final : public Repairer {
 public:
  static std::shared_ptr<SiteVhostRepairer> Nginx(std::shared_ptr<db::Pool> db,
                                                  std::shared_ptr<agent::Resolver> resolver);
  static std::shared_ptr<SiteVhostRepairer> Apache(std::shared_ptr<db::Pool> db,
                                                   std::shared_ptr<agent::Resolver> resolver);

  const std::string& Name() const override { return name_; }
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

  SiteVhostRepairer(std::string name, bool apache_only, std::shared_ptr<db::Pool> db,
                    std::shared_ptr<agent::Resolver> resolver);

 private:
  const std::string name_;
  const bool apache_only_;
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::repair
