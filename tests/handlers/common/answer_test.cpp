// The one mapping from a failed call to an answer.
#include "handlers/common/answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/client.h"
#include "db/failure.h"
#include "http/context.h"
#include "http/dispatch.h"
#include "http/engine.h"
#include "support/log_capture.h"

namespace zorvik::handlers {
namespace {

// The answer for other failures is left at its default here. The database failure row below
// therefore expects a 500 with "internal server error" and "An unexpected error occurred".
constexpr OnError kUserLookup{.log = "database error fetching current user",
                              .not_found = Answer{404, "user not found",
                                                  "User account no longer exists"}};
// As the audit list: the German text in "error", "message" empty, no
// not-found answer of its own.
constexpr OnError kAuditCount{.log = "failed to count audit logs",
                              .internal = {500, "Audit-Logs konnten nicht gezählt werden", ""}};
// A write whose unique index refuses the request's name.
constexpr OnError kPlanWrite{.log = "failed to update reseller plan",
                             .internal = {500, "internal error", ""},
                             .taken = Answer{409, "name already in use", "Name vergeben"}};
// A route that counts any failed read as missing.
constexpr OnError kAnyFailure{.log = "failed to load reseller",
                              .not_found = Answer{404, "not_found", "Reseller nicht gefunden"},
                              .any_failure_not_found = true};

// The rows pin down which rule wins. Under kAnyFailure, SQLSTATE XX000 becomes the route's 404,
// yet 08006 stays a 500, so an outage is not reported as a missing record. Under kUserLookup, a
// 404 from the agent gives the same answer as a missing row. A refused unique index (23505)
// becomes a 409 only where the route has a taken answer, and wrapping the error does not hide its
// code.
TEST(Answer, FailuresMapToTheHandlersTexts) {
  struct Case {
    const char* name;
    Error error;
    const OnError* on;
    int status;
    // Compared as a whole string, so key order and an empty "message" are part of what is checked.
    const char* body;
    // Concerns only lines carrying the route's own log text. For the 503 row, false means that
    // text is absent and says nothing about lines with another message.
    bool logged;
  };
  const Case cases[] = {
      {"missing row, named answer", Error("record not found", ErrorKind::kNotFound), &kUserLookup,
       404, R"({"data":null,"error":"user not found","message":"User account no longer exists"})",
       false},
      {"database failure", Error::sql("ERROR: boom (SQLSTATE 08006)", "08006"), &kUserLookup, 500,
       R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})",
       true},
      {"missing row without a named answer", Error("record not found", ErrorKind::kNotFound),
       &kAuditCount, 500,
       R"({"data":null,"error":"Audit-Logs konnten nicht gezählt werden","message":""})", true},
      {"any failure counts as missing, and is logged",
       Error::sql("ERROR: boom (SQLSTATE XX000)", "XX000"), &kAnyFailure, 404,
       R"({"data":null,"error":"not_found","message":"Reseller nicht gefunden"})", true},
      {"but a database out of reach is no missing record",
       Error::sql("ERROR: boom (SQLSTATE 08006)", "08006"), &kAnyFailure, 500,
       R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})",
       true},
      {"a wait for a connection that ran out", Error::of(db::kErrPoolExhausted, "waited"),
       &kUserLookup, 503,
       R"({"data":null,"error":"database unavailable","message":"Service temporarily unavailable, please try again"})",
       false},
      {"a missing row under any failure, not logged",
       Error("record not found", ErrorKind::kNotFound), &kAnyFailure, 404,
       R"({"data":null,"error":"not_found","message":"Reseller nicht gefunden"})", false},
      {"agent 404 is not found too", Error::http("agent: returned HTTP 404: x", 404), &kUserLookup,
       404, R"({"data":null,"error":"user not found","message":"User account no longer exists"})",
       false},
      {"a taken name, wrapped, is the route's conflict and no failure",
       Error::sql("ERROR: duplicate key value (SQLSTATE 23505)", "23505").wrap("save"), &kPlanWrite,
       409, R"({"data":null,"error":"name already in use","message":"Name vergeben"})", false},
      {"another refused write is the route's failure",
       Error::sql("ERROR: new row violates check constraint (SQLSTATE 23514)", "23514"),
       &kPlanWrite, 500, R"({"data":null,"error":"internal error","message":""})", true},
      {"without a conflict answer a taken name is a failure",
       Error::sql("ERROR: duplicate key value (SQLSTATE 23505)", "23505"), &kAuditCount, 500,
       R"({"data":null,"error":"Audit-Logs konnten nicht gezählt werden","message":""})", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new engine for each row lets the same pattern be registered again, with a handler that
    // refers to the current row.
    http::Engine e;
    e.GET("/users/:id", [&](http::Context& c) {
      // On failure found writes the answer itself and returns something that tests false, so the
      // handler has nothing left to send. The user_id pair goes to the log line, not to the body.
      auto v = found(c, Result<int>(fail(tc.error)), *tc.on, {{"user_id", 7}});
      EXPECT_FALSE(v);
    });
    // Must exist before the request is sent, since the lines to be checked are written while the
    // handler runs.
    testing::LogCapture logs;
    // The query string is there to show that the logged path is "/users/7", without "?x=1".
    auto res = http::testing::get(e, "/users/7?x=1");
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    auto lines = logs.with_msg(tc.on->log);
    // Stops the test on a wrong count, because lines[0] is read next. A failure logged twice would
    // fail here too.
    ASSERT_EQ(lines.size(), tc.logged ? 1u : 0u);
    if (tc.logged) {
      EXPECT_EQ(lines[0].at("level").as_string(), "ERROR");
      // The log keeps the full cause while the client sees only the route's text: "ERROR: boom
      // (SQLSTATE 08006)" is logged where the body says "internal server error".
      EXPECT_EQ(lines[0].at("error").as_string(), tc.error.message());
      EXPECT_EQ(lines[0].at("method").as_string(), "GET");
      EXPECT_EQ(lines[0].at("path").as_string(), "/users/7");
      EXPECT_EQ(lines[0].at("user_id").as_int64(), 7);
    }
  }
}

// What of an error an answer may carry: a database statement's own text
// never, whatever wraps it; any other text as it is.
TEST(Answer, ShownKeepsTheDatabasesTextOutOfAnswers) {
  // The replaced texts lose their wrapping as well: the "load sites" error shows as plain
  // "database error". A mark set before wrapping still counts, so the failed connection shows as
  // "agent unreachable" without host or port. An HTTP error from the agent keeps its text, request
  // path included.
  struct Case {
    Error error;
    const char* shown;
  } cases[] = {
      {Error::sql("ERROR: duplicate key value violates unique constraint \"x\" (SQLSTATE 23505)",
                  "23505"),
       "database error"},
      {Error::sql("ERROR: relation \"sites\" does not exist (SQLSTATE 42P01)", "42P01")
           .wrap("load sites"),
       "database error"},
      {Error::of(db::kErrUnavailable), "database unavailable"},
      {Error("Failed to connect to 10.0.0.5 port 8443 after 0 ms: Couldn't connect to server",
             ErrorKind::kUnavailable)
           .marked(agent::kErrUnreachable)
           .wrap("agent: execute request GET /api/v1/x"),
       "agent unreachable"},
      {Error::http("agent: request GET /api/v1/x returned HTTP 500: boom", 500),
       "agent: request GET /api/v1/x returned HTTP 500: boom"},
      {Error("create site: no free name"), "create site: no free name"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.error), c.shown) << c.error.message();
}

// Covers both outcomes of the two guards: on success they write nothing and the handler goes on,
// on failure they have already answered and the handler must return.
TEST(Answer, ValuesPassAndStatusesStop) {
  http::Engine e;
  e.GET("/ok", [](http::Context& c) {
    auto v = found(c, Result<std::string>("site"), kUserLookup);
    ASSERT_TRUE(v);
    // A default Status counts as success, so this guard lets the handler reach c.ok.
    if (!done(c, Status{}, kUserLookup)) return;
    c.ok(*v);
  });
  e.GET("/stop", [](http::Context& c) {
    // Without the return, the handler would go on to c.ok after the failure had already been
    // answered.
    if (!done(c, fail("insert failed"), kAuditCount)) return;
    c.ok("not reached");
  });
  testing::LogCapture logs;
  auto ok = http::testing::get(e, "/ok");
  EXPECT_EQ(ok.body, R"({"data":"site","error":null,"message":"OK"})");
  auto stop = http::testing::get(e, "/stop");
  EXPECT_EQ(stop.status, 500);
  EXPECT_EQ(stop.body, R"({"data":null,"error":"Audit-Logs konnten nicht gezählt werden","message":""})");
  // The capture spans both requests, and only /stop uses this log text, so the count must be one.
  EXPECT_EQ(logs.with_msg("failed to count audit logs").size(), 1u);
}

// Every 5xx leaves one error line: the cause's where the route names one,
// "server error answered" where it does not; a 4xx leaves none.
TEST(Answer, EveryServerErrorIsLoggedOnce) {
  struct Case {
    const char* name;
    // Takes the whole handler, so that answer_failure, answer_error and answer can share one table
    // although their arguments differ.
    std::function<void(http::Context&)> handle;
    int status;
    const char* body;
    const char* msg;  // the one error line, or nullptr for none
  };
  const Case cases[] = {
      {"answer_failure, no failed call",
       [](http::Context& c) {
         // The kData envelope keeps the "data" key and sets it to null. The server_id pair does
         // not appear in the body.
         answer_failure(c, "no agent for the server", {503, "no agent", "Kein Agent"},
                        Envelope::kData, {{"server_id", 3}});
       },
       503, R"({"data":null,"error":"no agent","message":"Kein Agent"})", "no agent for the server"},
      {"answer_failure in the plain envelope",
       [](http::Context& c) {
         // The kPlain envelope has no "data" key at all, unlike the null of the row above.
         answer_failure(c, "secret not made", {500, "x", "y"}, Envelope::kPlain);
       },
       500, R"({"error":"x","message":"y"})", "secret not made"},
      {"answer_failure with data",
       [](http::Context& c) {
         // A value passed in place of the envelope becomes "data", so an empty vector is sent as
         // [] and not as null.
         answer_failure(c, "agent read failed", {502, "agent down", "Fehler"},
                        std::vector<int>{});
       },
       502, R"({"data":[],"error":"agent down","message":"Fehler"})", "agent read failed"},
      {"answer_error logs its own line only",
       [](http::Context& c) { answer_error(c, Error("boom"), kAuditCount); }, 500,
       R"({"data":null,"error":"Audit-Logs konnten nicht gezählt werden","message":""})",
       "failed to count audit logs"},
      {"a bare 5xx is still logged",
       [](http::Context& c) { answer(c, {502, "relayed", ""}); }, 502,
       R"({"data":null,"error":"relayed","message":""})", "server error answered"},
      {"a 4xx is not", [](http::Context& c) { answer(c, {409, "taken", ""}); }, 409,
       R"({"data":null,"error":"taken","message":""})", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Engine e;
    e.GET("/x", [&](http::Context& c) { tc.handle(c); });
    testing::LogCapture logs;
    auto res = http::testing::get(e, "/x");
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    // Gathers error lines whatever their message, because a search by the expected text alone
    // would miss a second line logged under another one.
    std::vector<std::string> errors;
    for (const auto& line : logs.lines())
      if (line.find(R"("level":"ERROR")") != std::string::npos) errors.push_back(line);
    // A null msg means no error line may exist. The streamed errors.front() is evaluated only if
    // the check fails, when the vector has an element.
    if (!tc.msg) {
      EXPECT_TRUE(errors.empty()) << errors.front();
      continue;
    }
    // Rules out a second error line, for example "server error answered" on top of the cause's
    // own. The search by message then checks that the expected text was logged, and logged once.
    ASSERT_EQ(errors.size(), 1u);
    auto lines = logs.with_msg(tc.msg);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("method").as_string(), "GET");
    EXPECT_EQ(lines[0].at("path").as_string(), "/x");
  }
}

}  // namespace
}  // namespace zorvik::handlers
