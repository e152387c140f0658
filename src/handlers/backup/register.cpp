/*
 * Creates the one BackupHandler of the program area and binds its methods to the names under which
 * they can be looked up. The table pairs each name with a member function, and Register hands
 * table and handler to the bindings in a single call. The handler takes its services, the
 * encryption key and the JWT secret from the area at construction, so these must be set before
 * Register runs. The status of the binding goes back to the caller.
 */
#include "handlers/backup/register.h"

#include "handlers/backup/backup_handler.h"
#include "services/services.h"

namespace zorvik::handlers::backup {

namespace {

// The names are plain strings that the compiler cannot compare with the methods beside them: a
// renamed method needs its string checked by hand, and a new handler method is not bound until it
// has a row here. The optional third value is a permission name, given here for the customers'
// create and update.
constexpr Method<BackupHandler> kBackupMethods[] = {
    {"AdminListSchedules", &BackupHandler::AdminListSchedules},
    {"CustomerListSchedules", &BackupHandler::CustomerListSchedules},
    {"AdminCreateSchedule", &BackupHandler::AdminCreateSchedule},
    {"CustomerCreateSchedule", &BackupHandler::CustomerCreateSchedule, "perm_manage_backup"},
    {"AdminUpdateSchedule", &BackupHandler::AdminUpdateSchedule},
    {"CustomerUpdateSchedule", &BackupHandler::CustomerUpdateSchedule, "perm_manage_backup"},
    {"AdminDeleteSchedule", &BackupHandler::AdminDeleteSchedule},
    {"CustomerDeleteSchedule", &BackupHandler::CustomerDeleteSchedule},
    {"AdminGetEncryptionKey", &BackupHandler::AdminGetEncryptionKey},
    {"CustomerGetEncryptionKey", &BackupHandler::CustomerGetEncryptionKey},
    {"AdminSetEncryptionKey", &BackupHandler::AdminSetEncryptionKey},
    {"CustomerSetEncryptionKey", &BackupHandler::CustomerSetEncryptionKey},
    {"AdminListJobs", &BackupHandler::AdminListJobs},
    {"CustomerListJobs", &BackupHandler::CustomerListJobs},
    {"AdminGetActiveJobs", &BackupHandler::AdminGetActiveJobs},
    {"CustomerGetActiveJobs", &BackupHandler::CustomerGetActiveJobs},
    {"GetRestoreJob", &BackupHandler::GetRestoreJob},
    {"AdminCleanupJobs", &BackupHandler::AdminCleanupJobs},
    {"CustomerCleanupJobs", &BackupHandler::CustomerCleanupJobs},
    {"AdminDeleteJobs", &BackupHandler::AdminDeleteJobs},
    {"CustomerDeleteJobs", &BackupHandler::CustomerDeleteJobs},
    {"AdminTrigger", &BackupHandler::AdminTrigger},
    {"CustomerTrigger", &BackupHandler::CustomerTrigger},
    {"AdminSiteBackup", &BackupHandler::AdminSiteBackup},
    {"CustomerSiteBackup", &BackupHandler::CustomerSiteBackup},
    {"AdminTriggerAll", &BackupHandler::AdminTriggerAll},
    {"AdminRestore", &BackupHandler::AdminRestore},
    {"CustomerRestore", &BackupHandler::CustomerRestore},
    {"AdminLiveDatabases", &BackupHandler::AdminLiveDatabases},
    {"CustomerLiveDatabases", &BackupHandler::CustomerLiveDatabases},
    {"AdminSnapshots", &BackupHandler::AdminSnapshots},
    {"CustomerSnapshots", &BackupHandler::CustomerSnapshots},
    {"AdminReconcileSnapshots", &BackupHandler::AdminReconcileSnapshots},
    {"CustomerReconcileSnapshots", &BackupHandler::CustomerReconcileSnapshots},
    {"AdminForgetSnapshot", &BackupHandler::AdminForgetSnapshot},
    {"CustomerForgetSnapshot", &BackupHandler::CustomerForgetSnapshot},
    {"AdminBrowse", &BackupHandler::AdminBrowse},
    {"CustomerBrowse", &BackupHandler::CustomerBrowse},
    {"AdminRestoreNode", &BackupHandler::AdminRestoreNode},
    {"AdminRecoveryState", &BackupHandler::AdminRecoveryState},
    {"AdminRecoveryStatus", &BackupHandler::AdminRecoveryStatus},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  // Shared ownership lets the bindings keep the handler after this function has returned; the
  // local pointer is gone by then. All rows of the table work on this same instance.
  auto backups = std::make_shared<BackupHandler>(*area.services, area.enc_key, area.cfg.JWTSecret);
  return bindings.bind("BackupHandler", backups, kBackupMethods);
}

}  // namespace zorvik::handlers::backup
