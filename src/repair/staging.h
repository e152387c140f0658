#pragma once
// Staging copies' vhosts (WordPress, then Joomla) rendered again from
// their installation rows.

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "repair/registry.h"

namespace zorvik::repair {

class RepairNginxStaging final : public Repairer {
 public:
  RepairNginxStaging(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver);
  const std::string& Name() const override;
  // Fails as a whole only when the WordPress rows cannot be read.
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::repair
