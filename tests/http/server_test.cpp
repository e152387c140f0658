#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/engine.h"
#include "http/middleware.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::http_request;
using zorvik::testing::HttpClient;
using zorvik::testing::HttpRequest;
using zorvik::testing::HttpResponse;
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
  e.POST("/echo", [](Context& c) { c.data(200, "application/octet-stream", c.body()); });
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
  e.POST("/echo/:n", [](Context& c) { c.string(200, std::string(c.param("n")) + ":" + c.body()); });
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
  e.POST("/up", [](Context& c) { c.string(200, std::to_string(c.body().size())); });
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
  e.POST("/up", [](Context& c) { c.string(200, c.body()); });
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
  e.POST("/", [](Context& c) { c.string(200, "body:" + c.body()); });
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

TEST(Server, ReadHeaderTimeoutClosesTheConnection) {
  Engine e;
  e.POST("/", [](Context& c) { c.string(200, c.body()); });
  TestServer srv(e, {.read_header_timeout = 100ms});

  // Header started but never finished.
  HttpClient partial(srv.port());
  ASSERT_TRUE(partial.send_raw("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(partial.wait_closed());

  // Nothing sent at all on a new connection.
  HttpClient silent(srv.port());
  ASSERT_TRUE(silent.connect());
  EXPECT_TRUE(silent.wait_closed());

  // The body has no deadline: let the header deadline pass in the middle of it.
  HttpClient upload(srv.port());
  ASSERT_TRUE(upload.send_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(upload.send_raw("cd"));
  auto res = must(upload.read_response());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "abcd");
}

TEST(Server, IdleKeepAliveTimeout) {
  Engine e;
  e.GET("/", [](Context& c) { c.string(200, "x"); });
  TestServer srv(e, {.idle_timeout = 100ms});
  HttpClient client(srv.port());
  EXPECT_EQ(must(client.get("/")).status, 200);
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
