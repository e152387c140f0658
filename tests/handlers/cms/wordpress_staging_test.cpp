// Staging copies, push to live and the archive migration through the
// assembled API against a stand-in agent: what the agent is sent, the rows
// written, the staging host a customer may take, the production database
// a push may overwrite, and an archive that reaches the agent while it is
// still being uploaded (copies that keep their source from going:
// toolkit_core_test.cpp).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "support/http_client.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::WordPressInstallation;
using namespace std::chrono_literals;

// Tests seed customers, sites, domains and databases straight into the tables, script the agent's
// reply per route, send a request over HTTP, and then compare the answer, the recorded agent calls
// and the rows left behind. A later agent_.on for a path replaces the earlier one, so the order of
// scripting and requesting within a test matters. Recorded calls pile up over a test, which is why
// expected counts and indexes grow from step to step. The migration tests build on the staging
// fixture and write their multipart bodies by hand, which puts the order of parts and the point
// where an upload pauses under the test's control.
constexpr std::string_view kClonePath = "/api/v1/wordpress/clone";
constexpr std::string_view kPushPath = "/api/v1/wordpress/push-to-live";
constexpr std::string_view kMigratePath = "/api/v1/wordpress/migrate";
// The panel turns this 500 into a 502 for its own caller. The words "agent broke" let a test check
// that the agent's text is passed on in the error field.
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};

// Staging fixture with a fixed clock. domain() creates the names below which a staging host may
// lie, and copy_of() writes a finished copy directly, so tests that only need a copy to exist do
// not have to clone one and find no agent call of their setup in the list.
class WordPressStagingTest : public WordPressTest {
 protected:
  void SetUp() override {
    // Set before the base fixture runs, so that the fixed time already holds there.
    // 2025-03-07T12:00:00Z is 1741348800 seconds since the epoch, which is the suffix of the
    // expected target_path ".../staging_1741348800". With a running clock that name could not be
    // written into the assertions.
    clock_.wall = [] { return *Time::parse_rfc3339("2025-03-07T12:00:00Z"); };
    WordPressTest::SetUp();
  }

  // A domain row of the owner's customer.
  void domain(const Owner& o, std::string name) {
    // Subscription, customer and site are taken from one owner because the staging check asks who
    // owns a domain. Names of two owners may nest, as c5.example and shop.c5.example do below.
    models::Domain d{.subscription_id = o.sub.id,
                     .customer_id = o.customer.id,
                     .site_id = o.site.id,
                     .name = std::move(name)};
    // A fatal assertion returns from this helper alone. If the insert fails, the calling test goes
    // on, and its later failures may only follow from this one.
    auto st = db::insert(pool(), d);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Scripts a successful clone. Only the URL varies; the directory, database name and nginx file
  // are fixed values that the assertions repeat. The argument is pasted into the JSON as it is, so
  // it must hold no quote or backslash. The reply does not depend on the request: the agent
  // reports staging_1741348800 whatever target_path it was sent.
  void clone_reply(std::string staging_url = "https://staging.c5.example") {
    agent_.on("POST", std::string(kClonePath),
              {.body = R"({"data":{"staging_path":"/var/www/customers/web_5_abcd/staging_1741348800",)"
                       R"("staging_url":")" +
                       staging_url +
                       R"(","staging_db_name":"c5_wp12_stg","nginx_config_path":)"
                       R"("/etc/nginx/sites-enabled/staging.conf"}})"});
  }
  // The path without its group prefix. as() and admin() take it like this, while a test that uses
  // call() has to put /api/v1 or /api/v1/admin in front.
  static std::string base(const WordPressInstallation& w) {
    return "/wordpress/" + std::to_string(w.id);
  }
  // A staging row of the parent, as a clone registers it.
  WordPressInstallation copy_of(const Owner& o, const WordPressInstallation& parent,
                                std::string host, std::string db = "c5_wp12_stg") {
    // staging_of_id is what ties the row to its parent. wp_path is "/" even for a parent in /blog,
    // because the copy's directory is itself the WordPress root. Directory and nginx file are
    // built from the host, so copies with different hosts differ in them and a test can tell from
    // an agent call which row it was made of. Both database columns carry the same name.
    WordPressInstallation w{.site_id = o.site.id,
                            .subscription_id = o.sub.id,
                            .customer_id = o.customer.id,
                            .wp_path = "/",
                            .site_url = "https://" + host,
                            .admin_user = "wpadmin",
                            .admin_email = o.customer.email,
                            .status = "active",
                            .staging_of_id = parent.id,
                            .staging_path = "/var/www/customers/" + o.site.linux_username +
                                            "/staging_" + host,
                            .staging_domain = host,
                            .staging_nginx_config = "/etc/nginx/" + host + ".conf",
                            .staging_db_name = db,
                            .db_name = db};
    // This function returns a value, so a fatal assertion would not compile here and the failure
    // is only recorded. The insert fills in w.id, which callers need for URLs and as the parent of
    // a further copy.
    auto st = db::insert(pool(), w);
    EXPECT_TRUE(st) << st.error().message();
    return w;
  }
  size_t agent_calls() { return agent_.calls().size(); }
};

// Follows one clone from the request to its certificate, then makes a second copy of the same
// installation. Live site and copies share the site and the path "/", so the second 201 shows that
// a copy's path does not collide with that of another installation.
TEST_F(WordPressStagingTest, CloneRegistersACopyOfARootInstallationAndASecondOne) {
  auto o = owner(5, 12);
  domain(o, "c5.example");
  auto live = installed(o, "/");
  clone_reply();

  auto r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"https://staging.c5.example/"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Staging-Kopie erstellt");
  auto& d = body["data"].as_object();
  EXPECT_EQ(text(d["staging_path"]), "/var/www/customers/web_5_abcd/staging_1741348800");
  EXPECT_EQ(text(d["staging_url"]), "https://staging.c5.example");
  EXPECT_EQ(text(d["staging_db_name"]), "c5_wp12_stg");
  EXPECT_EQ(text(d["nginx_config_path"]), "/etc/nginx/sites-enabled/staging.conf");

  auto sent = calls("POST", std::string(kClonePath));
  ASSERT_EQ(sent.size(), 1u);
  // The whole object is compared, so a key too many fails as well as a wrong value. document_root
  // and wp_path describe the source; target_path is put together from the site's user and the
  // clock.
  EXPECT_EQ(body_of(sent[0]),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/"},
                                 {"target_path", "/var/www/customers/web_5_abcd/staging_1741348800"},
                                 {"target_url", "https://staging.c5.example/"},
                                 {"staging_domain", "staging.c5.example"},
                                 {"php_version", o.site.php_version}}));

  // The row mixes two origins. Site address, nginx file and database name come from the agent's
  // reply; parent, site, customer and the title before " (Staging)" come from the cloned
  // installation. site_url therefore lacks the slash that the request had.
  auto w = row(d["staging_id"].as_int64());
  EXPECT_EQ(w.staging_of_id, live.id);
  EXPECT_EQ(w.site_id, live.site_id);
  EXPECT_EQ(w.customer_id, 5u);
  EXPECT_EQ(w.wp_path, "/");
  EXPECT_EQ(w.site_title, live.site_title + " (Staging)");
  EXPECT_EQ(w.site_url, "https://staging.c5.example");
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.staging_domain, "staging.c5.example");
  EXPECT_EQ(w.staging_nginx_config, "/etc/nginx/sites-enabled/staging.conf");
  EXPECT_EQ(w.staging_db_name, "c5_wp12_stg");
  EXPECT_EQ(w.db_name, "c5_wp12_stg");
  EXPECT_TRUE(w.admin_password_enc.empty());

  // The certificate is asked for after the answer, with domain and e-mail only.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  // The wait has to come first: the certificate is a background job, and neither its log line nor
  // its agent call is sure to exist when the 201 arrives.
  EXPECT_EQ(logs_.with_msg("wordpress staging: SSL obtained").size(), 1u);
  auto ssl = calls("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(ssl.size(), 1u);
  EXPECT_EQ(body_of(ssl[0]), (boost::json::object{{"domain", "staging.c5.example"},
                                                   {"email", "erika5@example.com"}}));

  // A second copy of the same root installation, under another host; the
  // agent's answer without a URL gives the host's, folded as it is stored.
  agent_.on("POST", std::string(kClonePath),
            {.body = R"({"data":{"staging_path":"/var/www/customers/web_5_abcd/staging_2",)"
                     R"("staging_db_name":7}})"});
  r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"Test.C5.example/x"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto second = json_of(r)["data"].as_object();
  EXPECT_EQ(text(second["staging_url"]), "https://test.c5.example");
  EXPECT_EQ(text(second["staging_db_name"]), "");
  EXPECT_EQ(row(second["staging_id"].as_int64()).site_url, "https://test.c5.example");

  r = as(o.auth, "GET", base(live) + "/staging");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  // The earlier copy leads the list. site_domain, document_root and nginx_config of an entry are
  // the copy's staging values, not those of the site it shares with its parent.
  ASSERT_EQ(list.size(), 2u);
  auto first = list[0].as_object();
  EXPECT_EQ(first["id"], d["staging_id"]);
  EXPECT_EQ(text(first["staging_url"]), "https://staging.c5.example");
  EXPECT_EQ(text(first["site_domain"]), "staging.c5.example");
  EXPECT_EQ(text(first["document_root"]), "/var/www/customers/web_5_abcd/staging_1741348800");
  EXPECT_EQ(text(first["db_name"]), "c5_wp12_stg");
  EXPECT_EQ(text(first["nginx_config"]), "/etc/nginx/sites-enabled/staging.conf");
  EXPECT_TRUE(first.contains("created_at"));
  EXPECT_EQ(text(list[1].as_object()["site_domain"]), "test.c5.example");
}

// The live installation sits in /blog, but the agent must read the copy's directory with the path
// "/"; with the live values it would copy the wrong installation. The new directory still lies
// directly below the site user's home, and the new row's parent is the copy, so copies can form a
// chain.
TEST_F(WordPressStagingTest, CloningACopyWorksFromTheCopysDirectory) {
  auto o = owner(5, 12);
  domain(o, "c5.example");
  auto live = installed(o, "/blog");
  auto stage = copy_of(o, live, "one.c5.example");
  clone_reply("https://two.c5.example");
  auto r = admin("POST", base(stage) + "/clone", R"({"target_url":"https://two.c5.example"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto sent = body_of(calls("POST", std::string(kClonePath)).at(0));
  EXPECT_EQ(text(sent["document_root"]), stage.staging_path);
  EXPECT_EQ(sent["wp_path"], "/");
  EXPECT_EQ(sent["target_path"], "/var/www/customers/web_5_abcd/staging_1741348800");
  EXPECT_EQ(row(json_of(r)["data"].as_object()["staging_id"].as_int64()).staging_of_id, stage.id);
}

// A staging host has to lie below a domain of the installation's customer and must not already be
// a domain, an alias or a staging host, whatever its letter case. A foreign domain in between
// blocks it too: x.shop.c5.example lies below c5.example of customer 5, but also below
// shop.c5.example of customer 6, and is refused.
TEST_F(WordPressStagingTest, StagingHostMustBeAFreeSubdomainOfTheCustomersOwnDomain) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  domain(o, "c5.example");
  domain(o, "taken.c5.example");
  domain(other, "c6.example");
  domain(other, "shop.c5.example");  // another customer's, below ours
  auto live = installed(o, "/");
  // This row is the only trace of stage.c5.example. No domain row exists for it, so a check
  // against domains and aliases alone would call the name free.
  copy_of(o, live, "stage.c5.example");
  // The ids of the alias are selected from the row of c5.example, which must exist by now. Without
  // it the statement would still succeed but insert nothing, and the alias case below would test
  // an unknown free name.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, "
      "updated_at) SELECT id, subscription_id, customer_id, 'alias.c5.example', now(), now() "
      "FROM domains WHERE name = 'c5.example'"));
  clone_reply();

  // want is compared as a prefix of "<status> <error> | <message>". A bare "400 " accepts any
  // error text and turns on the extra check in the loop that the message is empty.
  struct Case {
    std::string auth, body, want;
  };
  const std::string refused =
      "400 invalid_staging_host | Staging-Domain muss eine freie Subdomain einer eigenen Domain sein";
  const std::vector<Case> cases = {
      {o.auth, R"({"target_url":"https://stage.c6.example"})", refused},
      {o.auth, R"({"target_url":"https://x.shop.c5.example"})", refused},
      {o.auth, R"({"target_url":"https://c5.example"})", refused},
      {o.auth, R"({"target_url":"https://taken.c5.example"})", refused},
      {o.auth, R"({"target_url":"https://TAKEN.c5.example"})", refused},
      {o.auth, R"({"target_url":"https://Stage.C5.example"})", refused},
      {o.auth, R"({"target_url":"https://alias.c5.example"})", refused},
      {o.auth, R"({"target_url":"https://stage.unknown.example"})", refused},
      // The administrator's route holds the installation's customer.
      {auth_, R"({"target_url":"https://stage.c6.example"})", refused},
      {o.auth, R"({"target_url":"HTTPS://new.c5.example"})",
       "400 invalid_domain_name | Ungültiger Domain-Name"},
      {o.auth, R"({"target_url":"https://new.c5.example;reboot"})",
       "400 invalid_domain_name | Ungültiger Domain-Name"},
      {o.auth, R"({"target_url":"https://new.c5.example/a b"})",
       "400 invalid_target_url | Ungültige Ziel-URL"},
      {o.auth, R"({"target_url":"https://new.c5.example/\n"})",
       "400 invalid_target_url | Ungültige Ziel-URL"},
      {o.auth, R"({"target_url":""})", "400 "},
      {o.auth, "{}", "400 "},
      {o.auth, "", "400 "},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& tc : cases) {
    // The login picks the route group, so the same host check is exercised behind both the
    // administrator's and the customer's route.
    const std::string path = tc.auth == auth_ ? "/api/v1/admin" + base(live) : "/api/v1" + base(live);
    auto r = call("POST", path + "/clone", tc.body, {{"Authorization", tc.auth}});
    EXPECT_TRUE(head(r).starts_with(tc.want)) << tc.body << " -> " << r.body;
    if (tc.want == "400 ") {
      EXPECT_EQ(text(json_of(r)["message"]), "") << tc.body;
    }
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // The two rows are the live installation and its seeded copy; no refused request added one.
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 2);

  // A free name below the own domain passes, also through the administrator.
  auto r = admin("POST", base(live) + "/clone", R"({"target_url":"http://New.c5.example"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // Stored and sent folded: the certificate's refresh finds it by name.
  EXPECT_EQ(row(json_of(r)["data"].as_object()["staging_id"].as_int64()).staging_domain,
            "new.c5.example");
  auto sent = calls("POST", std::string(kClonePath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(body_of(sent[0])["staging_domain"]), "new.c5.example");
}

// The two failures weigh differently. The agent is asked before the row is written, so a failed
// clone ends in a 502 with no new row. The certificate is asked for after the answer, so its
// failure is only logged and the copy stays. Both attempts use s.c5.example: the failed one must
// not leave the name taken.
TEST_F(WordPressStagingTest, FailedCloneWritesNothingAndAFailedCertificateChangesNothing) {
  auto o = owner(5, 12);
  domain(o, "c5.example");
  auto live = installed(o, "/");
  agent_.on("POST", std::string(kClonePath), kAgentDown);
  auto r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"https://s.c5.example"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging-Erstellung fehlgeschlagen");
  // The message is the panel's fixed text for the user; what the agent said goes into the error
  // field.
  EXPECT_NE(text(json_of(r)["error"]).find("agent broke"), std::string::npos);
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 1);
  EXPECT_EQ(logs_.with_msg("staging clone failed").size(), 1u);

  clone_reply();
  agent_.on("POST", "/api/v1/ssl/obtain", kAgentDown);
  r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"https://s.c5.example"})");
  EXPECT_EQ(r.status, 201) << r.body;
  ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  EXPECT_EQ(logs_.with_msg("wordpress staging: SSL obtain failed (non-fatal)").size(), 1u);
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 2);
}

// Without copies the data is an empty array and not null, so a client can loop over it unchecked.
// A foreign installation answers 404 instead of an empty list, which would give away that the id
// exists.
TEST_F(WordPressStagingTest, StagingListIsScopedAndEmptyWithoutCopies) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  auto mine = installed(o, "/");
  auto theirs = installed(other, "/");
  copy_of(other, theirs, "s.c6.example");
  auto r = as(o.auth, "GET", base(mine) + "/staging");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"], boost::json::array());
  EXPECT_EQ(text(json_of(r)["message"]), "OK");
  r = as(o.auth, "GET", base(theirs) + "/staging");
  EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden");
  r = admin("GET", base(theirs) + "/staging");
  EXPECT_EQ(json_of(r)["data"].as_array().size(), 1u);
}

// A copy is found only if its id and the parent in the path belong together. The copy of /shop
// exists but is unknown below the live installation, and the live installation is no copy at all,
// so this route cannot remove it. These refusals have to come before the agent call, because the
// agent deletes files and a database.
TEST_F(WordPressStagingTest, DeleteRemovesTheCopyOnlyThroughItsOwnParent) {
  auto o = owner(5, 12);
  auto live = installed(o, "/");
  auto other_live = installed(o, "/shop");
  auto stage = copy_of(o, live, "s.c5.example");
  auto foreign = copy_of(o, other_live, "t.c5.example");

  struct Case {
    std::string id, want;
  };
  // The last three are no ids: "x7" starts without a digit, "-1" is negative, and the twenty nines
  // exceed the largest unsigned 64-bit number, 18446744073709551615. They answer 400, apart from
  // the 404 of an id that parses but does not fit.
  const std::vector<Case> refusals = {
      {std::to_string(foreign.id), "404 not found | Staging-Umgebung nicht gefunden"},
      {std::to_string(live.id), "404 not found | Staging-Umgebung nicht gefunden"},
      {"x7", "400 invalid stagingId | Ungültige Staging-ID"},
      {"-1", "400 invalid stagingId | Ungültige Staging-ID"},
      {"99999999999999999999", "400 invalid stagingId | Ungültige Staging-ID"},
  };
  for (const auto& tc : refusals) {
    auto r = as(o.auth, "DELETE", base(live) + "/staging/" + tc.id);
    EXPECT_EQ(head(r), tc.want) << tc.id;
  }
  EXPECT_TRUE(agent_.calls().empty());

  // The agent's failure keeps the row.
  agent_.on("POST", "/api/v1/wordpress/delete-staging", kAgentDown);
  auto r = as(o.auth, "DELETE", base(live) + "/staging/" + std::to_string(stage.id));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging-Löschung fehlgeschlagen");
  // The row is removed only after the agent has succeeded. The other way round, a failing agent
  // would leave files and a database that no row names, and the retry below would have nothing to
  // work from.
  EXPECT_EQ(row(stage.id).id, stage.id);

  // "<id>x" reads as the id.
  agent_.on("POST", "/api/v1/wordpress/delete-staging", {});
  r = as(o.auth, "DELETE", base(live) + "/staging/" + std::to_string(stage.id) + "x");
  EXPECT_EQ(head(r), "200 null | Staging-Umgebung gelöscht") << r.body;
  auto sent = calls("POST", "/api/v1/wordpress/delete-staging");
  // The failed attempt was recorded too, so the successful one is the second call.
  ASSERT_EQ(sent.size(), 2u);
  // Path, database, nginx file and user are read from the stored copy and its site. The request
  // brings nothing but ids, so a caller cannot name what is to be deleted.
  EXPECT_EQ(body_of(sent[1]),
            (boost::json::object{{"staging_path", stage.staging_path},
                                 {"staging_db_name", "c5_wp12_stg"},
                                 {"nginx_config_path", stage.staging_nginx_config},
                                 {"linux_username", "web_5_abcd"}}));
  // Just the addressed copy goes. The other one stays, although it has the same site, customer and
  // even database name.
  EXPECT_FALSE(db::find<WordPressInstallation>(pool(), stage.id));
  EXPECT_TRUE(db::find<WordPressInstallation>(pool(), foreign.id));
}

// The URL names the copy, and the push runs from it into its parent: document_root, wp_path and
// the production values describe the parent, the staging values the copy. The steps go from
// refusals over a push without database to one with it.
TEST_F(WordPressStagingTest, PushSendsTheRecordedProductionDatabaseOnlyWhenAsked) {
  auto o = owner(5, 12);
  auto live = installed(o, "/blog");
  auto stage = copy_of(o, live, "s.c5.example");
  // The site's automatic database, and a later one of the same base.
  database(o, "c5_wp12");
  database(o, "c5_wp12b");

  // The body is no JSON, yet the answer is about the kind of installation, so that check comes
  // before the body is read. On a real copy the empty body is then what fails, with an empty
  // message.
  auto r = as(o.auth, "POST", base(live) + "/push-to-live", "not even json");
  EXPECT_EQ(head(r), "400 not a staging install | Diese Installation ist keine Staging-Umgebung");
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(json_of(r)["message"]), "");
  EXPECT_TRUE(agent_.calls().empty());

  // Files only: no database is named.
  agent_.on("POST", std::string(kPushPath), {.body = R"({"data":{"files_synced":12}})"});
  // "{}" is a valid request: both flags default to false, and the agent is called all the same.
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging erfolgreich auf Live übertragen");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"files_synced", 12}}));
  auto sent = calls("POST", std::string(kPushPath));
  ASSERT_EQ(sent.size(), 1u);
  // Both database keys are sent as empty strings, not left out, when sync_db is false. The site
  // has two databases that could be named, so the empty value shows that none was looked up for
  // it.
  EXPECT_EQ(body_of(sent[0]),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/blog"},
                                 {"production_url", live.site_url},
                                 {"staging_path", stage.staging_path},
                                 {"staging_url", "https://s.c5.example"},
                                 {"production_db", ""},
                                 {"staging_db", ""},
                                 {"sync_files", false},
                                 {"sync_db", false}}));

  // A name the row records that is no database of the customer's is no
  // production database: refused before the agent.
  ASSERT_TRUE(db::update_id<WordPressInstallation>(pool(), live.id,
                                                   {{&WordPressInstallation::db_name, "mine_db"}}));
  r = admin("POST", base(stage) + "/push-to-live", R"({"sync_files":true,"sync_db":true})");
  EXPECT_EQ(head(r), "400 db_unknown | Produktionsdatenbank unbekannt");
  EXPECT_EQ(calls("POST", std::string(kPushPath)).size(), 1u);

  // The database the row records, not the lowest id of the site's names.
  ASSERT_TRUE(db::update_id<WordPressInstallation>(
      pool(), live.id, {{&WordPressInstallation::db_name, "c5_wp12b"}}));
  r = admin("POST", base(stage) + "/push-to-live", R"({"sync_files":true,"sync_db":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Index 1 is the second recorded push, since the refusal for mine_db sent nothing. c5_wp12 was
  // created first and has the lower id, so c5_wp12b can only come from the name in the parent's
  // row, while staging_db comes from the copy's.
  auto both = body_of(calls("POST", std::string(kPushPath)).at(1));
  EXPECT_EQ(both["production_db"], "c5_wp12b");
  EXPECT_EQ(both["staging_db"], "c5_wp12_stg");
  EXPECT_EQ(both["sync_files"], true);
  EXPECT_EQ(both["sync_db"], true);

  agent_.on("POST", std::string(kPushPath), kAgentDown);
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "{}");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Push to Live fehlgeschlagen");

  // Another customer's copy answers like a missing one.
  auto other = owner(6, 13);
  r = as(other.auth, "POST", base(stage) + "/push-to-live", "{}");
  EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden");
}

// The parent's row names c2_xdb, which exists but belongs to customer 6. A lookup by name alone
// would find it and let the push overwrite it, so the customer has to be part of the lookup.
// c5_wp12, the name the site's own database would have, is foreign here as well, so falling back
// to that name must not help either.
TEST_F(WordPressStagingTest, PushNeverSendsAnotherCustomersDatabase) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  database(other, "c2_xdb");
  // A database of the site's name, but another customer's.
  database(other, "c5_wp12");
  auto live = installed(o, "/");
  ASSERT_TRUE(db::update_id<WordPressInstallation>(pool(), live.id,
                                                   {{&WordPressInstallation::db_name, "c2_xdb"}}));
  auto stage = copy_of(o, live, "s.c5.example");
  // The agent would accept the push. The 400 can therefore only be the panel's own decision, and
  // the empty call list confirms that nothing was sent.
  agent_.on("POST", std::string(kPushPath), {});
  auto r = as(o.auth, "POST", base(stage) + "/push-to-live", R"({"sync_files":true,"sync_db":true})");
  EXPECT_EQ(head(r), "400 db_unknown | Produktionsdatenbank unbekannt");
  EXPECT_TRUE(calls("POST", std::string(kPushPath)).empty());
  // The warning carries the recorded name, the site and the parent's id, enough to find the row
  // whose database name does not fit.
  auto warned = logs_.with_msg("could not find production DB record for push-to-live");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["db_name"], "c2_xdb");
  EXPECT_EQ(warned[0]["site_id"], 12);
  EXPECT_EQ(warned[0]["parent_id"], static_cast<int64_t>(live.id));
}

// Here the database name comes from the request, so it has to be matched with the customer's own
// databases. A foreign name and one that nobody has get the same 403, which keeps the answer from
// telling whether a database exists. The administrator's route answers alike: the site's customer
// counts, not the login.
TEST_F(WordPressStagingTest, AnInstallNamesOnlyTheCustomersOwnDatabase) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  database(other, "c2_xdb");
  database(o, "c5_mine");
  // c2_xdb and C2_XDB are one foreign database in two spellings; nobodys belongs to no customer.
  for (std::string body :
       {R"({"site_id":12,"wp_path":"/blog","db_name":"c2_xdb","db_user":"c2_xdb","db_password":"x"})",
        R"({"site_id":12,"wp_path":"/blog","db_name":"C2_XDB","db_user":"u","db_password":"x"})",
        R"({"site_id":12,"wp_path":"/blog","db_name":"nobodys","db_user":"u","db_password":"x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(head(as(o.auth, "POST", "/wordpress", body)),
              "403 database not found | Datenbank nicht gefunden");
    EXPECT_EQ(head(admin("POST", "/wordpress", body)),
              "403 database not found | Datenbank nicht gefunden");
  }
  EXPECT_TRUE(agent_.calls().empty());
  EXPECT_EQ(db::count<WordPressInstallation>(pool()).value_or(-1), 0);
  // The customer's own, in any letter case.
  agent_.on("POST", "/api/v1/wordpress", {.body = R"({"data":{"wp_version":"6.4.2"}})"});
  // C5_Mine matches the stored c5_mine, so letter case is ignored when accepting as well as when
  // refusing.
  auto r = as(o.auth, "POST", "/wordpress",
              R"({"site_id":12,"wp_path":"/blog","db_name":"C5_Mine","db_user":"u","db_password":"x"})");
  EXPECT_EQ(r.status, 200) << r.body;
}

// For a copy of a copy, "live" is the direct parent. Directory, address and production database
// are those of stage, and the live installation is left alone. stage_db was never entered as a
// customer's database, yet it is accepted: for a parent that is itself a copy, the name in its row
// is enough.
TEST_F(WordPressStagingTest, PushOfACopyOfACopyGoesIntoItsParentCopy) {
  auto o = owner(5, 12);
  auto live = installed(o, "/");
  auto stage = copy_of(o, live, "s.c5.example", "stage_db");
  auto inner = copy_of(o, stage, "t.c5.example", "inner_db");
  agent_.on("POST", std::string(kPushPath), {});
  auto r = as(o.auth, "POST", base(inner) + "/push-to-live", R"({"sync_db":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = body_of(calls("POST", std::string(kPushPath)).at(0));
  EXPECT_EQ(text(sent["document_root"]), stage.staging_path);
  EXPECT_EQ(sent["production_url"], "https://s.c5.example");
  EXPECT_EQ(sent["production_db"], "stage_db");
  EXPECT_EQ(sent["staging_db"], "inner_db");
}

// --- the archive migration ---------------------------------------------------

constexpr std::string_view kBoundary = "MigrateBoundary42";

// One complete form field: headers, an empty line, the value and the closing line break. Name and
// value are not escaped, so a test can put a line break inside a value.
std::string text_part(std::string_view name, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
}
// Opens a file part and leaves it open. The caller appends the content, in pieces if it likes, and
// form_end() closes it.
std::string file_head(std::string_view name, std::string_view filename) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
         std::string(name) + "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/zip\r\n\r\n";
}
// The leading line break belongs to the delimiter and not to the file, so a content of "PK"
// arrives as two bytes. text_part() already ends with a line break; after it the tests write the
// closing delimiter themselves.
std::string form_end() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

// Derives from the staging fixture so that an archive can also be migrated into a copy made by
// copy_of(). migrate() sends the body in one go; the test that pauses an upload writes to the
// connection itself.
class WordPressMigrateTest : public WordPressStagingTest {
 protected:
  HttpResponse migrate(const std::string& auth, const WordPressInstallation& w, std::string body,
                       bool as_admin = false) {
    return call("POST", std::string(as_admin ? "/api/v1/admin" : "/api/v1") + base(w) + "/migrate",
                std::move(body),
                {{"Authorization", auth},
                 {"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}});
  }
  // The two fields that must be known when the archive begins. Both are complete parts, so
  // file_head() can follow directly.
  static std::string fields() {
    return text_part("old_url", "https://old.example.org") + text_part("new_url", "https://c5.example");
  }
  void answer_migration() {
    agent_.on("POST", std::string(kMigratePath),
              {.body = R"({"data":{"wp_version":"6.5.2","site_title":"Alte Seite"}})"});
  }
};

// Half of the archive is sent and the rest held back. A panel that collected the whole request
// first would have passed nothing on by then, and the wait for the agent would run out after 20
// seconds.
TEST_F(WordPressMigrateTest, TheArchiveReachesTheAgentBeforeTheUploadEnds) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  answer_migration();
  // The start is the text that the wait looks for. The filler follows the position: at 19 bytes
  // the next character is 'a' + 19, a 't', and so on in steps of 26 up to 524288 bytes. Lost or
  // doubled bytes change the size and show in the final comparison.
  std::string archive = "PK-START-OF-ARCHIVE";
  while (archive.size() < 512 * 1024) archive += char('a' + archive.size() % 26);
  const std::string head_part = fields() + file_head("file", "site backup.zip");
  const std::string first = head_part + archive.substr(0, 256 * 1024);
  const std::string rest = archive.substr(256 * 1024) + form_end();

  HttpClient client(port());
  ASSERT_TRUE(client.connect());
  // Content-Length counts both pieces, so after the first one the server knows that the body is
  // not finished.
  const std::string request =
      "POST /api/v1" + base(w) + "/migrate HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
      o.auth + "\r\nContent-Type: multipart/form-data; boundary=" + std::string(kBoundary) +
      "\r\nContent-Length: " + std::to_string(first.size() + rest.size()) + "\r\n\r\n";
  ASSERT_TRUE(client.send_raw(request + first));
  // Half the archive is still to come: the agent has its start already.
  ASSERT_TRUE(agent_.wait_receiving(kMigratePath, "PK-START-OF-ARCHIVE", 20s));
  // The list holds finished requests; this one is still open at the agent, so it does not appear
  // yet.
  EXPECT_TRUE(calls("POST", std::string(kMigratePath)).empty());
  ASSERT_TRUE(client.send_raw(rest));
  auto r = client.read_response();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->status, 200) << r->body;
  auto body = json_of(*r);
  EXPECT_EQ(text(body["message"]), "Migration erfolgreich abgeschlossen");
  EXPECT_EQ(body["data"], (boost::json::object{{"wp_version", "6.5.2"}, {"site_title", "Alte Seite"}}));

  auto sent = calls("POST", std::string(kMigratePath));
  ASSERT_EQ(sent.size(), 1u);
  auto parts = sent[0].parts();
  // Eight text fields and the archive. The archive is last because a field behind it would reach
  // the agent only after the whole upload.
  ASSERT_EQ(parts.size(), 9u);
  // The migration first creates a database with a generated password. The expected db_password is
  // read back from that call, which also shows that both calls carry the same one.
  const auto dbs = calls("POST", "/api/v1/databases");
  ASSERT_EQ(dbs.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"linux_username", "web_5_abcd"},
      {"document_root", "/var/www/customers/web_5_abcd/public_html"},
      {"wp_path", "/"},
      {"old_url", "https://old.example.org"},
      {"new_url", "https://c5.example"},
      {"db_name", "c5_wp12"},
      {"db_user", "c5_wp12"},
      {"db_password", std::string(body_of(dbs[0])["db_password"].as_string())}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(parts[i].name, want[i].first);
    EXPECT_EQ(parts[i].body, want[i].second) << want[i].first;
  }
  EXPECT_EQ(parts[8].name, "file");
  EXPECT_EQ(parts[8].filename, "site backup.zip");
  // Compared as a plain condition with the size as message, because EXPECT_EQ would print two
  // strings of half a MiB on failure.
  EXPECT_TRUE(parts[8].body == archive) << parts[8].body.size();

  // Version and title come from the agent's reply, both addresses from the form; migrated_from
  // keeps old_url.
  auto after = row(w.id);
  EXPECT_EQ(after.status, "active");
  EXPECT_EQ(after.wp_version, "6.5.2");
  EXPECT_EQ(after.site_title, "Alte Seite");
  EXPECT_EQ(after.site_url, "https://c5.example");
  EXPECT_EQ(after.migrated_from, "https://old.example.org");
  EXPECT_EQ(after.db_name, "c5_wp12");
  EXPECT_EQ(names("SELECT name FROM databases"), std::vector<std::string>{"c5_wp12"});
}

// The archive is passed on while it arrives, so the fields must be complete when the file part
// starts. A new_url behind the file counts as missing although the form is well formed. The checks
// also precede the database: after all refusals there is none, and the row is still active.
TEST_F(WordPressMigrateTest, FieldsMustComeBeforeTheArchiveAndPassTheirPattern) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // Created with an empty permission set, unlike owner 5. The customer's route refuses this
  // installation, while the administrator migrates it at the end of the test.
  auto no_perm = owner(7, 14, {});
  auto theirs = installed(no_perm, "/");
  answer_migration();
  const std::string missing = "400 missing fields | Pflichtfelder: old_url, new_url";
  struct Case {
    std::string body, want;
  };
  // In order: both fields behind the file, one of them behind it, new_url left out, no form at
  // all, an empty value. The addresses then fail on a quote and a space, on a missing scheme and
  // on a line break inside the value; the last case has a tab in the file name.
  const std::vector<Case> cases = {
      {file_head("file", "a.zip") + "PK" + form_end() + fields(), missing},
      {text_part("old_url", "https://old.example.org") + file_head("file", "a.zip") + "PK" +
           text_part("new_url", "https://c5.example") + "--" + std::string(kBoundary) + "--",
       missing},
      {text_part("old_url", "https://old.example.org") + "--" + std::string(kBoundary) + "--",
       missing},
      {"not a form", missing},
      {text_part("old_url", "https://old.example.org") + text_part("new_url", "") +
           file_head("file", "a.zip") + "PK" + form_end(),
       missing},
      {text_part("old_url", "https://old.example.org/'; DROP") + text_part("new_url", "https://c5.example") +
           file_head("file", "a.zip") + "PK" + form_end(),
       "400 invalid old_url | Ungültige URL"},
      {text_part("old_url", "old.example.org") + text_part("new_url", "https://c5.example") +
           file_head("file", "a.zip") + "PK" + form_end(),
       "400 invalid old_url | Ungültige URL"},
      {text_part("old_url", "https://old.example.org") + text_part("new_url", "https://c5.example\r\nX") +
           file_head("file", "a.zip") + "PK" + form_end(),
       "400 invalid new_url | Ungültige URL"},
      {fields() + file_head("file", "a\tb.zip") + "PK" + form_end(),
       "400 invalid filename | Ungültiger Dateiname"},
  };
  for (const auto& tc : cases) {
    auto r = migrate(o.auth, w, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.body.substr(0, 120);
  }
  // The gate of the customer route, before anything is read.
  auto r = migrate(no_perm.auth, theirs, fields() + file_head("file", "a.zip") + "PK" + form_end());
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_TRUE(agent_.calls().empty());
  EXPECT_EQ(db::count<models::Database>(pool()).value_or(-1), 0);
  EXPECT_EQ(row(w.id).status, "active");

  // The administrator passes no gate.
  r = migrate(auth_, theirs, fields() + file_head("file", "a.zip") + "PK" + form_end(), true);
  EXPECT_EQ(r.status, 200) << r.body;
}

// The database is created before it is known whether an archive follows, and it stays after either
// failure. The second attempt therefore takes the next name, c5_wp12b after c5_wp12. A missing
// archive leaves the row active, whereas a failing agent sets it to "error".
TEST_F(WordPressMigrateTest, NoArchiveOrAFailedAgentKeepsTheNewDatabase) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // An earlier value tells a column that was left alone from one that was emptied: a failed
  // migration must not record its old_url here.
  ASSERT_TRUE(db::update_id<WordPressInstallation>(
      pool(), w.id, {{&WordPressInstallation::migrated_from, "https://before.example"}}));

  // Other files are not the archive.
  auto r = migrate(o.auth, w, fields() + file_head("other", "a.zip") + "PK" + form_end());
  auto body = json_of(r);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(text(body["message"]), "Backup-Datei fehlt");
  EXPECT_NE(text(body["error"]).find("no file part"), std::string::npos) << r.body;
  EXPECT_EQ(names("SELECT name FROM databases"), std::vector<std::string>{"c5_wp12"});
  EXPECT_TRUE(calls("POST", std::string(kMigratePath)).empty());
  EXPECT_EQ(row(w.id).status, "active");

  agent_.on("POST", std::string(kMigratePath), kAgentDown);
  r = migrate(o.auth, w, fields() + file_head("file", "a.zip") + "PK" + form_end());
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Migration fehlgeschlagen");
  EXPECT_NE(text(json_of(r)["error"]).find("agent migrate HTTP 500"), std::string::npos);
  auto after = row(w.id);
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.migrated_from, "https://before.example");
  EXPECT_EQ(names("SELECT name FROM databases ORDER BY id"),
            (std::vector<std::string>{"c5_wp12", "c5_wp12b"}));
}

// A migration into a staging copy works in the copy's own directory.
TEST_F(WordPressMigrateTest, ACopyIsMigratedInItsOwnDirectory) {
  auto o = owner(5, 12);
  auto live = installed(o, "/");
  auto stage = copy_of(o, live, "s.c5.example");
  answer_migration();
  auto r = migrate(auth_, stage, fields() + file_head("file", "a.zip") + "PK" + form_end(), true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto parts = calls("POST", std::string(kMigratePath)).at(0).parts();
  ASSERT_GE(parts.size(), 2u);
  // Part 1 is document_root in the fixed field order. The site's public_html at this place would
  // unpack the archive over the live installation.
  EXPECT_EQ(parts[1].body, stage.staging_path);
  EXPECT_EQ(parts.back().body, "PK");
}

}  // namespace
}  // namespace zorvik::testing
