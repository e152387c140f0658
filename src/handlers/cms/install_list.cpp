/*
 * Reads the toolkits' install lists from the database and turns a server's file listing into
 * install directories. readRawInstallPage builds one filter for both the count and the page, and
 * sitesByID and customersByID then fetch what belongs to the rows by id. RefreshClaims keeps,
 * under its mutex, the set of rows being refreshed, so each claim must be followed by a release of
 * the same ids. sitesToScan supplies the sites of a scan, and listedInstallDirs and
 * relativeInstallPath work on plain text without touching the database.
 */
#include "handlers/cms/install_list.h"

#include <charconv>

#include "base/text.h"
#include "db/conn.h"
#include "handlers/common/list_filter.h"

namespace zorvik::handlers {

namespace {

// An id as the query gives it: decimal digits only.
std::optional<int64_t> idOf(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // from_chars stops at the first character that does not fit, so "12abc" leaves p short of end
  // and is refused. Empty text and numbers too large for int64_t set ec.
  if (ec != std::errc() || p != end || v < 0) return std::nullopt;
  return v;
}

// Drops zeros and repeats and keeps the first-seen order: 5, 0, 5, 3 becomes 5, 3. The search is
// linear, which suits the ids of one page.
std::vector<int64_t> distinctIDs(std::span<const uint64_t> ids) {
  std::vector<int64_t> out;
  for (uint64_t id : ids)
    if (id != 0 && std::find(out.begin(), out.end(), int64_t(id)) == out.end())
      out.push_back(int64_t(id));
  return out;
}

// An id without a row is simply absent from the map, so callers must use find and expect a miss.
// With no ids left the database is not asked.
template <class T>
Result<std::unordered_map<uint64_t, T>> byID(db::Executor& db, db::Query<T> q,
                                             std::span<const uint64_t> ids) {
  std::unordered_map<uint64_t, T> out;
  const auto wanted = distinctIDs(ids);
  if (wanted.empty()) return out;
  auto rows = db::list(db, q.where_in(&T::id, wanted));
  if (!rows) return fail(rows.error());
  for (auto& r : *rows) out.emplace(r.id, std::move(r));
  return out;
}

}  // namespace

Result<std::optional<RawInstallPage>> readRawInstallPage(db::Executor& db,
                                                         const InstallListSql& sql,
                                                         const PaginationParams& p,
                                                         const InstallListScope& scope) {
  ListFilter f(p);
  if (scope.customer_id != 0) f.where(sql.of_customer, scope.customer_id);
  if (!scope.subscription_query.empty()) {
    auto sub = idOf(scope.subscription_query);
    // Success with an empty inner optional: the caller shows an empty page, not an error.
    if (!sub) return std::optional<RawInstallPage>{};
    f.where(sql.of_subscription, *sub);
  }
  // The condition is added even when the list is empty; = ANY of an empty array matches nothing,
  // so a customer without a permitted subscription sees no rows.
  if (scope.customer_id != 0) {
    std::vector<int64_t> subs(scope.subscriptions.begin(), scope.subscriptions.end());
    f.where(sql.of_subscriptions, subs);
  }
  if (!p.Search.empty())
    f.where(scope.customer_id == 0 ? sql.admin_search : sql.customer_search,
            "%" + p.Search + "%");
  auto n = db.exec(f.count(sql.count, sql.counted), f.count_params());
  if (!n) return fail(n.error());
  // Only the exact text "desc" sorts downwards; the request's own text never becomes part of the
  // statement here.
  const db::Sql dir = p.Order == "desc" ? db::Sql(" DESC") : db::Sql(" ASC");
  db::DynamicSql order(sql.order);
  // The tie column follows the same direction as the sort column, so descending order is the exact
  // reverse of ascending, even among equal values.
  order.ident(sql.sort.BareColumn(p.Sort)).add(dir).add(sql.tie).add(dir);
  auto rows = db.exec(f.page_first(sql.page, sql.page_ids, sql.page_rows, order), f.page_params());
  if (!rows) return fail(rows.error());
  return std::optional<RawInstallPage>{RawInstallPage{std::move(*rows), n->get<int64_t>(0, 0)}};
}

Result<std::unordered_map<uint64_t, models::Site>> sitesByID(db::Executor& db,
                                                             std::span<const uint64_t> ids) {
  // What the lists show of a site and what their live reads need to reach
  // it: five of its columns, not all of them.
  using S = models::Site;
  // The id must stay in the list because byID uses it as the map key. Do not rely on other fields
  // of these sites or write them back.
  return byID(db,
              db::Query<S>().only({&S::id, &S::domain, &S::server_id, &S::linux_username,
                                   &S::document_root}),
              ids);
}

Result<std::unordered_map<uint64_t, models::Customer>> customersByID(
    db::Executor& db, std::span<const uint64_t> ids) {
  using C = models::Customer;
  return byID(db, db::Query<C>().only({&C::id, &C::first_name, &C::last_name}), ids);
}

// Testing and inserting happen under one lock, so two refreshes cannot both get a row. With most_
// 2 and row 1 held, asking for 1, 2, 3 skips 1, takes 2 and counts 3 in over_bound.
RefreshClaims::Claimed RefreshClaims::claim(std::span<const uint64_t> ids) {
  Claimed out;
  std::lock_guard lock(mu_);
  for (uint64_t id : ids) {
    if (held_.contains(id)) continue;
    if (held_.size() >= most_) {
      ++out.over_bound;
      continue;
    }
    held_.insert(id);
    out.ids.insert(id);
  }
  return out;
}

// Pass only the ids that claim returned; any others may belong to a refresh still running.
void RefreshClaims::release(const std::unordered_set<uint64_t>& ids) {
  std::lock_guard lock(mu_);
  for (uint64_t id : ids) held_.erase(id);
}

std::optional<std::vector<models::Site>> sitesToScan(http::Context& c, db::Executor& db,
                                                     uint64_t customer_id,
                                                     std::string_view failed_log) {
  auto q = db::Query<models::Site>().where_eq(&models::Site::active, true);
  if (customer_id != 0) q.where_eq(&models::Site::customer_id, customer_id);
  auto sites = db::list(db, q.order_by(&models::Site::id));
  if (!sites) {
    answer_error(c, sites.error(),
                 {.log = failed_log, .internal = {500, shown(sites.error()), kDatabaseError}});
    // The response is already written at this point, so the caller just returns.
    return std::nullopt;
  }
  return std::move(*sites);
}

// With root "/srv/s" and marker "/x.php", the line "/srv/s/blog//x.php" gives "/srv/s/blog", while
// "/srv/s2/x.php" is dropped because no "/" follows the root. The root must therefore come without
// a trailing "/".
std::vector<std::string> listedInstallDirs(std::string_view output, std::string_view root,
                                           std::string_view marker, size_t min_length) {
  std::vector<std::string> out;
  std::string_view rest = text::trim_space(output);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = text::trim_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() < min_length || !line.ends_with(marker)) continue;
    std::string_view dir = line.substr(0, line.size() - marker.size());
    while (dir.ends_with('/')) dir.remove_suffix(1);
    if (dir.empty()) dir = root;
    // find names only what lies below the root it was given; anything
    // else is no installation of this site.
    if (dir != root && !(dir.starts_with(root) && dir.substr(root.size()).starts_with('/')))
      continue;
    out.emplace_back(dir);
  }
  return out;
}

// "/srv/s/blog" under "/srv/s" gives "/blog". A directory outside the root also gives "/", so sort
// those out first, as listedInstallDirs does.
std::string relativeInstallPath(std::string_view dir, std::string_view root) {
  if (dir != root && dir.starts_with(root) && dir.substr(root.size()).starts_with('/'))
    return std::string(dir.substr(root.size()));
  return "/";
}

}  // namespace zorvik::handlers
