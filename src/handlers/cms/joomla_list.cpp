// The Joomla registry's lists, one installation with its live details,
// the write-back of what a live read finds, and the discovery scan of the
// sites' document roots.


#include "agent/resolver.h"
#include "agent/system_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "handlers/cms/install_list.h"
#include "handlers/cms/joomla_handler.h"
#include "handlers/common/answer.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "log/log.h"

namespace zorvik::handlers {

using J = models::JoomlaInstallation;

namespace {

// Serves the registry's lists and single installations, and keeps the stored rows in step with
// what the servers report. Details read from an agent are counted by countsOf and stored by
// writeRead, both when a client asks for one installation and when the administrators' list starts
// a background job for rows without counts. The scan works from the sites instead: it looks for a
// configuration file in each document root it can reach, then inserts a row or updates the one the
// site already has.
#define ZORVIK_JOOMLA(c) "joomla_installations." #c
// What an item answers and a count refresh needs: not the password or the
// staging copy's server configuration.
#define ZORVIK_JOOMLA_COLUMNS \
  "SELECT " ZORVIK_JOOMLA(id) ", " ZORVIK_JOOMLA(site_id) ", " \
  ZORVIK_JOOMLA(subscription_id) ", " ZORVIK_JOOMLA(customer_id) ", " \
  ZORVIK_JOOMLA(joomla_path) ", " ZORVIK_JOOMLA(joomla_version) ", " \
  ZORVIK_JOOMLA(site_title) ", " ZORVIK_JOOMLA(site_url) ", " ZORVIK_JOOMLA(admin_user) ", " \
  ZORVIK_JOOMLA(admin_email) ", " ZORVIK_JOOMLA(auto_update_core) ", " \
  ZORVIK_JOOMLA(auto_update_extensions) ", " ZORVIK_JOOMLA(extension_count) ", " \
  ZORVIK_JOOMLA(template_count) ", " ZORVIK_JOOMLA(extension_updates) ", " \
  ZORVIK_JOOMLA(status) ", " ZORVIK_JOOMLA(staging_of_id) ", " ZORVIK_JOOMLA(staging_path) ", " \
  ZORVIK_JOOMLA(created_at) ", " ZORVIK_JOOMLA(updated_at)
// The left join keeps an installation in the list and in the count even when its site row is gone.
#define ZORVIK_JOOMLA_LIST_FROM \
  " FROM joomla_installations LEFT JOIN sites ON sites.id = joomla_installations.site_id"
// The page is read in two steps: page_ids picks the ids, then page and page_rows fetch the columns
// for just those rows. The id in tie orders rows with equal sort values, so that they do not
// change places between pages. Customers search by domain and title only, administrators also by
// version.
constexpr InstallListSql kJoomlaList{
    .count = "SELECT count(*)" ZORVIK_JOOMLA_LIST_FROM,
    .counted = ZORVIK_COUNTED_TOTAL("joomla_installations",
                                    "SELECT count(*) FROM joomla_installations"),
    .page_ids = "SELECT joomla_installations.id" ZORVIK_JOOMLA_LIST_FROM,
    .page = ZORVIK_JOOMLA_COLUMNS,
    .page_rows = " page JOIN joomla_installations ON joomla_installations.id = page.id",
    .order = " ORDER BY joomla_installations.",
    .tie = ", joomla_installations.id",
    .of_customer = "joomla_installations.customer_id = $1",
    .of_subscription = "joomla_installations.subscription_id = $1",
    .of_subscriptions = "joomla_installations.subscription_id = ANY($1)",
    .admin_search = "(sites.domain ILIKE $1 OR joomla_installations.joomla_version ILIKE $1 OR "
                    "joomla_installations.site_title ILIKE $1)",
    .customer_search = "(sites.domain ILIKE $1 OR joomla_installations.site_title ILIKE $1)",
    .sort = JoomlaSort};
#undef ZORVIK_JOOMLA_LIST_FROM
#undef ZORVIK_JOOMLA_COLUMNS
#undef ZORVIK_JOOMLA

// Serves as the name find looks for and as the text the scan then seeks in its output, so both
// have to stay the same word.
constexpr std::string_view kConfigFile = "configuration.php";
// Each array holds the words of one script call, which joomlaCliCommand quotes one by one;
// "config:get sitename" as a single element would reach the script as one argument.
constexpr std::string_view kSiteName[] = {"config:get", "sitename"};
constexpr std::string_view kLiveSite[] = {"config:get", "live_site"};

struct Counts {
  int64_t extensions = 0, templates = 0, extension_updates = 0;
};

// Templates are never counted as updates; only the exact word is one.
Counts countsOf(const agent::JoomlaDetails& d) {
  Counts n;
  // A list the agent did not send counts as zero. Three extensions whose update fields are
  // "available", "none" and "Available" give extensions 3 and extension_updates 1.
  if (d.extensions) {
    n.extensions = int64_t(d.extensions->size());
    for (const auto& e : *d.extensions) n.extension_updates += e.update == "available" ? 1 : 0;
  }
  if (d.templates) n.templates = int64_t(d.templates->size());
  return n;
}

// Stores one details read in the row with this id. The caller passes the counts and the time, so
// it can put the same values into its own copy of the row. The core update and the lists
// themselves are not stored.
Result<int64_t> writeRead(db::Executor& db, uint64_t id, const agent::JoomlaDetails& d,
                          const Counts& n, Time now) {
  return db::update_id<J>(db, id,
                          {{&J::joomla_version, d.joomla_version},
                           {&J::site_title, d.site_title},
                           {&J::site_url, d.site_url},
                           {&J::extension_count, n.extensions},
                           {&J::template_count, n.templates},
                           {&J::extension_updates, n.extension_updates},
                           {&J::updated_at, now}});
}

// Only the root's own files: one installation per site.
std::string findCommand(std::string_view linux_username, std::string_view root) {
  // User, root and file name are quoted for the shell one by one, so a space or quote in a path
  // stays part of its argument. With -type f, a directory or symbolic link of that name does not
  // match.
  return "sudo -u " + text::shell_quote(linux_username) + " find " + text::shell_quote(root) +
         " -maxdepth 1 -type f -name " + text::shell_quote(kConfigFile);
}

std::optional<InstallPage<J>> answerPage(http::Context& c, const JoomlaHandler& h,
                                         const InstallListScope& scope) {
  return answerInstallPage<J>(
      c, *h.pool(), kJoomlaList, scope, "joomla: list read failed",
      [&h](const J& row, const models::Site* site, const models::Customer* customer) {
        // List rows are read without the password column, and false keeps the password out of the
        // item as well.
        return h.toJoomlaDTO(row, site, customer, false);
      });
}

// Shared by both scan routes; a customer_id of 0 stands for the administrators' scan. The scan
// runs within the request, so the reply waits until the last site has been visited.
void answerScan(http::Context& c, const JoomlaHandler& h, uint64_t customer_id) {
  auto sites = sitesToScan(c, *h.pool(), customer_id, "joomla scan: reading the sites failed");
  if (!sites) return;
  const joomlaScanResult r = h.scanJoomlaSites(c.call_context(), *sites);
  c.respond(200, r, std::to_string(r.registered) + " neue Joomla-Installationen gefunden");
}

}  // namespace

void JoomlaHandler::AdminList(http::Context& c) {
  auto page = answerPage(c, *this, {});
  // The list has been answered by now; without a page or with an empty one there is nothing to
  // refresh.
  if (!page || page->items.empty()) return;
  // The job outlives this call while refreshUncachedJoomlaCounts takes only a span, so the rows
  // move into a shared vector that the job owns.
  auto rows = std::make_shared<const std::vector<ListedJoomla>>(std::move(page->items));
  // Holding self keeps the handler alive with the pool, resolver and claims the job uses. The job
  // works with the context it is given, not with that of the request.
  StartJob(lifecycle_, "joomla count refresh",
           [self = shared_from_this(), rows](const CallContext& ctx) {
             self->refreshUncachedJoomlaCounts(ctx, *rows);
           });
}

void JoomlaHandler::CustomerList(http::Context& c) {
  auto customer_id = resolveCustomerID(c, *db_, kToolkitNoCustomerRecord);
  if (!customer_id) return;
  // The installations of every subscription that allows the toolkit.
  auto subs = listGate(c, *db_, *customer_id,
                       text::parse_id(c.query("subscription_id")).value_or(0), kJoomlaKind.perm);
  if (!subs) return;
  // Three bounds apply together: the customer, the subscription named in the query, and the
  // subscriptions the gate let through. Unlike the administrators' list, this one starts no count
  // refresh.
  answerPage(c, *this,
             {.customer_id = *customer_id,
              .subscription_query = c.query("subscription_id"),
              .subscriptions = *subs});
}

void JoomlaHandler::handleJoomlaGet(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return;
  // Built before the live read, so the top-level fields show the registry's values from before
  // this request, while live_details carries the new ones.
  joomlaInstallDTO d =
      toJoomlaDTO(in->row, &in->site, in->customer ? &*in->customer : nullptr, false);
  auto live = refreshJoomlaFromAgent(c.call_context(), *in);
  if (live) {
    d.live_details = json::Raw{json::encode(*live)};
  } else {
    // An unreachable agent does not fail the request: the stored row is still answered, with
    // live_details left unset.
    log::warn(customer_id == 0 ? "failed to get live joomla details"
                               : "failed to get live joomla details (customer)",
              {{"id", *id}, {"error", live.error()}});
  }
  c.ok(d);
}

void JoomlaHandler::handleJoomlaRefresh(http::Context& c, uint64_t customer_id) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto in = loadJoomlaInstall(c, *id, customer_id);
  if (!in) return;
  auto live = refreshJoomlaFromAgent(c.call_context(), *in);
  // The client asked for fresh values here, so a failed read is an error answer and not the stored
  // row as in handleJoomlaGet.
  if (!live)
    return answer_error(c, live.error(),
                        {.log = "joomla: refresh from the agent failed",
                         .internal = {502, shown(live.error()), "Agent nicht erreichbar"}},
                        {{"id", *id}});
  // Built after the read, which has already put the new values into in->row, so the top-level
  // fields and live_details agree.
  joomlaInstallDTO d =
      toJoomlaDTO(in->row, &in->site, in->customer ? &*in->customer : nullptr, false);
  d.live_details = json::Raw{json::encode(*live)};
  c.ok(d);
}

// Reads the installation from its server, stores the result and updates the caller's row in place.
// On failure neither the stored row nor the caller's is touched.
Result<joomlaLiveDetails> JoomlaHandler::refreshJoomlaFromAgent(
    const CallContext& ctx, LoadedInstall<J>& in) const {
  auto agent = joomlaAgentForServerIDBackground(in.site.server_id);
  if (!agent) return fail("no agent");
  // A staging copy has a directory of its own, so the root is worked out from the row's staging
  // fields together with the site.
  const std::string root = effectiveDocRoot(in.row.staging_of_id, in.row.staging_path, in.site);
  auto got = agent::JoomlaGetDetails(*agent, ctx, in.site.linux_username, root, in.row.joomla_path);
  if (!got) return fail(got.error().wrap("agent JoomlaGetDetails"));
  // The counts have to be taken before the lists are moved into the result below.
  const Counts n = countsOf(*got);
  const Time now = Time::now();
  // A failed write does not fail the read: the caller still gets the live values, and the row in
  // memory is updated all the same.
  best_effort("joomla live read", writeRead(*db_, in.row.id, *got, n, now),
              "write the read values", {{"id", in.row.id}});
  in.row.joomla_version = got->joomla_version;
  in.row.site_title = got->site_title;
  in.row.site_url = got->site_url;
  in.row.extension_count = n.extensions;
  in.row.template_count = n.templates;
  in.row.extension_updates = n.extension_updates;
  in.row.updated_at = now;
  return joomlaLiveDetails{.joomla_version = got->joomla_version,
                           .site_url = got->site_url,
                           .site_title = got->site_title,
                           .core_update = got->core_update,
                           .extensions = std::move(got->extensions),
                           .templates = std::move(got->templates)};
}

void JoomlaHandler::refreshUncachedJoomlaCounts(const CallContext& ctx,
                                                std::span<const ListedJoomla> page) const {
  // Only rows with neither extensions nor templates counted are read. A row with 0 extensions and
  // 2 templates is passed over; one that is still zero in both after a read qualifies again at the
  // next administrators' list.
  refreshPageRows<J>(
      ctx, resolver_.get(), *db_, *refreshing_, "joomla count refresh", page,
      [](const J& row) { return row.extension_count == 0 && row.template_count == 0; },
      [&](const agent::Client& agent, const ListedJoomla& it, const std::string& root) {
        auto got = agent::JoomlaGetDetails(agent, ctx, it.site->linux_username, root,
                                           it.row.joomla_path);
        // A failed read leaves the row as it was, so its zero counts make it eligible for a later
        // refresh.
        if (!got) return;
        best_effort("joomla count refresh",
                    writeRead(*db_, it.row.id, *got, countsOf(*got), Time::now()),
                    "write the counts", {{"id", it.row.id}});
      });
}

void JoomlaHandler::AdminScanJoomla(http::Context& c) { answerScan(c, *this, 0); }

void JoomlaHandler::CustomerScanJoomla(http::Context& c) {
  auto customer_id = resolveCustomerID(c, *db_, kToolkitNoCustomerRecord);
  if (!customer_id) return;
  answerScan(c, *this, *customer_id);
}

// Visits the sites one after another; a site that cannot be checked is logged and passed over, so
// it does not stop the rest. Of five sites where one has no server, one has no configuration file
// and three hold Joomla, one of them new, the result is scanned 5, found 3, registered 1.
joomlaScanResult JoomlaHandler::scanJoomlaSites(const CallContext& ctx,
                                                std::span<const models::Site> sites) const {
  log::info("joomla scan starting", {{"sites_count", sites.size()}});
  // Counts every site handed in, including those skipped below.
  joomlaScanResult out{.scanned = int64_t(sites.size())};
  for (const auto& site : sites) {
    if (!resolver_ || site.server_id == 0) {
      log::info("joomla scan: skip site (no resolver or serverID=0)",
                {{"site_id", site.id}, {"domain", site.domain}});
      continue;
    }
    auto resolved = serverAgent(*resolver_, site.server_id);
    if (!resolved) {
      log::warn("joomla scan: cannot resolve agent for site",
                {{"site_id", site.id}, {"error", resolved.error()}});
      continue;
    }
    const agent::Client& agent = **resolved;
    const std::string root = absDocRoot(site.linux_username, site.document_root);
    auto listing =
        agent::RunCommandWithOutput(agent, ctx, findCommand(site.linux_username, root));
    // A command that failed and a root without the file both count as no installation; the err
    // attribute below tells them apart in the log.
    const bool exists = listing && listing->out.find(kConfigFile) != std::string::npos;
    log::Attr err("err", listing ? std::string_view{} : std::string_view(listing.error().message()));
    // Without an error the attribute is logged as a JSON null instead of an empty string.
    if (listing) err.json = "null";
    log::info("joomla scan: check site",
              {{"domain", site.domain}, {"docRoot", root}, {"joomlaExists", exists}, err});
    // An installation that vanished keeps its row.
    if (!exists) continue;

    // The version is the one the details read reports; the script's
    // update check prints more than a version.
    std::string version;
    if (auto d = agent::JoomlaGetDetails(agent, ctx, site.linux_username, root, "/"))
      version = std::string(text::trim_space(d->joomla_version));
    // Stands in when the details read fails or reports a blank version. A new row is stored with
    // it, while a known row keeps the version it has.
    if (version.empty()) version = "unknown";
    const std::string title = joomlaCliGet(ctx, agent, site.linux_username, root, kSiteName);
    std::string url = joomlaCliGet(ctx, agent, site.linux_username, root, kLiveSite);
    if (url.empty()) url = "https://" + site.domain;
    // Counted before the registry is touched, so an installation whose insert fails still adds to
    // found but not to registered.
    ++out.found;

    // Staging copies are rows of their own, never the site's installation.
    auto known = db::first(*db_, db::Query<J>()
                                     .where_eq(&J::site_id, site.id)
                                     .where("staging_of_id IS NULL")
                                     .order_by(&J::id));
    // The lookup compares the site and not the path, so a site that already has a row of its own
    // gets no second one. With several, the lowest id is the one updated.
    if (!known) {
      // The path is "/" because find looked only in the root itself. The scan reads no
      // administrator account: "admin" is a fixed value, and neither password nor email is set.
      J row{.site_id = site.id,
            .subscription_id = site.subscription_id,
            .customer_id = site.customer_id,
            .joomla_path = "/",
            .joomla_version = version,
            .site_title = title,
            .site_url = url,
            .admin_user = "admin",
            .status = "active"};
      if (auto st = db::insert(*db_, row); !st) {
        log::warn("joomla scan: failed to register",
                  {{"site_id", site.id}, {"domain", site.domain}, {"error", st.error()}});
        continue;
      }
      log::info("joomla scan: registered new Joomla installation",
                {{"site_id", site.id}, {"domain", site.domain}, {"joomla_version", version}});
      ++out.registered;
      continue;
    }
    // Path, owner and admin fields of a known row stay as they are; the status goes back to
    // "active" because the files were found.
    std::vector<db::Set<J>> sets{
        {&J::site_title, title}, {&J::site_url, url}, {&J::status, "active"}};
    if (version != "unknown") sets.push_back({&J::joomla_version, version});
    best_effort("joomla scan", db::update<J>(*db_, db::Query<J>().where_key(known->id), sets),
                "update found installation", {{"id", known->id}});
    log::info("joomla scan: updated existing Joomla installation",
              {{"site_id", site.id}, {"domain", site.domain}, {"joomla_version", version}});
  }
  return out;
}

}  // namespace zorvik::handlers
