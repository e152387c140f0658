#pragma once
// A record list's order: the whitelisted column, then the id that breaks
// its ties the same way round, so that pages stay apart where the column
// ties; each list has an index of (column, id) to read it through.

#include <string_view>

#include "db/record.h"

namespace zorvik::handlers {

template <class T>
db::Query<T>& orderWithTie(db::Query<T>& q, std::string_view column, bool descending) {
  q.order_by_name(column, descending);
  if (column != "id") q.order_by_name("id", descending);
  return q;
}

}  // namespace zorvik::handlers
