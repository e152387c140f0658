/*
 * Ties the notification and webhook handlers to the names they are bound under. Two constant
 * tables pair a method name with a member function pointer; Register builds one handler of either
 * class from the area's services and encryption key and hands it to the bindings together with its
 * table. A handler method that is absent from its table is not bound here.
 */
#include "handlers/notify/register.h"

#include "handlers/notify/notification_handler.h"
#include "handlers/notify/webhook_handler.h"
#include "services/services.h"

namespace zorvik::handlers::notify {

namespace {

// The webhook table has a "SendTest" too; the handler name passed to bind is what keeps the two
// apart.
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
    {"InboxList", &NotificationHandler::InboxList},
    {"InboxUnreadCount", &NotificationHandler::InboxUnreadCount},
    {"InboxMarkAllRead", &NotificationHandler::InboxMarkAllRead},
    {"InboxMarkRead", &NotificationHandler::InboxMarkRead},
    {"InboxDelete", &NotificationHandler::InboxDelete},
};
constexpr Method<WebhookHandler> kWebhookMethods[] = {
    {"List", &WebhookHandler::List},
    {"Create", &WebhookHandler::Create},
    {"Update", &WebhookHandler::Update},
    {"Delete", &WebhookHandler::Delete},
    {"ListEvents", &WebhookHandler::ListEvents},
    {"ListDeliveries", &WebhookHandler::ListDeliveries},
    {"SendTest", &WebhookHandler::SendTest},
};

}  // namespace

Status Register(const Area& area, Bindings& bindings) {
  auto notifications = std::make_shared<NotificationHandler>(*area.services, area.enc_key);
  // A failed bind ends Register with its error before the webhook handler is built, so the caller
  // must not count on a complete area then.
  if (auto st = bindings.bind("NotificationHandler", notifications, kNotificationMethods); !st)
    return st;
  auto webhooks = std::make_shared<WebhookHandler>(*area.services, area.enc_key);
  return bindings.bind("WebhookHandler", webhooks, kWebhookMethods);
}

}  // namespace zorvik::handlers::notify
