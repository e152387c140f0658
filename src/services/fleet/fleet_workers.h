#pragma once
// The fleet's background workers: the online monitor, the failed-unit
// monitor, the metrics collection (server metrics, subscription disk usage,
// mailbox usage), the resource throttle watcher and the login anomaly
// check. Each is an owned object whose passes tests call directly; Start…
// puts its loops on the lifecycle with the schedule given (first delay,
// then a period counted from the end of the pass before, no overlap). Time
// comes from the services' clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/call_context.h"
#include "base/time.h"
#include "models/servers.h"

namespace zorvik::worker {
class Component;
}
namespace zorvik::agent {
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::db {
class Executor;
}

namespace zorvik::services {

struct Services;
class Settings;

using std::chrono::milliseconds;

// --- online monitor ------------------------------------------------------------

struct ServerMonitorOptions {
  milliseconds period = std::chrono::minutes(5);  // the first pass runs at once
  milliseconds probe_timeout = std::chrono::seconds(10);
  std::chrono::seconds alert_cooldown = std::chrono::minutes(15);
};

class ServerMonitor {
 public:
  ServerMonitor(std::shared_ptr<const Services> s, ServerMonitorOptions options = {});
  // One pass; the first one only records the states.
  void checkServersOnline(const CallContext& ctx, bool initial);
  // The "service_down" mail to admin_email, at most once per server in the
  // cooldown; only when that event's setting has notify_admin on.
  void notifyServerOffline(const models::Server& s);

 private:
  const std::shared_ptr<const Services> svc_;
  ServerMonitorOptions opt_;
  std::map<uint64_t, bool> online_;
  std::map<uint64_t, Time> last_alert_;
};

std::shared_ptr<ServerMonitor> StartServerMonitorWorker(std::shared_ptr<const Services> s,
                                                        ServerMonitorOptions options = {});

// --- failed units ----------------------------------------------------------------

struct FailedUnitOptions {
  milliseconds first_delay = std::chrono::minutes(2);
  milliseconds period = std::chrono::minutes(15);
  milliseconds poll_timeout = std::chrono::seconds(15);
  std::chrono::seconds cooldown = std::chrono::hours(6);
};

class FailedUnitMonitor {
 public:
  FailedUnitMonitor(std::shared_ptr<const Services> s, FailedUnitOptions options = {});
  void checkFailedUnits(const CallContext& ctx);

 private:
  const std::shared_ptr<const Services> svc_;
  FailedUnitOptions opt_;
  // server id, NUL, unit name -> when the event was last raised
  std::map<std::string, Time> raised_;
};

std::shared_ptr<FailedUnitMonitor> StartFailedUnitMonitorWorker(std::shared_ptr<const Services> s,
                                                                FailedUnitOptions options = {});

// --- metrics --------------------------------------------------------------------

struct MetricsOptions {
  milliseconds metrics_delay = std::chrono::seconds(30);
  milliseconds metrics_period = std::chrono::minutes(5);
  milliseconds disk_delay = std::chrono::seconds(60);
  milliseconds disk_period = std::chrono::minutes(15);
  milliseconds mailbox_delay = std::chrono::seconds(90);
  milliseconds mailbox_period = std::chrono::minutes(30);
  std::chrono::seconds history_kept = std::chrono::hours(24 * 7);
};

class MetricsWorker {
 public:
  MetricsWorker(std::shared_ptr<const Services> s, MetricsOptions options = {});
  void collectAllMetrics(const CallContext& ctx);
  // A subscription whose site or mailbox figures could not all be read
  // keeps its stored figure and is not judged by the overuse policy.
  void collectDiskUsage(const CallContext& ctx);
  void collectMailboxUsage(const CallContext& ctx);
  // The rows a batch of the two passes takes.
  static constexpr int64_t kUsageBatch = 500;
  static constexpr int kMailboxBatch = 1000;

 private:
  // One batch of subscriptions after the id `after`, moved past it; the
  // subscriptions read, nullopt when the list failed.
  std::optional<int64_t> diskUsageBatch(const CallContext& ctx, const agent::Resolver& agents,
                                        uint64_t& after);

  const std::shared_ptr<const Services> svc_;
  MetricsOptions opt_;
};

std::shared_ptr<MetricsWorker> StartMetricsWorker(std::shared_ptr<const Services> s, MetricsOptions options = {});

// --- resource throttling ------------------------------------------------------------

struct ThrottleOptions {
  milliseconds first_delay = std::chrono::minutes(2);
  milliseconds period = std::chrono::minutes(10);
  milliseconds call_timeout = std::chrono::seconds(15);
  std::chrono::seconds cooldown = std::chrono::hours(6);
};

class ThrottleWatcher {
 public:
  ThrottleWatcher(std::shared_ptr<const Services> s, ThrottleOptions options = {});
  void checkResourceThrottling(const CallContext& ctx);
  bool throttleCooldownElapsed(const std::string& user) const;

 private:
  const std::shared_ptr<const Services> svc_;
  ThrottleOptions opt_;
  std::map<std::string, int64_t> cpu_sample_;
  std::map<std::string, int> strikes_;
  std::map<std::string, Time> last_alert_;
};

std::shared_ptr<ThrottleWatcher> StartResourceThrottleWorker(std::shared_ptr<const Services> s,
                                                             ThrottleOptions options = {});

// --- login anomalies --------------------------------------------------------------

struct accountAttack {
  std::string email;
  int64_t attempts = 0;
  int64_t distinct_ips = 0;
};

// Failed attempts with an e-mail since window_start, by e-mail, at least
// threshold of them from at least two addresses; none when the query fails.
std::vector<accountAttack> distributedAttackAccounts(db::Executor& db, int64_t threshold,
                                                     Time window_start);

// login_anomaly_account_threshold: a positive number, else 15; at least 3.
int64_t loginAnomalyThreshold(Settings& settings);

struct LoginAnomalyOptions {
  milliseconds first_delay = std::chrono::minutes(2);
  milliseconds period = std::chrono::minutes(10);
  std::chrono::seconds window = std::chrono::minutes(30);
  std::chrono::seconds cooldown = std::chrono::hours(3);
};

class LoginAnomalyWorker {
 public:
  LoginAnomalyWorker(std::shared_ptr<const Services> s, LoginAnomalyOptions options = {});
  void checkLoginAnomalies(const CallContext& ctx);

 private:
  const std::shared_ptr<const Services> svc_;
  LoginAnomalyOptions opt_;
  std::map<std::string, Time> alerted_;
};

std::shared_ptr<LoginAnomalyWorker> StartLoginAnomalyWorker(std::shared_ptr<const Services> s,
                                                            LoginAnomalyOptions options = {});

}  // namespace zorvik::services
