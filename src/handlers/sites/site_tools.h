#pragma once
// What the per-site tool handlers (error documents, protected directories)
// share with each other and with SiteHandler: the agent of a site's server
// and the joined names of a list page.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "db/record.h"
#include "db/sql.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_order.h"
#include "handlers/common/pagination.h"
#include "handlers/common/server_choice.h"
#include "handlers/common/tables.h"
#include "http/context.h"
#include "models/sites.h"

namespace zorvik::agent {
class Client;
class Resolver;
}  // namespace zorvik::agent
namespace zorvik::handlers {

namespace {
constexpr Answer kInvalidSubscriptionId{400, "invalid subscription_id", "Ungültige Anfrage"};
}  // namespace

inline constexpr Answer kBadPHPVersion{400, "invalid php_version",
                                       "Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)"};
// A document root outside the web space: the site builder sends a stored
// relative root as it stands, so the routes that store one are the guard.
inline constexpr Answer kBadDocumentRoot{
    400, "invalid document root",
    "Ungültiger Zielordner — er muss innerhalb des Webspace liegen (kein ../ erlaubt)."};

inline constexpr Answer kBadAppConfig{400, "invalid_app_config", "Ungültige App-Konfiguration"};

// A document root the vhost may carry: segments of the WebspacePath
// pattern, relative unless absolute_ok (the administrator's absolute
// paths). A relative one stays below the web space.
bool validDocumentRoot(std::string_view root, bool absolute_ok);

// An application type that runs a command of the customer's: anything
// but PHP, static files and containers (those have a gate of their own).
bool needsAppPermission(std::string_view app_type);

// Per row id of a page: the customer's "first last" and the site's domain,
// from a statement that selects (id, name, domain) for the ids in $1.
using JoinedNames = std::unordered_map<uint64_t, std::pair<std::string, std::string>>;
Result<JoinedNames> joinedNames(db::Executor& db, db::Sql statement,
                                const std::vector<int64_t>& ids);

// --- the shapes both tool handlers share ------------------------------------------

// The path id, after the caller's customer on customer routes (its scope;
// 0 for the administrator), handed to work.
void withScopedID(http::Context& c, db::Executor& db, bool customer,
                  const std::function<void(uint64_t id, uint64_t scope)>& work);

// A row of a per-site tool within the scope, and its site; a row whose site
// is gone is a fault of the data (500), not a 404.
template <class Row>
struct RowAndSite {
  Row row;
  models::Site site;
};
template <class Row>
std::optional<RowAndSite<Row>> loadRowAndSite(http::Context& c, db::Executor& db, uint64_t id,
                                              uint64_t scope, const OnError& fetch,
                                              std::string_view site_log) {
  auto q = db::Query<Row>().where_key(id);
  if (scope != 0) q.where_eq(&Row::customer_id, scope);
  auto row = found(c, db::first(db, q), fetch, {{"id", id}});
  if (!row) return std::nullopt;
  auto site = found(c, db::find<models::Site>(db, row->site_id), {.log = site_log},
                    {{"site_id", row->site_id}});
  if (!site) return std::nullopt;
  return RowAndSite<Row>{std::move(*row), std::move(*site)};
}

// A tool's list for the customer (0: the administrator's, with customer
// names): the subscription filter, the search, the whitelist's order, one
// page, and the names of the page in one more statement; the unfiltered
// total from the table's counter.
struct ToolList {
  db::Sql names;
  db::Sql counted;  // the unfiltered total (list_counts.h)
  SortWhitelist sort;
  std::string_view count_log;
  std::string_view fetch_log;
};
template <class Row, class ToItem>
void answerToolList(http::Context& c, db::Executor& db, uint64_t customer_id, db::Query<Row> q,
                    const PaginationParams& p, const ToolList& how, ToItem to_item) {
  if (customer_id != 0) {
    q.where_eq(&Row::customer_id, customer_id);
    if (auto sub = c.query("subscription_id"); !sub.empty()) {
      auto id = text::parse_id(sub);
      if (!id && sub != "0") return answer(c, kInvalidSubscriptionId);
      q.where_eq(&Row::subscription_id, id.value_or(0));
    }
  }
  auto total = found(c, countedTotal(db, q, how.counted), {.log = how.count_log});
  if (!total) return;
  orderWithTie(q, how.sort.BareColumn(p.Sort), p.Order == "desc")
      .limit(p.PerPage)
      .offset(p.Offset());
  auto rows = found(c, db::list(db, q), {.log = how.fetch_log});
  if (!rows) return;
  std::vector<int64_t> ids;
  for (const auto& r : *rows) ids.push_back(static_cast<int64_t>(r.id));
  auto names = found(c, joinedNames(db, how.names, ids), {.log = how.fetch_log});
  if (!names) return;
  std::vector<decltype(to_item(rows->front(), std::string(), std::string()))> items;
  for (const auto& r : *rows) {
    const auto& [name, domain] = (*names)[r.id];
    items.push_back(to_item(r, customer_id == 0 ? name : std::string(), domain));
  }
  c.ok(NewPaginatedResponse(items, *total, p));
}

}  // namespace zorvik::handlers
