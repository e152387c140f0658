// Risk data of plugins and themes, and the administrators' feed routes.

#include "handlers/cms/wordpress_vulnerabilities.h"

#include <map>
#include <set>

#include "agent/endpoint.h"
#include "agent/wordpress_endpoints.h"
#include "cache/cache.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "log/log.h"
#include "services/cms/wp_vuln_feed.h"
#include "services/net/http_fetch.h"
#include "services/settings/settings.h"

namespace zorvik::handlers {

// The plugin directory's answer; other keys are ignored.
struct wpOrgInfo {
  // These four members are the same as the fields that orgRisk asks for in its URL. Another fact
  // has to be added here, in that URL and in the copy to wpRiskInfo.
  std::string last_updated;
  int64_t active_installs = 0;
  std::string tested;
  int64_t rating = 0;
};
BOOST_DESCRIBE_STRUCT(wpOrgInfo, (), (last_updated, active_installs, tested, rating))

// The commercial API's answer: slug -> {vulnerabilities: [...]}.
struct wpscanCVSS {
  // The score is text and is copied to cvss_score as it stands, without being turned into a
  // number.
  std::string score;
};
BOOST_DESCRIBE_STRUCT(wpscanCVSS, (), (score))
struct wpscanVuln {
  std::string id;
  std::string title;
  wpscanCVSS cvss;
  std::string fixed_in;
  wpVulnReferences references;
};
BOOST_DESCRIBE_STRUCT(wpscanVuln, (), (id, title, cvss, fixed_in, references))
struct wpscanPlugin {
  // Missing from the answer or empty, the list simply adds nothing to the result.
  std::vector<wpscanVuln> vulnerabilities;
};
BOOST_DESCRIBE_STRUCT(wpscanPlugin, (), (vulnerabilities))

namespace {

// Leaves risk out of the JSON when it is unset, as for an entry the directory does not know and
// for which no vulnerability was found.
constexpr json::Field kEnrichedFields[] = {{"risk", "", json::kOmitEmpty}};

// Applies to the facts of a known slug and likewise to the note that the directory does not know
// it. A newly listed plugin can therefore take up to a day to show.
constexpr auto kPluginInfoTTL = std::chrono::hours(24);
// Seconds; used when there are no settings, and in place of a stored value below 1.
constexpr int64_t kPluginAPITimeoutDefault = 8;
constexpr size_t kPluginInfoMaxBody = 64 * 1024;
constexpr auto kWPScanTimeout = std::chrono::seconds(8);
constexpr size_t kWPScanMaxBody = 256 * 1024;

// What the cache keeps of one slug: the directory's facts, or none when
// it does not know the slug.
using CachedInfo = std::shared_ptr<const std::optional<wpRiskInfo>>;

// The CVE number is preferred as the id, with the feed's own id as the fallback. This choice
// decides what dedupeVulns regards as the same vulnerability, so changing it changes which entries
// are merged.
wpVulnerability fromFeedRow(const models::WPVulnerability& v) {
  wpVulnerability out{.id = v.cve.empty() ? v.feed_id : v.cve,
                      .title = v.title,
                      .cvss_score = v.cvss_score,
                      .severity = v.severity,
                      .fixed_in = v.patched_version};
  // Without a link references.url stays unset rather than becoming a list with one empty string.
  if (!v.ref_url.empty()) out.references.url = std::vector<std::string>{v.ref_url};
  return out;
}

// Gives at least one second: a stored 15 is used as it is, while 0 or -3 falls back to 8. Without
// that limit a wrong setting would make each directory request run out of time at once.
std::chrono::seconds pluginAPITimeout(services::Settings* settings) {
  int64_t s = settings ? settings->panelSettingInt("wp_plugin_api_timeout_s",
                                                   kPluginAPITimeoutDefault)
                       : kPluginAPITimeoutDefault;
  if (s < 1) s = kPluginAPITimeoutDefault;
  return std::chrono::seconds(s);
}

// One directory request within the caller's context and the directory's
// own deadline.
std::optional<wpRiskInfo> orgRisk(const WPVulnSources& src, const CallContext& ctx,
                                  std::string_view slug, std::chrono::seconds timeout) {
  const std::string key(slug);
  // The cache holds a pointer to an optional, so the first star unwraps the hit and the second the
  // pointer. The optional may be empty, and that is a hit as well: it says that the directory does
  // not know the slug and saves the request.
  if (src.plugin_info)
    if (auto hit = src.plugin_info->GetAs<CachedInfo>(key)) return **hit;
  const std::string url = src.plugin_api.base_url +
                          "/plugins/info/1.2/?action=plugin_information&slug=" +
                          agent::escapeQuery(slug) +
                          "&fields=last_updated,active_installs,tested,rating";
  // limited applies the directory's deadline on top of the caller's context, and max_body keeps an
  // oversized answer out of memory.
  auto doc = services::FetchDocument(url, ctx.limited(timeout),
                                     {.ca_file = src.plugin_api.ca_file,
                                      .max_body = kPluginInfoMaxBody});
  // A failed request is not stored, so a short outage does not hide the facts of a plugin for a
  // whole day.
  if (!doc) {
    log::info("wp plugin directory request failed", {{"slug", key}, {"error", doc.error()}});
    return std::nullopt;
  }
  std::optional<wpRiskInfo> out;
  // A 404 skips the parsing and leaves out empty, which is then stored as an answer of its own.
  // Other statuses are judged by whether the body can be read as a record.
  if (doc->status != 404) {
    auto info = json::bind<wpOrgInfo>(doc->body);
    // An answer that is not the directory's record is not kept: the next
    // read asks again.
    if (!info) return std::nullopt;
    out = wpRiskInfo{.last_updated = info->last_updated,
                     .active_installs = info->active_installs,
                     .tested = info->tested,
                     .rating = info->rating};
  }
  if (src.plugin_info)
    src.plugin_info->Set(key, std::make_shared<const std::optional<wpRiskInfo>>(out),
                         kPluginInfoTTL);
  return out;
}

}  // namespace

std::span<const json::Field> zorvik_json_fields(const wpEnrichedPlugin*) { return kEnrichedFields; }

// The address and the certificate file can each be set through the environment. The lookup
// function is passed in, so the values need not come from the process environment.
services::OutboundEndpoint wpPluginAPIEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "WP_PLUGIN_API_URL", kWPPluginAPIURL),
          .ca_file = config::env_or(getenv, "WP_PLUGIN_API_CA_FILE", "")};
}

services::OutboundEndpoint wpVulnAPIEndpoint(const config::Getenv& getenv) {
  return {.base_url = config::env_or(getenv, "WP_VULN_API_URL", kWPVulnAPIURL),
          .ca_file = config::env_or(getenv, "WP_VULN_API_CA_FILE", "")};
}

// Keeps the first entry of each id and the order of the list: the ids A, B, A give A, B. An entry
// without an id is compared by its title. Since the first one wins, the order in which a caller
// joins its sources decides whose details are shown.
std::vector<wpVulnerability> dedupeVulns(std::vector<wpVulnerability> vulns) {
  std::set<std::string> seen;
  std::vector<wpVulnerability> out;
  for (auto& v : vulns)
    if (seen.insert(v.id.empty() ? v.title : v.id).second) out.push_back(std::move(v));
  return out;
}

// Until this has run with sources, risk reads return nothing and both feed routes answer with an
// error. The members are replaced without a lock, so the call belongs before the first request.
void WordPressHandler::set_vuln_sources(std::shared_ptr<const WPVulnSources> sources,
                                        std::string wpscan_api_key) {
  vuln_ = std::move(sources);
  wpscanAPIKey_ = std::move(wpscan_api_key);
}

// For a single slug; it reads the timeout setting on each call. enrichExtensions goes to orgRisk
// directly so that a list needs that read only once.
std::optional<wpRiskInfo> WordPressHandler::fetchWPOrgRisk(const CallContext& ctx,
                                                           std::string_view slug) const {
  if (!vuln_) return std::nullopt;
  return orgRisk(*vuln_, ctx, slug, pluginAPITimeout(vuln_->settings.get()));
}

// Returns an empty list without sources or key and after each kind of failure, so a caller cannot
// tell "none known" from "could not ask". Nothing is cached here: each call with a key is a
// request.
std::vector<wpVulnerability> WordPressHandler::fetchWPScanVulns(const CallContext& ctx,
                                                                std::string_view slug) const {
  if (!vuln_ || wpscanAPIKey_.empty()) return {};
  const std::string key(slug);
  auto doc = services::FetchDocument(
      vuln_->vuln_api.base_url + "/api/v3/plugins/" + agent::escapeSegment(slug),
      ctx.limited(kWPScanTimeout),
      {.ca_file = vuln_->vuln_api.ca_file,
       .headers = {"Authorization: Token token=" + wpscanAPIKey_,
                   "User-Agent: Brantul-Tarnwick/1.0"},
       .max_body = kWPScanMaxBody});
  if (!doc) {
    log::debug("wpscan API request failed", {{"slug", key}, {"error", doc.error()}});
    return {};
  }
  if (doc->status != 200) return {};
  auto reply = json::bind<std::map<std::string, wpscanPlugin>>(doc->body);
  if (!reply) return {};
  // The reply is keyed by the plain slug, so the lookup uses key and not the escaped form that
  // went into the URL.
  auto it = reply->find(key);
  if (it == reply->end()) return {};
  std::vector<wpVulnerability> out;
  // The service's answer has no severity among the members read here, so that member keeps its
  // default.
  for (const auto& v : it->second.vulnerabilities)
    out.push_back({.id = v.id,
                   .title = v.title,
                   .cvss_score = v.cvss.score,
                   .fixed_in = v.fixed_in,
                   .references = v.references});
  return out;
}

// Matches one version against the stored feed without a request to the outside; without a feed the
// result is empty.
std::vector<wpVulnerability> WordPressHandler::matchFeedVulns(std::string_view software_type,
                                                              std::string_view slug,
                                                              std::string_view version) const {
  std::vector<wpVulnerability> out;
  if (!vuln_ || !vuln_->feed) return out;
  for (const auto& row : vuln_->feed->MatchCached(software_type, slug, version))
    out.push_back(fromFeedRow(row));
  return out;
}

// Returns one entry per item of the list, in the same order. Feed rows are read in one go, while
// the directory and the commercial service are asked item by item, one after the other, so a long
// list with a cold cache is slow. A failing source only makes the risk data thinner; the item
// itself still appears.
std::vector<wpEnrichedPlugin> WordPressHandler::enrichExtensions(
    const CallContext& ctx, std::string_view software_type,
    std::span<const agent::WPPlugin> list) const {
  // The feed's rows of the whole list in one read.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& p : list) keys.emplace_back(p.name, p.version);
  // Sized to the list beforehand, so feed_rows[i] exists even without a feed. The loop pairs rows
  // and items by index, hence MatchCachedAll has to return one group per key, in the order of
  // keys.
  std::vector<std::vector<models::WPVulnerability>> feed_rows(list.size());
  if (vuln_ && vuln_->feed) feed_rows = vuln_->feed->MatchCachedAll(software_type, keys);

  // The setting is read once per list, not once per entry.
  const auto dir_timeout =
      list.empty() || !vuln_ ? std::chrono::seconds(0) : pluginAPITimeout(vuln_->settings.get());
  std::vector<wpEnrichedPlugin> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    wpEnrichedPlugin e{.name = p.name, .status = p.status, .version = p.version, .update = p.update};
    // The plugin directory is asked for themes too.
    auto risk = vuln_ ? orgRisk(*vuln_, ctx, p.name, dir_timeout) : std::nullopt;
    std::vector<wpVulnerability> vulns;
    // Feed rows go in before those of the service, so when both have the same id dedupeVulns keeps
    // the feed's entry, which also carries a severity.
    for (const auto& row : feed_rows[i]) vulns.push_back(fromFeedRow(row));
    if (!wpscanAPIKey_.empty())
      for (auto& v : fetchWPScanVulns(ctx, p.name)) vulns.push_back(std::move(v));
    if (!vulns.empty()) {
      // A plugin the directory does not know may still have vulnerabilities. An empty record is
      // made for it so that they are shown.
      if (!risk) risk.emplace();
      risk->vulnerabilities = dedupeVulns(std::move(vulns));
    }
    e.risk = std::move(risk);
    out.push_back(std::move(e));
  }
  return out;
}

// Reports the state of the stored feed; it starts no download.
void WordPressHandler::AdminVulnFeedStatus(http::Context& c) {
  if (!vuln_ || !vuln_->feed)
    return answer_failure(c, "wordpress: no vulnerability feed", kInternalError);
  auto state = vuln_->feed->CacheStatus();
  if (!state) {
    return answer_error(c, state.error(),
                        {.log = "wp vuln feed status read failed",
                         .internal = {500, shown(state.error()), kDatabaseError}});
  }
  wpVulnFeedStatus out{.count = state->count, .source = std::string(services::kWPVulnFeedSource)};
  // A zero time means there is no newest entry, and updated_at then keeps its default. Going
  // through unix_seconds drops the fraction: 12.75 seconds become 12, then 12000000 microseconds,
  // so the text shows whole seconds.
  if (!state->latest.is_zero())
    out.updated_at = Time::from_unix_micros(state->latest.unix_seconds() * 1000000).rfc3339();
  c.ok(out);
}

// Only empties the stored feed; this handler does not load it again, and the answer says "cleared"
// accordingly.
void WordPressHandler::AdminRefreshVulnFeed(http::Context& c) {
  if (!vuln_ || !vuln_->feed)
    return answer_failure(c, "wordpress: no vulnerability feed", kInternalError);
  if (auto st = vuln_->feed->ClearCache(); !st) {
    return answer_error(c, st.error(),
                        {.log = "wp vuln feed clear failed",
                         .internal = {500, shown(st.error()), kDatabaseError}});
  }
  c.ok(std::map<std::string, std::string>{{"status", "cleared"}});
}

}  // namespace zorvik::handlers
