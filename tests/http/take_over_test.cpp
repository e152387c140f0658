// A handler that takes an upgraded connection over talks to the client on
// the raw socket; the server writes nothing more on it.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "http/engine.h"
#include "support/http_client.h"
#include "support/raw_socket.h"
#include "support/test_server.h"

namespace zorvik::http {
namespace {

using zorvik::testing::TestServer;

using Raw = zorvik::testing::RawSocket;

// Echoes what comes until "bye", then closes.
void echo_until_bye(Context& c) {
  c.set_header("Upgrade", "echo");
  c.set_header("Connection", "Upgrade");
  auto conn = c.take_over();
  if (!conn) return;
  std::string got = conn->take_early();
  for (;;) {
    if (!got.empty()) {
      if (::send(conn->fd(), got.data(), got.size(), MSG_NOSIGNAL) < 0) return;
      if (got.find("bye") != std::string::npos) return;
      got.clear();
    }
    pollfd p{conn->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    char buf[256];
    ssize_t n = ::recv(conn->fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n > 0) got.assign(buf, size_t(n));
  }
}

TEST(TakeOver, TheHandlerTalksOnTheSocketAfterThe101) {
  Engine e;
  e.GET("/up", echo_until_bye);
  TestServer srv(e);
  Raw client(srv.port());
  ASSERT_TRUE(client.ok());
  // Bytes right behind the head belong to the new protocol already.
  ASSERT_TRUE(client.send("GET /up HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly"));
  std::string in = client.read_until("early");
  ASSERT_TRUE(in.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << in;
  const std::string head = in.substr(0, in.find("\r\n\r\n") + 4);
  EXPECT_NE(head.find("\r\nUpgrade: echo\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(in.substr(head.size()), "early");
  ASSERT_TRUE(client.send("ping"));
  EXPECT_TRUE(client.read_until("earlyping").ends_with("earlyping"));
  ASSERT_TRUE(client.send("bye"));
  EXPECT_TRUE(client.read_until("bye").ends_with("pingbye"));
  // The handler closed it; no answer of the server's follows.
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(srv.stop());
}

TEST(TakeOver, RefusedWhileABodyIsToComeAndAfterAnAnswer) {
  Engine e;
  std::string seen;
  e.POST("/up", [&](Context& c) {
    auto conn = c.take_over();
    seen = conn ? "taken" : conn.error().message();
  });
  e.GET("/late", [&](Context& c) {
    c.string(200, "first");
    auto conn = c.take_over();
    seen = conn ? "taken" : conn.error().message();
  });
  TestServer srv(e);
  {
    Raw client(srv.port());
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nContent-Length: 5\r\n\r\n"));
    // Nothing of a 101 goes out, and the connection ends.
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(seen, "take over: a request body is still to come");
  }
  auto r = zorvik::testing::http_request(srv.port(), {.target = "/late"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "first");
  EXPECT_EQ(seen, "take over: the answer was written already");
  EXPECT_TRUE(srv.stop());
}

}  // namespace
}  // namespace zorvik::http
