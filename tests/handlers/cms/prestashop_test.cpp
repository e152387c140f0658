// PrestaShop through the assembled API against a stand-in agent: the
// install as a job with its progress entry on a moved clock, the automatic
// database and its removal after a failed install, the package gate, the
// site scope of every role, and the shop tools' requests and answers.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/cms/prestashop_handler.h"
#include "support/manual_clock.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// Joins the API fixture of WordPressTest with a clock moved by hand. Requests go through ps(),
// which adds the route prefix. The install answers before its work is done, so a test calls
// wait_jobs() before it looks at agent calls, database rows or the final status. Agent answers are
// set with agent_.on() and stay in force until the same route is set again; recorded calls pile up
// over the whole test, which is why later steps use at(1).
class PrestaShopTest : public WordPressTest {
 protected:
  // The clock goes in before the base set-up, so that whatever is built there from clock_ already
  // runs on steady_. In the opposite order the tests that move the clock could be left with
  // services reading another one.
  void SetUp() override {
    clock_.steady = steady_.fn();
    WordPressTest::SetUp();
  }

  // A customer whose package grants the shop toolkit, unless told.
  Owner shop_owner(uint64_t id, uint64_t site_id, bool granted = true) {
    // A refused permission is written as an explicit false, not left out. The ids passed on show
    // up in the expected values: customer 5 with site 12 gives c5.example, web_5_abcd and the
    // database c5_ps12.
    models::Package pkg;
    pkg.extension_permissions.text =
        granted ? R"({"perm_prestashop_toolkit":true})" : R"({"perm_prestashop_toolkit":false})";
    return owner(id, site_id, pkg);
  }

  // The path needs its own leading slash, since it is joined directly to "/prestashop"; a query
  // string may simply follow it.
  HttpResponse ps(const std::string& auth, std::string method, std::string path,
                  std::string body = {}) {
    return as(auth, std::move(method), "/prestashop" + path, std::move(body));
  }
  // Takes the id as text so that tests can send ids that are not plain numbers. The status check
  // is an EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  std::string status_of(const std::string& auth, std::string_view site_id) {
    auto r = ps(auth, "GET", "/install-status?site_id=" + std::string(site_id));
    EXPECT_EQ(r.status, 200) << r.body;
    return text(json_of(r)["data"].as_object()["status"]);
  }
  // A failed ASSERT leaves only this helper. After a timeout the test is marked as failed, but its
  // next lines still run.
  void wait_jobs() { ASSERT_TRUE(services_->lifecycle->wait_jobs(30s)); }
  int64_t audits(std::string_view action) {
    return scalar("SELECT count(*) FROM audit_logs WHERE resource_type = 'prestashop' AND action = $1",
                  {std::string(action)});
  }

  // Stepping the clock lets the expiry be tested to the exact second without sleeping.
  ManualClock steady_;
};

// Follows a successful install from the 202 through the job's agent calls to the expiry of the
// progress entry. The shop's database is created by the job because the body sets auto_create_db
// and names no credentials.
TEST_F(PrestaShopTest, InstallRunsAsAJobAndItsProgressExpires) {
  auto o = shop_owner(5, 12);
  // Of this answer only the admin folder appears in the later status, as "done:admin123"; the
  // admin_url is not part of it.
  agent_.on("POST", "/api/v1/prestashop",
            {.body = R"({"data":{"version":"8.1.2","admin_folder":"admin123","admin_url":"x"}})"});
  auto r = ps(o.auth, "POST", "/install",
              R"({"site_id":12,"shop_name":"Laden","auto_create_db":true,"enable_ssl":true,)"
              R"("language":"de","country":"DE","version":"8.1.2","admin_first":"Erika"})");
  // 202 says only that the job was accepted. The same code is answered when the install fails
  // later on, so the outcome has to be read from the status.
  ASSERT_EQ(r.status, 202) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "PrestaShop-Installation gestartet");
  EXPECT_EQ(body["data"], (boost::json::object{{"status", "installing"}, {"site_id", 12}}));
  // The agent calls below are made by the job, so counting them before it has ended would be a
  // race.
  wait_jobs();

  auto db_calls = calls("POST", "/api/v1/databases");
  ASSERT_EQ(db_calls.size(), 1u);
  auto db_body = body_of(db_calls[0]);
  // The automatic name is built from customer and site: customer 5 and site 12 give c5_ps12. The
  // same name serves as the database user.
  EXPECT_EQ(db_body["db_name"], "c5_ps12");
  auto install = calls("POST", "/api/v1/prestashop");
  ASSERT_EQ(install.size(), 1u);
  auto sent = body_of(install[0]);
  // The request carries no admin password, so one of 20 characters is generated. It is taken from
  // the recorded call to complete the expected object and to search for it in the response and the
  // logs.
  const std::string password = text(sent["admin_password"]);
  EXPECT_EQ(password.size(), 20u);
  // Comparing whole objects also catches an extra or missing key. Values the request left out are
  // filled in: ps_path becomes "/", admin_last stays empty, and admin_email is the customer's
  // address. The database password has to be the one sent when the database was created.
  EXPECT_EQ(sent, (boost::json::object{{"linux_username", "web_5_abcd"},
                                       {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                       {"ps_path", "/"},
                                       {"domain", "c5.example"},
                                       {"use_https", true},
                                       {"db_name", "c5_ps12"},
                                       {"db_user", "c5_ps12"},
                                       {"db_password", db_body["db_password"]},
                                       {"shop_name", "Laden"},
                                       {"admin_email", "erika5@example.com"},
                                       {"admin_password", password},
                                       {"admin_first", "Erika"},
                                       {"admin_last", ""},
                                       {"language", "de"},
                                       {"country", "DE"},
                                       {"version", "8.1.2"}}));
  // The shop's password goes to the agent only.
  EXPECT_EQ(r.body.find(password), std::string::npos);
  // Runs after wait_jobs(), so lines written by the job are searched as well as those of the
  // request.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(password), std::string::npos);

  // Reconfiguring the site and obtaining the certificate follow a successful install; the test of
  // the failed install expects neither of them.
  EXPECT_EQ(calls("PUT", "/api/v1/sites/web_5_abcd/reconfigure").size(), 1u);
  auto cert = calls("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(cert.size(), 1u);
  EXPECT_EQ(body_of(cert[0])["domain"], "c5.example");
  EXPECT_EQ(body_of(cert[0])["email"], "erika5@example.com");
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 1);
  EXPECT_EQ(audits("install_started"), 1);

  EXPECT_EQ(status_of(o.auth, "12"), "done:admin123");
  EXPECT_EQ(status_of(auth_, "12x"), "done:admin123");  // leading digits
  // The entry lives for 300 seconds after the run has finished: still readable at 299, gone at
  // exactly 300. From then on the site reads like one that never had a run.
  steady_.advance(299s);
  EXPECT_EQ(status_of(o.auth, "12"), "done:admin123");
  steady_.advance(1s);
  EXPECT_EQ(status_of(o.auth, "12"), "unknown");
}

// Covers two failing runs on the same site: the first with an automatic database, which has to be
// removed again, the second with a database named by the customer, which has to stay.
TEST_F(PrestaShopTest, FailedInstallRemovesOnlyTheAutomaticDatabase) {
  auto o = shop_owner(5, 12);
  agent_.on("POST", "/api/v1/prestashop", {.status = 500, .body = R"({"error":"disk full"})"});
  // Set to fail as well, though the checks below expect that the certificate is not even requested
  // after a failed install.
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500});
  ASSERT_EQ(ps(o.auth, "POST", "/install",
               R"({"site_id":12,"shop_name":"Laden","auto_create_db":true,"enable_ssl":true})")
                .status,
            202);
  wait_jobs();
  auto drops = calls("DELETE", "/api/v1/databases/c5_ps12");
  // The removal names the user in its body too, so that the database and its user go together. The
  // panel's own row has to disappear with them, hence the count of 0.
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(body_of(drops[0])["db_user"], "c5_ps12");
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 0);
  EXPECT_TRUE(calls("PUT", "/api/v1/sites/web_5_abcd/reconfigure").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/ssl/obtain").empty());
  // Only the beginning is compared: "error: " followed by the agent client's message with route
  // and HTTP status.
  const std::string st = status_of(o.auth, "12");
  EXPECT_TRUE(st.starts_with("error: agent: request POST /api/v1/prestashop returned HTTP 500"))
      << st;

  // With the body's database nothing is removed; "shop/" goes as written.
  database(o, "own_db");
  // The 500 set above still answers, so this run fails too. That is what makes the missing DELETE
  // for own_db meaningful.
  ASSERT_EQ(ps(o.auth, "POST", "/install",
               R"({"site_id":12,"shop_name":"Laden","ps_path":"shop/","db_name":"own_db",)"
               R"("db_user":"own","db_password":"pw"})")
                .status,
            202);
  wait_jobs();
  // Index 1 is the second run's call, as the first run's is still on record. Likewise the single
  // DELETE counted next is the one from the first run, and the one remaining row is own_db.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/prestashop").at(1))["ps_path"], "shop/");
  EXPECT_EQ(calls("DELETE", "/api/v1/databases/c5_ps12").size(), 1u);
  EXPECT_TRUE(calls("DELETE", "/api/v1/databases/own_db").empty());
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 1);
}

// Once the agent has installed the shop, a certificate error is logged but does not turn the
// result into an error.
TEST_F(PrestaShopTest, SuccessfulInstallIsDoneEvenWhenTheCertificateFails) {
  auto o = shop_owner(5, 12);
  database(o, "d");
  ASSERT_TRUE(pool().exec("UPDATE customers SET email = '' WHERE id = 5"));
  // An empty admin folder leaves nothing after the colon, so a reader of the status has to accept
  // a bare "done:".
  agent_.on("POST", "/api/v1/prestashop", {.body = R"({"data":{"admin_folder":""}})"});
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500});
  ASSERT_EQ(ps(o.auth, "POST", "/install",
               R"({"site_id":12,"shop_name":"L","db_name":"d","db_user":"u","db_password":"p",)"
               R"("enable_ssl":true})")
                .status,
            202);
  wait_jobs();
  EXPECT_EQ(body_of(calls("POST", "/api/v1/prestashop").at(0))["admin_email"], "admin@c5.example");
  EXPECT_EQ(status_of(o.auth, "12"), "done:");
  EXPECT_FALSE(logs_.with_msg("prestashop install: SSL cert could not be obtained").empty());
}

// Sends a table of requests that must be turned away before any effect, then checks that there was
// no agent call, no new database row, no audit entry and no progress entry.
TEST_F(PrestaShopTest, RefusedInstallsStartNothingAndWriteNothing) {
  // Customer ids above the ones the sequence hands out here.
  auto o = shop_owner(21, 12);
  auto other = shop_owner(22, 13);
  auto denied = shop_owner(23, 14, false);
  // This customer's package grants the toolkit, so the suspended subscription is the only reason
  // for its refusal.
  auto lapsed = shop_owner(24, 15);
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1",
                          {lapsed.sub.id}));
  // Uses up the names for automatic databases: c25_ps16 here and c25_ps16b to c25_ps16z in the
  // loop below, 26 in all. The install then finds none free and answers 409.
  auto full = shop_owner(25, 16);
  database(full, "c25_ps16");
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (char l = 'b'; l <= 'z'; ++l) database(full, std::string("c25_ps16") + l);
  // Another customer's database, named in the body.
  database(other, "c22_xdb");
  // Counted after the fixture rows are in place: 26 for the full customer and one for the other.
  // The refusals must leave this number unchanged.
  const int64_t dbs = db::count<models::Database>(pool()).value_or(-1);

  struct Case {
    std::string auth, body, want;
  };
  // Starts with a comma because it is appended to an unfinished object; each case adds the closing
  // brace itself.
  const std::string creds = R"(,"db_name":"d","db_user":"u","db_password":"p")";
  // No customer here owns a database "d", so a request with these credentials ends in 403 at the
  // latest. Rows that use them and expect another answer therefore also show that their check
  // comes before the database lookup. The administrator rows show that neither the package gate
  // nor the ownership of the database is relaxed for that role: both depend on the site's
  // customer, not on the caller.
  const Case cases[] = {
      {o.auth, R"({"site_id":12})", "400 Key: 'shop_name' Error:Field validation for 'shop_name' failed on the 'required' tag | Ungültige Anfrage"},
      {o.auth, R"({"shop_name":"L"})", "400 Key: 'site_id' Error:Field validation for 'site_id' failed on the 'required' tag | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"shop_name":"L","db_name":"d","db_user":"u"})",
       "400 missing_db_credentials | Datenbank-Name, Benutzer und Passwort erforderlich (oder "
       "'Datenbank automatisch anlegen' aktivieren)"},
      {o.auth, R"({"site_id":13,"shop_name":"L")" + creds + "}", "404 not_found | Site nicht gefunden"},
      {denied.auth, R"({"site_id":14,"shop_name":"L")" + creds + "}",
       "403 permission_denied | permission denied: perm_prestashop_toolkit ist in diesem Paket nicht erlaubt"},
      {auth_, R"({"site_id":14,"shop_name":"L")" + creds + "}",
       "403 permission_denied | permission denied: perm_prestashop_toolkit ist in diesem Paket nicht erlaubt"},
      {lapsed.auth, R"({"site_id":15,"shop_name":"L")" + creds + "}",
       "403 no_subscription | Keine aktive Subscription vorhanden"},
      {full.auth, R"({"site_id":16,"shop_name":"L","auto_create_db":true})",
       "409 db_exists | Keine freien Datenbank-Namen verfügbar."},
      // What the agent writes into the shop's files passes a pattern first.
      {o.auth, R"({"site_id":12,"shop_name":"L","ps_path":"../web_6_abcd")" + creds + "}",
       "400 invalid ps_path | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"shop_name":"L\u0007x")" + creds + "}",
       "400 invalid shop_name | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"shop_name":"L","language":"de';")" + creds + "}",
       "400 invalid language | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"shop_name":"L","version":"8.1/../x")" + creds + "}",
       "400 invalid version | Ungültige Anfrage"},
      {o.auth, R"({"site_id":12,"shop_name":"L","db_name":"d;drop","db_user":"u","db_password":"p"})",
       "400 invalid db_name | Ungültige Anfrage"},
      // Only the site customer's own databases are given to the shop.
      {o.auth,
       R"({"site_id":12,"shop_name":"L","db_name":"c22_xdb","db_user":"c22_xdb","db_password":"g"})",
       "403 database not found | Datenbank nicht gefunden"},
      {o.auth,
       R"({"site_id":12,"shop_name":"L","db_name":"C22_XDB","db_user":"c22_xdb","db_password":"g"})",
       "403 database not found | Datenbank nicht gefunden"},
      {o.auth, R"({"site_id":12,"shop_name":"L")" + creds + "}",
       "403 database not found | Datenbank nicht gefunden"},
      {auth_, R"({"site_id":12,"shop_name":"L","db_name":"c22_xdb","db_user":"u","db_password":"g"})",
       "403 database not found | Datenbank nicht gefunden"},
  };
  // head() puts status, error and message into one line, so a single comparison covers all three.
  for (const auto& k : cases) {
    auto r = ps(k.auth, "POST", "/install", k.body);
    EXPECT_EQ(head(r), k.want) << k.body;
  }
  // Without waiting, a job started by mistake might not have called the agent yet, and the check
  // below would pass too early.
  wait_jobs();
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), dbs);
  EXPECT_EQ(audits("install_started"), 0);
  // Asked as administrator, who may read every site, so "unknown" means that no entry exists and
  // not that it is hidden.
  EXPECT_EQ(status_of(auth_, "12"), "unknown");
}

// One run is made on site 13 and then read by its owner, another customer, the administrator and a
// reseller.
TEST_F(PrestaShopTest, StatusReadsOnlyTheCallersSitesAndRefusesBadIds) {
  auto o = shop_owner(5, 12);
  auto other = shop_owner(6, 13);
  database(other, "d");
  agent_.on("POST", "/api/v1/prestashop", {.body = R"({"data":{"admin_folder":"adm"}})"});
  ASSERT_EQ(ps(other.auth, "POST", "/install",
               R"({"site_id":13,"shop_name":"L","db_name":"d","db_user":"u","db_password":"p"})")
                .status,
            202);
  wait_jobs();
  EXPECT_EQ(status_of(other.auth, "13"), "done:adm");
  // A foreign site is not refused but answered with 200 and "unknown", exactly like a site without
  // a run. The caller cannot learn from it that an install took place.
  EXPECT_EQ(status_of(o.auth, "13"), "unknown");
  EXPECT_EQ(status_of(auth_, "13"), "done:adm");

  // A reseller reads its customers' sites only.
  auto reseller = h_.reseller();
  // Only customer 6 is placed under the reseller; customer 5 with site 12 stays outside.
  ASSERT_TRUE(pool().exec("UPDATE customers SET reseller_id = $1 WHERE id = 6", {reseller.id}));
  const std::string rauth = bearer_of(reseller.user_id);
  EXPECT_EQ(status_of(rauth, "13"), "done:adm");
  EXPECT_EQ(status_of(rauth, "12"), "unknown");

  // An absent and an empty site_id count as missing, while a value without leading digits or with
  // a sign is invalid. The last number has 20 digits and lies above the largest unsigned 64-bit
  // value, 18446744073709551615, so it must be refused and not wrapped into some other site's id.
  for (auto [q, want] : {std::pair{"", "400 missing site_id | site_id erforderlich"},
                         {"site_id=", "400 missing site_id | site_id erforderlich"},
                         {"site_id=-1", "400 invalid site_id | Ungültige site_id"},
                         {"site_id=abc", "400 invalid site_id | Ungültige site_id"},
                         {"site_id=99999999999999999999", "400 invalid site_id | Ungültige site_id"}})
    EXPECT_EQ(head(ps(o.auth, "GET", std::string("/install-status?") + q)), want) << q;
}

// A site that cannot be read: the install answers the route's 500 and the
// status reads like one without a run, each leaving one error line that
// names the read and the route.
TEST_F(PrestaShopTest, ASiteThatCannotBeReadIsLoggedOnce) {
  auto o = shop_owner(5, 12);
  // Renaming the table makes the read itself fail, which is different from a site that is not
  // found and would give a 404.
  ASSERT_TRUE(pool().exec("ALTER TABLE sites RENAME TO sites_away"));
  auto install =
      ps(o.auth, "POST", "/install",
         R"({"site_id":12,"shop_name":"L","db_name":"d","db_user":"u","db_password":"p"})");
  // The status is fetched while the table is away and kept for later. The table gets its name back
  // before the checks, so a failing check cannot leave it renamed.
  const std::string status = status_of(o.auth, "12");
  ASSERT_TRUE(pool().exec("ALTER TABLE sites_away RENAME TO sites"));
  EXPECT_EQ(install.status, 500);
  EXPECT_EQ(install.body, R"({"data":null,"error":"database error","message":"Datenbankfehler"})");
  EXPECT_EQ(status, "unknown");
  // One line per request, in the order they were sent: the install's POST first, then the status
  // query.
  const auto lines = logs_.with_msg("prestashop: site lookup failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("method").as_string(), "POST");
  for (const auto& line : lines) {
    EXPECT_EQ(line.at("site_id").to_number<uint64_t>(), 12u) << line;
    EXPECT_FALSE(line.at("error").as_string().empty()) << line;
  }
  // The lookup has already logged the cause, so the general line for a 500 answer must not be
  // added for the same request.
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/prestashop").empty());
}

// Uses the progress store alone, without API or jobs. The first run ends at second 0 and would
// expire at 300; the second starts at 100 and must still read "installing" at 350. It ends then,
// so its own 300 seconds count from there: readable at 649, gone at 650.
TEST(PSInstallProgressTest, ALaterRunOutlivesTheExpiryOfTheOneBefore) {
  ManualClock clock;
  handlers::PSInstallProgress p(clock.fn());
  EXPECT_EQ(p.get(4), "unknown");
  p.start(4);
  p.finish(4, "error: boom");
  clock.advance(100s);
  p.start(4);  // a second run of the same site
  clock.advance(250s);
  EXPECT_EQ(p.get(4), "installing");
  p.finish(4, "done:a");
  clock.advance(299s);
  EXPECT_EQ(p.get(4), "done:a");
  clock.advance(1s);
  EXPECT_EQ(p.get(4), "unknown");
}

// Walks through the reading tools with a single customer, replacing the agent's answer before each
// step, and checks what the handler adds to that answer or overrides in it.
TEST_F(PrestaShopTest, ScanDetailsModulesAndLoginLink) {
  auto o = shop_owner(4, 4);
  // The first shop has an empty name, the second lacks most fields and has no admin folder, so
  // both the defaults and the derived values are exercised.
  agent_.on("POST", "/api/v1/prestashop/scan",
            {.body = R"({"data":[{"path":"/p","ps_path":"/","ps_version":"8.1","shop_name":"",)"
                     R"("admin_folder":"adm","module_count":3,"status":"ok"},)"
                     R"({"ps_path":"/shop/","shop_name":"Zwei","admin_folder":""}]})"});
  auto r = ps(o.auth, "POST", "/scan", R"({"site_id":4})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = json_of(r)["data"].as_array();
  ASSERT_EQ(items.size(), 2u);
  // Fields the agent left out come back as empty strings, and the empty shop name is replaced by
  // the domain. The id is the site id times 1000 plus the position in the list: 4000 for the first
  // shop, 4001 for the second.
  EXPECT_EQ(items[0], (boost::json::object{{"path", "/p"},
                                           {"ps_path", "/"},
                                           {"ps_version", "8.1"},
                                           {"shop_name", "c4.example"},
                                           {"admin_folder", "adm"},
                                           {"db_name", ""},
                                           {"db_prefix", ""},
                                           {"theme_name", ""},
                                           {"module_count", 3},
                                           {"status", "ok"},
                                           {"id", 4000},
                                           {"site_id", 4},
                                           {"site_domain", "c4.example"},
                                           {"shop_url", "https://c4.example"},
                                           {"admin_url", "https://c4.example/adm"}}));
  EXPECT_EQ(items[1].as_object().at("id"), 4001);
  // The trailing slash of "/shop/" is dropped in the address. Without an admin folder the
  // admin_url stays empty and does not point to the shop's front page.
  EXPECT_EQ(items[1].as_object().at("shop_url"), "https://c4.example/shop");
  EXPECT_EQ(items[1].as_object().at("admin_url"), "");
  EXPECT_EQ(body_of(calls("POST", "/api/v1/prestashop/scan").at(0)),
            (boost::json::object{{"linux_username", "web_4_abcd"},
                                 {"document_root", "/var/www/customers/web_4_abcd/public_html"}}));

  // A scan without results has to give an empty list, so that clients can iterate over it without
  // a null check. The module list below behaves differently and passes the null on.
  agent_.on("POST", "/api/v1/prestashop/scan", {.body = R"({"data":null})"});
  r = ps(o.auth, "POST", "/scan", R"({"site_id":4})");
  EXPECT_EQ(json_of(r)["data"], boost::json::array{});

  // The "old" admin_url and PHP 7.4 are there to be replaced: the address is rebuilt from domain,
  // path and folder, and the PHP version comes from the site's own record.
  agent_.on("POST", "/api/v1/prestashop/details",
            {.body = R"({"data":{"version":"8.1","shop_name":"","admin_url":"old",)"
                     R"("admin_folder":"adm","php_version":"7.4"}})"});
  r = ps(o.auth, "POST", "/details", R"({"site_id":4,"ps_path":"/shop/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json_of(r)["data"].as_object();
  EXPECT_EQ(d["shop_url"], "https://c4.example/shop");
  EXPECT_EQ(d["admin_url"], "https://c4.example/shop/adm");
  EXPECT_EQ(text(d["php_version"]), o.site.php_version);
  EXPECT_EQ(d["shop_name"], "c4.example");
  // The normalised path is used for addresses only; the agent receives "/shop/" as it was sent.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/prestashop/details").at(0))["ps_path"], "/shop/");

  agent_.on("POST", "/api/v1/prestashop/modules/list", {.body = R"({"data":null})"});
  r = ps(o.auth, "POST", "/modules/list", R"({"site_id":4})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json_of(r)["data"].is_null());
  agent_.on("POST", "/api/v1/prestashop/modules/list",
            {.body = R"({"data":[{"name":"Bank","technical_name":"ps_wirepayment","version":"2",)"
                     R"("active":true}]})"});
  r = ps(o.auth, "POST", "/modules/list", R"({"site_id":4})");
  EXPECT_EQ(json_of(r)["data"].as_array().at(0).as_object().at("technical_name"), "ps_wirepayment");

  agent_.on("POST", "/api/v1/prestashop/autologin", {.body = R"({"data":{"admin_path":"adm?t=1"}})"});
  // The admin path is appended with its query intact. A shop path without a leading slash gets
  // one, and a missing path means the shop sits at the domain's root.
  for (auto [path, want] : {std::pair{R"(,"ps_path":"shop")", "https://c4.example/shop/adm?t=1"},
                            {"", "https://c4.example/adm?t=1"}}) {
    r = ps(o.auth, "POST", "/autologin", std::string(R"({"site_id":4)") + path + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"redirect_url", want}}));
  }
  // An agent error becomes a 502, with the agent's message carried into the text shown to the
  // user.
  agent_.on("POST", "/api/v1/prestashop/autologin", {.status = 500, .body = "nope"});
  r = ps(o.auth, "POST", "/autologin", R"({"site_id":4})");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(text(json_of(r)["message"]).starts_with(
      "Auto-Login konnte nicht erstellt werden: agent: request POST /api/v1/prestashop/autologin "
      "returned HTTP 500"))
      << r.body;
}

// Module switching runs PHP's bin/console through the site's cli route. The name becomes a command
// argument, so its characters are checked before the agent is called.
TEST_F(PrestaShopTest, ToggleRunsTheConsoleWithACheckedModuleName) {
  auto o = shop_owner(4, 4);
  agent_.on("POST", "/api/v1/sites/web_4_abcd/cli",
            {.body = R"({"data":{"stdout":"ok\n","stderr":"","exit_code":0}})"});
  // The name mixes upper and lower case, a digit, an underscore and a hyphen to show that all of
  // these are allowed.
  auto r = ps(o.auth, "POST", "/modules/toggle",
              R"({"site_id":4,"ps_path":"/shop/","module_name":"ps_wire-Pay2","enable":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Modul disablet");
  EXPECT_EQ(body["data"], (boost::json::object{
                              {"module", "ps_wire-Pay2"}, {"enabled", false}, {"stdout", "ok\n"}}));
  // The arguments go as an array, one element each, and not as one command line. The working
  // directory is the document root plus the shop path without its trailing slash, because
  // bin/console is given relative to it.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/sites/web_4_abcd/cli").at(0)),
            (boost::json::object{
                {"binary", "php"},
                {"args", boost::json::array{"bin/console", "prestashop:module", "disable",
                                            "ps_wire-Pay2"}},
                {"cwd", "/var/www/customers/web_4_abcd/public_html/shop"},
                {"timeout_seconds", 60}}));

  r = ps(o.auth, "POST", "/modules/toggle", R"({"site_id":4,"ps_path":"/","module_name":"m","enable":true})");
  EXPECT_EQ(text(json_of(r)["message"]), "Modul enablet");
  // For "/" nothing is added, so the directory is the bare document root with no slash at the end.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/sites/web_4_abcd/cli").at(1))["cwd"],
            "/var/www/customers/web_4_abcd/public_html");

  // The agent's call succeeds here but the console exits with 1, and that must count as a failure.
  // As stderr is blank the message takes its text from stdout, trimmed; the data field keeps both
  // outputs untouched.
  agent_.on("POST", "/api/v1/sites/web_4_abcd/cli",
            {.body = R"({"data":{"stdout":"  module missing \n","stderr":" ","exit_code":1}})"});
  r = ps(o.auth, "POST", "/modules/toggle", R"({"site_id":4,"module_name":"m"})");
  EXPECT_EQ(head(r), "500 cli_failed | Modul konnte nicht umgeschaltet werden: module missing");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{
                                    {"stdout", "  module missing \n"}, {"stderr", " "}, {"exit_code", 1}}));

  // The total is remembered because earlier calls stay on record; it must be the same after the
  // refusals.
  const size_t before = agent_.calls().size();
  // Spaces, semicolons and non-ASCII letters are refused in names, and ".." in the path. A wrongly
  // typed enable is an error too and is not read as true or false.
  for (auto [b, want] : {
           std::pair{R"({"site_id":4,"module_name":""})", "400 missing_module_name | Modul-Name fehlt"},
           {R"({"site_id":4,"module_name":"a b"})", "400 invalid_module_name | Ungültiger Modul-Name"},
           {R"({"site_id":4,"module_name":"a;rm"})", "400 invalid_module_name | Ungültiger Modul-Name"},
           {R"({"site_id":4,"module_name":"modül"})", "400 invalid_module_name | Ungültiger Modul-Name"},
           {R"({"site_id":4,"module_name":"m","ps_path":"../x"})", "400 invalid_ps_path | Ungültiger Shop-Pfad"},
           {R"({"site_id":4,"module_name":"m","enable":"yes"})",
            "400 json: cannot unmarshal string into field enable of type bool | Invalid request body"},
       })
    EXPECT_EQ(head(ps(o.auth, "POST", "/modules/toggle", b)), want) << b;
  EXPECT_EQ(agent_.calls().size(), before);
}

// The failed attempt comes first, so the audit count of 0 shows that the row is written after the
// agent has confirmed the removal and not before.
TEST_F(PrestaShopTest, DeleteWritesOneAuditRowOnlyOnSuccess) {
  auto o = shop_owner(4, 4);
  database(o, "c4_ps4");
  agent_.on("POST", "/api/v1/prestashop/delete", {.status = 503, .body = "down"});
  auto r = ps(o.auth, "POST", "/delete", R"({"site_id":4,"ps_path":"/shop"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Installation konnte nicht entfernt werden");
  EXPECT_EQ(audits("delete"), 0);

  // An empty set of options leaves the agent's default answer, which the handler takes as success.
  agent_.on("POST", "/api/v1/prestashop/delete", {});
  r = ps(o.auth, "POST", "/delete", R"({"site_id":4,"ps_path":"/shop"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "PrestaShop-Installation entfernt");
  // The conditions pin down the whole row: site id, domain and the removed path. The count of 1
  // also shows that the failed attempt above left no such row.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE resource_type = 'prestashop' AND "
                   "action = 'delete' AND resource_id = 4 AND resource_name = 'c4.example' AND "
                   "details = 'path=/shop'"),
            1);
  EXPECT_EQ(body_of(calls("POST", "/api/v1/prestashop/delete").at(1)),
            (boost::json::object{{"linux_username", "web_4_abcd"},
                                 {"document_root", "/var/www/customers/web_4_abcd/public_html"},
                                 {"ps_path", "/shop"}}));
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 1);  // the shop's database stays
}

// Checks the refusals on every tool first, while the agent must stay untouched, and only then the
// roles that are let through.
TEST_F(PrestaShopTest, ToolsStayInsideTheCallersSites) {
  auto o = shop_owner(4, 4);
  auto other = shop_owner(6, 13);
  Identity id(pool());
  // This user has the customer role but no customer record, which is why the tools answer
  // not_a_customer and not a missing site.
  auto lone = id.user({.role = "customer"});
  ASSERT_TRUE(lone);
  const std::string lone_auth = bearer_of(lone->id);
  const std::string tools[] = {"/details", "/modules/list", "/modules/toggle", "/autologin",
                               "/delete"};
  // A site id sent as a string and a body that is not JSON both count as a missing id. These
  // bodies carry no module name, so the toggle's answer also shows that the site id is checked
  // before the name.
  for (const auto& t : tools) {
    EXPECT_EQ(head(ps(o.auth, "POST", t, R"({"site_id":13,"module_name":"m"})")),
              "404 not_found | Site nicht gefunden")
        << t;
    EXPECT_EQ(head(ps(o.auth, "POST", t, R"({"site_id":"4"})")),
              "400 missing_site_id | site_id erforderlich")
        << t;
    EXPECT_EQ(head(ps(o.auth, "POST", t, "not json")), "400 missing_site_id | site_id erforderlich")
        << t;
    EXPECT_EQ(head(ps(lone_auth, "POST", t, R"({"site_id":4})")),
              "403 not_a_customer | Kein Kunden-Konto")
        << t;
  }
  // The scan is kept out of the loop because it reports a missing site_id with the validator's
  // text, not with missing_site_id.
  EXPECT_EQ(head(ps(o.auth, "POST", "/scan", R"({"site_id":13})")), "404 not_found | Site nicht gefunden");
  EXPECT_EQ(head(ps(o.auth, "POST", "/scan", R"({})")),
            "400 Key: 'site_id' Error:Field validation for 'site_id' failed on the 'required' tag | "
            "Ungültige Anfrage");
  // Has to stand before the permitted requests below, which do reach the agent.
  EXPECT_TRUE(agent_.calls().empty());

  // A reseller reaches its customers' shops; the administrator every one.
  auto reseller = h_.reseller();
  // Site 13 belongs to customer 6, who is not assigned, so for this reseller it is answered as not
  // found, just as for a foreign customer.
  ASSERT_TRUE(pool().exec("UPDATE customers SET reseller_id = $1 WHERE id = 4", {reseller.id}));
  const std::string rauth = bearer_of(reseller.user_id);
  EXPECT_EQ(ps(rauth, "POST", "/details", R"({"site_id":4})").status, 200);
  EXPECT_EQ(head(ps(rauth, "POST", "/details", R"({"site_id":13})")), "404 not_found | Site nicht gefunden");
  EXPECT_EQ(ps(auth_, "POST", "/details", R"({"site_id":13})").status, 200);

  // A site whose server has gone: no agent.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  // Both routes answer 502 with the same error code, but the wording of the message differs, so
  // each is checked separately.
  EXPECT_EQ(head(ps(o.auth, "POST", "/details", R"({"site_id":4})")), "502 no_agent | Kein Agent erreichbar");
  EXPECT_EQ(head(ps(o.auth, "POST", "/scan", R"({"site_id":4})")),
            "502 no_agent | Kein Agent für diese Site erreichbar");
}

}  // namespace
}  // namespace zorvik::testing
