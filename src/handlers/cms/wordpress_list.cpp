// The WordPress registry's lists, one installation with its live details,
// the write-back of what a live read finds, and the discovery scan that
// registers installations found in the sites' web spaces.

#include <map>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "agent/system_endpoints.h"
#include "agent/wordpress_endpoints.h"
#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "handlers/cms/install_list.h"
#include "handlers/cms/wordpress_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/quota_gate.h"
#include "log/log.h"
#include "services/cms/wp_vuln_feed.h"

namespace zorvik::handlers {

using models::WordPressInstallation;
using W = models::WordPressInstallation;

namespace {

// An empty list of core vulnerabilities drops the key from the JSON, so a reader of the live
// details must take a missing core_vulnerabilities as none.
constexpr json::Field kLiveFields[] = {{"core_vulnerabilities", "", json::kOmitEmpty}};

// Puts the table's name before a column by joining string literals: ZORVIK_WP(id) becomes
// "wordpress_installations.id". The page query joins a second relation that has an id as well, so
// a bare name would be ambiguous there.
#define ZORVIK_WP(c) "wordpress_installations." #c
// What an item answers and a count refresh needs: not the password, the
// staging copy's server configuration or the notified counts.
#define ZORVIK_WP_COLUMNS \
  "SELECT " ZORVIK_WP(id) ", " ZORVIK_WP(site_id) ", " ZORVIK_WP(subscription_id) ", " \
  ZORVIK_WP(customer_id) ", " ZORVIK_WP(wp_path) ", " ZORVIK_WP(wp_version) ", " \
  ZORVIK_WP(site_title) ", " ZORVIK_WP(site_url) ", " ZORVIK_WP(admin_user) ", " \
  ZORVIK_WP(admin_email) ", " ZORVIK_WP(auto_update_core) ", " \
  ZORVIK_WP(auto_update_plugins) ", " ZORVIK_WP(auto_update_themes) ", " \
  ZORVIK_WP(notify_updates) ", " ZORVIK_WP(notify_vulnerabilities) ", " \
  ZORVIK_WP(plugin_count) ", " ZORVIK_WP(theme_count) ", " ZORVIK_WP(plugin_updates) ", " \
  ZORVIK_WP(theme_updates) ", " ZORVIK_WP(vulnerability_count) ", " ZORVIK_WP(status) ", " \
  ZORVIK_WP(staging_of_id) ", " ZORVIK_WP(staging_path) ", " ZORVIK_WP(migrated_from) ", " \
  ZORVIK_WP(created_at) ", " ZORVIK_WP(updated_at)
// The left join keeps an installation in the list when its site row is gone. The join is needed
// for the searches, which look at sites.domain.
#define ZORVIK_WP_LIST_FROM \
  " FROM wordpress_installations LEFT JOIN sites ON sites.id = wordpress_installations.site_id"
// The ids of a page and its full rows are separate statements: page_ids runs over the join with
// sites, and page with page_rows then fetches the wide columns for the chosen ids. The id as
// tie-breaker gives rows with equal sort values a fixed order, so that paging neither repeats nor
// skips one. A customer's search leaves out wp_version, which the admin's includes.
constexpr InstallListSql kWordPressList{
    .count = "SELECT count(*)" ZORVIK_WP_LIST_FROM,
    .counted = ZORVIK_COUNTED_TOTAL("wordpress_installations",
                                    "SELECT count(*) FROM wordpress_installations"),
    .page_ids = "SELECT wordpress_installations.id" ZORVIK_WP_LIST_FROM,
    .page = ZORVIK_WP_COLUMNS,
    .page_rows = " page JOIN wordpress_installations ON wordpress_installations.id = page.id",
    .order = " ORDER BY wordpress_installations.",
    .tie = ", wordpress_installations.id",
    .of_customer = "wordpress_installations.customer_id = $1",
    .of_subscription = "wordpress_installations.subscription_id = $1",
    .of_subscriptions = "wordpress_installations.subscription_id = ANY($1)",
    .admin_search = "(sites.domain ILIKE $1 OR wordpress_installations.wp_version ILIKE $1 OR "
                    "wordpress_installations.site_title ILIKE $1)",
    .customer_search = "(sites.domain ILIKE $1 OR wordpress_installations.site_title ILIKE $1)",
    .sort = WordPressSort};
#undef ZORVIK_WP_LIST_FROM
#undef ZORVIK_WP_COLUMNS
#undef ZORVIK_WP

// What a scan reads through the command-line tool after the version, and
// the column each read fills.
struct ScanRead {
  // A view, not a copy: the words must live in static arrays such as the ones below.
  std::span<const std::string_view> words;
  // Must name the same member as field. The scan fills a row through field and writes the update
  // through column, so a mismatch would store one value under another's column.
  db::Member<W> column;
  std::string W::*field;
};
// Kept out of kScanReads because its answer decides whether a directory counts as an installation
// before the other reads are run.
constexpr std::string_view kCoreVersion[] = {"core", "version"};
constexpr std::string_view kSiteURL[] = {"option", "get", "siteurl"};
constexpr std::string_view kBlogName[] = {"option", "get", "blogname"};
// The same role filter and the same limit of one as in kAdminEmail, so that both reads pick the
// same administrator. Changing one alone could pair a login with another user's address.
constexpr std::string_view kAdminLogin[] = {"user", "list", "--role=administrator",
                                            "--field=user_login", "--number=1"};
constexpr std::string_view kAdminEmail[] = {"user", "list", "--role=administrator",
                                            "--field=user_email", "--number=1"};
constexpr std::string_view kDBName[] = {"config", "get", "DB_NAME"};
// Used twice by scanSites: to fill the found row, and to build the column list when a known row is
// updated. A new entry here therefore takes part in both.
constexpr ScanRead kScanReads[] = {
    {kSiteURL, &W::site_url, &W::site_url},
    {kBlogName, &W::site_title, &W::site_title},
    {kAdminLogin, &W::admin_user, &W::admin_user},
    {kAdminEmail, &W::admin_email, &W::admin_email},
    // Push to live overwrites this database and no other.
    {kDBName, &W::db_name, &W::db_name},
};

constexpr std::string_view kConfigFile = "wp-config.php";
// Files directly in the root are depth 1: at most two directories below.
constexpr std::string_view kScanDepth = "3";

struct Counts {
  // countsOf fills these by position, so their order matters: totals first, then updates, plugins
  // before themes in each pair.
  int64_t plugins = 0, themes = 0, plugin_updates = 0, theme_updates = 0;
};

// Only the exact word counts as an update.
int64_t updatesOf(const std::vector<agent::WPPlugin>& list) {
  int64_t n = 0;
  // Three entries with "available", "none" and "available" give 2.
  for (const auto& p : list) n += p.update == "available" ? 1 : 0;
  return n;
}

// Turns the agent's two lists into the four numbers the registry stores. Three plugins, one of
// them with an update, and two themes without any give {3, 2, 1, 0}.
Counts countsOf(const agent::WPDetails& d) {
  // A list the agent did not send counts as empty. The const reference keeps the temporary alive
  // until the return below has read it.
  const auto& plugins = d.plugins ? *d.plugins : std::vector<agent::WPPlugin>{};
  const auto& themes = d.themes ? *d.themes : std::vector<agent::WPPlugin>{};
  return {int64_t(plugins.size()), int64_t(themes.size()), updatesOf(plugins), updatesOf(themes)};
}

// What every live read writes back, and the caller's own columns.
Result<int64_t> writeRead(db::Executor& db, uint64_t id, const agent::WPDetails& d,
                          const Counts& n, std::initializer_list<db::Set<W>> more) {
  // These columns are overwritten with what was read, even when a value is empty, so callers must
  // come here only after a successful read.
  std::vector<db::Set<W>> sets{{&W::wp_version, d.wp_version},
                               {&W::site_title, d.site_title},
                               {&W::site_url, d.site_url},
                               {&W::plugin_count, n.plugins},
                               {&W::theme_count, n.themes},
                               {&W::plugin_updates, n.plugin_updates},
                               {&W::theme_updates, n.theme_updates}};
  // refreshFromAgent adds the vulnerability count and the time here; refreshUncachedCounts adds
  // nothing, since it does not match against the feed.
  sets.insert(sets.end(), more.begin(), more.end());
  return db::update<W>(db, db::Query<W>().where_key(id), sets);
}

// Builds the listing command of the scan. It runs as the site's own user, so find sees what that
// user may see and not what the agent could.
std::string findCommand(std::string_view linux_username, std::string_view root) {
  // Username, root and file name go through shell_quote because the command is one string for a
  // shell. With a depth of 3, root/a/b/wp-config.php is found and root/a/b/c/wp-config.php is not.
  return "sudo -u " + text::shell_quote(linux_username) + " find " + text::shell_quote(root) +
         " -maxdepth " + std::string(kScanDepth) + " -type f -name " +
         text::shell_quote(kConfigFile);
}

// The page as the list shows it, answered; nullopt after a failure answer.
std::optional<InstallPage<W>> answerPage(http::Context& c, const WordPressHandler& h,
                                         const InstallListScope& scope) {
  // The rows come back after the answer is given, so that the list handlers can start follow-up
  // work on just the installations the page showed.
  return answerInstallPage<W>(
      c, *h.pool(), kWordPressList, scope, "wordpress: list read failed",
      [&h](const W& row, const models::Site* site, const models::Customer* customer) {
        return h.toDTO(row, site, customer, false);
      });
}

// The admin's scan passes 0 as customer_id, the customer's scan the resolved id. The sites are
// scanned within the request, so the answer waits for the last of them.
void answerScan(http::Context& c, const WordPressHandler& h, uint64_t customer_id) {
  auto sites = sitesToScan(c, *h.pool(), customer_id, "wp scan: reading the sites failed");
  if (!sites) return;
  const wpScanResult r = h.scanSites(c.call_context(), *sites);
  // The message counts new rows and not everything found: five installations of which two were
  // unknown give a message with 2.
  c.respond(200, r, std::to_string(r.registered) + " neue WordPress-Installationen gefunden");
}

}  // namespace

// The pointer's value is not used; its type picks this overload for wpLiveDetails.
std::span<const json::Field> zorvik_json_fields(const wpLiveDetails*) { return kLiveFields; }

// Answers the list from the database first and leaves slow agent work to two background jobs, so a
// count read now shows up in a later list.
void WordPressHandler::AdminList(http::Context& c) {
  auto page = answerPage(c, *this, {});
  if (!page || page->items.empty()) return;
  // Both jobs read the same rows after this call has returned. Shared ownership keeps them alive
  // until the later job ends, and const lets the jobs run side by side without a lock.
  auto rows = std::make_shared<const std::vector<ListedWordPress>>(std::move(page->items));
  // The captured self keeps the handler, and with it the pool and the resolver, alive while the
  // job runs.
  StartJob(lifecycle_, "wordpress count refresh",
           [self = shared_from_this(), rows](const CallContext& ctx) {
             self->refreshUncachedCounts(ctx, *rows);
           });
  StartJob(lifecycle_, "wordpress screenshot refresh",
           [self = shared_from_this(), rows](const CallContext& ctx) {
             self->refreshScreenshots(ctx, *rows);
           });
}

// Like the admin's list, but limited to the subscriptions the gate returns, and with the
// screenshot job alone: missing counts are not read from here.
void WordPressHandler::CustomerList(http::Context& c) {
  auto customer_id = resolveCustomerID(c, *db_, kToolkitNoCustomerRecord);
  if (!customer_id) return;
  // The installations of every subscription that allows the toolkit.
  auto subs = listGate(c, *db_, *customer_id,
                       text::parse_id(c.query("subscription_id")).value_or(0), kWordPressKind.perm);
  if (!subs) return;
  // The scope carries both the customer's id and the gate's subscriptions. Leaving out the second
  // would show installations of subscriptions that do not allow the toolkit.
  auto page = answerPage(c, *this,
                         {.customer_id = *customer_id,
                          .subscription_query = c.query("subscription_id"),
                          .subscriptions = *subs});
  if (!page || page->items.empty()) return;
  auto rows = std::make_shared<const std::vector<ListedWordPress>>(std::move(page->items));
  StartJob(lifecycle_, "wordpress screenshot refresh",
           [self = shared_from_this(), rows](const CallContext& ctx) {
             self->refreshScreenshots(ctx, *rows);
           });
}

// Shared by admins, who come with customer_id 0, and customers. An agent that cannot be reached
// does not fail the request: the stored record is answered without live details, unlike in
// handleRefresh.
void WordPressHandler::handleGet(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  // The record shows the row as it was; the live read's writes show in
  // the next one.
  wpInstallDTO d = toDTO(in->row, &in->site, in->customer ? &*in->customer : nullptr, false);
  auto live = refreshFromAgent(c.call_context(), *in);
  if (live) {
    // Encoded here and embedded as raw JSON, so the DTO carries the finished text instead of the
    // live structure.
    d.live_details = json::Raw{json::encode(*live)};
  } else {
    log::warn(customer_id == 0 ? "failed to get live wp details"
                               : "failed to get live wp details (customer)",
              {{"id", *id}, {"error", live.error()}});
  }
  c.ok(d);
}

// The explicit refresh: here the live read is the purpose, so its failure becomes the answer
// instead of a log line as in handleGet.
void WordPressHandler::handleRefresh(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadInstall(c, *id, customer_id);
  if (!in) return;
  auto live = refreshFromAgent(c.call_context(), *in);
  if (!live)
    return answer_error(c, live.error(),
                        {.log = "wordpress: refresh from the agent failed",
                         .internal = {502, shown(live.error()), "Agent nicht erreichbar"}},
                        {{"id", *id}});
  // Built after the live read on purpose: refreshFromAgent has put the new values into in->row, so
  // the record and its live details agree in one answer.
  wpInstallDTO d = toDTO(in->row, &in->site, in->customer ? &*in->customer : nullptr, false);
  d.live_details = json::Raw{json::encode(*live)};
  c.ok(d);
}

// Reads an installation through the agent, matches core, plugins and themes against the
// vulnerability feed, writes the result back and copies it into in.row. It fails when there is no
// agent or the agent's read fails, and then neither the database nor in.row is changed.
Result<wpLiveDetails> WordPressHandler::refreshFromAgent(
    const CallContext& ctx, LoadedInstall<WordPressInstallation>& in) const {
  auto agent = agentForServerIDBackground(in.site.server_id);
  if (!agent) return fail("no agent");
  // A staging copy has a root of its own, so the site's document root must not be used directly.
  const std::string root = effectiveDocRoot(in.row.staging_of_id, in.row.staging_path, in.site);
  auto got = agent::WPGetDetails(*agent, ctx, in.site.linux_username, root, in.row.wp_path, "");
  if (!got) return fail(got.error().wrap("agent WPGetDetails"));
  // Stands in for a list the agent did not send. It is a named object because plugins and themes
  // are references that are used down to the end of the function.
  const std::vector<agent::WPPlugin> none;
  const auto& plugins = got->plugins ? *got->plugins : none;
  const auto& themes = got->themes ? *got->themes : none;

  // The feed gets its components in one call before the matching below. Without a feed this step
  // is skipped and the read goes on.
  if (vuln_ && vuln_->feed) {
    std::vector<services::Component> wanted;
    // One slot for the core besides the extensions: 12 plugins and 3 themes need 16.
    wanted.reserve(1 + plugins.size() + themes.size());
    // For the core the version itself is the slug, so an unread version is dropped by the erase
    // below like any other empty slug.
    wanted.push_back({"core", got->wp_version});
    for (const auto& p : plugins) wanted.push_back({"plugin", p.name});
    for (const auto& t : themes) wanted.push_back({"theme", t.name});
    // An empty slug names nothing the feed could know.
    std::erase_if(wanted, [](const services::Component& k) { return k.slug.empty(); });
    vuln_->feed->EnsureComponents(ctx, wanted);
  }
  // The core's version is passed twice to matchFeedVulns, as slug and as version, in line with the
  // component registered above. The update counts are not taken from here but from the agent's own
  // lists.
  wpLiveDetails out{.wp_version = got->wp_version,
                    .site_url = got->site_url,
                    .site_title = got->site_title,
                    .core_update = got->core_update,
                    .plugins = enrichExtensions(ctx, "plugin", plugins),
                    .themes = enrichExtensions(ctx, "theme", themes),
                    .core_vulnerabilities = dedupeVulns(
                        matchFeedVulns("core", got->wp_version, got->wp_version))};

  const Counts n = countsOf(*got);
  // Sums the core's entries and those of each extension with a risk. One for the core, a plugin
  // with two and a theme without a risk give 3.
  int64_t vulns = int64_t(out.core_vulnerabilities.size());
  for (const auto* list : {&out.plugins, &out.themes})
    for (const auto& e : *list)
      if (e.risk) vulns += int64_t(e.risk->vulnerabilities.size());

  // Taken once, so that the database and in.row carry the same time.
  const Time now = Time::now();
  auto written = writeRead(*db_, in.row.id, *got, n, {{&W::vulnerability_count, vulns},
                                                      {&W::updated_at, now}});
  // A failed write does not fail the read: the caller still gets the live details, and in.row
  // takes the new values regardless.
  best_effort("wordpress live read", written, "write the read values", {{"id", in.row.id}});
  // Mirrors the columns written above so that handleRefresh can answer without reading the row
  // again. A column added to writeRead belongs here too.
  in.row.wp_version = got->wp_version;
  in.row.site_title = got->site_title;
  in.row.site_url = got->site_url;
  in.row.plugin_count = n.plugins;
  in.row.theme_count = n.themes;
  in.row.plugin_updates = n.plugin_updates;
  in.row.theme_updates = n.theme_updates;
  in.row.vulnerability_count = vulns;
  in.row.updated_at = now;
  return out;
}

// Fills in counts for rows on the admin's page that look as if they had never been read.
void WordPressHandler::refreshUncachedCounts(const CallContext& ctx,
                                             std::span<const ListedWordPress> page) const {
  // The condition picks rows where both counts are 0. A row with 0 plugins and 2 themes has been
  // read and is left alone; one that really has neither is picked again with the next list.
  refreshPageRows<W>(
      ctx, resolver_.get(), *db_, *refreshing_, "wordpress count refresh", page,
      [](const W& row) { return row.plugin_count == 0 && row.theme_count == 0; },
      [&](const agent::Client& agent, const ListedWordPress& it, const std::string& root) {
        auto got =
            agent::WPGetDetails(agent, ctx, it.site->linux_username, root, it.row.wp_path, "");
        // A failed read writes nothing, so the counts stay 0 and the next admin list tries this
        // row again.
        if (!got) return;
        // No extra columns: this read does not match vulnerabilities, so the stored
        // vulnerability_count is not named in the update.
        auto written = writeRead(*db_, it.row.id, *got, countsOf(*got), {});
        best_effort("wordpress count refresh", written, "write the counts", {{"id", it.row.id}});
      });
}

// Groups the page's sites by server so that each agent gets one call with its whole list: five
// sites on two servers make two calls.
void WordPressHandler::refreshScreenshots(const CallContext& ctx,
                                          std::span<const ListedWordPress> page) const {
  std::map<uint64_t, std::vector<agent::ScreenshotSite>> groups;
  for (const auto& it : page) {
    // The list's left join allows a row without a site, and an entry without a user or a domain
    // would not identify one.
    if (!it.site || it.site->linux_username.empty() || it.site->domain.empty()) continue;
    groups[it.site->server_id].push_back(
        {.username = it.site->linux_username, .domain = it.site->domain, .wp_path = it.row.wp_path});
  }
  if (groups.empty()) return;
  std::vector<uint64_t> servers;
  // The map's keys are unique, so each server is asked for once however many of its sites are on
  // the page.
  for (const auto& [server_id, sites] : groups) servers.push_back(server_id);
  auto agents = serverAgents(resolver_.get(), *db_, servers);
  if (!agents) {
    log::warn("screenshot refresh: reading the servers failed", {{"error", agents.error()}});
    return;
  }
  for (auto& [server_id, sites] : groups) {
    // Checked between servers, so a cancelled job makes no further calls.
    if (ctx.done()) return;
    auto agent = agents->find(server_id);
    // A server without an agent in the result is passed over; the others still get their call.
    if (agent == agents->end()) continue;
    // The group's sites are moved into the call, which is why the loop takes the map's entries as
    // non-const. They must not be read afterwards.
    auto st = agent::RefreshScreenshots(*agent->second, ctx,
                                        agent::List<agent::ScreenshotSite>(std::move(sites)));
    // One server's failure is logged and the loop goes on to the next.
    if (!st)
      log::warn("failed to trigger screenshot refresh",
                {{"server_id", server_id}, {"error", st.error()}});
  }
}

void WordPressHandler::AdminScanWordPress(http::Context& c) { answerScan(c, *this, 0); }

void WordPressHandler::CustomerScanWordPress(http::Context& c) {
  auto customer_id = resolveCustomerID(c, *db_, kToolkitNoCustomerRecord);
  if (!customer_id) return;
  answerScan(c, *this, *customer_id);
}

// Lists the configuration files in each site's web space, reads every accepted directory through
// the command-line tool, then inserts a new row or updates the known one. Trouble with one site or
// directory is logged or passed over and does not end the scan.
wpScanResult WordPressHandler::scanSites(const CallContext& ctx,
                                         std::span<const models::Site> sites) const {
  log::info("wp scan starting", {{"sites_count", sites.size()}});
  // Three counters with different meanings: sites whose server had a client, installations
  // recognised, and rows newly inserted.
  wpScanResult out;
  for (const auto& site : sites) {
    if (!resolver_) continue;
    // Only the site's own server may list it: another server's listing
    // would register whatever lies there under this site.
    if (site.server_id == 0) {
      log::warn("wp scan: cannot resolve agent for site",
                {{"site_id", site.id}, {"domain", site.domain}});
      continue;
    }
    auto resolved = serverAgent(resolver_.get(), site.server_id);
    // Two cases end here: the lookup failed, or it succeeded without a client. The log tells them
    // apart.
    if (!resolved || !*resolved) {
      log::warn("wordpress scan: server inactive",
                {{"site_id", site.id},
                 {"server_id", site.server_id},
                 {"error", resolved ? std::string_view("no client") : resolved.error().message()}});
      continue;
    }
    const std::shared_ptr<agent::Client>& agent = *resolved;
    // Counted before the listing, so a site whose listing then fails still counts as scanned.
    ++out.scanned;
    // Trailing slashes are cut below before the root is compared with the listed paths: "/a/b//"
    // becomes "/a/b", while a lone "/" stays.
    std::string root = absDocRoot(site.linux_username, site.document_root);
    while (root.size() > 1 && root.ends_with('/')) root.pop_back();

    auto listing =
        agent::RunCommandWithOutput(*agent, ctx, findCommand(site.linux_username, root));
    std::vector<std::string> dirs;
    // A failed listing leaves dirs empty, so the site adds no installations but its error still
    // reaches the log line below.
    if (listing) dirs = listedInstallDirs(listing->out, root, kConfigFile, kConfigFile.size());
    log::Attr err("err", listing ? std::string_view{} : std::string_view(listing.error().message()));
    // Without an error the log shows null instead of an empty string.
    if (listing) err.json = "null";
    log::info("wp scan: check site",
              {{"domain", site.domain}, {"docRoot", root}, {"installs", dirs.size()}, err});

    for (const auto& dir : dirs) {
      // The root itself comes out as "/", which the version check below relies on.
      const std::string rel = relativeInstallPath(dir, root);
      // The registry holds only paths an install would accept: later
      // calls put them into the agent's configuration.
      if (!validAppPath(rel)) {
        log::warn("wp scan: directory name not accepted",
                  {{"site_id", site.id}, {"domain", site.domain}, {"wp_path", rel}});
        continue;
      }
      // Site, subscription and customer come from the site's row and not from anything found in
      // the web space.
      W found{.site_id = site.id,
              .subscription_id = site.subscription_id,
              .customer_id = site.customer_id,
              .wp_path = rel,
              .status = "active"};
      found.wp_version = wpCliGet(ctx, *agent, site.linux_username, dir, kCoreVersion);
      // A copy left in a subdirectory is no installation.
      if (found.wp_version.empty() && rel != "/") continue;
      // Done after the version check, so a leftover copy costs one command instead of six.
      for (const auto& r : kScanReads)
        found.*r.field = wpCliGet(ctx, *agent, site.linux_username, dir, r.words);
      // The configuration in the web space is the tenant's to write: a
      // database it names is recorded only when it is the customer's own.
      bool foreign_db = false;
      if (!found.db_name.empty()) {
        auto own = ownDatabaseName(*db_, site.customer_id, found.db_name);
        // A failed lookup is treated like a name that is not the customer's: ownership that was
        // not shown is not recorded.
        if (!own || own->empty()) {
          log::warn("wp scan: database not among the customer's databases",
                    {{"site_id", site.id},
                     {"db_name", found.db_name},
                     {"error", own ? std::string_view() : own.error().message()}});
          found.db_name.clear();
          // Remembers why the name is empty. The update below must tell a rejected name from one
          // that could not be read.
          foreign_db = true;
        } else {
          // The name returned by the lookup replaces the text read from the web space.
          found.db_name = std::move(*own);
        }
      }
      // Staging copies are matched by their own rows, never by a path.
      auto known = db::first(*db_, db::Query<W>()
                                       .where_eq(&W::site_id, site.id)
                                       .where_eq(&W::wp_path, rel)
                                       .where("staging_of_id IS NULL"));
      // Counted before the insert, so an installation that could not be registered shows up in
      // found but not in registered.
      ++out.found;
      // Must come after the check for an empty version above, which would otherwise let leftover
      // copies through.
      if (found.wp_version.empty()) found.wp_version = "unknown";
      if (found.admin_user.empty()) found.admin_user = "admin";

      if (!known) {
        if (auto st = db::insert(*db_, found); !st) {
          log::warn("wp scan: failed to register", {{"site_id", site.id},
                                                     {"domain", site.domain},
                                                     {"wp_path", rel},
                                                     {"error", st.error()}});
          continue;
        }
        log::info("wp scan: registered WordPress installation", {{"site_id", site.id},
                                                                  {"domain", site.domain},
                                                                  {"wp_path", rel},
                                                                  {"wp_version", found.wp_version}});
        ++out.registered;
        continue;
      }
      // Work under way keeps its row as it is: "active" would lift the
      // guard that stops the site's deletion meanwhile.
      if (known->status == "installing" || known->status == "migrating") {
        log::info("wp scan: installation busy, left as it is",
                  {{"site_id", site.id}, {"wp_path", rel}, {"status", known->status}});
        continue;
      }
      // Version and status are part of each update, so a row left at "error" by a failed migration
      // becomes "active" again once the scan finds it.
      std::vector<db::Set<W>> sets{{&W::wp_version, found.wp_version}, {&W::status, "active"}};
      for (const auto& r : kScanReads) {
        // A failed read never forgets the database a row already knows; a
        // foreign one is forgotten.
        if (r.field == &W::db_name && found.db_name.empty() && !foreign_db) continue;
        // The column and the member come from the same table entry, which is what keeps value and
        // column together.
        sets.push_back({r.column, found.*r.field});
      }
      best_effort("wp scan", db::update<W>(*db_, db::Query<W>().where_key(known->id), sets),
                  "update found installation", {{"id", known->id}});
      log::info("wp scan: updated WordPress installation", {{"site_id", site.id},
                                                             {"domain", site.domain},
                                                             {"wp_path", rel},
                                                             {"wp_version", found.wp_version}});
    }
  }
  return out;
}

}  // namespace zorvik::handlers
