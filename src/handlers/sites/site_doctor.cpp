/*
 * Turns stored facts and agent reports about a site into findings, a score from 0 to 100 and a row
 * of history. diagnoseSite loads the facts, runs the database rules, then the rules that ask the
 * server's agent, and stores the result unless the trigger is "customer". The rules append to one
 * shared vector and stay silent when their data is missing, so a failed read or agent call means
 * fewer findings, not a failed diagnosis. The free functions work only on their arguments, while
 * the SiteHandler methods fetch the data and pass it to them.
 */
#include "handlers/sites/site_doctor.h"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <utility>

#include "agent/app_endpoints.h"
#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/site_user.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/sites/site_handler.h"
#include "log/log.h"
#include "handlers/common/object_scope.h"

namespace zorvik::handlers {

using namespace std::chrono_literals;

namespace {

// Each budget limits one agent call. findingsOf makes the calls one after another, so for a
// container site they can add up to 8 + 10 + 8 = 26 seconds.
constexpr auto kSliceBudget = 8s;
constexpr auto kSignalsBudget = 10s;
constexpr auto kContainerBudget = 8s;
constexpr size_t kMaxIDs = 100;
// Caps only the list of problem sites in buildFleetHealth; its counters and average still cover
// every site.
constexpr size_t kMaxProblems = 50;

// Titles are looked up by finding code. The two codes wp_updates_available and slow_requests have
// no entry, so findingTitle returns nothing for them and a caller must handle that.
constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
    {"ssl_expiring", "SSL-Zertifikat läuft ab"},
    {"malware_found", "Schadsoftware gefunden"},
    {"wp_vulnerable", "WordPress-Sicherheitslücke"},
    {"resource_throttled", "Ressourcen-Drosselung"},
    {"fpm_down", "PHP-Dienst gestoppt"},
    {"http_5xx_spike", "Häufige Serverfehler (5xx)"},
    {"php_fatal_errors", "PHP-Fehler in der Anwendung"},
    {"disk_full", "Speicher fast voll"},
    {"inode_full", "Zu viele Dateien (Inodes)"},
    {"container_down", "Container gestoppt/fehlt"},
    {"container_stopped", "Container nicht aktiv"},
    {"container_unhealthy", "Container ungesund"},
};

// Certificates are matched to domains by name, so a domain with several registry rows gives
// several entries. The order by id decides which one ruleSSLExpiring keeps when two have the same
// days left.
constexpr db::Sql kCertsOfSites =
    "SELECT d.site_id, d.id, d.name, c.expires_at FROM cert_registry c "
    "JOIN domains d ON d.name = c.domain "
    "WHERE d.site_id = ANY($1) AND d.status = 'active' AND c.expires_at IS NOT NULL "
    "ORDER BY c.id";
// A site without active findings gives no row at all, not a row with zero.
constexpr db::Sql kMalwareOfSites =
    "SELECT s.site_id, count(*) FROM malware_findings f JOIN malware_scans s ON s.id = f.scan_id "
    "WHERE s.site_id = ANY($1) AND f.status = 'active' GROUP BY s.site_id";
// Staging copies are left out, so an outdated copy does not lower the score of the live site.
constexpr db::Sql kWordPressOfSites =
    "SELECT site_id, id, wp_path, vulnerability_count, plugin_updates, theme_updates "
    "FROM wordpress_installations "
    "WHERE site_id = ANY($1) AND staging_of_id IS NULL AND status = 'active' ORDER BY id";
// New rows in one statement, the arrays side by side, in their order.
constexpr db::Sql kStoreDiagnoses =
    "INSERT INTO site_diagnoses (site_id, health_score, trigger, finding_count, codes, findings, "
    "created_at) SELECT s, h, $7, n, c, f, $8 FROM unnest($1::bigint[], $2::bigint[], "
    "$3::bigint[], $4::text[], $5::text[], $6::bigint[]) AS r(s, h, n, c, f, o) ORDER BY o";
// Each site keeps its newest rows.
constexpr db::Sql kPruneDiagnoses =
    "DELETE FROM site_diagnoses d USING (SELECT id, row_number() OVER "
    "(PARTITION BY site_id ORDER BY id DESC) AS n FROM site_diagnoses WHERE site_id = ANY($1)) x "
    "WHERE d.id = x.id AND x.n > $2";

// Encodes one value to JSON at once, so that evidence and fix parameters can hold strings, numbers
// and lists in the same map.
template <class T>
json::Raw raw(const T& v) {
  return {json::encode(v)};
}

// Unknown and empty severities rank 0, below "info". summarizeFindings relies on this: the first
// finding with a known severity replaces an empty one.
int severityRank(std::string_view s) {
  if (s == "critical") return 3;
  if (s == "warning") return 2;
  if (s == "info") return 1;
  return 0;
}

// A fix counts as harmless unless the caller says otherwise; ruleMalware is the one rule here that
// passes true.
doctorFix fixOf(std::string action, doctorValues params = {}, bool destructive = false) {
  return {.action = std::move(action), .destructive = destructive, .params = std::move(params)};
}

doctorValues siteParam(uint64_t site_id) { return {{"site_id", raw(site_id)}}; }

// The stored Linux user as a plain name for an agent, or nothing after a
// warning: a stored row from elsewhere (an import) is not trusted blindly.
bool agentUserOK(const models::Site& site, std::string_view rule) {
  if (text::IsSiteUser(site.linux_username)) return true;
  log::warn("site doctor: stored Linux user refused for the agent",
            {{"site_id", site.id}, {"rule", rule}});
  return false;
}

}  // namespace

// The pointer parameter has no name because it only selects the overload for the type. Fields with
// no special option need no entry in these tables.
std::span<const json::Field> zorvik_json_fields(const doctorFix*) {
  static constexpr json::Field kFields[] = {{"destructive", {}, json::kOmitEmpty},
                                            {"params", {}, json::kOmitEmpty}};
  return kFields;
}
std::span<const json::Field> zorvik_json_fields(const doctorFinding*) {
  static constexpr json::Field kFields[] = {{"fix", {}, json::kOmitEmpty}};
  return kFields;
}
// A report has no previous score when it is the site's first diagnosis or was not stored, and the
// key is then left out.
std::span<const json::Field> zorvik_json_fields(const doctorReport*) {
  static constexpr json::Field kFields[] = {{"previous_score", {}, json::kOmitEmpty}};
  return kFields;
}
std::span<const json::Field> zorvik_json_fields(const doctorFixRequest*) {
  static constexpr json::Field kFields[] = {{"action", {}, json::kRequired}};
  return kFields;
}

// --- the database rules -----------------------------------------------------

void ruleSSLExpiring(std::vector<doctorFinding>& out, const doctorFacts& facts, Time now) {
  // Gives one finding for the whole site, built on the certificate that runs out first. The others
  // show up only in affected_count, and the fix names just the nearest domain.
  const doctorCert* nearest = nullptr;
  int64_t nearest_days = 0;
  int64_t affected = 0;
  for (const auto& cert : facts.certs) {
    // Whole hours are divided by 24 and the rest is dropped: 335 hours give 13 days and are
    // reported, 336 give 14 and are not. An expired certificate gives zero or a negative number,
    // which is still below 7 and so critical.
    const int64_t days =
        std::chrono::duration_cast<std::chrono::hours>(cert.expires_at - now).count() / 24;
    if (days >= 14) continue;
    ++affected;
    // The strict comparison keeps the first certificate on a tie.
    if (!nearest || days < nearest_days) {
      nearest = &cert;
      nearest_days = days;
    }
  }
  if (!nearest) return;
  out.push_back({.code = "ssl_expiring",
                 .category = "ssl",
                 .severity = nearest_days < 7 ? "critical" : "warning",
                 .confidence = 1.0,
                 .customer_visible = true,
                 .evidence = {{"domain", raw(nearest->domain)},
                              {"days_left", raw(nearest_days)},
                              {"affected_count", raw(affected)}},
                 .fix = fixOf("reissue_ssl", {{"domain_id", raw(nearest->domain_id)},
                                              {"domain", raw(nearest->domain)}})});
}

// One finding stands for all active hits, so the score drops by 35 once, however many files are
// affected.
void ruleMalware(std::vector<doctorFinding>& out, uint64_t site_id, const doctorFacts& facts) {
  if (facts.active_malware <= 0) return;
  out.push_back({.code = "malware_found",
                 .category = "security",
                 .severity = "critical",
                 .confidence = 1.0,
                 .customer_visible = true,
                 .evidence = {{"count", raw(facts.active_malware)}},
                 .fix = fixOf("quarantine_malware",
                              {{"site_id", raw(site_id)}, {"count", raw(facts.active_malware)}},
                              true)});
}

void ruleWordPress(std::vector<doctorFinding>& out, const doctorFacts& facts) {
  // Each installation gives at most one finding. Known vulnerabilities take precedence, and
  // pending updates are then not reported separately, since both cases offer the same wp_update
  // fix.
  for (const auto& wp : facts.wordpress) {
    const doctorFix fix = fixOf("wp_update", {{"installation_id", raw(wp.id)},
                                              {"wp_path", raw(wp.wp_path)}});
    if (wp.vulnerability_count > 0) {
      out.push_back({.code = "wp_vulnerable",
                     .category = "security",
                     .severity = "warning",
                     .confidence = 0.9,
                     .customer_visible = true,
                     .evidence = {{"count", raw(wp.vulnerability_count)},
                                  {"wp_path", raw(wp.wp_path)}},
                     .fix = fix});
    } else if (wp.plugin_updates + wp.theme_updates > 0) {
      out.push_back({.code = "wp_updates_available",
                     .category = "security",
                     .severity = "info",
                     .confidence = 1.0,
                     .customer_visible = true,
                     .evidence = {{"plugin_updates", raw(wp.plugin_updates)},
                                  {"theme_updates", raw(wp.theme_updates)},
                                  {"wp_path", raw(wp.wp_path)}},
                     .fix = fix});
    }
  }
}

// --- what the agent reports ---------------------------------------------------

void throttleFindings(std::vector<doctorFinding>& out, const agent::SliceMetrics& m,
                      uint64_t site_id, bool admin_view) {
  // When memory and CPU are both throttled, memory is named as the resource and there is still one
  // finding. The evidence carries both flags, so the second cause is not lost.
  if (!m.available || !(m.cpu_throttled || m.memory_throttled)) return;
  const std::string resource = m.memory_throttled ? "memory" : "cpu";
  doctorFinding f{.code = "resource_throttled",
                  .category = "performance",
                  .severity = "warning",
                  .confidence = 0.85,
                  .customer_visible = true,
                  .evidence = {{"resource", raw(resource)},
                               {"memory_percent", raw(m.memory_percent)},
                               {"memory_max_mb", raw(m.memory_max_mb)},
                               {"cpu_quota_pct", raw(m.cpu_quota_pct)},
                               {"cpu_throttled", raw(m.cpu_throttled)},
                               {"memory_throttle", raw(m.memory_throttled)}}};
  // Only the admin view gets the fix. A customer sees the same finding, with the same effect on
  // the score, but no action to raise the limit.
  if (admin_view)
    f.fix = fixOf("raise_limit", {{"site_id", raw(site_id)}, {"resource", raw(resource)}});
  out.push_back(std::move(f));
}

void serverSignalFindings(std::vector<doctorFinding>& out, const agent::SiteDiagnosticsResult& d,
                          uint64_t site_id, bool admin_view) {
  // A site without an FPM unit is not reported; only a unit that exists and is not active counts
  // as down.
  if (d.fpm_unit_exists && !d.fpm_active)
    out.push_back({.code = "fpm_down",
                   .category = "availability",
                   .severity = "critical",
                   .confidence = 1.0,
                   .customer_visible = true,
                   .fix = fixOf("restart_pool", siteParam(site_id))});
  // Fewer than 5 errors are ignored. The number of scanned lines goes along as evidence, so that
  // the count can be seen in proportion.
  if (d.http_5xx_count >= 5)
    out.push_back({.code = "http_5xx_spike",
                   .category = "availability",
                   .severity = "warning",
                   .confidence = 0.8,
                   .customer_visible = true,
                   .evidence = {{"count", raw(d.http_5xx_count)}, {"scanned", raw(d.http_lines)}},
                   .fix = fixOf("restart_pool", siteParam(site_id))});
  // A single fatal error is enough. No fix is offered, and missing samples become an empty list,
  // so the evidence keeps the same shape.
  if (d.php_fatal_count > 0)
    out.push_back(
        {.code = "php_fatal_errors",
         .category = "application",
         .severity = "warning",
         .confidence = 0.9,
         .customer_visible = true,
         .evidence = {{"count", raw(d.php_fatal_count)},
                      {"last", raw(d.php_fatal_last)},
                      {"samples", raw(d.php_fatal_sample.value_or(std::vector<std::string>{}))}}});
  // Left out of a customer diagnosis from the start, not just hidden. An admin score can therefore
  // be 5 points lower than the customer's for the same site.
  if (admin_view && d.slowlog_count >= 3)
    out.push_back({.code = "slow_requests",
                   .category = "performance",
                   .severity = "info",
                   .confidence = 0.7,
                   .customer_visible = false,
                   .evidence = {{"count", raw(d.slowlog_count)}, {"script", raw(d.slowlog_last)}}});
  // The limit check also prevents a division by zero. With 972800 of 1048576 KB used the ratio is
  // about 0.928: a warning with 950 of 1024 MB and 92 percent, as the fraction is cut off. From
  // 0.95 on it is critical.
  if (d.disk_quota_active && d.disk_limit_kb > 0) {
    const double ratio = double(d.disk_used_kb) / double(d.disk_limit_kb);
    if (ratio >= 0.9)
      out.push_back({.code = "disk_full",
                     .category = "storage",
                     .severity = ratio >= 0.95 ? "critical" : "warning",
                     .confidence = 1.0,
                     .customer_visible = true,
                     .evidence = {{"used_mb", raw(d.disk_used_kb / 1024)},
                                  {"limit_mb", raw(d.disk_limit_kb / 1024)},
                                  {"percent", raw(int64_t(ratio * 100))}},
                     .fix = fixOf("cleanup_logs", siteParam(site_id))});
  }
  // Inodes have the same thresholds but their own check, so a site can run out of files while its
  // disk space is fine, or report both.
  if (d.disk_quota_active && d.inode_limit > 0) {
    const double ratio = double(d.inode_used) / double(d.inode_limit);
    if (ratio >= 0.9)
      out.push_back({.code = "inode_full",
                     .category = "storage",
                     .severity = ratio >= 0.95 ? "critical" : "warning",
                     .confidence = 1.0,
                     .customer_visible = true,
                     .evidence = {{"used", raw(d.inode_used)},
                                  {"limit", raw(d.inode_limit)},
                                  {"percent", raw(int64_t(ratio * 100))}},
                     .fix = fixOf("view_files", siteParam(site_id))});
  }
}

void containerFindings(std::vector<doctorFinding>& out, const agent::ContainerStatusInfo& st,
                       uint64_t site_id, std::string_view image) {
  // At most one finding per container: a missing one is critical, one in any state but "running"
  // is a warning, and a running one is reported only if its health says "unhealthy", in any letter
  // case.
  const std::string img(image);
  if (!st.exists) {
    out.push_back({.code = "container_down",
                   .category = "availability",
                   .severity = "critical",
                   .confidence = 0.9,
                   .customer_visible = true,
                   .evidence = {{"image", raw(img)}},
                   .fix = fixOf("container_manage", siteParam(site_id))});
  } else if (st.status == "running") {
    if (text::iequals_ascii(st.health, "unhealthy"))
      out.push_back({.code = "container_unhealthy",
                     .category = "availability",
                     .severity = "warning",
                     .confidence = 0.8,
                     .customer_visible = true,
                     .evidence = {{"health", raw(st.health)}, {"image", raw(img)}},
                     .fix = fixOf("container_restart", siteParam(site_id))});
  } else {
    out.push_back({.code = "container_stopped",
                   .category = "availability",
                   .severity = "warning",
                   .confidence = 0.9,
                   .customer_visible = true,
                   .evidence = {{"status", raw(st.status)}, {"image", raw(img)}},
                   .fix = fixOf("container_restart", siteParam(site_id))});
  }
}

// --- scores and summaries ------------------------------------------------------

int64_t healthScore(const std::vector<doctorFinding>& findings) {
  // Every finding counts, repeated codes included. One critical, two warnings and one info give
  // 100 - 35 - 30 - 5 = 30; three criticals would give -5 and are raised to 0.
  int64_t score = 100;
  for (const auto& f : findings) {
    if (f.severity == "critical") score -= 35;
    else if (f.severity == "warning") score -= 15;
    else if (f.severity == "info") score -= 5;
  }
  return std::max<int64_t>(score, 0);
}

// Sorting makes the text independent of the order in which the rules ran, so persistDiagnosis can
// compare it with a stored row. Repeated codes stay, so a second vulnerable installation changes
// the text.
std::string findingCodes(const std::vector<doctorFinding>& findings) {
  std::vector<std::string> codes;
  codes.reserve(findings.size());
  for (const auto& f : findings) codes.push_back(f.code);
  std::ranges::sort(codes);
  return text::join(codes, ",");
}

std::optional<std::string_view> findingTitle(std::string_view code) {
  for (const auto& [c, title] : kTitles)
    if (c == code) return title;
  return std::nullopt;
}

// Works on its own copy, so the caller's list stays complete. The score is not touched; a caller
// that wants it to match the shorter list must compute it again.
std::vector<doctorFinding> customerVisible(std::vector<doctorFinding> findings) {
  std::erase_if(findings, [](const doctorFinding& f) { return !f.customer_visible; });
  return findings;
}

// Bad parts are skipped, not reported: "7, x,0,9" gives 7 and 9. Duplicates are kept and count
// towards the limit.
std::vector<uint64_t> parseIDList(std::string_view ids) {
  std::vector<uint64_t> out;
  if (ids.empty()) return out;
  size_t start = 0;
  // Allowing start to equal the size lets the empty part after a final comma be read and skipped.
  // After the last part start is past the size, which ends the loop.
  while (start <= ids.size() && out.size() < kMaxIDs) {
    size_t end = ids.find(',', start);
    if (end == std::string_view::npos) end = ids.size();
    const std::string_view part = text::trim_space(ids.substr(start, end - start));
    start = end + 1;
    uint64_t id = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // Checking where the parse stopped rejects parts such as "12a", which from_chars alone would
    // accept as 12. Numbers too large for 64 bits fail through ec.
    if (part.empty() || ec != std::errc{} || p != part.data() + part.size() || id == 0) continue;
    out.push_back(id);
  }
  return out;
}

// The severity is that of the worst finding. Without findings the score is 100 and the count 0.
doctorSummaryItem summarizeFindings(uint64_t site_id, const std::vector<doctorFinding>& findings) {
  doctorSummaryItem out{.site_id = site_id,
                        .health_score = healthScore(findings),
                        .count = int64_t(findings.size())};
  for (const auto& f : findings)
    if (severityRank(f.severity) > severityRank(out.severity)) out.severity = f.severity;
  return out;
}

// Each site falls into exactly one of the four counters, by its worst severity. Sites with only
// info findings are counted but are not listed as problems.
fleetHealthResp buildFleetHealth(const std::vector<fleetSite>& sites) {
  fleetHealthResp out{.total = int64_t(sites.size())};
  int64_t sum = 0;
  for (const auto& s : sites) {
    sum += s.summary.health_score;
    const std::string& sev = s.summary.severity;
    if (sev == "critical") ++out.critical;
    else if (sev == "warning") ++out.warning;
    else if (sev == "info") ++out.info;
    else ++out.ok;
    if (sev == "critical" || sev == "warning")
      out.problems.push_back({.site_id = s.summary.site_id,
                              .domain = s.domain,
                              .severity = sev,
                              .count = s.summary.count});
  }
  // An empty fleet would divide by zero. The average is a whole number, rounded down: scores of
  // 100 and 85 give 92.
  if (!sites.empty()) out.avg_score = sum / int64_t(sites.size());
  // Critical sites come first, then those with more findings. Equal ones keep the order of the
  // input, so the list does not jump between calls with the same data.
  std::ranges::stable_sort(out.problems, [](const fleetHealthProblem& a,
                                            const fleetHealthProblem& b) {
    const int ra = severityRank(a.severity), rb = severityRank(b.severity);
    return ra != rb ? ra > rb : a.count > b.count;
  });
  // Must follow the sort, so that the cut removes the least urgent entries.
  if (out.problems.size() > kMaxProblems) out.problems.resize(kMaxProblems);
  return out;
}

// --- SiteHandler: facts, rules that ask the agent, the diagnosis ----------------

std::unordered_map<uint64_t, doctorFacts> SiteHandler::doctorFactsFor(
    const std::vector<uint64_t>& site_ids) const {
  // Sites for which no query returned a row have no entry here, so callers must be ready for a
  // missing key.
  std::unordered_map<uint64_t, doctorFacts> out;
  if (site_ids.empty()) return out;
  // The ids become signed because the queries compare them with a database array of signed 64-bit
  // integers.
  std::vector<int64_t> ids(site_ids.begin(), site_ids.end());
  // Each read stands alone: one that fails only silences its own rule.
  if (auto rows = db_->exec(kCertsOfSites, {ids})) {
    for (int i = 0; i < rows->size(); ++i)
      out[rows->get<uint64_t>(i, 0)].certs.push_back({.domain_id = rows->get<uint64_t>(i, 1),
                                                      .domain = rows->get<std::string>(i, 2),
                                                      .expires_at = rows->get<Time>(i, 3)});
  } else {
    log::warn("site doctor: reading certificates failed", {{"error", rows.error()}});
  }
  if (auto rows = db_->exec(kMalwareOfSites, {ids})) {
    for (int i = 0; i < rows->size(); ++i)
      out[rows->get<uint64_t>(i, 0)].active_malware = rows->get<int64_t>(i, 1);
  } else {
    log::warn("site doctor: reading malware findings failed", {{"error", rows.error()}});
  }
  if (auto rows = db_->exec(kWordPressOfSites, {ids})) {
    for (int i = 0; i < rows->size(); ++i)
      out[rows->get<uint64_t>(i, 0)].wordpress.push_back(
          {.id = rows->get<uint64_t>(i, 1),
           .wp_path = rows->get<std::string>(i, 2),
           .vulnerability_count = rows->get<int64_t>(i, 3),
           .plugin_updates = rows->get<int64_t>(i, 4),
           .theme_updates = rows->get<int64_t>(i, 5)});
  } else {
    log::warn("site doctor: reading WordPress installations failed", {{"error", rows.error()}});
  }
  return out;
}

// Needs only facts that are already loaded and asks no agent, so the facts of many sites can be
// read with one doctorFactsFor call and then judged site by site.
std::vector<doctorFinding> SiteHandler::databaseFindings(uint64_t site_id,
                                                         const doctorFacts& facts) const {
  std::vector<doctorFinding> out;
  ruleSSLExpiring(out, facts, clock_.now());
  ruleMalware(out, site_id, facts);
  ruleWordPress(out, facts);
  return out;
}

// A site without a Linux user is skipped quietly, while an unacceptable name is also logged. The
// name is checked before the agent is looked up, so a bad one never leaves this process.
void SiteHandler::ruleThrottle(const CallContext& ctx, const agent::Resolver& agents,
                               std::vector<doctorFinding>& out, const models::Site& site,
                               bool admin_view) const {
  if (site.linux_username.empty() || !agentUserOK(site, "throttle")) return;
  // Covers both a failed lookup and an empty client; the double dereference below depends on it.
  auto client = serverAgent(agents, site.server_id);
  if (!client || !*client) return;
  auto m = agent::GetCustomerSliceMetrics(**client, ctx.limited(kSliceBudget),
                                          site.linux_username);
  if (!m) return;
  throttleFindings(out, *m, site.id, admin_view);
}

void SiteHandler::ruleServerSignals(const CallContext& ctx, const agent::Resolver& agents,
                                    std::vector<doctorFinding>& out, const models::Site& site,
                                    bool admin_view) const {
  if (site.linux_username.empty() || site.domain.empty()) return;
  if (!agentUserOK(site, "signals")) return;
  // The domain goes to the agent as well, so it is checked like the user name, and a refusal drops
  // all signals of this rule.
  if (!text::IsHostName(site.domain)) {
    log::warn("site doctor: stored domain refused for the agent", {{"site_id", site.id}});
    return;
  }
  auto client = serverAgent(agents, site.server_id);
  if (!client || !*client) return;
  auto d = agent::SiteDiagnostics(**client, ctx.limited(kSignalsBudget), site.linux_username,
                                  site.domain);
  if (!d) return;
  serverSignalFindings(out, *d, site.id, admin_view);
}

// Applies only to container sites with a user and a command. The stored app_command is what the
// findings show as the image.
void SiteHandler::ruleContainer(const CallContext& ctx, const agent::Resolver& agents,
                                std::vector<doctorFinding>& out, const models::Site& site) const {
  if (site.app_type != "container" || site.linux_username.empty() || site.app_command.empty())
    return;
  if (!agentUserOK(site, "container")) return;
  auto client = serverAgent(agents, site.server_id);
  if (!client || !*client) return;
  auto st = agent::ContainerStatus(**client, ctx.limited(kContainerBudget), site.linux_username);
  if (!st) return;
  containerFindings(out, *st, site.id, site.app_command);
}

// The database rules come first, so their findings lead the list even when agent calls are slow or
// fail.
std::vector<doctorFinding> SiteHandler::findingsOf(const CallContext& ctx,
                                                  const agent::Resolver& agents,
                                                  const models::Site& site,
                                                  const doctorFacts& facts,
                                                  bool admin_view) const {
  std::vector<doctorFinding> findings = databaseFindings(site.id, facts);
  ruleThrottle(ctx, agents, findings, site, admin_view);
  ruleServerSignals(ctx, agents, findings, site, admin_view);
  ruleContainer(ctx, agents, findings, site);
  return findings;
}

doctorReport SiteHandler::diagnoseSite(const CallContext& ctx, const models::Site& site,
                                       bool admin_view, std::string_view trigger) const {
  // If the site has no entry, facts[site.id] below creates an empty one, and the database rules
  // then run on default values.
  auto facts = doctorFactsFor({site.id});
  std::vector<doctorFinding> findings =
      findingsOf(ctx, *resolver_, site, facts[site.id], admin_view);
  const int64_t score = healthScore(findings);
  std::optional<int64_t> previous;
  // A customer's run leaves the history alone and reports no previous score. Its findings can
  // differ from an admin's, and storing both would make the rows hard to compare.
  if (trigger != "customer") previous = persistDiagnosis(site.id, findings, score, trigger);
  const Time now = clock_.now();
  return {.site_id = site.id,
          .domain = site.domain,
          .health_score = score,
          .previous_score = previous,
          .checked_at = Time::from_unix_micros(now.unix_seconds() * 1000000).rfc3339(),
          .findings = std::move(findings)};
}

// The highest id counts as the newest. No row is a normal case and is not logged; a read error is
// logged, but both return nothing, so the caller goes on as if this were the first diagnosis.
std::optional<models::SiteDiagnosis> SiteHandler::newestDiagnosis(uint64_t site_id) const {
  auto row = db::first(*db_, db::Query<models::SiteDiagnosis>()
                                 .where_eq(&models::SiteDiagnosis::site_id, site_id)
                                 .order_by(&models::SiteDiagnosis::id, true)
                                 .limit(1));
  if (row) return std::move(*row);
  if (!db::is_not_found(row.error()))
    log::warn("site doctor: reading the newest diagnosis failed",
              {{"site_id", site_id}, {"error", row.error()}});
  return std::nullopt;
}

std::optional<int64_t> SiteHandler::persistDiagnosis(uint64_t site_id,
                                                     const std::vector<doctorFinding>& findings,
                                                     int64_t score,
                                                     std::string_view trigger) const {
  const std::string codes = findingCodes(findings);
  std::optional<int64_t> previous;
  if (auto newest = newestDiagnosis(site_id)) {
    // Taken before the comparison, so the caller gets the last stored score whether or not a new
    // row is written.
    previous = newest->health_score;
    // An unchanged score and code list adds no row, so the history records changes, not runs. New
    // evidence alone, such as a higher error count under the same code, is not stored.
    if (newest->health_score == score && newest->codes == codes) return previous;
  }
  // The row only points to the findings; they must live until storeDiagnoses returns, as the
  // caller's list does here.
  storeDiagnoses({{.site_id = site_id, .score = score, .codes = codes, .findings = &findings}},
                 trigger);
  return previous;
}

void SiteHandler::storeDiagnoses(const std::vector<DiagnosisRow>& rows,
                                 std::string_view trigger) const {
  if (rows.empty()) return;
  std::vector<int64_t> sites, scores, counts, order;
  std::vector<std::string> codes, findings;
  // All six arrays must grow together, since unnest pairs them by position. The index in order
  // lets the insert follow the order of rows.
  for (size_t i = 0; i < rows.size(); ++i) {
    sites.push_back(int64_t(rows[i].site_id));
    scores.push_back(rows[i].score);
    counts.push_back(int64_t(rows[i].findings->size()));
    codes.push_back(rows[i].codes);
    findings.push_back(json::encode(*rows[i].findings));
    order.push_back(int64_t(i));
  }
  // All rows of one call share the trigger and the time. The arguments must stay in the order of
  // the statement's placeholders, $1 to $8.
  if (auto st = db_->exec(kStoreDiagnoses, {sites, scores, counts, codes, findings, order,
                                            std::string(trigger), clock_.now()});
      !st) {
    log::warn("site doctor: storing the diagnoses failed",
              {{"sites", int64_t(sites.size())}, {"error", st.error()}});
    // Without new rows there is nothing to prune, so the old history stays as it is.
    return;
  }
  // Runs after the insert, so the new row counts among the kept ones. A failure here only leaves
  // the history longer until a later store for the same site prunes it.
  if (auto pruned = db_->exec(kPruneDiagnoses, {sites, kKeptDiagnoses}); !pruned)
    log::warn("site doctor: pruning the history failed", {{"error", pruned.error()}});
}

}  // namespace zorvik::handlers
