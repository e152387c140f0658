#include "handlers/mail/register.h"

#include "handlers/mail/dkim_handler.h"
#include "services/services.h"

namespace zorvik::handlers::mail {

namespace {

constexpr Method<DKIMHandler> kDKIMMethods[] = {
    {"AdminGetDKIMRecords", &DKIMHandler::AdminGetDKIMRecords},
    {"AdminGenerateDKIM", &DKIMHandler::AdminGenerateDKIM},
    {"CustomerGetDKIMRecords", &DKIMHandler::CustomerGetDKIMRecords},
    {"CustomerGenerateDKIM", &DKIMHandler::CustomerGenerateDKIM},
};
constexpr Thin<DKIMHandler, std::string_view> kDKIMScoped[] = {
    {"AdminGetMTASTS", &DKIMHandler::getMTASTS, "admin"},
    {"AdminEnableMTASTS", &DKIMHandler::enableMTASTS, "admin"},
    {"AdminDisableMTASTS", &DKIMHandler::disableMTASTS, "admin"},
    {"CustomerGetMTASTS", &DKIMHandler::getMTASTS, "customer"},
    {"CustomerEnableMTASTS", &DKIMHandler::enableMTASTS, "customer"},
    {"CustomerDisableMTASTS", &DKIMHandler::disableMTASTS, "customer"},
    {"AdminGetTLSRPT", &DKIMHandler::getTLSRPT, "admin"},
    {"AdminEnableTLSRPT", &DKIMHandler::enableTLSRPT, "admin"},
    {"AdminDisableTLSRPT", &DKIMHandler::disableTLSRPT, "admin"},
    {"CustomerGetTLSRPT", &DKIMHandler::getTLSRPT, "customer"},
    {"CustomerEnableTLSRPT", &DKIMHandler::enableTLSRPT, "customer"},
    {"CustomerDisableTLSRPT", &DKIMHandler::disableTLSRPT, "customer"},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto dkim = std::make_shared<DKIMHandler>(area.services, area.getenv);
  if (auto st = bindings.bind("DKIMHandler", dkim, kDKIMMethods); !st) return st;
  return bindings.bind("DKIMHandler", dkim, kDKIMScoped);
}

}  // namespace zorvik::handlers::mail
