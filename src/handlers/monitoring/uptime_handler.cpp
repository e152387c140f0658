// Uptime monitors and their results: lists, create, update, delete, a
// monitor's last day, a site's checks, the summary of the latest state per
// site and the host names a customer may monitor. A customer's foreign
// monitor or site answers 404 like a missing one.

#include "handlers/monitoring/uptime_handler.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/site_gate.h"
#include "handlers/common/whole_list.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "services/monitoring/uptime.h"
#include "services/net/url_guard.h"
#include "services/notify/webhooks.h"
#include "services/services.h"

namespace zorvik::handlers {

// Serves uptime monitors and their stored check results through methods shared by administrators
// and customers, where a customer id of 0 means no ownership filter. Customer routes first turn
// the login into a customer id with resolveCustomer. Create and update run the input through
// applyMonitorInput; for customers they then match the target's host against the customer's own
// names, which also decides the site the monitor is stored under. The history and summary routes
// turn check rows into entries with entries_of, so their statements must keep its column order.
constexpr json::Field kHistoryFields[] = {{"error", "", json::kOmitEmpty}};
constexpr std::span<const json::Field> zorvik_json_fields(const uptimeHistoryEntry*) {
  return kHistoryFields;
}

namespace {

using models::Site;
using models::UptimeCheck;
using models::UptimeMonitor;

constexpr Answer kInvalidID{400, "invalid id", "Ungültige ID"};
constexpr Answer kNotAuthenticated{401, "not authenticated", "Nicht authentifiziert"};
constexpr Answer kNoCustomer{404, "customer not found", "Kein Kundenprofil"};
constexpr Answer kSiteNotFound{404, "site not found", "Website nicht gefunden"};
constexpr Answer kMonitorNotFound{404, "not found", "Monitor nicht gefunden"};
constexpr Answer kNotOwnHost{400, "target must be one of your own domains",
                             "Ziel muss eine eigene Domain, Subdomain oder Alias sein"};
constexpr Answer kDBError{500, "db error", "Datenbankfehler"};
constexpr std::string_view kBadRequest = "Ungültige Anfrage";

// The columns stand in the order entries_of reads them. A null error becomes an empty text, which
// the JSON then leaves out. The checks of all the site's monitors come mixed, newest first, and
// beyond 300 the oldest are dropped.
constexpr db::Sql kSiteChecks =
    "SELECT is_up, status_code, response_ms, COALESCE(error, ''), checked_at FROM uptime_checks "
    "WHERE site_id = $1 AND checked_at > $2 ORDER BY checked_at DESC LIMIT 300";
// The same columns for a single monitor. With one check stored every 60 seconds a day holds 1440
// rows, so the cap of 300 reaches back about five hours.
constexpr db::Sql kMonitorChecks =
    "SELECT is_up, status_code, response_ms, COALESCE(error, ''), checked_at FROM uptime_checks "
    "WHERE monitor_id = $1 AND checked_at > $2 ORDER BY checked_at DESC LIMIT 300";
constexpr db::Sql kActiveSites = "SELECT id FROM sites WHERE active = true ORDER BY id";
constexpr db::Sql kActiveSitesOf =
    "SELECT id FROM sites WHERE active = true AND customer_id = $1 ORDER BY id";
// DISTINCT ON keeps the first row of each site, which the descending checked_at makes the newest.
// The join drops sites without an enabled monitor. The site id comes first and the interval last,
// so the entry columns start at 1.
constexpr db::Sql kLatestPerSite =
    "SELECT DISTINCT ON (c.site_id) c.site_id, c.is_up, c.status_code, c.response_ms, "
    "COALESCE(c.error, ''), c.checked_at, m.interval_sec FROM uptime_checks c "
    "JOIN uptime_monitors m ON m.site_id = c.site_id AND m.enabled = true "
    "WHERE c.site_id = ANY($1) ORDER BY c.site_id, c.checked_at DESC";
constexpr db::Sql kSiteHosts = "SELECT id, domain FROM sites WHERE customer_id = $1 ORDER BY id";
// A domain without a site, null or 0, is left out: a monitor for its host would have no site to be
// stored under.
constexpr db::Sql kDomainHosts =
    "SELECT site_id, name, is_alias FROM domains "
    "WHERE customer_id = $1 AND site_id IS NOT NULL AND site_id <> 0 ORDER BY id";
constexpr db::Sql kSubdomainHosts =
    "SELECT site_id, full_name FROM subdomains WHERE customer_id = $1 AND site_id <> 0 ORDER BY id";

constexpr auto kDay = std::chrono::hours(24);
// The columns' widths: a longer text is the caller's fault, not the database's.
constexpr size_t kMaxMonitorName = 255;
// Applies to the target and to the webhook URL alike.
constexpr size_t kMaxMonitorURL = 512;
constexpr size_t kMaxMonitorKeyword = 256;

Time before_now(const services::Services& s, std::chrono::seconds d) {
  return s.clock.now() + std::chrono::duration_cast<Time::Micros>(-d);
}

// Reads five neighbouring columns starting at first. The history statements start at 0; the
// summary passes 1 because its column 0 is the site id. Entry i belongs to row i, which
// getUptimeSummary relies on.
std::vector<uptimeHistoryEntry> entries_of(const db::Rows& rows, int first = 0) {
  std::vector<uptimeHistoryEntry> out;
  out.reserve(size_t(rows.size()));
  for (int i = 0; i < rows.size(); ++i)
    out.push_back({.is_up = rows.get<bool>(i, first),
                   .status_code = rows.get<int64_t>(i, first + 1),
                   .response_ms = rows.get<int64_t>(i, first + 2),
                   .error = rows.get<std::string>(i, first + 3),
                   .checked_at = rows.get<Time>(i, first + 4)});
  return out;
}

// Names compare in lower case and without a final dot.
std::string host_key(std::string_view host) {
  // Trimming comes before the dot test, so " Example.COM. " becomes "example.com". A lone "."
  // becomes empty, which both callers turn away.
  std::string h = text::to_lower_ascii(text::trim_space(host));
  if (h.ends_with('.')) h.pop_back();
  return h;
}

// Writes the 400 itself, so a caller just returns when it gets nothing.
std::optional<uint64_t> path_id(http::Context& c) {
  auto id = unsignedID(c.param("id"));
  if (!id) answer(c, kInvalidID);
  return id;
}

// The columns insert would otherwise give their defaults for a zero value.
const db::InsertOptions<UptimeMonitor> kAsGiven{
    .as_given = {&UptimeMonitor::enabled, &UptimeMonitor::notify_email,
                 &UptimeMonitor::notify_webhook, &UptimeMonitor::customer_managed}};

}  // namespace

// --- rules -------------------------------------------------------------------------

std::optional<std::string> applyMonitorInput(UptimeMonitor& m, const std::string& default_text,
                                             const monitorInput& in,
                                             const std::function<Status(std::string_view)>& check_url) {
  // Serves create and update alike: m holds fresh values or the stored row, an empty name or
  // target keeps what is there, and the site's domain fills what is still empty. The result is the
  // text of the first broken rule, or nothing when the input is accepted. By then m may be partly
  // changed, so a caller must not store it after a refusal.
  if (!in.name.empty()) m.name = in.name;
  if (m.name.empty()) m.name = default_text;
  if (text::count_chars(m.name) > kMaxMonitorName) return "name too long (at most 255 characters)";

  // A type left empty keeps the stored one; https is for a monitor that has none yet.
  if (in.type.empty()) {
    if (m.type.empty()) m.type = "https";
  } else if (in.type == "tcp" || in.type == "http" || in.type == "https") {
    m.type = in.type;
  } else {
    return "invalid type";
  }

  if (!in.target.empty()) m.target = services::MonitorTargetStored(in.target);
  if (m.target.empty()) m.target = default_text;
  if (m.target.empty()) return "target required";
  // Measured after MonitorTargetStored, because the stored form is what has to fit the column.
  if (text::count_chars(m.target) > kMaxMonitorURL) return "target too long (at most 512 characters)";

  // Unlike the name and target, the port is taken as given: a 0 in an update replaces the stored
  // port.
  m.port = in.port;
  // A tcp monitor may carry its port in the target instead, as in "example.com:25".
  if (m.type == "tcp" && m.port == 0 && !services::SplitHostPort(m.target))
    return "tcp monitor needs a port";

  // Zero means not given and keeps the stored interval, or 300 where none is set. Other values are
  // clamped rather than refused: 10 becomes 60 and 7200 becomes 3600.
  if (in.interval_sec != 0) m.interval_sec = std::clamp<int64_t>(in.interval_sec, 60, 3600);
  if (m.interval_sec == 0) m.interval_sec = 300;

  if (text::count_chars(in.keyword) > kMaxMonitorKeyword)
    return "keyword too long (at most 256 characters)";
  // An empty keyword is stored too, which is how an update clears it.
  m.keyword = in.keyword;

  // The same scheme as the interval: 0 keeps the stored value, 15 becomes 10, and fresh applies
  // where the monitor still holds 0.
  const auto threshold = [](int64_t given, int64_t& into, int64_t fresh) {
    if (given != 0) into = std::clamp<int64_t>(given, 1, 10);
    if (into == 0) into = fresh;
  };
  threshold(in.fail_threshold, m.fail_threshold, 3);
  threshold(in.recover_threshold, m.recover_threshold, 2);

  // These are optional so that an explicit false differs from a field left out, which keeps the
  // present value.
  if (in.enabled) m.enabled = *in.enabled;
  if (in.notify_email) m.notify_email = *in.notify_email;
  if (in.notify_webhook) m.notify_webhook = *in.notify_webhook;

  if (text::count_chars(in.webhook_url) > kMaxMonitorURL)
    return "webhook_url too long (at most 512 characters)";
  // An empty URL skips the check and is stored below, so it removes the webhook.
  if (!in.webhook_url.empty())
    if (auto st = check_url(in.webhook_url); !st) return st.error().message();
  m.webhook_url = in.webhook_url;
  return std::nullopt;
}

// Gathers the customer's names from sites, then domains, then subdomains. The first source to give
// a name settles its site and kind, so a name in both sites and domains appears once, with the
// site row's id. A failed read fails the whole list, since a partial one would make the customer's
// own hosts look foreign.
Result<std::vector<hostOption>> customerHostnames(db::Executor& db, uint64_t customer_id) {
  std::vector<hostOption> out;
  std::set<std::string> seen;
  const auto add = [&](uint64_t site_id, std::string_view host, std::string kind) {
    std::string h = host_key(host);
    // The set keeps its own copy of the name, so h can still be moved into the list below.
    if (h.empty() || !seen.insert(h).second) return;
    out.push_back({.site_id = site_id, .host = std::move(h), .kind = std::move(kind)});
  };
  auto sites = db.exec(kSiteHosts, {customer_id});
  if (!sites) return fail(sites.error().wrap("load site host names"));
  for (int i = 0; i < sites->size(); ++i)
    add(sites->get<uint64_t>(i, 0), sites->get<std::string>(i, 1), "domain");
  auto domains = db.exec(kDomainHosts, {customer_id});
  if (!domains) return fail(domains.error().wrap("load domain host names"));
  for (int i = 0; i < domains->size(); ++i)
    add(domains->get<uint64_t>(i, 0), domains->get<std::string>(i, 1),
        domains->get<bool>(i, 2) ? "alias" : "domain");
  auto subdomains = db.exec(kSubdomainHosts, {customer_id});
  if (!subdomains) return fail(subdomains.error().wrap("load subdomain host names"));
  for (int i = 0; i < subdomains->size(); ++i)
    add(subdomains->get<uint64_t>(i, 0), subdomains->get<std::string>(i, 1), "subdomain");
  return out;
}

// Compares whole names: "shop.example.com" does not match an entry "example.com" and must be
// listed itself. The site id returned is the one a customer's monitor gets stored under.
std::optional<uint64_t> resolveCustomerHost(const std::vector<hostOption>& hosts,
                                            std::string_view host) {
  const std::string want = host_key(host);
  if (want.empty()) return std::nullopt;
  for (const auto& h : hosts)
    if (h.host == want) return h.site_id;
  return std::nullopt;
}

// --- the handler --------------------------------------------------------------------

UptimeHandler::UptimeHandler(std::shared_ptr<const services::Services> s)
    : svc_(std::move(s)), db_(svc_->db) {}

Status UptimeHandler::checkWebhookURL(std::string_view url) const {
  // Without a webhook service the URL is still validated, against a default guard.
  static const services::URLGuard kNone;
  return services::ValidateExternalURL(url, svc_->webhooks ? svc_->webhooks->guard() : kNone);
}

// Answers 401 or 404 itself when there is no customer. The caller must then stop and not carry on
// with 0, which the shared methods take as no ownership filter.
std::optional<uint64_t> UptimeHandler::resolveCustomer(http::Context& c) {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kNotAuthenticated);
    return std::nullopt;
  }
  auto cust = customerRowOfUser(*db_, me->user_id);
  if (!cust) {
    // A login without a customer profile is an ordinary case and is not logged. Other failures are
    // logged but get the same 404.
    if (cust.error().kind() != ErrorKind::kNotFound)
      log::error("uptime: failed to load customer", {{"error", cust.error()}});
    answer(c, kNoCustomer);
    return std::nullopt;
  }
  return cust->id;
}

std::optional<UptimeMonitor> UptimeHandler::fetchMonitor(http::Context& c, uint64_t customer_id) {
  auto id = path_id(c);
  if (!id) return std::nullopt;
  db::Query<UptimeMonitor> q;
  q.where_eq(&UptimeMonitor::id, *id);
  // Ownership is part of the query, so a foreign monitor simply yields no row. Update, delete and
  // history all load through here and depend on it.
  if (customer_id != 0) q.where_eq(&UptimeMonitor::customer_id, customer_id);
  return found(c, db::first(*db_, q),
               {.log = "uptime: failed to load monitor", .not_found = kMonitorNotFound});
}

void UptimeHandler::AdminListMonitors(http::Context& c) { listMonitors(c, 0); }

void UptimeHandler::CustomerListMonitors(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  listMonitors(c, *me);
}

void UptimeHandler::listMonitors(http::Context& c, uint64_t customer_id) {
  db::Query<UptimeMonitor> q;
  if (customer_id != 0) q.where_eq(&UptimeMonitor::customer_id, customer_id);
  // Every monitor, newest first: written as read, whatever their number.
  q.order_by(&UptimeMonitor::id, true);
  db::WithContext db(*db_, c.call_context());
  answerWholeList(c, db, q, {.log = "uptime: failed to list monitors", .internal = kDBError});
}

void UptimeHandler::insertMonitor(http::Context& c, UptimeMonitor& m) {
  // kAsGiven matters for a monitor created with enabled set to false: the false itself is stored,
  // not the column's default.
  if (!done(c, db::insert(*db_, m, kAsGiven),
            {.log = "uptime: failed to create monitor",
             .internal = {500, "db error", "Monitor konnte nicht erstellt werden"}}))
    return;
  c.respond(200, m, "Monitor erstellt");
}

void UptimeHandler::AdminCreateMonitor(http::Context& c) {
  monitorInput in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  auto site = found(c, db::find<Site>(*db_, in.site_id),
                    {.log = "uptime: failed to load site", .not_found = kSiteNotFound});
  if (!site) return;
  // The customer id comes from the site, so the monitor also shows in that customer's list. No
  // host check follows: an administrator's target need not be among the customer's names.
  UptimeMonitor m{.site_id = site->id,
                  .customer_id = site->customer_id,
                  .enabled = true,
                  .notify_email = true};
  if (auto bad = applyMonitorInput(m, site->domain, in,
                                   [this](std::string_view u) { return checkWebhookURL(u); }))
    return answer(c, {400, *bad, *bad});
  insertMonitor(c, m);
}

// Each step answers its own refusal and returns: site ownership, the subscription's permission,
// the input rules, the target's host and, where it differs, the other site's permission. The
// insert comes last, so a refusal stores nothing.
void UptimeHandler::CustomerCreateMonitor(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  monitorInput in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  auto site = found(c,
                    db::first(*db_, db::Query<Site>()
                                        .where_eq(&Site::id, in.site_id)
                                        .where_eq(&Site::customer_id, *me)),
                    {.log = "uptime: failed to load site", .not_found = kSiteNotFound});
  if (!site) return;
  // The site's own subscription decides, not the customer's first one.
  if (!objectGate(c, *db_, *me, site->subscription_id, "perm_uptime_monitor", "uptime")) return;
  UptimeMonitor m{.site_id = site->id,
                  .customer_id = *me,
                  .enabled = true,
                  .notify_email = true,
                  .customer_managed = true};
  if (auto bad = applyMonitorInput(m, site->domain, in,
                                   [this](std::string_view u) { return checkWebhookURL(u); }))
    return answer(c, {400, *bad, *bad});
  // Has to follow applyMonitorInput, which fills an empty target with the site's domain; before
  // that there may be no host to look up.
  auto hosts = found(c, customerHostnames(*db_, *me), {.log = "uptime: failed to load host names"},
                     {{"customer_id", *me}});
  if (!hosts) return;
  auto own = resolveCustomerHost(*hosts, services::ExtractMonitorHost(m.target, m.type));
  if (!own) return answer(c, kNotOwnHost);
  // The monitor belongs to the site of the host it probes: that site's
  // subscription must allow it too.
  if (*own != site->id &&
      !siteGate(c, *db_, *me, *own, "perm_uptime_monitor", "uptime"))
    return;
  // The host wins over the site_id in the request: if that names site 7 but the target is a host
  // of site 9, the monitor is stored under 9.
  m.site_id = *own;
  insertMonitor(c, m);
}

void UptimeHandler::CustomerUpdateMonitor(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  updateMonitor(c, *me);
}

// Lays the input over the stored row, then writes it back. A customer id of 0 is the
// administrator's change and skips the host and permission checks.
void UptimeHandler::updateMonitor(http::Context& c, uint64_t customer_id) {
  auto m = fetchMonitor(c, customer_id);
  if (!m) return;
  monitorInput in;
  if (!bindInto(c, in, {.message = kBadRequest})) return;
  // The name and target left out are the site's domain: unread, they
  // would be stored empty.
  std::string default_text;
  auto site = db::find<Site>(*db_, m->site_id);
  // A site that no longer exists is no error here: default_text stays empty, and a monitor with a
  // name and target of its own can still be changed.
  if (!site && !db::is_not_found(site.error()))
    return answer_error(c, site.error(), {.log = "uptime: failed to read the monitor's site"},
                        {{"monitor_id", m->id}});
  if (site) default_text = site->domain;
  if (auto bad = applyMonitorInput(*m, default_text, in,
                                   [this](std::string_view u) { return checkWebhookURL(u); }))
    return answer(c, {400, *bad, *bad});
  if (customer_id != 0) {
    // Runs even when the request leaves the target out, so a stored target whose host has since
    // left the customer's names is refused as well.
    auto hosts = found(c, customerHostnames(*db_, customer_id),
                       {.log = "uptime: failed to load host names"}, {{"customer_id", customer_id}});
    if (!hosts) return;
    auto own = resolveCustomerHost(*hosts, services::ExtractMonitorHost(m->target, m->type));
    if (!own) return answer(c, kNotOwnHost);
    // A move to another site needs that site's subscription to allow it,
    // as a create there would.
    if (*own != m->site_id &&
        !siteGate(c, *db_, customer_id, *own, "perm_uptime_monitor", "uptime"))
      return;
    m->site_id = *own;
  }
  // The administrator's change takes the monitor out of the guard.
  m->customer_managed = customer_id != 0;
  if (!done(c, db::save(*db_, *m),
            {.log = "uptime: failed to save monitor",
             .internal = {500, "db error", "Monitor konnte nicht gespeichert werden"}}))
    return;
  c.respond(200, *m, "Monitor gespeichert");
}

void UptimeHandler::CustomerDeleteMonitor(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  deleteMonitor(c, *me);
}

void UptimeHandler::deleteMonitor(http::Context& c, uint64_t customer_id) {
  auto m = fetchMonitor(c, customer_id);
  if (!m) return;
  // The monitor goes before its checks: if this fails, the history is still complete, while a
  // failure afterwards does not change the answer.
  auto removed = db::remove_id<UptimeMonitor>(*db_, m->id);
  // done is given a plain Status, so the result is reduced to success or its error.
  if (!done(c, removed ? Status{} : Status(fail(removed.error())),
            {.log = "uptime: failed to delete monitor",
             .internal = {500, "db error", "Monitor konnte nicht gelöscht werden"}}))
    return;
  // Orphans left by a failure here go with the worker's pruning.
  best_effort(c,
              db::remove(*db_, db::Query<UptimeCheck>().where_eq(&UptimeCheck::monitor_id, m->id)),
              "delete the monitor's checks", {{"monitor_id", m->id}});
  c.respond(200, nullptr, "Monitor gelöscht");
}

void UptimeHandler::CustomerGetMonitorHistory(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  getMonitorHistory(c, *me);
}

struct monitorHistory {
  UptimeMonitor monitor;
  std::vector<uptimeHistoryEntry> history;
  // The value answered when there are no checks; checks at 0 tells that case from a monitor that
  // was up throughout.
  double uptime_pct = 100;
  int64_t checks = 0;
};
BOOST_DESCRIBE_STRUCT(monitorHistory, (), (monitor, history, uptime_pct, checks))

void UptimeHandler::getMonitorHistory(http::Context& c, uint64_t customer_id) {
  auto m = fetchMonitor(c, customer_id);
  if (!m) return;
  monitorHistory out{.monitor = *m};
  // The history is an extra to the monitor: a failed read leaves it empty and the request still
  // succeeds.
  if (auto rows = db_->exec(kMonitorChecks, {m->id, before_now(*svc_, kDay)}))
    out.history = entries_of(*rows);
  else
    best_effort(c, rows, "load the monitor's checks", {{"monitor_id", m->id}});
  out.checks = int64_t(out.history.size());
  // Guards the division. With 4 checks of which 3 were up the result is 75; the base is the rows
  // read, at most 300.
  if (out.checks > 0) {
    const auto up = std::ranges::count_if(out.history, [](const auto& e) { return e.is_up; });
    out.uptime_pct = 100.0 * double(up) / double(out.checks);
  }
  c.ok(out);
}

void UptimeHandler::CustomerGetUptimeSummary(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  getUptimeSummary(c, *me);
}

// Answers a map from site id, as text, to the latest entry. A site without a recent check is
// missing from it rather than shown as down, so readers must handle absent ids.
void UptimeHandler::getUptimeSummary(http::Context& c, uint64_t customer_id) {
  auto ids = customer_id == 0 ? db_->exec(kActiveSites) : db_->exec(kActiveSitesOf, {customer_id});
  if (!ids)
    return answer_error(c, ids.error(),
                        {.log = "uptime summary: failed to load site IDs", .internal = kDBError});
  std::map<std::string, uptimeHistoryEntry> out;
  // Without active sites the answer is an empty map, and the second statement is not run.
  if (ids->empty()) return c.ok(out);
  std::vector<int64_t> site_ids;
  for (int i = 0; i < ids->size(); ++i) site_ids.push_back(ids->get<int64_t>(i, 0));
  auto rows = db_->exec(kLatestPerSite, {site_ids});
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "uptime summary: failed to query", .internal = kDBError});
  // Taken once, so that all sites are measured against the same moment.
  const Time now = svc_->clock.now();
  const auto entries = entries_of(*rows, 1);
  for (int i = 0; i < rows->size(); ++i) {
    // A check counts as current for three intervals, but for at least 900 seconds. An interval of
    // 60 gives 180, raised to 900; one of 600 gives 1800.
    const int64_t window = std::max<int64_t>(3 * rows->get<int64_t>(i, 6), 900);
    if (now - entries[size_t(i)].checked_at > std::chrono::seconds(window)) continue;
    out[std::to_string(rows->get<uint64_t>(i, 0))] = entries[size_t(i)];
  }
  c.ok(out);
}

struct siteUptime {
  std::string domain;
  // Unset when the site has no check in the last 24 hours.
  std::optional<uptimeHistoryEntry> current;
  std::vector<uptimeHistoryEntry> history;
};
BOOST_DESCRIBE_STRUCT(siteUptime, (), (domain, current, history))

void UptimeHandler::AdminGetSiteUptime(http::Context& c) {
  auto id = path_id(c);
  if (!id) return;
  getSiteUptime(c, *id, 0);
}

void UptimeHandler::CustomerGetSiteUptime(http::Context& c) {
  // The id is parsed before the login is resolved, so a malformed id gets its 400 without a
  // customer lookup.
  auto id = path_id(c);
  if (!id) return;
  auto me = resolveCustomer(c);
  if (!me) return;
  getSiteUptime(c, *id, *me);
}

// Looks the site up by id and owner without asking whether it is active, so an inactive site still
// shows its checks, unlike in the summary.
void UptimeHandler::getSiteUptime(http::Context& c, uint64_t site_id, uint64_t customer_id) {
  db::Query<Site> q;
  q.where_eq(&Site::id, site_id);
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, q),
                    {.log = "uptime: failed to load site", .not_found = kSiteNotFound});
  if (!site) return;
  auto rows = db_->exec(kSiteChecks, {site->id, before_now(*svc_, kDay)});
  // The checks are the substance of this answer, so a failed read fails the request, where
  // getMonitorHistory would carry on.
  if (!rows)
    return answer_error(c, rows.error(),
                        {.log = "uptime: failed to load checks", .internal = kDBError},
                        {{"site_id", site->id}});
  siteUptime out{.domain = site->domain, .history = entries_of(*rows)};
  // The statement orders newest first, so the front entry is the latest state.
  if (!out.history.empty()) out.current = out.history.front();
  c.ok(out);
}

// Gives the very list that create and update match a target against, in its normalised form: lower
// case, no final dot, each name once.
void UptimeHandler::CustomerListHostnames(http::Context& c) {
  auto me = resolveCustomer(c);
  if (!me) return;
  auto hosts = found(c, customerHostnames(*db_, *me), {.log = "uptime: failed to load host names"},
                     {{"customer_id", *me}});
  if (hosts) c.ok(*hosts);
}

}  // namespace zorvik::handlers
