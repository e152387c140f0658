// The one-time sign-on into phpMyAdmin, Adminer and the webmail through the
// assembled API against a stand-in agent: who gets a token, what opening it
// does on the agent and in the browser, single use, the clean-up route, and
// the token stores with their sweepers on their own.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/crypto.h"
#include "databases_fixture.h"
#include "db/record.h"
#include "handlers/databases/phpmyadmin_handler.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using handlers::PhpMyAdminHandler;
using handlers::SSOTokenStore;

// The prefix and sixteen lower-case hex digits are the shape the clean-up route accepts. The tests
// there refuse fifteen digits, seventeen digits and capitals.
constexpr std::string_view kTempUser = "pma_0123456789abcdef";
// Everything that could end a script literal or an HTML element early.
constexpr std::string_view kHostilePassword = "a'b\"c</script><script>alert(1)</script>\\x\\\u2028\n&";

// A test usually goes through three steps: a POST issues a token, token_of checks the answer and
// cuts the token out, and open() spends it. What the opening did is then read from the recorded
// agent calls, the redirect's Location or, through script_password, the page. Tests change rows
// between issue and opening to show which of the two steps reads them.
class SignOnTest : public DatabasesTest {
 protected:
  // The base settings come first so that this one value overrides them. A Location starting with
  // /pma-configured then shows that the configured fallback was used and not a path from a
  // server's row.
  void configure(config::Config& cfg) override {
    DatabasesTest::configure(cfg);
    cfg.PhpMyAdminURL = "/pma-configured";
  }
  void SetUp() override {
    DatabasesTest::SetUp();
    good_temp_user();
  }
  // Called again in the middle of a test to put both good replies back after one of them was
  // replaced by a failure.
  void good_temp_user() {
    // The password in this reply is JSON-escaped: once parsed it is t"mp\pw. A quote and a
    // backslash are in it so that the panel has to escape them again when it hands the login on.
    agent_.on("POST", "/api/v1/databases/phpmyadmin-sso-user",
              {.body = R"({"data":{"username":")" + std::string(kTempUser) +
                       R"(","password":"t\"mp\\pw","expires_at":"2026-12-16T12:00:00Z"}})"});
    agent_.on("POST", "/api/v1/databases/phpmyadmin-signon-token", {});
  }
  // Seals with the key the handlers are tested with, so they can open the result. If encryption
  // fails, the expectation reports it and the fallback keeps the helper from reading a value that
  // isn't there.
  static std::string sealed(std::string_view clear) {
    auto s = crypto::Encrypt(test_secret_key(), clear);
    EXPECT_TRUE(s);
    return s.value_or("");
  }
  // The token of a redirect URL, after checking its route.
  static std::string token_of(const HttpResponse& r, std::string_view route) {
    // The checks are EXPECT and not ASSERT because the helper returns a value, and a fatal
    // assertion can only be used in a function returning void.
    EXPECT_EQ(r.status, 200) << r.body;
    auto body = json_of(r);
    EXPECT_TRUE(body["error"].is_null());
    EXPECT_EQ(text(body["message"]), "OK");
    const std::string url = text(body["data"].as_object()["redirect_url"]);
    const std::string prefix = std::string(route) + "?token=";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    // The min keeps substr from throwing when the URL is shorter than the prefix. The token then
    // comes out empty and the length check below reports it.
    const std::string token = url.substr(std::min(prefix.size(), url.size()));
    EXPECT_EQ(token.size(), 40u);
    // Lower-case hex needs no escaping in a query, so the tests can append the token to a URL as
    // it is.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    return token;
  }
  // No login is passed: the browser follows the redirect with nothing but the token in the query.
  HttpResponse open(std::string_view target) { return call("GET", "/api/v1" + std::string(target)); }
  // The password literal of a page's script, as the script reads it, after
  // checking that nothing ends the script before it.
  static std::string script_password(const std::string& page) {
    // The searches are chained, each starting where the one before it matched. A miss gives npos,
    // which makes the following searches miss too, so checking at and end is enough.
    const size_t script = page.find("<script>");
    const size_t at = page.find("const pass = ", script);
    // A JSON string holds no raw line break, so the first semicolon followed by one ends the
    // statement and not a part of the password.
    const size_t end = page.find(";\n", at);
    EXPECT_NE(at, std::string::npos) << page;
    if (at == std::string::npos || end == std::string::npos) return {};
    // An unescaped </script> in the password would be found before the literal's end, which is
    // where a browser would stop reading the script.
    EXPECT_GT(page.find("</script>", script), end);
    // 13 is the length of "const pass = ". The cut keeps the quotes and leaves out the semicolon,
    // so what remains can be parsed as a JSON value.
    const std::string literal = page.substr(at + 13, end - at - 13);
    EXPECT_EQ(literal.find_first_of("<>&\n"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\u2028"), std::string::npos) << literal;
    boost::system::error_code ec;
    auto v = boost::json::parse(literal, ec);
    EXPECT_FALSE(ec) << literal;
    return !ec && v.is_string() ? std::string(v.as_string()) : std::string();
  }
  // The row is returned after the insert because callers need its id for the token path.
  models::Mailbox mailbox(const Owner& o, std::string email, std::string password_enc) {
    models::Mailbox m{.subscription_id = o.sub.id,
                      .customer_id = o.customer.id,
                      .email = std::move(email),
                      .domain = "c.example",
                      .active = true,
                      .password_enc = std::move(password_enc)};
    auto st = db::insert(pool(), m);
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }
};

// --- phpMyAdmin -----------------------------------------------------------------

TEST_F(SignOnTest, PhpMyAdminTokenOpensOnceWithATemporaryLogin) {
  // The package flag is what lets the customer use the route. The next test takes it away and gets
  // a 403.
  auto o = owner(7, true, {.perm_access_php_my_admin = true});
  auto d = stored(o, "c7_shop");
  auto r = as(o.auth, "POST", "/databases/" + std::to_string(d.id) + "/phpmyadmin-token");
  const std::string token = token_of(r, "/api/v1/databases/phpmyadmin-redirect");
  EXPECT_TRUE(calls("POST", "/api/v1/databases/phpmyadmin").empty());  // nothing before opening

  auto first = open("/databases/phpmyadmin-redirect?token=" + token);
  EXPECT_EQ(first.status, 302) << first.body;
  // The subscription has no server: the configured location.
  EXPECT_EQ(first.header("Location"), "/pma-configured/signon.php?token=" + token);

  auto made = calls("POST", "/api/v1/databases/phpmyadmin-sso-user");
  ASSERT_EQ(made.size(), 1u);
  // The agent is told the database's name and nothing else. The login and its password come from
  // the agent's reply.
  EXPECT_EQ(body_of(made[0]), (boost::json::object{{"db_name", "c7_shop"}}));
  auto signon = calls("POST", "/api/v1/databases/phpmyadmin-signon-token");
  ASSERT_EQ(signon.size(), 1u);
  // The data field is JSON text inside a string, not a nested object, so it is compared character
  // by character: user comes before pass, and the password's quote and backslash are escaped once
  // more.
  EXPECT_EQ(body_of(signon[0]),
            (boost::json::object{{"token", token},
                                 {"data", R"({"user":"pma_0123456789abcdef","pass":"t\"mp\\pw"})"}}));

  auto second = open("/databases/phpmyadmin-redirect?token=" + token);
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.body, "Token ungültig oder abgelaufen. Bitte erneut versuchen.");
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
  // Still the one call from the first opening: a spent token is turned away before the agent is
  // asked for another login.
  EXPECT_EQ(calls("POST", "/api/v1/databases/phpmyadmin-sso-user").size(), 1u);

  // A request without a token is a 400, kept apart from the 410 for a token that is spent or
  // unknown.
  auto none = open("/databases/phpmyadmin-redirect");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "missing token");
}

TEST_F(SignOnTest, PhpMyAdminTokenOnlyForTheOwnDatabaseUnderThePackage) {
  auto o = owner(7);
  // This customer's own package allows the tool, so the refusal of the foreign database below
  // comes from ownership and not from the permission.
  auto other = owner(8, true, {.perm_access_php_my_admin = true});
  auto d = stored(o, "c7_shop");
  const std::string path = "/databases/" + std::to_string(d.id) + "/phpmyadmin-token";

  // The package does not allow the tool: the gate's refusal.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_access_php_my_admin = false WHERE id = (SELECT "
                          "package_id FROM subscriptions WHERE id = $1)",
                          {o.sub.id}));
  auto denied = as(o.auth, "POST", path);
  EXPECT_EQ(denied.status, 403) << denied.body;
  EXPECT_EQ(text(json_of(denied)["error"]), "permission_denied");

  // Another customer's database answers as a missing one.
  auto foreign = as(other.auth, "POST", path);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"error":"database not found","message":"Datenbank nicht gefunden"})");
  auto missing = as(other.auth, "POST", "/databases/999/phpmyadmin-token");
  // The whole bodies are compared: a caller must not be able to tell an existing database of
  // someone else from an id that doesn't exist.
  EXPECT_EQ(missing.body, foreign.body);

  // A login without a customer row.
  auto nobody = call("POST", "/api/v1" + path, {}, bearer_of_new("reseller"));
  EXPECT_EQ(nobody.status, 404);
  EXPECT_EQ(text(json_of(nobody)["error"]), "customer profile not found");

  // An id that is no number is a malformed request, not a missing database.
  auto bad = as(o.auth, "POST", "/databases/x/phpmyadmin-token");
  EXPECT_EQ(bad.status, 400);

  // The administrator, on both routes and whatever the package says.
  token_of(admin("POST", path), "/api/v1/databases/phpmyadmin-redirect");
  token_of(as(auth_, "POST", path), "/api/v1/databases/phpmyadmin-redirect");
  // The administrator's two tokens were issued but not opened, and issuing alone asks nothing of
  // the agent.
  EXPECT_TRUE(calls("POST", "/api/v1/databases/phpmyadmin").empty());
}

TEST_F(SignOnTest, PhpMyAdminURLFollowsTheSubscriptionsServer) {
  struct Case {
    std::string panel_url, path, want;
  };
  const std::vector<Case> cases = {
      {"https://tools.example//", "", "https://tools.example/phpmyadmin"},
      {"https://tools.example/", "/pma", "https://tools.example/pma"},
      {"", "/db-tool///", "/db-tool"},
  };
  auto o = owner(7);
  auto d = stored(o, "c7_shop");
  for (const auto& tc : cases) {
    ASSERT_TRUE(pool().exec("UPDATE servers SET panel_url = $1, phpmyadmin_path = $2 WHERE id = $3",
                            {tc.panel_url, tc.path, web_.id}));
    // The server's row counts for the URL only through this link from the subscription. Without it
    // the configured location would be used, as in the first test.
    ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2",
                            {web_.id, o.sub.id}));
    // A new token is needed for each case because opening it uses it up.
    const std::string token =
        token_of(admin("POST", "/databases/" + std::to_string(d.id) + "/phpmyadmin-token"),
                 "/api/v1/databases/phpmyadmin-redirect");
    auto r = open("/databases/phpmyadmin-redirect?token=" + token);
    EXPECT_EQ(r.header("Location"), tc.want + "/signon.php?token=" + token) << tc.panel_url;
  }
  // A server without either: the configured location, as for a
  // subscription without a server (above).
  ASSERT_TRUE(pool().exec("UPDATE servers SET panel_url = '', phpmyadmin_path = '' WHERE id = $1",
                          {web_.id}));
  const std::string token =
      token_of(admin("POST", "/databases/" + std::to_string(d.id) + "/phpmyadmin-token"),
               "/api/v1/databases/phpmyadmin-redirect");
  EXPECT_EQ(open("/databases/phpmyadmin-redirect?token=" + token).header("Location"),
            "/pma-configured/signon.php?token=" + token);
}

TEST_F(SignOnTest, PhpMyAdminLoginIsMadeOnTheDatabasesServer) {
  // A database without a server of its own goes to its subscription's first
  // site's server.
  auto o = owner(7);
  auto d = stored(o, "c7_shop");
  const std::string path = "/databases/" + std::to_string(d.id) + "/phpmyadmin-token";
  auto r = open("/databases/phpmyadmin-redirect?token=" +
                token_of(admin("POST", path), "/api/v1/databases/phpmyadmin-redirect"));
  EXPECT_EQ(r.status, 302) << r.body;
  // The call arrived at agent_, the agent of web_, although neither the database nor the
  // subscription names a server.
  EXPECT_EQ(calls("POST", "/api/v1/databases/phpmyadmin-sso-user").size(), 1u);

  // That site's server is 0: the first active server, not the second site's
  // (whose server is inactive now and could not be reached).
  StandInAgent other;
  // Its id is higher than that of web_, as checked below, so it can become the first active server
  // only once web_ is inactive.
  auto low = agent_server(other, "other", "web");
  other.on("POST", "/api/v1/databases/phpmyadmin-sso-user",
           {.body = R"({"data":{"username":"pma_00000000000000ff","password":"x"}})"});
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = 0 WHERE subscription_id = $1", {o.sub.id}));
  // This site is a decoy. A lookup that skipped the first site for its server 0 and went on to the
  // next would end at web_.
  h_.site(o.sub, web_.id, "second.example", "web_7_efgh");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  r = open("/databases/phpmyadmin-redirect?token=" +
           token_of(admin("POST", path), "/api/v1/databases/phpmyadmin-redirect"));
  EXPECT_EQ(r.status, 302) << r.body;
  // The count is still the one from the first opening, so the second login was not made on web_.
  EXPECT_EQ(calls("POST", "/api/v1/databases/phpmyadmin-sso-user").size(), 1u);
  auto seen = ApiTest::calls(other);
  // Both steps have to go to the same server, the login first, because its name and password are
  // what the sign-on data consists of.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/api/v1/databases/phpmyadmin-signon-token");
  EXPECT_GT(low.id, web_.id);

  // No active server at all: no token.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  // Here the server is missing already when the token is requested, so the refusal comes at issue
  // and the browser is never sent on.
  EXPECT_EQ(head(admin("POST", path)),
            "500 server not found | Server für diese Datenbank konnte nicht ermittelt werden");
}

TEST_F(SignOnTest, PhpMyAdminRedirectFailuresUseTheTokenUp) {
  auto o = owner(7);
  auto d = stored(o, "c7_shop");
  const std::string path = "/databases/" + std::to_string(d.id) + "/phpmyadmin-token";
  struct Case {
    std::string route;
    AgentReply reply;
    std::string text;
  };
  // Each case breaks one of the two agent steps. The second replies with success but names a login
  // outside the pma_ shape, which must count as a failure because the clean-up route would refuse
  // that name later.
  const std::vector<Case> cases = {
      {"/api/v1/databases/phpmyadmin-sso-user", {.status = 500, .body = R"({"error":"boom"})"},
       "Temporärer Login-Benutzer konnte nicht erstellt werden"},
      // A login name that the clean-up could never take.
      {"/api/v1/databases/phpmyadmin-sso-user",
       {.body = R"({"data":{"username":"root","password":"x"}})"},
       "Temporärer Login-Benutzer konnte nicht erstellt werden"},
      {"/api/v1/databases/phpmyadmin-signon-token", {.status = 500, .body = R"({"error":"disk"})"},
       "Signon-Token konnte nicht erstellt werden"},
  };
  for (const auto& tc : cases) {
    // Only this one reply is replaced. In the last case the login is therefore still made, and the
    // failure is that of the second step.
    agent_.on("POST", tc.route, tc.reply);
    const std::string token = token_of(admin("POST", path), "/api/v1/databases/phpmyadmin-redirect");
    auto r = open("/databases/phpmyadmin-redirect?token=" + token);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, tc.text);
    // The token is consumed before the agent is asked, so a failed opening can't be repeated with
    // it. The user has to request a new one.
    EXPECT_EQ(open("/databases/phpmyadmin-redirect?token=" + token).status, 410);
    // Without this the failing login reply of the first two cases would still be in place for the
    // third, which would then stop one step too early and show the wrong text.
    good_temp_user();
  }
}

TEST_F(SignOnTest, CleanupDeletesOnlyWhatThisPanelMade) {
  struct Bad {
    std::string query, error;
  };
  // Every query has one thing wrong. The first four have a valid server_id and a bad name, the
  // last three a valid name and a missing, non-numeric or zero server_id.
  const std::vector<Bad> bad = {
      {"username=pma_0123456789ABCDEF&server_id=1", "invalid username"},
      {"username=pma_0123456789abcde&server_id=1", "invalid username"},
      {"username=pma_0123456789abcdef0&server_id=1", "invalid username"},
      {"username=root&server_id=1", "invalid username"},
      {"username=pma_0123456789abcdef", "invalid server_id"},
      {"username=pma_0123456789abcdef&server_id=x1", "invalid server_id"},
      {"username=pma_0123456789abcdef&server_id=0", "invalid server_id"},
  };
  for (const auto& b : bad) {
    auto r = open("/databases/phpmyadmin-sso-cleanup?" + b.query);
    EXPECT_EQ(r.status, 400) << b.query;
    EXPECT_EQ(text(json_of(r)["error"]), b.error) << b.query;
  }
  // The same answer is expected whether a login was deleted, was never recorded or could not be
  // deleted. What really happened shows only in the agent's calls and the log.
  const std::string ok = R"({"data":null,"error":null,"message":"OK"})";
  const std::string sid = std::to_string(web_.id);
  // Never made here: nothing is asked of any agent.
  auto r = open("/databases/phpmyadmin-sso-cleanup?username=" + std::string(kTempUser) +
                "&server_id=" + sid);
  EXPECT_EQ(r.body, ok);
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases/").empty());

  auto o = owner(7);
  auto d = stored(o, "c7_shop");
  const std::string token = token_of(
      admin("POST", "/databases/" + std::to_string(d.id) + "/phpmyadmin-token"),
      "/api/v1/databases/phpmyadmin-redirect");
  // Opening the token is what records the temporary login together with its server. The clean-up
  // acts on that record and not on the name in the query alone.
  ASSERT_EQ(open("/databases/phpmyadmin-redirect?token=" + token).status, 302);

  // Recorded for another server: nothing either.
  r = open("/databases/phpmyadmin-sso-cleanup?username=" + std::string(kTempUser) + "&server_id=" +
           std::to_string(web_.id + 1));
  EXPECT_EQ(r.body, ok);
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases/").empty());

  // A failed delete keeps the record; the repeat deletes. The id's
  // leading number counts.
  const std::string del = "/api/v1/databases/phpmyadmin-sso-user/" + std::string(kTempUser);
  // The first delete is answered with a failure and the second with the default success, which
  // lets the repeat show that the record was kept.
  agent_.on_sequence("DELETE", del, {{.status = 500, .body = R"({"error":"busy"})"}, {}});
  const std::string cleanup =
      "/databases/phpmyadmin-sso-cleanup?username=" + std::string(kTempUser) + "&server_id=" + sid;
  EXPECT_EQ(open(cleanup).body, ok);
  // With a server id of 1 this sends "1abc", which is read as 1. In contrast, "x1" was refused
  // above because it doesn't start with a number.
  EXPECT_EQ(open(cleanup + "abc").body, ok);
  EXPECT_EQ(calls("DELETE", del).size(), 2u);
  // One message for two delete calls: the failed attempt must not be logged as a deletion.
  EXPECT_EQ(logs_.with_msg("phpmyadmin sso cleanup: temp user deleted").size(), 1u);
  // Gone from the record: a third call asks no agent.
  EXPECT_EQ(open(cleanup).body, ok);
  EXPECT_EQ(calls("DELETE", del).size(), 2u);
}

// --- Adminer ----------------------------------------------------------------------

TEST_F(SignOnTest, AdminerPageCarriesTheStoredPasswordInsideItsLiteral) {
  // There is no permission of its own for Adminer: the phpMyAdmin flag of the package opens this
  // route as well.
  auto o = owner(7, true, {.perm_access_php_my_admin = true});
  auto d = stored(o, "c7_pg", "postgres", sealed(kHostilePassword));
  const std::string path = "/databases/" + std::to_string(d.id) + "/adminer-token";
  const std::string token = token_of(as(o.auth, "POST", path), "/api/v1/databases/adminer-redirect");
  // The server's agent is on the panel host: no remote access is asked for.
  EXPECT_TRUE(calls("POST", "/api/v1/system/postgres-remote-access").empty());

  auto r = open("/databases/adminer-redirect?token=" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The password has gone the whole way here: sealed in the row, opened by the handler, escaped
  // into the page and parsed back as the script would. Any difference means that the login would
  // fail or the page would break.
  EXPECT_EQ(script_password(r.body), kHostilePassword);
  // The values are searched with their quotes, so each has to be a complete string literal and not
  // a part of a longer one. The host is that of the server's agent URL.
  EXPECT_NE(r.body.find(R"("/dbadmin")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("127.0.0.1")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("c7_pg")"), std::string::npos);

  auto again = open("/databases/adminer-redirect?token=" + token);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, "Token ungültig oder abgelaufen. Bitte erneut versuchen.");
  EXPECT_EQ(again.header("Cache-Control"), "no-store");
  // Not a phpMyAdmin or webmail token, and still good for Adminer after that.
  const std::string other = token_of(as(o.auth, "POST", path), "/api/v1/databases/adminer-redirect");
  EXPECT_EQ(open("/databases/phpmyadmin-redirect?token=" + other).status, 410);
  EXPECT_EQ(open("/email/webmail-redirect?token=" + other).status, 410);

  // The password is read when the token is opened.
  ASSERT_TRUE(pool().exec("UPDATE databases SET db_password_enc = $1 WHERE id = $2",
                          {sealed("renewed"), d.id}));
  r = open("/databases/adminer-redirect?token=" + other);
  EXPECT_EQ(script_password(r.body), "renewed");
  // A password that does not open.
  ASSERT_TRUE(pool().exec("UPDATE databases SET db_password_enc = 'garbage' WHERE id = $1", {d.id}));
  r = open("/databases/adminer-redirect?token=" +
           token_of(as(o.auth, "POST", path), "/api/v1/databases/adminer-redirect"));
  // At issue it is enough that some password is stored, so the token was still given out. That it
  // can't be decrypted shows only when the page is built.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Passwort konnte nicht entschlüsselt werden");
  EXPECT_EQ(open("/databases/adminer-redirect").body, "missing token");
}

TEST_F(SignOnTest, AdminerOnlyForTheCallersPostgresDatabaseWithAPassword) {
  auto o = owner(7, true, {.perm_access_php_my_admin = true});
  auto other = owner(8, true, {.perm_access_php_my_admin = true});
  auto pg = stored(o, "c7_pg", "postgres", sealed("pw"));
  // A postgres database without a password, so that it passes the engine check and is stopped by
  // the password check.
  auto bare = stored(o, "c7_bare", "postgres");
  auto my = stored(o, "c7_my", "mysql");  // no password either: the engine comes first
  auto id = [](const models::Database& d) {
    return "/databases/" + std::to_string(d.id) + "/adminer-token";
  };
  struct Case {
    std::string auth, path, want;
  };
  // The checks run in this order: owner, engine, password. The foreign case uses the database that
  // would pass the other two, which leaves ownership as the one reason for its 404.
  const std::vector<Case> cases = {
      {other.auth, id(pg), "404 database not found | Datenbank nicht gefunden"},
      {o.auth, id(my),
       "400 not a postgres database | Adminer ist nur für PostgreSQL-Datenbanken verfügbar"},
      {o.auth, id(bare),
       "422 no password stored | Kein Passwort gespeichert — bitte das DB-Passwort einmal über "
       "das Panel zurücksetzen"},
  };
  for (const auto& tc : cases) EXPECT_EQ(head(as(tc.auth, "POST", tc.path)), tc.want) << tc.path;

  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_access_php_my_admin = false WHERE id = (SELECT "
                          "package_id FROM subscriptions WHERE id = $1)",
                          {o.sub.id}));
  EXPECT_EQ(as(o.auth, "POST", id(pg)).status, 403);
  // The administrator succeeds on the customers' route with the database whose owner was just
  // refused by the package.
  token_of(as(auth_, "POST", id(pg)), "/api/v1/databases/adminer-redirect");
}

TEST_F(SignOnTest, AdminerOnANodeOpensItsPostgresToThePanel) {
  StandInAgent node({.address = "127.0.0.2"});
  node.strict();
  auto srv = agent_server(node, "node", "web");
  auto o = owner(7);
  auto d = stored(o, "c7_pg", "postgres", sealed("pw"));
  // The database's own server_id decides here. Without it the lookup would go on to the
  // subscription's first site.
  ASSERT_TRUE(pool().exec("UPDATE databases SET server_id = $1 WHERE id = $2", {srv.id, d.id}));
  const std::string path = "/databases/" + std::to_string(d.id) + "/adminer-token";

  // No address of the panel's own server is known: the node is not asked
  // (an empty address could read as anyone), the sign-on goes on.
  auto r = open("/databases/adminer-redirect?token=" +
                token_of(admin("POST", path), "/api/v1/databases/adminer-redirect"));
  // The page names the host of the node's agent URL as the database server, since postgres runs
  // there and not on the panel.
  EXPECT_NE(r.body.find(R"("127.0.0.2")"), std::string::npos) << r.body;
  EXPECT_TRUE(ApiTest::calls(node).empty());
  node.strict(false);
  auto warned = logs_.with_msg("adminer: panel address unknown");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["server_id"].as_int64(), static_cast<int64_t>(srv.id));

  // The panel's server (its agent on 127.0.0.1) holds 192.0.2.10 in the
  // pool; an inactive address and the node's own are not the panel's.
  for (auto [server, ip, active] : {std::tuple{web_.id, "192.0.2.9", false},
                                    {srv.id, "198.51.100.7", true},
                                    {web_.id, "192.0.2.10", true}})
    ASSERT_TRUE(pool().exec("INSERT INTO ip_addresses (server_id, address, type, active, created_at, "
                            "updated_at) VALUES ($1, $2, 'shared', $3, now(), now())",
                            {server, std::string(ip), active}));
  r = open("/databases/adminer-redirect?token=" +
           token_of(admin("POST", path), "/api/v1/databases/adminer-redirect"));
  EXPECT_NE(r.body.find(R"("127.0.0.2")"), std::string::npos) << r.body;
  auto seen = ApiTest::calls(node);
  // One call for issuing and opening together, so the access is not requested a second time when
  // the page is opened.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/v1/system/postgres-remote-access");
  EXPECT_EQ(body_of(seen[0]), (boost::json::object{{"panel_ip", "192.0.2.10"}}));
  // The single warning is the one from the first sign-on. Now that the address is known, no second
  // one is added.
  EXPECT_EQ(logs_.with_msg("adminer: panel address unknown").size(), 1u);

  // A node that refuses still gets its sign-on.
  node.on("POST", "/api/v1/system/postgres-remote-access", {.status = 500, .body = "{}"});
  // The token is issued but not opened: remote access is requested at issue, so the warning is
  // there already. A refusal is logged and doesn't stop the sign-on.
  token_of(admin("POST", path), "/api/v1/databases/adminer-redirect");
  EXPECT_EQ(logs_.with_msg("adminer: could not ensure remote PG access on node").size(), 1u);
}

TEST(AgentURLHostTest, HostOfAnAgentURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://node.example:8443/api", "node.example"},
      {"  node.example:8443  ", "node.example"},
      {"http://[2001:db8::1]:8443", "2001:db8::1"},
      {"https://[::1]", "::1"},
      {"https://localhost:8443", "localhost"},
      {"", ""},
      {"   ", ""},
      {"https://[::1", ""},
      {"https://node.example:port", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(handlers::agentURLHost(url), host) << url;
}

// --- webmail ----------------------------------------------------------------------

TEST_F(SignOnTest, WebmailPageCarriesTheMailboxPasswordInsideItsLiteral) {
  // Webmail has a package flag of its own, separate from the one that phpMyAdmin and Adminer
  // share.
  auto o = owner(7, true, {.perm_access_webmail = true});
  auto m = mailbox(o, "info@c.example", sealed(kHostilePassword));
  const std::string path = "/email/mailboxes/" + std::to_string(m.id) + "/webmail-token";
  const std::string token = token_of(as(o.auth, "POST", path), "/api/v1/email/webmail-redirect");

  auto r = open("/email/webmail-redirect?token=" + token);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(script_password(r.body), kHostilePassword);
  // The login name is the full mail address, again searched as a complete literal.
  EXPECT_NE(r.body.find(R"("info@c.example")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("/webmail")"), std::string::npos);  // a subscription without server

  auto again = open("/email/webmail-redirect?token=" + token);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.header("Cache-Control"), "no-store");
  EXPECT_EQ(open("/email/webmail-redirect").body, "missing token");

  // A webmail token is nothing to Adminer; the mailbox gone at opening.
  const std::string other = token_of(as(o.auth, "POST", path), "/api/v1/email/webmail-redirect");
  EXPECT_EQ(open("/databases/adminer-redirect?token=" + other).status, 410);
  ASSERT_TRUE(pool().exec("DELETE FROM mailboxes WHERE id = $1", {m.id}));
  r = open("/email/webmail-redirect?token=" + other);
  // The token itself was valid. The mailbox is read again at opening, so a row deleted in between
  // ends as a 500 and not as the 410 of a bad token.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Postfach nicht gefunden");
}

TEST_F(SignOnTest, WebmailTokenOnlyForTheCallersMailboxUnderThePackage) {
  auto o = owner(7, true, {.perm_access_webmail = true});
  // This customer may use webmail too, so its 404 for the other's mailbox is a matter of
  // ownership. An id that doesn't exist gets the same answer.
  auto other = owner(8, true, {.perm_access_webmail = true});
  auto m = mailbox(o, "info@c.example", sealed("pw"));
  auto bare = mailbox(o, "bare@c.example", "");
  auto id = [](const models::Mailbox& x) {
    return "/email/mailboxes/" + std::to_string(x.id) + "/webmail-token";
  };
  struct Case {
    std::string auth, path, want;
  };
  const std::vector<Case> cases = {
      {other.auth, id(m), "404 mailbox not found | Postfach nicht gefunden"},
      {other.auth, "/email/mailboxes/999/webmail-token",
       "404 mailbox not found | Postfach nicht gefunden"},
      {o.auth, id(bare),
       "422 no password stored | Kein Passwort gespeichert — bitte Passwort einmal über das Panel "
       "setzen"},
  };
  for (const auto& tc : cases) EXPECT_EQ(head(as(tc.auth, "POST", tc.path)), tc.want) << tc.path;
  auto nobody = call("POST", "/api/v1" + id(m), {}, bearer_of_new("reseller"));
  // The error here is "customer not found", whereas the phpMyAdmin route says "customer profile
  // not found". Code that compares these texts has to know both.
  EXPECT_EQ(head(nobody), "404 customer not found | Kein Kundenprofil gefunden");

  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_access_webmail = false WHERE id = (SELECT "
                          "package_id FROM subscriptions WHERE id = $1)",
                          {o.sub.id}));
  // The mailbox that is refused here has a password and belongs to the caller, so the package is
  // the one reason left.
  EXPECT_EQ(as(o.auth, "POST", id(m)).status, 403);
  // The administrator on both routes.
  token_of(admin("POST", id(m)), "/api/v1/email/webmail-redirect");
  token_of(as(auth_, "POST", id(m)), "/api/v1/email/webmail-redirect");
}

TEST_F(SignOnTest, WebmailURLFollowsTheSubscriptionsServer) {
  struct Case {
    std::string panel_url, path, want;
  };
  // The path /roundcube is not taken over: it gives /webmail, with a panel URL in front or
  // without. Another path such as "/rc/" is kept, less its slash at the end.
  const std::vector<Case> cases = {
      {"", "/roundcube", "/webmail"},
      {"", "", "/webmail"},
      {"", "/rc/", "/rc"},
      {"https://mail.example//", "", "https://mail.example/webmail"},
      {"https://mail.example/", "/roundcube", "https://mail.example/webmail"},
  };
  auto o = owner(7);
  auto m = mailbox(o, "info@c.example", sealed("pw"));
  // Linking the subscription once is enough, as the cases change only the server's row.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2",
                          {web_.id, o.sub.id}));
  for (const auto& tc : cases) {
    ASSERT_TRUE(pool().exec("UPDATE servers SET panel_url = $1, roundcube_path = $2 WHERE id = $3",
                            {tc.panel_url, tc.path, web_.id}));
    const std::string token = token_of(
        admin("POST", "/email/mailboxes/" + std::to_string(m.id) + "/webmail-token"),
        "/api/v1/email/webmail-redirect");
    auto r = open("/email/webmail-redirect?token=" + token);
    EXPECT_NE(r.body.find("\"" + tc.want + "\""), std::string::npos) << tc.panel_url << tc.path;
  }
}

// --- the token stores -------------------------------------------------------------

TEST(SSOTokenStoreTest, SingleUseUntilAndAtExpiry) {
  SSOTokenStore<handlers::ssoEntry> store;
  // The store is given the time in each call, so a made-up clock value can test expiry to the
  // nanosecond without waiting.
  const auto t0 = std::chrono::steady_clock::time_point(1000h);
  auto a = store.issue({.dbID = 1}, t0 + 60s);
  auto b = store.issue({.dbID = 2}, t0 + 60s);
  auto c = store.issue({.dbID = 3}, t0 + 60s);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);

  auto got = store.consume(*a, t0 + 60s);  // exactly at expiry: still valid
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dbID, 1u);
  // The time lies well before expiry, so the refusal can only come from the token having been
  // used.
  EXPECT_FALSE(store.consume(*a, t0 + 1s));  // used up
  EXPECT_FALSE(store.consume(*b, t0 + 60s + 1ns));  // expired, and removed
  // Of the three tokens the first was used and the second was removed by the refused attempt after
  // its expiry. The third is what remains.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_FALSE(store.consume("unknown", t0));
  // An unknown token is refused without touching the entries that are there.
  EXPECT_EQ(store.size(), 1u);
}

TEST_F(SignOnTest, SweepersDropOnlyExpiredTokensOfTheirStore) {
  // The handler is made directly and not taken from the API, so its three stores start empty and
  // the counts below are exact. It is a shared_ptr because the sweepers hold it weakly.
  auto handler = std::make_shared<PhpMyAdminHandler>(*services_, test_secret_key(), "/pma");
  worker::Lifecycle life;
  auto sweepers = handler->StartSweepers(life);
  // Unlike the store test this one uses the real clock, since run_once is given no time. One
  // second in the past is expired already, and sixty ahead leaves ample room for the run.
  const auto now = std::chrono::steady_clock::now();
  ASSERT_TRUE(handler->issueToken({.dbID = 1}, now - 1s));
  ASSERT_TRUE(handler->issueToken({.dbID = 2}, now + 60s));
  ASSERT_TRUE(handler->issueAdminerToken({.dbID = 1}, now - 1s));
  ASSERT_TRUE(handler->issueAdminerToken({.dbID = 2}, now + 60s));
  ASSERT_TRUE(handler->issueWebmailToken({.mailboxID = 1}, now - 1s));
  ASSERT_TRUE(handler->issueWebmailToken({.mailboxID = 2}, now + 60s));

  sweepers.phpmyadmin->run_once(CallContext::background());
  // One of two tokens is left here while the other stores still hold both, expired ones included:
  // a sweeper clears its own store only.
  EXPECT_EQ(handler->pendingTokens(), 1u);
  EXPECT_EQ(handler->pendingAdminerTokens(), 2u);
  EXPECT_EQ(handler->pendingWebmailTokens(), 2u);
  sweepers.adminer->run_once(CallContext::background());
  sweepers.webmail->run_once(CallContext::background());
  EXPECT_EQ(handler->pendingAdminerTokens(), 1u);
  EXPECT_EQ(handler->pendingWebmailTokens(), 1u);

  // Held weakly: a sweeper outliving the handler does nothing.
  handler.reset();
  // The test held the handler by that one pointer, so the sweeper has to notice that it is gone
  // and must not reach into the stores.
  sweepers.webmail->run_once(CallContext::background());
  (void)life.stop(5s);
}

}  // namespace
}  // namespace zorvik::testing
