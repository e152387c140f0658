#include "handlers/files/register.h"

#include "handlers/files/cron_handler.h"
#include "handlers/files/ftp_handler.h"
#include "handlers/files/php_config_handler.h"
#include "services/services.h"

namespace zorvik::handlers::files {

namespace {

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

constexpr Method<CronHandler> kCronMethods[] = {
    {"AdminList", &CronHandler::AdminList},
    {"CustomerList", &CronHandler::CustomerList},
    {"AdminCreate", &CronHandler::AdminCreate},
    {"CustomerCreate", &CronHandler::CustomerCreate},
    {"AdminUpdate", &CronHandler::AdminUpdate},
    {"CustomerUpdate", &CronHandler::CustomerUpdate},
    {"AdminDelete", &CronHandler::AdminDelete},
    {"CustomerDelete", &CronHandler::CustomerDelete},
};

constexpr Method<PHPConfigHandler> kPHPConfigMethods[] = {
    {"AdminGetPHPConfig", &PHPConfigHandler::AdminGetPHPConfig},
    {"CustomerGetPHPConfig", &PHPConfigHandler::CustomerGetPHPConfig},
    {"AdminUpdatePHPConfig", &PHPConfigHandler::AdminUpdatePHPConfig},
    {"AdminOPcacheReset", &PHPConfigHandler::AdminOPcacheReset},
    {"CustomerOPcacheReset", &PHPConfigHandler::CustomerOPcacheReset},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto ftp = std::make_shared<FTPHandler>(*area.services, area.cfg.PanelBaseURL);
  if (auto st = bindings.bind("FTPHandler", ftp, kFTPMethods); !st) return st;
  auto cron = std::make_shared<CronHandler>(*area.services);
  if (auto st = bindings.bind("CronHandler", cron, kCronMethods); !st) return st;
  auto php = std::make_shared<PHPConfigHandler>(*area.services);
  return bindings.bind("PHPConfigHandler", php, kPHPConfigMethods);
}

}  // namespace zorvik::handlers::files
