/*
 * Walks the WordPress installations in id order, reads each one's live state through its server's
 * agent, counts known vulnerabilities and pending updates, mails the customer when a count has
 * risen, and writes the counts back. The installation row carries the state from one pass to the
 * next: the notified counts read with a target decide whether a mail is due, and the row update
 * sets the next ones. Order matters within an installation: the feed is refreshed before anything
 * is counted from its cache, and mails go out before the row is written, because their outcome
 * decides which notified counts are saved.
 */
#include "services/cms/wp_vuln_scan.h"

#include <chrono>
#include <set>
#include <string_view>
#include <utility>

#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "log/log.h"
#include "models/sites.h"
#include "services/cms/auto_updates.h"
#include "services/cms/wp_vuln_feed.h"
#include "services/notify/notifier.h"
#include "services/services.h"
#include "sitebuild/sitebuild.h"
#include "worker/lifecycle.h"

namespace zorvik::services {

namespace {

using namespace std::chrono_literals;
using models::WordPressInstallation;

// One budget for the agent call and the feed refresh together: time the first uses up is missing
// from the second.
constexpr auto kInstallDeadline = 2min;
// The interval logged when the worker starts is a literal of its own and has to change along with
// this.
constexpr auto kPeriod = 12h;

// targets_of reads these columns by position, so both must change together. The outer joins keep
// installations that have no site, customer or user; the IS NOT NULL columns tell a missing row
// from one with empty values. $1 is the last id already read, $2 the batch size.
constexpr db::Sql kScanTargets =
    "SELECT w.id, w.customer_id, w.wp_path, w.notify_vulnerabilities, w.notify_updates, "
    "w.notified_vuln_count, w.notified_update_count, "
    "s.id IS NOT NULL, COALESCE(s.server_id, 0), COALESCE(s.linux_username, ''), "
    "COALESCE(s.document_root, ''), COALESCE(s.domain, ''), "
    "c.id IS NOT NULL, COALESCE(c.email, ''), COALESCE(c.first_name, ''), "
    "COALESCE(c.last_name, ''), u.id IS NOT NULL, COALESCE(u.language, '') "
    "FROM wordpress_installations w LEFT JOIN sites s ON s.id = w.site_id "
    "LEFT JOIN customers c ON c.id = w.customer_id LEFT JOIN users u ON u.id = c.user_id "
    "WHERE w.status <> 'error' AND w.staging_of_id IS NULL AND w.id > $1 ORDER BY w.id LIMIT $2";

std::vector<wpScanTarget> targets_of(const db::Rows& rows) {
  std::vector<wpScanTarget> out;
  out.reserve(size_t(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    wpScanTarget t{.id = rows.get<uint64_t>(i, 0),
                   .customer_id = rows.get<uint64_t>(i, 1),
                   .wp_path = rows.get<std::string>(i, 2),
                   .notify_vulnerabilities = rows.get<bool>(i, 3),
                   .notify_updates = rows.get<bool>(i, 4),
                   .notified_vuln_count = rows.get<int64_t>(i, 5),
                   .notified_update_count = rows.get<int64_t>(i, 6)};
    if (rows.get<bool>(i, 7))
      t.site = wpScanTarget::Site{.server_id = rows.get<uint64_t>(i, 8),
                                  .linux_username = rows.get<std::string>(i, 9),
                                  .document_root = rows.get<std::string>(i, 10),
                                  .domain = rows.get<std::string>(i, 11)};
    if (rows.get<bool>(i, 12))
      t.customer = wpScanTarget::Customer{.email = rows.get<std::string>(i, 13),
                                          .first_name = rows.get<std::string>(i, 14),
                                          .last_name = rows.get<std::string>(i, 15)};
    // An existing user may still have an empty language; maybeNotifyWP treats that like no user at
    // all.
    if (rows.get<bool>(i, 16)) t.language = rows.get<std::string>(i, 17);
    out.push_back(std::move(t));
  }
  return out;
}

// The distinct keys of one component's matches.
int64_t distinct(const std::vector<models::WPVulnerability>& matches) {
  // The keys are views into the strings of matches, so matches has to outlive the set. Two rows
  // with the same cve and a third with only a feed id give 2.
  std::set<std::string_view> keys;
  for (const auto& v : matches)
    keys.insert(!v.cve.empty() ? v.cve : !v.feed_id.empty() ? v.feed_id : v.title);
  return int64_t(keys.size());
}

// Asks the cache once for the whole list instead of once per entry. Keys are made distinct per
// component only, so one cve that affects two plugins adds 2.
int64_t count_all(const WPVulnFeed& feed, std::string_view type,
                  const agent::List<agent::WPPlugin>& list) {
  if (!list || list->empty()) return 0;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(list->size());
  for (const auto& p : *list) pairs.emplace_back(p.name, p.version);
  int64_t n = 0;
  for (const auto& matches : feed.MatchCachedAll(type, pairs)) n += distinct(matches);
  return n;
}

// The type and name pairs must be those countVulnerabilities looks up later, or it would search
// the cache for components that were not refreshed. A list the agent did not report adds nothing.
std::vector<Component> components_of(const agent::WPDetails& d) {
  std::vector<Component> out{{"core", d.wp_version}};
  if (d.plugins)
    for (const auto& p : *d.plugins) out.push_back({"plugin", p.name});
  if (d.themes)
    for (const auto& t : *d.themes) out.push_back({"theme", t.name});
  return out;
}

int64_t available(const agent::List<agent::WPPlugin>& list) {
  int64_t n = 0;
  if (list)
    for (const auto& p : *list) n += p.update == "available";
  return n;
}

// Needs install.customer to be set, which maybeNotifyWP checks before it calls this. The failure
// is logged here and also returned, so that the caller can keep the old notified count.
Status send(const Notifier& notifier, const wpScanTarget& install, std::string_view event,
            std::string_view lang, const Variables& vars) {
  Status st = notifier.Send(event, lang, vars, {install.customer->email});
  if (!st)
    log::warn("wordpress vuln-scan: mail not sent",
              {{"install_id", install.id}, {"event", event}, {"error", st.error()}});
  return st;
}

// One update of the row; a count whose due mail was not sent stays as it
// was, so the next scan finds it risen again.
Status store(const CallContext& ctx, const Services& s, const wpScanTarget& t,
             const agent::WPDetails& d, const wpScanCounts& counts, const wpUnsentMails& unsent) {
  using W = WordPressInstallation;
  auto lease = s.db->acquire(ctx);
  if (!lease) return fail(lease.error());
  // With 2 notified, 5 found and the mail unsent, vulnerability_count becomes 5 while
  // notified_vuln_count stays 2, so 5 > 2 holds again next time. Otherwise the notified count
  // follows the current one, downwards too: after a drop from 5 to 3, a rise to 4 is due again.
  auto n = db::update_id<W>(
      *lease, t.id,
      {{&W::wp_version, d.wp_version},
       {&W::site_title, d.site_title},
       {&W::site_url, d.site_url},
       {&W::plugin_count, int64_t(d.plugins ? d.plugins->size() : 0)},
       {&W::theme_count, int64_t(d.themes ? d.themes->size() : 0)},
       {&W::plugin_updates, counts.plugin_updates},
       {&W::theme_updates, counts.theme_updates},
       {&W::vulnerability_count, counts.vulnerabilities},
       {&W::notified_vuln_count,
        unsent.vulnerabilities ? t.notified_vuln_count : counts.vulnerabilities},
       {&W::notified_update_count, unsent.updates ? t.notified_update_count : counts.updates}});
  if (!n) return fail(n.error());
  return {};
}

}  // namespace

// The separator goes in only before a part that follows another: a core update with 3 plugin
// updates and no theme updates gives "Core · Plugins: 3". With nothing pending the result is
// empty.
std::string wpUpdateSummary(bool core_update, int64_t plugin_updates, int64_t theme_updates) {
  std::string out;
  auto add = [&out](std::string part) {
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  };
  if (core_update) add("Core");
  if (plugin_updates > 0) add("Plugins: " + std::to_string(plugin_updates));
  if (theme_updates > 0) add("Themes: " + std::to_string(theme_updates));
  return out;
}

// Core entries are kept per version, so the version is passed both as slug and as version. This
// reads the cache only and belongs after EnsureComponents; a component without cached rows counts
// 0.
int64_t countVulnerabilities(const WPVulnFeed& feed, const agent::WPDetails& details) {
  return distinct(feed.MatchCached("core", details.wp_version, details.wp_version)) +
         count_all(feed, "plugin", details.plugins) + count_all(feed, "theme", details.themes);
}

// The comparison with "available" adds 1 when true: 3 plugins, 1 theme and the core give 5.
wpScanCounts countUpdates(const agent::WPDetails& details) {
  wpScanCounts c{.plugin_updates = available(details.plugins),
                 .theme_updates = available(details.themes)};
  c.updates = c.plugin_updates + c.theme_updates + (details.core_update == "available");
  return c;
}

// A mail that is not due reports false, just like one that was sent, so store takes over the
// current count. Counts therefore keep moving while a notify flag is off or no customer address
// exists, and switching the flag on later does not by itself make old findings due.
wpUnsentMails maybeNotifyWP(const Notifier* notifier, const wpScanTarget& install,
                            const wpScanCounts& counts, const agent::WPDetails& details) {
  if (!install.customer || install.customer->email.empty()) return {};
  // Only a rise is due: with 3 notified, a count of 3 or 2 sends nothing and 4 sends.
  const bool vuln_due = install.notify_vulnerabilities && counts.vulnerabilities > 0 &&
                        counts.vulnerabilities > install.notified_vuln_count;
  const bool update_due = install.notify_updates && counts.updates > 0 &&
                          counts.updates > install.notified_update_count;
  if (!vuln_due && !update_due) return {};
  // Due and nothing to send it with: the next scan tries again.
  if (!notifier) return {.vulnerabilities = vuln_due, .updates = update_due};

  const std::string lang =
      install.language && !install.language->empty() ? *install.language : "de";
  const Branding b = notifier->ResolveBranding(install.customer_id);
  // Trimming the joined name removes the space left over when the first or last name is empty.
  Variables common{
      {"customer_name", std::string(text::trim_space(install.customer->first_name + " " +
                                                     install.customer->last_name))},
      {"domain", install.site ? install.site->domain : ""},
      {"panel_name", b.panel_name},
      {"panel_url", b.panel_url},
      {"panel_logo_html", LogoHTML(b.logo_url, b.panel_url)}};
  wpUnsentMails unsent;
  if (vuln_due) {
    // Copied, not moved, because the update mail below may still need the common values.
    Variables vars = common;
    vars["vuln_count"] = std::to_string(counts.vulnerabilities);
    unsent.vulnerabilities = !send(*notifier, install, "wp_vulnerability_found", lang, vars);
  }
  if (update_due) {
    Variables vars = std::move(common);
    vars["update_count"] = std::to_string(counts.updates);
    vars["update_summary"] = wpUpdateSummary(details.core_update == "available",
                                             counts.plugin_updates, counts.theme_updates);
    unsent.updates = !send(*notifier, install, "wp_update_available", lang, vars);
  }
  return unsent;
}

void runWordPressVulnScan(const CallContext& ctx, const Services& s, const WPVulnFeed& feed) {
  if (!s.resolver) return;
  {
    // The enclosing block gives the connection back before the long walk over the installations
    // starts.
    auto lease = s.db->acquire(ctx);
    if (!lease) return log::error("wordpress vuln-scan: query failed", {{"error", lease.error()}});
    if (!isExtensionEnabled(*lease, kWordPressToolkitExtension)) return;
  }
  // Holding a reference keeps this notifier alive for the whole pass, even if the services get
  // another one meanwhile.
  const std::shared_ptr<Notifier> notifier = s.notifier;
  // A batch of installations at a time, by id, and the server rows kept
  // for the pass: memory holds one batch, and no connection is held over
  // an agent call.
  const agent::Resolver agents = s.resolver->keeping();
  int64_t seen = 0, scanned = 0, vulnerable = 0;
  for (uint64_t after = 0; !ctx.done();) {
    auto rows = s.db->exec(kScanTargets, {int64_t(after), kWordPressScanBatch});
    if (!rows) return log::error("wordpress vuln-scan: query failed", {{"error", rows.error()}});
    const std::vector<wpScanTarget> targets = targets_of(*rows);
    if (targets.empty()) break;
    // Paging goes by id, not by offset, so rows added or removed between batches do not shift the
    // next one. It is set before the loop below, so skipped installations are not read again in
    // this pass.
    after = targets.back().id;
    seen += int64_t(targets.size());
    for (const wpScanTarget& t : targets) {
      if (ctx.done()) break;
      if (!t.site) continue;
      auto client = agents.ForServer(t.site->server_id);
      if (!client || !*client) continue;
      // Only the two fields below are filled; if AbsoluteDocumentRoot comes to need another,
      // kScanTargets has to supply it.
      models::Site site;
      site.linux_username = t.site->linux_username;
      site.document_root = t.site->document_root;
      const std::string root = sitebuild::AbsoluteDocumentRoot(site);

      wpScanCounts counts;
      agent::WPDetails details;
      {
        // The limit covers this block only. Mails and the row update run outside it, so an
        // installation that used up its time can still be stored.
        const CallContext install_ctx = ctx.limited(kInstallDeadline);
        auto got = agent::WPGetDetails(**client, install_ctx, t.site->linux_username, root,
                                       t.wp_path, "");
        // Skipping leaves the row untouched; storing zeros here would make the next good scan look
        // like a rise.
        if (!got) continue;
        details = std::move(*got);
        feed.EnsureComponents(install_ctx, components_of(details));
      }
      // This assigns the whole struct, so the vulnerability count has to be set after it.
      counts = countUpdates(details);
      counts.vulnerabilities = countVulnerabilities(feed, details);

      const wpUnsentMails unsent = maybeNotifyWP(notifier.get(), t, counts, details);
      // When the write fails, the old notified counts remain and a mail already sent can become
      // due again in the next pass.
      if (auto written = store(ctx, s, t, details, counts, unsent); !written)
        log::warn("wordpress vuln-scan: row update failed",
                  {{"install_id", t.id}, {"error", written.error()}});
      ++scanned;
      if (counts.vulnerabilities > 0) ++vulnerable;
    }
    // A short batch is the last one. With exactly 1000 rows a third query runs and comes back
    // empty, which ends the loop above.
    if (int64_t(targets.size()) < kWordPressScanBatch) break;
  }
  if (seen == 0) return;
  log::info("wordpress vuln-scan run complete", {{"scanned", scanned}, {"vulnerable", vulnerable}});
}

// The routine captures both shared pointers by value, so the services and the feed live at least
// as long as it does.
worker::Component& StartWordPressVulnScanWorker(std::shared_ptr<const Services> s,
                                                std::shared_ptr<const WPVulnFeed> feed) {
  auto& c = s->lifecycle->start(std::make_unique<worker::Routine>(
      "wordpress vuln-scan", worker::Schedule::every(kPeriod, 5min),
      [s, feed](const CallContext& ctx) { runWordPressVulnScan(ctx, *s, *feed); }));
  log::info("wordpress vuln-scan worker started", {{"interval", "12h0m0s"}});
  return c;
}

}  // namespace zorvik::services
