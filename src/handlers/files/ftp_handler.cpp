// The lists of FTP accounts, and the operations on an existing one:
// deletion (server first, then the record) and a new password (server
// only). Both address the server of the site that holds the home.

#include "handlers/files/ftp_handler.h"

#include <map>
#include <set>
#include <vector>

#include "agent/ftp_endpoints.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "handlers/common/answer.h"
#include "handlers/common/audit.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/pagination.h"
#include "handlers/common/secure_password.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "handlers/files/ftp_answers.h"
#include "http/context.h"
#include "log/log.h"
#include "services/files/ftp_homes.h"
#include "services/services.h"
#include "services/tls/tls_reconciler.h"

namespace zorvik::handlers {

namespace {

using models::FTPAccount;

// Also the answer when the account exists but belongs to another customer: fetch puts the scope
// into the query, so both cases end in no row and look the same to the caller.
constexpr Answer kNotFound{404, "ftp account not found", "FTP-Account nicht gefunden"};

// A macro, because neighbouring string literals are joined at compile time: kCount and kPageIDs
// share one FROM, and a search may name customer columns in both. The LEFT JOIN keeps accounts
// whose customer row is missing, so they are still counted and listed.
#define ZORVIK_FTP_FROM \
  " FROM ftp_accounts LEFT JOIN customers ON customers.id = ftp_accounts.customer_id"
constexpr db::Sql kCount = "SELECT count(*)" ZORVIK_FTP_FROM;
// Every account: the join finds one customer a row or none.
constexpr db::Sql kAllTotal =
    ZORVIK_COUNTED_TOTAL("ftp_accounts", "SELECT count(*) FROM ftp_accounts");
// The page's ids first, through the index of the sort key (the join falls
// away unless a search names the customers), then the rows, names and
// servers of those ids only: a deep page skips index entries, not joined rows.
constexpr db::Sql kPageIDs = "SELECT ftp_accounts.id" ZORVIK_FTP_FROM;
// list reads these columns by position, 0 to 8, so a new or moved column must be changed there
// too. NULL names become empty text: "Anna" without a last name gives "Anna " and a missing
// customer gives a single blank. The last column is the subscription's server, 0 when there is
// none.
constexpr db::Sql kPage =
    "SELECT ftp_accounts.id, ftp_accounts.customer_id, COALESCE(customers.first_name, '') || ' ' "
    "|| COALESCE(customers.last_name, ''), ftp_accounts.username, ftp_accounts.home_dir, "
    "ftp_accounts.active, ftp_accounts.created_at, ftp_accounts.updated_at, "
    "COALESCE((SELECT server_id FROM subscriptions WHERE subscriptions.id = "
    "ftp_accounts.subscription_id), 0)";
// Starts with the alias of the id set, so it only makes sense right behind that subquery. The
// customers are joined again because the outer select needs their names.
constexpr db::Sql kPageRows =
    " page JOIN ftp_accounts ON ftp_accounts.id = page.id"
    " LEFT JOIN customers ON customers.id = ftp_accounts.customer_id";
#undef ZORVIK_FTP_FROM
// The $1 is local to each condition: list can combine customer, subscription and search in one
// query, each with its own value.
constexpr db::Sql kOfCustomer = "ftp_accounts.customer_id = $1";
constexpr db::Sql kOfSubscription = "ftp_accounts.subscription_id = $1";
// One pattern serves all five columns. For an account without a customer row the customer columns
// are NULL and match nothing, but the user name and the home can still match.
constexpr db::Sql kAdminSearch =
    "(ftp_accounts.username ILIKE $1 OR ftp_accounts.home_dir ILIKE $1 OR customers.first_name "
    "ILIKE $1 OR customers.last_name ILIKE $1 OR customers.email ILIKE $1)";
// Leaves the customer's name and email out: within one customer's list they are the same for each
// row and would match everything or nothing.
constexpr db::Sql kCustomerSearch =
    "(ftp_accounts.username ILIKE $1 OR ftp_accounts.home_dir ILIKE $1)";
// Ids without a server row are simply absent from the result; list relies on that to pass over a
// stale server id.
constexpr db::Sql kHostnames = "SELECT id, hostname FROM servers WHERE id = ANY($1)";

// The data of the reset answer, and the only place where the new password leaves the handler: it
// goes into neither the record nor the log.
struct resetPasswordData {
  uint64_t id = 0;
  std::string username;
  std::string home_dir;
  std::string generated_password;
};
// Reflection sees only the members named here, so a new member must be added to this list as well.
BOOST_DESCRIBE_STRUCT(resetPasswordData, (), (id, username, home_dir, generated_password))

}  // namespace

// --- rules ------------------------------------------------------------------------

Result<std::string> generateFTPPassword(const crypto::IndexSource& source) {
  // The same draw as a database password.
  return generateDBPassword(source);
}

// --- the handler ------------------------------------------------------------------

FTPHandler::FTPHandler(const services::Services& s, std::string panel_base_url)
    : db_(s.db),
      resolver_(s.resolver),
      events_(s.events),
      locks_(s.locks),
      tls_(std::make_shared<services::TLSReconciler>(s.db, s.resolver, s.settings,
                                                     std::move(panel_base_url))) {}

FTPHandler::~FTPHandler() = default;

// A null result means that an answer has been written, so callers just return. agentForServer may
// have answered already; the check of written() keeps a second answer from following the first.
std::shared_ptr<agent::Client> FTPHandler::agentForServerID(http::Context& c,
                                                            uint64_t server_id) const {
  auto agent = agentForServer(c, resolver_.get(), server_id, Envelope::kPlain);
  if (!agent && !c.written())
    answer_failure(c, "ftp: no agent resolver", kInternalError, Envelope::kPlain,
                   {{"server_id", server_id}});
  return agent;
}

// A result of 0 is a valid value, "no server", and not an error; the caller decides what it means.
// The home decides first, and site_id matters only when no site with a server holds the home.
Result<uint64_t> FTPHandler::serverOfHome(const services::FTPHomes& homes, uint64_t customer_id,
                                  std::string_view home, std::string_view username,
                                  uint64_t site_id) const {
  if (const uint64_t server = homes.ServerOf(customer_id, home); server != 0) return server;
  // Unread, the fallback is no "no server": a delete would leave the
  // account on its server.
  auto fallback = customerSiteServer(*db_, site_id, customer_id);
  if (!fallback) return fail(fallback.error().wrap("find the fallback server"));
  // Logged with server_id 0 too, when even the fallback finds no server.
  log::warn("no site with a server holds the FTP home; using the fallback server",
            {{"username", username}, {"home_dir", home}, {"server_id", *fallback}});
  return *fallback;
}

// Callers must tell three outcomes apart: nullopt, where the answer is already written; 0, where
// no server is known; and the id of a server.
std::optional<uint64_t> FTPHandler::serverOfAccount(http::Context& c, const FTPAccount& a) const {
  auto homes =
      found(c, services::FTPHomes::Load(*db_, a.customer_id),
            {.log = "failed to find the server of an FTP account", .envelope = Envelope::kPlain},
            {{"ftp_account_id", a.id}});
  if (!homes) return std::nullopt;
  // Site 0, because no particular site is asked for here: the fallback then goes by the customer's
  // sites alone.
  return found(c, serverOfHome(*homes, a.customer_id, a.home_dir, a.username, 0),
               {.log = "failed to find the fallback server of an FTP account",
                .envelope = Envelope::kPlain},
               {{"ftp_account_id", a.id}});
}

// Loads the account for both deletion and password reset, so the two share one scope rule and one
// check of the name. nullopt means that the request is already answered.
std::optional<FTPAccount> FTPHandler::fetch(http::Context& c, uint64_t id, uint64_t customer_scope,
                                            std::string_view log_line) const {
  auto q = db::Query<FTPAccount>().where_key(id);
  // The scope is part of the query and not a later comparison, so a foreign account is never
  // loaded.
  if (customer_scope != 0) q.where_eq(&FTPAccount::customer_id, customer_scope);
  auto a = found(c, db::first(*db_, q),
                 {.log = log_line, .not_found = kNotFound, .envelope = Envelope::kPlain},
                 {{"account_id", id}});
  // Rows of the provisioner and the importers reach the agent too: only a
  // name of the pattern does.
  if (a && !Matches(Pattern::FTPUsername, a->username)) {
    // Such an account can be neither deleted nor given a new password through this handler until
    // its stored name fits the pattern. The log names the row by id and leaves the refused text
    // out.
    log::warn("stored FTP username refused for the agent", {{"ftp_account_id", a->id}});
    answer(c, kInvalidFTPUsername, Envelope::kPlain);
    return std::nullopt;
  }
  return a;
}

// --- entries ----------------------------------------------------------------------

struct FTPHandler::ListScope {
  // 0 lists the accounts of all customers.
  uint64_t customer_id = 0;
  std::string_view subscription;  // the query's text, as given
  // Only chooses the search condition; the rows are limited by customer_id.
  bool admin = false;
  std::string_view count_log;
  std::string_view list_log;
};

// Leaves customer_id at 0 and the subscription empty, so only the search narrows the list; a
// subscription_id in the administrator's query is not read.
void FTPHandler::AdminList(http::Context& c) {
  list(c, {.admin = true,
           .count_log = "failed to count FTP accounts",
           .list_log = "failed to list FTP accounts"});
}

// The customer is taken from the caller, and subscription_id narrows within that customer: both
// conditions apply, so another customer's subscription gives an empty list.
void FTPHandler::CustomerList(http::Context& c) {
  auto customer_id = callerCustomer(c, *db_, Envelope::kPlain);
  if (!customer_id) return;
  list(c, {.customer_id = *customer_id,
           .subscription = c.query("subscription_id"),
           .count_log = "failed to count customer FTP accounts",
           .list_log = "failed to list customer FTP accounts"});
}

// Scope 0 lets the administrator reach the account of any customer.
void FTPHandler::AdminDelete(http::Context& c) {
  if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) deleteFTPAccount(c, s->id, 0);
}
// The scope found for the caller travels down to fetch, which applies it in the query.
void FTPHandler::CustomerDelete(http::Context& c) {
  if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) deleteFTPAccount(c, s->id, s->scope);
}
void FTPHandler::AdminResetPassword(http::Context& c) {
  if (auto s = scopedID(c, *db_, false, Envelope::kPlain)) resetFTPPassword(c, s->id, 0);
}
void FTPHandler::CustomerResetPassword(http::Context& c) {
  if (auto s = scopedID(c, *db_, true, Envelope::kPlain)) resetFTPPassword(c, s->id, s->scope);
}

// --- lists ------------------------------------------------------------------------

void FTPHandler::list(http::Context& c, const ListScope& scope) {
  const PaginationParams p = ParsePagination(c);
  // The reads of this list, those of the homes and the TLS host names included, run under the call
  // context of the request.
  db::WithContext db(*db_, c.call_context());
  ListFilter f(p);
  if (scope.customer_id != 0) f.where(kOfCustomer, scope.customer_id);
  // A text that is no number fails in the database, as the column's type
  // decides.
  if (!scope.subscription.empty()) f.where(kOfSubscription, std::string(scope.subscription));
  // The text may stand anywhere in a column: "web" is sent as "%web%" and finds "myweb1".
  if (!p.Search.empty())
    f.where(scope.admin ? kAdminSearch : kCustomerSearch, "%" + p.Search + "%");
  // The filter is complete at this point, so the count and the page below work on the same
  // conditions.
  auto n = db.exec(f.count(kCount, kAllTotal), f.count_params());
  if (!n) return answer_error(c, n.error(), {.log = scope.count_log, .envelope = Envelope::kPlain});
  // The id after the whitelisted column keeps pages apart where it ties.
  const db::Sql direction = p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC");
  // A column name cannot be a bound parameter, so it is added as an identifier. Sorting by
  // username with "desc" orders by username descending, then by id descending; any order other
  // than "desc" means ascending.
  db::DynamicSql order(" ORDER BY ftp_accounts.");
  order.ident(FTPAccountSort.BareColumn(p.Sort)).add(direction).add(", ftp_accounts.id").add(direction);
  auto rows = db.exec(f.page_first(kPage, kPageIDs, kPageRows, order), f.page_params());
  if (!rows)
    return answer_error(c, rows.error(), {.log = scope.list_log, .envelope = Envelope::kPlain});

  std::vector<ftpListItem> items;
  // Runs parallel to items, as home_servers does below: index i means the same account in all
  // three.
  std::vector<uint64_t> sub_servers;
  // A set, so that each customer's sites are asked for once, however many accounts of that
  // customer are on the page.
  std::set<uint64_t> customers;
  items.reserve(rows->size());
  // The column numbers follow the select list of kPage.
  for (int i = 0; i < rows->size(); ++i) {
    items.push_back({.id = rows->get<uint64_t>(i, 0),
                     .customer_id = rows->get<uint64_t>(i, 1),
                     .customer_name = rows->get<std::string>(i, 2),
                     .username = rows->get<std::string>(i, 3),
                     .home_dir = rows->get<std::string>(i, 4),
                     .active = rows->get<bool>(i, 5),
                     .created_at = rows->get<Time>(i, 6),
                     .updated_at = rows->get<Time>(i, 7)});
    sub_servers.push_back(rows->get<uint64_t>(i, 8));
    customers.insert(items.back().customer_id);
  }

  // The server an account lives on: its home's site's, else its
  // subscription's; whichever names a server row first.
  const std::vector<uint64_t> owners(customers.begin(), customers.end());
  // One load for all customers of the page instead of one for each row.
  auto homes = services::FTPHomes::Load(db, owners);
  // A failed read does not fail the list: each home server then counts as 0 and the subscription's
  // server is used.
  best_effort(c, homes, "read the sites of FTP homes");
  std::vector<uint64_t> home_servers;
  std::vector<int64_t> ids;
  for (size_t i = 0; i < items.size(); ++i) {
    home_servers.push_back(homes ? homes->ServerOf(items[i].customer_id, items[i].home_dir) : 0);
    // Both candidates are collected, since only the next query tells which of them has a server
    // row. Repeated ids do no harm in ANY.
    for (uint64_t id : {home_servers[i], sub_servers[i]})
      if (id != 0) ids.push_back(static_cast<int64_t>(id));
  }
  std::map<uint64_t, std::string> hostnames;
  // Without any candidate the query is skipped and the map stays empty, so each row ends with
  // server 0.
  if (!ids.empty()) {
    auto hosts = db.exec(kHostnames, {ids});
    if (!hosts)
      return answer_error(c, hosts.error(), {.log = scope.list_log, .envelope = Envelope::kPlain});
    for (int i = 0; i < hosts->size(); ++i)
      hostnames[hosts->get<uint64_t>(i, 0)] = hosts->get<std::string>(i, 1);
  }
  // Remembers the TLS host for each server: 25 accounts on two servers need two lookups, not 25.
  std::map<uint64_t, std::string> tls_hosts;
  for (size_t i = 0; i < items.size(); ++i) {
    uint64_t server = 0;
    // With home server 7 and subscription server 3, 7 wins if it has a row; if only 3 has one, 3
    // is taken. A 0 was never asked for, so it is never found.
    for (uint64_t id : {home_servers[i], sub_servers[i]}) {
      if (hostnames.contains(id)) {
        server = id;
        break;
      }
    }
    // Without a server the host name stays empty.
    if (server != 0) items[i].server_hostname = hostnames[server];
    // Server 0 is looked up and remembered like the others, so accounts without a server get a TLS
    // host entry too.
    auto tls = tls_hosts.find(server);
    if (tls == tls_hosts.end())
      tls = tls_hosts.emplace(server, services::FTPTLSHost(*tls_, db, server)).first;
    items[i].ftp_tls_host = tls->second;
  }
  // The total comes from the count query and covers all pages, not just these rows.
  c.ok(NewPaginatedResponse(items, n->get<int64_t>(0, 0), p));
}

// --- delete and new password ------------------------------------------------------

void FTPHandler::deleteFTPAccount(http::Context& c, uint64_t id, uint64_t customer_scope) {
  // The record is the only source of the user name and home that address the account on its
  // server, so it must outlive the agent call.
  auto a = fetch(c, id, customer_scope, "failed to fetch FTP account for deletion");
  if (!a) return;
  auto server = serverOfAccount(c, *a);
  if (!server) return;
  // Without any server only the record goes: there is nothing to address.
  if (*server != 0) {
    auto agent = agentForServerID(c, *server);
    if (!agent) return;
    // A failure returns before the record is touched: the account stays listed and the deletion
    // can be tried again.
    if (auto st = agent::DeleteFTPAccount(*agent, c.call_context(), a->username); !st)
      return answer_error(c, st.error(),
                          {.log = "agent DeleteFTPAccount failed",
                           .internal = {502, shown(st.error()),
                                        "Agent konnte den FTP-Account nicht löschen"},
                           .envelope = Envelope::kPlain},
                          {{"username", a->username}});
  }
  // Only an error stops here; how many rows were removed is not looked at.
  if (auto n = db::remove_id<FTPAccount>(*db_, a->id); !n) {
    return answer_error(
        c, n.error(), {.log = "failed to delete FTP account record", .envelope = Envelope::kPlain},
        {{"account_id", a->id}});
  }
  log::info("FTP account deleted", {{"ftp_account_id", a->id}});
  // The audit entry is written only after both the server and the record are done, so a failed
  // attempt leaves none.
  LogAction(*db_, c, "delete", "ftp_account", a->id, "", "");
  c.respond(200, nullptr, "FTP-Account erfolgreich gelöscht");
}

// Nothing is written to the database, so no failure on the way needs anything undone: until the
// agent call succeeds the old password stays the stored state of this code's view, and the
// generated one is dropped.
void FTPHandler::resetFTPPassword(http::Context& c, uint64_t id, uint64_t customer_scope) {
  auto a = fetch(c, id, customer_scope, "failed to fetch FTP account for password reset");
  if (!a) return;
  auto password =
      found(c, generateFTPPassword(),
            {.log = "failed to generate new FTP password", .envelope = Envelope::kPlain});
  if (!password) return;
  auto server = serverOfAccount(c, *a);
  if (!server) return;
  // A password that works nowhere is not handed out.
  if (*server == 0) return answer(c, kNoFTPServer, Envelope::kPlain);
  // From here on the server is known to be a real id; a null agent has been answered already.
  auto agent = agentForServerID(c, *server);
  if (!agent) return;
  // The user name has passed the pattern check in fetch. On failure the generated password is not
  // part of the answer.
  if (auto st = agent::ChangeFTPPassword(*agent, c.call_context(), a->username, *password); !st)
    return answer_error(c, st.error(),
                        {.log = "agent ChangeFTPPassword failed",
                         .internal = {502, shown(st.error()),
                                      "Agent konnte das FTP-Passwort nicht zurücksetzen"},
                         .envelope = Envelope::kPlain},
                        {{"username", a->username}});
  log::info("FTP account password reset", {{"ftp_account_id", a->id}});
  // The password is handed out only after the agent has accepted it, and it cannot be read again
  // later: losing it means another reset.
  c.respond(200,
            resetPasswordData{.id = a->id,
                              .username = a->username,
                              .home_dir = a->home_dir,
                              .generated_password = *password},
            "FTP-Passwort erfolgreich zurückgesetzt");
}

}  // namespace zorvik::handlers
