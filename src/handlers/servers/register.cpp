#include "handlers/servers/register.h"

#include <memory>

#include "handlers/servers/ip_address_handler.h"
#include "handlers/servers/settings_handler.h"
#include "handlers/servers/whats_new.h"
#include "services/services.h"

namespace zorvik::handlers::servers {

namespace {

constexpr Method<SettingsHandler> kSettingsMethods[] = {
    {"ListServers", &SettingsHandler::ListServers},
    {"CreateServer", &SettingsHandler::CreateServer},
    {"UpdateServer", &SettingsHandler::UpdateServer},
    {"RepinAgentTLS", &SettingsHandler::RepinAgentTLS},
    {"DeleteServer", &SettingsHandler::DeleteServer},
    {"ServerSuggestions", &SettingsHandler::ServerSuggestions},
    {"ServerMetricsEndpoint", &SettingsHandler::ServerMetricsEndpoint},
    {"ServerMetricsHistory", &SettingsHandler::ServerMetricsHistory},
    {"ChangePassword", &SettingsHandler::ChangePassword},
    {"GetConfig", &SettingsHandler::GetConfig},
    {"SetLanguage", &SettingsHandler::SetLanguage},
};

constexpr Method<IPAddressHandler> kIPAddressMethods[] = {
    {"List", &IPAddressHandler::List},
    {"Create", &IPAddressHandler::Create},
    {"Detect", &IPAddressHandler::Detect},
    {"Update", &IPAddressHandler::Update},
    {"Delete", &IPAddressHandler::Delete},
    {"Preflight", &IPAddressHandler::Preflight},
    {"Activate", &IPAddressHandler::Activate},
    {"Deactivate", &IPAddressHandler::Deactivate},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  // The release notes need no handler state; they move to a method of
  // SystemHandler when that handler is built here.
  if (auto st = bindings.bind("SystemHandler", "GetWhatsNew", GetWhatsNew); !st) return st;

  auto settings = std::make_shared<SettingsHandler>(
      area.services,
      SettingsHandlerOptions{.roundcube_url = area.cfg.RoundcubeURL, .secret_key = area.enc_key});
  if (auto st = bindings.bind("SettingsHandler", settings, kSettingsMethods); !st) return st;

  auto ips = std::make_shared<IPAddressHandler>(area.services);
  return bindings.bind("IPAddressHandler", ips, kIPAddressMethods);
}

}  // namespace zorvik::handlers::servers
