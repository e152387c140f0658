#pragma once
// The Debian security tracker's JSON feed, read as it arrives: only the
// values of the wanted source packages are decoded, every other member is
// passed over without being built.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/call_context.h"
#include "base/error.h"
#include "services/dns/public_dns.h"

namespace zorvik::handlers {

struct trackerRelease {
  std::string status;
  std::string urgency;
  std::string nodsa;
  std::string fixed_version;
};

struct trackerCVE {
  std::string description;
  std::map<std::string, trackerRelease, std::less<>> releases;  // by codename
};

// Source package → issue id → issue.
using TrackerFeed = std::map<std::string, std::map<std::string, trackerCVE>, std::less<>>;

// Parses a feed fed in pieces; finish() after the last one.
class TrackerFeedParser {
 public:
  explicit TrackerFeedParser(std::set<std::string, std::less<>> wanted);
  ~TrackerFeedParser();
  TrackerFeedParser(const TrackerFeedParser&) = delete;
  TrackerFeedParser& operator=(const TrackerFeedParser&) = delete;

  Status feed(std::string_view piece);
  // A body that ends cleanly between two members gives what was read.
  Result<TrackerFeed> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// GET of the feed (redirects followed, status 200 required).
Result<TrackerFeed> fetchDebTracker(const CallContext& ctx, const services::OutboundEndpoint& feed,
                                    std::set<std::string, std::less<>> wanted);

}  // namespace zorvik::handlers
