/*
 * Checks what the recovery and request-log middleware answer and log when a handler throws,
 * returns normally or is never reached. Each test installs middleware on an Engine before adding
 * routes, then sends requests through get() and call() or, in the last test, over a socket. A
 * LogCapture must exist before the first request, since it only holds what is written during its
 * lifetime. The tests then read its lines as JSON and compare them with the answers.
 */
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

#include "dispatch.h"
#include "http/engine.h"
#include "support/log_capture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using testing::call;
using testing::Call;
using testing::get;
using zorvik::testing::LogCapture;
using zorvik::testing::HttpClient;
using zorvik::testing::HttpResponse;
using zorvik::testing::TestServer;

// A failed Result is recorded as a non-fatal test failure and replaced by a default response, so
// the caller's checks still run and no error result is dereferenced.
HttpResponse must(Result<HttpResponse> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(*r);
}

void routes(Engine& e) {
  e.GET("/boom", [](Context& c) {
    // Set before the throw to show that headers already on the response survive into the 500.
    c.set_header("X-Before", "kept");
    throw std::runtime_error("database on fire");
  });
  e.GET("/written-then-boom", [](Context& c) {
    // The status and body are already written when the throw comes, so the client keeps 202 and
    // "partial" instead of getting a 500.
    c.string(202, "partial");
    throw std::logic_error("after write");
  });
  // An int does not derive from std::exception, so a handler for that type alone would miss it.
  e.GET("/odd-throw", [](Context&) { throw 7; });
  e.POST("/sites", [](Context& c) { c.created(std::string("x"), "angelegt"); });
}

TEST(Recovery, AnswersEmpty500AndSkipsTheRequestLog) {
  // Both orders of the two middleware behave the same.
  for (bool log_first : {true, false}) {
    SCOPED_TRACE(log_first ? "log, recovery" : "recovery, log");
    Engine e;
    if (log_first)
      e.use(RequestLog(), Recovery());
    else
      e.use(Recovery(), RequestLog());
    bool after_ran = false;
    e.use([&](Context& c) {
      c.next();
      after_ran = true;  // a throw skips the code after next() in between
    });
    routes(e);
    // Created inside the loop so that each middleware order starts counting from zero lines.
    LogCapture logs;
    auto res = get(e, "/boom");
    auto res2 = get(e, "/written-then-boom");
    auto res3 = get(e, "/odd-throw");

    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.headers.get("X-Before"), "kept");
    EXPECT_FALSE(res.headers.has("Content-Type"));
    EXPECT_EQ(res2.status, 202);
    EXPECT_EQ(res2.body, "partial");
    EXPECT_EQ(res3.status, 500);
    // Must be checked before the POST below, whose handler returns normally and so sets the flag.
    EXPECT_FALSE(after_ran);
    // One error line per panic, each with its own request's id, and no
    // request line.
    auto panics = logs.with_msg("panic recovered");
    // Stops the test here on a wrong count, because the lines below index up to panics[2].
    ASSERT_EQ(panics.size(), 3u);
    EXPECT_EQ(logs.lines().size(), 3u);
    EXPECT_EQ(panics[0].at("level"), "ERROR");
    EXPECT_EQ(panics[0].at("error"), "database on fire");
    EXPECT_EQ(panics[0].at("method"), "GET");
    EXPECT_EQ(panics[0].at("path"), "/boom");
    EXPECT_EQ(panics[1].at("error"), "after write");
    EXPECT_EQ(panics[2].at("error"), "non-standard exception");
    EXPECT_NE(panics[0].at("request_id"), panics[1].at("request_id"));

    // The next request is logged again.
    auto ok = call(e, Call{.method = "POST", .target = "/sites"});
    EXPECT_EQ(ok.status, 201);
    // The capture still holds the three panic lines, so the filter by message is what makes this
    // count one.
    EXPECT_EQ(logs.with_msg("request").size(), 1u);
  }
}

TEST(RequestLog, WritesOneLineWithAttributesInOrder) {
  Engine e;
  e.use(Recovery(), RequestLog());
  routes(e);
  LogCapture logs;
  call(e, Call{.method = "POST",
               .target = "/sites?secret=1",
               .headers = {{"X-Forwarded-For", "198.51.100.4"}},
               .peer_ip = "127.0.0.1"});
  get(e, "/missing");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(boost::json::parse(lines[0]).at("request_id"), boost::json::parse(lines[1]).at("request_id"));

  for (const auto& [line, method, path, status, ip] :
       {std::tuple{lines[0], "POST", "/sites", 201, "198.51.100.4"},
        {lines[1], "GET", "/missing", 404, "192.0.2.10"}}) {
    SCOPED_TRACE(line);
    auto v = boost::json::parse(line).as_object();
    EXPECT_EQ(v.at("level"), "INFO");
    EXPECT_EQ(v.at("msg"), "request");
    EXPECT_EQ(v.at("method"), method);
    EXPECT_EQ(v.at("path"), path);
    EXPECT_EQ(v.at("status"), status);
    EXPECT_EQ(v.at("ip"), ip);
    // A fractional value such as 1.5 would parse as a double and fail here, so this pins whole
    // milliseconds; zero is allowed.
    ASSERT_TRUE(v.at("duration_ms").is_int64());
    EXPECT_GE(v.at("duration_ms").as_int64(), 0);
    // Attribute order as in the call.
    std::vector<std::string> keys;
    for (const auto& kv : v) keys.emplace_back(kv.key());
    // Boost.JSON objects keep insertion order, so the keys come out as written. Comparison starts
    // at "method", leaving the order of earlier keys open, and runs to the end, so an extra key
    // after "request_id" fails.
    auto from = std::find(keys.begin(), keys.end(), "method");
    ASSERT_NE(from, keys.end());
    EXPECT_EQ(std::vector<std::string>(from, keys.end()),
              (std::vector<std::string>{"method", "path", "status", "duration_ms", "ip",
                                        "request_id"}));
  }
}

TEST(RequestLog, RedirectsAreAnsweredBeforeMiddleware) {
  Engine e;
  e.use(RequestLog());
  e.GET("/sites", [](Context& c) { c.string(200, "x"); });
  LogCapture logs;
  // Only "/sites" is registered, so the trailing slash leads to a 301, and the empty log shows
  // that RequestLog did not run.
  auto res = get(e, "/sites/");
  EXPECT_EQ(res.status, 301);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Recovery, OverRealSockets) {
  Engine e;
  e.use(Recovery(), RequestLog());
  e.GET("/panic", [](Context&) { throw std::runtime_error("nil pointer"); });
  e.GET("/fine", [](Context& c) { c.string(200, "ok"); });
  TestServer srv(e);
  LogCapture logs;
  HttpClient client(srv.port());
  auto res = must(client.get("/panic"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  // The explicit zero length tells the client that the answer has ended, which it needs in order
  // to reuse the connection.
  EXPECT_EQ(res.header("Content-Length"), "0");
  // The connection stays usable; the next request is logged. The log lines
  // are written before the answer is sent, so they are there once we have it.
  EXPECT_EQ(must(client.get("/fine")).status, 200);
  auto panics = logs.with_msg("panic recovered");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].at("error"), "nil pointer");
  auto requests = logs.with_msg("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path"), "/fine");
}

}  // namespace
}  // namespace zorvik::http
