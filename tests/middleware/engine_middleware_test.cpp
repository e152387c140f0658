/*
 * Sends requests through an in-process engine and checks the answers of two middlewares, the
 * security headers and the cross-origin check. The policy text is also tested by calling its
 * function directly with paths. The fixture installs SecurityHeaders ahead of CORS, so the headers
 * are already set when CORS ends a request early with 204 or 403. Two counters in the fixture show
 * how far a request got: one for the origin callback, one for the route handler.
 */
#include "middleware/engine.h"

#include <gtest/gtest.h>

#include "http/engine.h"

namespace zorvik::middleware {
namespace {

// Runs one request without a socket. The fixed Host value, port included, is what the same-host
// cases compare their Origin with, so changing it here breaks them.
http::Response dispatch(const http::Engine& e, std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.peer_ip = "203.0.113.9";
  req.headers.set("Host", "panel.example:3000");
  for (auto& [k, v] : headers) req.headers.set(k, v);
  return e.dispatch(req);
}

TEST(SecurityHeaders, PolicyByPath) {
  const std::string_view def = ContentSecurityPolicy("/api/v1/sites");
  EXPECT_TRUE(def.starts_with("default-src 'self'; script-src 'self'; style-src"));
  EXPECT_EQ(ContentSecurityPolicy("/health"), def);
  // Unlike the webmail and adminer redirects below, this path keeps the strict default policy.
  EXPECT_EQ(ContentSecurityPolicy("/api/v1/databases/phpmyadmin-redirect"), def);
  for (auto p : {"/api/v1/email/webmail-redirect", "/api/v1/databases/adminer-redirect"})
    EXPECT_TRUE(ContentSecurityPolicy(p).starts_with("default-src 'self'; script-src 'self' 'unsafe-inline';")) << p;
  for (auto p : {"/api/docs", "/api/docs/openapi.yaml"}) {
    const std::string_view csp = ContentSecurityPolicy(p);
    EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' " + std::string(kDocsCDNOrigin) + ";"), std::string::npos);
    EXPECT_NE(csp.find("img-src 'self' data: blob: " + std::string(kDocsCDNOrigin) + ";"), std::string::npos);
  }
}

class CORSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback is asked about foreign origins; the count tells whether CORS consulted it or
    // decided alone.
    engine.use(SecurityHeaders(), CORS([this](const http::Context&, std::string_view o) {
      ++origin_checks;
      return o == "https://allowed.example";
    }));
    engine.GET("/api/v1/x", [this](http::Context& c) {
      ++handler_runs;
      c.string(200, "x");
    });
  }
  http::Engine engine;
  int origin_checks = 0;
  int handler_runs = 0;
};

TEST_F(CORSTest, SameHostAndNoOriginPassUnchanged) {
  for (auto origin : {"", "http://panel.example:3000", "https://panel.example:3000"}) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty string stands for a request without an Origin header; it is not sent as an empty
    // header.
    if (*origin) h.emplace_back("Origin", origin);
    auto r = dispatch(engine, "GET", "/api/v1/x", h);
    EXPECT_EQ(r.status, 200) << origin;
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin")) << origin;
  }
  // Host and port alone settle the match: the https origin passes too, and in none of the three
  // requests was the callback asked.
  EXPECT_EQ(origin_checks, 0);
}

TEST_F(CORSTest, AllowedOriginGetsHeaders) {
  auto r = dispatch(engine, "GET", "/api/v1/x", {{"Origin", "https://allowed.example"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "https://allowed.example");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.headers.get("Access-Control-Expose-Headers"), "Content-Length");
  EXPECT_EQ(r.headers.get("Vary"), "Origin");
  EXPECT_EQ(handler_runs, 1);
}

TEST_F(CORSTest, PreflightAnswersWithoutRoute) {
  // No OPTIONS route exists: the preflight is answered by CORS itself.
  auto r = dispatch(engine, "OPTIONS", "/api/v1/x", {{"Origin", "https://allowed.example"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Headers"), "Origin,Content-Type,Authorization,X-Api-Key");
  EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "43200");
  // Vary is sent as three separate values, so values() is needed to see them all and their order.
  const auto vary = r.headers.values("Vary");
  EXPECT_EQ(vary, (std::vector<std::string_view>{"Origin", "Access-Control-Request-Method",
                                                  "Access-Control-Request-Headers"}));
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(handler_runs, 0);
}

// The engine has no POST route for this path, yet POST gets 403 as well: CORS refuses before a
// missing route could matter.
TEST_F(CORSTest, RefusedOriginIs403EmptyForEveryMethod) {
  for (auto m : {"GET", "OPTIONS", "POST"}) {
    auto r = dispatch(engine, m, "/api/v1/x", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(r.body, "") << m;
    EXPECT_FALSE(r.headers.has("Access-Control-Allow-Origin"));
    EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(handler_runs, 0);
}

TEST_F(CORSTest, SecurityHeadersOnEveryAnswer) {
  // No route matches and no Origin is sent, so the headers have to reach the engine's own 404
  // answer.
  auto r = dispatch(engine, "GET", "/nowhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), ContentSecurityPolicy("/nowhere"));
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.get("Referrer-Policy"), "strict-origin-when-cross-origin");
}

}  // namespace
}  // namespace zorvik::middleware
