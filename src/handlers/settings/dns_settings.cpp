// The DNS defaults of new zones: the stored dns_* rows with the default
// agent's own DNS settings, and the write restricted to the DNS keys.
#include <map>

#include "agent/dns_endpoints.h"
#include "agent/resolver.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/tables.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/write_settings.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/panel_settings.h"

namespace zorvik::handlers {

namespace {

constexpr std::string_view kDNSKeys[] = {"dns_default_ttl", "dns_soa_refresh", "dns_soa_retry",
                                         "dns_soa_expire",  "dns_soa_minimum",
                                         "dns_auto_create_zones"};

bool dns_key_allowed(std::string_view key) {
  return std::ranges::find(kDNSKeys, key) != std::end(kDNSKeys) ||
         Matches(Pattern::DNSNameServerKey, key);
}

}  // namespace

void ServerSettingsHandler::GetDNSSettings(http::Context& c) {
  auto rows = found(c, models::ReadPanelSettingsLike(*db_, "dns_%"),
                    {.log = "failed to fetch DNS settings",
                     .internal = {500, "DNS-Einstellungen konnten nicht geladen werden", ""}});
  if (!rows) return;
  // Stored texts and the agent's values of any JSON type in one object.
  std::map<std::string, json::Raw> out;
  for (const auto& [key, value] : *rows) out.emplace(key, json::Raw{json::encode(value)});
  if (auto agent = resolver_->DefaultClient()) {
    auto fields = agent::GetDNSSettings(*agent, c.call_context());
    if (!fields) {
      log::warn("failed to get DNS settings from agent", {{"error", fields.error()}});
    } else {
      for (auto& [key, value] : *fields) {
        if (value.text.empty()) value.text = "null";
        out.insert_or_assign("agent_" + key, std::move(value));
      }
    }
  }
  c.respond(200, out, "");
}

void ServerSettingsHandler::UpdateDNSSettings(http::Context& c) {
  if (!WriteAllowedSettings(c, *settings_, dns_key_allowed,
                            {.log = "failed to upsert DNS setting",
                             .error = "DNS-Einstellung konnte nicht gespeichert werden"}))
    return;
  AnswerSaved(c, "DNS-Einstellungen aktualisiert");
}

}  // namespace zorvik::handlers
