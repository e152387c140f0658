#include "handlers/security/register.h"

#include "handlers/security/security_handler.h"

namespace zorvik::handlers::security {

namespace {

constexpr Method<SecurityHandler> kSecurityMethods[] = {
    {"UpdateCVESettings", &SecurityHandler::UpdateCVESettings},
    {"UpdateSBOMCVESettings", &SecurityHandler::UpdateSBOMCVESettings},
    {"AdminCRASBOM", &SecurityHandler::AdminCRASBOM},
    {"AdminSecurityAudit", &SecurityHandler::AdminSecurityAudit},
    {"AdminSecurityFix", &SecurityHandler::AdminSecurityFix},
    {"ListIncidents", &SecurityHandler::ListIncidents},
    {"CreateIncident", &SecurityHandler::CreateIncident},
    {"UpdateIncident", &SecurityHandler::UpdateIncident},
    {"DeleteIncident", &SecurityHandler::DeleteIncident},
    {"GetSecurityTxt", &SecurityHandler::GetSecurityTxt},
    {"UpdateSecurityTxt", &SecurityHandler::UpdateSecurityTxt},
    {"PublishSecurityTxt", &SecurityHandler::PublishSecurityTxt},
    {"AdminCRAReport", &SecurityHandler::AdminCRAReport},
    {"ListCRASnapshots", &SecurityHandler::ListCRASnapshots},
    {"CreateCRASnapshot", &SecurityHandler::CreateCRASnapshot},
    {"DownloadCRASnapshot", &SecurityHandler::DownloadCRASnapshot},
    {"DeleteCRASnapshot", &SecurityHandler::DeleteCRASnapshot},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings,
                std::shared_ptr<SecurityHandler>* security_out) {
  auto security = std::make_shared<SecurityHandler>(area.services);
  if (auto st = bindings.bind("SecurityHandler", security, kSecurityMethods); !st) return st;
  if (security_out) *security_out = security;
  return {};
}

}  // namespace zorvik::handlers::security
