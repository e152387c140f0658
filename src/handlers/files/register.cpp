#include "handlers/files/register.h"

#include "handlers/files/ftp_handler.h"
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

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto ftp = std::make_shared<FTPHandler>(*area.services, area.cfg.PanelBaseURL);
  return bindings.bind("FTPHandler", ftp, kFTPMethods);
}

}  // namespace zorvik::handlers::files
