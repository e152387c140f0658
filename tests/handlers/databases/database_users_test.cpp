// The database users through the assembled API against a stand-in agent:
// what each route sends, the audit rows, the order of the refusals, the
// owner's prefix of a new login and the scope of the customer.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "databases_fixture.h"
#include "db/record.h"
#include "handlers/databases/database_handler.h"
#include "models/accounts.h"

namespace zorvik::testing {
namespace {

// Every test starts with customer 7 and its database c7_shop, and works on that database's further
// logins. The database's own login has the same name as the database and is off limits to these
// routes.
class DatabaseUsersTest : public DatabasesTest {
 protected:
  // The base fixture has to be set up first, since the owner and the record are written to its
  // database. The path comes last because it needs the id of the stored record.
  void SetUp() override {
    DatabasesTest::SetUp();
    o_ = owner(7);
    d_ = stored(o_, "c7_shop");
    base_ = "/databases/" + std::to_string(d_.id) + "/users";
  }
  // "action name details" of the audit rows of database users, in order.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    auto rows =
        db::list(pool(), db::Query<models::AuditLog>()
                             .where_eq(&models::AuditLog::resource_type, std::string("db_user"))
                             .order_by(&models::AuditLog::id, false));
    // Several tests expect no audit rows at all. Without this check a failed query would turn into
    // an empty list below and let them pass.
    EXPECT_TRUE(rows);
    for (auto& a : rows.value_or(std::vector<models::AuditLog>{})) {
      // The row's resource id is that of the database, while its resource name is the login, so
      // the id is checked here and left out of the returned text.
      EXPECT_EQ(a.resource_id, d_.id);
      out.push_back(a.action + " " + a.resource_name + " " + a.details);
    }
    return out;
  }

  Owner o_;
  models::Database d_;
  // Path of the user list, /databases/ID/users; the tests append a login such as /c7_ro to reach a
  // single user.
  std::string base_;
};

// Runs through the routes first and compares the agent's calls and the audit rows afterwards, so
// both expected lists follow the order of the requests above them.
TEST_F(DatabaseUsersTest, EachRouteReachesTheAgentAndAuditsItsChange) {
  agent_.on("GET", "/api/v1/databases/c7_shop/users",
            {.body = R"({"data":[{"username":"c7_ro","host":"%","grants":["SELECT"]}]})"});
  auto r = as(o_.auth, "GET", base_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"([{"username":"c7_ro","host":"%","grants":["SELECT"]}])");

  // Create: the default host, the grants as sent, never the password back.
  r = as(o_.auth, "POST", base_,
         R"({"username":"c7_ro","password":"S3cret!pw","grants":["SELECT","INSERT"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Datenbankbenutzer erfolgreich angelegt");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"username":"c7_ro","host":"localhost","grants":["SELECT","INSERT"]})");
  // The search covers the whole answer, so the password may not come back in the message or under
  // another key either.
  EXPECT_EQ(r.body.find("S3cret"), std::string::npos);
  // An administrator, an explicit host and no grants at all.
  r = admin("POST", base_,
            R"({"username":"c7_app","password":"pw","host":"10.0.0.%","grants":[]})");
  ASSERT_EQ(r.status, 201) << r.body;
  // An empty list of grants is a valid request and stays [] in the answer; it is a missing or null
  // list that gets refused.
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"].as_object()["grants"]), "[]");

  // No host is sent, so the update falls back to localhost, in the answer as well as in the body
  // that reaches the agent.
  r = as(o_.auth, "PUT", base_ + "/c7_ro", R"({"grants":["SELECT"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Berechtigungen erfolgreich aktualisiert");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"username":"c7_ro","host":"localhost","grants":["SELECT"]})");

  r = as(o_.auth, "POST", base_ + "/c7_ro/password", R"({"password":"N3w!pw","host":"%"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(head(r), "200 null | Passwort erfolgreich geändert");

  // Delete: localhost without the parameter, the host given, also empty.
  EXPECT_EQ(head(as(o_.auth, "DELETE", base_ + "/c7_ro")),
            "200 null | Datenbankbenutzer erfolgreich gelöscht");
  // The %25 is decoded to a plain percent sign, which the audit row shows as 10.0.0.%, and is
  // encoded again for the agent's path.
  EXPECT_EQ(as(o_.auth, "DELETE", base_ + "/c7_app?host=10.0.0.%25").status, 200);
  // A host parameter that is present but empty is passed on as empty. The default of localhost
  // applies when the parameter is absent.
  EXPECT_EQ(admin("DELETE", base_ + "/c7_x?host=").status, 200);

  EXPECT_EQ(database_calls(), (std::vector<std::string>{
                                  "GET /api/v1/databases/c7_shop/users",
                                  "POST /api/v1/databases/c7_shop/users",
                                  "POST /api/v1/databases/c7_shop/users",
                                  "PUT /api/v1/databases/c7_shop/users/c7_ro",
                                  "POST /api/v1/databases/c7_shop/users/c7_ro/password",
                                  "DELETE /api/v1/databases/c7_shop/users/c7_ro?host=localhost",
                                  "DELETE /api/v1/databases/c7_shop/users/c7_app?host=10.0.0.%25",
                                  "DELETE /api/v1/databases/c7_shop/users/c7_x?host=",
                              }));
  // The indexes follow the list of calls above: 0 is the read, 1 and 2 are the creates, 3 is the
  // update of the grants and 4 the password reset. A route added earlier in the test shifts them.
  auto seen = agent_.calls();
  EXPECT_EQ(body_of(seen[1]), (boost::json::object{{"username", "c7_ro"},
                                                   {"password", "S3cret!pw"},
                                                   {"host", "localhost"},
                                                   {"grants", {"SELECT", "INSERT"}}}));
  // as_array throws on any other kind of value, so this also shows that the agent gets a real
  // empty array and not null or a missing key.
  EXPECT_TRUE(body_of(seen[2])["grants"].as_array().empty());
  EXPECT_EQ(body_of(seen[3]), (boost::json::object{{"host", "localhost"}, {"grants", {"SELECT"}}}));
  EXPECT_EQ(body_of(seen[4]), (boost::json::object{{"host", "%"}, {"password", "N3w!pw"}}));

  // Create, update and delete are audited; the password reset is not.
  EXPECT_EQ(audits(), (std::vector<std::string>{
                          "create c7_ro database=c7_shop host=localhost",
                          "create c7_app database=c7_shop host=10.0.0.%",
                          "update c7_ro database=c7_shop grants=[SELECT]",
                          "delete c7_ro database=c7_shop host=localhost",
                          "delete c7_app database=c7_shop host=10.0.0.%",
                          "delete c7_x database=c7_shop host=",
                      }));
  // The passwords have to reach the agent in its request bodies, but no log line may carry them.
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find("N3w!pw"), std::string::npos) << line;
  }
}

TEST_F(DatabaseUsersTest, RefusalsMakeNoAgentCallAndWriteNoAudit) {
  // Three characters of prefix and 29 more are the longest name accepted; the first case of the
  // table below has 33 and is refused.
  const std::string long_ok = "c7_" + std::string(29, 'a');  // 32 characters
  auto r =
      as(o_.auth, "POST", base_, R"({"username":")" + long_ok + R"(","password":"p","grants":[]})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Taken after the one create that succeeds, so that equal figures at the end mean that none of
  // the refused requests reached the agent or the audit log.
  const size_t made = agent_.calls().size();
  agent_.strict();
  const size_t audited = audits().size();

  constexpr std::string_view kPattern =
      "400 invalid username | Benutzername darf nur Buchstaben, Ziffern und Unterstriche "
      "enthalten (max. 32 Zeichen)";
  // The number in the text comes from the customer who owns the database, not from whoever sends
  // the request; the administrator's attempt further down gets the same answer.
  constexpr std::string_view kPrefix = "400 invalid username | Benutzername muss mit c7_ beginnen";
  struct Case {
    std::string what;
    std::string method, path, body;
    std::string want;  // head, or "" for the binder's text with "Ungültige Anfrage"
  };
  const std::string user = base_ + "/c7_ro";
  // Most rows break a single rule, so the answer shows which check refused them. The names under
  // the pattern text all begin with c7_, and those under the prefix text all satisfy the pattern.
  // The \n and \r inside the raw strings are JSON escapes and become control characters when the
  // body is parsed. The rows with a bad user and the body "not json" carry two faults to show
  // which check comes first.
  const Case cases[] = {
      {"33 characters", "POST", base_,
       R"({"username":"c7_)" + std::string(30, 'a') + R"(","password":"p","grants":[]})",
       std::string(kPattern)},
      {"hyphen", "POST", base_, R"({"username":"c7_my-app","password":"p","grants":[]})",
       std::string(kPattern)},
      {"dot", "POST", base_, R"({"username":"c7_my.app","password":"p","grants":[]})",
       std::string(kPattern)},
      {"another customer's prefix", "POST", base_,
       R"({"username":"c8_shop","password":"p","grants":[]})", std::string(kPrefix)},
      {"a prefix that only begins alike", "POST", base_,
       R"({"username":"c77_shop","password":"p","grants":[]})", std::string(kPrefix)},
      {"upper-case prefix", "POST", base_, R"({"username":"C7_shop","password":"p","grants":[]})",
       std::string(kPrefix)},
      {"the sign-on user's prefix", "POST", base_,
       R"({"username":"pma_c7","password":"p","grants":[]})", std::string(kPrefix)},
      {"a site's user", "POST", base_, R"({"username":"web_7_abcd","password":"p","grants":[]})",
       std::string(kPrefix)},
      {"grants absent", "POST", base_, R"({"username":"c7_ro","password":"p"})", ""},
      {"grants null", "POST", base_, R"({"username":"c7_ro","password":"p","grants":null})", ""},
      {"password empty", "POST", base_, R"({"username":"c7_ro","password":"","grants":[]})", ""},
      {"username absent", "POST", base_, R"({"password":"p","grants":[]})", ""},
      {"host with a line feed", "POST", base_,
       R"({"username":"c7_ro","password":"p","host":"%\nx","grants":[]})",
       "400 invalid host | Ungültiger Host"},
      {"grant with a line feed", "PUT", user, R"({"grants":["SELECT\nDROP"]})",
       "400 invalid grants | Ungültige Berechtigungen"},
      {"password with a carriage return", "POST", user + "/password", R"({"password":"a\rb"})",
       "400 invalid password | Passwort darf keine Steuerzeichen enthalten"},
      {"host of 256 bytes", "PUT", user,
       R"({"host":")" + std::string(256, 'h') + R"(","grants":[]})",
       "400 invalid host | Ungültiger Host"},
      {"host with a quote", "POST", base_,
       R"({"username":"c7_ro","password":"p","host":"x' OR '1","grants":[]})",
       "400 invalid host | Ungültiger Host"},
      {"grant with a statement after it", "PUT", user, R"({"grants":["SELECT; DROP DATABASE x"]})",
       "400 invalid grants | Ungültige Berechtigungen"},
      {"grant with a backtick", "PUT", user, R"({"grants":["ALL`"]})",
       "400 invalid grants | Ungültige Berechtigungen"},
      {"update without grants", "PUT", user, R"({"host":"%"})", ""},
      {"reset without password", "POST", user + "/password", R"({"host":"%"})", ""},
      // The path's user is checked before the body is read.
      {"update of a bad user", "PUT", base_ + "/c7-ro", "not json",
       "400 invalid username | Ungültiger Benutzername"},
      {"reset of a bad user", "POST", base_ + "/c7.ro/password", "not json",
       "400 invalid username | Ungültiger Benutzername"},
      {"delete of a bad user", "DELETE", base_ + "/" + std::string(33, 'a'), "",
       "400 invalid username | Ungültiger Benutzername"},
      {"delete with a control host", "DELETE", user + "?host=%25%0A", "",
       "400 invalid host | Ungültiger Host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    r = as(o_.auth, tc.method, tc.path, tc.body);
    // The parser's own wording is not pinned: the status, the general message and some non-empty
    // error text are enough.
    if (tc.want.empty()) {
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(text(json_of(r)["message"]), "Ungültige Anfrage");
      EXPECT_FALSE(text(json_of(r)["error"]).empty());
    } else {
      EXPECT_EQ(head(r), tc.want);
    }
  }
  // The administrator makes logins of the database's customer only, too;
  // existing users of any name stay reachable.
  EXPECT_EQ(head(admin("POST", base_, R"({"username":"c8_x","password":"p","grants":[]})")),
            std::string(kPrefix));
  // Covers the whole table and the administrator's attempt, all of which must be refused before
  // any request goes out.
  EXPECT_EQ(agent_.calls().size(), made);
  agent_.strict(false);
  EXPECT_EQ(audits().size(), audited);
  // Only the customer's own further logins are reachable.
  EXPECT_EQ(head(as(o_.auth, "PUT", base_ + "/wp_legacy", R"({"grants":[]})")),
            "400 invalid username | Ungültiger Benutzername");
}

TEST_F(DatabaseUsersTest, OnlyTheCustomersOwnFurtherLoginsAreManaged) {
  // Another customer's database and its login, a further login of that
  // customer, and a second database of this customer.
  auto other = owner(8);
  // Stored so that c8_xdb below is the login of an existing database, while c8_extra merely
  // carries the other customer's prefix. Both must be refused alike.
  stored(other, "c8_xdb");
  // Gives the customer a second database, whose login must be out of reach through the first one's
  // routes too.
  stored(o_, "c7_blog");
  const size_t made = agent_.calls().size();
  agent_.strict();
  // One answer for every refused login in the path, so it does not tell whether the name is a
  // database's own login, another customer's or one of the server's.
  const std::string bad_login = "400 invalid username | Ungültiger Benutzername";
  struct Case {
    std::string what, method, path, body, want;
  };
  // These names pass both the pattern and the prefix check, so the 409 comes from the comparison
  // with the logins of recorded databases. It ignores letter case: c7_SHOP clashes with c7_shop,
  // and c7_Blog with c7_blog.
  const Case cases[] = {
      // A database's own login is managed with its database only, whatever
      // the letter case.
      {"create the database's own login", "POST", base_,
       R"({"username":"c7_shop","password":"p","host":"%","grants":["ALL"]})",
       "409 username already in use | Dieser Benutzername ist bereits vergeben"},
      {"create it in other letters", "POST", base_,
       R"({"username":"c7_SHOP","password":"p","grants":[]})",
       "409 username already in use | Dieser Benutzername ist bereits vergeben"},
      {"create the login of the customer's other database", "POST", base_,
       R"({"username":"c7_Blog","password":"p","grants":[]})",
       "409 username already in use | Dieser Benutzername ist bereits vergeben"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(head(as(o_.auth, tc.method, tc.path, tc.body)), tc.want);
  }
  // Update, delete and reset: the path's login before the body.
  for (std::string uid : {"c7_shop", "C7_SHOP", "c7_blog", "c8_xdb", "c8_extra", "root", "mysql",
                          "debian_sys_maint"}) {
    SCOPED_TRACE(uid);
    const std::string user = base_ + "/" + uid;
    // The body cannot be parsed, yet the answer is about the login: the path is checked before the
    // body is read.
    EXPECT_EQ(head(as(o_.auth, "PUT", user, "not json")), bad_login);
    // The same login with a well-formed body, to show that the refusal does not depend on the
    // body, nor on a host given in the path or in the body.
    EXPECT_EQ(head(as(o_.auth, "PUT", user + "?host=%25", R"({"grants":["ALL"],"host":"%"})")),
              bad_login);
    EXPECT_EQ(head(as(o_.auth, "DELETE", user + "?host=%25")), bad_login);
    EXPECT_EQ(head(as(o_.auth, "POST", user + "/password", "not json")), bad_login);
    EXPECT_EQ(head(as(o_.auth, "POST", user + "/password", R"({"password":"x","host":"%"})")),
              bad_login);
    // The administrator's routes hold the same line.
    EXPECT_EQ(head(admin("DELETE", user)), bad_login);
  }
  // No attempt reached the agent, those with a well-formed body included.
  EXPECT_EQ(agent_.calls().size(), made);
  agent_.strict(false);
  EXPECT_TRUE(audits().empty());
}

TEST_F(DatabaseUsersTest, GrantsAreDatabasePrivilegesOnly) {
  // A login that the routes accept, so a refusal below can only be about the grants.
  const std::string user = base_ + "/c7_ro";
  const size_t made = agent_.calls().size();
  agent_.strict();
  for (std::string grant : {"FILE", "SUPER", "GRANT OPTION", "PROCESS", "RELOAD", "SHUTDOWN",
                            "CREATE USER", "REPLICATION SLAVE", "SHOW DATABASES", "ALL ON *.*",
                            "SELECT ON mysql.user", "USAGE WITH GRANT OPTION"}) {
    SCOPED_TRACE(grant);
    // The bad entry stands behind a valid SELECT: one such entry refuses the whole list, and the
    // valid part is not applied on its own. Entries such as FILE or CREATE USER are made of
    // letters and spaces alone, so checking characters would not stop them; the privilege has to
    // be on the list.
    EXPECT_EQ(head(as(o_.auth, "PUT", user, R"({"grants":["SELECT",")" + grant + R"("]})")),
              "400 invalid grants | Ungültige Berechtigungen");
    EXPECT_EQ(head(as(o_.auth, "POST", base_,
                      R"({"username":"c7_new","password":"p","grants":[")" + grant + R"("]})")),
              "400 invalid grants | Ungültige Berechtigungen");
  }
  EXPECT_EQ(agent_.calls().size(), made);
  agent_.strict(false);
  // Every privilege of the list passes, in any letter case.
  const std::vector<std::string> allowed = {
      "SELECT",      "INSERT",       "UPDATE",         "DELETE",       "CREATE",
      "DROP",        "INDEX",        "ALTER",          "CREATE TEMPORARY TABLES",
      "LOCK TABLES", "EXECUTE",      "CREATE VIEW",    "SHOW VIEW",    "CREATE ROUTINE",
      "ALTER ROUTINE", "EVENT",      "TRIGGER",        "REFERENCES",   "ALL",
      "ALL PRIVILEGES", "select",    "Lock Tables"};
  // All of them go out in a single request, where one refused entry would turn the answer into a
  // 400. The list holds SELECT and select together, so a repetition in other letters is accepted
  // as well.
  boost::json::array grants;
  for (const auto& g : allowed) grants.emplace_back(g);
  auto r = as(o_.auth, "PUT", user,
              boost::json::serialize(boost::json::object{{"grants", grants}}));
  EXPECT_EQ(r.status, 200) << r.body;
  // The one more call is this update; the refused requests before it added none.
  EXPECT_EQ(agent_.calls().size(), made + 1);
}

TEST_F(DatabaseUsersTest, ForeignAndMissingDatabasesAnswerFirst) {
  auto other = owner(8);
  auto theirs = stored(other, "c8_shop");
  const std::string foreign = "/databases/" + std::to_string(theirs.id) + "/users";
  // The database is settled before the body or the user is looked at.
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", foreign, ""},
           {"POST", foreign, R"({"username":"c7_x","password":"p","grants":[]})"},
           {"POST", foreign, "not json"},
           {"PUT", foreign + "/c8_shop", R"({"grants":["ALL"]})"},
           {"PUT", foreign + "/bad-name", "not json"},
           {"DELETE", foreign + "/c8_shop", ""},
           {"POST", foreign + "/c8_shop/password", R"({"password":"p"})"},
           {"GET", "/databases/999999/users", ""}}) {
    SCOPED_TRACE(method + " " + path);
    // A database of another customer and an id that does not exist get the same answer, so a
    // customer cannot find out which ids are in use. The rows with a bad body or a bad login show
    // that this check comes before theirs.
    EXPECT_EQ(head(as(o_.auth, method, path, body)),
              "404 database not found | Datenbank nicht gefunden");
  }
  // An id that is not a number is refused as such, with 400 instead of 404.
  EXPECT_EQ(head(as(o_.auth, "GET", "/databases/x/users")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(head(as(auth_, "GET", base_)),
            "404 customer profile not found | Kein Kundenprofil gefunden");
  EXPECT_EQ(database_calls(), std::vector<std::string>{});

  // A database without any server answers 502 before its body is read.
  auto homeless = owner(9, false);
  // The customer has no site and the record no server, so there is nowhere to send the request.
  auto d = stored(homeless, "c9_shop");
  EXPECT_EQ(head(admin("POST", "/databases/" + std::to_string(d.id) + "/users", "not json")),
            "502 no server | Kein Server für diese Datenbank gefunden");
}

TEST_F(DatabaseUsersTest, AgentFailuresAnswer502WithTheStepsMessage) {
  // Applies to every route that has no reply of its own, so one setting makes all five steps fail.
  agent_.otherwise({.status = 409, .body = R"({"error":"user exists"})"});
  const std::string user = base_ + "/c7_ro";
  struct Case {
    std::string method, path, body, message;
  };
  const Case cases[] = {
      {"GET", base_, "", "Datenbankbenutzer konnten nicht abgefragt werden"},
      {"POST", base_, R"({"username":"c7_ro","password":"p","grants":[]})",
       "Datenbankbenutzer konnte nicht angelegt werden"},
      {"PUT", user, R"({"grants":[]})", "Berechtigungen konnten nicht aktualisiert werden"},
      {"DELETE", user, "", "Datenbankbenutzer konnte nicht gelöscht werden"},
      {"POST", user + "/password", R"({"password":"p"})", "Passwort konnte nicht geändert werden"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    auto r = as(o_.auth, tc.method, tc.path, tc.body);
    // The agent's 409 is not passed through as the status. The caller gets 502, and the original
    // code appears in the error text alone.
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), tc.message);
    EXPECT_NE(text(json_of(r)["error"]).find("returned HTTP 409"), std::string::npos) << r.body;
    // Exactly the two keys, the list's answer like the others.
    std::vector<std::string> keys;
    for (const auto& kv : json_of(r)) keys.emplace_back(kv.key());
    // Comparing the keys as a list also rules out a data key, even a null one.
    EXPECT_EQ(keys, (std::vector<std::string>{"error", "message"})) << r.body;
  }
  // A change that the agent refused leaves no audit row, so the rows stand for changes that went
  // through.
  EXPECT_EQ(audits(), std::vector<std::string>{});
}

// The list as the agent sent it: null stays null, an empty list stays [].
TEST_F(DatabaseUsersTest, TheListIsNullWhenTheAgentSentNone) {
  // An agent answer without the data key is treated like an explicit null; an empty list is kept
  // apart from both.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":null})", "null"}, {R"({})", "null"}, {R"({"data":[]})", "[]"}};
  for (const auto& [sent, want] : cases) {
    SCOPED_TRACE(sent);
    agent_.on("GET", "/api/v1/databases/c7_shop/users", {.body = sent});
    auto r = as(o_.auth, "GET", base_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), want);
    EXPECT_EQ(text(json_of(r)["message"]), "OK");
  }
}

TEST(DatabaseRules, NewLoginsCarryTheirCustomersPrefix) {
  // The bare prefix c7_ passes although nothing follows it. The hyphen and the line feed fail
  // despite the right prefix, so the function checks the characters of the whole name as well.
  const std::pair<std::string_view, bool> cases[] = {
      {"c7_shop", true},  {"c7_", true},     {"c8_shop", false},   {"c77_shop", false},
      {"C7_shop", false}, {"c7shop", false}, {"pma_x", false},     {"web_7_abcd", false},
      {"c7_a-b", false},  {"", false},       {"c7_shop\n", false},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(handlers::loginOfCustomer(name, 7), want) << name;
}

}  // namespace
}  // namespace zorvik::testing
