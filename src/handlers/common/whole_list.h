#pragma once
// A list that a route answers whole, however long: the success envelope
// {"data":[…],"error":null,"message":"OK"} written to the client as its
// rows are read, in batches of ids after the last one sent, so that memory
// holds one batch whatever the table holds. A failure before the first
// row answers through the route's own failure; a failure later breaks the
// answer off (the client sees it cut, never short and whole).
//
//   answerWholeList<UptimeMonitor>(c, db, q, &UptimeMonitor::id,
//                                  {.descending = true, .on = {.log = "…"}});

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

struct WholeListOptions {
  bool descending = false;
  int64_t batch = 1000;
  // A failed first batch is answered by it; a later one only logs its line.
  OnError on;
};

namespace detail {
// The head and tail of the envelope around the rows.
inline constexpr std::string_view kWholeListHead = R"({"data":[)";
inline constexpr std::string_view kWholeListTail = R"(],"error":null,"message":"OK"})";
}  // namespace detail

template <class T>
void answerWholeList(http::Context& c, db::Executor& db, const db::Query<T>& base,
                     std::type_identity_t<db::Member<T>> key, const WholeListOptions& o) {
  auto batch = [&](const std::optional<uint64_t>& after) {
    db::Query<T> q = base;
    if (after) q.where(o.descending ? db::Sql("id < $1") : db::Sql("id > $1"), {*after});
    q.order_by(key, o.descending).limit(o.batch);
    return db::list(db, q);
  };
  auto rows = batch(std::nullopt);
  if (!rows) return answer_error(c, rows.error(), o.on);
  if (!c.start_stream(200, http::kContentTypeJson)) return;
  std::string out(detail::kWholeListHead);
  bool first = true;
  for (;;) {
    for (const T& row : *rows) {
      if (!first) out += ',';
      first = false;
      out += json::encode(row);
    }
    const bool last = int64_t(rows->size()) < o.batch;
    if (last) out += detail::kWholeListTail;
    if (!c.write_stream(out)) return;
    out.clear();
    if (last) return;
    rows = batch(rows->back().id);
    if (!rows) {
      log::error(o.on.log, {{"error", rows.error()}});
      return c.break_stream();
    }
  }
}

}  // namespace zorvik::handlers
