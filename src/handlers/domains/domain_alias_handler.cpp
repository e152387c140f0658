/*
 * Lists, creates and deletes domain aliases for administrators and customers. Creating one checks
 * scope, permission and name conflicts, then writes the alias row and a shadow row in domains, and
 * leaves DNS to a background job. Deleting removes both rows and lets another job take down the
 * DNS zone, if the alias's customer has one recorded. The row in dns_zones links the two jobs: the
 * first writes it for a zone it created, the second deletes nothing on the DNS server without
 * finding one. Web server and certificate changes are queued for the site behind the aliased
 * domain.
 */
#include "handlers/domains/domain_alias_handler.h"

#include <boost/describe.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dns_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/site_jobs.h"
#include "handlers/domains/dns_records.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/sites/site_handler.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"
#include "models/rules.h"
#include "services/dns/domain_names.h"

namespace zorvik::handlers {

// Body of both create routes; the subscription and the customer are not taken from the request but
// derived from the domain and the caller.
struct aliasRequest {
  uint64_t domain_id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(aliasRequest, (), (domain_id, name))
constexpr json::Field kAliasRequestFields[] = {{"domain_id", "", json::kRequired},
                                               {"name", "", json::kRequired}};
// The pointer parameter is unnamed and never read; its type alone selects the field list for this
// request.
constexpr std::span<const json::Field> zorvik_json_fields(const aliasRequest*) {
  return kAliasRequestFields;
}

namespace {

using models::DNSZone;
using models::Domain;
using models::DomainAlias;
using models::Site;

constexpr Answer kBadName{400, "invalid_domain_name", "Ungültiger Domain-Name"};
// The same text goes out with two statuses: 400 on the administrator's route, 403 on the
// customer's.
constexpr Answer kAdminDomainNotFound{400, "domain not found", "Domain nicht gefunden"};
constexpr Answer kCustomerDomainNotFound{403, "domain not found", "Domain nicht gefunden"};
constexpr Answer kSubscriptionMismatch{403, "subscription mismatch", "Ungültige Subscription"};
constexpr Answer kAliasExists{409, "alias_exists", "Dieser Name wird bereits verwendet"};
constexpr Answer kDBError{500, "db error", ""};
constexpr Answer kNotFound{404, "not found", ""};
// Shared by several of the checks in create, so their failures log the same message and answer the
// same 500.
constexpr OnError kLookupFailed{.log = "failed to look up domain alias", .internal = kDBError};
constexpr db::Sql kAllAliases = ZORVIK_COUNTED_TOTAL("domain_aliases", "SELECT count(*) FROM domain_aliases");

// A match on both the subscription and the customer returns one row; an empty result is what
// create treats as a mismatch.
constexpr db::Sql kOwnSubscription =
    "SELECT 1 FROM subscriptions WHERE id = $1 AND customer_id = $2";
// Deleting an alias deletes its shadow row: a name some domain, alias or
// subdomain already holds would take that row (and its zone) with it.
constexpr db::Sql kNameTaken =
    "SELECT 1 FROM domains WHERE lower(rtrim(name, '.')) = $1 "
    "UNION ALL SELECT 1 FROM domain_aliases WHERE lower(rtrim(name, '.')) = $1 "
    "UNION ALL SELECT 1 FROM subdomains WHERE lower(rtrim(full_name, '.')) = $1 LIMIT 1";
// Zone rows of the name in either stored form (as entered, or lower case
// with the final dot).
constexpr db::Sql kForeignZone =
    "SELECT 1 FROM dns_zones WHERE lower(zone_name) IN (lower($1), lower($1) || '.') "
    "AND customer_id <> $2 LIMIT 1";
// The counterpart of kForeignZone with the customer test reversed. For "Example.com" it matches
// rows stored as "example.com" and as "example.com.".
constexpr db::Sql kOwnZone =
    "SELECT 1 FROM dns_zones WHERE lower(zone_name) IN (lower($1), lower($1) || '.') "
    "AND customer_id = $2 LIMIT 1";
// Uses the same condition as kOwnZone, so the rows deleted are those the lookup would find; change
// the two together.
constexpr db::Sql kDeleteOwnZones =
    "DELETE FROM dns_zones WHERE lower(zone_name) IN (lower($1), lower($1) || '.') "
    "AND customer_id = $2";
// The is_alias test keeps a real domain of the same name from being deleted. The name is compared
// exactly, case included, which works because create copies the alias's name unchanged into the
// shadow row.
constexpr db::Sql kDeleteShadow =
    "DELETE FROM domains WHERE name = $1 AND customer_id = $2 AND is_alias";

// A numeric filter of the query string; an empty value filters nothing,
// one that is no number matches no row.
struct IDFilter {
  // Two fields are needed to tell three cases apart: no filter, a usable id, and a value that was
  // given but is no number.
  bool set = false;
  std::optional<uint64_t> id;
};
// The caller's customer on a customer route, 0 on an administrator's;
// nullopt after answering a login without a customer row.
std::optional<uint64_t> routeScope(http::Context& c, db::Executor& db, bool customer_route) {
  // Zero is still a filled optional, so callers testing !scope carry on for an administrator and
  // stop only on nullopt.
  if (!customer_route) return 0;
  return routeCustomer(c, db);
}

// "customer_id=12" gives set with id 12, "customer_id=abc" gives set without an id, and a missing
// or empty parameter gives neither.
IDFilter idFilter(const http::Context& c, std::string_view key) {
  const std::string_view v = c.query(key);
  if (v.empty()) return {};
  return {.set = true, .id = text::parse_id(v)};
}

}  // namespace

// s must not be null, as its members are read during construction. hold_ takes the bundle itself
// beside the parts picked out of it.
DomainAliasHandler::DomainAliasHandler(std::shared_ptr<const services::Services> s)
    : hold_(s), lifecycle_(s->lifecycle), db_(s->db), resolver_(s->resolver) {}

// Combines the search text and both id filters into one query, which serves first for the total
// and then for the page.
void DomainAliasHandler::AdminList(http::Context& c) {
  const PaginationParams p = ParsePagination(c);
  db::Query<DomainAlias> q;
  // A case-insensitive match anywhere in the name: "shop" finds "MyShop.example.com". The text is
  // passed as a parameter, not spliced into the SQL.
  if (!p.Search.empty()) q.where("name ILIKE $1", {"%" + p.Search + "%"});
  const IDFilter customer = idFilter(c, "customer_id");
  const IDFilter domain = idFilter(c, "domain_id");
  if (customer.id) q.where_eq(&DomainAlias::customer_id, *customer.id);
  if (domain.id) q.where_eq(&DomainAlias::domain_id, *domain.id);
  // True when either filter was given but could not be parsed. Without it "domain_id=abc" would
  // add no condition and list the aliases of every domain; with it the answer is an empty page
  // with total 0.
  const bool none = (customer.set && !customer.id) || (domain.set && !domain.id);
  std::vector<DomainAlias> rows;
  int64_t total = 0;
  if (!none) {
    // Counted before order, limit and offset are added to q, so the total covers all matching rows
    // and not just the page.
    auto n = found(c, countedTotal(*db_, q, kAllAliases), {.log = "failed to count domain aliases", .internal = kDBError});
    if (!n) return;
    total = *n;
    q.order_by(&DomainAlias::id, true).limit(p.PerPage).offset(p.Offset());
    auto r = found(c, db::list(*db_, q), {.log = "failed to list domain aliases", .internal = kDBError});
    if (!r) return;
    rows = std::move(*r);
  }
  c.ok(NewPaginatedResponse(rows, total, p));
}

// Returns the customer's aliases unpaged, newest id first, optionally narrowed to one
// subscription.
void DomainAliasHandler::CustomerList(http::Context& c) {
  auto customer_id = callerCustomerOrZero(c, *db_);
  if (!customer_id) return;
  std::vector<DomainAlias> rows;
  const IDFilter sub = idFilter(c, "subscription_id");
  // A caller id of 0 skips the query and yields an empty list with a success answer, as does a
  // subscription filter that is no number.
  if (*customer_id != 0 && (!sub.set || sub.id)) {
    auto q = db::Query<DomainAlias>().where_eq(&DomainAlias::customer_id, *customer_id);
    if (sub.id) q.where_eq(&DomainAlias::subscription_id, *sub.id);
    auto r = db::list(*db_, q.order_by(&DomainAlias::id, true));
    if (!r)
      return answer_error(c, r.error(), {.log = "failed to list domain aliases", .internal = kDBError},
                          {{"customer_id", *customer_id}});
    rows = std::move(*r);
  }
  c.ok(rows);
}

// The bool marks the customer route. It decides in create and remove whether lookups are limited
// to the caller.
void DomainAliasHandler::AdminCreate(http::Context& c) { create(c, false); }
void DomainAliasHandler::CustomerCreate(http::Context& c) { create(c, true); }
void DomainAliasHandler::AdminDelete(http::Context& c) { remove(c, false); }
void DomainAliasHandler::CustomerDelete(http::Context& c) { remove(c, true); }

// All checks and the site lookup come before the first insert, so a refused request leaves no rows
// behind. DNS work starts only after both inserts were attempted.
void DomainAliasHandler::create(http::Context& c, bool customer_route) {
  auto scope = routeScope(c, *db_, customer_route);
  if (!scope) return;
  const uint64_t caller = *scope;
  auto req = bodyAs<aliasRequest>(c, {.message = ""});
  if (!req) return;
  if (!isDomainValid(req->name)) return answer(c, kBadName);

  auto d = found(c, domainInScope(*db_, req->domain_id, caller),
                 {.log = "failed to look up aliased domain",
                  .internal = kDBError,
                  .not_found = customer_route ? kCustomerDomainNotFound : kAdminDomainNotFound},
                 {{"domain_id", req->domain_id}});
  if (!d) return;
  // An administrator has no customer of their own, so the alias goes to the owner of the domain:
  // caller 0 and a domain of customer 7 give 7.
  const uint64_t customer_id = customer_route ? caller : d->customer_id;
  // The aliased domain's own subscription decides; a foreign one is refused
  // below with the alias's own texts.
  auto own_sub = found(c, ownSubscription(*db_, customer_id, d->subscription_id), kLookupFailed,
                       {{"subscription_id", d->subscription_id}});
  // Stops without answering here; found and objectGate have been given c for that.
  if (!own_sub || !objectGate(c, *db_, customer_id, *own_sub, "perm_create_domain_aliases",
                              "domain_alias"))
    return;
  // Skipped for administrators, whose customer id comes from the domain itself, and for a domain
  // with subscription 0, which has no subscription to compare.
  if (customer_route && d->subscription_id != 0) {
    auto own = db_->exec(kOwnSubscription, {d->subscription_id, customer_id});
    if (!own) return answer_error(c, own.error(), kLookupFailed);
    if (own->empty()) return answer(c, kSubscriptionMismatch);
  }
  // The folded name is compared with lower(rtrim(name, '.')) in the query, so both sides must use
  // one form: "Shop.Example.com." has to arrive as "shop.example.com".
  auto taken = db_->exec(kNameTaken, {services::FoldName(req->name)});
  if (!taken) return answer_error(c, taken.error(), kLookupFailed);
  if (!taken->empty()) return answer(c, kAliasExists);
  // The lookup above finds exact names only. This one also covers names below another customer's
  // domain, and both conflicts give the same 409.
  auto foreign = services::NameAtOrBelowForeignDomain(*db_, req->name, customer_id);
  if (!foreign) return answer_error(c, foreign.error(), kLookupFailed);
  if (*foreign) return answer(c, kAliasExists);

  // The web space the alias joins; one of the domain's own customer only.
  // Read before the rows are written: unread, the alias would be stored
  // and never served.
  auto site = d->site_id.value_or(0) != 0
                  ? db::first(*db_, db::Query<Site>().where_key(*d->site_id))
                  : db::first(*db_, db::Query<Site>()
                                        .where_eq(&Site::domain, d->name)
                                        .where_eq(&Site::customer_id, d->customer_id));
  // A domain without a site is allowed: the rows are still written, but no apply job starts. Only
  // a real database error stops the request.
  if (!site && !db::is_not_found(site.error()))
    return answer_error(c, site.error(),
                        {.log = "alias: site lookup failed", .internal = kDBError},
                        {{"domain_id", d->id}});

  DomainAlias alias{.domain_id = d->id,
                    .subscription_id = d->subscription_id,
                    .customer_id = customer_id,
                    .name = req->name};
  if (auto st = db::insert(*db_, alias); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to create domain alias", .internal = kDBError});
  // The shadow row gives the alias its own entry in domains, with the site and mail server of the
  // aliased domain. is_alias marks it so that remove can delete it without touching a real domain.
  // If the insert fails, the alias row stays and the request goes on.
  Domain shadow{.subscription_id = d->subscription_id,
                .customer_id = customer_id,
                .site_id = d->site_id,
                .name = alias.name,
                .status = "active",
                .is_alias = true,
                .mail_enabled = true,
                .mail_server_id = d->mail_server_id};
  if (auto st = db::insert(*db_, shadow, {.as_given = {&Domain::is_alias, &Domain::mail_enabled}});
      !st)
    log::warn("alias: domain record creation failed (may already exist)",
              {{"alias", alias.name}, {"error", st.error()}});

  // The job gets copies of the alias and the site because the locals here end with the request.
  // Capturing shared_from_this() keeps the handler alive for the job, so the handler must itself
  // be owned by a shared_ptr.
  if (site)
    StartJob(lifecycle_, "alias apply " + alias.name,
             [self = shared_from_this(), alias, site = *site](const CallContext& bg) {
               self->applyAlias(bg, alias, site);
             });
  // The answer confirms the stored alias only; the outcome of the DNS job shows up in the log.
  c.created(alias, "Alias erstellt");
}

// Runs in the background, so problems are logged instead of answered. The early returns for a
// missing resolver, DNS server, domain or IP also skip the queued site work at the end.
void DomainAliasHandler::applyAlias(const CallContext& ctx, DomainAlias alias, Site site) const {
  if (!resolver_) return;
  auto dns = resolver_->ForRole("dns");
  if (!dns || !*dns) return log::warn("alias: no DNS server available", {{"alias", alias.name}});
  auto d = db::find<Domain>(*db_, alias.domain_id);
  if (!d)
    return log::warn("alias: aliased domain not found",
                     {{"alias", alias.name}, {"domain_id", alias.domain_id}});
  const std::string ip = models::ResolveServingIPForDomain(*db_, &*d);
  if (ip.empty()) return log::warn("alias: no server IP found", {{"alias", alias.name}});
  const std::string zone = withoutDot(alias.name);

  // A failed lookup is treated like a foreign zone: when ownership cannot be established, no DNS
  // record is changed. The web server and certificate steps below still run.
  auto foreign = db_->exec(kForeignZone, {zone, alias.customer_id});
  if (!foreign || !foreign->empty()) {
    log::warn("alias: zone of the name is another customer's — DNS left alone",
              {{"alias", alias.name},
               {"error", foreign ? std::string("foreign zone") : foreign.error().message()}});
  } else {
    // Failure does not end the job, since the zone may already exist; the A records are then
    // patched into the existing zone.
    auto created = agent::DNSCreateZone(**dns, ctx, {.name = zone, .kind = "Native"});
    if (!created)
      log::warn("alias: DNS zone creation failed (may already exist)",
                {{"alias", alias.name}, {"error", created.error()}});
    agent::PatchRecordsRequest patch{
        .rrsets = std::vector<agent::DNSRRset>{replaceSet(zone + ".", "A", 3600, ip),
                                               replaceSet("www." + zone + ".", "A", 3600, ip)}};
    if (auto st = agent::DNSPatchRecords(**dns, ctx, zone, patch); !st)
      log::warn(
          "alias: A-record patch failed — ACME preflight will likely skip until DNS converges",
          {{"alias", alias.name}, {"error", st.error()}});
    // Only a zone this alias created is recorded as its own, so that
    // removing the alias never takes a zone that was there before.
    if (created) {
      // removeAlias looks for this row through kOwnZone before it deletes a zone on the DNS
      // server.
      DNSZone row{.subscription_id = alias.subscription_id,
                  .customer_id = alias.customer_id,
                  .zone_name = zone,
                  .kind = "Native"};
      best_effort("applyAlias", db::insert(*db_, row), "applyAlias: db::insert failed");
    }
    log::info("alias DNS zone created", {{"alias", alias.name}, {"ip", ip}});
  }
  // Queued last, after the A records were attempted, because the certificate check depends on the
  // name resolving. The reconfigure is queued ahead of the certificate reissue.
  QueueReconfigure(services_, site.id, zone, "alias-add");
  QueueReissueSSL(services_, site.id);
}

// Reads the alias and its site first, deletes the rows next, and starts the DNS and site work
// last. Once the alias row is gone, later failures are logged and no longer change the answer.
void DomainAliasHandler::remove(http::Context& c, bool customer_route) {
  auto scope = routeScope(c, *db_, customer_route);
  if (!scope) return;
  const uint64_t caller = *scope;
  auto id = parseIDParam(c);
  if (!id) return;
  auto q = db::Query<DomainAlias>().where_key(*id);
  // Limits the lookup to the caller's aliases, so another customer's id gives the same 404 as one
  // that does not exist.
  if (customer_route) q.where_eq(&DomainAlias::customer_id, caller);
  auto alias =
      found(c, db::first(*db_, q),
            {.log = "failed to look up domain alias", .internal = kDBError, .not_found = kNotFound},
            {{"alias_id", *id}});
  if (!alias) return;
  // The site whose vhost drops the name: unread, it would keep serving it.
  uint64_t site_id = 0;
  auto d = db::find<Domain>(*db_, alias->domain_id);
  // A domain that no longer exists is accepted, so its leftover alias can still be deleted;
  // site_id then stays 0 and no site work is queued.
  if (!d && !db::is_not_found(d.error()))
    return answer_error(c, d.error(),
                        {.log = "alias: failed to read the aliased domain", .internal = kDBError},
                        {{"alias_id", alias->id}});
  if (d) site_id = d->site_id.value_or(0);

  if (auto st = db::remove_id<DomainAlias>(*db_, alias->id); !st)
    return answer_error(c, st.error(),
                        {.log = "failed to delete domain alias", .internal = kDBError},
                        {{"alias_id", alias->id}});
  // An administrator's caller id is 0 and would match no shadow row, so the alias's own customer
  // is used on that route.
  const uint64_t owner = customer_route ? caller : alias->customer_id;
  if (auto st = db_->exec(kDeleteShadow, {alias->name, owner}); !st)
    log::warn("alias: shadow domain row delete failed",
              {{"alias", alias->name}, {"error", st.error()}});
  // The alias is copied into the job, which could not read it from the database any more, as its
  // row has just been deleted.
  StartJob(
      lifecycle_, "alias remove " + alias->name,
      [self = shared_from_this(), a = *alias](const CallContext& bg) { self->removeAlias(bg, a); });
  if (site_id != 0) {
    QueueReconfigure(services_, site_id, alias->name, "alias-delete");
    QueueReissueSSL(services_, site_id);
  }
  c.respond(200, nullptr, "Alias gelöscht");
}

// Deletes the zone only if dns_zones holds a row of that name for the alias's customer. A failed
// lookup and an empty result both leave DNS untouched.
void DomainAliasHandler::removeAlias(const CallContext& ctx, DomainAlias alias) const {
  if (!resolver_) return;
  auto dns = resolver_->ForRole("dns");
  if (!dns || !*dns) return;
  const std::string zone = withoutDot(alias.name);
  auto own = db_->exec(kOwnZone, {zone, alias.customer_id});
  if (!own)
    return log::warn("alias: zone lookup failed", {{"alias", alias.name}, {"error", own.error()}});
  if (own->empty())
    return log::info("alias: no zone of the alias's own — DNS left alone", {{"alias", alias.name}});
  if (auto st = agent::DNSDeleteZone(**dns, ctx, zone); !st)
    log::warn("alias: DNS zone deletion failed", {{"alias", alias.name}, {"error", st.error()}});
  // Runs after the call to the DNS server, because these rows are the evidence of ownership
  // checked above.
  best_effort("removeAlias", db_->exec(kDeleteOwnZones, {zone, alias.customer_id}),
              "removeAlias: statement kDeleteOwnZones failed");
  log::info("alias DNS zone removed", {{"alias", alias.name}});
}

}  // namespace zorvik::handlers
