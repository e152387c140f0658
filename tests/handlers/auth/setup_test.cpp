// First-run setup through the assembled routes: the status, the completion
// with its settings and local-server columns, the guard afterwards and
// completions racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/password.h"
#include "handlers/auth/setup_handler.h"
#include "handlers/common/panel_host.h"
#include "http/context.h"
#include "support/api_fixture.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

// Runs the first setup of a panel through its HTTP routes and checks the response, the users,
// settings and servers rows behind it, and the guard that closes setup once an administrator
// exists. Most tests build a request with complete_body, post it and read the tables back through
// setting and server_column. Completions start background jobs, so a test that truncates tables
// between two of them waits for the jobs first. Two groups stand apart: panelURLHost is tested as
// a plain function, and the demo values are read from a handler behind a small server of its own.
constexpr std::string_view kAdminPassword = "a long enough password";

// Email and password are set after extra and win over it, so a test that needs another password
// has to build its body by hand.
std::string complete_body(std::string_view email, boost::json::object extra = {}) {
  extra["email"] = email;
  extra["password"] = kAdminPassword;
  return boost::json::serialize(extra);
}

class SetupTest : public ApiTest {
 protected:
  // A failing query is reported as a test failure here, which leaves "<missing>" to mean that no
  // such row exists.
  std::string setting(std::string_view key) {
    auto r = pool().exec("SELECT value FROM panel_settings WHERE key = $1", {key});
    EXPECT_TRUE(r);
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }
  // A column name cannot be passed as a $1 parameter, so one of two fixed statements is picked.
  // Any column other than "hostname" reads mail_hostname.
  std::string server_column(std::string_view name, std::string_view column) {
    auto r = pool().exec(column == "hostname"
                             ? db::Sql("SELECT hostname FROM servers WHERE name = $1")
                             : db::Sql("SELECT mail_hostname FROM servers WHERE name = $1"),
                         {name});
    EXPECT_TRUE(r && !r->empty());
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }
};

TEST_F(SetupTest, FreshPanelCompletesOnceThenTheGuardCloses) {
  auto st = call("GET", "/api/v1/setup/status");
  ASSERT_EQ(st.status, 200) << st.body;
  // Compared as raw text, which pins the key order and the envelope as well as the values. The
  // certificate status is an empty string while nothing has been stored for it.
  EXPECT_EQ(st.body,
            R"({"data":{"needs_setup":true,"db_connected":true,"demo_mode":false,)"
            R"("demo_reset_minutes":30,"panel_ssl":{"status":"","secured":false}},)"
            R"("error":null,"message":"OK"})");

  auto r = call("POST", "/api/v1/setup/complete", complete_body("root@example.test"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = parse(r).as_object();
  EXPECT_EQ(body.at("message"), "Panel erfolgreich eingerichtet");
  const int64_t id = body.at("data").at("admin_id").as_int64();
  EXPECT_EQ(body.at("data").at("email"), "root@example.test");
  EXPECT_EQ(body.at("data").at("panel_url"), "");

  // The indexes used below follow the order of this column list, so a new column belongs at the
  // end.
  auto row = pool().exec(
      "SELECT role, active, language, totp_enabled, password_version, password FROM users "
      "WHERE id = $1",
      {id});
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->text(0, 0), "admin");
  EXPECT_TRUE(row->get<bool>(0, 1));
  EXPECT_EQ(row->text(0, 2), "de");
  EXPECT_FALSE(row->get<bool>(0, 3));
  EXPECT_EQ(row->get<int64_t>(0, 4), 0);
  const std::string hash(row->text(0, 5));
  // The prefix stands for bcrypt variant 2b at cost 10. Verifying afterwards shows that the hash
  // was made from the password as sent.
  EXPECT_TRUE(hash.starts_with("$2b$10$"));
  EXPECT_TRUE(crypto::VerifyPassword(hash, kAdminPassword));

  // With only email and password in the request, both contact settings fall back to the login
  // address and the locale to "de". The panel URL and name get no row at all, which is different
  // from a row with an empty value.
  EXPECT_EQ(setting("admin_email"), "root@example.test");
  EXPECT_EQ(setting("ssl_default_email"), "root@example.test");
  EXPECT_EQ(setting("default_locale"), "de");
  EXPECT_EQ(setting("panel_url"), "<missing>");
  EXPECT_EQ(setting("panel_name"), "<missing>");

  // A different address is used, so the refusal has to come from the guard and cannot be the 409
  // for an address already taken.
  auto again = call("POST", "/api/v1/setup/complete", complete_body("second@example.test"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body,
            R"({"data":null,"error":"already configured","message":"Das Panel ist bereits eingerichtet"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(parse(call("GET", "/api/v1/setup/status")).at("data").at("needs_setup"), false);

  // The new administrator signs in through the login route.
  auto login_r = login("root@example.test", kAdminPassword);
  ASSERT_EQ(login_r.status, 200) << login_r.body;
  EXPECT_EQ(parse(login_r).at("data").at("user").at("role"), "admin");
}

// Each thread sends its own address, so uniqueness of the email cannot hold the losers back. The
// check for an administrator and the insert have to act as one step, or two requests could both
// see an empty table.
TEST_F(SetupTest, ParallelCompletionsCreateOneAdministrator) {
  constexpr int kRequests = 20;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while threads are running. The
    // counters are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      auto r = call("POST", "/api/v1/setup/complete",
                    complete_body("admin" + std::to_string(i) + "@example.test"));
      if (r.status == 200)
        ++ok;
      else if (r.status == 403 && error_of(r) == "already configured")
        ++refused;
      else
        ++other;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // All 19 losers must get the guard's own 403. A conflict, a database error or a timeout would
  // land in other and fail the test.
  EXPECT_EQ(refused.load(), kRequests - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM users WHERE role = 'admin'"), 1);
}

TEST_F(SetupTest, SettingsAndTheLocalServers) {
  // Two servers have a loopback URL, once as an address and once by name, and the third does not.
  // Only the first two count as the panel's own machine and take over its names.
  add_server("local", "https://127.0.0.1:8443");
  add_server("named", "https://localhost:8443");
  add_server("remote", "https://10.1.2.3:8443");
  // The URL has a port and a path: the setting keeps it whole, while the hostname column gets just
  // panel.example.com. A null panel_ssl_enable has to be accepted like any valid value.
  auto r = call("POST", "/api/v1/setup/complete",
                complete_body("root@example.test",
                              {{"panel_name", "Mein Panel"},
                               {"panel_url", "https://panel.example.com:8443/admin"},
                               {"admin_email", "ops@example.test"},
                               {"ssl_default_email", "le@example.test"},
                               {"default_locale", "en"},
                               {"mail_hostname", "mail.example.com"},
                               {"panel_ssl_enable", nullptr}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("data").at("panel_url"), "https://panel.example.com:8443/admin");
  EXPECT_EQ(setting("panel_name"), "Mein Panel");
  EXPECT_EQ(setting("panel_url"), "https://panel.example.com:8443/admin");
  EXPECT_EQ(setting("admin_email"), "ops@example.test");
  EXPECT_EQ(setting("ssl_default_email"), "le@example.test");
  EXPECT_EQ(setting("default_locale"), "en");
  EXPECT_EQ(setting("mail_hostname"), "mail.example.com");
  for (const char* name : {"local", "named"}) {
    EXPECT_EQ(server_column(name, "hostname"), "panel.example.com") << name;
    EXPECT_EQ(server_column(name, "mail_hostname"), "mail.example.com") << name;
  }
  // "old.host" is what add_server leaves in the row, so this shows that the remote server was not
  // touched.
  EXPECT_EQ(server_column("remote", "hostname"), "old.host");
  EXPECT_EQ(server_column("remote", "mail_hostname"), "");
}

TEST_F(SetupTest, LocalhostOrAddressAsPanelHostLeavesServerNames) {
  // Neither localhost nor a bare IP address is taken as a server hostname, yet the URL is still
  // saved exactly as sent, trailing slash included.
  for (std::string url : {"http://localhost:3000", "https://192.0.2.4/"}) {
    SCOPED_TRACE(url);
    // The follow-ups of the previous completion end first.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
    // The administrator of the previous round has to go, or the second completion would be refused
    // with 403.
    ASSERT_TRUE(pool().exec("TRUNCATE users, servers, panel_settings RESTART IDENTITY CASCADE"));
    add_server("local", "https://127.0.0.1:8443");
    auto r = call("POST", "/api/v1/setup/complete",
                  complete_body("root@example.test", {{"panel_url", url}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(setting("panel_url"), url);
    EXPECT_EQ(server_column("local", "hostname"), "old.host");
  }
}

TEST_F(SetupTest, RefusalsChangeNothing) {
  Identity id(pool());
  // The existing user is a customer, not an administrator, so the guard stays open and the
  // requests get as far as validation. The account also supplies the address for the 409 case.
  ASSERT_TRUE(id.user({.email = "taken@example.test", .role = "customer"}));
  const std::string p73(73, 'x');  // passes the policy, too long for bcrypt
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    std::string message;
  };
  // The password limits are tested from both sides: "short" is under 12 characters, and 73 bytes
  // is one more than the 72 allowed. The other bodies fail on a single point each, so the error
  // names the check that stopped them.
  const Case cases[] = {
      {"no body", "", 400, "EOF", "Ungültige Anfrage"},
      {"no password", R"({"email":"a@example.test"})", 400,
       "Key: 'password' Error:Field validation for 'password' failed on the 'required' tag",
       "Ungültige Anfrage"},
      {"no dot after @", R"({"email":"a@example","password":"a long enough password"})", 400,
       "invalid email", "Ungültige E-Mail-Adresse"},
      {"blank in address", R"({"email":"a b@example.test","password":"a long enough password"})",
       400, "invalid email", "Ungültige E-Mail-Adresse"},
      {"short password", R"({"email":"a@example.test","password":"short"})", 400,
       "password policy: minimum 12 characters required",
       "password policy: minimum 12 characters required"},
      {"taken", complete_body("taken@example.test"), 409, "email already in use",
       "Diese E-Mail-Adresse ist bereits vergeben"},
      {"over 72 bytes",
       boost::json::serialize(boost::json::object{{"email", "a@example.test"}, {"password", p73}}),
       400, "password policy: maximum 72 bytes allowed",
       "password policy: maximum 72 bytes allowed"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = call("POST", "/api/v1/setup/complete", cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    auto v = parse(r);
    EXPECT_EQ(error_of(r), cs.error);
    if (v.is_object()) {
      EXPECT_EQ(boost::json::value_to<std::string>(v.at("message")), cs.message);
    }
  }
  // The one user is the customer from above. No settings row may exist either, so a refusal leaves
  // no half-finished setup behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings"), 0);
  // A login that differs only in letter case is a different login.
  EXPECT_EQ(call("POST", "/api/v1/setup/complete", complete_body("Taken@example.test")).status, 200);
}

// A count that cannot be read means setup is not needed: the guard refuses
// as for a configured panel, and nothing is created.
TEST_F(SetupTest, GuardRefusesWhenTheAdministratorCountFails) {
  // Renaming the column makes the administrator count fail while the database itself stays
  // reachable.
  ASSERT_TRUE(pool().exec_script("ALTER TABLE users RENAME COLUMN role TO role_away"));
  auto r = call("POST", "/api/v1/setup/complete", complete_body("root@example.test"));
  auto recovery = call("GET", "/api/v1/setup/recovery/state");
  // The name is restored before the responses are checked, so a failed check cannot leave the
  // table altered.
  ASSERT_TRUE(pool().exec_script("ALTER TABLE users RENAME COLUMN role_away TO role"));
  for (const auto* res : {&r, &recovery}) {
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body,
              R"({"data":null,"error":"already configured","message":"Das Panel ist bereits eingerichtet"})");
  }
  // One line for each of the two requests, which shows that completion and recovery both pass
  // through the same guard.
  EXPECT_EQ(logs_.with_msg("setup guard: admin check failed").size(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM users"), 0);
}

TEST_F(SetupTest, PanelCertificateState) {
  set_setting("panel_ssl_status", "pending");
  // The certificate is looked up by host name, so the port and path have to be cut off before
  // panel.example.com can match the registry row.
  set_setting("panel_url", "https://panel.example.com:8443/x");
  // Asks the route again on each call, so every check sees the current registry. The auto return
  // type copies the object out of the temporary parse result.
  auto secured = [&] {
    return parse(call("GET", "/api/v1/setup/status")).at("data").at("panel_ssl");
  };
  EXPECT_EQ(secured(), (boost::json::object{{"status", "pending"}, {"secured", false}}));
  // Clears the registry first, so the type just added is the only one that can decide the answer.
  auto add_cert = [&](std::string_view type) {
    ASSERT_TRUE(pool().exec("DELETE FROM cert_registry"));
    auto r = pool().exec(
        "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, "
        "created_at, updated_at) VALUES ('panel.example.com', $1, '', '', now(), now(), now())",
        {type});
    ASSERT_TRUE(r) << r.error().message();
  };
  // The status setting stays "pending" throughout; only the registry row changes. The snakeoil row
  // matches the domain but does not count as secured, the letsencrypt row does.
  add_cert("snakeoil");
  EXPECT_EQ(secured().at("secured"), false);
  add_cert("letsencrypt");
  EXPECT_EQ(secured().at("secured"), true);
}

TEST(SetupHelpers, PanelURLHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {{"https://panel.example.com", "panel.example.com"},
                        {"https://panel.example.com:8443/admin", "panel.example.com"},
                        {"http://localhost:3000", "localhost"},
                        {"panel.example.com/x", "panel.example.com"},
                        {"HTTPS://panel.example.com", "HTTPS"},
                        // Both prefixes go in turn, as written.
                        {"https://http://panel.example.com/x", "panel.example.com"},
                        {"http://https://panel.example.com", "https"},
                        {"", ""}};
  for (const auto& cs : cases) EXPECT_EQ(handlers::panelURLHost(cs.url), cs.host) << cs.url;
}

// DEMO_RESET_MINUTES and the demo flag, on a handler of its own.
class SetupStatusEnvTest : public ApiTest {};

TEST_F(SetupStatusEnvTest, DemoResetMinutes) {
  struct Case {
    std::optional<std::string> env;
    int64_t minutes;
  };
  // Accepted values run from 1 to 1440. 0 and 1441 lie just outside, and they fall back to 30 like
  // text that is no number and an unset variable.
  const Case cases[] = {{"0", 30}, {"1441", 30}, {"abc", 30}, {std::nullopt, 30},
                        {"1440", 1440}, {"1", 1}, {"45", 45}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.env.value_or("<unset>"));
    // The variable comes from the getenv function in the options, so no case changes the
    // environment of the test process. Each value gets a new handler.
    auto h = std::make_shared<handlers::SetupHandler>(
        *services_,
        handlers::SetupHandlerOptions{
            .demo_mode = true,
            .getenv = [&](std::string_view name) -> std::optional<std::string> {
              return name == "DEMO_RESET_MINUTES" ? cs.env : std::nullopt;
            }});
    http::Engine engine;
    // The route holds its own shared_ptr copy, which keeps the handler alive as long as the engine
    // may call it.
    engine.GET("/status", [h](http::Context& c) { h->Status(c); });
    TestServer server(engine);
    auto r = http_request(server.port(), {.target = "/status"});
    ASSERT_TRUE(r);
    auto v = boost::json::parse(r->body);
    EXPECT_EQ(v.at("data").at("demo_reset_minutes").as_int64(), cs.minutes);
    EXPECT_EQ(v.at("data").at("demo_mode"), true);
  }
}

}  // namespace
}  // namespace zorvik::testing
