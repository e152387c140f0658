// The Debian CVE report: the tracked packages of the fleet's inventory
// against the Debian security tracker, release by release.

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.h"
#include "handlers/security/debian_versions.h"
#include "handlers/security/report_cache.h"
#include "handlers/security/security_handler.h"
#include "handlers/security/tracker_feed.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// Sent to the reader as the report's note. It describes the filters of buildCVEReport in words, so
// a change to what is skipped there, or to when fixed_version is filled, has to be repeated here.
constexpr std::string_view kCVENote =
    "Nur auf DIESER Box offene CVEs (installierte Version mit dem Fixstatus verglichen). "
    "„Fix: <Version>“ = Debian hat den Fix, er ist aber noch nicht installiert → aktualisieren. "
    "Ohne Fix-Angabe = Debian hat noch keinen Fix. Belanglose/no-dsa und bereits eingespielte sind "
    "ausgeschlossen.";

// One installed package on its way to the feed: source picks the tracker's entry, codename the
// release within an issue, and the other three are copied into every finding.
struct target {
  std::string component;
  std::string version;
  std::string servers;
  std::string source;
  std::string codename;
};

}  // namespace

Result<cveReport> SecurityHandler::buildCVEReport(const CallContext& ctx) const {
  // This limit and the 90s for the tracker add up to 115s, which fits into the worker's deadline
  // of 120s. Raising either one means raising that deadline too.
  auto gathered = gatherSBOMComponents(ctx.limited(25s));
  if (!gathered) return fail(gathered.error());
  const auto& components = *gathered;
  std::vector<target> targets;
  std::set<std::string, std::less<>> wanted;
  for (const auto& c : components) {
    // A component that is no Debian package, has no tracked source or names no release is skipped
    // without an error and is missing from the components count as well.
    if (!c.purl.starts_with("pkg:deb/")) continue;
    auto source = debSourceForBinary(c.name);
    if (!source) continue;
    std::string codename = purlCodename(c.purl);
    if (codename.empty()) continue;
    // Has to come before the next line, which moves the string out of source. The set folds
    // binaries of one source together: nginx and nginx-core ask for nginx once.
    wanted.insert(*source);
    targets.push_back({c.name, c.version, componentServers(c), std::move(*source), std::move(codename)});
  }
  auto feed = fetchDebTracker(ctx.limited(90s), feeds_.tracker, std::move(wanted));
  if (!feed) return fail(feed.error());

  cveReport r{.enabled = true, .checked_at = now().rfc3339(), .source = std::string(kCVECache.source),
              .components = int64_t(targets.size()), .findings = std::vector<cveFinding>{},
              .note = std::string(kCVENote)};
  for (const auto& t : targets) {
    auto issues = feed->find(t.source);
    if (issues == feed->end()) continue;
    for (const auto& [id, issue] : issues->second) {
      auto rel = issue.releases.find(t.codename);
      if (rel == issue.releases.end()) continue;
      const trackerRelease& e = rel->second;
      // Fixed in 1.22.1-9+deb12u2, an installed 1.22.1-9+deb12u1 compares as -1 and goes on to
      // become a finding; u2 or later gives 0 or 1 and is only counted. The test runs before the
      // no-dsa filter, so an installed fix counts whatever its urgency.
      if (e.status == "resolved" && !e.fixed_version.empty() &&
          dpkgCompare(t.version, e.fixed_version) >= 0) {
        ++r.resolved_count;
        continue;
      }
      const std::string urgency = text::to_lower_ascii(text::trim_space(e.urgency));
      if (!e.nodsa.empty() || urgency == "unimportant" || urgency == "end-of-life" ||
          e.status == "undetermined")
        continue;
      // An issue that is resolved and has a fixed version gets here only when the installed one is
      // older, so a filled fixed_version means that an update is waiting.
      r.findings->push_back({.component = t.component,
                             .version = t.version,
                             .servers = t.servers,
                             .cve = id,
                             .severity = urgencyToSeverity(e.urgency),
                             .summary = issue.description,
                             .fixed_version = e.status == "resolved" ? e.fixed_version : ""});
    }
  }
  // Packages ascend, their CVE ids descend as text, which puts later years first. Equal pairs,
  // such as one package in two installed versions, keep the inventory's order.
  std::stable_sort(r.findings->begin(), r.findings->end(), [](const cveFinding& a, const cveFinding& b) {
    if (a.component != b.component) return a.component < b.component;
    return a.cve > b.cve;
  });
  r.open_count = int64_t(r.findings->size());
  // Reached only after both fetches succeeded, so a failed run leaves the stored report as it was.
  saveReportCache(*services_->settings, kCVECache, r);
  return r;
}

void SecurityHandler::AdminCVEReport(http::Context& c) {
  auto& settings = *services_->settings;
  serveReport<cveReport>(c, settings, now(), reportEnabled(settings, kCVESwitch), kCVECache,
                         {"tracker_unreachable", "Debian-Security-Tracker",
                          "cve report: tracker unreachable"},
                         [this](const CallContext& ctx) { return buildCVEReport(ctx); });
}

worker::Component& SecurityHandler::StartCVEFeedWorker(worker::Lifecycle& lifecycle) {
  return startFeedWorker(
      lifecycle,
      {.name = "CVE feed",
       .start_line = "cve feed worker started",
       .failure_line = "cve feed worker: refresh failed",
       .event = "cve_found",
       .message = " offene CVE(s) in installierten Paketen",
       .first_delay = 5min,
       .deadline = 120s,
       .on = [](SecurityHandler& h) { return reportEnabled(*h.services_->settings, kCVESwitch); },
       .build = [](SecurityHandler& h, const CallContext& ctx) -> Result<int64_t> {
         auto r = h.buildCVEReport(ctx);
         if (!r) return fail(r.error());
         // Only the count goes back to the worker; buildCVEReport has already stored the report
         // itself.
         return r->open_count;
       }});
}

}  // namespace zorvik::handlers
