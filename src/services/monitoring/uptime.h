#pragma once
// Uptime monitors: the probes the panel sends from its own host, the
// threshold state machine over their results, the alerts and the pruning
// of old checks. Monitors a customer manages pass the outbound address
// guard on every connection (each redirect hop and TCP dial), so a probe
// cannot reach the panel host or the private network; an administrator's
// monitors may watch any address.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/sites.h"
#include "services/net/url_guard.h"

namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct Services;

// Host and port of "host:port" or "[v6]:port" as a dialler reads them;
// nullopt for a bare host (also a bare IPv6 address).
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view target);

// The host a monitor's target points to, lower case, without a final dot;
// empty when the target does not parse.
std::string ExtractMonitorHost(std::string_view target, std::string_view type);

// The length of an "http://" or "https://" prefix of target in any letter
// case; 0 when it has neither.
size_t MonitorSchemeLength(std::string_view target);

// The target as stored: an http(s) scheme in lower case, the rest as given.
std::string MonitorTargetStored(std::string_view target);

struct probeResult {
  bool up = false;
  int64_t status_code = 0;
  int64_t response_ms = 0;
  std::string error;
};

inline constexpr std::string_view kKeywordMissing = "Schluesselwort nicht gefunden";
inline constexpr std::string_view kNoPort = "kein Port angegeben";

struct UptimeWorkerOptions {
  std::chrono::milliseconds first_delay = std::chrono::seconds(45);
  std::chrono::milliseconds period = std::chrono::seconds(30);
  std::chrono::seconds probe_timeout{15};
  std::chrono::seconds webhook_timeout{10};
  // The resolver and allowances of the address guard (tests).
  URLGuard guard;
};

class UptimeWorker {
 public:
  UptimeWorker(std::shared_ptr<const Services> s, UptimeWorkerOptions options = {});

  // The monitors a pass reads at a time.
  static constexpr int64_t kBatch = 500;

  // One pass: the due monitors a batch at a time, probed one after
  // another, each batch's checks and states written in one statement each;
  // then the pruning.
  void runUptimeChecks(const CallContext& ctx);
  // The due monitors of a pass at `pass` after the id `after`, one batch.
  Result<std::vector<models::UptimeMonitor>> loadDueMonitors(const CallContext& ctx,
                                                             uint64_t after, Time pass);
  probeResult probeMonitor(const CallContext& ctx, const SafeExternalClient& client,
                           const models::UptimeMonitor& m) const;
  probeResult probeHTTP(const CallContext& ctx, const SafeExternalClient& client,
                        const models::UptimeMonitor& m) const;
  probeResult probeTCP(const CallContext& ctx, const models::UptimeMonitor& m) const;
  void fireUptimeAlert(const models::UptimeMonitor& m, std::string_view state, int64_t status_code,
                       int64_t response_ms, const std::string& error, Time changed_at);

 private:
  // A monitor as its probe left it, with what to store and report.
  struct Probed {
    models::UptimeMonitor monitor;
    probeResult result;
    Time at;
    std::string error;  // cut to the stored length
    std::string alert;  // "up", "down" or empty
  };
  Probed probe(const CallContext& ctx, const SafeExternalClient& client,
               models::UptimeMonitor m) const;
  void record(const std::vector<Probed>& probed);

  const std::shared_ptr<const Services> svc_;
  UptimeWorkerOptions opt_;
};

// The message of the monitor's own webhook; keys sorted.
std::string uptimeWebhookBody(const models::UptimeMonitor& m, std::string_view state,
                              int64_t status_code, int64_t response_ms, const std::string& error,
                              Time changed_at);

// Started on the lifecycle (first pass after 45 s, then every 30 s after
// the end of the one before); tests call run_once on what it returns.
worker::Component& StartUptimeWorker(std::shared_ptr<const Services> s,
                                     UptimeWorkerOptions options = {});

}  // namespace zorvik::services
