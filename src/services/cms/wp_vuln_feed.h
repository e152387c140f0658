#pragma once
// The known vulnerabilities of WordPress core versions, plugins and themes
// as the public WordPress vulnerability API publishes them, kept in the
// panel database (wp_vulnerabilities, with the fetch time of each component
// in wp_vuln_caches). Fetching is lazy and per component: a caller names the
// components it has just read from a site and those missing or a day old
// are asked for; nothing downloads the whole feed. Built once by
// buildRouter for the live details and the vulnerability scan worker.
//
// Its base URL comes from WP_VULN_FEED_URL (handlers/common/outbound.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "base/time.h"
#include "models/apps.h"
#include "services/dns/public_dns.h"
#include "services/services.h"

namespace zorvik::db {
class Pool;
}

namespace zorvik::services {

inline constexpr std::string_view kWPVulnFeedURL = "https://www.wpvulnerability.net";
// What the feed status names as its source.
inline constexpr std::string_view kWPVulnFeedSource = "wpvulnerability.net";

// One thing to look up: "core" with the version as slug, "plugin" or
// "theme" with the slug.
struct Component {
  std::string software_type;
  std::string slug;
};

// Type and slug trimmed and lower-cased: the key rows are kept under.
Component normalizeComponent(std::string_view software_type, std::string_view slug);

// The base URL, "/core/", "/theme/" or "/plugin/" (any other type) and the
// slug as one escaped path segment.
std::string componentURL(std::string_view base_url, std::string_view software_type,
                         std::string_view slug);

// Leading digits of each "."-part compared position by position, a missing
// part counting 0: 6.4 == 6.4.0, 6.4.10 > 6.4.9, 6.5-RC1 == 6.5.
int compareVersions(std::string_view a, std::string_view b);
std::vector<int64_t> splitVersion(std::string_view v);
// An empty bound is open on its side.
bool versionInRange(std::string_view version, std::string_view from, bool from_inclusive,
                    std::string_view to, bool to_inclusive);
// "critical", "high", "medium", "low" or empty, from the word or else the score.
std::string normalizeSeverity(std::string_view severity, std::string_view score);

struct CVSSChoice {
  std::string score;     // untrimmed
  std::string severity;  // untrimmed
};
// cvss3 when its trimmed score is not empty, else cvss.
CVSSChoice cvssOf(std::string_view cvss_score, std::string_view cvss_severity,
                  std::string_view cvss3_score, std::string_view cvss3_severity);

struct VulnCacheState {
  int64_t count = 0;
  Time latest;  // zero time without rows
};

class WPVulnFeed {
 public:
  static constexpr size_t kMaxInFlight = 8;
  static constexpr auto kFetchTimeout = std::chrono::seconds(12);
  static constexpr size_t kMaxBody = size_t(32) << 20;
  static constexpr size_t kInsertBatch = 200;

  // clock.now() decides freshness and stamps every write.
  WPVulnFeed(std::shared_ptr<db::Pool> db, OutboundEndpoint api, Clock clock);

  // Fetches every given component that has no entry or one at least 24 h
  // old, at most 8 at a time, and returns when all of them ended. The
  // context's stop and deadline reach every fetch; failures are logged.
  void EnsureComponents(const CallContext& ctx, std::span<const Component> components) const;

  // The cached rows of the component whose range holds version, in read
  // order; empty for an empty slug or version and when the read fails.
  // Never fetches.
  std::vector<models::WPVulnerability> MatchCached(std::string_view software_type,
                                                   std::string_view slug,
                                                   std::string_view version) const;
  // The same for many (slug, version) pairs of one type in one read; one
  // list per pair, in the pairs' order.
  std::vector<std::vector<models::WPVulnerability>> MatchCachedAll(
      std::string_view software_type,
      std::span<const std::pair<std::string, std::string>> slug_versions) const;

  Result<VulnCacheState> CacheStatus() const;
  // Every cache entry and every vulnerability row, in one transaction.
  Status ClearCache() const;

  // The steps of EnsureComponents, for tests.
  std::vector<Component> staleComponents(std::span<const Component> components) const;
  void fetchAndStore(const CallContext& ctx, const Component& c) const;
  Result<std::vector<models::WPVulnerability>> fetchComponent(const CallContext& ctx,
                                                              std::string_view software_type,
                                                              std::string_view slug) const;
  // Replaces the component's rows and stamps its entry with now, under the
  // component's advisory lock so that concurrent refreshes do not add up.
  Status store(const Component& c, std::vector<models::WPVulnerability> rows) const;

 private:
  std::shared_ptr<db::Pool> db_;
  const OutboundEndpoint api_;
  const Clock clock_;
};

}  // namespace zorvik::services
