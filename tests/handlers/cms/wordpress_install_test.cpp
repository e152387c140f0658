// Installing and removing WordPress through the assembled API against a
// stand-in agent: the registry row, the automatic database and its name,
// the agent's requests, the refusals (none of which reaches the agent or
// writes a row), and what removal keeps and drops.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/cms/wordpress_handler.h"
#include "http/context.h"
#include "http/message.h"
#include "services/services.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::WordPressInstallation;

// The characters a generated admin password may use. The test checks membership and length, as the
// password itself differs from run to run.
constexpr std::string_view kPasswordSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";

TEST_F(WordPressTest, CustomerInstallMakesTheDatabaseTheRowAndTheInstall) {
  auto o = owner(5, 12);
  // Only the install route gets a reply of its own, because the version in it must show up in the
  // answer. The database request succeeds on the agent's default reply.
  agent_.on("POST", "/api/v1/wordpress", {.body = R"({"data":{"wp_version":"6.4.2"}})"});
  auto r = as(o.auth, "POST", "/wordpress",
              R"({"site_id":12,"wp_path":"/blog","auto_create_db":true,"locale":"de_DE"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "WordPress erfolgreich installiert");
  EXPECT_TRUE(body["error"].is_null());
  auto& d = body["data"].as_object();
  EXPECT_EQ(text(d["status"]), "active");
  EXPECT_EQ(text(d["wp_version"]), "6.4.2");
  EXPECT_EQ(text(d["site_domain"]), "c5.example");
  EXPECT_EQ(text(d["customer_name"]), "");
  EXPECT_EQ(text(d["site_title"]), "WordPress");
  // The request does not ask for SSL, so the scheme is http, and the path "/blog" is appended to
  // the domain.
  EXPECT_EQ(text(d["site_url"]), "http://c5.example/blog");
  EXPECT_EQ(text(d["admin_user"]), "wpadmin");
  EXPECT_EQ(text(d["admin_email"]), "erika5@example.com");
  EXPECT_TRUE(d["staging_of_id"].is_null());
  EXPECT_FALSE(d.contains("live_details"));
  // The reply carries the password in clear text. It is kept here to be compared with the value
  // sent to the agent and with the sealed one in the row.
  const std::string password = text(d["admin_password"]);
  EXPECT_EQ(password.size(), 20u);
  EXPECT_EQ(password.find_first_not_of(kPasswordSet), std::string::npos);

  // The database first, then the install with its credentials.
  auto db_calls = calls("POST", "/api/v1/databases");
  ASSERT_EQ(db_calls.size(), 1u);
  auto db_body = body_of(db_calls[0]);
  EXPECT_EQ(db_body["db_name"], "c5_wp12");
  EXPECT_EQ(db_body["db_user"], "c5_wp12");
  auto install = calls("POST", "/api/v1/wordpress");
  ASSERT_EQ(install.size(), 1u);
  // Comparing the whole object makes an extra or missing field fail too. The database password is
  // random, so the expected value is taken from the earlier database request, which proves that
  // both requests carry the same one.
  EXPECT_EQ(body_of(install[0]),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/blog"},
                                 {"db_name", "c5_wp12"},
                                 {"db_user", "c5_wp12"},
                                 {"db_password", db_body["db_password"]},
                                 {"site_url", "http://c5.example/blog"},
                                 {"site_title", "WordPress"},
                                 {"admin_user", "wpadmin"},
                                 {"admin_email", "erika5@example.com"},
                                 {"admin_pass", password},
                                 {"locale", "de_DE"}}));
  EXPECT_TRUE(calls("POST", "/api/v1/ssl/obtain").empty());

  // The row is active, its password sealed; the database row is the site's.
  auto w = row(d["id"].as_int64());
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.customer_id, 5u);
  EXPECT_EQ(w.subscription_id, o.sub.id);
  // Decrypting with the test key shows that the column holds the sealed form of the very password
  // the customer was shown.
  auto clear = crypto::Decrypt(test_secret_key(), w.admin_password_enc);
  ASSERT_TRUE(clear);
  EXPECT_EQ(*clear, password);
  // The query has no condition; this install made the only database row, so the first one is the
  // right one.
  auto dbrow = db::first(pool(), db::Query<models::Database>());
  ASSERT_TRUE(dbrow);
  EXPECT_EQ(dbrow->name, "c5_wp12");
  EXPECT_EQ(dbrow->customer_id, 5u);
  EXPECT_EQ(dbrow->server_id, web_.id);
  EXPECT_EQ(dbrow->engine, "mysql");
  auto db_clear = crypto::Decrypt(test_secret_key(), dbrow->db_password_enc);
  ASSERT_TRUE(db_clear);
  // The clear text is wrapped in a JSON value so that both sides of the comparison have the same
  // type.
  EXPECT_EQ(boost::json::value(*db_clear), db_body["db_password"]);
}

TEST_F(WordPressTest, AutomaticDatabaseTakesTheFirstFreeNameInAnyCase) {
  auto o = owner(5, 12);
  database(owner(9, 20), "C5_WP12");  // another customer's, other letter case: still taken
  auto r = admin("POST", "/wordpress", R"({"site_id":12,"auto_create_db":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // "c5_wp12" collides with the stored "C5_WP12", so the next candidate, with the suffix b, is
  // used. The check thus spans customers and ignores letter case.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/databases").at(0))["db_name"], "c5_wp12b");

  // Every name taken: 409 before the agent makes anything.
  auto p = owner(6, 13);
  database(p, "c6_wp13");
  // Together with the bare name above, the 25 letters b to z use up all 26 candidates.
  for (char l = 'b'; l <= 'z'; ++l) database(p, std::string("c6_wp13") + l);
  // The first install has already left calls on record, so the refusal is measured against this
  // count and not against zero.
  const size_t before = agent_.calls().size();
  r = admin("POST", "/wordpress", R"({"site_id":13,"auto_create_db":true})");
  EXPECT_EQ(head(r), "409 db_exists | Keine freien Datenbank-Namen verfügbar.");
  EXPECT_EQ(agent_.calls().size(), before);
  // The one row is from the first install. If the count itself fails, -1 is compared, so a
  // database error cannot pass for a match.
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 1);
}

TEST_F(WordPressTest, RefusedInstallsReachNoAgentAndWriteNothing) {
  auto o = owner(5, 12);
  owner(6, 13);
  // The row has the status "error" on purpose: a failed installation still occupies its path, and
  // the "/taken" case below must get a 409.
  installed(o, "/taken", "error");
  // An empty package replaces the default argument of owner(), which would have granted the
  // toolkit.
  auto no_perm = owner(7, 14, {});
  // The limit is 1 and the installation below uses it up, so the next one exceeds the quota.
  auto full = owner(8, 15, {.max_wordpress_installs = 1, .perm_word_press_toolkit = true});
  installed(full, "/one");
  Identity id(pool());
  // A user with the customer role but no customer record: the login works, yet there is no
  // customer to act for.
  auto lone = id.user({.role = "customer"});
  ASSERT_TRUE(lone);
  const std::string lone_auth = bearer_of(lone->id);

  struct Case {
    std::string auth, body, want;
  };
  // Each want is compared as a prefix of the status, error and message. An entry such as "400 "
  // therefore checks the status alone, while the longer ones pin the exact text. Most bodies ask
  // for an automatic database, so a check that came too late would show up as an agent call or a
  // database row.
  const std::vector<Case> cases = {
      {o.auth, R"({"wp_path":"/x"})", "400 "},
      {o.auth, R"({"site_id":0})", "400 "},
      {o.auth, "not json", "400 "},
      {o.auth, R"({"site_id":13,"auto_create_db":true})", "404 not found | Site nicht gefunden"},
      {o.auth, R"({"site_id":12,"wp_path":"/../other","auto_create_db":true})",
       "400 invalid wp_path | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"wp_path":"/a/..","auto_create_db":true})",
       "400 invalid wp_path | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"wp_path":"blog","auto_create_db":true})",
       "400 invalid wp_path | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"wp_path":"/a b;id","auto_create_db":true})",
       "400 invalid wp_path | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"locale":"de'DE","auto_create_db":true})",
       "400 invalid locale | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"site_title":"a\u0007b","auto_create_db":true})",
       "400 invalid site_title | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"db_name":"x;drop","db_user":"u","db_password":"p"})",
       "400 invalid db_name | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"wp_path":"/taken","auto_create_db":true})",
       "409 already installed | An diesem Pfad ist bereits eine WordPress-Installation vorhanden"},
      {o.auth, R"({"site_id":12,"db_name":"d","db_user":"u"})",
       "400 missing db credentials | Datenbankname, Benutzer und Passwort sind erforderlich (oder "
       "'Datenbank automatisch anlegen' aktivieren)"},
      {no_perm.auth, R"({"site_id":14,"auto_create_db":true})",
       "403 permission_denied | permission denied: perm_wordpress_toolkit ist in diesem Paket "
       "nicht erlaubt"},
      {full.auth, R"({"site_id":15,"auto_create_db":true})",
       "409 quota_exceeded | quota exceeded: wordpress-Limit (1) erreicht"},
      {lone_auth, R"({"site_id":12,"auto_create_db":true})",
       "403 no customer | Kein Kunden-Datensatz"},
      {"", R"({"site_id":12})", "401 "},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& tc : cases) {
    auto r = as(tc.auth, "POST", "/wordpress", tc.body);
    // The request body is printed on failure because the cases share one loop and could not be
    // told apart otherwise.
    EXPECT_TRUE(head(r).starts_with(tc.want)) << tc.body << " -> " << r.body;
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // The two rows are "/taken" and "/one" from the setup above, so the refused requests added none.
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 2);
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 0);

  // The administrator passes no gate, but the site's limit still holds.
  agent_.on("POST", "/api/v1/wordpress", {.body = R"({"data":{"wp_version":"6.4.2"}})"});
  // Site 15 belongs to the customer whose limit of 1 is used up, so even the administrator gets a
  // 409. Site 14's package lacks the toolkit permission, which stops its customer but not the
  // administrator.
  auto r = admin("POST", "/wordpress", R"({"site_id":15,"auto_create_db":true})");
  EXPECT_EQ(r.status, 409) << r.body;
  r = admin("POST", "/wordpress", R"({"site_id":14,"auto_create_db":true})");
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(WordPressTest, FailedInstallLeavesAnErrorRowAndTheDatabase) {
  auto o = owner(5, 12);
  // Only the install request fails. The database is made before it and succeeds, which is why its
  // row is still there afterwards.
  agent_.on("POST", "/api/v1/wordpress", {.status = 500, .body = R"({"error":"disk full"})"});
  auto r = as(o.auth, "POST", "/wordpress", R"({"site_id":12,"auto_create_db":true})");
  auto body = json_of(r);
  // The agent's 500 becomes a 502 for the caller, with the agent's status kept in the error text.
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(body["message"]), "WordPress-Installation fehlgeschlagen");
  EXPECT_NE(text(body["error"]).find("returned HTTP 500"), std::string::npos);
  EXPECT_EQ(names("SELECT status FROM wordpress_installations"), std::vector<std::string>{"error"});
  EXPECT_EQ(names("SELECT name FROM databases"), std::vector<std::string>{"c5_wp12"});

  // The failed row keeps its path, and is removed like any other.
  r = as(o.auth, "POST", "/wordpress", R"({"site_id":12,"auto_create_db":true})");
  // Both requests leave out wp_path, so they aim at the same default path, which the failed row
  // holds.
  EXPECT_EQ(r.status, 409) << r.body;
  auto id = names("SELECT id FROM wordpress_installations").at(0);
  r = as(o.auth, "DELETE", "/wordpress/" + id);
  EXPECT_EQ(head(r), "200 null | WordPress entfernt") << r.body;
  // The failed row was the site's last installation, so removing it also drops the automatic
  // "c5_wp12".
  EXPECT_TRUE(names("SELECT name FROM databases").empty());
}

TEST_F(WordPressTest, CertificateAfterInstallNeverChangesTheAnswer) {
  auto o = owner(5, 12);
  // The request below names this database and gives its credentials, so no automatic one may be
  // created.
  database(o, "mine");
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500, .body = R"({"error":"rate limited"})"});
  auto r = as(o.auth, "POST", "/wordpress",
              R"({"site_id":12,"enable_ssl":true,"db_name":"mine","db_user":"mine","db_password":"pw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The URL is https because SSL was requested, even though obtaining the certificate fails.
  // WordPress is already installed by then, so the failure shows up as one log entry and not in
  // the reply.
  EXPECT_EQ(text(json_of(r)["data"].as_object()["site_url"]), "https://c5.example");
  auto ssl = calls("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(ssl.size(), 1u);
  // The certificate request carries the customer's address, taken from the customer record as the
  // request body gives none.
  EXPECT_EQ(body_of(ssl[0]),
            (boost::json::object{{"domain", "c5.example"}, {"email", "erika5@example.com"}}));
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress").at(0))["db_name"], "mine");
  EXPECT_TRUE(calls("POST", "/api/v1/databases").empty());
  EXPECT_EQ(logs_.with_msg("wordpress: SSL certificate could not be obtained after install").size(),
            1u);
}

// A password that cannot be sealed would be lost with the reply: nothing is
// installed and no row is written.
TEST_F(WordPressTest, UnsealablePasswordStopsBeforeTheRowAndTheInstall) {
  auto o = owner(5, 12);
  const crypto::Key bad_key(5, 0x42);  // no AES key size
  // The handler is built directly because the key is a constructor argument. The request then goes
  // to handleCreate without the API's routing and login.
  handlers::WordPressHandler wp(*services_, bad_key);
  http::Request req;
  req.method = "POST";
  req.target = "/api/v1/admin/wordpress";
  req.body = R"({"site_id":12,"auto_create_db":true})";
  http::Response res;
  http::Context c(req, res);
  // Site 12 belongs to customer 5 and is still accepted with 0 as the second argument, as the
  // database made for it below shows.
  wp.handleCreate(c, 0);
  EXPECT_EQ(res.status, 500);
  auto body = boost::json::parse(res.body).as_object();
  EXPECT_EQ(body["message"], "Datenbankfehler");
  EXPECT_NE(text(body["error"]), "");
  // No data object may be returned, since it would show a password for an installation that does
  // not exist.
  EXPECT_FALSE(body["data"].is_object());
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 0);
  EXPECT_TRUE(calls("POST", "/api/v1/wordpress").empty());
  // The automatic database made before stays, as for a failed insert.
  EXPECT_EQ(names("SELECT name FROM databases"), std::vector<std::string>{"c5_wp12"});
}

TEST_F(WordPressTest, DeleteDropsOnlyTheSitesAutomaticDatabasesWithItsLastInstall) {
  auto o = owner(5, 1);
  auto other = owner(6, 2);
  // A second site of the same customer, renumbered to 12 so that its automatic name "c5_wp12"
  // begins with site 1's "c5_wp1". Matching by prefix alone would drop the wrong database.
  auto twelve = h_.site(o.sub, web_.id, "twelve.example", "web_5_twelve");
  ASSERT_TRUE(pool().exec("UPDATE sites SET id = 12 WHERE id = $1", {twelve.id}));
  // Two installations share site 1, so the first delete must keep the databases and only the
  // second may drop them.
  auto first = installed(o, "/");
  auto second = installed(o, "/shop");
  database(o, "c5_wp1");
  database(o, "c5_wp1b");
  database(o, "c5_wp12");
  database(other, "c5_wp1c");  // another customer's row with the name: not this site's
  // Same customer, but the name does not have the automatic form, so it has to survive.
  database(o, "c5_other");

  auto r = as(o.auth, "DELETE", "/wordpress/" + std::to_string(first.id));
  EXPECT_EQ(head(r), "200 null | WordPress entfernt") << r.body;
  // The shop installation remains, so nothing is dropped yet; the log entry records that the
  // databases were kept.
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases/c5_wp1").empty());
  EXPECT_EQ(logs_.with_msg("wordpress delete: keeping databases").size(), 1u);

  r = as(o.auth, "DELETE", "/wordpress/" + std::to_string(second.id));
  EXPECT_EQ(head(r), "200 null | WordPress entfernt") << r.body;
  // Of the five databases only "c5_wp1" and "c5_wp1b" are gone: they have site 1's automatic name,
  // with or without a letter, and belong to customer 5.
  EXPECT_EQ(names("SELECT name FROM databases ORDER BY name"),
            (std::vector<std::string>{"c5_other", "c5_wp12", "c5_wp1c"}));
  auto drops = calls("DELETE", "/api/v1/databases/c5_wp1");
  ASSERT_EQ(drops.size(), 1u);
  // The drop request names the database in its path and the database user in its body, so the
  // agent can remove both.
  EXPECT_EQ(body_of(drops[0]), (boost::json::object{{"db_user", "c5_wp1"}}));
  EXPECT_EQ(calls("DELETE", "/api/v1/databases/c5_wp1b").size(), 1u);
  auto uninstalls = calls("DELETE", "/api/v1/wordpress");
  ASSERT_EQ(uninstalls.size(), 2u);
  // Calls are kept in order, so index 1 is the second delete. The document root stays that of the
  // site, and the subdirectory travels separately in wp_path.
  EXPECT_EQ(body_of(uninstalls[1]),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/shop"}}));
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 0);
}

TEST_F(WordPressTest, DeleteWorksInTheStagingDirectoryAndOnlyOnOwnRows) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  auto live = installed(o, "/");
  auto copy = installed(o, "/staging1");
  // Turns the second row into a staging copy of the first, with a directory beside public_html and
  // not below it.
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, "
      "staging_path = '/var/www/customers/web_5_abcd/staging1' WHERE id = $2",
      {live.id, copy.id}));
  auto foreign = installed(other, "/");

  // Another customer's installation answers like a missing one.
  for (uint64_t id : {foreign.id, uint64_t{999}}) {
    auto r = as(o.auth, "DELETE", "/wordpress/" + std::to_string(id));
    EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden");
  }
  // The ownership check comes before any request to the agent, so a refused delete leaves the
  // other customer's files alone.
  EXPECT_TRUE(agent_.calls().empty());

  auto r = as(o.auth, "DELETE", "/wordpress/" + std::to_string(copy.id));
  EXPECT_EQ(r.status, 200) << r.body;
  auto uninstall = calls("DELETE", "/api/v1/wordpress");
  ASSERT_EQ(uninstall.size(), 1u);
  // The uninstall is aimed at the row's staging_path. With the site's own root it would work
  // inside the live public_html directory.
  EXPECT_EQ(body_of(uninstall[0])["document_root"], "/var/www/customers/web_5_abcd/staging1");
}

}  // namespace
}  // namespace zorvik::testing
