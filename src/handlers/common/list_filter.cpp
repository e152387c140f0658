#include "handlers/common/list_filter.h"

#include "handlers/common/pagination.h"

namespace zorvik::handlers {

ListFilter::ListFilter(const PaginationParams& p) : per_page_(p.PerPage), offset_(p.Offset()) {}

ListFilter& ListFilter::where(db::Sql condition, db::Param value) {
  where_.add(params_.empty() ? db::Sql(" WHERE ") : db::Sql(" AND "));
  where_.add_renumbered(condition, params_.size(), 1);
  params_.push_back(std::move(value));
  return *this;
}

db::DynamicSql ListFilter::count(db::Sql head) const {
  db::DynamicSql sql(head);
  sql.add(where_);
  return sql;
}

db::DynamicSql ListFilter::count(db::Sql head, db::Sql counted) const {
  if (params_.empty() && !counted.text.empty()) return db::DynamicSql(counted);
  return count(head);
}

db::DynamicSql ListFilter::page(db::Sql head, const db::DynamicSql& order) const {
  db::DynamicSql sql = count(head);
  // The page size is written in: with LIMIT a parameter the planner
  // prices a generic plan as if a tenth of the table came back, keeps
  // planning every run afresh, and that planning costs PostgreSQL more
  // than running the page. A deep page keeps its offset a parameter (one
  // statement for all of them).
  sql.add(order).add(" LIMIT ").integer(per_page_);
  if (offset_ > 0) sql.add(" OFFSET ").placeholder(params_.size() + 1);
  return sql;
}

db::DynamicSql ListFilter::page_first(db::Sql select, db::Sql inner, db::Sql rest,
                                      const db::DynamicSql& order) const {
  db::DynamicSql sql(select);
  sql.add(" FROM (").add(page(inner, order)).add(")").add(rest).add(order);
  return sql;
}

std::vector<db::Param> ListFilter::page_params() const {
  std::vector<db::Param> out = params_;
  if (offset_ > 0) out.push_back(offset_);
  return out;
}

}  // namespace zorvik::handlers
