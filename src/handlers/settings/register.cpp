#include "handlers/settings/register.h"

#include "services/services.h"

namespace zorvik::handlers::settings {

namespace {

constexpr Method<ServerSettingsHandler> kServerSettingsMethods[] = {
    {"GetPanelSettings", &ServerSettingsHandler::GetPanelSettings},
    {"UpdatePanelSettings", &ServerSettingsHandler::UpdatePanelSettings},
    {"GetPanelSSLStatus", &ServerSettingsHandler::GetPanelSSLStatus},
    {"ReissuePanelSSL", &ServerSettingsHandler::ReissuePanelSSL},
    {"GetLoginProtection", &ServerSettingsHandler::GetLoginProtection},
    {"UpdateLoginProtection", &ServerSettingsHandler::UpdateLoginProtection},
    {"GetIPWhitelist", &ServerSettingsHandler::GetIPWhitelist},
    {"UpdateIPWhitelist", &ServerSettingsHandler::UpdateIPWhitelist},
    {"GetDefaultLocalePublic", &ServerSettingsHandler::GetDefaultLocalePublic},
    {"GetPasswordPolicy", &ServerSettingsHandler::GetPasswordPolicy},
    {"GetPasswordPolicyPublic", &ServerSettingsHandler::GetPasswordPolicy},
    {"UpdatePasswordPolicy", &ServerSettingsHandler::UpdatePasswordPolicy},
    {"GetMaintenanceMode", &ServerSettingsHandler::GetMaintenanceMode},
    {"UpdateMaintenanceMode", &ServerSettingsHandler::UpdateMaintenanceMode},
    {"GetDNSSettings", &ServerSettingsHandler::GetDNSSettings},
    {"UpdateDNSSettings", &ServerSettingsHandler::UpdateDNSSettings},
};

}  // namespace

Status Register(const Area& area, CORSRefresh refresh_cors, Bindings& bindings) {
  auto handler =
      std::make_shared<ServerSettingsHandler>(area.services, area.enc_key, std::move(refresh_cors));
  return bindings.bind("ServerSettingsHandler", handler, kServerSettingsMethods);
}

}  // namespace zorvik::handlers::settings
