#pragma once
// Demo mode: the guard that keeps visitors from changing the demo, and the
// visitor analytics with their report route.
//
// The analytics live in memory, in one store that the router assembly
// builds (StartDemoAnalytics), and are written to a snapshot file every 30
// seconds so that a restart loses at most that
// much. Everything a visitor can make the store keep is bounded (see
// DemoAnalyticsLimits), so a client that rotates addresses, tokens or
// cookies cannot grow it without end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "http/handler.h"

namespace zorvik::http {
class Context;
}
namespace zorvik::worker {
class Component;
class Lifecycle;
}  // namespace zorvik::worker

namespace zorvik::middleware {

class DemoAnalyticsStore;

// Refuses, in demo mode, every method but GET and HEAD on paths that would
// change the demo's infrastructure or pull data into it.
http::HandlerFunc DemoGuard(bool demo_mode);
// Outside demo mode a pass-through; in demo mode it records into store.
http::HandlerFunc DemoAnalytics(bool demo_mode, std::shared_ptr<DemoAnalyticsStore> store);

inline constexpr std::string_view kDemoCookie = "zvdemo";
inline constexpr std::string_view kDemoAnalyticsSnapshot = "/var/lib/zorvik/demo-analytics.json";

// The store for DemoAnalytics and the report. In demo mode it is loaded
// from the snapshot and its snapshot task starts on the lifecycle.
std::shared_ptr<DemoAnalyticsStore> StartDemoAnalytics(
    worker::Lifecycle& life, bool demo_mode,
    std::string snapshot = std::string(kDemoAnalyticsSnapshot));

// The blocked fragment that path contains, empty when none.
std::string_view DemoBlockedFragment(std::string_view path);

// The area label of a URL path; empty when the path is not under /api/v1/,
// its first segment is empty or the segment is one that is not recorded.
std::string NormalizeDemoArea(std::string_view path);

// Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local
// unicast (169.254/16, fe80::/10); false for text that is no IP address.
bool IsInternalIP(std::string_view address);

// 24 lower-case hex digits from the client address and User-Agent.
std::string DemoVisitorSeed(const http::Context& c);
// 16 lower-case hex digits from Authorization, or else address and
// User-Agent.
std::string DemoSessionKey(const http::Context& c);
// The visitor id of a "zvdemo" cookie of the request; empty when there is
// none in the form the panel issues.
std::string DemoVisitorCookie(const http::Context& c);

struct DemoAnalyticsLimits {
  std::size_t max_visitors = 20000;
  std::size_t max_path = 40;
  // Bounds that only a client playing with its headers ever reaches.
  std::size_t max_sessions_per_visitor = 64;
  std::size_t max_ips_per_visitor = 16;
  std::size_t max_days_per_visitor = 31;  // only "more than one" is ever read
  std::size_t max_addresses = 50000;      // distinct addresses counted
  std::size_t max_areas = 512;            // distinct area labels
  std::size_t max_area_length = 64;       // bytes of one label
};

struct DemoNameCount {
  std::string name;
  int64_t count = 0;
  friend bool operator==(const DemoNameCount&, const DemoNameCount&) = default;
};

struct DemoPathCount {
  std::string path;
  int64_t count = 0;
  friend bool operator==(const DemoPathCount&, const DemoPathCount&) = default;
};

struct DemoAnalyticsSummary {
  int64_t distinct_total = 0;
  int64_t distinct_today = 0;
  int64_t distinct_7d = 0;
  int64_t distinct_30d = 0;
  int64_t returning = 0;
  int64_t sessions = 0;
  int64_t distinct_ips = 0;
  std::vector<DemoNameCount> top_areas;  // at most 12
  std::vector<DemoPathCount> top_paths;  // at most 10
  std::vector<DemoNameCount> top_ips;    // at most 50
  std::string updated;                   // UTC, whole seconds
};

// The summary as the report route sends it under "data".
std::string EncodeDemoAnalyticsSummary(const DemoAnalyticsSummary& s);

class DemoAnalyticsStore {
 public:
  using Clock = std::function<Time()>;
  struct Options {
    Clock clock;  // empty: the system clock
    DemoAnalyticsLimits limits;
  };

  DemoAnalyticsStore();
  explicit DemoAnalyticsStore(Options options);
  ~DemoAnalyticsStore();
  DemoAnalyticsStore(const DemoAnalyticsStore&) = delete;
  DemoAnalyticsStore& operator=(const DemoAnalyticsStore&) = delete;

  void record(std::string_view visitor_id, std::string_view session_key, std::string_view area,
              std::string_view address);
  DemoAnalyticsSummary summary() const;

  // Writes the snapshot atomically (temporary file, then rename); the lock
  // is held only while the store is copied.
  Status save(const std::string& path) const;
  // A missing file is no error; an unreadable one is logged and ignored.
  void load(const std::string& path);

  std::size_t visitor_count() const;
  bool has_visitor(std::string_view visitor_id) const;
  // The areas of one visitor in visit order; empty when unknown.
  std::vector<std::string> visitor_path(std::string_view visitor_id) const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// The recording middleware over a given store.
http::HandlerFunc DemoAnalyticsRecorder(std::shared_ptr<DemoAnalyticsStore> store);
// GET /api/v1/demo-analytics over the store.
http::HandlerFunc DemoAnalyticsReport(bool demo_mode, std::string stats_token,
                                      std::shared_ptr<const DemoAnalyticsStore> store);

// A component of the lifecycle that saves the store every interval, the
// first time one interval after start; a failure is logged and retried at
// the next tick. Stopping makes no final save.
std::unique_ptr<worker::Component> DemoSnapshotTask(
    std::shared_ptr<const DemoAnalyticsStore> store, std::string path,
    std::chrono::milliseconds interval = std::chrono::seconds(30));

}  // namespace zorvik::middleware
