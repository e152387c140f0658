// Joomla staging copies and push to live through the assembled API against
// a stand-in agent: what the agent is sent, the rows written, the staging
// host a customer may take, the copy a delete names in its body and the
// database a push may overwrite (copies that keep their source from going:
// toolkit_core_test.cpp).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "joomla_fixture.h"

namespace zorvik::testing {
namespace {

using models::JoomlaInstallation;
using namespace std::chrono_literals;

constexpr std::string_view kClonePath = "/api/v1/joomla/clone";
constexpr std::string_view kPushPath = "/api/v1/joomla/push-to-live";
constexpr std::string_view kDeletePath = "/api/v1/joomla/delete-staging";
// The routes under test turn this 500 of the agent into a 502 of their own.
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};
// The document root of the site that jowner(5, 12) makes; the bodies sent to the agent are
// compared with it.
const std::string kRoot5 = "/var/www/customers/web_5_abcd/public_html";

// Copies come about in two ways here: through the clone route, or written straight to the table by
// copy_of() when a test is about deleting or pushing. The second way needs no agent call, so a
// test can still check that none was made.
class JoomlaStagingTest : public JoomlaFixture {
 protected:
  // Stores a domain on the owner's site. A staging host has to be a free subdomain of such a
  // domain, so the clone tests call this before their requests.
  void domain(const Owner& o, std::string name) {
    models::Domain d{.subscription_id = o.sub.id,
                     .customer_id = o.customer.id,
                     .site_id = o.site.id,
                     .name = std::move(name)};
    auto st = db::insert(pool(), d);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Writes a finished copy of the parent without the clone route. The paths follow from the host:
  // for web_5_abcd and s.c5.example the staging path is
  // /var/www/customers/web_5_abcd/staging_s.c5.example and the nginx file is
  // /etc/nginx/s.c5.example.conf. What makes the row a copy is staging_of_id; db goes into both
  // database fields, as a clone leaves them.
  JoomlaInstallation copy_of(const Owner& o, const JoomlaInstallation& parent, std::string host,
                             std::string db = "c5_jm12_stg") {
    JoomlaInstallation j{.site_id = o.site.id,
                         .subscription_id = o.sub.id,
                         .customer_id = o.customer.id,
                         .joomla_path = "/",
                         .site_url = "https://" + host,
                         .admin_user = "jadmin",
                         .status = "active",
                         .staging_of_id = parent.id,
                         .staging_path = "/var/www/customers/" + o.site.linux_username +
                                         "/staging_" + host,
                         .staging_domain = host,
                         .staging_nginx_config = "/etc/nginx/" + host + ".conf",
                         .staging_db_name = db,
                         .db_name = db};
    auto st = db::insert(pool(), j);
    EXPECT_TRUE(st) << st.error().message();
    return j;
  }
};

TEST_F(JoomlaStagingTest, CloneRegistersTheCopyAndAsksForItsCertificateAfterTheAnswer) {
  auto o = jowner(5, 12);
  domain(o, "c5.example");
  auto live = joomla(o, "/cms", "https://c5.example");
  // The number in the staging path is the fixture's fixed clock in Unix seconds:
  // 2025-03-07T12:00:00Z is 1741348800. The route builds the same path for its call, which is
  // checked below.
  agent_.on("POST", std::string(kClonePath),
            {.body = R"({"data":{"staging_path":"/var/www/customers/web_5_abcd/staging_1741348800",)"
                     R"("staging_url":"https://staging.c5.example","staging_db_name":"c5_jm12_stg",)"
                     R"("nginx_config_path":"/etc/nginx/sites-enabled/staging.conf"}})"});

  // The trailing slash shows which address goes where: the agent gets the target_url as the
  // customer typed it, staging_domain is the bare host, and the stored row takes the staging_url
  // of the agent's answer, without the slash.
  auto r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"https://staging.c5.example/"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Staging-Kopie erstellt");
  auto& d = body["data"].as_object();
  EXPECT_EQ(text(d["staging_path"]), "/var/www/customers/web_5_abcd/staging_1741348800");
  EXPECT_EQ(text(d["staging_url"]), "https://staging.c5.example");
  EXPECT_EQ(text(d["staging_db_name"]), "c5_jm12_stg");
  EXPECT_EQ(text(d["nginx_config_path"]), "/etc/nginx/sites-enabled/staging.conf");

  // The joomla_path sent is that of the live installation, /cms, while the row of the copy gets /
  // because the copy has a root of its own.
  auto sent = calls("POST", std::string(kClonePath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", kRoot5},
                                 {"joomla_path", "/cms"},
                                 {"target_path", "/var/www/customers/web_5_abcd/staging_1741348800"},
                                 {"target_url", "https://staging.c5.example/"},
                                 {"staging_domain", "staging.c5.example"},
                                 {"php_version", o.site.php_version}}));

  // The answer's staging_id leads to the new row, so the checks below are on what was stored and
  // not on what was answered.
  auto j = jrow(d["staging_id"].as_int64());
  EXPECT_EQ(j.staging_of_id, live.id);
  EXPECT_EQ(j.joomla_path, "/");
  EXPECT_EQ(j.status, "active");
  EXPECT_EQ(j.site_title, "Live (Staging)");
  EXPECT_EQ(j.site_url, "https://staging.c5.example");
  EXPECT_EQ(j.staging_domain, "staging.c5.example");
  EXPECT_EQ(j.staging_nginx_config, "/etc/nginx/sites-enabled/staging.conf");
  EXPECT_EQ(j.staging_db_name, "c5_jm12_stg");
  EXPECT_EQ(j.db_name, "c5_jm12_stg");
  // The live installation has version 5.1, but the agent's answer named none, so the copy's
  // version stays empty instead of being taken over from its parent.
  EXPECT_TRUE(j.joomla_version.empty());
  EXPECT_FALSE(j.auto_update_core);
  EXPECT_EQ(logs_.with_msg("joomla staging environment created").size(), 1u);

  // Without an e-mail address of its own the site's domain gives one.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  EXPECT_EQ(logs_.with_msg("joomla staging: SSL obtained").size(), 1u);
  // The certificate is requested by a background job, so this call can be looked for only after
  // wait_jobs has returned.
  auto ssl = calls("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(ssl.size(), 1u);
  EXPECT_EQ(body_of(ssl[0]), (boost::json::object{{"domain", "staging.c5.example"},
                                                   {"email", "admin@c5.example"}}));

  // The list shows the copy.
  r = as(o.auth, "GET", base(live) + "/staging");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id"), j.id);
  EXPECT_EQ(list[0].at("staging_url"), "https://staging.c5.example");
  EXPECT_EQ(list[0].at("site_domain"), "staging.c5.example");
  EXPECT_EQ(text(list[0].at("document_root")), j.staging_path);
  EXPECT_EQ(list[0].at("db_name"), "c5_jm12_stg");
  EXPECT_EQ(list[0].at("nginx_config"), "/etc/nginx/sites-enabled/staging.conf");
  // A copy has no copies of its own. The answer has to be an empty array, not null, which the
  // comparison of the serialized text tells apart.
  r = admin("GET", base(j) + "/staging");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), "[]");
}

// The refusals run first against a strict agent, then one valid request meets an agent that fails.
// Neither may leave a row behind.
TEST_F(JoomlaStagingTest, CloneRefusesBadBodiesHostsAndAFailedAgentWritesNothing) {
  auto o = jowner(5, 12);
  auto other = jowner(6, 13);
  domain(o, "c5.example");
  domain(o, "taken.c5.example");
  domain(other, "c6.example");
  auto live = joomla(o, "/");
  struct Case {
    std::string body, want;
  };
  // The wanted text is what head() makes of an answer: the status, the error and, after the bar,
  // the message. The host s.c6.example lies under another customer's domain, and TAKEN.c5.example
  // is the stored taken.c5.example in other letters, so the check must ignore case.
  const std::vector<Case> cases = {
      {"", "400 EOF | Ungültige Anfrage"},
      {"{}",
       "400 Key: 'target_url' Error:Field validation for 'target_url' failed on the 'required' "
       "tag | Ungültige Anfrage"},
      {R"({"target_url":"https://bad_host!/"})", "400 invalid_domain_name | Ungültiger Domain-Name"},
      {R"({"target_url":"https://s.c6.example"})",
       "400 invalid_staging_host | Staging-Domain muss eine freie Subdomain einer eigenen Domain "
       "sein"},
      {R"({"target_url":"https://TAKEN.c5.example"})",
       "400 invalid_staging_host | Staging-Domain muss eine freie Subdomain einer eigenen Domain "
       "sein"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& tc : cases)
    EXPECT_EQ(head(as(o.auth, "POST", base(live) + "/clone", tc.body)), tc.want) << tc.body;
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // The target has no scheme here and still gets as far as the agent, so a bare host is accepted
  // as well as a full address.
  agent_.on("POST", std::string(kClonePath), kAgentDown);
  auto r = as(o.auth, "POST", base(live) + "/clone", R"({"target_url":"s.c5.example"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging-Erstellung fehlgeschlagen");
  // The one row is the live installation. A count that fails becomes -1 and cannot pass for the
  // expected number.
  EXPECT_EQ(db::count<JoomlaInstallation>(pool()).value_or(-1), 1);
  EXPECT_EQ(logs_.with_msg("joomla staging clone failed").size(), 1u);
}

// The path names a copy of another installation throughout, the body names the one to delete. If
// the route went by the path, the wrong copy would be gone at the end.
TEST_F(JoomlaStagingTest, DeleteTakesTheCopyFromTheBodyWhateverThePathSays) {
  auto o = jowner(5, 12);
  auto live = joomla(o, "/");
  auto other_live = joomla(o, "/shop");
  auto stage = copy_of(o, live, "s.c5.example");
  auto foreign = copy_of(o, other_live, "t.c5.example");
  const std::string path = base(live) + "/staging/" + std::to_string(foreign.id);

  struct Case {
    std::string body, want;
  };
  // A staging_id of 0 counts as missing and gets the same answer as an empty object, whereas -3
  // already fails when the body is decoded into an unsigned number.
  const std::vector<Case> refusals = {
      {"", "400 EOF | Ungültige Anfrage"},
      {"{}",
       "400 Key: 'staging_id' Error:Field validation for 'staging_id' failed on the 'required' "
       "tag | Ungültige Anfrage"},
      {R"({"staging_id":0})",
       "400 Key: 'staging_id' Error:Field validation for 'staging_id' failed on the 'required' "
       "tag | Ungültige Anfrage"},
      {R"({"staging_id":-3})",
       "400 json: cannot unmarshal number -3 into field staging_id of type uint64 | Ungültige Anfrage"},
      // Another installation's copy, or the parent itself.
      {R"({"staging_id":)" + std::to_string(foreign.id) + "}",
       "404 not found | Staging-Umgebung nicht gefunden"},
      {R"({"staging_id":)" + std::to_string(live.id) + "}",
       "404 not found | Staging-Umgebung nicht gefunden"},
  };
  for (const auto& tc : refusals) EXPECT_EQ(head(as(o.auth, "DELETE", path, tc.body)), tc.want) << tc.body;
  EXPECT_TRUE(agent_.calls().empty());

  // The agent's failure keeps the row.
  const std::string body = R"({"staging_id":)" + std::to_string(stage.id) + "}";
  agent_.on("POST", std::string(kDeletePath), kAgentDown);
  auto r = as(o.auth, "DELETE", path, body);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging-Löschung fehlgeschlagen");
  // Had the row gone although the agent failed, the copy's files and database would remain with
  // nothing in the panel to delete them by.
  EXPECT_EQ(jrow(stage.id).id, stage.id);

  agent_.on("POST", std::string(kDeletePath), {});
  // The last path segment is not even parsed as a number: the body alone decides, and the request
  // succeeds.
  r = as(o.auth, "DELETE", base(live) + "/staging/not-a-number", body);
  EXPECT_EQ(head(r), "200 null | Staging-Umgebung gelöscht") << r.body;
  auto sent = calls("POST", std::string(kDeletePath));
  // The failed attempt counts as the first call, so the successful one is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(body_of(sent[1]),
            (boost::json::object{{"staging_path", stage.staging_path},
                                 {"staging_db_name", "c5_jm12_stg"},
                                 {"nginx_config_path", stage.staging_nginx_config},
                                 {"linux_username", "web_5_abcd"}}));
  EXPECT_FALSE(db::find<JoomlaInstallation>(pool(), stage.id));
  EXPECT_TRUE(db::find<JoomlaInstallation>(pool(), foreign.id));
  EXPECT_EQ(logs_.with_msg("joomla staging environment deleted").size(), 1u);
}

// The agent overwrites the production database with the staging one, so both names stay empty
// unless sync_db is set, and the production name has to belong to a database of the customer.
TEST_F(JoomlaStagingTest, PushSendsTheRecordedProductionDatabaseOnlyWhenAsked) {
  auto o = jowner(5, 12);
  auto live = joomla(o, "/cms", "https://c5.example");
  auto stage = copy_of(o, live, "s.c5.example");
  // The site's automatic database.
  database(o, "c5_jm12");

  // The live installation has no staging_of_id and so nothing to push to. An empty body is refused
  // too, while {} is valid and leaves both flags false.
  auto r = as(o.auth, "POST", base(live) + "/push-to-live", "{}");
  EXPECT_EQ(head(r), "400 not a staging install | Diese Installation ist keine Staging-Umgebung");
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "");
  EXPECT_EQ(head(r), "400 EOF | Ungültige Anfrage");
  EXPECT_TRUE(agent_.calls().empty());

  agent_.on("POST", std::string(kPushPath), {.body = R"({"data":{"files_synced":12}})"});
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Staging erfolgreich auf Live übertragen");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"files_synced", 12}}));
  auto sent = calls("POST", std::string(kPushPath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]), (boost::json::object{{"linux_username", "web_5_abcd"},
                                                   {"document_root", kRoot5},
                                                   {"joomla_path", "/cms"},
                                                   {"production_url", "https://c5.example"},
                                                   {"staging_path", stage.staging_path},
                                                   {"staging_url", "https://s.c5.example"},
                                                   {"production_db", ""},
                                                   {"staging_db", ""},
                                                   {"sync_files", false},
                                                   {"sync_db", false}}));

  // A name that is no database of the customer's is refused before the
  // agent; the recorded one of the customer's is sent.
  ASSERT_TRUE(db::update_id<JoomlaInstallation>(pool(), live.id,
                                                {{&JoomlaInstallation::db_name, "mine_db"}}));
  r = admin("POST", base(stage) + "/push-to-live", R"({"sync_files":true,"sync_db":true})");
  EXPECT_EQ(head(r), "400 db_unknown | Produktionsdatenbank unbekannt");
  // Still the one call from before: the refusal came before the agent was asked.
  EXPECT_EQ(calls("POST", std::string(kPushPath)).size(), 1u);
  // The name differs from the site's automatic c5_jm12, so finding c5_jm12b in the call proves
  // that the recorded name is used and not one derived from the ids.
  database(o, "c5_jm12b");
  ASSERT_TRUE(db::update_id<JoomlaInstallation>(pool(), live.id,
                                                {{&JoomlaInstallation::db_name, "c5_jm12b"}}));
  r = admin("POST", base(stage) + "/push-to-live", R"({"sync_files":true,"sync_db":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto both = body_of(calls("POST", std::string(kPushPath)).at(1));
  EXPECT_EQ(both["production_db"], "c5_jm12b");
  EXPECT_EQ(both["staging_db"], "c5_jm12_stg");

  agent_.on("POST", std::string(kPushPath), kAgentDown);
  r = as(o.auth, "POST", base(stage) + "/push-to-live", "{}");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Push to Live fehlgeschlagen");
  EXPECT_EQ(logs_.with_msg("joomla push-to-live failed").size(), 1u);

  // To another customer the copy looks like one that does not exist: a 404, not a 403.
  auto other = jowner(6, 13);
  r = as(other.auth, "POST", base(stage) + "/push-to-live", "{}");
  EXPECT_EQ(head(r), "404 not found | Joomla-Installation nicht gefunden");
}

// Two ways to reach a foreign database: naming it in an install, and pushing onto an installation
// whose row already records it.
TEST_F(JoomlaStagingTest, PushAndInstallNeverNameAnotherCustomersDatabase) {
  auto o = jowner(5, 12);
  auto other = jowner(6, 13);
  database(other, "c2_xdb");
  // The second body spells the name with a capital C and gives another user, so neither a change
  // of case nor a different db_user gets past the check.
  for (std::string body : {R"({"site_id":12,"db_name":"c2_xdb","db_user":"c2_xdb","db_password":"x"})",
                           R"({"site_id":12,"db_name":"C2_xdb","db_user":"u","db_password":"x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(head(as(o.auth, "POST", "/joomla", body)),
              "403 database not found | Datenbank nicht gefunden");
  }
  EXPECT_TRUE(agent_.calls().empty());
  EXPECT_EQ(db::count<JoomlaInstallation>(pool()).value_or(-1), 0);

  // Written straight to the table, since the install route has just refused this name. The push
  // must check the owner again instead of relying on the stored value.
  auto live = joomla(o, "/", "https://c5.example");
  ASSERT_TRUE(db::update_id<JoomlaInstallation>(pool(), live.id,
                                                {{&JoomlaInstallation::db_name, "c2_xdb"}}));
  auto stage = copy_of(o, live, "s.c5.example");
  agent_.on("POST", std::string(kPushPath), {});
  auto r = as(o.auth, "POST", base(stage) + "/push-to-live", R"({"sync_db":true})");
  EXPECT_EQ(head(r), "400 db_unknown | Produktionsdatenbank unbekannt");
  EXPECT_TRUE(calls("POST", std::string(kPushPath)).empty());
  // The customer gets a general message; the log line tells the maintainer that the database
  // record was what could not be found.
  EXPECT_EQ(logs_.with_msg("could not find production DB record for joomla push-to-live").size(), 1u);
}

}  // namespace
}  // namespace zorvik::testing
