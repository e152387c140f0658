// The proxy routes in front of a running stand-in extension: any method,
// the caller's headers and body, the answer streamed back, the webhook
// variant without a login, a WebSocket through a taken-over connection,
// and the failures.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "handlers/extensions/extensions_fixture.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/raw_socket.h"

namespace zorvik::testing {
namespace {

class ExtensionProxyTest : public ExtensionsTest {
 protected:
  void SetUp() override {
    ExtensionsTest::SetUp();
    install_and_enable("pxy", FixtureManifest("pxy", "http"));
  }
};

// The request line and the named header lines the extension saw.
bool saw(const std::string& echo, std::string_view line) {
  return echo.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

TEST_F(ExtensionProxyTest, TheRequestReachesTheExtensionAsSent) {
  auto r = call("POST", "/api/v1/ext/pxy/echo/deep%2Fer?q=1&r=a%20b", "hello",
                {{"Authorization", auth_},
                 {"X-Extension-ID", "forged"},
                 {"X-Forwarded-For", "198.51.100.7"},
                 {"Cookie", "c=1"},
                 {"Keep-Alive", "timeout=5"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("POST /echo/deep%2Fer?q=1&r=a%20b HTTP/1.1\r\n")) << r.body;
  EXPECT_TRUE(saw(r.body, "X-Extension-ID: pxy")) << r.body;
  EXPECT_EQ(r.body.find("forged"), std::string::npos);
  EXPECT_TRUE(saw(r.body, "X-Forwarded-For: 198.51.100.7, 127.0.0.1")) << r.body;
  EXPECT_TRUE(saw(r.body, "Content-Length: 5"));
  EXPECT_EQ(r.body.find("Keep-Alive"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("\r\n\r\nhello"));
  // The extension's answer comes back with its own fields.
  EXPECT_EQ(r.header("X-Fixture"), "echo");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  int cookies = 0;
  for (auto& [k, v] : r.headers) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);

  for (std::string method : {"GET", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto m = call(method, "/api/v1/ext/pxy/echo", "", {{"Authorization", auth_}});
    EXPECT_EQ(m.status, 200) << method << m.body;
    EXPECT_TRUE(m.body.starts_with(method + " /echo HTTP/1.1\r\n")) << m.body;
  }
  auto chunked = call("GET", "/api/v1/ext/pxy/echo-chunked/x", "", {{"Authorization", auth_}});
  EXPECT_EQ(chunked.status, 201);
  EXPECT_EQ(chunked.header("X-Fixture"), "chunked");
  EXPECT_TRUE(chunked.body.starts_with("GET /echo-chunked/x HTTP/1.1\r\n")) << chunked.body;
  EXPECT_TRUE(chunked.body.ends_with("\r\n\r\n")) << chunked.body;
}

// Bodies that stream through to the extension slowly (above the floor) hold
// no handler thread: with more of them than the pool's ceiling, the
// extension gets each first piece before its body ended, a login on
// another connection is answered meanwhile, and each body then arrives
// whole.
TEST_F(ExtensionProxyTest, SlowBodiesPassThroughWithoutAHandlerThreadEach) {
  http::ServerOptions options;
  options.pool.max_threads = 8;
  TestServer small(*engine_, options);
  constexpr std::string_view kPassword = "a password of some length";
  user_with_password({.email = "login@example.test", .role = "customer"}, kPassword);
  constexpr int kBodies = 12;
  constexpr size_t kLength = 6000;
  std::vector<std::unique_ptr<HttpClient>> slow;
  for (int i = 0; i < kBodies; ++i) {
    slow.push_back(std::make_unique<HttpClient>(small.port()));
    ASSERT_TRUE(slow.back()->send_raw("POST /api/v1/ext/pxy/stream/" + std::to_string(i) +
                                      " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth_ +
                                      "\r\nContent-Length: " + std::to_string(kLength) +
                                      "\r\n\r\n" + std::string(2000, 'a')));
  }
  auto lines = WaitLines(dirs_.log("pxy"), "piece /stream/", kBodies);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("piece /stream/"); }),
            kBodies);
  for (const auto& c : slow) ASSERT_TRUE(c->send_raw(std::string(2000, 'b')));
  boost::json::object login{{"email", "login@example.test"}, {"password", kPassword}};
  auto r = http_request(small.port(), {.method = "POST",
                                       .target = "/api/v1/auth/login",
                                       .headers = {{"Content-Type", "application/json"},
                                                   {"X-Forwarded-For", "203.0.113.77"}},
                                       .body = boost::json::serialize(login)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200) << r->body;
  lines = ReadLines(dirs_.log("pxy"));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("streamed "); }),
            0);

  for (const auto& c : slow) ASSERT_TRUE(c->send_raw(std::string(kLength - 4000, 'c')));
  for (const auto& c : slow) {
    auto res = c->read_response();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::to_string(kLength));
  }
  lines = ReadLines(dirs_.log("pxy"));
  for (int i = 0; i < kBodies; ++i)
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "streamed /stream/" + std::to_string(i) + " " + std::to_string(kLength)),
              lines.end())
        << i;
}

// Names of the request's header fields as the extension saw them, lower case.
std::vector<std::string> field_names(const std::string& echo) {
  std::vector<std::string> out;
  const size_t end = echo.find("\r\n\r\n");
  size_t at = echo.find("\r\n");
  while (at != std::string::npos && at < end) {
    const size_t from = at + 2;
    at = echo.find("\r\n", from);
    const std::string line = echo.substr(from, at - from);
    std::string name = line.substr(0, line.find(':'));
    for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(name);
  }
  return out;
}

bool has_field(const std::string& echo, std::string_view name) {
  auto names = field_names(echo);
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(ExtensionProxyTest, TheCallersLoginNeverReachesTheExtension) {
  Identity id(pool());
  auto user = id.user({.role = "admin"});
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  // Logged in either way; every credential field stays behind.
  const std::vector<std::vector<std::pair<std::string, std::string>>> logins = {
      {{"Authorization", auth_}, {"Cookie", "session=abc; theme=dark"}},
      {{"X-API-Key", key->key}, {"Cookie", "session=abc"}, {"Proxy-Authorization", "Basic eDp5"}},
      {{"authorization", auth_}, {"x-api-key", key->key}},
  };
  for (const auto& headers : logins) {
    auto r = call("PUT", "/api/v1/ext/pxy/echo/a?b=c", "body", headers);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with("PUT /echo/a?b=c HTTP/1.1\r\n")) << r.body;
    for (auto name : {"authorization", "x-api-key", "cookie", "proxy-authorization"})
      EXPECT_FALSE(has_field(r.body, name)) << name << "\n" << r.body;
    EXPECT_TRUE(saw(r.body, "X-Extension-ID: pxy"));
    EXPECT_TRUE(saw(r.body, "X-Forwarded-For: 127.0.0.1"));
    EXPECT_TRUE(r.body.ends_with("\r\n\r\nbody"));
    // Nothing about the caller is added in their place.
    for (const auto& name : field_names(r.body))
      EXPECT_TRUE(name == "host" || name == "x-extension-id" || name == "x-forwarded-for" ||
                  name == "connection" || name == "content-length" || name == "user-agent" ||
                  name == "accept" || name == "content-type")
          << name;
  }
}

TEST_F(ExtensionProxyTest, WebhooksKeepTheSendersSecretButNoPanelCredential) {
  Identity id(pool());
  auto user = id.user({.role = "customer"});
  ASSERT_TRUE(user);
  auto key = id.api_key(*user);
  ASSERT_TRUE(key);
  auto expired = id.api_key(*user, {.expires_at = Time::now() + Time::Micros(std::chrono::hours(-1))});
  ASSERT_TRUE(expired);
  const std::string token = id.token(*user);
  const std::string old_token = id.token(*user, {.expires_in = std::chrono::seconds(-60)});
  const std::string foreign = sign_jwt(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"git"})", "sender-secret");
  struct Case {
    std::string name, value;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"Authorization", "Bearer sender-webhook-secret", true},
      {"Authorization", "Bearer " + foreign, true},
      {"Authorization", "token ghp_sender", true},
      {"X-API-Key", "sender-key", true},
      {"Authorization", auth_, false},
      {"Authorization", "Bearer " + token, false},
      {"Authorization", "bearer " + old_token, false},
      {"Authorization", token, false},
      {"Authorization", "Bearer " + key->key, false},
      {"X-API-Key", key->key, false},
      {"X-API-Key", expired->key, false},
      {"X-API-Key", token, false},
      {"Cookie", "sid=sender", false},
      {"Proxy-Authorization", "Basic eDp5", false},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/v1/ext-webhook/pxy/echo/push?sig=1", R"({"ref":"main"})",
                  {{c.name, c.value}, {"X-Hub-Signature-256", "sha256=ab"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with("POST /echo/push?sig=1 HTTP/1.1\r\n")) << r.body;
    EXPECT_EQ(saw(r.body, c.name + ": " + c.value), c.passes) << c.name << ": " << c.value << "\n" << r.body;
    if (!c.passes) {
      EXPECT_EQ(r.body.find(c.value), std::string::npos) << c.value;
    }
    EXPECT_TRUE(saw(r.body, "X-Hub-Signature-256: sha256=ab"));
    EXPECT_TRUE(saw(r.body, "X-Extension-ID: pxy"));
    EXPECT_TRUE(saw(r.body, "X-Forwarded-For: 127.0.0.1"));
    EXPECT_TRUE(r.body.ends_with(R"({"ref":"main"})"));
  }
}

TEST_F(ExtensionProxyTest, StatusIsOnlyAnExactGet) {
  auto status = call("GET", "/api/v1/ext/pxy/status", "", {{"Authorization", auth_}});
  EXPECT_EQ(status.body,
            R"({"data":{"configured":true,"enabled":true,"provider":"","model":""},"error":null,"message":"OK"})");
  // Anything else goes to the extension.
  auto post = call("POST", "/api/v1/ext/pxy/status", "{}", {{"Authorization", auth_}});
  EXPECT_EQ(post.status, 204);
  auto slash = call("GET", "/api/v1/ext/pxy/status/", "", {{"Authorization", auth_}});
  EXPECT_EQ(slash.status, 200);
  EXPECT_EQ(slash.body, "ok");
  auto lines = WaitLines(dirs_.log("pxy"), "probe /status/");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "probe /status/"), lines.end());
}

TEST_F(ExtensionProxyTest, WebhooksNeedNoLoginTheUserRouteDoes) {
  auto r = call("POST", "/api/v1/ext-webhook/pxy/echo/push?sig=abc", R"({"ref":"main"})",
                {{"X-Hub-Signature", "sha256=1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("POST /echo/push?sig=abc HTTP/1.1\r\n")) << r.body;
  EXPECT_TRUE(saw(r.body, "X-Extension-ID: pxy"));
  EXPECT_TRUE(saw(r.body, "X-Hub-Signature: sha256=1"));
  EXPECT_TRUE(r.body.ends_with(R"({"ref":"main"})"));
  EXPECT_EQ(call("GET", "/api/v1/ext/pxy/echo").status, 401);
  EXPECT_EQ(head(call("POST", "/api/v1/ext-webhook/nobody/x", "{}")),
            "404 extension_not_running | Extension ist nicht aktiv");
}

TEST_F(ExtensionProxyTest, AWebSocketEchoesThroughTheProxy) {
  RawSocket ws(port());
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(ws.send("GET /api/v1/ext/pxy/socket HTTP/1.1\r\nHost: panel.example\r\n"
                      "Authorization: " + auth_ + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  const std::string head = ws.read_until("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << head;
  // A masked text frame "hello" comes back unmasked.
  const unsigned char mask[4] = {1, 2, 3, 4};
  std::string frame = {char(0x81), char(0x80 | 5)};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (int i = 0; i < 5; ++i) frame += char("hello"[i] ^ mask[i & 3]);
  ASSERT_TRUE(ws.send(frame));
  const std::string& got = ws.read_until("hello");
  EXPECT_EQ(got.substr(head.size()), std::string("\x81\x05hello", 7));
  // A close frame ends the extension's side, and with it the tunnel.
  ASSERT_TRUE(ws.send(std::string({char(0x88), char(0x80)}) + std::string(4, '\0')));
  EXPECT_TRUE(ws.closed());
  auto lines = WaitLines(dirs_.log("pxy"), "websocket ");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "websocket GET /socket HTTP/1.1"), lines.end());
}

TEST_F(ExtensionProxyTest, NativeExtensionsAreReachedOnTheirSocket) {
  const std::string sock = dirs_.runtime() + "/nat.sock";
  install_and_enable("nat", FixtureManifest("nat", "native", "", sock));
  auto r = call("GET", "/api/v1/ext/nat/echo?x=1", "", {{"Authorization", auth_}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.body.starts_with("GET /echo?x=1 HTTP/1.1\r\n")) << r.body;
  EXPECT_TRUE(saw(r.body, "X-Extension-ID: nat"));
}

TEST_F(ExtensionProxyTest, ADeadProcessAnswers502UntilRestarted) {
  auto running = registry_->GetRunning("pxy");
  ASSERT_TRUE(running);
  ASSERT_EQ(::kill(running->pid, SIGKILL), 0);
  HttpResponse r;
  // The port closes once the kernel has torn the process down.
  (void)Eventually(
      [&] {
        r = call("GET", "/api/v1/ext/pxy/echo", "", {{"Authorization", auth_}});
        return r.status == 502;
      },
      std::chrono::seconds(4), std::chrono::milliseconds(20));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(logs_.with_msg("extensions: proxy error").empty());
  // Disable and enable start it again.
  ASSERT_EQ(admin("POST", "/extensions/pxy/disable").status, 200);
  ASSERT_EQ(admin("POST", "/extensions/pxy/enable").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/ext/pxy/echo", "", {{"Authorization", auth_}}).status, 200);
}

}  // namespace
}  // namespace zorvik::testing
