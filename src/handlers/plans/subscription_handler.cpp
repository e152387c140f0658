/*
 * Creates subscriptions for administrators and serves the lists and details for administrators,
 * resellers and customers. Creation checks the request, hands the order to the provisioner, then
 * writes the audit entry, emits the webhook and answers with the access data and server addresses.
 * The administrator's and the reseller's list share one routine in which a reseller id of 0 stands
 * for the administrator, and both details share another that does no access check itself. Result
 * columns are read by position, so the SQL texts and the code reading them must change together.
 * The helpers for failed orders and server addresses also serve the reseller's creation.
 */
#include "handlers/plans/subscription_handler.h"

#include <boost/describe.hpp>

#include "base/text.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/pagination.h"
#include "handlers/common/tables.h"
#include "handlers/common/reseller_access.h"
#include "handlers/common/reseller_usage.h"
#include "json/json.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "models/customers.h"
#include "services/events.h"
#include "services/provisioning/provisioner.h"

namespace zorvik::handlers {
namespace {

// One body serves two orders. With customer_id the subscription goes to that customer and the
// name, email and reseller fields are not used; without it they describe the customer to create.
struct createSubscriptionRequest {
  std::optional<uint64_t> customer_id;
  std::string first_name;
  std::string last_name;
  std::string company;
  std::string email;
  std::optional<uint64_t> reseller_id;
  uint64_t package_id = 0;
  std::string domain;
  std::string php_version;
  std::optional<uint64_t> server_id;
  std::optional<uint64_t> ip_address_id;
  std::optional<uint64_t> mail_server_id;
};
BOOST_DESCRIBE_STRUCT(createSubscriptionRequest, (),
                      (customer_id, first_name, last_name, company, email, reseller_id, package_id,
                       domain, php_version, server_id, ip_address_id, mail_server_id))
// The list's and the detail's failure: "message" left empty.
constexpr Answer kListFailed{500, "internal server error", ""};

// Only package_id is needed in both cases. The fields a new customer needs depend on customer_id
// being absent, so AdminCreate checks them itself.
constexpr json::Field kCreateFields[] = {{"package_id", "", json::kRequired}};
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(
    const createSubscriptionRequest*) {
  return kCreateFields;
}

// The answer for an existing customer. It is filled by position in AdminCreate, so the order of
// the fields matters.
struct addedSubscription {
  uint64_t subscription_id = 0;
  std::string main_domain;
  std::string ftp_password;
  std::string server_ipv4;
  std::string server_ipv6;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(addedSubscription, (),
                      (subscription_id, main_domain, ftp_password, server_ipv4, server_ipv6, warnings))
constexpr json::Field kAddedFields[] = {{"warnings", "", json::kOmitEmpty}};
// An order without warnings leaves the key out of the answer altogether instead of sending an
// empty list.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const addedSubscription*) {
  return kAddedFields;
}

// The answer when a customer was created as well: it adds the customer's id and generated
// password. It shares kAddedFields, so warnings is left out when empty here too.
struct createdCustomerSubscription {
  uint64_t subscription_id = 0;
  std::string main_domain;
  uint64_t customer_id = 0;
  std::string generated_password;
  std::string ftp_password;
  std::string server_ipv4;
  std::string server_ipv6;
  std::vector<std::string> warnings;
};
BOOST_DESCRIBE_STRUCT(createdCustomerSubscription, (),
                      (subscription_id, main_domain, customer_id, generated_password, ftp_password,
                       server_ipv4, server_ipv6, warnings))
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(
    const createdCustomerSubscription*) {
  return kAddedFields;
}

// One row of both lists. For a reseller, list leaves server_id and server_name empty.
struct subscriptionListItem {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  std::string customer_name;
  std::string customer_email;
  uint64_t package_id = 0;
  std::string package_name;
  std::optional<uint64_t> server_id;
  std::string server_name;
  std::string status;
  std::string main_domain;
  int64_t sites_count = 0;
  int64_t domains_count = 0;
  std::optional<Time> expires_at;
  // Already formatted by the statement in UTC to the minute, hence a string where expires_at is a
  // Time.
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(subscriptionListItem, (),
                      (id, customer_id, customer_name, customer_email, package_id, package_name,
                       server_id, server_name, status, main_domain, sites_count, domains_count,
                       expires_at, created_at))
constexpr json::Field kListItemFields[] = {{"expires_at", "", json::kOmitEmpty}};
// A subscription without an end date has no expires_at key in its list entry.
[[maybe_unused]] constexpr std::span<const json::Field> zorvik_json_fields(const subscriptionListItem*) {
  return kListItemFields;
}

// The detail fills this by position from consecutive columns, so the fields must keep the order of
// the limit columns in kDetail.
struct packageLimits {
  int64_t max_sites = 0;
  int64_t max_domains = 0;
  int64_t max_databases = 0;
  int64_t max_postgres_databases = 0;
  int64_t max_mailboxes = 0;
  int64_t max_ftp_accounts = 0;
  int64_t max_cron_jobs = 0;
  int64_t disk_quota_mb = 0;
};
BOOST_DESCRIBE_STRUCT(packageLimits, (),
                      (max_sites, max_domains, max_databases, max_postgres_databases, max_mailboxes,
                       max_ftp_accounts, max_cron_jobs, disk_quota_mb))

struct masterFTPInfo {
  std::string username;
  std::string home;
  std::string host;
  // Not read from the database: the detail leaves this field out of its initializer, so 22 is what
  // it answers.
  int64_t port = 22;
};
BOOST_DESCRIBE_STRUCT(masterFTPInfo, (), (username, home, host, port))

struct subscriptionDetail {
  uint64_t id = 0;
  uint64_t customer_id = 0;
  uint64_t package_id = 0;
  std::string package_name;
  std::string status;
  std::string home_dir;
  std::string main_domain;
  std::optional<Time> expires_at;
  Time created_at;
  int64_t sites_count = 0;
  int64_t domains_count = 0;
  int64_t databases_count = 0;
  int64_t mailboxes_count = 0;
  int64_t ftp_count = 0;
  int64_t cronjobs_count = 0;
  int64_t disk_usage_mb = 0;
  // Raw JSON, so that a missing package can be shown as an empty object instead of a set of zero
  // limits.
  json::Raw limits;
  masterFTPInfo master_ftp;
};
BOOST_DESCRIBE_STRUCT(subscriptionDetail, (),
                      (id, customer_id, package_id, package_name, status, home_dir, main_domain,
                       expires_at, created_at, sites_count, domains_count, databases_count,
                       mailboxes_count, ftp_count, cronjobs_count, disk_usage_mb, limits, master_ftp))

struct customerSubscriptionItem {
  uint64_t id = 0;
  std::string package_name;
  std::string status;
  std::string main_domain;
  Time created_at;
};
BOOST_DESCRIBE_STRUCT(customerSubscriptionItem, (), (id, package_name, status, main_domain, created_at))

constexpr db::Sql kServerIPs =
    "SELECT address, nat_address FROM ip_addresses WHERE server_id = $1 AND active = true "
    "ORDER BY type, id";

// Both lists, with the conditions of the filters given (each numbers its
// one value $1); the page's rows are chosen before their counts are
// computed. Filters are compared as text cast to the column, so a
// malformed number fails the statement as it would fail the comparison.
constexpr db::Sql kListCount =
    "SELECT count(*) FROM subscriptions s LEFT JOIN customers c ON c.id = s.customer_id";
// Each subscription has at most one customer: the join adds no rows.
constexpr db::Sql kListTotal =
    ZORVIK_COUNTED_TOTAL("subscriptions", "SELECT count(*) FROM subscriptions");
// Picks only subscription rows. The customer is joined because the search condition refers to its
// names and email.
constexpr db::Sql kListRows =
    "SELECT s.* FROM subscriptions s LEFT JOIN customers c ON c.id = s.customer_id";
// The columns are read by position 0 to 14 in list, so adding or moving one means changing the
// indexes there. The domain count leaves out aliases.
constexpr db::Sql kListPage =
    "SELECT s.id, s.customer_id, coalesce(c.first_name, ''), coalesce(c.last_name, ''), "
    "coalesce(c.email, ''), s.package_id, coalesce(p.name, ''), s.server_id, coalesce(sv.name, ''), "
    "s.status, s.main_domain, "
    "(SELECT count(*) FROM sites WHERE sites.subscription_id = s.id), "
    "(SELECT count(*) FROM domains WHERE domains.subscription_id = s.id AND NOT domains.is_alias), "
    "s.expires_at, to_char(s.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI')";
// The leading "s" names the chosen page rows, so the columns above can use the same prefix as the
// filters. The left joins keep a subscription in the list when its customer, package or server is
// missing.
constexpr db::Sql kListJoins =
    " s LEFT JOIN customers c ON c.id = s.customer_id LEFT JOIN packages p ON p.id = s.package_id "
    "LEFT JOIN servers sv ON sv.id = s.server_id";
constexpr db::Sql kByCustomer = "s.customer_id = $1::text::bigint";
constexpr db::Sql kByStatus = "s.status = $1";
constexpr db::Sql kByPackage = "s.package_id = $1::text::bigint";
constexpr db::Sql kByServer = "s.server_id = $1::text::bigint";
// The row's copy of its customer's reseller: the reseller's page walks its
// own rows in the (reseller_id, id) index.
constexpr db::Sql kByReseller = "s.reseller_id = $1";
#define ZORVIK_SUB_SEARCH                                                                    \
  "s.main_domain ILIKE '%' || $1 || '%' OR c.first_name ILIKE '%' || $1 || '%' OR "         \
  "c.last_name ILIKE '%' || $1 || '%'"
// The parentheses keep the alternatives together as one condition; without them an OR could reach
// past the reseller or status condition standing beside it.
constexpr db::Sql kSearch = "(" ZORVIK_SUB_SEARCH ")";
// The administrator's search also matches the email; a reseller's search uses the variant without
// it.
constexpr db::Sql kSearchWithEmail = "(" ZORVIK_SUB_SEARCH " OR c.email ILIKE '%' || $1 || '%')";
#undef ZORVIK_SUB_SEARCH

// Everything the detail shows comes from one statement, with columns 0 to 27 read by position.
// Column 3 tells whether the package row exists, which the limits can't show because coalesce
// turns a missing package into zeros as well.
constexpr db::Sql kDetail =
    "SELECT s.id, s.customer_id, s.package_id, p.id IS NOT NULL, coalesce(p.name, ''), s.status, "
    "s.home_dir, s.main_domain, s.expires_at, s.created_at, "
    "(SELECT count(*) FROM sites WHERE subscription_id = s.id), "
    "(SELECT count(*) FROM domains WHERE subscription_id = s.id), "
    "(SELECT count(*) FROM databases WHERE subscription_id = s.id), "
    "(SELECT count(*) FROM mailboxes WHERE subscription_id = s.id), "
    "(SELECT count(*) FROM ftp_accounts WHERE subscription_id = s.id), "
    "(SELECT count(*) FROM cron_jobs WHERE subscription_id = s.id), "
    "s.disk_usage_mb, coalesce(p.max_sites, 0), coalesce(p.max_domains, 0), "
    "coalesce(p.max_databases, 0), coalesce(p.max_postgres_databases, 0), "
    "coalesce(p.max_mailboxes, 0), coalesce(p.max_ftp_accounts, 0), coalesce(p.max_cron_jobs, 0), "
    "coalesce(p.disk_quota_mb, 0), s.master_ftp_username, s.master_ftp_home, "
    "coalesce(sv.hostname, '') FROM subscriptions s LEFT JOIN packages p ON p.id = s.package_id "
    "LEFT JOIN servers sv ON sv.id = s.server_id WHERE s.id = $1";

// The left join keeps a subscription whose package is gone, with an empty package name.
constexpr db::Sql kCustomerList =
    "SELECT s.id, coalesce(p.name, ''), s.status, s.main_domain, s.created_at FROM subscriptions s "
    "LEFT JOIN packages p ON p.id = s.package_id WHERE s.customer_id = $1";


// An unreadable id becomes 0 and goes through the normal lookup instead of needing its own
// refusal.
uint64_t path_number(const http::Context& c) {
  return text::parse_id(c.param("id")).value_or(0);
}

}  // namespace

// Turns a failed order into an answer for all creating handlers. Two known causes get their own
// status, 503 for a busy provisioner and 409 for a taken domain; everything else is a 500 logged
// under the caller's text.
void answerOrderFailure(http::Context& c, const Error& e, std::string_view log) {
  if (e.is(services::kErrProvisioningBusy)) {
    // Tells the client to wait five seconds before trying again. The header has to be set before
    // the answer is written.
    c.set_header("Retry-After", "5");
    return answer_failure(c, log,
                          {503, "provisioning busy", "Zu viele Einrichtungen gleichzeitig, bitte erneut versuchen"});
  }
  // A domain hosted elsewhere (also by an order at the same moment) is the
  // caller's to change, not the panel's fault.
  if (e.is(services::kErrDomainTaken)) {
    const std::string why = "Erstellung fehlgeschlagen: " + e.message();
    return answer(c, {409, why, ""});
  }
  const std::string why = "Erstellung fehlgeschlagen: " + shown(e);
  answer_error(c, e, {.log = log, .internal = {500, why, ""}});
}

// Best effort by design of its return value: no server, a failed read and a server without active
// addresses all give empty strings. Callers use it after a completed order, which a missing
// address must not turn into a failure.
ServerIPs resolveServerIPs(db::Executor& db, std::optional<uint64_t> server_id) {
  ServerIPs out;
  if (!server_id || *server_id == 0) return out;
  auto rows = db.exec(kServerIPs, {*server_id});
  if (!rows) return out;
  for (int i = 0; i < rows->size(); ++i) {
    const std::string addr = rows->get<std::string>(i, 0);
    const std::string nat = rows->get<std::string>(i, 1);
    // A colon occurs in IPv6 notation but not in a plain IPv4 address, so it decides the slot. The
    // test looks at the address itself, not at its NAT address.
    std::string& slot = addr.find(':') != std::string::npos ? out.ipv6 : out.ipv4;
    // The first address of each family wins, in the order of type and then id from the statement.
    // A NAT address, where given, is shown instead of the address it stands for.
    if (slot.empty()) slot = nat.empty() ? addr : nat;
  }
  return out;
}

// Both branches end alike, with audit entry, webhook and a created answer; they differ in the
// provisioner call and in whether a customer's password is returned.
void SubscriptionHandler::AdminCreate(http::Context& c) {
  createSubscriptionRequest in;
  if (!bindInto(c, in, {.message = ""})) return;
  // An unparsable name would reach the agent and the rows; it is refused
  // like any other failed order.
  if (!in.domain.empty() && !Matches(Pattern::SiteDomain, in.domain)) {
    return answer(c, {400, "Erstellung fehlgeschlagen: ungültiger Domainname " + text::quote(in.domain), ""});
  }
  const middleware::Claims* me = middleware::GetClaims(c);
  // Used only as the webhook's user id; without claims it is 0.
  const uint64_t actor = me ? me->user_id : 0;
  const auto ips_of = [&](const models::Subscription& s) { return resolveServerIPs(*db_, s.server_id); };

  // Presence alone decides: a customer_id of 0 still takes this branch and is passed to the
  // provisioner.
  if (in.customer_id) {
    auto r = provisioner_->AddSubscriptionToCustomer(
        c.call_context(), {.customer_id = *in.customer_id, .package_id = in.package_id,
                           .domain = in.domain, .php_version = in.php_version,
                           .server_id = in.server_id, .ip_address_id = in.ip_address_id,
                           .mail_server_id = in.mail_server_id});
    // Returns before the audit entry and the webhook, so neither reports a subscription that
    // wasn't created.
    if (!r) return answerOrderFailure(c, r.error(), "failed to add subscription");
    const auto& sub = r->subscription;
    LogAction(*db_, c, "create", "subscription", sub.id, sub.main_domain, "");
    // events_ may be null; the order is complete either way.
    if (events_)
      events_->EmitWebhook("subscription.created", actor,
                           {{"subscription_id", int64_t(sub.id)}, {"main_domain", sub.main_domain}});
    const ServerIPs ips = ips_of(sub);
    return c.created(addedSubscription{sub.id, sub.main_domain, r->ftp_password, ips.ipv4, ips.ipv6,
                                       r->warnings},
                     "Subscription erstellt");
  }

  // Reached only without a customer_id. company and reseller_id may stay empty.
  if (in.first_name.empty() || in.last_name.empty() || in.email.empty())
    return answer(c, {400, "Für neue Kunden sind first_name, last_name und email erforderlich", ""});
  using U = models::User;
  constexpr Answer kEmailTaken{409, "E-Mail wird bereits verwendet", ""};
  // Used twice: before the order to refuse a known address early, and after a failed insert to
  // tell a clash over the email from a clash over another unique value.
  const auto email_used = [&] {
    auto used = db::count(*db_, db::Query<U>().where_eq(&U::email, in.email));
    return used && *used > 0;
  };
  if (email_used()) return answer(c, kEmailTaken);
  auto r = provisioner_->CreateCustomerWithSubscription(
      c.call_context(), {.first_name = in.first_name, .last_name = in.last_name,
                         .company = in.company, .email = in.email, .reseller_id = in.reseller_id,
                         .package_id = in.package_id, .domain = in.domain,
                         .php_version = in.php_version, .server_id = in.server_id,
                         .ip_address_id = in.ip_address_id, .mail_server_id = in.mail_server_id});
  // Two orders for one new address at once: the later insert meets the
  // other's user row.
  if (!r && db::is_unique_violation(r.error()) && email_used()) return answer(c, kEmailTaken);
  // A unique violation that is not about the email ends up here too and is answered as a general
  // failed order.
  if (!r) return answerOrderFailure(c, r.error(), "failed to create customer with subscription");
  // The result's subscription is optional, so a default-constructed one takes its place and the
  // lines below need no test of their own.
  const models::Subscription sub = r->subscription.value_or(models::Subscription{});
  LogAction(*db_, c, "create", "subscription", sub.id, sub.main_domain, "");
  if (events_)
    events_->EmitWebhook("subscription.created", actor,
                         {{"subscription_id", int64_t(sub.id)}, {"main_domain", sub.main_domain}});
  const ServerIPs ips = ips_of(sub);
  c.created(createdCustomerSubscription{sub.id, sub.main_domain, r->customer.id, r->password,
                                        r->ftp_password, ips.ipv4, ips.ipv6, r->warnings},
            "Kunde und Subscription erstellt");
}

// The 0 stands for no reseller: all filters apply and no reseller condition is added.
void SubscriptionHandler::AdminList(http::Context& c) { list(c, 0); }

void SubscriptionHandler::ResellerList(http::Context& c) {
  // The id passed on must be a real reseller's, since list reads 0 as the administrator's view.
  if (auto reseller = callerReseller(c, *db_)) list(c, *reseller);
}

// Builds the filters once and uses them for both the total and the page, so the two describe the
// same set of subscriptions.
void SubscriptionHandler::list(http::Context& c, uint64_t reseller_id) {
  const bool admin = reseller_id == 0;
  const PaginationParams p = ParsePagination(c);
  // With used false the parameter reads as empty, so a reseller sending package_id or server_id
  // has it ignored instead of refused.
  const auto filter = [&](std::string_view key, bool used) {
    return used ? std::string(c.query(key)) : std::string();
  };
  const std::string customer = filter("customer_id", true), status = filter("status", true),
                    package = filter("package_id", admin), server = filter("server_id", admin);
  ListFilter f(p);
  if (!customer.empty()) f.where(kByCustomer, customer);
  if (!status.empty()) f.where(kByStatus, status);
  if (!package.empty()) f.where(kByPackage, package);
  if (!server.empty()) f.where(kByServer, server);
  if (!p.Search.empty()) f.where(admin ? kSearchWithEmail : kSearch, p.Search);
  // Added for every reseller request whatever the other filters are; this condition is what limits
  // the page to its own subscriptions.
  if (reseller_id != 0) f.where(kByReseller, reseller_id);
  // The reseller's list fails as the administrator's does: a total of 0
  // and an empty page would tell a reseller its customers were gone.
  // Unfiltered, the reseller's total is its counter.
  const bool filtered = !customer.empty() || !status.empty() || !package.empty() || !server.empty() ||
                        !p.Search.empty();
  auto total = [&]() -> Result<int64_t> {
    // The counter covers all of the reseller's subscriptions, so it is right only without filters.
    // With 40 subscriptions and a status filter matching 3, the counter would say 40; the count
    // statement gives 3.
    if (reseller_id != 0 && !filtered) {
      auto usage = resellerUsageOf(*db_, reseller_id);
      if (!usage) return fail(usage.error());
      return usage->subscriptions;
    }
    auto n = db_->exec(f.count(kListCount, kListTotal), f.count_params());
    if (!n) return fail(n.error());
    return n->get<int64_t>(0, 0);
  }();
  if (!total)
    return answer_error(c, total.error(),
                        {.log = "failed to count subscriptions", .internal = kListFailed});
  const int64_t count = *total;
  std::vector<subscriptionListItem> items;
  // The highest id comes first. The order is part of choosing the page, and as ids are unique,
  // rows can't swap places between two pages.
  auto rows = db_->exec(
      f.page_first(kListPage, kListRows, kListJoins, db::DynamicSql(" ORDER BY s.id DESC")),
      f.page_params());
  if (!rows)
    return answer_error(c, rows.error(), {.log = "failed to list subscriptions", .internal = kListFailed});
  for (int i = 0; i < rows->size(); ++i) {
    // The indexes follow kListPage. Columns 7 and 8, the server's id and name, are fetched for
    // both callers but passed on only to the administrator.
    subscriptionListItem it{
        .id = rows->get<uint64_t>(i, 0),
        .customer_id = rows->get<uint64_t>(i, 1),
        .customer_name = rows->get<std::string>(i, 2) + " " + rows->get<std::string>(i, 3),
        .customer_email = rows->get<std::string>(i, 4),
        .package_id = rows->get<uint64_t>(i, 5),
        .package_name = rows->get<std::string>(i, 6),
        .server_id = admin ? rows->get<std::optional<uint64_t>>(i, 7) : std::nullopt,
        .server_name = admin ? rows->get<std::string>(i, 8) : std::string(),
        .status = rows->get<std::string>(i, 9),
        .main_domain = rows->get<std::string>(i, 10),
        .sites_count = rows->get<int64_t>(i, 11),
        .domains_count = rows->get<int64_t>(i, 12),
        .expires_at = rows->get<std::optional<Time>>(i, 13),
        .created_at = rows->get<std::string>(i, 14),
    };
    items.push_back(std::move(it));
  }
  // count is the number of all matching subscriptions, not of the items on this page.
  c.ok(NewPaginatedResponse(items, count, p));
}

void SubscriptionHandler::AdminGet(http::Context& c) { detail(c, path_number(c)); }

// Shows any subscription by id without asking who calls, so a caller with limited rights must have
// its ownership checked beforehand.
void SubscriptionHandler::detail(http::Context& c, uint64_t id) {
  auto rows = db_->exec(kDetail, {id});
  if (!rows)
    return answer_error(c, rows.error(), {.log = "failed to load subscription", .internal = kListFailed},
                        {{"id", id}});
  // The statement selects by id and its joins are left joins, so no row means the subscription
  // itself doesn't exist, not its package or server.
  if (rows->size() == 0) return answer(c, {404, "not found", ""});
  const auto n = [&](int col) { return rows->get<int64_t>(0, col); };
  subscriptionDetail d{
      .id = rows->get<uint64_t>(0, 0),
      .customer_id = rows->get<uint64_t>(0, 1),
      .package_id = rows->get<uint64_t>(0, 2),
      .package_name = rows->get<std::string>(0, 4),
      .status = rows->get<std::string>(0, 5),
      .home_dir = rows->get<std::string>(0, 6),
      .main_domain = rows->get<std::string>(0, 7),
      .expires_at = rows->get<std::optional<Time>>(0, 8),
      .created_at = rows->get<Time>(0, 9),
      .sites_count = n(10),
      .domains_count = n(11),
      .databases_count = n(12),
      .mailboxes_count = n(13),
      .ftp_count = n(14),
      .cronjobs_count = n(15),
      .disk_usage_mb = n(16),
      .limits = json::Raw{"{}"},
      .master_ftp = {.username = rows->get<std::string>(0, 25),
                     .home = rows->get<std::string>(0, 26),
                     .host = rows->get<std::string>(0, 27)},
  };
  // Only an existing package replaces the "{}". Columns 17 to 24 go in by position: 17 is
  // max_sites, 20 max_postgres_databases and 24 disk_quota_mb. A package whose limits are all 0
  // thus still shows its eight keys, unlike a missing one.
  if (rows->get<bool>(0, 3))
    d.limits = json::Raw{json::encode(packageLimits{n(17), n(18), n(19), n(20), n(21), n(22), n(23), n(24)})};
  c.ok(d);
}

// The customer is found through the user id in the claims, so the request has no say in whose
// subscriptions are listed.
void SubscriptionHandler::CustomerList(http::Context& c) {
  std::vector<customerSubscriptionItem> items;
  const middleware::Claims* me = middleware::GetClaims(c);
  using C = models::Customer;
  auto customer = me ? db::first(*db_, db::Query<C>().where_eq(&C::user_id, me->user_id))
                     : Result<C>(std::unexpect, Error("no claims"));
  // A user without a customer record gets an empty list with a normal answer, not an error.
  if (!customer) return c.ok(items);
  auto rows = db_->exec(kCustomerList, {customer->id});
  // rows is tested before its size, because a failed read holds no result to walk.
  for (int i = 0; rows && i < rows->size(); ++i)
    items.push_back({rows->get<uint64_t>(i, 0), rows->get<std::string>(i, 1),
                     rows->get<std::string>(i, 2), rows->get<std::string>(i, 3),
                     rows->get<Time>(i, 4)});
  c.ok(items);
}

void SubscriptionHandler::ResellerGetSubscription(http::Context& c) {
  const uint64_t id = path_number(c);
  // Must stay ahead of detail, which does no ownership check. The same id is used for both calls.
  if (!resellerOwnsSub(c, *db_, id)) return;
  detail(c, id);
}

}  // namespace zorvik::handlers
