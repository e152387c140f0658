#pragma once
// The hourly notification checks (subscription and certificate expiry,
// disk quota, server load, services down) and the subscription expiry
// worker (expired subscriptions and their sites' policy, the login-attempt
// purge). Both are owned objects whose passes tests call directly; time
// comes from the services' clock. What was already sent is read back from
// notification_logs, so neither keeps state between passes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/call_context.h"
#include "base/time.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

struct Services;
class Settings;

// A stored threshold in whole percent, 1 to 99; anything else (missing,
// empty, not a number, out of range) gives fallback.
int64_t loadThreshold(Settings& settings, std::string_view key, int64_t fallback);

// "15.12.2026", in UTC.
std::string formatGermanDate(Time t);

// The disk quota event of a percentage: critical from 95, warning from 80,
// none below.
std::string_view diskQuotaEvent(int64_t used_mb, int64_t quota_mb);

// Whether an alert of event already went to one of recipients since
// cut_off; with a guard_key only the rows about that object count. A failed
// count counts as none.
bool alreadySent(db::Executor& db, std::string_view event,
                 const std::vector<std::string>& recipients, Time cut_off,
                 std::string_view guard_key = {});
// The same for a list of alerts in one statement, one answer each. An
// alert counts as sent as well when an earlier one of the list that is not
// goes to one of its recipients (about the same object, with a guard key):
// the list is mailed in its order, every mail that goes out logged.
struct Guarded {
  std::vector<std::string> recipients;
  std::string guard_key;
};
std::vector<bool> alreadySentAll(db::Executor& db, std::string_view event,
                                 std::span<const Guarded> candidates, Time cut_off);

// 00:00 UTC of t's day.
Time startOfUTCDay(Time t);

class NotificationWorker {
 public:
  explicit NotificationWorker(std::shared_ptr<const Services> s);

  void runNotificationChecks(const CallContext& ctx);
  // The expiry notices read their due rows a batch at a time by id; a
  // batch's repeat guard, branding and log rows take a statement each.
  static constexpr int64_t kNoticeBatch = 500;
  void checkSubscriptionExpiry();
  void checkSubscriptionExpired();
  void checkSSLExpiry();
  // The subscriptions at 80 % of their quota or more, a batch at a time;
  // the others are not read.
  void checkDiskQuota();
  static constexpr int64_t kQuotaBatch = 1000;
  void checkServerDiskUsage();
  void checkServerCPUUsage();
  void checkServerRAMUsage();
  void checkServiceHealth();

 private:
  struct ServerCheck;
  void checkServerUsage(const ServerCheck& check);

  const std::shared_ptr<const Services> svc_;
};

// Both workers run hourly, the first pass at start.
struct SubscriptionWorkerOptions {
  std::chrono::milliseconds period = std::chrono::hours(1);
  std::chrono::milliseconds first_delay{0};
};

std::shared_ptr<NotificationWorker> StartNotificationWorker(std::shared_ptr<const Services> s,
                                                            SubscriptionWorkerOptions options = {});

// The "subscription_expired" notice of one subscription: the administrator,
// then the customer, at most once a UTC day per subscription. The expiry
// worker sends it for each subscription it expires; the checks for one
// still active past its end.
void notifySubscriptionExpired(const Services& s, uint64_t subscription_id);
// The same for many, with the statements of one.
void notifySubscriptionsExpired(const Services& s, const std::vector<int64_t>& subscription_ids);

class ExpiryWorker {
 public:
  explicit ExpiryWorker(std::shared_ptr<const Services> s);

  void runOnce(const CallContext& ctx);
  // The due subscriptions a batch at a time by id: expired in one
  // statement, their active sites read in one and switched off in one (the
  // agent call of each site on its own), their notices sent together.
  static constexpr int64_t kExpiryBatch = 100;
  void expireSubscriptions(const CallContext& ctx);
  void cleanupLoginAttempts();

 private:
  const std::shared_ptr<const Services> svc_;
};

std::shared_ptr<ExpiryWorker> StartExpiryWorker(std::shared_ptr<const Services> s,
                                                SubscriptionWorkerOptions options = {});

}  // namespace zorvik::services
