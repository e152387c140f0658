#pragma once
// What the toolkits' lists and discovery scans share: one page of a
// registry table with the sites (and, for administrators, the customers)
// of its rows, read in three statements whatever the page's size; and the
// reading of a server's file listing into the directories an installation
// was found in.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "db/context.h"
#include "db/pool.h"
#include "db/record.h"
#include "db/sql.h"
#include "handlers/cms/toolkit.h"
#include "handlers/common/answer.h"
#include "handlers/common/pagination.h"
#include "handlers/common/server_agents.h"
#include "handlers/common/tables.h"
#include "http/context.h"
#include "log/log.h"
#include "models/customers.h"
#include "models/sites.h"

namespace zorvik::db {
class Executor;
}

namespace zorvik::handlers {

// The statements of one registry table's lists. Each condition's one
// value is its $1 (list_filter.h).
struct InstallListSql {
  db::Sql count;             // SELECT count(*) FROM <table> LEFT JOIN sites …
  db::Sql counted;           // the unfiltered total from the table's counter (list_counts.h)
  // The page's ids first, through the sort key's index, then their rows:
  // a deep page skips ids, not rows.
  db::Sql page_ids;          // SELECT <table>.id FROM <table> LEFT JOIN sites …
  db::Sql page;              // SELECT the answered columns of <table>
  db::Sql page_rows;         // " page JOIN <table> ON <table>.id = page.id"
  db::Sql order;             // " ORDER BY <table>."
  db::Sql tie;               // ", <table>.id": pages stay apart where the sort column ties
  db::Sql of_customer;       // <table>.customer_id = $1
  db::Sql of_subscription;   // <table>.subscription_id = $1
  db::Sql of_subscriptions;  // <table>.subscription_id = ANY($1)
  db::Sql admin_search;      // the administrators' ILIKE group
  db::Sql customer_search;   // the customers' ILIKE group
  SortWhitelist sort;
};

// Who asks: customer_id 0 lists every row (with the owners' names);
// another id that customer's rows only, without names.
struct InstallListScope {
  uint64_t customer_id = 0;
  std::string_view subscription_query;  // the customer's ?subscription_id, as received
  // A customer's list: the subscriptions whose package allows the kind.
  std::span<const uint64_t> subscriptions;
};

// One listed row with what the list shows of it; a site or customer that
// is gone is nullopt.
template <class Install>
struct ListedInstall {
  Install row;
  std::optional<models::Site> site;
  std::optional<models::Customer> customer;
};

template <class Install>
struct InstallPage {
  std::vector<ListedInstall<Install>> items;
  int64_t total = 0;
};

// The untyped steps: the count and the page's rows (nullopt for a
// subscription filter that is no id: nothing can match it, and the
// database is not asked), then the sites and customers by id.
struct RawInstallPage {
  db::Rows rows;
  int64_t total = 0;
};
Result<std::optional<RawInstallPage>> readRawInstallPage(db::Executor& db,
                                                         const InstallListSql& sql,
                                                         const PaginationParams& p,
                                                         const InstallListScope& scope);
// Only the columns the lists answer and their live reads use: the site's
// id, domain, server, user and document root; the customer's id and name.
Result<std::unordered_map<uint64_t, models::Site>> sitesByID(db::Executor& db,
                                                             std::span<const uint64_t> ids);
Result<std::unordered_map<uint64_t, models::Customer>> customersByID(
    db::Executor& db, std::span<const uint64_t> ids);

template <class Install>
Result<InstallPage<Install>> readInstallPage(db::Executor& db, const InstallListSql& sql,
                                             const PaginationParams& p,
                                             const InstallListScope& scope) {
  auto raw = readRawInstallPage(db, sql, p, scope);
  if (!raw) return fail(raw.error());
  InstallPage<Install> out;
  if (!*raw) return out;
  out.total = (*raw)->total;
  auto rows = db::scan<Install>((*raw)->rows);
  if (!rows) return fail(rows.error());
  std::vector<uint64_t> site_ids, customer_ids;
  for (const auto& r : *rows) {
    site_ids.push_back(r.site_id);
    customer_ids.push_back(r.customer_id);
  }
  auto sites = sitesByID(db, site_ids);
  if (!sites) return fail(sites.error());
  std::unordered_map<uint64_t, models::Customer> customers;
  if (scope.customer_id == 0) {
    auto found = customersByID(db, customer_ids);
    if (!found) return fail(found.error());
    customers = std::move(*found);
  }
  out.items.reserve(rows->size());
  for (auto& r : *rows) {
    ListedInstall<Install> item{.row = std::move(r)};
    if (auto s = sites->find(item.row.site_id); s != sites->end()) item.site = s->second;
    if (auto cu = customers.find(item.row.customer_id); cu != customers.end())
      item.customer = cu->second;
    out.items.push_back(std::move(item));
  }
  return out;
}

// Reads the page within the request's context and answers it, each row in
// the toolkit's JSON form (to_dto(row, site*, customer*)); nullopt after
// the 500 "Datenbankfehler" of a failed read.
template <class Install, class ToDTO>
std::optional<InstallPage<Install>> answerInstallPage(http::Context& c, db::Pool& pool,
                                                      const InstallListSql& sql,
                                                      const InstallListScope& scope,
                                                      std::string_view failed_log,
                                                      ToDTO to_dto) {
  const PaginationParams p = ParsePagination(c);
  db::WithContext db(pool, c.call_context());
  auto page = readInstallPage<Install>(db, sql, p, scope);
  if (!page) {
    answer_error(c, page.error(),
                 {.log = failed_log, .internal = {500, shown(page.error()), kDatabaseError}},
                 {{"customer_id", scope.customer_id}});
    return std::nullopt;
  }
  std::vector<decltype(to_dto(page->items.front().row, nullptr, nullptr))> items;
  items.reserve(page->items.size());
  for (const auto& it : page->items)
    items.push_back(to_dto(it.row, it.site ? &*it.site : nullptr,
                           it.customer ? &*it.customer : nullptr));
  c.ok(NewPaginatedResponse(items, page->total, p));
  return std::move(*page);
}

// The rows a toolkit's page refreshes are taken here first: a row is read
// by one refresh at a time, however often its page is asked for
// meanwhile, and at most `most` rows are held at once, so that a burst of
// list requests cannot start more agent calls than that.
class RefreshClaims {
 public:
  explicit RefreshClaims(size_t most) : most_(most) {}
  struct Claimed {
    std::unordered_set<uint64_t> ids;
    size_t over_bound = 0;  // rows left to a later page for want of room
  };
  // Of ids, those no other refresh holds, as far as the bound leaves room.
  Claimed claim(std::span<const uint64_t> ids);
  void release(const std::unordered_set<uint64_t>& ids);

 private:
  std::mutex mu_;
  const size_t most_;
  std::unordered_set<uint64_t> held_;
};

// One page at the largest page size.
inline constexpr size_t kRefreshRowsAtOnce = 200;

// The refresh a list leaves behind: every row of the page that wants(row)
// and has a site is read on its site's server, one after the other, by
// read(agent, listed, root), which calls the agent and writes what it
// found; root is where the row lives (a staging copy's own directory).
// The page's servers are read in one statement; no connection is held
// across a read.
template <class Install, class Wants, class Read>
void refreshPageRows(const CallContext& ctx, const agent::Resolver* resolver, db::Executor& db,
                     RefreshClaims& claims, std::string_view job,
                     std::span<const ListedInstall<Install>> page, Wants wants, Read read) {
  std::vector<uint64_t> ids, servers;
  for (const auto& it : page) {
    if (!it.site || !wants(it.row)) continue;
    ids.push_back(it.row.id);
    servers.push_back(it.site->server_id);
  }
  if (ids.empty()) return;
  auto claimed = claims.claim(ids);
  struct Release {
    RefreshClaims& claims;
    const std::unordered_set<uint64_t>& ids;
    ~Release() { claims.release(ids); }
  } release{claims, claimed.ids};
  if (claimed.over_bound > 0)
    log::info("toolkit refresh: rows left to a later page",
              {{"job", job}, {"rows", claimed.over_bound}});
  if (claimed.ids.empty()) return;
  auto agents = serverAgents(resolver, db, servers);
  if (!agents) {
    log::warn("toolkit refresh: reading the servers failed",
              {{"job", job}, {"error", agents.error()}});
    return;
  }
  for (const auto& it : page) {
    if (ctx.done()) return;
    if (!claimed.ids.contains(it.row.id)) continue;
    auto agent = agents->find(it.site->server_id);
    if (agent == agents->end()) continue;
    read(*agent->second, it,
         effectiveDocRoot(it.row.staging_of_id, it.row.staging_path, *it.site));
  }
}

// The sites a scan goes through, in id order: every active one, or the
// customer's active ones; nullopt after the 500 "Datenbankfehler" of a
// failed read.
std::optional<std::vector<models::Site>> sitesToScan(http::Context& c, db::Executor& db,
                                                     uint64_t customer_id,
                                                     std::string_view failed_log);

// The directories of a listing's hits: the output's lines that end with
// marker (and are at least as long as min_length), in output order, each
// without the marker and without trailing "/"; a hit that leaves nothing
// is the root itself. Hits outside the root are left out.
std::vector<std::string> listedInstallDirs(std::string_view output, std::string_view root,
                                           std::string_view marker, size_t min_length);

// An installation directory's path below the root: "/" for the root
// itself, else "/" and the part after the root ("/blog").
std::string relativeInstallPath(std::string_view dir, std::string_view root);

}  // namespace zorvik::handlers
