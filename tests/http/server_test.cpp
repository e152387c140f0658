#include "http/server.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/engine.h"
#include "base/no_block.h"
#include "http/middleware.h"
#include "log/log.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/http_client.h"
#include "support/manual_clock.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::http_request;
using zorvik::testing::HttpClient;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
using zorvik::testing::ManualClock;
using zorvik::testing::TestServer;

// Opened once; handlers wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string error_of(const Status& st) { return st ? "" : st.error().message(); }

// The body as read; empty when the read failed (then the answer exists
// already, and what the handler writes after it is refused).
std::string body_or_empty(Context& c) { return std::string(c.body().value_or("")); }

template <class T>
bool ready(const std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// Moves the clock by step and has the server look at its timeouts, until
// done() holds. A step that began after a move counts from then, so it
// may take a few moves; the clock stands while the server has no
// connection yet (the client's may not be accepted yet).
template <class Done>
bool advance_until(TestServer& srv, ManualClock& clock, std::chrono::milliseconds step,
                   Done done) {
  return zorvik::testing::Eventually(
      [&] {
        if (done()) return true;
        if (srv.server().check_timeouts().connections > 0) clock.advance(step);
        return false;
      },
      20s, std::chrono::milliseconds(0));
}

// The same until a connection timed out.
bool times_out(TestServer& srv, ManualClock& clock, std::chrono::milliseconds step) {
  bool timed_out = false;
  return advance_until(srv, clock, step, [&] {
    return timed_out || (timed_out = srv.server().check_timeouts().timed_out > 0);
  });
}

HttpResponse must(Result<HttpResponse> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  return std::move(*r);
}

TEST(Server, AnswersOverRealSockets) {
  Engine e;
  e.GET("/hello/:name", [](Context& c) { c.string(200, "hi " + std::string(c.param("name"))); });
  e.POST("/echo", [](Context& c) { c.data(200, "application/octet-stream", body_or_empty(c)); });
  ASSERT_TRUE(e.takes_body("POST", "/echo", 4 << 20, false));
  TestServer srv(e);

  auto res = must(http_request(srv.port(), {.target = "/hello/w%C3%B6rld"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hi w\xc3\xb6rld");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("Content-Length"), "9");
  EXPECT_TRUE(res.has_header("Date"));

  std::string big(3 << 20, 'z');
  res = must(http_request(srv.port(), {.method = "POST", .target = "/echo", .body = big}));
  EXPECT_EQ(res.body.size(), big.size());
  EXPECT_EQ(res.body, big);

  res = must(http_request(srv.port(), {.target = "/nope"}));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found");
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(error_of(srv.stop()), "");
}

TEST(Server, KeepAliveAndPipelining) {
  Engine e;
  e.GET("/port", [](Context& c) { c.string(200, std::to_string(c.remote_port())); });
  TestServer srv(e);
  HttpClient client(srv.port());
  auto a = must(client.get("/port"));
  auto b = must(client.get("/port"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);  // same connection
  EXPECT_FALSE(a.has_header("Connection"));

  ASSERT_TRUE(client.send_raw(
      "GET /port HTTP/1.1\r\nHost: x\r\n\r\nGET /port HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(must(client.read_response()).body, a.body);
  EXPECT_EQ(must(client.read_response()).body, a.body);

  // HTTP/1.0 closes unless asked otherwise.
  ASSERT_TRUE(client.send_raw("GET /port HTTP/1.0\r\n\r\n"));
  auto c = must(client.read_response());
  EXPECT_EQ(c.status, 200);
  EXPECT_TRUE(client.wait_closed());

  HttpClient keep(srv.port());
  ASSERT_TRUE(keep.send_raw("GET /port HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto d = must(keep.read_response());
  EXPECT_EQ(d.header("Connection"), "keep-alive");
  EXPECT_EQ(must(keep.get("/port")).body, d.body);

  // "Connection: close" from the client ends it after the answer.
  HttpClient closing(srv.port());
  auto f = must(closing.send({.target = "/port", .headers = {{"Connection", "close"}}}));
  EXPECT_EQ(f.header("Connection"), "close");
  EXPECT_TRUE(closing.wait_closed());
}

TEST(Server, SlowRequestsRunInParallel) {
  Engine e;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  e.GET("/slow", [&](Context& c) {
    std::unique_lock lk(mu);
    ++inside;
    cv.notify_all();
    // Each waits for the other; serialised handlers would never meet.
    bool met = cv.wait_for(lk, 10s, [&] { return inside >= 2; });
    c.string(200, met ? "together" : "alone");
  });
  TestServer srv(e, {.io_threads = 1});
  auto one = std::async(std::launch::async,
                        [&] { return must(http_request(srv.port(), {.target = "/slow"})); });
  auto two = std::async(std::launch::async,
                        [&] { return must(http_request(srv.port(), {.target = "/slow"})); });
  EXPECT_EQ(one.get().body, "together");
  EXPECT_EQ(two.get().body, "together");
}

TEST(Server, ManyClientsGetTheirOwnAnswers) {
  Engine e;
  e.POST("/echo/:n", [](Context& c) { c.string(200, std::string(c.param("n")) + ":" + body_or_empty(c)); });
  TestServer srv(e, {.io_threads = 2});
  constexpr int kClients = 16, kRequests = 50;
  std::vector<std::future<int>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      HttpClient client(srv.port());
      int good = 0;
      for (int j = 0; j < kRequests; ++j) {
        std::string n = std::to_string(i) + "-" + std::to_string(j);
        auto res = client.post("/echo/" + n, std::string(j * 100, 'x'));
        if (res && res->status == 200 && res->body == n + ":" + std::string(j * 100, 'x')) ++good;
      }
      return good;
    }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), kRequests);
}

TEST(Server, HeadAnswersHaveNoBody) {
  Engine e;
  e.HEAD("/h", [](Context& c) { c.string(200, "hello"); });
  e.GET("/g", [](Context& c) { c.string(200, "after"); });
  e.HEAD("/file", [](Context& c) {
    c.set_header("Content-Length", "1048576");
    c.set_status(200);
  });
  e.GET("/bye", [](Context& c) {
    c.set_header("Connection", "close");
    c.string(200, "bye");
  });
  TestServer srv(e);
  HttpClient client(srv.port());
  auto h = must(client.send({.method = "HEAD", .target = "/h"}));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("Content-Length"), "5");
  EXPECT_EQ(h.body, "");
  // Had body bytes been sent, they would show up in front of this answer.
  auto g = must(client.get("/g"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "after");
  auto f = must(client.send({.method = "HEAD", .target = "/file"}));
  EXPECT_EQ(f.header("Content-Length"), "1048576");
  EXPECT_EQ(must(client.get("/g")).body, "after");
  // No implicit HEAD for GET routes: not found, with the length of the usual body.
  auto nf = must(client.send({.method = "HEAD", .target = "/g"}));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.header("Content-Length"), "18");
  EXPECT_EQ(must(client.get("/g")).body, "after");
  // A handler may end the connection.
  EXPECT_EQ(must(client.get("/bye")).header("Connection"), "close");
  EXPECT_TRUE(client.wait_closed());
}

TEST(Server, BodyLimit) {
  Engine e;
  e.POST("/up", [](Context& c) { c.string(200, std::to_string(body_or_empty(c).size())); });
  TestServer srv(e, {.max_body_bytes = 16});

  auto res = must(
      http_request(srv.port(), {.method = "POST", .target = "/up", .body = std::string(16, 'a')}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "16");

  HttpClient client(srv.port());
  res = must(client.post("/up", std::string(17, 'a')));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(client.wait_closed());

  // Chunked bodies are counted as they arrive.
  HttpClient chunked(srv.port());
  ASSERT_TRUE(
      chunked.send_raw("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
  EXPECT_EQ(must(chunked.read_response()).status, 413);

  HttpClient small(srv.port());
  ASSERT_TRUE(
      small.send_raw("POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\n01234\r\n0\r\n\r\n"));
  res = must(small.read_response());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "5");
}

TEST(Server, ExpectContinue) {
  Engine e;
  e.POST("/up", [](Context& c) { c.string(200, body_or_empty(c)); });
  TestServer srv(e, {.max_body_bytes = 16});
  HttpClient client(srv.port());
  ASSERT_TRUE(client.send_raw(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = must(client.read_response());
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(client.send_raw("data"));
  auto res = must(client.read_response());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "data");

  // Too large: refused before the body is sent.
  HttpClient big(srv.port());
  ASSERT_TRUE(big.send_raw(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(must(big.read_response()).status, 413);
}

TEST(Server, MalformedRequests) {
  Engine e;
  e.GET("/", [](Context& c) { c.string(200, "root"); });
  TestServer srv(e, {.max_header_bytes = 4096});
  struct Case {
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    HttpClient client(srv.port());
    ASSERT_TRUE(client.send_raw(c.raw));
    auto res = must(client.read_response());
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(client.wait_closed());
  }
}

// Heads too large for any header container, and framing that two parsers
// could read differently: each gets its answer and a closed connection,
// and the server goes on serving.
TEST(Server, HeadLimitsAndFraming) {
  Engine e;
  std::atomic<int> secret_runs{0};
  e.GET("/", [](Context& c) { c.string(200, "root"); });
  e.POST("/", [](Context& c) { c.string(200, "body:" + body_or_empty(c)); });
  e.GET("/dir/", [](Context& c) { c.string(200, "dir"); });
  e.GET("/secret", [&](Context& c) {
    ++secret_runs;
    c.string(200, "secret");
  });
  TestServer srv(e);
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const std::string smuggled = "GET /secret HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"field value of 65534", get + "X-A: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"field value of 70000", get + "X-A: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"field just over the field limit", get + "X-A: " + std::string(16 << 10, 'a') + "\r\n\r\n",
       431},
      {"header name of 100 KB", get + std::string(100000, 'n') + ": v\r\n\r\n", 431},
      {"target of 100 KB", "GET /?q=" + std::string(100000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431},
      {"target of 40 KB", "GET /?q=" + std::string(40000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       414},
      {"redirect of 100 KB", "GET /dir?q=" + std::string(100000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       431},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", get + "Host: y\r\n\r\n", 400},
      {"two Hosts on HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"coding field before chunked field",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"unknown coding then length",
       post + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(srv.port());
    ASSERT_TRUE(client.send_raw(c.raw));
    auto res = must(client.read_response());
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(must(http_request(srv.port(), {.target = "/"})).body, "root");
  }
  EXPECT_EQ(secret_runs.load(), 0);

  // What stays allowed: HTTP/1.0 without Host, chunked alone, a long target
  // under the limit, redirects included.
  HttpClient old(srv.port());
  ASSERT_TRUE(old.send_raw("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(must(old.read_response()).status, 200);
  HttpClient chunked(srv.port());
  ASSERT_TRUE(chunked.send_raw(post + "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  EXPECT_EQ(must(chunked.read_response()).body, "body:ok");
  const std::string query(30000, 'q');
  auto redirect = must(http_request(srv.port(), {.target = "/dir?q=" + query}));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/dir/?q=" + query);
}

// The body is read when the handler asks for it: a request the chain
// refuses costs none, a small one left unread is read away and the
// connection kept, a large one closes it.
// A body is read whole before the chain runs, up to its route's limit, so
// that no handler thread waits for it; a refused request costs its body.
// Only a route that streams its body leaves it to the handler, which then
// reads it after the chain let the request through, or never.
TEST(Server, BodyIsReadBeforeTheChainUnlessTheRouteStreamsIt) {
  Engine e;
  std::atomic<int> reached{0};
  auto refuse = [](Context& c) {
    if (c.header("Authorization").empty()) {
      c.fail(401, "missing authorization header", "Authentication required");
      c.abort();
    }
  };
  auto count = [&](Context& c) {
    ++reached;
    c.string(200, std::to_string(body_or_empty(c).size()));
  };
  e.POST("/guarded", refuse, count);
  e.POST("/streams", refuse, count);
  ASSERT_TRUE(e.takes_body("POST", "/streams", uint64_t{1} << 30, true));
  e.POST("/ignores", [](Context& c) { c.string(200, "ignored"); });
  EXPECT_FALSE(e.takes_body("POST", "/absent", 1, false));
  TestServer srv(e, {.max_body_bytes = 100000});

  // Declared beyond the limit, only the head sent: 413 at once, no chain.
  HttpClient big(srv.port());
  ASSERT_TRUE(big.send_raw("POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"));
  auto res = must(big.read_response());
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, "413 Request Entity Too Large");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(big.wait_closed());

  // The same on a streamed route: refused by the chain before the body.
  HttpClient streamed(srv.port());
  ASSERT_TRUE(
      streamed.send_raw("POST /streams HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"));
  res = must(streamed.read_response());
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(streamed.wait_closed());
  EXPECT_EQ(reached.load(), 0);

  // Within the limit the body is read first: the refusal keeps the
  // connection, whatever the body's size.
  HttpClient kept(srv.port());
  for (size_t size : {size_t{1000}, size_t{90000}}) {
    res = must(kept.post("/guarded", std::string(size, 'b')));
    EXPECT_EQ(res.status, 401);
    EXPECT_FALSE(res.has_header("Connection"));
  }
  res = must(kept.post("/ignores", std::string(90000, 'b')));
  EXPECT_EQ(res.body, "ignored");
  EXPECT_FALSE(res.has_header("Connection"));
  res = must(kept.post("/guarded", "four", {{"Authorization", "x"}}));
  EXPECT_EQ(res.body, "4");
  EXPECT_EQ(reached.load(), 1);

  // Asked to continue: on a streamed route only once the body is wanted.
  HttpClient expect(srv.port());
  ASSERT_TRUE(expect.send_raw(
      "POST /streams HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  res = must(expect.read_response());
  EXPECT_EQ(res.status, 401);
  HttpClient ahead(srv.port());
  ASSERT_TRUE(ahead.send_raw(
      "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  res = must(ahead.read_response());
  EXPECT_EQ(res.status, 100);
  ASSERT_TRUE(ahead.send_raw("data"));
  EXPECT_EQ(must(ahead.read_response()).status, 401);
}

// The bodies read ahead have a bound of their own, all connections
// together: beyond it a body is refused with the plain 503, and the bytes
// count again once their request is done.
TEST(Server, BodiesHeldAtOnceHaveABound) {
  Engine e;
  Gate entered, release;
  e.POST("/hold", [&](Context& c) {
    const auto b = c.body();
    if (!b) return;
    entered.open();
    release.wait();
    c.string(200, std::to_string(b->size()));
  });
  e.POST("/size", [](Context& c) { c.string(200, std::to_string(body_or_empty(c).size())); });
  TestServer srv(e, {.held_body_bytes = 200000});

  // 150,000 bytes held while its handler waits.
  auto held = std::async(std::launch::async, [&] {
    return must(http_request(srv.port(),
                             {.method = "POST", .target = "/hold", .body = std::string(150000, 'h')}));
  });
  ASSERT_TRUE(entered.wait());
  // A second body that would pass the bound is refused; a small one fits.
  EXPECT_TRUE(zorvik::testing::Eventually([&] {
    HttpClient client(srv.port());
    auto r = must(client.post("/size", std::string(100000, 's')));
    if (r.status != 503) return false;
    EXPECT_EQ(r.body, "503 Service Unavailable");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("Connection"), "close");
    return true;
  }));
  EXPECT_EQ(must(http_request(srv.port(), {.method = "POST", .target = "/size", .body = "tiny"})).body,
            "4");
  release.open();
  EXPECT_EQ(held.get().body, "150000");
  // Its bytes were given back.
  EXPECT_TRUE(zorvik::testing::Eventually([&] {
    auto r = must(http_request(srv.port(),
                               {.method = "POST", .target = "/size", .body = std::string(180000, 's')}));
    return r.status == 200 && r.body == "180000";
  }));
}

TEST(Server, BodyLimitsPerRouteDecidedFromTheDeclaredLength) {
  Engine e;
  e.POST("/small", BodyLimit(1024), [](Context& c) {
    const auto b = c.body();
    if (!b) return;
    c.string(200, std::to_string(b->size()));
  });
  e.POST("/default", [](Context& c) { c.string(200, std::to_string(body_or_empty(c).size())); });
  TestServer srv(e, {.max_body_bytes = 4096});
  struct Case {
    std::string target;
    size_t size;
    int status;
  } cases[] = {
      {"/small", 1024, 200}, {"/small", 1025, 413}, {"/default", 4096, 200},
      {"/default", 4097, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    for (bool chunked : {false, true}) {
      HttpClient client(srv.port());
      std::string raw = "POST " + c.target + " HTTP/1.1\r\nHost: x\r\n";
      std::string body(c.size, 'q');
      if (chunked) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        raw += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
               "\r\n0\r\n\r\n";
      } else {
        raw += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
      }
      ASSERT_TRUE(client.send_raw(raw));
      auto res = must(client.read_response());
      EXPECT_EQ(res.status, c.status) << chunked;
      if (c.status == 200) {
        EXPECT_EQ(res.body, std::to_string(c.size));
      }
    }
  }
  // Declared beyond the limit: 413 without a byte of the body sent.
  HttpClient client(srv.port());
  ASSERT_TRUE(client.send_raw("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n"));
  auto res = must(client.read_response());
  EXPECT_EQ(res.status, 413);
  EXPECT_TRUE(client.wait_closed());
}

// Uploads taken piece by piece, answers written as they are produced:
// neither side holds the whole body.
TEST(Server, StreamedBodiesBothWays) {
  Engine e;
  std::atomic<size_t> largest_piece{0};
  e.PUT("/upload", [&](Context& c) {
    std::string piece;
    uint64_t total = 0, sum = 0;
    for (;;) {
      auto more = c.read_body_piece(piece);
      if (!more) return;
      if (!*more) break;
      total += piece.size();
      for (unsigned char ch : piece) sum += ch;
      largest_piece = std::max(largest_piece.load(), piece.size());
    }
    c.string(200, std::to_string(total) + ":" + std::to_string(sum));
  });
  e.GET("/download/:kind", [](Context& c) {
    const std::string piece(65536, 'd');
    const bool sized = c.param("kind") == "sized";
    c.set_header("Content-Disposition", "attachment");
    if (c.param("kind") == "broken") {
      if (!c.start_stream(200, "application/octet-stream") || !c.write_stream(piece)) return;
      c.break_stream();
      EXPECT_FALSE(c.write_stream(piece));
      return;
    }
    if (!c.start_stream(200, "application/octet-stream",
                        sized ? std::optional<uint64_t>(100 * piece.size()) : std::nullopt))
      return;
    for (int i = 0; i < 100; ++i)
      if (!c.write_stream(piece)) return;
  });
  e.HEAD("/download/:kind", [](Context& c) {
    if (c.start_stream(200, "application/octet-stream", 123)) c.write_stream("ignored");
  });
  ASSERT_TRUE(e.takes_body("PUT", "/upload", uint64_t{1} << 30, true));
  TestServer srv(e);

  HttpClient client(srv.port());
  std::string upload;
  for (int i = 0; i < (8 << 20); ++i) upload.push_back(char('a' + i % 26));
  uint64_t sum = 0;
  for (unsigned char ch : upload) sum += ch;
  auto res = must(client.send({.method = "PUT", .target = "/upload", .body = upload}));
  EXPECT_EQ(res.body, std::to_string(upload.size()) + ":" + std::to_string(sum));
  EXPECT_LE(largest_piece.load(), size_t{1} << 17);

  for (const char* kind : {"sized", "chunked"}) {
    SCOPED_TRACE(kind);
    res = must(client.get(std::string("/download/") + kind));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, std::string(100 * 65536, 'd'));
    EXPECT_EQ(res.header("Content-Disposition"), "attachment");
    if (std::string_view(kind) == "sized") {
      EXPECT_EQ(res.header("Content-Length"), std::to_string(100 * 65536));
    } else {
      EXPECT_EQ(res.header("Transfer-Encoding"), "chunked");
    }
  }
  // Still the same connection, and HEAD sends the head only.
  auto head = must(client.send({.method = "HEAD", .target = "/download/sized"}));
  EXPECT_EQ(head.header("Content-Length"), "123");
  EXPECT_EQ(must(client.get("/download/sized")).body.size(), 100u * 65536);

  // HTTP/1.0 has no chunks: the body ends with the connection.
  HttpClient old(srv.port());
  ASSERT_TRUE(old.send_raw("GET /download/chunked HTTP/1.0\r\n\r\n"));
  res = must(old.read_response());
  EXPECT_EQ(res.body.size(), 100u * 65536);
  EXPECT_EQ(res.header("Connection"), "close");

  // Broken off midway: no last chunk, the connection closes, and the
  // client sees a cut answer rather than a short whole one.
  HttpClient cut(srv.port());
  EXPECT_FALSE(cut.get("/download/broken"));
}

// A body must keep coming, an answer must be taken: slow clients are let
// go and hold up nobody else.
TEST(Server, SlowBodiesAndStalledReadersAreLetGo) {
  ManualClock clock;
  Engine e;
  std::promise<std::string> body_error;
  std::promise<bool> write_result;
  std::atomic<int> reached{0};
  e.POST("/up", [&](Context& c) {
    ++reached;
    c.string(200, body_or_empty(c));
  });
  e.POST("/streams", [&](Context& c) {
    std::string piece;
    Result<bool> more = true;
    while (more && *more) more = c.read_body_piece(piece);
    body_error.set_value(more ? "" : std::to_string(more.error().http_status()));
  });
  ASSERT_TRUE(e.takes_body("POST", "/streams", 1 << 20, true));
  e.GET("/flood", [&](Context& c) {
    c.start_stream(200, "application/octet-stream");
    const std::string piece(1 << 20, 'f');
    bool ok = true;
    for (int i = 0; i < 1000 && ok; ++i) ok = c.write_stream(piece);
    write_result.set_value(ok);
  });
  e.GET("/health", [](Context& c) { c.string(200, "ok"); });
  TestServer srv(e, {.min_body_rate = 1000,
                     .body_rate_window = 300ms,
                     .write_timeout = 300ms,
                     .clock = clock.fn()});

  // 10 bytes in a window that wants 1000: the 408 goes out before the
  // close, whether the body is read ahead or by its handler.
  for (const std::string target : {"/up", "/streams"}) {
    SCOPED_TRACE(target);
    HttpClient slow(srv.port());
    ASSERT_TRUE(slow.send_raw("POST " + target +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
    EXPECT_EQ(must(http_request(srv.port(), {.target = "/health"})).body, "ok");
    ASSERT_TRUE(times_out(srv, clock, 301ms));
    auto res = must(slow.read_response());
    EXPECT_EQ(res.status, 408);
    EXPECT_EQ(res.body, "408 Request Timeout");
    EXPECT_EQ(res.header("Connection"), "close");
    EXPECT_TRUE(slow.wait_closed());
  }
  auto error = body_error.get_future();
  ASSERT_TRUE(ready(error));
  EXPECT_EQ(error.get(), "408");
  EXPECT_EQ(reached.load(), 0);

  // A client that never reads: the writer gets false instead of hanging.
  HttpClient stalled(srv.port());
  ASSERT_TRUE(stalled.send_raw("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto written = write_result.get_future();
  ASSERT_TRUE(advance_until(srv, clock, 301ms, [&] { return ready(written); }));
  EXPECT_FALSE(written.get());
  EXPECT_EQ(must(http_request(srv.port(), {.target = "/health"})).body, "ok");
}

// A streamed answer that holds something scarce sets its own, shorter
// bound for a client that takes nothing; the server's write timeout stays
// for the rest.
TEST(Server, AStreamWithItsOwnStallBoundLetsAStalledReaderGoSooner) {
  ManualClock clock;
  Engine e;
  std::promise<bool> write_result;
  e.GET("/list", [&](Context& c) {
    c.set_stream_stall(300ms);
    c.start_stream(200, "application/json");
    const std::string piece(1 << 20, 'l');
    bool ok = true;
    for (int i = 0; i < 1000 && ok; ++i) ok = c.write_stream(piece);
    write_result.set_value(ok);
  });
  TestServer srv(e, {.write_timeout = std::chrono::hours(1), .clock = clock.fn()});
  HttpClient stalled(srv.port());
  ASSERT_TRUE(stalled.send_raw("GET /list HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto written = write_result.get_future();
  ASSERT_TRUE(advance_until(srv, clock, 301ms, [&] { return ready(written); }));
  EXPECT_FALSE(written.get());
}

// At the connection ceiling a new client takes the place of the connection
// idle longest between two requests; with none idle it hears 503 at once,
// never silence. The connections being served go on.
TEST(Server, ConnectionCeilingShedsTheOldestIdleElseRefuses) {
  Engine e;
  e.GET("/health", [](Context& c) { c.string(200, "ok"); });
  e.GET("/inline", [](Context& c) { c.string(200, "inline"); });
  ASSERT_TRUE(e.never_blocks("GET", "/inline"));
  constexpr int kCeiling = 4;
  TestServer srv(e, {.max_connections = kCeiling});
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < kCeiling; ++i) {
    held.push_back(std::make_unique<HttpClient>(srv.port()));
    // Idle after an answer the handler thread sent, and after one the I/O
    // thread did.
    ASSERT_EQ(must(held.back()->get(i % 2 ? "/inline" : "/health")).status, 200);
    std::this_thread::sleep_for(5ms);  // a distinct idle time each
  }
  std::vector<std::unique_ptr<HttpClient>> fresh;
  for (int round = 0; round < 2; ++round) {
    fresh.push_back(std::make_unique<HttpClient>(srv.port()));
    EXPECT_EQ(must(fresh.back()->get("/health")).body, "ok");
    // The oldest idle one made room.
    EXPECT_TRUE(held[round]->wait_closed());
    EXPECT_EQ(must(held[kCeiling - 1]->get("/health")).body, "ok");
  }

  // Every connection mid-request: the new client is refused at once.
  TestServer busy(e, {.max_connections = kCeiling});
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < kCeiling; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(busy.port()));
    ASSERT_TRUE(waiting.back()->send_raw("GET /health HTTP/1.1\r\n"));
  }
  ASSERT_TRUE(zorvik::testing::Eventually(
      [&] { return busy.server().check_timeouts().connections == size_t(kCeiling); }));
  HttpClient late(busy.port());
  auto res = must(late.get("/health"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "503 Service Unavailable");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("Connection"), "close");
  EXPECT_TRUE(late.wait_closed());
  // The ones it met go on.
  ASSERT_TRUE(waiting[0]->send_raw("Host: x\r\n\r\n"));
  EXPECT_EQ(must(waiting[0]->read_response()).body, "ok");
}

// With the handler pool at its ceiling, more clients than its threads send
// a body slowly (above the floor): no handler thread waits for them, and a
// normal request on another connection is answered meanwhile.
TEST(Server, SlowBodiesHoldNoHandlerThread) {
  Engine e;
  std::atomic<int> logins{0};
  e.POST("/api/v1/auth/login", [&](Context& c) {
    const auto b = c.body();
    if (!b) return;
    ++logins;
    c.string(200, std::to_string(b->size()));
  });
  ServerOptions options;
  options.pool.max_threads = 4;
  TestServer srv(e, options);
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<HttpClient>(srv.port()));
    ASSERT_TRUE(slow.back()->send_raw(
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n{\"a\":"));
  }
  ASSERT_TRUE(zorvik::testing::Eventually([&] {
    for (const auto& c : slow)
      if (!c->server_read_all()) return false;
    return true;
  }));
  // Still arriving: a little more from each.
  for (const auto& c : slow) ASSERT_TRUE(c->send_raw(std::string(1536, ' ')));
  auto res = must(http_request(srv.port(), {.method = "POST",
                                            .target = "/api/v1/auth/login",
                                            .body = "{\"username\":\"u\",\"password\":\"p\"}"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "31");
  EXPECT_EQ(logins.load(), 1);
  // The slow ones are still being read.
  EXPECT_GE(srv.server().check_timeouts().connections, slow.size());
}

// A route that streams its body reads it on a fiber of the I/O thread:
// with more slow bodies than the pool has threads, every handler has its
// first piece before its body ended and a normal request is answered
// meanwhile; what may block runs on a handler thread once the body is in,
// and what it throws reaches the chain.
TEST(Server, StreamedBodiesWaitOnAFiberAndBlockOnAHandlerThread) {
  Engine e;
  e.use(Recovery());
  std::atomic<int> first_pieces{0};
  auto thread_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  e.POST("/up", [&](Context& c) {
    std::string piece;
    size_t total = 0;
    for (;;) {
      auto more = c.read_body_piece(piece);
      if (!more) return;
      if (!*more) break;
      if (total == 0) ++first_pieces;
      total += piece.size();
    }
    const std::string reading = thread_name();
    std::string blocking;
    if (!c.run_blocking([&] {
          noblock::AssertMayBlock("test wait");
          blocking = thread_name();
          if (c.query("throw") == "1") throw std::runtime_error("thrown on the thread");
        }))
      return;
    c.string(200, std::to_string(total) + " " + reading + " " + blocking);
  });
  ASSERT_TRUE(e.takes_body("POST", "/up", UINT64_MAX, true));
  e.POST("/login", [](Context& c) {
    if (auto b = c.body()) c.string(200, std::to_string(b->size()));
  });
  ServerOptions options;
  options.pool.max_threads = 4;
  TestServer srv(e, options);
  constexpr int kSlow = 12;
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<HttpClient>(srv.port()));
    ASSERT_TRUE(slow.back()->send_raw(
        "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
        std::string(1000, 'a')));
  }
  ASSERT_TRUE(zorvik::testing::Eventually([&] { return first_pieces.load() == kSlow; }));
  auto res = must(http_request(srv.port(), {.method = "POST", .target = "/login", .body = "{}"}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "2");
  for (const auto& c : slow) ASSERT_TRUE(c->send_raw(std::string(4000, 'b')));
  for (const auto& c : slow) {
    auto r = must(c->read_response());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "5000 zorvik-http-io zorvik-http");
  }
  // The connection is kept: the body was read whole.
  ASSERT_TRUE(slow[0]->send_raw("POST /up?throw=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
  EXPECT_EQ(must(slow[0]->read_response()).status, 500);
}

// At the ceiling, a connection that has sent nothing for longer than the
// bound makes room for a new client, oldest first, but only after the
// connections idle between two requests; one silent for a short time
// only is no candidate (the new client then gets the 503).
TEST(Server, ConnectionsSilentForLongAreShedAtTheCeiling) {
  ManualClock clock;
  Engine e;
  e.GET("/health", [](Context& c) { c.string(200, "ok"); });
  constexpr int kCeiling = 4;
  TestServer srv(e, {.max_connections = kCeiling, .clock = clock.fn()});
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < kCeiling; ++i) {
    silent.push_back(std::make_unique<HttpClient>(srv.port()));
    ASSERT_TRUE(silent.back()->connect());
    ASSERT_TRUE(zorvik::testing::Eventually(
        [&] { return srv.server().check_timeouts().connections == size_t(i + 1); }));
    clock.advance(10ms);
  }
  HttpClient early(srv.port());
  EXPECT_EQ(must(early.get("/health")).status, 503);

  clock.advance(2s);
  HttpClient fresh(srv.port());
  EXPECT_EQ(must(fresh.get("/health")).body, "ok");
  EXPECT_TRUE(silent[0]->wait_closed());
  // The idle one goes before the next silent one.
  HttpClient second(srv.port());
  EXPECT_EQ(must(second.get("/health")).body, "ok");
  EXPECT_TRUE(fresh.wait_closed());
  // The others were left alone, and may still speak.
  EXPECT_EQ(must(silent[3]->get("/health")).body, "ok");

  // Part-way through a head or a body, however long ago: never shed.
  ManualClock busy_clock;
  e.POST("/body", [](Context& c) { c.string(200, body_or_empty(c)); });
  TestServer busy(e, {.max_connections = kCeiling, .clock = busy_clock.fn()});
  std::vector<std::unique_ptr<HttpClient>> arriving;
  for (int i = 0; i < kCeiling; ++i) {
    arriving.push_back(std::make_unique<HttpClient>(busy.port()));
    ASSERT_TRUE(arriving.back()->send_raw(i % 2 ? "GET /health HTTP/1.1\r\n"
                                                : "POST /body HTTP/1.1\r\nHost: x\r\n"
                                                  "Content-Length: 4\r\n\r\nab"));
  }
  ASSERT_TRUE(zorvik::testing::Eventually([&] {
    for (const auto& c : arriving)
      if (!c->server_read_all()) return false;
    return busy.server().check_timeouts().connections == size_t(kCeiling);
  }));
  busy_clock.advance(5s);
  HttpClient late(busy.port());
  auto res = must(late.get("/health"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "503 Service Unavailable");
  for (int i = 0; i < kCeiling; ++i) {
    ASSERT_TRUE(arriving[i]->send_raw(i % 2 ? "Host: x\r\n\r\n" : "cd"));
    EXPECT_EQ(must(arriving[i]->read_response()).body, i % 2 ? "ok" : "abcd");
  }
}

// A route marked never_blocks runs on the I/O thread, all others on the
// handler pool; one that reads the body there anyway is refused, not hung.
TEST(Server, RoutesThatNeverBlockRunOnTheIOThread) {
  Engine e;
  auto thread_name = [](Context& c) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    c.string(200, name);
  };
  e.GET("/inline", thread_name);
  e.GET("/pooled", thread_name);
  e.POST("/reads", [](Context& c) {
    if (auto b = c.body()) c.string(200, "read " + std::string(*b));
  });
  ASSERT_TRUE(e.never_blocks("GET", "/inline"));
  ASSERT_TRUE(e.never_blocks("POST", "/reads"));
  EXPECT_FALSE(e.never_blocks("GET", "/absent"));
  TestServer srv(e);
  HttpClient client(srv.port());
  EXPECT_EQ(must(client.get("/inline?x=1")).body, "zorvik-http-io");
  EXPECT_EQ(must(client.get("/pooled")).body, "zorvik-http");
  // Escaped paths take the pool, where a malformed escape is answered.
  EXPECT_EQ(must(client.get("/%69nline")).body, "zorvik-http");
  auto res = must(client.post("/reads", "body"));
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(client.wait_closed());
}

TEST(Server, ReadHeaderTimeoutClosesTheConnection) {
  ManualClock clock;
  Engine e;
  Gate reading;
  e.POST("/", [&](Context& c) {
    reading.open();
    c.string(200, body_or_empty(c));
  });
  TestServer srv(e, {.read_header_timeout = 100ms, .clock = clock.fn()});

  // Header started but never finished.
  HttpClient partial(srv.port());
  ASSERT_TRUE(partial.send_raw("GET / HTTP/1.1\r\nHost: x\r\n"));
  clock.advance(99ms);
  EXPECT_EQ(srv.server().check_timeouts().timed_out, 0u);
  ASSERT_TRUE(times_out(srv, clock, 2ms));
  EXPECT_TRUE(partial.wait_closed());

  // Nothing sent at all on a new connection.
  HttpClient silent(srv.port());
  ASSERT_TRUE(silent.connect());
  ASSERT_TRUE(times_out(srv, clock, 101ms));
  EXPECT_TRUE(silent.wait_closed());

  // The body has no header deadline: let it pass in the middle of it.
  HttpClient upload(srv.port());
  ASSERT_TRUE(upload.send_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  ASSERT_TRUE(zorvik::testing::Eventually([&] { return upload.server_read_all(); }));
  clock.advance(1s);  // well within the body's 10 s window
  EXPECT_EQ(srv.server().check_timeouts().timed_out, 0u);
  ASSERT_TRUE(upload.send_raw("cd"));
  auto res = must(upload.read_response());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abcd");
  EXPECT_TRUE(reading.wait(0ms));
}

// On the handler pool and on the I/O thread alike.
TEST(Server, IdleKeepAliveTimeout) {
  ManualClock clock;
  Engine e;
  e.GET("/pooled", [](Context& c) { c.string(200, "x"); });
  e.GET("/inline", [](Context& c) { c.string(200, "x"); });
  ASSERT_TRUE(e.never_blocks("GET", "/inline"));
  TestServer srv(e, {.idle_timeout = 100ms, .clock = clock.fn()});
  for (const char* target : {"/pooled", "/inline"}) {
    SCOPED_TRACE(target);
    HttpClient client(srv.port());
    EXPECT_EQ(must(client.get(target)).status, 200);
    clock.advance(99ms);
    EXPECT_EQ(srv.server().check_timeouts().timed_out, 0u);
    ASSERT_TRUE(times_out(srv, clock, 2ms));
    EXPECT_TRUE(client.wait_closed());
  }
}

// The idle clock of a kept-alive connection starts at the answer, not at
// the request: a handler that outlasts the idle timeout leaves the client
// its whole idle time. Answers of every size come whole and in order,
// whichever thread wrote them.
TEST(Server, IdleTimeRunsFromTheAnswer) {
  auto pattern = [](size_t n) {
    std::string body(n, '\0');
    for (size_t i = 0; i < n; ++i) body[i] = char('a' + i % 26);
    return body;
  };
  ManualClock clock;
  Engine e;
  e.GET("/slow", [&](Context& c) {
    clock.advance(800ms);
    c.string(200, "slow");
  });
  e.GET("/size/:n", [&](Context& c) { c.string(200, pattern(std::stoul(std::string(c.param("n"))))); });
  TestServer srv(e, {.idle_timeout = 600ms, .clock = clock.fn()});
  HttpClient client(srv.port());
  EXPECT_EQ(must(client.get("/slow")).body, "slow");
  // 1300 ms after the request, 500 ms after the answer.
  clock.advance(500ms);
  EXPECT_EQ(srv.server().check_timeouts().timed_out, 0u);
  for (size_t n : {size_t{10}, size_t{200} << 10, size_t{5} << 20, size_t{1}}) {
    auto res = must(client.get("/size/" + std::to_string(n)));
    ASSERT_EQ(res.body.size(), n);
    EXPECT_TRUE(res.body == pattern(n));
  }
  ASSERT_TRUE(times_out(srv, clock, 601ms));
  EXPECT_TRUE(client.wait_closed());
}

TEST(Server, GracefulShutdownWaitsForRequestsInFlight) {
  Engine e;
  Gate started, release;
  e.GET("/slow", [&](Context& c) {
    started.open();
    release.wait();
    c.string(200, "finished");
  });
  e.GET("/fast", [](Context& c) { c.string(200, "fast"); });
  TestServer srv(e);

  HttpClient idle(srv.port());
  EXPECT_EQ(must(idle.get("/fast")).status, 200);

  auto slow = std::async(std::launch::async,
                         [&] { return must(http_request(srv.port(), {.target = "/slow"})); });
  ASSERT_TRUE(started.wait());
  auto stopped = std::async(std::launch::async, [&] { return srv.stop(20s); });

  // The idle keep-alive connection is closed at once, while the slow request
  // is still running.
  EXPECT_TRUE(idle.wait_closed());
  HttpClient late(srv.port());
  auto refused = late.connect();
  if (refused) {
    // The listener may already be gone (refused) or closing; either way no answer comes.
    EXPECT_FALSE(late.get("/fast"));
  }

  release.open();
  auto res = slow.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "finished");
  EXPECT_EQ(error_of(stopped.get()), "");
}

// A stop closes at once what is still arriving, a head or a body, whether
// a handler waits for that body or not: trickling clients cannot hold it.
TEST(Server, StopClosesRequestsStillArriving) {
  Engine e;
  std::atomic<int> failed_reads{0};
  e.POST("/login", [](Context& c) { c.string(200, body_or_empty(c)); });
  e.POST("/streams", [&](Context& c) {
    std::string piece;
    Result<bool> more = true;
    while (more && *more) more = c.read_body_piece(piece);
    if (!more) ++failed_reads;
  });
  ASSERT_TRUE(e.takes_body("POST", "/streams", 1 << 20, true));
  struct Case {
    const char* name;
    std::string start;
  } cases[] = {
      {"an unfinished head", "POST /login HTTP/1.1\r\nHost: x\r\n"},
      {"a body read ahead", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"},
      {"a body its handler waits for",
       "POST /streams HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer srv(e);
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<HttpClient>(srv.port()));
      ASSERT_TRUE(clients.back()->send_raw(tc.start));
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      // A byte each 50 ms from each, until they are let go (bounded).
      for (int n = 0; n < 400 && !done.load(); ++n) {
        for (auto& c : clients) (void)c->send_raw(tc.start.ends_with("\r\n\r\n") ? " " : "X");
        std::this_thread::sleep_for(50ms);
      }
    });
    ASSERT_TRUE(zorvik::testing::Eventually(
        [&] { return srv.server().check_timeouts().connections == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(error_of(srv.stop(10s)), "");
    for (auto& c : clients) EXPECT_TRUE(c->wait_closed());
    done.store(true);
    trickle.join();
  }
  EXPECT_EQ(failed_reads.load(), 3);
}

TEST(Server, ShutdownFailsAfterTheDeadline) {
  Engine e;
  Gate started, release;
  e.GET("/stuck", [&](Context& c) {
    started.open();
    release.wait();
    c.string(200, "late");
  });
  TestServer srv(e);
  auto stuck = std::async(std::launch::async,
                          [&] { return http_request(srv.port(), {.target = "/stuck"}); });
  ASSERT_TRUE(started.wait());
  auto st = srv.stop(50ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  // The client is let go without an answer.
  EXPECT_FALSE(stuck.get());
  release.open();
}

TEST(Server, ListenErrors) {
  Engine e;
  Server first(e, {.address = "127.0.0.1:0"});
  ASSERT_TRUE(first.listen());
  ASSERT_NE(first.port(), 0);

  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Server second(e, {.address = addr});
  auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // serve() reports the same error instead of blocking.
  Server third(e, {.address = addr});
  auto served = third.serve();
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().message().find("address already in use"), std::string::npos);

  for (const char* bad : {"nocolon", "127.0.0.1:http", "127.0.0.1:70000"}) {
    Server s(e, {.address = bad});
    EXPECT_FALSE(s.listen()) << bad;
  }
  // All interfaces with a free port.
  Server any(e, {.address = ":0"});
  ASSERT_TRUE(any.listen());
  EXPECT_NE(any.port(), 0);
  EXPECT_TRUE(any.shutdown(1s));
  EXPECT_TRUE(any.serve());  // already shut down: returns at once
}

// --- the request's context and id ---------------------------------------------

// A route "/wait" whose handler waits until its context ends.
struct ContextWait {
  explicit ContextWait(Engine& e) {
    e.GET("/wait", [this](Context& c) {
      entered.set_value();
      // Only the cancellation can end this wait.
      c.call_context().wait_for(1h);
      ended.set_value(std::string(c.call_context().reason()));
      c.string(200, "too late");
    });
  }
  // Sends the request and returns once the handler waits.
  bool start(HttpClient& client) {
    if (!client.send_raw("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    entered.get_future().wait();
    return true;
  }
  std::string reason() {
    auto f = ended.get_future();
    return f.wait_for(20s) == std::future_status::ready ? f.get() : "still waiting";
  }
  std::promise<void> entered;
  std::promise<std::string> ended;
};

TEST(Server, ClientThatLeavesCancelsTheHandlersContext) {
  Engine e;
  ContextWait wait(e);
  e.GET("/fine", [](Context& c) { c.string(200, "ok"); });
  TestServer srv(e);
  HttpClient client(srv.port());
  ASSERT_TRUE(wait.start(client));
  client.close();
  EXPECT_EQ(wait.reason(), "context canceled");
  // Other connections are untouched.
  EXPECT_EQ(must(http_request(srv.port(), {.target = "/fine"})).body, "ok");
}

TEST(Server, PipelinedRequestDoesNotCancelTheRunningOne) {
  Engine e;
  Gate second_sent;
  e.GET("/first", [&](Context& c) {
    second_sent.wait();
    // The second request arrives while this one runs; the connection is alive.
    c.string(200, c.call_context().done() ? "cancelled" : "alive");
  });
  e.GET("/second", [](Context& c) { c.string(200, "second"); });
  TestServer srv(e);
  HttpClient client(srv.port());
  ASSERT_TRUE(client.send_raw("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(client.send_raw("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  second_sent.open();
  EXPECT_EQ(must(client.read_response()).body, "alive");
  EXPECT_EQ(must(client.read_response()).body, "second");
}

TEST(Server, SpentShutdownBudgetCancelsRunningHandlers) {
  Engine e;
  ContextWait wait(e);
  TestServer srv(e);
  HttpClient client(srv.port());
  ASSERT_TRUE(wait.start(client));
  EXPECT_EQ(error_of(srv.stop(50ms)), "context deadline exceeded");
  EXPECT_EQ(wait.reason(), "context canceled");
  EXPECT_TRUE(srv.server().wait_handlers(20s));
}

TEST(Server, ConcurrentRequestsLogUnderTheirOwnIds) {
  Engine e;
  e.use(RequestLog());
  std::latch both(2);
  e.GET("/work/:n", [&](Context& c) {
    log::info("step", {{"n", c.param("n")}});
    // Both handlers are inside at once before either logs again.
    both.arrive_and_wait();
    log::info("step", {{"n", c.param("n")}});
    c.string(200, c.request_id());
  });
  TestServer srv(e);
  zorvik::testing::LogCapture logs;
  auto one = std::async(std::launch::async, [&] { return must(http_request(srv.port(), {.target = "/work/1"})); });
  auto two = std::async(std::launch::async, [&] { return must(http_request(srv.port(), {.target = "/work/2"})); });
  const std::string id1 = one.get().body, id2 = two.get().body;
  ASSERT_EQ(id1.size(), 16u);
  ASSERT_EQ(id2.size(), 16u);
  EXPECT_NE(id1, id2);
  auto steps = logs.with_msg("step");
  ASSERT_EQ(steps.size(), 4u);
  for (const auto& line : steps)
    EXPECT_EQ(line.at("request_id").as_string(), line.at("n") == "1" ? id1 : id2)
        << boost::json::serialize(line);
  auto requests = logs.with_msg("request");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& line : requests)
    EXPECT_EQ(line.at("request_id").as_string(), line.at("path") == "/work/1" ? id1 : id2);
}

}  // namespace
}  // namespace zorvik::http
