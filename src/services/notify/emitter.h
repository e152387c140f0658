#pragma once
// The one road from something that happened to the people who must hear
// of it: the event's setting row picks administrators, the customer's
// login and its reseller's login, and the channels (inbox rows, webhooks,
// mail, in that order). Notify returns at once and works in a job.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/events.h"
#include "services/notify/notifier.h"
#include "services/notify/webhooks.h"

namespace zorvik::db {
class Pool;
}
namespace zorvik::worker {
class Lifecycle;
}

namespace zorvik::services {

struct Services;
class Settings;

// "disk_quota_warning" → "Disk Quota Warning"
std::string humanizeEvent(std::string_view key);

class Emitter : public EventEmitter {
 public:
  // own_webhooks may be null: the services-wide webhook service then
  // serves the webhook channel of Notify (EmitWebhook does nothing).
  Emitter(const Services& s, std::shared_ptr<WebhookService> own_webhooks);

  void Notify(std::string_view event, std::optional<uint64_t> customer_id,
              std::string_view language, const std::map<std::string, std::string>& vars) override;
  Status NotifyDirect(std::string_view event, std::string_view language,
                      std::optional<uint64_t> customer_id,
                      const std::map<std::string, std::string>& variables,
                      std::string_view recipient) override;
  void EmitWebhook(std::string event, uint64_t user_id,
                   std::map<std::string, std::variant<std::string, int64_t>> data) override;

  // What Notify's job runs, in the caller's task.
  void notify(const std::string& event, uint64_t customer_id, const std::string& language,
              Variables vars) const;

 private:
  struct Target {
    uint64_t user_id = 0;
    std::string lang;  // empty: the mail's language
  };
  void brand(uint64_t customer_id, Variables& vars) const;
  void pushInApp(const std::string& event, const std::string& lang, const Variables& vars,
                 const std::vector<Target>& targets) const;
  void pushWebhooks(const std::string& event, const Variables& vars,
                    const std::vector<Target>& targets) const;

  std::shared_ptr<db::Pool> db_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<WebhookService> own_webhooks_;
  std::shared_ptr<WebhookService> shared_webhooks_;
  std::shared_ptr<worker::Lifecycle> lifecycle_;
  bool demo_mode_ = false;
};

// The shared emitter of the handlers: the services' notifier and webhook
// service.
std::shared_ptr<Emitter> NewEventEmitter(const Services& s);

// An event of a worker (fleet, mail abuse, renewal) through a short-lived
// emitter on the published notifier; nothing while none is published.
void RaiseFleetEvent(const Services& s, std::string_view event, uint64_t customer_id,
                     const std::map<std::string, std::string>& vars);

// The customer's own login address gets the event's mail, sent in a job;
// the setting row is not consulted (the uptime monitor's alerts).
void NotifyOwnerFromWorker(const Services& s, std::string_view event, uint64_t customer_id,
                           Variables vars);

// The hook of the login guard: "failed_logins" with the e-mail and address,
// through a short-lived emitter on the services-wide notifier.
FailedLoginsAlert FailedLoginsAlertFor(const Services& s);

}  // namespace zorvik::services
