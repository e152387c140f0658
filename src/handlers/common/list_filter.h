#pragma once
// The statements of a list, put together from the filters actually given.
// Each filter is a constant condition whose one value is its $1, so every
// combination of filters is a statement of its own with a plan that uses
// the filter's index; a catch-all ("$1 = 0 OR column = $1") shares one
// generic plan that can use none.
//
//   ListFilter f(p);
//   if (customer != 0) f.where("mailboxes.customer_id = $1", customer);
//   db.exec(f.count("SELECT count(*) FROM mailboxes"), f.count_params());
//   db.exec(f.page(kPageHead, order), f.page_params());

#include <cstdint>
#include <vector>

#include "db/param.h"
#include "db/sql.h"

namespace zorvik::handlers {

struct PaginationParams;

class ListFilter {
 public:
  explicit ListFilter(const PaginationParams& p);

  // Joined to the conditions before it with AND.
  ListFilter& where(db::Sql condition, db::Param value);

  // head, then " WHERE " and the conditions (nothing without any).
  db::DynamicSql count(db::Sql head) const;
  // The same, but counted (a statement of list_counts.h, no parameters)
  // when no condition was given and counted is not empty.
  db::DynamicSql count(db::Sql head, db::Sql counted) const;
  // The same, then order (" ORDER BY …"), the page size as a constant and,
  // beyond the first page, OFFSET as a parameter.
  db::DynamicSql page(db::Sql head, const db::DynamicSql& order) const;
  // For pages whose columns cost a query each (counts of a row's
  // children): inner (then the conditions, order, LIMIT and OFFSET) picks
  // the page's rows in a subquery, and only they go through select:
  //   select " FROM (" inner page ")" rest order
  // so a deep page skips rows without computing their columns.
  db::DynamicSql page_first(db::Sql select, db::Sql inner, db::Sql rest,
                            const db::DynamicSql& order) const;
  const std::vector<db::Param>& count_params() const { return params_; }
  // The conditions' values, then the offset when it is not 0.
  std::vector<db::Param> page_params() const;

 private:
  db::DynamicSql where_;
  std::vector<db::Param> params_;
  int64_t per_page_;
  int64_t offset_;
};

}  // namespace zorvik::handlers
