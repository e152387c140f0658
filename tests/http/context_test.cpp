/*
 * Exercises the Context that a route handler receives, by registering small handlers on an Engine
 * and sending requests through the get and call helpers. The tests cover the path from reading a
 * request (query, headers, path ids, JSON body) to writing the answer as plain text, raw data or a
 * data/error/message envelope. The first answer written is final. bind and path_id write a 400
 * themselves when they fail, so a handler must return at once after either one reports failure.
 * Values stored by one handler can be read by a later one in the same request.
 */
#include "http/context.h"

#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <map>
#include <string>

#include "dispatch.h"
#include "http/engine.h"
#include "support/log_capture.h"

namespace zorvik::http {
namespace {

using testing::call;
using testing::Call;
using testing::get;

// Target of the bind tests. quota starts at 0, so its value alone cannot tell a body that omits it
// from one that sends 0.
struct CreateSite {
  std::string domain;
  int64_t quota = 0;
};
// Reflection sees only the members listed here, so a new field must be added to this list as well.
// The empty parentheses mean no base classes.
BOOST_DESCRIBE_STRUCT(CreateSite, (), (domain, quota))

const std::map<std::string, int> kData = {{"b", 2}, {"a", 1}};

TEST(Context, Envelopes) {
  Engine e;
  e.GET("/ok", [](Context& c) { c.ok(kData); });
  e.GET("/created", [](Context& c) { c.created(kData, "Website angelegt"); });
  e.GET("/fail", [](Context& c) { c.fail(409, "conflict", "Domain <existiert> bereits"); });
  e.GET("/respond", [](Context& c) { c.respond(202, std::string("queued"), "Job gestartet"); });

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Bodies are compared as text, so key order matters. kData is written b first, but std::map
  // iterates in key order and the output has a before b.
  const Case cases[] = {
      {"/ok", 200, R"({"data":{"a":1,"b":2},"error":null,"message":"OK"})"},
      {"/created", 201, R"({"data":{"a":1,"b":2},"error":null,"message":"Website angelegt"})"},
      {"/fail", 409,
       R"({"data":null,"error":"conflict","message":"Domain \u003cexistiert\u003e bereits"})"},
      {"/respond", 202, R"({"data":"queued","error":null,"message":"Job gestartet"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(e, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST(Context, Writers) {
  Engine e;
  e.GET("/string", [](Context& c) { c.string(418, "tea"); });
  // The explicit length 2 keeps both bytes; without it the string would end at the leading NUL and
  // be empty.
  e.GET("/data",
        [](Context& c) { c.data(200, "application/octet-stream", std::string("\0\1", 2)); });
  e.GET("/json", [](Context& c) { c.json(200, kData); });
  // string() supplies a text/plain type only when the handler has not set one, so the type must be
  // set before the body is written.
  e.GET("/preset-type", [](Context& c) {
    c.set_header("Content-Type", "text/csv");
    c.string(200, "x,y");
  });
  // A 204 response carries no body, so the text given here is dropped.
  e.GET("/no-content", [](Context& c) { c.string(204, "ignored"); });

  auto res = get(e, "/string");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body, "tea");
  EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  res = get(e, "/data");
  EXPECT_EQ(res.body, std::string("\0\1", 2));
  EXPECT_EQ(res.headers.get("Content-Type"), "application/octet-stream");
  res = get(e, "/json");
  EXPECT_EQ(res.body, R"({"a":1,"b":2})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  res = get(e, "/preset-type");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/csv");
  // One value shows that the default type was not added beside text/csv as a second header.
  EXPECT_EQ(res.headers.values("Content-Type").size(), 1u);
  res = get(e, "/no-content");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
}

// A forgotten return after an answer: the client sees the first answer
// alone, and the slip is logged once however many writes follow.
TEST(Context, SecondAnswerIsRefusedAndLoggedOnce) {
  Engine e;
  e.GET("/sites/:id", [](Context& c) {
    c.fail(404, "site not found", "Website nicht gefunden");
    c.ok(kData);  // the missing return
    c.string(500, "again");
  });
  e.GET("/abort", [](Context& c) {
    c.abort_with_status(403);
    c.string(200, "late");
  });
  // Status changes count as late writes too: neither 500 nor 502 replaces the 201 already given.
  e.GET("/headers-after", [](Context& c) {
    c.string(201, "a");
    c.abort_with_status(500);
    c.set_status(502);
  });
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/sites/7", 404, R"({"data":null,"error":"site not found","message":"Website nicht gefunden"})"},
      {"/abort", 403, ""},
      {"/headers-after", 201, "a"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    // Created before the request so that it catches the record, and anew for each row so that
    // counts do not add up across rows.
    zorvik::testing::LogCapture logs;
    auto res = get(e, tc.target);
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    auto refused = logs.with_msg("second answer refused; the first one stands");
    // Must be fatal, since refused[0] below would be out of range on an empty result.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].at("method").as_string(), "GET");
    // The record holds the requested path, such as /sites/7, not the route pattern /sites/:id, and
    // the status of the answer that stands.
    EXPECT_EQ(refused[0].at("path").as_string(), tc.target);
    EXPECT_EQ(refused[0].at("status").as_int64(), tc.status);
  }
}

TEST(Context, BindAnswers400WithTheBindError) {
  Engine e;
  e.POST("/sites", [](Context& c) {
    auto in = c.bind<CreateSite>();
    // bind has already answered 400 here; going on to ok() would be a refused second answer.
    if (!in) return;
    c.ok(in->domain + ":" + std::to_string(in->quota));
  });
  e.POST("/custom", [](Context& c) {
    CreateSite in;
    if (!c.bind(in, "Ungültige Website-Daten")) return;
    c.ok(in.domain);
  });
  e.POST("/present", [](Context& c) {
    CreateSite in;
    // Records which keys the body held, which the bound struct cannot show.
    json::PresentKeys present;
    if (!c.bind(in, &present)) return;
    c.ok(present.has("quota"));
  });

  // "Domain" fills domain despite the capital letter, and the unknown key x is ignored instead of
  // failing the bind.
  auto res = call(
      e,
      Call{.method = "POST", .target = "/sites", .body = R"({"Domain":"a.test","quota":5,"x":1})"});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"data":"a.test:5","error":null,"message":"OK"})");

  // Four ways to fail: no body, cut-off JSON, a string where a number belongs, and an array in
  // place of an object.
  for (const char* body : {"", "{", R"({"quota":"five"})", "[1]"}) {
    SCOPED_TRACE(body);
    // Binding the same text directly yields the expected error message, so this test does not
    // depend on the parser's wording. append_quoted then escapes it as a JSON string.
    auto want = json::bind<CreateSite>(body);
    ASSERT_FALSE(want);
    res = call(e, Call{.method = "POST", .target = "/sites", .body = body});
    EXPECT_EQ(res.status, 400);
    std::string expected = "{\"data\":null,\"error\":";
    json::append_quoted(expected, want.error().message());
    expected += ",\"message\":\"Ungültige Eingabe\"}";
    EXPECT_EQ(res.body, expected);
  }
  res = call(e, Call{.method = "POST", .target = "/custom", .body = "nope"});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find(R"("message":"Ungültige Website-Daten")"), std::string::npos);

  res = call(e, Call{.method = "POST", .target = "/present", .body = R"({"domain":"x"})"});
  EXPECT_EQ(res.body, R"({"data":false,"error":null,"message":"OK"})");
  // The value equals the default, so only key tracking can give true; it also matches QUOTA to
  // quota regardless of case.
  res = call(e, Call{.method = "POST", .target = "/present", .body = R"({"QUOTA":0})"});
  EXPECT_EQ(res.body, R"({"data":true,"error":null,"message":"OK"})");
}

TEST(Context, PathIdTable) {
  Engine e;
  // Without an argument, path_id reads the parameter named id.
  e.GET("/items/:id", [](Context& c) {
    auto id = c.path_id();
    if (!id) return;
    c.string(200, std::to_string(*id));
  });
  e.GET("/sites/:site_id/x", [](Context& c) {
    auto id = c.path_id("site_id");
    if (!id) return;
    c.string(200, std::to_string(*id));
  });
  // This route has no parameter at all, which is answered like a malformed id.
  e.GET("/noparam", [](Context& c) {
    if (c.path_id()) c.string(200, "?");
  });
  constexpr const char* kBad =
      R"({"data":null,"error":"invalid id","message":"ID must be a positive integer"})";
  struct Case {
    const char* target;
    const char* want;  // nullptr: 400
  };
  // Ids are unsigned 64-bit decimals above zero: 18446744073709551615 is the largest that fits,
  // and one more is refused rather than wrapped. Leading zeros are fine, signs are not. "%201"
  // decodes to a space followed by 1, and the space makes it invalid.
  const Case cases[] = {
      {"/items/1", "1"},
      {"/items/42", "42"},
      {"/items/007", "7"},
      {"/items/18446744073709551615", "18446744073709551615"},
      {"/sites/9/x", "9"},
      {"/items/0", nullptr},
      {"/items/-1", nullptr},
      {"/items/+1", nullptr},
      {"/items/1.5", nullptr},
      {"/items/abc", nullptr},
      {"/items/1e3", nullptr},
      {"/items/%201", nullptr},
      {"/items/18446744073709551616", nullptr},
      {"/sites/0/x", nullptr},
      {"/noparam", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(e, c.target);
    if (c.want) {
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, c.want);
    } else {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, kBad);
    }
  }
}

TEST(Context, RequestAccessors) {
  Engine e;
  e.POST("/q/:p", [](Context& c) {
    EXPECT_EQ(c.method(), "POST");
    EXPECT_EQ(c.query("a"), "1");
    // query gives the first value of a repeated key, while query_all keeps them all in request
    // order.
    EXPECT_EQ(c.query_all("a"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(c.query("b"), "x y");
    EXPECT_FALSE(c.has_query("c"));  // malformed pair dropped
    // "d" has no equals sign: it is present with an empty value. query returns "" for a missing
    // key too, so has_query is what tells them apart.
    EXPECT_TRUE(c.has_query("d"));
    EXPECT_EQ(c.query("d"), "");
    EXPECT_EQ(c.query("missing"), "");
    EXPECT_EQ(c.header("x-custom"), "v1");
    EXPECT_EQ(c.header("X-CUSTOM"), "v1");
    EXPECT_EQ(c.headers().values("X-Custom").size(), 2u);
    EXPECT_EQ(c.header("absent"), "");
    EXPECT_EQ(c.host(), "panel.example:8443");
    EXPECT_EQ(c.body(), std::optional<std::string_view>("payload"));
    EXPECT_EQ(c.param("p"), "v");
    EXPECT_EQ(c.param("nope"), "");
    EXPECT_EQ(c.remote_ip(), "192.0.2.10");
    EXPECT_EQ(c.remote_addr(), "192.0.2.10:40000");
    EXPECT_EQ(c.client_ip(), "192.0.2.10");  // not loopback: X-Forwarded-For ignored
    c.string(200, "checked");
  });
  auto res = call(e, Call{.method = "POST",
                          .target = "/q/v?a=1&b=x+y&a=2&c=%zz&d",
                          .headers = {{"X-Custom", "v1"},
                                      {"x-custom", "v2"},
                                      {"Host", "panel.example:8443"},
                                      {"X-Forwarded-For", "198.51.100.1"}},
                          .body = "payload"});
  // The checks above sit inside the handler, so this body proves that it ran to its end.
  EXPECT_EQ(res.body, "checked");
}

TEST(Context, ClientIpFromLocalProxy) {
  Engine e;
  e.GET("/ip", [](Context& c) { c.string(200, c.client_ip() + " " + c.remote_addr()); });
  auto res = call(e, Call{.target = "/ip",
                          .headers = {{"X-Forwarded-For", "198.51.100.1, 127.0.0.1"}},
                          .peer_ip = "::1"});
  // The loopback entry on the right is skipped to reach 198.51.100.1. remote_addr still reports
  // the socket peer, with IPv6 in brackets so that the port stands apart.
  EXPECT_EQ(res.body, "198.51.100.1 [::1]:40000");
}

TEST(Context, ValuesPassBetweenHandlers) {
  struct Claims {
    uint64_t user_id;
  };
  Engine e;
  e.use([](Context& c) {
    c.set("claims", Claims{7});
    c.set("role", std::string("user"));
    c.set("role", std::string("admin"));  // replaces
    // Values must be set before next(), which runs the route handler that reads them.
    c.next();
  });
  e.GET("/me", [](Context& c) {
    const Claims* claims = c.get_as<Claims>("claims");
    // get_as needs the exact stored type and gives null on a mismatch or a missing key, so check
    // it before use.
    ASSERT_NE(claims, nullptr);
    EXPECT_EQ(c.get_as<int>("claims"), nullptr);  // other type
    EXPECT_EQ(c.get("missing"), nullptr);
    c.string(200, std::to_string(claims->user_id) + *c.get_as<std::string>("role"));
  });
  EXPECT_EQ(get(e, "/me").body, "7admin");
}

TEST(Context, ResponseHeaders) {
  Engine e;
  e.GET("/h", [](Context& c) {
    c.set_header("X-A", "1");
    // Header names match without regard to case, so this replaces X-A; add_header keeps both
    // cookies as separate values.
    c.set_header("x-a", "2");
    c.add_header("Set-Cookie", "a=1");
    c.add_header("Set-Cookie", "b=2");
    EXPECT_EQ(c.response_header("X-A"), "2");
    // Setting headers does not count as an answer; writing the body does.
    EXPECT_FALSE(c.written());
    c.string(200, "x");
    EXPECT_TRUE(c.written());
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.response_body(), "x");
  });
  auto res = get(e, "/h");
  EXPECT_EQ(res.headers.values("x-a"), (std::vector<std::string_view>{"2"}));
  EXPECT_EQ(res.headers.values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

}  // namespace
}  // namespace zorvik::http
