// The mailbox and forwarder lists (one paging routine over two tables)
// and the usage refresh that the administrator's and the customer's
// mailbox list start after answering, at most one a subscription at a time
// and a minute apart.

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/mail_endpoints.h"
#include "agent/resolver.h"
#include "base/text.h"
#include "db/context.h"
#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/jobs.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/object_scope.h"
#include "handlers/common/pagination.h"
#include "handlers/common/quota_gate.h"
#include "handlers/common/tables.h"
#include "handlers/mail/email_handler.h"
#include "http/context.h"
#include "log/log.h"

namespace zorvik::handlers {

namespace {

// A list's statement heads and its filters, each numbering its one value $1.
// A page takes its ids first, through the index of the sort key (the join
// falls away unless a filter names the customers), and joins for those ids
// only: a deep page skips index entries, not joined rows.
struct ListSql {
  db::Sql count;      // up to the conditions
  db::Sql page_ids;   // up to the conditions
  db::Sql page;       // the columns of the page's rows
  db::Sql page_rows;  // " page JOIN …": the rows of the ids and their customers
  db::Sql order;      // "ORDER BY table."
  db::Sql id;         // ", table.id": the tie-breaker of the order
  db::Sql customer;
  db::Sql subscription;
  // Takes an array, unlike the two id filters before it; an empty array matches no row.
  db::Sql subscriptions;
  db::Sql reseller;
  db::Sql search;
  db::Sql total{""};  // without any filter; empty: counted with count
};
// LEFT JOIN keeps objects whose customer row is missing, so they are still counted and listed.
#define ZORVIK_LIST_FROM(table) \
  " FROM " table " LEFT JOIN customers ON customers.id = " table ".customer_id"
// One bound pattern serves all four columns. The outer parentheses keep the ORs together: joined
// to another condition by AND without them, a match on a later column would slip past the customer
// or reseller filter.
#define ZORVIK_LIST_SEARCH(table, a, b)                                                     \
  "(" table "." a " ILIKE $1 OR " table "." b " ILIKE $1 OR customers.first_name ILIKE $1 " \
  "OR customers.last_name ILIKE $1)"
// In PostgreSQL, joining text with NULL gives NULL, so each part falls back to ''. A missing
// customer thus yields a single space, not NULL.
#define ZORVIK_CUSTOMER_NAME \
  "COALESCE(customers.first_name, '') || ' ' || COALESCE(customers.last_name, '')"
#define ZORVIK_PAGE_ROWS(table) \
  " page JOIN " table " ON " table ".id = page.id LEFT JOIN customers ON customers.id = " table \
  ".customer_id"
// The order of the columns in page is a contract with listMailboxes, which reads them by position
// from 0 (id) to 10 (subscription_id). Adding a column in the middle shifts each one after it.
constexpr ListSql kMailboxList{
    .count = "SELECT count(*)" ZORVIK_LIST_FROM("mailboxes"),
    .page_ids = "SELECT mailboxes.id" ZORVIK_LIST_FROM("mailboxes"),
    .page = "SELECT mailboxes.id, mailboxes.customer_id, " ZORVIK_CUSTOMER_NAME
            ", mailboxes.email, mailboxes.domain, mailboxes.quota_mb, mailboxes.used_mb, "
            "mailboxes.active, mailboxes.created_at, mailboxes.updated_at, "
            "mailboxes.subscription_id",
    .page_rows = ZORVIK_PAGE_ROWS("mailboxes"),
    .order = " ORDER BY mailboxes.",
    .id = ", mailboxes.id",
    .customer = "mailboxes.customer_id = $1",
    .subscription = "mailboxes.subscription_id = $1",
    .subscriptions = "mailboxes.subscription_id = ANY($1)",
    .reseller = "customers.reseller_id = $1",
    .search = ZORVIK_LIST_SEARCH("mailboxes", "email", "domain"),
    .total = ZORVIK_COUNTED_TOTAL("mailboxes", "SELECT count(*) FROM mailboxes"),
};
// Eight columns, read by position 0 to 7 in listForwarderPage; subscription_id can be filtered on
// but is not selected, since no usage refresh follows this list.
constexpr ListSql kForwarderList{
    .count = "SELECT count(*)" ZORVIK_LIST_FROM("forwarders"),
    .page_ids = "SELECT forwarders.id" ZORVIK_LIST_FROM("forwarders"),
    .page = "SELECT forwarders.id, forwarders.customer_id, " ZORVIK_CUSTOMER_NAME
            ", forwarders.source, forwarders.destination, forwarders.allowed_senders, "
            "forwarders.created_at, forwarders.updated_at",
    .page_rows = ZORVIK_PAGE_ROWS("forwarders"),
    .order = " ORDER BY forwarders.",
    .id = ", forwarders.id",
    .customer = "forwarders.customer_id = $1",
    .subscription = "forwarders.subscription_id = $1",
    .subscriptions = "forwarders.subscription_id = ANY($1)",
    .reseller = "customers.reseller_id = $1",
    .search = ZORVIK_LIST_SEARCH("forwarders", "source", "destination"),
    .total = ZORVIK_COUNTED_TOTAL("forwarders", "SELECT count(*) FROM forwarders"),
};
#undef ZORVIK_PAGE_ROWS
#undef ZORVIK_CUSTOMER_NAME
#undef ZORVIK_LIST_SEARCH
#undef ZORVIK_LIST_FROM
constexpr db::Sql kMailHosts =
    "SELECT name FROM domains WHERE name = ANY($1) AND mail_host_enabled";
// A domain without a server of its own comes back as 0, which refreshMailboxUsage replaces with
// the gateway.
constexpr db::Sql kDomainMailServers =
    "SELECT name, COALESCE(mail_server_id, 0) FROM domains WHERE name = ANY($1)";

// A number of the query string; 0 when absent, nullopt after 400.
std::optional<uint64_t> idQuery(http::Context& c, std::string_view key) {
  const std::string_view v = c.query(key);
  // An empty value counts as absent, so "subscription_id=" reads as 0 instead of failing.
  if (v.empty()) return 0;
  if (auto n = text::parse_id(v)) return *n;
  answer(c, {400, "invalid " + std::string(key), "Ungültige Anfrage"});
  return std::nullopt;
}

}  // namespace

// What one route may show and how it logs failures. Ids of 0 and an unset subscriptions leave
// their filter out, so a route must set the fields that confine its caller; the defaults suit the
// mailbox lists.
struct EmailHandler::ListScope {
  uint64_t customer_id = 0;
  uint64_t subscription_id = 0;
  // A customer's list: the subscriptions whose objects it may show.
  std::optional<std::vector<uint64_t>> subscriptions;
  uint64_t reseller_id = 0;
  bool refresh_usage = true;
  std::string_view count_log = "failed to count mailboxes";
  std::string_view list_log = "failed to list mailboxes";
};

void EmailHandler::AdminListMailboxes(http::Context& c) {
  // Any customer_id that is no number lists every customer's mailboxes.
  const uint64_t customer_id = text::parse_id(c.query("customer_id")).value_or(0);
  auto sub = idQuery(c, "subscription_id");
  if (!sub) return;
  listMailboxes(c, {.customer_id = customer_id, .subscription_id = *sub});
}

void EmailHandler::CustomerListMailboxes(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_);
  if (!customer_id) return;
  auto sub = idQuery(c, "subscription_id");
  if (!sub) return;
  // The requested subscription reaches the query only through the gate's result, which is why
  // subscription_id is not set in the scope below.
  auto subs = listGate(c, *db_, *customer_id, *sub, "mail_enabled");
  if (!subs) return;
  listMailboxes(c, {.customer_id = *customer_id, .subscriptions = std::move(*subs)});
}

void EmailHandler::ResellerListMailboxes(http::Context& c) {
  auto reseller = callerReseller(c, *db_);
  if (!reseller) return;
  listMailboxes(c, {.reseller_id = *reseller,
                    .refresh_usage = false,
                    .count_log = "failed to count reseller mailboxes",
                    .list_log = "failed to list reseller mailboxes"});
}

namespace {

// One page of a list: the count, then the rows in the whitelisted order;
// nullopt after a failure was logged and answered. db is bound to the
// request: a client that leaves cancels the statement it waits for. A zero
// id and an empty search are no filter.
template <class Item, class Row>
std::optional<std::vector<Item>> readPage(http::Context& c, db::Executor& db,
                                          const PaginationParams& p, const auto& scope,
                                          const ListSql& sql, const SortWhitelist& sort,
                                          int64_t& total, Row row) {
  ListFilter f(p);
  if (scope.customer_id != 0) f.where(sql.customer, scope.customer_id);
  if (scope.subscription_id != 0) f.where(sql.subscription, scope.subscription_id);
  // A set but empty list still adds its filter and so matches nothing; testing for emptiness
  // instead would drop the filter and show rows of subscriptions outside the list.
  if (scope.subscriptions) {
    // PostgreSQL has no unsigned integers, so the ids are copied into signed ones for the array
    // parameter.
    std::vector<int64_t> ids(scope.subscriptions->begin(), scope.subscriptions->end());
    f.where(sql.subscriptions, ids);
  }
  if (scope.reseller_id != 0) f.where(sql.reseller, scope.reseller_id);
  // A search for "info" becomes "%info%" and so matches anywhere in a column, in either case; the
  // pattern travels as a parameter, not as SQL text.
  if (!p.Search.empty()) f.where(sql.search, "%" + p.Search + "%");
  auto n = db.exec(f.count(sql.count, sql.total), f.count_params());
  if (!n) {
    answer_error(c, n.error(), {.log = scope.count_log});
    return std::nullopt;
  }
  total = n->template get<int64_t>(0, 0);
  // The id after the whitelisted column keeps pages apart where it ties.
  const db::Sql direction = p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC");
  db::DynamicSql order(sql.order);
  // The whitelist picks the column, as names cannot be bound as parameters. Sorting by email with
  // "desc" gives ORDER BY mailboxes.email DESC, mailboxes.id DESC, quoting aside; with one
  // direction for both, an index on the two columns can be read backwards.
  order.ident(sort.BareColumn(p.Sort)).add(direction).add(sql.id).add(direction);
  auto rows = db.exec(f.page_first(sql.page, sql.page_ids, sql.page_rows, order), f.page_params());
  if (!rows) {
    answer_error(c, rows.error(), {.log = scope.list_log});
    return std::nullopt;
  }
  std::vector<Item> items;
  items.reserve(rows->size());
  // row runs once for each result row, in order; listMailboxes relies on that to keep its second
  // vector aligned.
  for (int i = 0; i < rows->size(); ++i) items.push_back(row(*rows, i));
  return items;
}

}  // namespace

void EmailHandler::listMailboxes(http::Context& c, const ListScope& scope) {
  const PaginationParams p = ParsePagination(c);
  int64_t total = 0;
  // Parallel to the items: subscriptions[i] belongs to items[i], and startUsageRefresh indexes
  // both with the same i.
  std::vector<uint64_t> subscriptions;
  db::WithContext db(*db_, c.call_context());
  auto items =
      readPage<mailboxListItem>(c, db, p, scope, kMailboxList, MailboxSort, total,
                                [&subscriptions](const db::Rows& r, int i) {
                                  subscriptions.push_back(r.get<uint64_t>(i, 10));
                                  return mailboxListItem{.id = r.get<uint64_t>(i, 0),
                                                         .customer_id = r.get<uint64_t>(i, 1),
                                                         .customer_name = r.get<std::string>(i, 2),
                                                         .email = r.get<std::string>(i, 3),
                                                         .domain = r.get<std::string>(i, 4),
                                                         .quota_mb = r.get<int64_t>(i, 5),
                                                         .used_mb = r.get<int64_t>(i, 6),
                                                         .active = r.get<bool>(i, 7),
                                                         .created_at = r.get<Time>(i, 8),
                                                         .updated_at = r.get<Time>(i, 9)};
                                });
  if (!items) return;
  enrichMailHost(*items);
  c.ok(NewPaginatedResponse(*items, total, p));
  // Starts after the answer, so the client does not wait for agents; the page shows the used_mb
  // stored before, and new figures can appear in a later listing.
  if (scope.refresh_usage) startUsageRefresh(*items, subscriptions);
}

void EmailHandler::startUsageRefresh(const std::vector<mailboxListItem>& items,
                                     const std::vector<uint64_t>& subscriptions) {
  if (items.empty() || !resolver_) return;
  auto claim = usage_refresh_->claim(
      subscriptions, [clock = services_.clock] { return clock.steady_now(); });
  if (!claim) return;
  const auto& taken = claim->scopes();
  std::vector<std::string> emails;
  // Narrows the page to the claimed subscriptions: with mailboxes of subscriptions 4, 4 and 9 and
  // only 4 claimed, the first two addresses are kept. This reads taken before the claim moves into
  // the job.
  for (size_t i = 0; i < items.size(); ++i)
    if (std::find(taken.begin(), taken.end(), subscriptions[i]) != taken.end())
      emails.push_back(items[i].email);
  // The claim ends with the job, however it ends.
  StartJob(lifecycle_, "mailbox usage refresh",
           [self = shared_from_this(), emails = std::move(emails),
            claim = std::move(claim)](const CallContext& bg) mutable {
             // self keeps the handler alive until the job is done, and bg is the job's own
             // context, not that of the request, which has been answered by then. The call moves
             // the captured addresses, hence the mutable lambda.
             self->refreshMailboxUsage(bg, std::move(emails));
           });
}

void EmailHandler::listForwarderPage(http::Context& c, const ListScope& scope) {
  const PaginationParams p = ParsePagination(c);
  int64_t total = 0;
  db::WithContext db(*db_, c.call_context());
  auto items = readPage<forwarderListItem>(c, db, p, scope, kForwarderList,
                                           ForwarderSort, total, [](const db::Rows& r, int i) {
                                             return forwarderListItem{
                                                 .id = r.get<uint64_t>(i, 0),
                                                 .customer_id = r.get<uint64_t>(i, 1),
                                                 .customer_name = r.get<std::string>(i, 2),
                                                 .source = r.get<std::string>(i, 3),
                                                 .destination = r.get<std::string>(i, 4),
                                                 .allowed_senders = r.get<std::string>(i, 5),
                                                 .created_at = r.get<Time>(i, 6),
                                                 .updated_at = r.get<Time>(i, 7)};
                                           });
  if (!items) return;
  c.ok(NewPaginatedResponse(*items, total, p));
}

// Serves the administrator and the customer. id is set just for a customer and afterwards tells
// the two apart.
void EmailHandler::listForwarders(http::Context& c, std::string_view scope) {
  uint64_t customer_id = 0;
  std::optional<uint64_t> id;
  // Only the exact text "admin" lifts the confinement; another value is treated as a customer and
  // must pass callerCustomer.
  if (scope != "admin") {
    id = callerCustomer(c, *db_);
    if (!id) return;
    customer_id = *id;
  }
  auto sub = idQuery(c, "subscription_id");
  if (!sub) return;
  std::optional<std::vector<uint64_t>> subs;
  if (id) {
    subs = listGate(c, *db_, customer_id, *sub, "mail_enabled");
    if (!subs) return;
  }
  // An administrator filters by the requested id directly; for a customer it is 0 because subs
  // already holds the gate's result.
  listForwarderPage(c, {.customer_id = customer_id,
                        .subscription_id = id ? 0 : *sub,
                        .subscriptions = std::move(subs),
                        .refresh_usage = false,
                        .count_log = "failed to count forwarders",
                        .list_log = "failed to list forwarders"});
}

void EmailHandler::CustomerListForwarders(http::Context& c) { listForwarders(c, "customer"); }

void EmailHandler::ResellerListForwarders(http::Context& c) {
  auto reseller = callerReseller(c, *db_);
  if (!reseller) return;
  listForwarderPage(c, {.reseller_id = *reseller,
                        .refresh_usage = false,
                        .count_log = "failed to count reseller forwarders",
                        .list_log = "failed to list reseller forwarders"});
}

// Sets mail_host on each item: for shop.example it is mail.shop.example when the domain has its
// mail host enabled, otherwise shop.example itself. It must run before the answer is built, as it
// does in listMailboxes.
void EmailHandler::enrichMailHost(std::vector<mailboxListItem>& items) const {
  if (items.empty()) return;
  // A set, so fifty mailboxes of one domain ask for it once, and one query serves the whole page.
  std::set<std::string> domains;
  for (const auto& it : items)
    if (!it.domain.empty()) domains.insert(it.domain);
  std::set<std::string> with_host;
  // A failed query leaves with_host empty; the list is still answered, with plain domains as
  // hosts.
  if (auto rows = db_->exec(kMailHosts, {std::vector<std::string>(domains.begin(), domains.end())}))
    for (int i = 0; i < rows->size(); ++i) with_host.insert(rows->get<std::string>(i, 0));
  for (auto& it : items)
    it.mail_host = with_host.contains(it.domain) ? "mail." + it.domain : it.domain;
}

// Asks each responsible server for its share of the addresses: domains are looked up in one query,
// addresses grouped by server, then one refresh made per group.
void EmailHandler::refreshMailboxUsage(const CallContext& ctx,
                                       std::vector<std::string> emails) const {
  if (emails.empty() || !resolver_) return;
  const uint64_t gateway = resolver_->MailGatewayServerID();
  std::set<std::string> names;
  for (const auto& e : emails)
    if (const size_t at = e.find('@'); at != std::string::npos) names.insert(e.substr(at + 1));
  std::map<std::string, uint64_t> server_of_domain;
  // After a failed query the map is empty and the addresses go to the gateway, the same as for
  // domains not found.
  if (auto rows =
          db_->exec(kDomainMailServers, {std::vector<std::string>(names.begin(), names.end())}))
    for (int i = 0; i < rows->size(); ++i)
      server_of_domain[rows->get<std::string>(i, 0)] = rows->get<uint64_t>(i, 1);

  std::map<uint64_t, std::vector<std::string>> groups;
  for (auto& e : emails) {
    const size_t at = e.find('@');
    // Exactly one "@": a local part and a domain.
    if (at == std::string::npos || e.find('@', at + 1) != std::string::npos) continue;
    auto it = server_of_domain.find(e.substr(at + 1));
    // The domain's own server wins; 0 or an unknown domain falls back to the gateway. With server
    // 3 stored and gateway 1 the target is 3, with 0 stored it is 1.
    const uint64_t target = it != server_of_domain.end() && it->second != 0 ? it->second : gateway;
    // With no gateway either, target is 0 and the address is left out.
    if (target != 0) groups[target].push_back(std::move(e));
  }
  for (auto& [server_id, addresses] : groups) {
    auto client = serverAgent(*resolver_, server_id);
    // Skips just this server's group, so one server without a client does not hold up the others.
    if (!client || !*client) continue;
    // Logs its own failures; the count is not needed here.
    services::RefreshMailboxUsage(*db_, **client, ctx, addresses,
                                  "failed to refresh mailbox usage");
  }
}

}  // namespace zorvik::handlers
