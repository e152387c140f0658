#include "handlers/notify/register.h"

#include "handlers/notify/notification_handler.h"
#include "services/services.h"

namespace zorvik::handlers::notify {

namespace {

constexpr Method<NotificationHandler> kNotificationMethods[] = {
    {"GetServiceFailureConfig", &NotificationHandler::GetServiceFailureConfig},
    {"UpdateServiceFailureConfig", &NotificationHandler::UpdateServiceFailureConfig},
    {"ListSettings", &NotificationHandler::ListSettings},
    {"UpdateSettings", &NotificationHandler::UpdateSettings},
    {"ListTemplates", &NotificationHandler::ListTemplates},
    {"UpdateTemplate", &NotificationHandler::UpdateTemplate},
    {"ResetTemplate", &NotificationHandler::ResetTemplate},
    {"SendTest", &NotificationHandler::SendTest},
    {"ListLog", &NotificationHandler::ListLog},
    {"GetSMTP", &NotificationHandler::GetSMTP},
    {"UpdateSMTP", &NotificationHandler::UpdateSMTP},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  // Without a published notifier (a router built by a test without one)
  // the routes stay unbound and answer 501.
  if (!area.services.notifier) return {};
  auto notifications = std::make_shared<NotificationHandler>(area.services, area.enc_key);
  return bindings.bind("NotificationHandler", notifications, kNotificationMethods);
}

}  // namespace zorvik::handlers::notify
