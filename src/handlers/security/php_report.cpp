// The PHP branch support report: every installed PHP branch of the fleet
// against the public end-of-life feed.

#include <boost/json.hpp>
#include <chrono>
#include <set>

#include "base/text.h"
#include "handlers/common/tables.h"
#include "handlers/security/debian_versions.h"
#include "handlers/security/report_cache.h"
#include "handlers/security/security_handler.h"
#include "services/net/http_fetch.h"
#include "services/services.h"
#include "worker/lifecycle.h"

namespace zorvik::handlers {

namespace {

using namespace std::chrono_literals;

// One PHP branch on one set of servers; installed is empty when the package version has no leading
// version.
struct phpInstall {
  std::string branch;
  std::string installed;
  std::string servers;
};

// Checks the shape only: ten characters, digits and two dashes. Month 13 passes here and is left
// to the parser in phpBranchEOL. The length is tested first because the fixed positions rely on
// it.
bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A text field of a feed entry: a text, or nothing for null and absence.
Result<std::string> text_field(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  // A number is refused, not converted: as numbers, 8.1 and 8.10 would be the same branch.
  if (!v->is_string()) return fail("invalid end-of-life feed: " + std::string(key) + " is not a text");
  return std::string(v->as_string());
}

}  // namespace

// Takes the JSON text that fetchPHPEOL stored, so a date arrives with its quotes and is parsed out
// of them. A bare true means ended with no known date; false, null, absence or anything unreadable
// means not ended.
std::pair<std::string, bool> phpBranchEOL(std::string_view raw_eol, Time now) {
  const std::string_view raw = text::trim_space(raw_eol);
  if (raw == "true") return {"", true};
  if (raw.empty() || raw == "false" || raw == "null") return {"", false};
  boost::system::error_code ec;
  auto v = boost::json::parse(raw, ec);
  if (ec || !v.is_string()) return {"", false};
  std::string date(v.as_string());
  // Such a text is still returned for display but never marks the branch as ended.
  if (!is_date(date)) return {date, false};
  auto day = Time::parse_rfc3339(date + "T00:00:00Z");
  if (!day) return {date, false};
  // The day starts at 00:00 UTC and counts as past right after that, so at 08:00 UTC on the
  // end-of-life day itself the result is already true.
  return {date, now.unix_micros() > day->unix_micros()};
}

Result<std::map<std::string, eolCycle>> fetchPHPEOL(const CallContext& ctx,
                                                    const services::OutboundEndpoint& feed) {
  auto doc = services::FetchDocument(feed.base_url, ctx.limited(15s),
                                     {.https_only = true,
                                      .ca_file = feed.ca_file,
                                      .headers = {"Accept: application/json"}});
  if (!doc) return fail(doc.error());
  if (doc->status != 200) return fail("HTTP " + std::to_string(doc->status));
  boost::system::error_code ec;
  auto v = boost::json::parse(doc->body, ec);
  if (ec) return fail("invalid end-of-life feed: " + ec.message());
  if (!v.is_array()) return fail("invalid end-of-life feed: not a list");
  std::map<std::string, eolCycle> out;
  for (const auto& item : v.as_array()) {
    // A null entry is skipped, but any other entry that is no object, or has a wrong type in cycle
    // or latest, fails the whole feed.
    if (item.is_null()) continue;
    if (!item.is_object()) return fail("invalid end-of-life feed: an entry is not an object");
    const auto& o = item.as_object();
    auto cycle = text_field(o, "cycle");
    if (!cycle) return fail(cycle.error());
    auto latest = text_field(o, "latest");
    if (!latest) return fail(latest.error());
    const auto* eol = o.if_contains("eol");
    // Serialised because eol may be a boolean or a text; this keeps the two apart for
    // phpBranchEOL.
    out[*cycle] = {*cycle, *latest, eol ? boost::json::serialize(*eol) : std::string()};
  }
  return out;
}

// Gathers the fleet's components, reduces them to PHP installs, rates each against the feed and
// saves the result. An error on the way returns before the save, so it does not overwrite the
// stored report.
Result<phpSupportReport> SecurityHandler::buildPHPSupportReport(const CallContext& ctx) const {
  auto gathered = gatherSBOMComponents(ctx.limited(25s));
  if (!gathered) return fail(gathered.error());
  const auto& components = *gathered;
  std::vector<phpInstall> installs;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& c : components) {
    if (!isPHPSourceName(c.name)) continue;
    // "php8.2" gives the branch "8.2". isPHPSourceName has to come first, as substr throws on a
    // name shorter than three characters.
    phpInstall in{c.name.substr(3), LeadingVersion(c.version).value_or(""), componentServers(c)};
    // The version is not part of the key: for the same branch and servers the first component wins
    // and later ones are dropped.
    if (!seen.insert({in.branch, in.servers}).second) continue;
    installs.push_back(std::move(in));
  }
  const std::string name(kPHPSupportCache.source);
  phpSupportReport r{.enabled = true,
                     .checked_at = now().rfc3339(),
                     .source = name,
                     .findings = std::vector<phpSupportFinding>{},
                     .note = "Support-Status jeder installierten PHP-Version (" + name +
                             "). EOL = keine Sicherheitsupdates mehr → migrieren; „hinter Patch“ = "
                             "neuere Patch-Version des Zweigs verfügbar → aktualisieren. Ergänzt den "
                             "CVE-Feed, der nur die vom OS getrackte PHP-Version abdeckt."};
  // Without any PHP install the feed is not asked, and an empty report is saved.
  if (!installs.empty()) {
    auto feed = fetchPHPEOL(ctx, feeds_.php_eol);
    if (!feed) return fail(feed.error());
    const Time at = now();
    for (const auto& in : installs) {
      phpSupportFinding f{.branch = in.branch, .installed = in.installed, .severity = "ok", .servers = in.servers};
      if (auto it = feed->find(in.branch); it != feed->end()) {
        f.latest_patch = it->second.latest;
        std::tie(f.eol_date, f.is_eol) = phpBranchEOL(it->second.eol, at);
        // Needs both versions, otherwise the branch is not called behind. Compared as versions,
        // not as text: 8.2.9 is behind 8.2.10, which plain text order would deny.
        f.behind_patch = !f.installed.empty() && !f.latest_patch.empty() &&
                         dpkgCompare(f.installed, f.latest_patch) < 0;
        // End of life outranks a missing patch, so a branch with both is "high".
        if (f.is_eol)
          f.severity = "high";
        else if (f.behind_patch)
          f.severity = "medium";
      } else {
        // A branch the feed does not list is rated as ended, with no date and no latest patch to
        // show.
        f.is_eol = true;
        f.severity = "high";
      }
      (f.severity == "ok" ? r.ok_count : r.problem_count)++;
      // Branches rated "ok" are listed too, so ok_count and problem_count add up to the number of
      // findings.
      r.findings->push_back(std::move(f));
    }
  }
  saveReportCache(*services_->settings, kPHPSupportCache, r);
  return r;
}

// Hands over the cache that buildPHPSupportReport saves into, which the worker's runs fill as
// well.
void SecurityHandler::AdminPHPSupport(http::Context& c) {
  auto& settings = *services_->settings;
  serveReport<phpSupportReport>(c, settings, now(), reportEnabled(settings, kPHPSupportSwitch),
                                kPHPSupportCache,
                                {"eol_unreachable", kEOLFeedName, "php support report: feed unreachable"},
                                [this](const CallContext& ctx) { return buildPHPSupportReport(ctx); });
}

// The count it returns is problem_count, so ended and outdated branches weigh the same. The 60
// seconds cover the 25 for gathering and the 15 for the feed. The callbacks capture nothing and
// reach the handler only through h, which startFeedWorker keeps locked during the pass.
worker::Component& SecurityHandler::StartPHPSupportWorker(worker::Lifecycle& lifecycle) {
  return startFeedWorker(
      lifecycle,
      {.name = "PHP support",
       .start_line = "php support worker started",
       .failure_line = "php support worker: refresh failed",
       .first_delay = 5min,
       .deadline = 60s,
       .on = [](SecurityHandler& h) { return reportEnabled(*h.services_->settings, kPHPSupportSwitch); },
       .build = [](SecurityHandler& h, const CallContext& ctx) -> Result<int64_t> {
         auto r = h.buildPHPSupportReport(ctx);
         if (!r) return fail(r.error());
         return r->problem_count;
       }});
}

}  // namespace zorvik::handlers
