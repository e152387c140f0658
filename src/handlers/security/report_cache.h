#pragma once
// The feed reports of the security centre keep their last result as JSON
// in a panel setting, served for 12 hours; their routes share one rule for
// the switch, the cache, refresh=1 and a failed build.

#include <boost/describe.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

// A report's cache row and the source its record must name (empty: the
// record has none).
struct ReportCacheKey {
  std::string_view key;
  std::string_view source;
};

inline constexpr std::string_view kOSVDisplayName = "OSV.dev";
inline constexpr std::string_view kEOLFeedName = "endoflife.date";

inline constexpr ReportCacheKey kCVECache{"cve_feed_cache", "Debian Security Tracker"};
inline constexpr ReportCacheKey kSBOMCVECache{"sbom_cve_cache", "osv-v1"};
inline constexpr ReportCacheKey kContainerCVECache{"container_cve_cache", ""};
inline constexpr ReportCacheKey kPHPSupportCache{"php_support_cache", kEOLFeedName};

inline constexpr std::chrono::hours kReportCacheAge{12};

// A report's switch: on only when the value is exactly "true"; a missing
// row (or a failed read) gives the report's default.
struct ReportSwitch {
  std::string_view key;
  std::string_view fallback;
};
inline constexpr ReportSwitch kCVESwitch{"cve_feed_enabled", "true"};
inline constexpr ReportSwitch kSBOMCVESwitch{"sbom_cve_enabled", "false"};
inline constexpr ReportSwitch kPHPSupportSwitch{"php_support_enabled", "true"};

inline bool reportEnabled(services::Settings& settings, const ReportSwitch& s) {
  return settings.getPanelSetting(s.key, s.fallback) == "true";
}

// checked_at reads as RFC 3339 and lies at most 12 h before now (a time
// ahead of now counts as fresh).
bool reportCacheFresh(std::string_view checked_at, Time now);

// The report and true on a hit; the zero report and false on a miss.
template <class R>
std::pair<R, bool> loadReportCache(services::Settings& settings, const ReportCacheKey& k,
                                   Time now) {
  const std::string stored = settings.getPanelSetting(k.key, "");
  if (stored.empty()) return {R{}, false};
  auto decoded = json::bind<R>(stored);
  if (!decoded) return {R{}, false};
  if constexpr (requires { decoded->source; }) {
    if (!k.source.empty() && decoded->source != k.source) return {R{}, false};
  }
  if (!reportCacheFresh(decoded->checked_at, now)) return {R{}, false};
  return {std::move(*decoded), true};
}

template <class R>
void saveReportCache(services::Settings& settings, const ReportCacheKey& k, const R& report) {
  settings.setPanelSetting(k.key, json::encode(report));
}

// A build that could not read the servers it reports on: no report at all
// (an empty fleet would read as a clean one), answered as the route's 500.
inline constexpr ErrorValue kErrServersUnread{"read active servers"};

// How a report route answers a failed build: 502 with the code and the
// message "<feed> nicht erreichbar: <error text>", logged as log; a build
// that met kErrServersUnread answers 500. An empty code: the build never
// fails.
struct ReportFailure {
  std::string_view error;
  std::string_view feed;
  std::string_view log = "security report: build failed";
};

// True when the first value of "refresh" is exactly "1".
bool refreshRequested(const http::Context& c);

// The shared route: off gives the zero report; unless refresh=1 a fresh
// cache is served; otherwise build runs on the request's context and saves
// the cache itself on success only.
template <class R>
void serveReport(http::Context& c, services::Settings& settings, Time now, bool on,
                 const ReportCacheKey& k, const ReportFailure& failure,
                 const std::function<Result<R>(const CallContext&)>& build) {
  if (!on) return c.ok(R{});
  if (!refreshRequested(c)) {
    auto [cached, hit] = loadReportCache<R>(settings, k, now);
    if (hit) return c.ok(cached);
  }
  auto built = build(c.call_context());
  if (!built && built.error().is(kErrServersUnread))
    return answer_error(c, built.error(), {.log = "security report: servers could not be read"});
  if (!built) {
    std::string message(failure.feed);
    message.append(" nicht erreichbar: ").append(built.error().message());
    return answer_error(c, built.error(), {.log = failure.log, .internal = {502, failure.error, message}});
  }
  c.ok(*built);
}

struct cveSettingsInput {
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(cveSettingsInput, (), (enabled))

}  // namespace zorvik::handlers
