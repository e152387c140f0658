// Domain lists and single reads, the certificate overlay of the lists, and
// the lookups every domain route shares.

#include <charconv>
#include <map>
#include <unordered_map>

#include "agent/resolver.h"
#include "db/pool.h"
#include "db/record.h"
#include "dnsname/dnsname.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/id_param.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_order.h"
#include "handlers/common/pagination.h"
#include "handlers/common/tables.h"
#include "handlers/domains/domain_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/rules.h"
#include "models/sites.h"
#include "services/tls/ssl_renewal.h"

namespace zorvik::handlers {

// Turns domain rows into API items. Each list route builds a query from its own scope, search and
// filters and hands it to answerDomainList, which counts, sorts and pages it, lets itemsOf add the
// joined names and then lets overlayCertSSL raise the certificate fields. The single reads go
// through domainInScope and itemsOf but skip the overlay, so they show the SSL state as stored in
// the domain row.
constexpr json::Field kDomainListItemFields[] = {{"site_id", "", json::kOmitEmpty},
                                                 {"ssl_expiry", "", json::kOmitEmpty}};
std::span<const json::Field> zorvik_json_fields(const domainListItem*) {
  return kDomainListItemFields;
}

namespace {

using models::Domain;

constexpr Answer kDomainNotFound{404, "domain not found", "Domain nicht gefunden"};


// The joined values of the page's domains in one statement.
constexpr db::Sql kJoinedValues =
    "SELECT d.id, COALESCE(c.first_name, '') || ' ' || COALESCE(c.last_name, ''), "
    "COALESCE(s.domain, ''), COALESCE(m.name, '') FROM domains d "
    "LEFT JOIN customers c ON c.id = d.customer_id LEFT JOIN sites s ON s.id = d.site_id "
    "LEFT JOIN servers m ON m.id = d.mail_server_id WHERE d.id = ANY($1)";
// reseller_id: the customer's, copied by the database (one index serves
// the reseller's page and count).
constexpr db::Sql kOfReseller = "domains.reseller_id = $1";
constexpr db::Sql kAdminSearch =
    "(name ILIKE $1 OR customer_id IN (SELECT id FROM customers WHERE first_name ILIKE $1 "
    "OR last_name ILIKE $1 OR email ILIKE $1))";
// Leaves out the customer's email, which the administrator's search also matches.
constexpr db::Sql kResellerSearch =
    "(name ILIKE $1 OR customer_id IN (SELECT id FROM customers WHERE first_name ILIKE $1 "
    "OR last_name ILIKE $1))";
constexpr db::Sql kNameSearch = "name ILIKE $1";
// This total and the next one know nothing of a list's query, so they fit only a list without a
// search or customer filter.
constexpr db::Sql kAllTotal = ZORVIK_COUNTED_TOTAL("domains", "SELECT count(*) FROM domains");
// The condition has to stay the same as the alias filter in answerDomainList, or total and rows
// would disagree.
constexpr db::Sql kNoAliasTotal = ZORVIK_COUNTED_TOTAL(
    "domains.not_alias", "SELECT count(*) FROM domains WHERE is_alias = false");
// The rows that name one of the page's names as their domain or among their
// SAN names: two index probes (san_list is san_names split as SANList
// splits it, kept by the database).
constexpr db::Sql kCoveringCertsSelect =
    "SELECT domain, san_names, expires_at FROM cert_registry WHERE cert_type <> 'snakeoil' AND "
    "(domain = ANY($1::text[]) OR san_list && $1::text[]) ORDER BY id";

}  // namespace

domainListItem itemOf(const Domain& d) {
  // The customer, site and mail server names are not in the row; itemsOf adds them. A new field
  // needs a line here as well as in the struct and its BOOST_DESCRIBE_STRUCT list.
  return {.id = d.id,
          .customer_id = d.customer_id,
          .site_id = d.site_id,
          .name = d.name,
          .status = d.status,
          .ssl_enabled = d.ssl_enabled,
          .webmail_enabled = d.webmail_enabled,
          .mail_host_enabled = d.mail_host_enabled,
          .is_alias = d.is_alias,
          .ssl_expiry = d.ssl_expiry,
          .redirect_url = d.redirect_url,
          .redirect_type = d.redirect_type,
          .catch_all_email = d.catch_all_email,
          .mail_enabled = d.mail_enabled,
          .mail_server_id = d.mail_server_id,
          .ip_address_id = d.ip_address_id,
          .created_at = d.created_at};
}

Result<Domain> domainInScope(db::Executor& db, uint64_t id, uint64_t scope) {
  auto q = db::Query<Domain>().where_key(id);
  // With scope 0 the condition falls away, so a customer route must never pass 0 as its customer
  // id.
  if (scope != 0) q.where_eq(&Domain::customer_id, scope);
  return db::first(db, q);
}

std::optional<uint64_t> routeCustomer(http::Context& c, db::Executor& db) {
  constexpr Answer kNoCustomer{403, "customer not found", ""};
  auto id = callerCustomerOrZero(c, db);
  if (id && *id == 0) {
    answer(c, kNoCustomer);
    return std::nullopt;
  }
  return id;
}

namespace {

// The items of the rows with their joined values; names from the joins
// unless the list gives its one customer's.
Result<std::vector<domainListItem>> itemsOf(db::Executor& db, const std::vector<Domain>& rows,
                                            const std::string* customer_name) {
  std::vector<domainListItem> items;
  items.reserve(rows.size());
  std::vector<int64_t> ids;
  for (const auto& d : rows) {
    items.push_back(itemOf(d));
    ids.push_back(static_cast<int64_t>(d.id));
  }
  if (items.empty()) return items;
  auto joined = db.exec(kJoinedValues, {ids});
  if (!joined) return fail(joined.error());
  // The joined rows come in no fixed order, so they are found by domain id and the items keep the
  // order of the page.
  std::unordered_map<uint64_t, int> row_of;
  for (int i = 0; i < joined->size(); ++i) row_of[joined->get<uint64_t>(i, 0)] = i;
  for (auto& item : items) {
    auto it = row_of.find(item.id);
    if (customer_name) item.customer_name = *customer_name;
    // A domain deleted between the two statements has no joined row: it stays in the list with
    // empty site and mail server names.
    if (it == row_of.end()) continue;
    if (!customer_name) item.customer_name = joined->get<std::string>(it->second, 1);
    item.site_domain = joined->get<std::string>(it->second, 2);
    item.mail_server_name = joined->get<std::string>(it->second, 3);
  }
  return items;
}

struct ListView {
  std::string_view count_log;
  std::string_view fetch_log;
  bool quiet = false;  // the reseller list answers with what it has
  bool every_domain = false;  // no filter but aliases: the total is counted
  const std::string* customer_name = nullptr;
};

void answerDomainList(http::Context& c, db::Executor& db, const DomainHandler& h,
                      db::Query<Domain> q, const PaginationParams& p, const ListView& view) {
  const bool aliases = c.query("include_aliases") == "true";
  if (!aliases) q.where_eq(&Domain::is_alias, false);
  // Runs before order, limit and offset are added to the query, so the total covers the whole
  // filtered set and not one page.
  auto total = view.every_domain ? countedTotal(db, aliases ? kAllTotal : kNoAliasTotal)
                                 : db::count(db, q);
  if (!total && !view.quiet) return answer_error(c, total.error(), {.log = view.count_log});
  orderWithTie(q, DomainSort.BareColumn(p.Sort), p.Order == "desc")
      .limit(p.PerPage)
      .offset(p.Offset());
  auto rows = db::list(db, q);
  if (!rows && !view.quiet) return answer_error(c, rows.error(), {.log = view.fetch_log});
  // Only a quiet list gets here without rows; it goes on with an empty page.
  auto items = rows ? itemsOf(db, *rows, view.customer_name)
                    : Result<std::vector<domainListItem>>{std::vector<domainListItem>{}};
  if (!items) {
    if (!view.quiet) return answer_error(c, items.error(), {.log = view.fetch_log});
    items = std::vector<domainListItem>{};
  }
  // Comes after paging and changes only the items: sorting and filtering have worked with the
  // stored SSL values.
  h.overlayCertSSL(*items);
  c.ok(NewPaginatedResponse(*items, total.value_or(0), p));
}

// A filter of the query string as a number; nullopt after 400.
std::optional<std::optional<uint64_t>> numberFilter(http::Context& c, std::string_view key) {
  const std::string_view v = c.query(key);
  // The outer optional says whether the request may go on, the inner one whether a filter was
  // given. An absent or empty value is no filter, while "0" is a filter for 0.
  if (v.empty()) return std::optional<uint64_t>{};
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be one number that fits 64 bits: "12a" stops before the a, "-5" is no
  // unsigned number and "99999999999999999999" overflows, so each of them is answered with 400.
  if (ec != std::errc{} || end != v.data() + v.size()) {
    answer(c, {400, "invalid " + std::string(key), "Ungültige Anfrage"});
    return std::nullopt;
  }
  return std::optional<uint64_t>{n};
}

// Matches the text anywhere: "shop" becomes "%shop%" and finds myshop.example.
std::string pattern(const PaginationParams& p) { return "%" + p.Search + "%"; }

}  // namespace

// s has to be non-null. It is copied into hold_ and not moved, because the initialisers after it
// still read s; services_ is bound to *hold_ by its default initialiser and relies on hold_ being
// declared first. The resolver endpoint and the SPF text stay at their defaults until
// set_public_dns.
DomainHandler::DomainHandler(std::shared_ptr<const services::Services> s, std::shared_ptr<DNSHandler> dns,
                             std::string panel_base_url, crypto::Key enc_key)
    : hold_(s),
      lifecycle_(s->lifecycle),
      panel_base_url_(std::move(panel_base_url)),
      db_(s->db),
      resolver_(s->resolver),
      dns_(std::move(dns)),
      events_(s->events),
      enc_key_(std::move(enc_key)) {}

std::shared_ptr<agent::Client> DomainHandler::agentForDomain(const Domain& d) const {
  return services::webAgentForDomain(*db_, resolver_.get(), d);
}

std::optional<domainListItem> DomainHandler::fetchDomainWithJoins(http::Context& c, uint64_t id,
                                                                  uint64_t scope) const {
  const OnError on{.log = "failed to fetch domain", .not_found = kDomainNotFound};
  auto row = found(c, domainInScope(*db_, id, scope), on, {{"domain_id", id}});
  if (!row) return std::nullopt;
  // One row in gives one item out, so front() below has an element; the null name takes the
  // customer's name from the join.
  auto items = found(c, itemsOf(*db_, {*row}, nullptr), on, {{"domain_id", id}});
  if (!items) return std::nullopt;
  return std::move(items->front());
}

void DomainHandler::overlayCertSSL(std::vector<domainListItem>& items) const {
  // Each item's name in ASCII, converted once for the query and the match.
  std::vector<std::string> ascii(items.size());
  std::vector<std::string> names;
  names.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name.empty()) continue;
    ascii[i] = dnsname::ToASCII(items[i].name);
    names.push_back(ascii[i]);
  }
  if (names.empty()) return;
  using models::CertRegistry;
  // Only the columns the overlay reads: a registry row has a dozen more.
  auto rows = db::query<CertRegistry>(*db_, kCoveringCertsSelect, {names});
  // The overlay is an extra: on failure the list still goes out with the SSL values of the domain
  // rows.
  if (!rows) {
    log::warn("certificate overlay of a domain list failed", {{"error", rows.error()}});
    return;
  }
  // The first row found for a name wins.
  std::map<std::string, const CertRegistry*, std::less<>> by_name;
  // The rows come ordered by id and emplace keeps an existing entry, so the lowest id wins,
  // whether it covers the name as its domain or as a SAN. If row 3 lists a.example as a SAN and
  // row 7 has it as its domain, the expiry comes from row 3. The map points into rows, which must
  // stay unchanged until the loop below is done.
  for (const auto& r : *rows) {
    by_name.emplace(r.domain, &r);
    if (auto sans = models::SANList(r))
      for (const auto& n : *sans) by_name.emplace(n, &r);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].name.empty()) continue;
    auto it = by_name.find(ascii[i]);
    if (it == by_name.end()) continue;
    items[i].ssl_enabled = true;
    // A registry row without an expiry leaves the stored one in place.
    if (it->second->expires_at) items[i].ssl_expiry = it->second->expires_at;
  }
}

void DomainHandler::AdminList(http::Context& c) {
  const auto p = ParsePagination(c);
  db::Query<Domain> q;
  if (!p.Search.empty()) q.where(kAdminSearch, {pattern(p)});
  auto customer = numberFilter(c, "customer_id");
  if (!customer) return;
  if (*customer) q.where_eq(&Domain::customer_id, **customer);
  answerDomainList(c, *db_, *this, std::move(q), p,
                   {.count_log = "failed to count domains",
                    .fetch_log = "failed to list domains",
                    .every_domain = p.Search.empty() && !*customer});
}

void DomainHandler::ResellerList(http::Context& c) {
  auto reseller_id = callerReseller(c, *db_);
  if (!reseller_id) return;
  const auto p = ParsePagination(c);
  db::Query<Domain> q;
  q.where(kOfReseller, {*reseller_id});
  if (!p.Search.empty()) q.where(kResellerSearch, {pattern(p)});
  // A failed count shows as a total of 0 and a failed read as an empty page, not as an error.
  answerDomainList(c, *db_, *this, std::move(q), p, {.quiet = true});
}

void DomainHandler::CustomerList(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  const auto p = ParsePagination(c);
  db::Query<Domain> q;
  q.where_eq(&Domain::customer_id, *customer_id);
  auto sub = numberFilter(c, "subscription_id");
  if (!sub) return;
  if (*sub) q.where_eq(&Domain::subscription_id, **sub);
  if (!p.Search.empty()) q.where(kNameSearch, {pattern(p)});
  auto cust = db::find<models::Customer>(*db_, *customer_id);
  // The read of the customer may fail without failing the list; the single space is what the join
  // yields for a missing name as well.
  const std::string name = cust ? cust->first_name + " " + cust->last_name : " ";
  answerDomainList(c, *db_, *this, std::move(q), p,
                   {.count_log = "failed to count customer domains",
                    .fetch_log = "failed to list customer domains",
                    .customer_name = &name});
}

void DomainHandler::AdminGet(http::Context& c) {
  auto id = parseIDParam(c);
  if (!id) return;
  if (auto item = fetchDomainWithJoins(c, *id, 0)) c.ok(*item);
}

void DomainHandler::CustomerGet(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto id = parseIDParam(c);
  if (!id) return;
  // The caller's own customer id as scope makes another customer's domain look the same as a
  // missing one.
  if (auto item = fetchDomainWithJoins(c, *id, *customer_id)) c.ok(*item);
}

}  // namespace zorvik::handlers
