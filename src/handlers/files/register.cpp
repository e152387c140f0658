/*
 * Binds the handlers for the file manager, Composer, FTP, cron and PHP settings to method names.
 * Constant tables pair each name with a member pointer and, in some rows, a permission name;
 * Register makes each handler from the area's services and hands it to the bindings together with
 * its table. The compiler checks the member pointers but not the quoted names, so renaming a
 * method means changing both halves of its row.
 */
#include "handlers/files/register.h"

#include "handlers/files/cron_handler.h"
#include "handlers/files/composer_handler.h"
#include "handlers/files/file_manager_handler.h"
#include "handlers/files/ftp_handler.h"
#include "handlers/files/php_config_handler.h"
#include "services/services.h"

namespace zorvik::handlers::files {

namespace {

// Administrator and customer variants are separate methods, so each action takes two rows. No FTP
// row names a permission.
constexpr Method<FTPHandler> kFTPMethods[] = {
    {"AdminList", &FTPHandler::AdminList},
    {"CustomerList", &FTPHandler::CustomerList},
    {"AdminCreate", &FTPHandler::AdminCreate},
    {"CustomerCreate", &FTPHandler::CustomerCreate},
    {"AdminDelete", &FTPHandler::AdminDelete},
    {"CustomerDelete", &FTPHandler::CustomerDelete},
    {"AdminResetPassword", &FTPHandler::AdminResetPassword},
    {"CustomerResetPassword", &FTPHandler::CustomerResetPassword},
};

// Of the customer rows, CustomerCreate alone carries a permission name.
constexpr Method<CronHandler> kCronMethods[] = {
    {"AdminList", &CronHandler::AdminList},
    {"CustomerList", &CronHandler::CustomerList},
    {"AdminCreate", &CronHandler::AdminCreate},
    {"CustomerCreate", &CronHandler::CustomerCreate, "perm_create_cronjobs"},
    {"AdminUpdate", &CronHandler::AdminUpdate},
    {"CustomerUpdate", &CronHandler::CustomerUpdate},
    {"AdminDelete", &CronHandler::AdminDelete},
    {"CustomerDelete", &CronHandler::CustomerDelete},
};

// Both customer rows carry the same permission name. Changing the settings has an administrator
// row only, so a customer can read them and reset the OPcache but gets no update method here.
constexpr Method<PHPConfigHandler> kPHPConfigMethods[] = {
    {"AdminGetPHPConfig", &PHPConfigHandler::AdminGetPHPConfig},
    {"CustomerGetPHPConfig", &PHPConfigHandler::CustomerGetPHPConfig, "perm_manage_php_settings"},
    {"AdminUpdatePHPConfig", &PHPConfigHandler::AdminUpdatePHPConfig},
    {"AdminOPcacheReset", &PHPConfigHandler::AdminOPcacheReset},
    {"CustomerOPcacheReset", &PHPConfigHandler::CustomerOPcacheReset, "perm_manage_php_settings"},
};

// Customers only: the site's own subscription decides.
constexpr std::string_view kFileManagerGate = "perm_access_filemanager";
// A new file manager method must repeat the gate in its row; a row without it would compile all
// the same.
constexpr Method<FileManagerHandler> kFileManagerMethods[] = {
    {"List", &FileManagerHandler::List, kFileManagerGate},
    {"ReadFile", &FileManagerHandler::ReadFile, kFileManagerGate},
    {"WriteFile", &FileManagerHandler::WriteFile, kFileManagerGate},
    {"Mkdir", &FileManagerHandler::Mkdir, kFileManagerGate},
    {"Rename", &FileManagerHandler::Rename, kFileManagerGate},
    {"DeleteFile", &FileManagerHandler::DeleteFile, kFileManagerGate},
    {"Chmod", &FileManagerHandler::Chmod, kFileManagerGate},
    {"Download", &FileManagerHandler::Download, kFileManagerGate},
    {"Upload", &FileManagerHandler::Upload, kFileManagerGate},
    {"DiskUsage", &FileManagerHandler::DiskUsage, kFileManagerGate},
    {"BulkDelete", &FileManagerHandler::BulkDelete, kFileManagerGate},
    {"CopyFile", &FileManagerHandler::CopyFile, kFileManagerGate},
    {"MoveFile", &FileManagerHandler::MoveFile, kFileManagerGate},
    {"FixPermissions", &FileManagerHandler::FixPermissions, kFileManagerGate},
};

using ComposerOp = ComposerHandler::Op;
// The rows all lead to the one method run, and the route stored in the row tells the calls apart:
// {kInstall, true} is a customer's install, {kInstall, false} an administrator's. The flag and the
// permission name go together when a row is added.
constexpr Thin<ComposerHandler, ComposerHandler::Route> kComposerRoutes[] = {
    {"AdminComposerStatus", &ComposerHandler::run, {ComposerOp::kStatus, false}},
    {"CustomerComposerStatus", &ComposerHandler::run, {ComposerOp::kStatus, true}, "perm_composer"},
    {"AdminComposerInstall", &ComposerHandler::run, {ComposerOp::kInstall, false}},
    {"CustomerComposerInstall", &ComposerHandler::run, {ComposerOp::kInstall, true}, "perm_composer"},
    {"AdminComposerUpdate", &ComposerHandler::run, {ComposerOp::kUpdate, false}},
    {"CustomerComposerUpdate", &ComposerHandler::run, {ComposerOp::kUpdate, true}, "perm_composer"},
};

}  // namespace

// The first bind that fails ends the registration with its status, and the handlers after it are
// neither made nor bound.
Status Register(const Area& area, Bindings& bindings) {
  auto files = std::make_shared<FileManagerHandler>(*area.services);
  if (auto st = bindings.bind("FileManagerHandler", files, kFileManagerMethods); !st) return st;
  auto composer = std::make_shared<ComposerHandler>(*area.services);
  if (auto st = bindings.bind("ComposerHandler", composer, kComposerRoutes); !st) return st;
  // FTPHandler also takes the panel's base URL from the configuration; the others are made from
  // the services alone.
  auto ftp = std::make_shared<FTPHandler>(*area.services, area.cfg.PanelBaseURL);
  if (auto st = bindings.bind("FTPHandler", ftp, kFTPMethods); !st) return st;
  auto cron = std::make_shared<CronHandler>(*area.services);
  if (auto st = bindings.bind("CronHandler", cron, kCronMethods); !st) return st;
  auto php = std::make_shared<PHPConfigHandler>(*area.services);
  return bindings.bind("PHPConfigHandler", php, kPHPConfigMethods);
}

}  // namespace zorvik::handlers::files
