/*
 * Answers the site lists, the single-site reads and the screenshot, and holds the setup and
 * lookups the site handler's other methods build on. The list routes differ in their filters and
 * then share one path: count the matches, fetch a page, turn rows into items, and for
 * administrators and resellers add names and web servers in a second read. Scope comes from the
 * query itself, by customer or reseller, except for the screenshot, which checks the owner after
 * loading the site. Lookups that fail have already written the answer, so callers just return. The
 * constructor copies the shared services and builds the container hub, which set_containers can
 * replace later.
 */
#include "handlers/sites/site_handler.h"

#include <charconv>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/resolver.h"
#include "agent/site_endpoints.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_order.h"
#include "handlers/common/pagination.h"
#include "handlers/common/outbound.h"
#include "handlers/common/tables.h"
#include "handlers/sites/container_hub.h"
#include "handlers/sites/site_containers.h"
#include "handlers/sites/site_tools.h"
#include "http/context.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/hosting.h"
#include "models/servers.h"

namespace zorvik::handlers {

namespace {

using models::Site;

constexpr Answer kSiteNotFound{404, "site not found", "Site nicht gefunden"};
constexpr Answer kThumbNotFound{404, "not found", ""};
constexpr Answer kNoAgent{502, "agent not available", ""};
constexpr Answer kBadSubscriptionFilter{400, "invalid subscription_id", "Ungültige Anfrage"};

// Shared by the reads that go through fetchSiteWithCustomer, so a missing site and one outside the
// customer's scope get the same 404.
constexpr OnError kSiteLookup{.log = "failed to fetch site", .not_found = kSiteNotFound};

// Names and web server of the page's sites in one statement: a site without
// a customer row gets " ", one on a server without a web server "nginx".
constexpr db::Sql kPageExtras =
    "SELECT s.id, COALESCE(c.first_name, '') || ' ' || COALESCE(c.last_name, ''), "
    "COALESCE(NULLIF(sv.webserver, ''), 'nginx') FROM sites s "
    "LEFT JOIN customers c ON c.id = s.customer_id LEFT JOIN servers sv ON sv.id = s.server_id "
    "WHERE s.id = ANY($1)";
// A subselect and not a join, so that the query stays on sites alone: bare column names remain
// unambiguous, and the same query can be both counted and paged.
constexpr db::Sql kOfReseller = "customer_id IN (SELECT id FROM customers WHERE reseller_id = $1)";
// All four comparisons use the same $1, so one bound pattern is enough.
constexpr db::Sql kJoinedSearch =
    "(domain ILIKE $1 OR customer_id IN (SELECT id FROM customers WHERE first_name ILIKE $1 "
    "OR last_name ILIKE $1 OR email ILIKE $1))";
constexpr db::Sql kDomainSearch = "domain ILIKE $1";
constexpr db::Sql kAllTotal = ZORVIK_COUNTED_TOTAL("sites", "SELECT count(*) FROM sites");

struct ListView {
  std::string_view count_log;
  std::string_view fetch_log;
  // Turns on the second read in answerSiteList, and with it the blanking of subscription and
  // preview key.
  bool joined = true;                          // names and web server from the joined rows
  // Borrowed: the record must live until answerSiteList returns. It stays null for the joined
  // lists, whose names come from the second read.
  const models::Customer* customer = nullptr;  // the customer list's one record
  // May be true just when the query has no condition, because the total then comes from kAllTotal
  // and ignores the query.
  bool every_site = false;                     // no filter: the total is counted
};

// The list's page: count, fetch, and for the joined lists one more read for
// the names and web servers of the page.
void answerSiteList(http::Context& c, db::Executor& db, db::Query<Site> q,
                    const PaginationParams& p, const ListView& view) {
  // Counted before columns, order and limit are put on the query, so the total covers all matches:
  // with 95 matches and 25 per page it is 95, not 25.
  auto total = view.every_site ? countedTotal(db, kAllTotal) : db::count(db, q);
  if (!total) return answer_error(c, total.error(), {.log = view.count_log});
  // The columns toSiteListItem reads, about half of a site row.
  q.only({&Site::id, &Site::customer_id, &Site::subscription_id, &Site::server_id,
          &Site::linux_username, &Site::domain, &Site::document_root, &Site::php_version,
          &Site::php_handler, &Site::php_workers, &Site::ssh_enabled,
          &Site::redirect_http_to_https, &Site::nginx_directives, &Site::preview_hash,
          &Site::app_type, &Site::app_port, &Site::app_command, &Site::app_env,
          &Site::app_runtime_version, &Site::perf_opcache_enabled, &Site::perf_opcache_memory,
          &Site::perf_gzip_enabled, &Site::perf_gzip_level, &Site::perf_browser_cache_ttl,
          &Site::perf_xml_rpc_blocked, &Site::perf_client_max_body_size,
          &Site::perf_fast_cgi_cache, &Site::perf_http3_enabled, &Site::active,
          &Site::created_at, &Site::updated_at});
  // Paging needs the same order on each request: if rows with equal sort values were left untied,
  // PostgreSQL could put a site on two pages or on none.
  orderWithTie(q, SiteSort.BareColumn(p.Sort), p.Order == "desc")
      .limit(p.PerPage)
      .offset(p.Offset());
  auto sites = db::list(db, q);
  if (!sites) return answer_error(c, sites.error(), {.log = view.fetch_log});

  std::vector<siteListItem> items;
  items.reserve(sites->size());
  for (const auto& s : *sites) items.push_back(toSiteListItem(s, view.customer));
  // An empty page needs no second read, and the customer list already has its one name.
  if (view.joined && !sites->empty()) {
    std::vector<int64_t> ids;
    for (const auto& s : *sites) ids.push_back(static_cast<int64_t>(s.id));
    auto extras = db.exec(kPageExtras, {ids});
    if (!extras) return answer_error(c, extras.error(), {.log = view.fetch_log});
    // The second statement has no ORDER BY, so its rows can come in another order than the page.
    // The map leads from a site id to its row number.
    std::unordered_map<uint64_t, int> row_of;
    for (int i = 0; i < extras->size(); ++i) row_of[extras->get<uint64_t>(i, 0)] = i;
    for (auto& item : items) {
      // The joined lists show neither subscription nor preview key.
      item.subscription_id = 0;
      item.preview_hash.clear();
      // Defaults for a site with no row in the second read, for example one deleted between the
      // two statements. They equal what the statement itself gives for a missing customer and a
      // missing web server.
      item.customer_name = " ";
      item.webserver = "nginx";
      if (auto it = row_of.find(item.id); it != row_of.end()) {
        item.customer_name = extras->get<std::string>(it->second, 1);
        item.webserver = extras->get<std::string>(it->second, 2);
      }
    }
  }
  c.ok(NewPaginatedResponse(items, *total, p));
}

// Matches anywhere in the value: "shop" becomes "%shop%". Callers pass it as a bound parameter,
// not as part of the SQL text.
std::string searchPattern(const PaginationParams& p) { return "%" + p.Search + "%"; }

}  // namespace

// A null customer gives an empty name, while an empty customer record gives a single blank. The
// web server is set to "nginx" without a lookup; callers that know better overwrite it afterwards.
siteListItem toSiteListItem(const Site& s, const models::Customer* customer) {
  return {.id = s.id,
          .customer_id = s.customer_id,
          .subscription_id = s.subscription_id,
          .customer_name = customer ? customer->first_name + " " + customer->last_name : "",
          .server_id = s.server_id,
          .linux_username = s.linux_username,
          .domain = s.domain,
          .document_root = s.document_root,
          .php_version = s.php_version,
          .php_handler = s.php_handler,
          .php_workers = s.php_workers,
          .ssh_enabled = s.ssh_enabled,
          .redirect_http_to_https = s.redirect_http_to_https,
          .nginx_directives = s.nginx_directives,
          .webserver = "nginx",
          .preview_hash = s.preview_hash,
          .app_type = s.app_type,
          .app_port = s.app_port,
          .app_command = s.app_command,
          .app_env = s.app_env,
          .app_runtime_version = s.app_runtime_version,
          .perf_opcache_enabled = s.perf_opcache_enabled,
          .perf_opcache_memory = s.perf_opcache_memory,
          .perf_gzip_enabled = s.perf_gzip_enabled,
          .perf_gzip_level = s.perf_gzip_level,
          .perf_browser_cache_ttl = s.perf_browser_cache_ttl,
          .perf_xmlrpc_blocked = s.perf_xml_rpc_blocked,
          .perf_client_max_body_size = s.perf_client_max_body_size,
          .perf_fastcgi_cache = s.perf_fast_cgi_cache,
          .perf_http3_enabled = s.perf_http3_enabled,
          .active = s.active,
          .created_at = s.created_at,
          .updated_at = s.updated_at};
}

// The other members are read through hold_, and C++ initialises members in the order of their
// declaration, so hold_ has to stay declared before them.
SiteHandler::SiteHandler(std::shared_ptr<const services::Services> s)
    : hold_(std::move(s)),
      db_(hold_->db),
      resolver_(hold_->resolver),
      events_(hold_->events),
      extensions_(hold_->extensions),
      locks_(hold_->locks),
      lifecycle_(hold_->lifecycle),
      clock_(hold_->clock),
      default_registry_(services::kDefaultContainerRegistry),
      deploy_states_(std::make_shared<ContainerDeployStates>()) {
  // The registry is passed by value, so set_containers works on its own copy even though the
  // argument is the member it assigns to.
  set_containers({}, default_registry_, {.base_url = std::string(kContainerHubURL)});
}

void SiteHandler::set_containers(crypto::Key key, std::string default_registry,
                                 services::OutboundEndpoint hub_index) {
  // The parameters are moved into the members first, and the hub then reads default_registry_.
  // Reading the parameter at that point would give a moved-from string.
  enc_key_ = std::move(key);
  default_registry_ = std::move(default_registry);
  // Builds a new hub and does not change the old one. The clock is captured as a copy, so the
  // hub's callback holds no pointer to this handler.
  hub_ = std::make_shared<ContainerHub>(ContainerHubOptions{
      .index = std::move(hub_index),
      .registry = default_registry_,
      .clock = [clock = clock_] { return clock.steady_now(); }});
}

// --- shared lookups ----------------------------------------------------------

std::shared_ptr<agent::Client> SiteHandler::agentForServerID(http::Context& c,
                                                             uint64_t server_id) const {
  return agentForServer(c, resolver_.get(), server_id);
}

std::optional<std::pair<Site, models::Customer>> SiteHandler::fetchSiteWithCustomer(
    http::Context& c, uint64_t site_id, uint64_t customer_id) const {
  // A customer_id of 0 means no owner filter, as in the administrator's read.
  auto q = db::Query<Site>().where_key(site_id);
  if (customer_id != 0) q.where_eq(&Site::customer_id, customer_id);
  auto site = found(c, db::first(*db_, q), kSiteLookup, {{"site_id", site_id}});
  if (!site) return std::nullopt;
  // A missing customer or a failed read does not fail the request: the site is returned with an
  // empty customer record.
  auto cust = db::find<models::Customer>(*db_, site->customer_id);
  return std::pair{std::move(*site), cust ? std::move(*cust) : models::Customer{}};
}

std::string SiteHandler::resolveWebserverForSite(const Site& s) const {
  constexpr db::Sql kSubscriptionWebserver =
      "SELECT sv.webserver FROM subscriptions sub JOIN servers sv ON sv.id = sub.server_id "
      "WHERE sub.id = $1";
  // Goes by the server of the subscription, not by the site's own server_id. No subscription, a
  // failed query, no row and an empty name all end at "nginx".
  if (s.subscription_id != 0) {
    auto r = db_->exec(kSubscriptionWebserver, {s.subscription_id});
    if (r && !r->empty()) {
      auto ws = r->get<std::string>(0, 0);
      if (!ws.empty()) return ws;
    }
  }
  return "nginx";
}

// --- lists and reads ------------------------------------------------------------

void SiteHandler::AdminList(http::Context& c) {
  const auto p = ParsePagination(c);
  db::Query<Site> q;
  if (!p.Search.empty()) q.where(kJoinedSearch, {searchPattern(p)});
  // A search narrows the query, so every_site is set just for an empty one; otherwise the total
  // would count sites that the search left out.
  answerSiteList(c, *db_, std::move(q), p,
                 {.count_log = "failed to count sites",
                  .fetch_log = "failed to list sites",
                  .every_site = p.Search.empty()});
}

void SiteHandler::ResellerList(http::Context& c) {
  auto reseller_id = callerReseller(c, *db_);
  if (!reseller_id) return;
  const auto p = ParsePagination(c);
  db::Query<Site> q;
  // Each condition numbers its own parameters from $1, and the search below is added to this one,
  // so it cannot reach beyond the reseller's customers.
  q.where(kOfReseller, {*reseller_id});
  if (!p.Search.empty()) q.where(kJoinedSearch, {searchPattern(p)});
  answerSiteList(c, *db_, std::move(q), p,
                 {.count_log = "failed to count reseller sites",
                  .fetch_log = "failed to list reseller sites"});
}

void SiteHandler::CustomerList(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  const auto p = ParsePagination(c);
  db::Query<Site> q;
  q.where_eq(&Site::customer_id, *customer_id);
  if (auto sub = c.query("subscription_id"); !sub.empty()) {
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), id);
    // The whole value has to be a number that fits. "12" passes; "12x", "-1", " 12" and a number
    // too large for 64 bits get a 400 instead of an unfiltered list.
    if (ec != std::errc{} || end != sub.data() + sub.size())
      return answer(c, kBadSubscriptionFilter);
    q.where_eq(&Site::subscription_id, id);
  }
  // Searches the domain alone: all rows belong to one customer, so a match on the name or email
  // would select either everything or nothing.
  if (!p.Search.empty()) q.where(kDomainSearch, {searchPattern(p)});
  auto cust = db::find<models::Customer>(*db_, *customer_id);
  // A named local because the view keeps a pointer to it through the call below. If the read
  // fails, the list still goes out, with a blank as the name.
  const models::Customer record = cust ? std::move(*cust) : models::Customer{};
  answerSiteList(c, *db_, std::move(q), p,
                 {.count_log = "failed to count customer sites",
                  .fetch_log = "failed to list customer sites",
                  .joined = false,
                  .customer = &record});
}

void SiteHandler::AdminGet(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto sc = fetchSiteWithCustomer(c, *id, 0);
  if (!sc) return;
  auto item = toSiteListItem(sc->first, &sc->second);
  // Replaces the fixed "nginx" that toSiteListItem sets.
  item.webserver = resolveWebserverForSite(sc->first);
  c.ok(item);
}

void SiteHandler::CustomerGet(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  // The caller's own id limits the lookup, so another customer's site answers like a missing one.
  auto sc = fetchSiteWithCustomer(c, *id, *customer_id);
  if (!sc) return;
  c.ok(toSiteListItem(sc->first, &sc->second));
}

void SiteHandler::Thumbnail(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto site = found(
      c, db::find<Site>(*db_, *id),
      {.log = "failed to fetch site", .not_found = kThumbNotFound, .any_failure_not_found = true},
      {{"site_id", *id}});
  if (!site) return;
  // The route decides the scope: below the administrator's path the owner is not checked,
  // everywhere else the site must belong to the caller. A new administrator route outside this
  // prefix would be treated as a customer's.
  if (!c.full_path().starts_with("/api/v1/admin/")) {
    // Someone else's site looks exactly like a missing one.
    const middleware::Claims* me = middleware::GetClaims(c);
    if (!me) return answer(c, kThumbNotFound);
    auto cust = customerRowOfUser(*db_, me->user_id);
    // A failed or empty customer lookup counts as "not the owner", so doubt ends in a 404.
    if (!cust || cust->id != site->customer_id) return answer(c, kThumbNotFound);
  }
  auto agent = agentForServerID(c, site->server_id);
  if (!agent) {
    // The agent lookup may have answered already. Checking written() keeps a second answer from
    // being put on top of the first and still covers the case where nothing was sent.
    if (!c.written())
      answer_failure(c, "sites: no agent resolver", kNoAgent, Envelope::kData,
                     {{"site_id", site->id}});
    return;
  }
  // A refresh is asked for by exactly "1"; "true" or any other value counts as no.
  auto image = agent::GetScreenshot(*agent, c.call_context(), site->linux_username, site->domain,
                                    c.query("path"), c.query("refresh") == "1");
  if (!image)
    return answer_error(c, image.error(),
                        {.log = "sites: screenshot failed",
                         .internal = {502, shown(image.error()), "Screenshot nicht verfügbar"}},
                        {{"site_id", site->id}});
  // Success sends the bare JPEG bytes, unlike the failures above, which are JSON answers.
  c.data(200, "image/jpeg", *image);
}

}  // namespace zorvik::handlers
