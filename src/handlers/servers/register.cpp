/*
 * Builds the handlers of the server area and binds their methods by name. Each constexpr table
 * pairs a method name with a member pointer; Register creates the handler as a shared_ptr and
 * passes it to the bindings with its class name and its table. All handlers draw on the same
 * services, and two of them also get the area's encryption key. A method without a row in its
 * table is not bound here, and the first bind that fails ends the whole registration.
 */
#include "handlers/servers/register.h"

#include <memory>

#include "handlers/servers/ip_address_handler.h"
#include "handlers/servers/log_handler.h"
#include "handlers/servers/logs_browser_handler.h"
#include "handlers/servers/migration_handler.h"
#include "handlers/servers/settings_handler.h"
#include "handlers/servers/system_handler.h"
#include "services/services.h"

namespace zorvik::handlers::servers {

namespace {

// The text is what the method gets bound under, the pointer is what runs. The compiler checks only
// the pointer, so a wrong text still builds and binds the method under the wrong name.
constexpr Method<SettingsHandler> kSettingsMethods[] = {
    {"ListServers", &SettingsHandler::ListServers},
    {"CreateServer", &SettingsHandler::CreateServer},
    {"UpdateServer", &SettingsHandler::UpdateServer},
    {"RepinAgentTLS", &SettingsHandler::RepinAgentTLS},
    {"DeleteServer", &SettingsHandler::DeleteServer},
    {"ProvisionServer", &SettingsHandler::ProvisionServer},
    {"AgentInstallScript", &SettingsHandler::AgentInstallScript},
    {"AgentBinary", &SettingsHandler::AgentBinary},
    {"UpdateServerAgent", &SettingsHandler::UpdateServerAgent},
    {"InstallServerSSL", &SettingsHandler::InstallServerSSL},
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

constexpr Method<SystemHandler> kSystemMethods[] = {
    {"Metrics", &SystemHandler::Metrics},
    {"Services", &SystemHandler::Services},
    {"Fail2ban", &SystemHandler::Fail2ban},
    {"Unban", &SystemHandler::Unban},
    {"OPcacheStatus", &SystemHandler::OPcacheStatus},
    {"OPcacheReset", &SystemHandler::OPcacheReset},
    {"Reboot", &SystemHandler::Reboot},
    {"Stats", &SystemHandler::Stats},
    {"OnboardingStatus", &SystemHandler::OnboardingStatus},
    {"RepairSites", &SystemHandler::RepairSites},
    {"GetWhatsNew", &SystemHandler::GetWhatsNew},
    {"ListOrphans", &SystemHandler::ListOrphans},
    {"CleanupOrphan", &SystemHandler::CleanupOrphan},
    {"CleanupApacheOrphan", &SystemHandler::CleanupApacheOrphan},
    {"UpdateStatus", &SystemHandler::UpdateStatus},
    {"TriggerUpgrade", &SystemHandler::TriggerUpgrade},
    {"TriggerResetToChannel", &SystemHandler::TriggerResetToChannel},
    {"UpdateSettings", &SystemHandler::UpdateSettings},
    {"GetChangelog", &SystemHandler::GetChangelog},
};

constexpr Method<LogHandler> kLogMethods[] = {
    {"AdminTailLog", &LogHandler::AdminTailLog},
    {"AdminLogRotation", &LogHandler::AdminLogRotation},
    {"AdminLogDownload", &LogHandler::AdminLogDownload},
    {"CustomerTailLog", &LogHandler::CustomerTailLog},
    {"CustomerLogRotation", &LogHandler::CustomerLogRotation},
    {"CustomerLogDownload", &LogHandler::CustomerLogDownload},
};

constexpr Method<MigrationHandler> kMigrationMethods[] = {
    {"AdminMigrateSubscription", &MigrationHandler::AdminMigrateSubscription},
};

constexpr Method<LogsBrowserHandler> kLogsBrowserMethods[] = {
    {"GetLogs", &LogsBrowserHandler::GetLogs},
};

}  // namespace

// Dereferences area.services for each handler, so it must be set before the call. Returns the
// first bind error as it is; handlers bound before that stay bound, nothing is undone here.
Status Register(const Area& area, Bindings& bindings) {
  // Environment values are read through area.getenv, so whoever fills the area decides what the
  // handlers see.
  auto system = std::make_shared<SystemHandler>(
      *area.services, config::env_or(area.getenv, "ZORVIK_RELEASE_FEED_URL", ""));
  if (auto st = bindings.bind("SystemHandler", system, kSystemMethods); !st) return st;
  auto logs = std::make_shared<LogHandler>(*area.services);
  if (auto st = bindings.bind("LogHandler", logs, kLogMethods); !st) return st;
  auto browser = std::make_shared<LogsBrowserHandler>(*area.services);
  if (auto st = bindings.bind("LogsBrowserHandler", browser, kLogsBrowserMethods); !st) return st;

  // The key passed as secret_key is the one UpdateServer and CreateServer use to seal agent tokens
  // and certificate keys, so it must stay the same for as long as such rows are to be read.
  // Designated initializers must follow the order of the struct's fields. The binary path falls
  // back to /usr/bin/zorvik-agent.
  auto settings = std::make_shared<SettingsHandler>(
      *area.services,
      SettingsHandlerOptions{
          .roundcube_url = area.cfg.RoundcubeURL,
          .secret_key = area.enc_key,
          .getenv = area.getenv,
          .agent_binary_path = config::env_or(area.getenv, "AGENT_BINARY_PATH", "/usr/bin/zorvik-agent")});
  if (auto st = bindings.bind("SettingsHandler", settings, kSettingsMethods); !st) return st;

  // Gets the same key as SettingsHandler.
  auto migration = std::make_shared<MigrationHandler>(*area.services, area.enc_key);
  if (auto st = bindings.bind("MigrationHandler", migration, kMigrationMethods); !st) return st;

  auto ips = std::make_shared<IPAddressHandler>(*area.services);
  // The last bind's status is the result of the whole function, so success here means that all
  // binds before it succeeded too.
  return bindings.bind("IPAddressHandler", ips, kIPAddressMethods);
}

}  // namespace zorvik::handlers::servers
