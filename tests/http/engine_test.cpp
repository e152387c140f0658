/*
 * Checks an Engine's middleware order, path matching, redirects and error answers by dispatching
 * requests to it directly. Each test builds its own engine, registers middleware and routes, then
 * compares the returned Response. Call order is made visible by a log that mark writes to on both
 * sides of c.next(). The order of registration is part of several tests, because a route keeps the
 * group middleware present when it was added.
 */
#include "http/engine.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dispatch.h"
#include "support/log_capture.h"

namespace zorvik::http {
namespace {

using testing::call;
using testing::Call;
using testing::get;

HandlerFunc text(std::string body) {
  return [body](Context& c) { c.string(200, body); };
}

// Holds the log by reference, so the vector must outlive every request sent to the engine, while
// the name is copied. "name>" is pushed on the way in and "<name" once the rest of the chain has
// returned.
HandlerFunc mark(std::vector<std::string>& log, std::string name) {
  return [&log, name](Context& c) {
    log.push_back(name + ">");
    c.next();
    log.push_back("<" + name);
  };
}

TEST(Engine, ChainRunsOuterGroupsFirst) {
  std::vector<std::string> log;
  Engine e;
  e.use(mark(log, "engine"));
  auto& g = e.group("/g", mark(log, "g1"));
  auto& n = g.group("/n", mark(log, "g2a"), mark(log, "g2b"));
  // The last argument ends the chain: it does not call next(), so the marks unwind from here in
  // reverse order.
  n.GET("/x", mark(log, "route"), [&log](Context& c) {
    log.push_back("handler");
    c.string(200, "ok");
  });

  auto res = get(e, "/g/n/x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(log, (std::vector<std::string>{"engine>", "g1>", "g2a>", "g2b>", "route>", "handler",
                                           "<route", "<g2b", "<g2a", "<g1", "<engine"}));
}

TEST(Engine, AbortStopsTheRestButNotTheOuterPart) {
  std::vector<std::string> log;
  Engine e;
  e.use(mark(log, "engine"));
  // The guard never calls next(). abort() keeps the route's handler from running, but it does not
  // leave the function, so the line after it still logs.
  auto& g = e.group("/g", [&log](Context& c) {
    log.push_back("guard");
    c.fail(401, "unauthorized", "Nicht angemeldet");
    c.abort();
    EXPECT_TRUE(c.is_aborted());
    log.push_back("guard-after-abort");
  });
  g.GET("/x", [&log](Context&) { log.push_back("handler"); });
  auto res = get(e, "/g/x");
  EXPECT_EQ(res.status, 401);
  // "<engine" is there because the engine middleware's next() returns normally after an abort;
  // "handler" is missing.
  EXPECT_EQ(log, (std::vector<std::string>{"engine>", "guard", "guard-after-abort", "<engine"}));
}

TEST(Engine, ChainIsFixedWhenTheRouteIsRegistered) {
  std::vector<std::string> log;
  Engine e;
  auto& g = e.group("/g");
  // Registered before g.use, so its chain stays without "late", while /later gets it.
  g.GET("/early", text("e"));
  g.use(mark(log, "late"));
  g.GET("/later", text("l"));
  get(e, "/g/early");
  EXPECT_TRUE(log.empty());
  get(e, "/g/later");
  EXPECT_EQ(log, (std::vector<std::string>{"late>", "<late"}));
}

// Joining leaves one slash between the pieces: "/api/v1/" and "/a" give "/api/v1/a", and "admin"
// and "b" get the slashes they lack. An empty path stands for the prefix itself, trailing slash
// included.
TEST(Engine, GroupPrefixesJoin) {
  Engine e;
  auto& api = e.group("/api/v1/");
  api.GET("/a", text("a"));
  api.group("admin").GET("b", text("b"));
  api.GET("", text("root"));
  e.GET("/", text("slash"));
  EXPECT_EQ(get(e, "/api/v1/a").body, "a");
  EXPECT_EQ(get(e, "/api/v1/admin/b").body, "b");
  EXPECT_EQ(get(e, "/api/v1/").body, "root");
  EXPECT_EQ(get(e, "/").body, "slash");
  EXPECT_EQ(api.prefix(), "/api/v1/");
}

TEST(Engine, AnyRegistersEveryMethod) {
  Engine e;
  e.Any("/any", [](Context& c) { c.string(200, std::string(c.method())); });
  for (const char* m :
       {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    auto res = call(e, Call{.method = m, .target = "/any"});
    EXPECT_EQ(res.status, 200) << m;
    EXPECT_EQ(res.body, m);
  }
  // Any adds one route for each of the nine methods instead of a single catch-all entry.
  EXPECT_EQ(e.router().routes().size(), 9u);
}

TEST(Engine, NotFoundRunsEngineMiddlewareOnly) {
  Engine e;
  std::vector<std::string> log;
  e.use(mark(log, "engine"), [](Context& c) {
    c.set_header("X-Frame-Options", "DENY");
    c.next();
  });
  e.group("/g", mark(log, "group")).GET("/x", text("x"));
  e.POST("/only-post", text("p"));

  // An unknown path, a known path with the wrong method, and the same inside a group. All three
  // end as 404, not 405, and the group's middleware stays out.
  for (auto [method, target] :
       {std::pair{"GET", "/nothing"}, {"GET", "/only-post"}, {"DELETE", "/g/x"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    log.clear();
    auto res = call(e, Call{.method = method, .target = target});
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain");
    EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(log, (std::vector<std::string>{"engine>", "<engine"}));
  }
}

TEST(Engine, NoRouteHandlersAndLaterEngineMiddleware) {
  Engine e;
  // Writes nothing for paths outside /app/, which leaves the default 404 text in place for /other.
  e.no_route([](Context& c) {
    if (c.path().starts_with("/app/")) c.data(200, "text/html; charset=utf-8", "<html>");
  });
  // Added after no_route, yet X-Seen appears: the not-found chain also takes engine middleware
  // registered later.
  e.use([](Context& c) {
    c.set_header("X-Seen", "1");
    c.next();
  });
  auto res = get(e, "/app/dashboard");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "<html>");
  EXPECT_EQ(res.headers.get("X-Seen"), "1");
  res = get(e, "/other");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found");
}

TEST(Engine, NotFoundChainMayChangeTheStatus) {
  Engine e;
  e.use([](Context& c) {
    if (c.header("X-Block") == "1") {
      // Returning without next() makes 403 the final status, and the default not-found text is not
      // added to it.
      c.abort_with_status(403);
      return;
    }
    c.next();
  });
  auto res = call(e, Call{.target = "/x", .headers = {{"X-Block", "1"}}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "");
}

TEST(Engine, TrailingSlashRedirects) {
  Engine e;
  int middleware_runs = 0;
  e.use([&](Context& c) {
    ++middleware_runs;
    c.set_header("X-Content-Type-Options", "nosniff");
    c.next();
  });
  e.GET("/sites", text("list"));
  e.GET("/dir/", text("dir"));
  e.POST("/sites", text("created"));
  e.PUT("/sites/:id/", text("put"));
  e.GET("/", text("root"));
  // Gives the last case a route that differs only by the slash; without it the 404 there would
  // prove nothing.
  e.GET("//evil.example", text("odd"));

  // Status 0 stands for "no redirect, plain 404". GET is redirected with 301, other methods with
  // 307, which has the client repeat the method and body. Location keeps the escapes and query as
  // sent: "/sites/a%2Fb?x" becomes "/sites/a%2Fb/?x".
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/sites/", 301, "/sites"},
      {"GET", "/sites/?page=2&q=a%20b", 301, "/sites?page=2&q=a%20b"},
      {"GET", "/dir", 301, "/dir/"},
      {"GET", "/dir?x=1", 301, "/dir/?x=1"},
      {"POST", "/sites/", 307, "/sites"},
      {"PUT", "/sites/5", 307, "/sites/5/"},
      {"PUT", "/sites/a%2Fb?x", 307, "/sites/a%2Fb/?x"},
      {"HEAD", "/sites/", 0, nullptr},  // no HEAD route at all
      {"DELETE", "/sites/", 0, nullptr},
      {"GET", "//evil.example/", 0, nullptr},  // "//evil.example" would leave the site
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    middleware_runs = 0;
    auto res = call(e, Call{.method = c.method, .target = c.target});
    if (c.status == 0) {
      EXPECT_EQ(res.status, 404);
      continue;
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Location"), c.location);
    // Redirects are answered ahead of the middleware, so headers it would set are missing too.
    EXPECT_EQ(middleware_runs, 0);
    EXPECT_FALSE(res.headers.has("X-Content-Type-Options"));
  }
  auto res = get(e, "/sites/");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.body, "<a href=\"/sites\">Moved Permanently</a>.\n\n");
  res = call(e, Call{.method = "POST", .target = "/sites/"});
  EXPECT_EQ(res.body, "");
}

TEST(Engine, PathAndQueryPieces) {
  Engine e;
  // The escaped slash in "a%2Fb" does not split the segment: name is "a/b" after decoding, and
  // rest keeps its leading slash, "/c d/e". raw_path and raw_query stay undecoded.
  e.GET("/files/:name/*rest", [](Context& c) {
    c.string(200, std::string(c.path()) + "|" + std::string(c.raw_path()) + "|" +
                      std::string(c.raw_query()) + "|" + std::string(c.param("name")) + "|" +
                      std::string(c.param("rest")) + "|" + std::string(c.full_path()));
  });
  auto res = get(e, "/files/a%2Fb/c%20d/e?x=%41&y");
  EXPECT_EQ(res.body,
            "/files/a/b/c d/e|/files/a%2Fb/c%20d/e|x=%41&y|a/b|/c d/e|/files/:name/*rest");
  // Absolute form, as proxies send it.
  res = get(e, "http://example.test/files/n/r?q");
  EXPECT_EQ(res.body, "/files/n/r|/files/n/r|q|n|/r|/files/:name/*rest");
}

TEST(Engine, MalformedTargetsAreBadRequests) {
  Engine e;
  bool ran = false;
  e.use([&](Context& c) {
    ran = true;
    c.next();
  });
  e.GET("/x/:id", text("x"));
  for (const char* t : {"/x/%zz", "/x/%4", "/%", "x", "", "ftp:"}) {
    SCOPED_TRACE(t);
    auto res = get(e, t);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "400 Bad Request");
    EXPECT_TRUE(res.close);
  }
  // Checked before the "*" requests, so it speaks for the malformed targets only.
  EXPECT_FALSE(ran);
  // "*" is accepted with OPTIONS; the same target with GET is a bad request.
  EXPECT_EQ(call(e, Call{.method = "OPTIONS", .target = "*"}).status, 200);
  EXPECT_EQ(get(e, "*").status, 400);
}

TEST(Engine, EscapingExceptionBecomes500) {
  Engine e;
  e.GET("/boom", [](Context& c) {
    c.set_header("X-Before", "1");
    throw std::runtime_error("exploded");
  });
  // An int is no std::exception, so a handler for that type alone would let it through.
  e.GET("/int", [](Context&) { throw 42; });
  // Must exist before the requests, or their log lines would not be captured.
  zorvik::testing::LogCapture logs;
  auto res = get(e, "/boom");
  auto res2 = get(e, "/int");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  // Headers set before the throw survive into the 500 answer.
  EXPECT_EQ(res.headers.get("X-Before"), "1");
  EXPECT_EQ(res2.status, 500);
  auto panics = logs.with_msg("panic recovered");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_EQ(panics[0].at("error"), "exploded");
  EXPECT_EQ(panics[0].at("method"), "GET");
  EXPECT_EQ(panics[0].at("path"), "/boom");
}

TEST(Engine, UnwrittenResponseKeepsItsStatus) {
  Engine e;
  e.DELETE("/x", [](Context& c) { c.set_status(204); });
  e.GET("/y", [](Context&) {});
  auto res = call(e, Call{.method = "DELETE", .target = "/x"});
  EXPECT_EQ(res.status, 204);
  // The handler set only a status, yet the response comes back marked as written.
  EXPECT_TRUE(res.written);
  EXPECT_EQ(get(e, "/y").status, 200);
}

TEST(Engine, TryHandleReportsAndHandleAborts) {
  Engine e;
  auto& g = e.group("/api");
  ASSERT_TRUE(g.try_handle("GET", "/a/:id", {text("a")}));
  // Another parameter name at the same position is a conflict: "/a/:name" would match the same
  // paths as "/a/:id".
  auto st = g.try_handle("GET", "/a/:name", {text("b")});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("route GET /api/a/:name"), std::string::npos);
  // A route without handlers is refused.
  EXPECT_FALSE(g.try_handle("GET", "/b", {}));
  // GET ends the process where try_handle returns an error. The death test runs it in a child
  // process, so this one goes on.
  EXPECT_DEATH(g.GET("/a/:id", text("again")),
               "bad route table: route GET /api/a/:id: already registered");
}

}  // namespace
}  // namespace zorvik::http
