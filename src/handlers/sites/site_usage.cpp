// Live resource figures of the sites' slices, read from the agents at
// request time: per site, per server, per customer, and the ranking of
// the most loaded sites for the dashboards.

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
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
#include "handlers/common/object_scope.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/site_usage.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"

namespace zorvik::handlers {

namespace {
// Used in GetSiteSliceMetrics alone. The other paths that lack a resolver answer with
// kAgentUnreachable, which has the same status and text but another second field.
constexpr Answer kNoResolver{502, "no resolver", "Agent nicht erreichbar"};
}  // namespace

// Drops the customer_name key from the JSON when the name is empty, as it is for rows built
// without a names map. The pointer parameter of the function below only selects the overload by
// row type and is never read.
constexpr json::Field kCustomerResourceRowFields[] = {{"customer_name", "", json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const customerResourceRow*) {
  return kCustomerResourceRowFields;
}

namespace {

using models::Site;
using namespace std::chrono_literals;

constexpr Answer kUnauthenticated{401, "unauthenticated", "Nicht angemeldet"};
constexpr Answer kNoCustomer{404, "no_customer", "Kein Kundenprofil"};
constexpr Answer kNoLinuxUser{400, "no_linux_user", "Site hat keinen Linux-User"};
constexpr Answer kAgentUnreachable{502, "agent_unreachable", "Agent nicht erreichbar"};
constexpr Answer kQueryFailed{500, "query_failed", "Sites konnten nicht geladen werden"};
constexpr std::string_view kMetricsFailed = "Slice-Metrics konnten nicht gelesen werden";

// Columns are read by position in AdminServerResourceUsage, so their order here must match the
// indexes 0 to 4 there.
constexpr db::Sql kServerOwners =
    "SELECT s.linux_username, c.id, c.first_name, c.last_name, c.company FROM sites s "
    "JOIN customers c ON c.id = s.customer_id WHERE s.server_id = $1";
// Takes all site ids as one array parameter, so the owners of any number of sites cost one query.
// customerNamesForSites reads the columns by position.
constexpr db::Sql kSiteOwners =
    "SELECT s.id, c.first_name, c.last_name, c.company FROM sites s "
    "JOIN customers c ON c.id = s.customer_id WHERE s.id = ANY($1)";
// Figures are matched to sites by Linux user, so a site without one has nothing to match. A NULL
// name fails this comparison too and is filtered out as well.
constexpr db::Sql kSitesWithUser = "linux_username <> ''";
constexpr db::Sql kSitesOfReseller =
    "customer_id IN (SELECT id FROM customers WHERE reseller_id = $1)";

// The company wins over the personal name. Otherwise both names are joined with a space and
// trimmed, so an empty first name leaves no leading blank, and three empty fields give "".
std::string displayName(std::string_view first, std::string_view last, std::string_view company) {
  if (!company.empty()) return std::string(company);
  return std::string(text::trim_space(std::string(first) + " " + std::string(last)));
}

// The server's agent, or nullptr after unreachable: no resolver, a failed
// lookup or no agent for the server, each logged once.
std::shared_ptr<agent::Client> usageAgent(http::Context& c, const agent::Resolver* resolver,
                                          uint64_t server_id, const Answer& unreachable) {
  // A null return means the answer has already been sent, so callers must return without writing
  // another.
  if (!resolver) {
    answer_failure(c, "resource usage: no agent resolver", unreachable);
    return nullptr;
  }
  // The result has two levels: an error when the lookup itself failed, or a value that may still
  // be a null client. Both need a check before the client is used.
  auto agent = serverAgent(*resolver, server_id);
  if (!agent) {
    answer_error(c, agent.error(),
                 {.log = "resource usage: agent lookup failed", .internal = unreachable},
                 {{"server_id", server_id}});
    return nullptr;
  }
  // No return is needed in this branch: the pointer returned below is null here, which callers
  // treat like the failures above.
  if (!*agent)
    answer_failure(c, "resource usage: no agent for the server", unreachable, Envelope::kData,
                   {{"server_id", server_id}});
  return *agent;
}

}  // namespace

// --- shared pieces ------------------------------------------------------------------

std::vector<customerResourceRow> SiteHandler::resourceRowsForSites(
    const CallContext& ctx, const std::vector<Site>& sites,
    const std::unordered_map<uint64_t, std::string>* names) const {
  // One call per server, whatever the number of its sites.
  std::vector<uint64_t> order;
  // Holds pointers into the caller's sites vector, which must stay unchanged while this function
  // runs. Because the map has no defined iteration order, order records the servers as first seen:
  // sites on servers 3, 1, 3 are asked as 3, 1, and the rows come out grouped that way.
  std::unordered_map<uint64_t, std::vector<const Site*>> by_server;
  for (const auto& s : sites) {
    auto& group = by_server[s.server_id];
    // An empty group was only just created by the lookup above, so each server enters order once.
    if (group.empty()) order.push_back(s.server_id);
    group.push_back(&s);
  }
  std::vector<customerResourceRow> rows;
  // Without a resolver the result is an empty list rather than an error, and the callers send it
  // as a normal answer.
  if (!resolver_) return rows;
  for (uint64_t server_id : order) {
    // A server that cannot answer leaves its sites out of the figures.
    auto agent = serverAgent(*resolver_, server_id);
    if (!agent || !*agent) {
      log::warn("resource usage: no agent for server",
                {{"server_id", server_id},
                 {"error", agent ? std::string("no client") : agent.error().message()}});
      continue;
    }
    // Servers are asked one after another with the same ctx, so a slow one delays all that follow.
    auto slices = agent::ListAllSliceMetrics(**agent, ctx);
    if (!slices) {
      log::warn("resource usage: server gave no slice metrics",
                {{"server_id", server_id}, {"error", slices.error()}});
      continue;
    }
    // Keys and values point into *slices, which must therefore outlive this map and not be changed
    // in the loop below. If a username occurs twice, emplace keeps the first.
    std::unordered_map<std::string_view, const agent::SliceMetrics*> of_user;
    for (const auto& m : *slices) of_user.emplace(m.username, &m);
    for (const Site* s : by_server[server_id]) {
      customerResourceRow row;
      if (auto it = of_user.find(s->linux_username); it != of_user.end()) {
        // Fills only the SliceMetrics part of the row. It is copied, not moved, because two sites
        // with the same Linux user on this server both read the same entry.
        static_cast<agent::SliceMetrics&>(row) = *it->second;
      } else {
        // A site whose slice the agent did not report still gets a row, with the default figures
        // and its username.
        row.username = s->linux_username;
      }
      row.site_id = s->id;
      row.domain = s->domain;
      row.app_type = s->app_type;
      // names is null when the caller wants no owners, and a site missing from the map keeps an
      // empty customer_name.
      if (names)
        if (auto it = names->find(s->id); it != names->end()) row.customer_name = it->second;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Maps site id to the owner's display name. Sites whose owner is not found have no entry, so
// readers must use find and accept a miss.
std::unordered_map<uint64_t, std::string> SiteHandler::customerNamesForSites(
    const std::vector<Site>& sites) const {
  std::unordered_map<uint64_t, std::string> out;
  // Saves a query that could match nothing.
  if (sites.empty()) return out;
  std::vector<int64_t> ids;
  for (const auto& s : sites) ids.push_back(static_cast<int64_t>(s.id));
  auto rows = db_->exec(kSiteOwners, {ids});
  if (!rows) {
    // The figures go out without owner names.
    log::error("resource usage: loading site owners failed", {{"error", rows.error()}});
    return out;
  }
  for (int i = 0; i < rows->size(); ++i)
    out[rows->get<uint64_t>(i, 0)] = displayName(
        rows->get<std::string>(i, 1), rows->get<std::string>(i, 2), rows->get<std::string>(i, 3));
  return out;
}

// Takes the rows by value so that they can be moved into the scored list and on into the result
// without copying their strings.
std::vector<customerResourceRow> topResourceHotspots(std::vector<customerResourceRow> rows,
                                                     size_t limit) {
  std::vector<std::pair<double, customerResourceRow>> scored;
  for (auto& r : rows) {
    // Without a memory limit there is no meaningful memory percentage to rank by, so such rows
    // drop out even when their task count is high.
    if (!r.available || r.memory_max_mb <= 0) continue;
    double score = r.memory_percent;
    // Guards the division: with no task limit, memory alone decides. With memory at 40 percent and
    // 90 of 100 tasks, the score is 90.
    if (r.tasks_max > 0) {
      const double tasks = static_cast<double>(r.tasks_current) /
                           static_cast<double>(r.tasks_max) * 100.0;
      score = std::max(score, tasks);
    }
    // Lifts throttled slices above the others while percentages stay below 1000: a throttled slice
    // at 5 scores 1005 and precedes an unthrottled one at 98. Among throttled slices the
    // percentages still decide.
    if (r.cpu_throttled || r.memory_throttled) score += 1000;
    scored.emplace_back(score, std::move(r));
  }
  // Stable, so rows with equal scores keep the order in which they came in.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<customerResourceRow> out;
  for (auto& [score, r] : scored) {
    // Checked before the push, so a limit of 0 gives an empty list.
    if (out.size() == limit) break;
    out.push_back(std::move(r));
  }
  return out;
}

// --- one site -------------------------------------------------------------------------

void SiteHandler::GetSiteSliceMetrics(http::Context& c) {
  // Only ever compared as a site id: anything else matches no site.
  constexpr Answer kNotFound{404, "not_found", "Site nicht gefunden"};
  auto id = text::parse_id(c.param("id"));
  if (!id) return answer(c, kNotFound);
  auto site = found(c, db::find<Site>(*db_, *id),
                    {.log = "slice metrics: loading site failed", .internal = kQueryFailed,
                     .not_found = kNotFound},
                    {{"site_id", *id}});
  // found has already answered, for a failed query as well as for a missing site.
  if (!site) return;
  if (site->linux_username.empty()) return answer(c, kNoLinuxUser);
  if (!resolver_) return answer_failure(c, "slice metrics: no agent resolver", kNoResolver);
  auto agent = serverAgent(*resolver_, site->server_id);
  if (!agent || !*agent) {
    // Reduces both outcomes, a failed lookup and a missing client, to one cause that serves the
    // log and the answer alike.
    const Error why = agent ? Error("no client") : agent.error();
    return answer_error(c, why,
                        {.log = "slice metrics: no agent for the site's server",
                         .internal = {502, shown(why), "Agent nicht erreichbar"}},
                        {{"site_id", site->id}, {"server_id", site->server_id}});
  }
  sendSliceMetrics(c, **agent, site->linux_username);
}

// The customer id is part of the query, so a site of another customer gets the same 404 as one
// that does not exist. An id that cannot be parsed is looked up as 0 under the same condition.
void SiteHandler::CustomerGetSiteSliceMetrics(http::Context& c) {
  auto customer_id = usageCustomer(c);
  if (!customer_id) return;
  auto site = found(c,
                    db::first(*db_, db::Query<Site>()
                                        .where_key(text::parse_id(c.param("id")).value_or(0))
                                        .where_eq(&Site::customer_id, *customer_id)),
                    {.log = "slice metrics: loading site failed", .internal = kQueryFailed,
                     .not_found = Answer{404, "not_found", "Website nicht gefunden"}});
  if (!site) return;
  if (site->linux_username.empty()) return answer(c, kNoLinuxUser);
  auto agent = usageAgent(c, resolver_.get(), site->server_id, kAgentUnreachable);
  if (!agent) return;
  sendSliceMetrics(c, *agent, site->linux_username);
}

// Shared last step of both single-site handlers. It answers in either case, so nothing may be
// written after it. Callers rule out an empty username first.
void SiteHandler::sendSliceMetrics(http::Context& c, const agent::Client& agent,
                                   const std::string& username) const {
  auto m = agent::GetCustomerSliceMetrics(agent, c.call_context().limited(10s), username);
  if (!m)
    return answer_error(c, m.error(),
                        {.log = "slice metrics: agent read failed",
                         .internal = {502, shown(m.error()), kMetricsFailed}},
                        {{"username", username}});
  c.ok(*m);
}

// Goes from the login claims to the user id and from there to the customer row. On nullopt the
// answer is already sent: 401 without claims, 404 when the user has no customer.
std::optional<uint64_t> SiteHandler::usageCustomer(http::Context& c) const {
  const middleware::Claims* me = middleware::GetClaims(c);
  if (!me) {
    answer(c, kUnauthenticated);
    return std::nullopt;
  }
  auto cust = found(
      c, customerRowOfUser(*db_, me->user_id),
      {.log = "sites: loading the caller's customer failed", .not_found = kNoCustomer},
      {{"user_id", me->user_id}});
  if (!cust) return std::nullopt;
  return cust->id;
}

// --- lists ----------------------------------------------------------------------------

void SiteHandler::AdminServerResourceUsage(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  auto agent = usageAgent(c, resolver_.get(), *id, kAgentUnreachable);
  if (!agent) return;
  auto slices = agent::ListAllSliceMetrics(*agent, c.call_context().limited(15s));
  if (!slices)
    return answer_error(c, slices.error(),
                        {.log = "resource usage: agent read failed",
                         .internal = {502, shown(slices.error()),
                                      "Ressourcen-Metriken konnten nicht gelesen werden"}},
                        {{"server_id", *id}});
  struct Owner {
    uint64_t customer_id = 0;
    std::string name;
  };
  // Keyed by Linux user, because that is the only link between a slice and a site here. If several
  // sites of the server share a user, the row read last wins.
  std::unordered_map<std::string, Owner> owners;
  // Owners are optional: if this query fails, the figures still go out, with customer id 0 and an
  // empty name.
  auto rows = db_->exec(kServerOwners, {*id});
  if (!rows)
    log::error("resource usage: loading owners failed",
               {{"server_id", *id}, {"error", rows.error()}});
  else
    for (int i = 0; i < rows->size(); ++i)
      owners[rows->get<std::string>(i, 0)] = {
          rows->get<uint64_t>(i, 1),
          displayName(rows->get<std::string>(i, 2), rows->get<std::string>(i, 3),
                      rows->get<std::string>(i, 4))};
  std::vector<resourceUsageRow> out;
  out.reserve(slices->size());
  for (auto& m : *slices) {
    resourceUsageRow row;
    // Moves the figures out of m, so the owner lookup below has to use row.username and not
    // m.username.
    static_cast<agent::SliceMetrics&>(row) = std::move(m);
    // Slices that belong to no known site stay in the list, which makes this a view of the server
    // rather than of its sites.
    if (auto it = owners.find(row.username); it != owners.end()) {
      row.customer_id = it->second.customer_id;
      row.customer_name = it->second.name;
    }
    out.push_back(std::move(row));
  }
  c.ok(out);
}

void SiteHandler::CustomerResourceUsage(http::Context& c) {
  auto customer_id = usageCustomer(c);
  if (!customer_id) return;
  auto sites = db::list(*db_, db::Query<Site>()
                                  .where_eq(&Site::customer_id, *customer_id)
                                  .where(kSitesWithUser)
                                  .order_by(&Site::id));
  if (!sites)
    return answer_error(c, sites.error(),
                        {.log = "resource usage: loading sites failed", .internal = kQueryFailed},
                        {{"customer_id", *customer_id}});
  // Passes no names, as all rows belong to the caller. Sites on a server that gave no figures are
  // missing from the answer, which is still a success.
  c.ok(resourceRowsForSites(c.call_context().limited(15s), *sites, nullptr));
}

void SiteHandler::AdminResourceHotspots(http::Context& c) {
  auto sites =
      db::list(*db_, db::Query<Site>().where(kSitesWithUser).order_by(&Site::id));
  if (!sites)
    return answer_error(
        c, sites.error(),
        {.log = "resource hotspots: loading sites failed", .internal = kQueryFailed});
  answerHotspots(c, *sites);
}

// Same ranking as for the admin, but over the sites of the reseller's customers only; both where
// conditions must hold.
void SiteHandler::ResellerResourceHotspots(http::Context& c) {
  auto reseller_id = callerReseller(c, *db_);
  if (!reseller_id) return;
  auto sites = db::list(*db_, db::Query<Site>()
                                  .where(kSitesOfReseller, {*reseller_id})
                                  .where(kSitesWithUser)
                                  .order_by(&Site::id));
  if (!sites)
    return answer_error(
        c, sites.error(),
        {.log = "resource hotspots: loading sites failed", .internal = kQueryFailed},
        {{"reseller_id", *reseller_id}});
  answerHotspots(c, *sites);
}

void SiteHandler::answerHotspots(http::Context& c, const std::vector<Site>& sites) const {
  // One deadline for all servers of the request.
  const auto names = customerNamesForSites(sites);
  // All sites are measured before the cut to kHotspotLimit, since the ranking needs every score.
  // The 20s limit is set up only after the owner names are loaded.
  c.ok(topResourceHotspots(resourceRowsForSites(c.call_context().limited(20s), sites, &names),
                           kHotspotLimit));
}

}  // namespace zorvik::handlers
