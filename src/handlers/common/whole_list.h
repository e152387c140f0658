#pragma once
// A list that a route answers whole, however long: the success envelope
// {"data":[…],"error":null,"message":"OK"} written to the client as one
// statement's rows arrive (db::stream), in writes of about kWholeListWrite
// bytes, so that memory holds a row and a write whatever the table holds.
// A failure before the first write answers through the route's own
// failure; a failure later breaks the answer off (the client sees it cut,
// never short and whole). An answer that fits one write goes out as a
// plain answer.
//
//   db::WithContext db(*db_, c.call_context());
//   answerWholeList(c, db, db::Query<UptimeMonitor>().order_by(&UptimeMonitor::id, true),
//                   {.log = "…", .internal = kDBError});
//
// The statement holds its pooled connection until the last row is written,
// for as long as the client takes every write within kWholeListStall
// (10 s): a slower one has its connection closed, the write fails and the
// statement is cancelled, as for a client that leaves. At most a quarter
// of the pool's connections stream at once (db::PoolOptions::stream_share). A client
// that keeps just inside that pace is let go after kWholeListHold in all
// (checked after each write): the statement is cancelled, the answer broken
// off and the cut logged, so that a few slow readers cannot keep the pool's
// connections for as long as they like.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "db/record.h"
#include "handlers/common/answer.h"
#include "http/context.h"
#include "json/json.h"
#include "log/log.h"

namespace zorvik::handlers {

inline constexpr size_t kWholeListWrite = size_t{64} << 10;
// 116 MB (200,000 monitors) at 400 KB/s.
inline constexpr std::chrono::steady_clock::duration kWholeListHold = std::chrono::minutes(5);
// A client that takes no bytes of a list for this long is let go, and the
// list's connection with it.
inline constexpr std::chrono::milliseconds kWholeListStall = std::chrono::seconds(10);

struct WholeListOptions {
  std::string_view message = "OK";
  // The error line of a failure after the first write.
  std::string_view log;
  std::chrono::steady_clock::duration hold = kWholeListHold;
  std::chrono::milliseconds stall = kWholeListStall;
};

// Runs the list's one statement, handing each row to each in the list's
// order (db::stream).
template <class T>
using WholeListRows = std::function<Status(const std::function<Status(const T&)>& each)>;

// fail_first(error) answers a failure before anything was written.
template <class T, class FailFirst>
void answerWholeList(http::Context& c, const WholeListOptions& o, const WholeListRows<T>& rows,
                     FailFirst fail_first) {
  std::string out(R"({"data":[)");
  out.reserve(kWholeListWrite + 4096);
  bool any = false;
  bool started = false;
  bool gone = false;  // the client left: nothing more to say to it
  const auto until = std::chrono::steady_clock::now() + o.hold;
  const Status read = rows([&](const T& row) -> Status {
    if (any) out += ',';
    any = true;
    json::Writer w(out);
    json::write(w, row);
    if (out.size() < kWholeListWrite) return {};
    if (!started) {
      c.set_stream_stall(o.stall);
      started = c.start_stream(200, http::kContentTypeJson);
    }
    if (!started || !c.write_stream(out)) {
      gone = true;
      return fail("the client went away");
    }
    out.clear();
    if (std::chrono::steady_clock::now() >= until)
      return fail("the answer was cut off: it held its database connection for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.hold).count()) +
                  " s");
    return {};
  });
  if (gone) return;
  if (!read) {
    if (!started) return fail_first(read.error());
    log::error(o.log, {{"error", read.error()}});
    return c.break_stream();
  }
  out += R"(],"error":null,"message":)";
  json::append_quoted(out, o.message);
  out += '}';
  if (!started) return c.data(200, http::kContentTypeJson, out);
  // A client gone by now has nothing left to be told.
  c.write_stream(out);
}

// The same over a record's query, in the query's order.
template <class T>
void answerWholeList(http::Context& c, db::Executor& db, const db::Query<T>& q, const OnError& on) {
  answerWholeList<T>(
      c, {.log = on.log},
      [&](const std::function<Status(const T&)>& each) { return db::stream(db, q, each); },
      [&](const Error& e) { answer_error(c, e, on); });
}

}  // namespace zorvik::handlers
