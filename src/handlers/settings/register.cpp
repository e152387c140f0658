/*
 * Connects the handler names of the settings area to the member functions that serve them.
 * Register builds one ServerSettingsHandler from the area's services and encryption key and passes
 * the handler and the name table to the bindings, whose Status it returns to its caller. All names
 * share that one object, and with it its PHP job table and its CORS callback.
 */
#include "handlers/settings/register.h"

#include "services/services.h"

namespace zorvik::handlers::settings {

namespace {

// Each entry pairs a name with a member function. The compiler checks the function but not the
// text, so a misspelt name still builds. GetPasswordPolicy and GetPasswordPolicyPublic lead to the
// same function: a field added to that answer shows up under both names.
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
    {"GetServerInfo", &ServerSettingsHandler::GetServerInfo},
    {"SetTimezone", &ServerSettingsHandler::SetTimezone},
    {"SetHostname", &ServerSettingsHandler::SetHostname},
    {"GetWebConfig", &ServerSettingsHandler::GetWebConfig},
    {"UpdateWebConfig", &ServerSettingsHandler::UpdateWebConfig},
    {"GetSecurityConfig", &ServerSettingsHandler::GetSecurityConfig},
    {"UpdateSSHConfig", &ServerSettingsHandler::UpdateSSHConfig},
    {"UpdateUnattendedUpgrades", &ServerSettingsHandler::UpdateUnattendedUpgrades},
    {"GetMySQLRemote", &ServerSettingsHandler::GetMySQLRemote},
    {"UpdateMySQLRemote", &ServerSettingsHandler::UpdateMySQLRemote},
    {"InstallPHPVersion", &ServerSettingsHandler::InstallPHPVersion},
    {"GetPHPInstallJob", &ServerSettingsHandler::GetPHPInstallJob},
    {"GetAvailablePHPVersions", &ServerSettingsHandler::GetAvailablePHPVersions},
    {"GetPHPModules", &ServerSettingsHandler::GetPHPModules},
    {"RemovePHPVersion", &ServerSettingsHandler::RemovePHPVersion},
    {"GetMailSettings", &ServerSettingsHandler::GetMailSettings},
    {"UpdateMailSettings", &ServerSettingsHandler::UpdateMailSettings},
    {"GetRBLConfig", &ServerSettingsHandler::GetRBLConfig},
    {"UpdateRBLConfig", &ServerSettingsHandler::UpdateRBLConfig},
    {"GetLogForwarding", &ServerSettingsHandler::GetLogForwarding},
    {"UpdateLogForwarding", &ServerSettingsHandler::UpdateLogForwarding},
    {"TestLogForwarding", &ServerSettingsHandler::TestLogForwarding},
    {"GetBackupSettings", &ServerSettingsHandler::GetBackupSettings},
    {"UpdateBackupSettings", &ServerSettingsHandler::UpdateBackupSettings},
    {"TestBackupConnection", &ServerSettingsHandler::TestBackupConnection},
};

}  // namespace

Status Register(const Area& area, CORSRefresh refresh_cors, Bindings& bindings) {
  // Must be a shared_ptr, because the certificate and PHP install jobs call shared_from_this to
  // keep the handler alive after the request. The key is passed on from the area, while the
  // callback is moved, so refresh_cors is not to be used after this line.
  auto handler =
      std::make_shared<ServerSettingsHandler>(*area.services, area.enc_key, std::move(refresh_cors));
  return bindings.bind("ServerSettingsHandler", handler, kServerSettingsMethods);
}

}  // namespace zorvik::handlers::settings
