#pragma once
// A list that a route answers whole, however long: the success envelope
// {"data":[…],"error":null,"message":"OK"} written to the client as its
// rows are read, in batches of ids after the last one sent, so that memory
// holds one batch whatever the table holds. A failure before the first
// row answers through the route's own failure; a failure later breaks the
// answer off (the client sees it cut, never short and whole).
//
//   answerWholeList(c, db, q, &UptimeMonitor::id, /*descending=*/true,
//                   {.log = "…", .internal = kDBError});

#include <cstdint>
#include <functional>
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
  int64_t batch = 1000;
  std::string_view message = "OK";
  // The error line of a failed batch.
  std::string_view log;
};

// The rows after last (nullopt: the first ones), at most the batch, in the
// list's order.
template <class T>
using WholeListBatch = std::function<Result<std::vector<T>>(const T* last)>;

// fail_first(error) answers a failed first batch; a later failure breaks
// the answer off after the error line.
template <class T, class FailFirst>
void answerWholeList(http::Context& c, const WholeListOptions& o, const WholeListBatch<T>& next,
                     FailFirst fail_first) {
  auto rows = next(nullptr);
  if (!rows) return fail_first(rows.error());
  if (!c.start_stream(200, http::kContentTypeJson)) return;
  std::string out(R"({"data":[)");
  bool first = true;
  for (;;) {
    for (const T& row : *rows) {
      if (!first) out += ',';
      first = false;
      out += json::encode(row);
    }
    const bool last = int64_t(rows->size()) < o.batch;
    if (last) out += R"(],"error":null,"message":)" + json::encode(std::string(o.message)) + "}";
    if (!c.write_stream(out)) return;
    out.clear();
    if (last) return;
    rows = next(&rows->back());
    if (!rows) {
      log::error(o.log, {{"error", rows.error()}});
      return c.break_stream();
    }
  }
}

// The same over a record's query, in batches of ids (key) after the last.
template <class T>
void answerWholeList(http::Context& c, db::Executor& db, const db::Query<T>& base,
                     std::type_identity_t<db::Member<T>> key, bool descending, const OnError& on) {
  const WholeListOptions o{.log = on.log};
  answerWholeList<T>(
      c, o,
      [&](const T* last) {
        db::Query<T> q = base;
        if (last) q.where(descending ? db::Sql("id < $1") : db::Sql("id > $1"), {last->id});
        q.order_by(key, descending).limit(o.batch);
        return db::list(db, q);
      },
      [&](const Error& e) { answer_error(c, e, on); });
}

}  // namespace zorvik::handlers
