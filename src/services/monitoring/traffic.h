#pragma once
// Traffic accounting: every hour the figures of each active site from its
// agent, summed per subscription into the subscription's row of the UTC
// day, then the month's outbound bytes against the package's limit with
// its overuse policy ("block" suspends the subscription and its sites,
// "notify" logs, "allow" does nothing).

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/call_context.h"
#include "base/time.h"

namespace zorvik::worker {
class Component;
}

namespace zorvik::services {

struct Services;

// Midnight UTC at the start of t's day.
Time UTCDayOf(Time t);
// t's UTC calendar month: its first midnight, and the first of the next.
struct UTCMonth {
  Time start;
  Time end;
};
UTCMonth UTCMonthOf(Time t);

// sum + v, stopping at the largest value rather than wrapping.
void AddCounter(int64_t& sum, int64_t v);

// 1 GiB, the unit of a package's max_traffic_gb.
inline constexpr int64_t kTrafficGiB = int64_t(1) << 30;

struct TrafficWorkerOptions {
  std::chrono::milliseconds period = std::chrono::hours(1);  // the first pass runs at once
  std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
};

class TrafficWorker {
 public:
  TrafficWorker(std::shared_ptr<const Services> s, TrafficWorkerOptions options = {});
  // One collection pass and then the limits; whatever it throws ends the
  // pass, logged, and the next tick runs as usual.
  void runTrafficCollection(const CallContext& ctx);
  void enforceTrafficLimits(const CallContext& ctx);

 private:
  void collect(const CallContext& ctx);

  const std::shared_ptr<const Services> svc_;
  TrafficWorkerOptions opt_;
};

// Without a resolver nothing starts (logged) and the result is nullptr.
worker::Component* StartTrafficWorker(std::shared_ptr<const Services> s,
                                      TrafficWorkerOptions options = {});

}  // namespace zorvik::services
