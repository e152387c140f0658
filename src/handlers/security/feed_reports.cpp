/*
 * Gives the feed-backed security reports what they share: the feeds' addresses, the findings' JSON
 * rules and a twelve-hour background worker. A report hands a FeedWorker to startFeedWorker, whose
 * routine asks its switch, runs its build and compares the returned count with that of the last
 * good run. Only a rise goes on to notifyCount, which emits the event.
 */
#include "handlers/security/feed_reports.h"

#include <memory>

#include "handlers/security/security_handler.h"
#include "log/log.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

FeedSources feedSources(const config::Getenv& getenv) {
  const FeedSources d;
  auto endpoint = [&](std::string_view url, std::string_view ca, const services::OutboundEndpoint& fallback) {
    return services::OutboundEndpoint{config::env_or(getenv, url, fallback.base_url),
                                      config::env_or(getenv, ca, "")};
  };
  FeedSources out{.tracker = endpoint("DEBIAN_TRACKER_URL", "DEBIAN_TRACKER_CA_FILE", d.tracker),
                  .osv = endpoint("OSV_API_URL", "OSV_API_CA_FILE", d.osv),
                  .php_eol = endpoint("PHP_EOL_FEED_URL", "PHP_EOL_FEED_CA_FILE", d.php_eol)};
  while (out.osv.base_url.ends_with('/')) out.osv.base_url.pop_back();
  return out;
}

// The pointer only picks the overload and is not read; the table is static, so the span outlives
// the call.
std::span<const json::Field> zorvik_json_fields(const cveFinding*) {
  static constexpr json::Field f[] = {{"servers", {}, json::kOmitEmpty},
                                      {"fixed_version", {}, json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const sbomCVEFinding*) {
  static constexpr json::Field f[] = {{"servers", {}, json::kOmitEmpty},
                                      {"summary", {}, json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const containerCVEFinding*) {
  static constexpr json::Field f[] = {{"server", {}, json::kOmitEmpty},
                                      {"error", {}, json::kOmitEmpty}};
  return f;
}
std::span<const json::Field> zorvik_json_fields(const phpSupportFinding*) {
  static constexpr json::Field f[] = {{"servers", {}, json::kOmitEmpty}};
  return f;
}

// The first matching property wins; without one the text is empty and the findings leave "servers"
// out.
std::string componentServers(const cdxComponent& c) {
  for (const auto& p : c.properties)
    if (p.name == "zorvik:servers") return p.value;
  return {};
}

worker::Component& SecurityHandler::startFeedWorker(worker::Lifecycle& lifecycle,
                                                    const FeedWorker& w) {
  // The count of the last successful run, -1 before the first: owned by
  // the worker's own pass, lost at restart.
  auto memory = std::make_shared<int64_t>(-1);
  auto& started = lifecycle.start(std::make_unique<worker::Routine>(
      std::string(w.name), worker::Schedule::every(std::chrono::hours(12), w.first_delay),
      // Weakly: the handler holds the services, and so the lifecycle.
      [weak = weak_from_this(), w, memory](const CallContext& ctx) {
        // The lock keeps the handler alive for the whole pass. A pass that is switched off or
        // fails leaves the count as it was.
        auto self = weak.lock();
        if (!self || !w.on(*self)) return;
        auto count = w.build(*self, ctx.limited(w.deadline));
        if (!count) {
          // A failed feed is rare (two runs a day) and worth seeing.
          log::warn(w.failure_line, {{"error", count.error()}});
          return;
        }
        // Counts of 3, 5, 2, 4 notify at 5 and at 4: the first run has nothing to compare with,
        // and a fall lowers the mark.
        if (!w.event.empty() && *memory >= 0 && *count > *memory) self->notifyCount(w, *count);
        *memory = *count;
      }));
  log::info(w.start_line, {{"interval", "12h"}});
  return started;
}

// Sends the new total, not the increase.
void SecurityHandler::notifyCount(const FeedWorker& w, int64_t count) const {
  auto events = services::PublishedEventEmitter(*services_);
  if (!events) return;
  const std::string n = std::to_string(count);
  events->Notify(w.event, 0, "de",
                 {{"link", "/security-advisor"}, {"count", n}, {"message", n + std::string(w.message)}});
}

}  // namespace zorvik::handlers
