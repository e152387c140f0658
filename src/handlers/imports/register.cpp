/*
 * Builds the one ImportHandler from the shared services and binds its methods under their names.
 * Register fills the handler's dependencies from the area, then passes the handler and the method
 * table to bind, whose status is its own result.
 */
#include "handlers/imports/register.h"

#include <memory>

#include "handlers/imports/import_handler.h"
#include "services/services.h"

namespace zorvik::handlers::imports {

namespace {

// Register passes bind this table and nothing else, so a new handler method needs a row here to be
// bound. The string is the bound name and is independent of the C++ name beside it.
constexpr Method<ImportHandler> kImportMethods[] = {
    {"PleskAnalyzeUpload", &ImportHandler::PleskAnalyzeUpload},
    {"PleskAnalyzeSSH", &ImportHandler::PleskAnalyzeSSH},
    {"EnhanceAnalyzeSSH", &ImportHandler::EnhanceAnalyzeSSH},
    {"EnhanceAnalyzeAPI", &ImportHandler::EnhanceAnalyzeAPI},
    {"PleskExecute", &ImportHandler::PleskExecute},
    {"EnhanceExecute", &ImportHandler::EnhanceExecute},
    {"CreateSession", &ImportHandler::CreateSession},
    {"ListSessions", &ImportHandler::ListSessions},
    {"GetSession", &ImportHandler::GetSession},
    {"GetSessionLogs", &ImportHandler::GetSessionLogs},
    {"DeleteSession", &ImportHandler::DeleteSession},
    {"MigrateCustomer", &ImportHandler::MigrateCustomer},
    {"MigrateItem", &ImportHandler::MigrateItem},
    {"MigrateAll", &ImportHandler::MigrateAll},
    {"CompleteSession", &ImportHandler::CompleteSession},
    {"RemigrateItem", &ImportHandler::RemigrateItem},
    {"SyncItem", &ImportHandler::SyncItem},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  const services::Services& svc = *area.services;
  // The clock is captured by value, so the handler's time source does not refer back to area. The
  // environment variable is read once, at registration; unset, it gives an empty path.
  auto handler = std::make_shared<ImportHandler>(ImportHandlerDeps{
      .db = svc.db,
      .resolver = svc.resolver,
      .mailer = area.mailer,
      .panel_base_url = area.cfg.PanelBaseURL,
      .enc_key = area.enc_key,
      .now = [clock = svc.clock] { return clock.now(); },
      // ENHANCE_CA_FILE: a PEM bundle trusted for Enhance panels instead of
      // the system store.
      .enhance_ca_file = area.getenv("ENHANCE_CA_FILE").value_or(""),
      .lifecycle = svc.lifecycle,
      .settings = svc.settings,
      .outbound = svc.outbound,
  });
  return bindings.bind("ImportHandler", handler, kImportMethods);
}

}  // namespace zorvik::handlers::imports
