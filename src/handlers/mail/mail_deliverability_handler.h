#pragma once
// The outbound abuse guard's routes: the recorded events and the two panel
// settings that drive the guard (services/mail_abuse.h).

#include <memory>

namespace zorvik::db {
class Pool;
}
namespace zorvik::http {
class Context;
}
namespace zorvik::services {
class Settings;
struct Services;
}  // namespace zorvik::services

namespace zorvik::handlers {

class MailDeliverabilityHandler {
 public:
  explicit MailDeliverabilityHandler(const services::Services& s);

  void AdminListAbuseEvents(http::Context& c);
  void AdminGetAbuseSettings(http::Context& c);
  void AdminUpdateAbuseSettings(http::Context& c);

 private:
  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<services::Settings> settings_;
};

}  // namespace zorvik::handlers
