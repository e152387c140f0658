#pragma once
// Backup rows whose snapshot left its repository are marked pruned: each
// active schedule's repository is listed, and an empty listing while rows
// still name snapshots is taken as a repository that could not be read.
// The one repairer that writes only the database.

#include <memory>
#include <string>

#include "agent/resolver.h"
#include "db/pool.h"
#include "repair/registry.h"
#include "services/backup/backup_requests.h"

namespace zorvik::repair {

class RepairBackupSnapshots final : public Repairer {
 public:
  RepairBackupSnapshots(std::shared_ptr<db::Pool> db, std::shared_ptr<agent::Resolver> resolver,
                        services::BackupCredFunc build_creds);
  const std::string& Name() const override;
  Result<Report> Run(const CallContext& ctx, bool dry_run) const override;

 private:
  Status repairOne(const CallContext& ctx, const models::BackupSchedule& s,
                   const std::string& label, Report& report) const;

  const std::shared_ptr<db::Pool> db_;
  const std::shared_ptr<agent::Resolver> resolver_;
  const services::BackupCredFunc buildCreds_;
};

}  // namespace zorvik::repair
