#pragma once
// The nginx includes of the sites: error-document includes and the custom
// directive snippets pushed again; protected directories only listed, as
// their passwords live on the servers alone.

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "repair/registry.h"

namespace zorvik::repair {

class RepairNginxIncludes final : public Repairer {
 public:
  RepairNginxIncludes(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver);
  const std::string& Name() const override;
  // Never fails as a whole: a failed query is an entity error.
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  void repairErrorDocs(const CallContext& ctx, Report& report) const;
  void repairCustomSnippets(const CallContext& ctx, Report& report) const;
  void detectMissingHtpasswd(Report& report) const;

  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace zorvik::repair
