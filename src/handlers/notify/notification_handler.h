#pragma once
// The administrator's notification routes (service-failure mails pushed to
// the fleet, per-event settings, mail templates, a test mail, the
// notification log, the notifier's SMTP settings) and every user's inbox.

#include <memory>

#include "crypto/crypto.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::db {
class Pool;
}
namespace zorvik::agent {
class Resolver;
}
namespace zorvik::services {
struct Services;
class Notifier;
class Settings;
}  // namespace zorvik::services

namespace zorvik::handlers {

class NotificationHandler {
 public:
  NotificationHandler(const services::Services& s, crypto::Key enc_key);

  void GetServiceFailureConfig(http::Context& c);
  void UpdateServiceFailureConfig(http::Context& c);
  void ListSettings(http::Context& c);
  void UpdateSettings(http::Context& c);
  void ListTemplates(http::Context& c);
  void UpdateTemplate(http::Context& c);
  void ResetTemplate(http::Context& c);
  void SendTest(http::Context& c);
  void ListLog(http::Context& c);
  void GetSMTP(http::Context& c);
  void UpdateSMTP(http::Context& c);

  // The caller's own inbox (inbox.cpp).
  void InboxList(http::Context& c);
  void InboxUnreadCount(http::Context& c);
  void InboxMarkAllRead(http::Context& c);
  void InboxMarkRead(http::Context& c);
  void InboxDelete(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
  std::shared_ptr<services::Notifier> notifier_;
  std::shared_ptr<agent::Resolver> resolver_;
  crypto::Key enc_key_;
};

}  // namespace zorvik::handlers
