// The database lists of the administrator (every database), the reseller
// (its customers' databases) and the customer (its own): one count and one
// page statement each, the page joined with the customers for the names.

#include <string>
#include <vector>

#include "db/pool.h"
#include "handlers/common/answer.h"
#include "handlers/common/customer_scope.h"
#include "handlers/common/list_counts.h"
#include "handlers/common/list_filter.h"
#include "handlers/common/pagination.h"
#include "handlers/common/tables.h"
#include "handlers/databases/database_handler.h"
#include "http/context.h"
#include "log/log.h"
#include "models/customers.h"

namespace zorvik::handlers {

namespace {

#define ZORVIK_DB_LIST_JOIN " LEFT JOIN customers ON customers.id = databases.customer_id"
constexpr db::Sql kCount = "SELECT count(*) FROM databases" ZORVIK_DB_LIST_JOIN;
// Every database: the join finds one customer a row or none, so the total
// is the table's.
constexpr db::Sql kAllTotal =
    ZORVIK_COUNTED_TOTAL("databases", "SELECT count(*) FROM databases");
// The page's ids first, from the sort key's index alone, then their rows
// and names: a deep page skips ids, not whole rows.
constexpr db::Sql kPageIDs = "SELECT databases.id FROM databases" ZORVIK_DB_LIST_JOIN;
constexpr db::Sql kPage =
    "SELECT databases.id, databases.customer_id, databases.name, databases.db_user, "
    "databases.engine, databases.db_password_enc, databases.created_at, databases.updated_at, "
    "COALESCE(customers.first_name, ''), COALESCE(customers.last_name, '')";
constexpr db::Sql kPageRows =
    " page JOIN databases ON databases.id = page.id" ZORVIK_DB_LIST_JOIN;
#undef ZORVIK_DB_LIST_JOIN

// Each group is one condition, so an OR inside it never widens the scope.
// The query values go to the store as text: one that is no number fails
// the count, as the lists have always answered it.
constexpr db::Sql kOfCustomer = "databases.customer_id = $1";
constexpr db::Sql kOfReseller = "customers.reseller_id = $1";
// A record without a subscription is stored with none (NULL) and reads as 0.
constexpr db::Sql kOfSubscription =
    "(databases.subscription_id = $1 OR COALESCE(databases.subscription_id, 0) = 0)";
constexpr db::Sql kWideSearch =
    "(databases.name ILIKE $1 OR databases.db_user ILIKE $1 OR customers.first_name ILIKE $1 "
    "OR customers.last_name ILIKE $1 OR customers.email ILIKE $1)";
constexpr db::Sql kNarrowSearch = "(databases.name ILIKE $1 OR databases.db_user ILIKE $1)";

}  // namespace

struct DatabaseHandler::ListScope {
  uint64_t customer_id = 0;
  uint64_t reseller_id = 0;
  std::string_view customer_query;      // administrator: ?customer_id
  std::string_view subscription_query;  // customer: ?subscription_id
  bool wide_search = true;              // five fields, else name and login
  std::string_view count_log = "failed to count databases";
  std::string_view list_log = "failed to list databases";
};

void DatabaseHandler::AdminList(http::Context& c) {
  listDatabases(c, {.customer_query = c.query("customer_id")});
}

void DatabaseHandler::ResellerList(http::Context& c) {
  auto reseller = callerReseller(c, *db_, Envelope::kPlain);
  if (!reseller) return;
  listDatabases(c, {.reseller_id = *reseller,
                    .count_log = "failed to count reseller databases",
                    .list_log = "failed to list reseller databases"});
}

void DatabaseHandler::CustomerList(http::Context& c) {
  auto customer = callerCustomer(c, *db_, Envelope::kPlain);
  if (!customer) return;
  listDatabases(c, {.customer_id = *customer,
                    .subscription_query = c.query("subscription_id"),
                    .wide_search = false,
                    .count_log = "failed to count customer databases",
                    .list_log = "failed to list customer databases"});
}

void DatabaseHandler::listDatabases(http::Context& c, const ListScope& scope) {
  const PaginationParams p = ParsePagination(c);
  ListFilter f(p);
  if (scope.customer_id != 0) f.where(kOfCustomer, scope.customer_id);
  if (scope.reseller_id != 0) f.where(kOfReseller, scope.reseller_id);
  if (!scope.customer_query.empty()) f.where(kOfCustomer, scope.customer_query);
  if (!scope.subscription_query.empty()) f.where(kOfSubscription, scope.subscription_query);
  if (!p.Search.empty())
    f.where(scope.wide_search ? kWideSearch : kNarrowSearch, "%" + p.Search + "%");

  auto n = db_->exec(f.count(kCount, kAllTotal), f.count_params());
  if (!n)
    return answer_error(c, n.error(), {.log = scope.count_log, .envelope = Envelope::kPlain});
  // The id after the whitelisted column keeps pages apart where it ties.
  db::DynamicSql order(" ORDER BY databases.");
  order.ident(DatabaseSort.BareColumn(p.Sort))
      .add(p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC"))
      .add(", databases.id")
      .add(p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC"));
  auto rows = db_->exec(f.page_first(kPage, kPageIDs, kPageRows, order), f.page_params());
  if (!rows)
    return answer_error(c, rows.error(), {.log = scope.list_log, .envelope = Envelope::kPlain});
  std::vector<databaseListItem> items;
  items.reserve(rows->size());
  for (int i = 0; i < rows->size(); ++i) {
    const models::Database d{.id = rows->get<uint64_t>(i, 0),
                             .customer_id = rows->get<uint64_t>(i, 1),
                             .name = rows->get<std::string>(i, 2),
                             .db_user = rows->get<std::string>(i, 3),
                             .engine = rows->get<std::string>(i, 4),
                             .db_password_enc = rows->get<std::string>(i, 5),
                             .created_at = rows->get<Time>(i, 6),
                             .updated_at = rows->get<Time>(i, 7)};
    const models::Customer owner{.first_name = rows->get<std::string>(i, 8),
                                 .last_name = rows->get<std::string>(i, 9)};
    items.push_back(toDatabaseListItem(d, &owner));
  }
  c.ok(NewPaginatedResponse(items, n->get<int64_t>(0, 0), p));
}

}  // namespace zorvik::handlers
