#include "handlers/mail/register.h"

#include "handlers/mail/mail_config_handler.h"
#include "handlers/mail/mail_deliverability_handler.h"
#include "handlers/mail/spam_settings_handler.h"
#include "services/services.h"

namespace zorvik::handlers::mail {

namespace {

constexpr Thin<SpamSettingsHandler, std::string_view> kSpamSettings[] = {
    {"AdminGet", &SpamSettingsHandler::get, "admin"},
    {"AdminUpdate", &SpamSettingsHandler::update, "admin"},
    {"AdminDelete", &SpamSettingsHandler::remove, "admin"},
    {"CustomerGet", &SpamSettingsHandler::get, "customer"},
    {"CustomerUpdate", &SpamSettingsHandler::update, "customer"},
    {"CustomerDelete", &SpamSettingsHandler::remove, "customer"},
};
constexpr Method<MailConfigHandler> kMailConfigMethods[] = {
    {"GetConfig", &MailConfigHandler::GetConfig},
    {"UpdateConfig", &MailConfigHandler::UpdateConfig},
    {"GetQueue", &MailConfigHandler::GetQueue},
    {"FlushQueue", &MailConfigHandler::FlushQueue},
    {"DeleteQueueEntry", &MailConfigHandler::DeleteQueueEntry},
    {"DeleteAllQueue", &MailConfigHandler::DeleteAllQueue},
    {"UpdateRspamdActions", &MailConfigHandler::UpdateRspamdActions},
    {"GetMailStats", &MailConfigHandler::GetMailStats},
};
constexpr Method<MailDeliverabilityHandler> kDeliverabilityMethods[] = {
    {"AdminListAbuseEvents", &MailDeliverabilityHandler::AdminListAbuseEvents},
    {"AdminGetAbuseSettings", &MailDeliverabilityHandler::AdminGetAbuseSettings},
    {"AdminUpdateAbuseSettings", &MailDeliverabilityHandler::AdminUpdateAbuseSettings},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto spam = std::make_shared<SpamSettingsHandler>(area.services);
  if (auto st = bindings.bind("SpamSettingsHandler", spam, kSpamSettings); !st) return st;
  auto config = std::make_shared<MailConfigHandler>(area.services);
  if (auto st = bindings.bind("MailConfigHandler", config, kMailConfigMethods); !st) return st;
  auto deliverability = std::make_shared<MailDeliverabilityHandler>(area.services);
  return bindings.bind("MailDeliverabilityHandler", deliverability, kDeliverabilityMethods);
}

}  // namespace zorvik::handlers::mail
