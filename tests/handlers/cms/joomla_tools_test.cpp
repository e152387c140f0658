// The Joomla relay tools through the assembled API: the body each tool
// sends to the agent and the answer it makes of the agent's reply, the
// order of body check and agent lookup, the gate of the customer routes,
// the rebuilt administrator login link, the language routes and the
// database download.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "handlers/cms/joomla_tools.h"
#include "models/accounts.h"
#include "joomla_fixture.h"

namespace zorvik::testing {
namespace {

using models::JoomlaInstallation;

// A stock 500 reply for the failure tests. The panel never passes this status on: it answers 502
// with the tool's own message, and the checks below rely on that difference.
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};
// The document root the agent must be told for the site that jowner(5, 12) sets up. It stays the
// same for an installation in a subdirectory such as "/cms", because that part travels separately
// as joomla_path.
const std::string kRoot5 = "/var/www/customers/web_5_abcd/public_html";

struct ToolRoute {
  std::string method, path;
  // True when an owner created with jowner's third argument false must get 403 permission_denied.
  // False when the tool stays open to that owner. A tool that changes sides needs its row changed
  // here.
  bool gated;
};
// Every tool of both groups, by the path below the installation.
const std::vector<ToolRoute> kTools = {
    {"POST", "/autologin", true},          {"POST", "/toggle-extension", true},
    {"POST", "/install-extension", true},  {"POST", "/remove-extension", true},
    {"POST", "/activate-template", true},  {"POST", "/reset-password", true},
    {"POST", "/users", true},              {"POST", "/users/create", true},
    {"POST", "/users/delete", true},       {"POST", "/users/update-password", true},
    {"POST", "/security-scan", false},     {"POST", "/harden", false},
    {"POST", "/db-optimize", true},        {"POST", "/export-db", true},
    {"POST", "/db-import", true},          {"POST", "/maintenance-mode", true},
    {"POST", "/cache-clean", true},        {"POST", "/cli", true},
    {"POST", "/language", false},          {"GET", "/language", false},
    {"POST", "/clone", true},              {"GET", "/staging", true},
    {"DELETE", "/staging/1", true},        {"POST", "/push-to-live", true}};

using JoomlaToolsTest = JoomlaFixture;

// Sends four requests per row of kTools: an unknown id, another customer's site, an id that is not
// a number, and the own site of a customer without the permission. The first three must fail alike
// for gated and ungated tools, so neither kind of route can skip the scoping.
TEST_F(JoomlaToolsTest, EveryToolIsBoundOnBothGroupsScopedAndGatedAsItsRowSays) {
  auto o = jowner(5, 12);
  auto other = jowner(6, 13);
  auto theirs = joomla(other, "/");
  // The false makes this owner the one whom gated tools refuse. The installation below is this
  // owner's own, so the scope check passes and a 403 can only come from the gate.
  auto gated = jowner(7, 14, false);
  auto mine = joomla(gated, "/");
  for (const auto& t : kTools) {
    // An administrator has no customer scope, so this 404 means that the row does not exist. The
    // id 999 must stay one that no installation of the test takes.
    auto r = admin(t.method, "/joomla/999" + t.path, "{}");
    EXPECT_EQ(head(r), "404 not found | Joomla-Installation nicht gefunden") << t.path;
    // Another customer's installation answers exactly like one that does not exist, so an owner
    // cannot find out which ids are in use. A 403 here would give that away.
    r = as(o.auth, t.method, base(theirs) + t.path, "{}");
    EXPECT_EQ(head(r), "404 not found | Joomla-Installation nicht gefunden") << t.path;
    r = as(o.auth, t.method, "/joomla/x" + t.path, "{}");
    EXPECT_EQ(head(r), "400 invalid id | ID must be a positive integer") << t.path;
    r = as(gated.auth, t.method, base(mine) + t.path, "{}");
    // For ungated tools only 403 and 501 are ruled out, since the final status depends on the
    // tool. With the body "{}", POST /harden for example ends in a 400 because "actions" is
    // required.
    if (t.gated) {
      EXPECT_EQ(r.status, 403) << t.path << " " << r.body;
      EXPECT_EQ(text(json_of(r)["error"]), "permission_denied") << t.path;
    } else {
      EXPECT_NE(r.status, 403) << t.path << " " << r.body;
      EXPECT_NE(r.status, 501) << t.path;
    }
  }
  // Only the ungated tools past the gate reached the agent.
  for (const auto& c : agent_.calls())
    EXPECT_TRUE(c.path == "/api/v1/joomla/security-scan" || c.path == "/api/v1/joomla/language/get")
        << c.path;
}

// Runs the table against one installation in "/cms" and compares both directions per row: the
// exact JSON that goes to the agent, and the status, error, message and data that come back. The
// agent's body is compared as a whole, so an extra key fails as surely as a lost one.
TEST_F(JoomlaToolsTest, ToolsSendTheirBodiesAndAnswerFromTheAgent) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/cms");
  // These three keys are expected in the body of every call in the table. They come from the
  // stored site and installation, not from the request, so a client cannot choose where a tool
  // works.
  const boost::json::object where{
      {"linux_username", "web_5_abcd"}, {"document_root", kRoot5}, {"joomla_path", "/cms"}};
  struct Case {
    std::string method, path, body;
    boost::json::object sent;  // beyond the location keys
    std::string agent_path;
    // JSON text that the loop wraps as {"data":...}, so "null" stands for a tool whose agent reply
    // carries nothing.
    std::string agent_data;  // the agent's "data"
    // Written as status, error and message: "201 null | Joomla-Benutzer erstellt" is a 201 whose
    // error is null.
    std::string want;        // head of the answer
    std::string data;        // the answer's data
  };
  // The rows pin which keys survive. Toggle sends "enable" only when it is true, so
  // {"extension_id":12,"enable":false,"slug":"s","url":"u"} reaches the agent as extension_id 12
  // alone, while maintenance-mode sends an explicit false. Template and user tools send absent
  // fields as "" or 0. In the answers, db-optimize drops the agent's data, a language change
  // echoes the requested "de-DE" although the agent says "en-GB", and reading a language the agent
  // does not name yields "".
  const std::vector<Case> cases = {
      {"POST", "/toggle-extension", R"({"extension_id":12})", {{"extension_id", 12}},
       "/api/v1/joomla/extension/toggle", "null", "200 null | OK", "null"},
      {"POST", "/toggle-extension", R"({"extension_id":12,"enable":false,"slug":"s","url":"u"})",
       {{"extension_id", 12}}, "/api/v1/joomla/extension/toggle", "null", "200 null | OK", "null"},
      {"POST", "/toggle-extension", R"({"extension_id":12,"enable":true})",
       {{"extension_id", 12}, {"enable", true}}, "/api/v1/joomla/extension/toggle", "null",
       "200 null | OK", "null"},
      {"POST", "/toggle-extension", "{}", {}, "/api/v1/joomla/extension/toggle", "null",
       "200 null | OK", "null"},
      {"POST", "/install-extension", R"({"url":"https://x.example/e.zip","extension_id":3})",
       {{"url", "https://x.example/e.zip"}}, "/api/v1/joomla/extension/install", "null",
       "200 null | Erweiterung installiert", "null"},
      {"POST", "/install-extension", R"({"slug":"akeeba","enable":true})", {{"slug", "akeeba"}},
       "/api/v1/joomla/extension/install", "null", "200 null | Erweiterung installiert", "null"},
      {"POST", "/install-extension", "{}", {}, "/api/v1/joomla/extension/install", "null",
       "200 null | Erweiterung installiert", "null"},
      {"POST", "/remove-extension", R"({"extension_id":7,"enable":true,"slug":"x"})",
       {{"extension_id", 7}}, "/api/v1/joomla/extension/remove", "null",
       "200 null | Erweiterung entfernt", "null"},
      {"POST", "/remove-extension", "{}", {}, "/api/v1/joomla/extension/remove", "null",
       "200 null | Erweiterung entfernt", "null"},
      {"POST", "/activate-template", R"({"template_id":9})", {{"template_id", 9}, {"client", ""}},
       "/api/v1/joomla/template/activate", "null", "200 null | Template aktiviert", "null"},
      {"POST", "/activate-template", R"({"template_id":9,"client":"administrator"})",
       {{"template_id", 9}, {"client", "administrator"}}, "/api/v1/joomla/template/activate",
       "null", "200 null | Template aktiviert", "null"},
      {"POST", "/users", "", {}, "/api/v1/joomla/users", R"([{"id":1,"username":"jadmin"}])",
       "200 null | OK", R"([{"id":1,"username":"jadmin"}])"},
      {"POST", "/users", "", {}, "/api/v1/joomla/users", "[]", "200 null | OK", "[]"},
      {"POST", "/users/create", "{}",
       {{"name", ""}, {"username", ""}, {"email", ""}, {"password", ""}, {"group", ""}},
       "/api/v1/joomla/users/create", "null", "201 null | Joomla-Benutzer erstellt", "null"},
      {"POST", "/users/create",
       R"({"name":"Eva","username":"eva","email":"eva@c5.example","password":"p w","group":"Editor"})",
       {{"name", "Eva"}, {"username", "eva"}, {"email", "eva@c5.example"}, {"password", "p w"},
        {"group", "Editor"}},
       "/api/v1/joomla/users/create", "null", "201 null | Joomla-Benutzer erstellt", "null"},
      {"POST", "/users/delete", "{}", {{"user_id", 0}}, "/api/v1/joomla/users/delete", "null",
       "200 null | Joomla-Benutzer gelöscht", "null"},
      {"POST", "/users/update-password", R"({"user_id":3,"password":"n"})",
       {{"user_id", 3}, {"password", "n"}}, "/api/v1/joomla/users/update-password", "null",
       "200 null | Passwort aktualisiert", "null"},
      {"POST", "/security-scan", "", {}, "/api/v1/joomla/security-scan", R"({"issues":[1]})",
       "200 null | OK", R"({"issues":[1]})"},
      {"POST", "/security-scan", "", {}, "/api/v1/joomla/security-scan", "null", "200 null | OK",
       "null"},
      {"POST", "/harden", R"({"actions":[]})", {{"actions", boost::json::array{}}},
       "/api/v1/joomla/harden", R"({"applied":[]})", "200 null | Hardening angewandt",
       R"({"applied":[]})"},
      {"POST", "/db-optimize", "", {}, "/api/v1/joomla/db-optimize", R"({"x":1})",
       "200 null | Datenbank optimiert", "null"},
      {"POST", "/db-import", R"({"sql_path":"/var/www/customers/web_5_abcd/d.sql"})",
       {{"sql_path", "/var/www/customers/web_5_abcd/d.sql"}},
       "/api/v1/joomla/db-import", "null", "200 null | Datenbank importiert", "null"},
      {"POST", "/maintenance-mode", "{}", {{"enable", false}}, "/api/v1/joomla/maintenance-mode",
       "null", "200 null | Wartungsmodus deaktiviert", "null"},
      {"POST", "/maintenance-mode", R"({"enable":true})", {{"enable", true}},
       "/api/v1/joomla/maintenance-mode", "null", "200 null | Wartungsmodus aktiviert", "null"},
      {"POST", "/cache-clean", "", {}, "/api/v1/joomla/cache-clean", "null",
       "200 null | Cache geleert", "null"},
      {"POST", "/cli", R"({"command":"extension:list --type=plugin"})",
       {{"command", "extension:list --type=plugin"}}, "/api/v1/joomla/cli", R"({"output":"ok"})",
       "200 null | OK", R"({"output":"ok"})"},
      {"POST", "/language", R"({"language":"de-DE"})", {{"language", "de-DE"}},
       "/api/v1/joomla/language", R"({"language":"en-GB"})", "200 null | Sprache geändert",
       R"({"language":"de-DE"})"},
      {"GET", "/language", "", {}, "/api/v1/joomla/language/get", R"({"language":"de-DE"})",
       "200 null | OK", R"({"language":"de-DE"})"},
      {"GET", "/language", "", {}, "/api/v1/joomla/language/get", "{}", "200 null | OK",
       R"({"language":""})"},
  };
  for (const auto& tc : cases) {
    // Set anew for each row because rows share agent paths: /users first answers one user and then
    // an empty list. The method is POST even for GET /language, since the panel calls the agent by
    // POST there too.
    agent_.on("POST", tc.agent_path, {.body = R"({"data":)" + tc.agent_data + "}"});
    auto r = as(o.auth, tc.method, base(j) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.path << " " << tc.body << " " << r.body;
    // Both sides go through the serializer, so spacing in the table does not matter, but the order
    // of keys within an object does.
    EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
              boost::json::serialize(boost::json::parse(tc.data)))
        << tc.path << " " << tc.body;
    // The list covers the whole test, not just this row: at the fourth toggle row it holds four
    // calls. Only the last one belongs to the current request.
    auto sent = calls("POST", tc.agent_path);
    ASSERT_FALSE(sent.empty()) << tc.path;
    // Copies the location keys and adds the row's own. For /users/delete with "{}" this gives the
    // three keys plus user_id 0. Comparing objects ignores key order.
    boost::json::object want = where;
    for (const auto& [k, v] : tc.sent) want[k] = v;
    EXPECT_EQ(body_of(sent.back()), want) << tc.path << " " << tc.body;
  }
  // Every agent call was one of the table's, none more.
  EXPECT_EQ(agent_.calls().size(), cases.size());
}

// Sends the same bad bodies twice, first with the site's server active and then with it inactive.
// Which error wins in the second pass shows whether a tool reads its body or looks up the agent
// first.
TEST_F(JoomlaToolsTest, BadBodiesAnswer400BeforeOrAfterTheAgentLookupAsEachToolSays) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/");
  struct Case {
    std::string path, body, want;  // with the server active
    // Equal to want for tools that check the body first, and the 502 of the lookup for those that
    // ask for the agent first.
    std::string want_down;         // with the site's server inactive
  };
  // Built at run time because the error text carries the id of the fixture's server row.
  const std::string down =
      "502 server " + std::to_string(web_.id) + " (web1) is inactive | Server nicht erreichbar";
  // Expected both for an absent template_id and for an explicit 0, because "required" treats the
  // zero value as not given.
  const std::string no_template =
      "400 Key: 'template_id' Error:Field validation for 'template_id' failed on the 'required' "
      "tag | Ungültige Anfrage";
  // The text ends right after the bar because a refused language change answers with an empty
  // message, unlike the other tools here. An empty string fails "required" just as an absent key
  // does.
  const std::string no_language =
      "400 Key: 'language' Error:Field validation for 'language' failed on the 'required' tag | ";
  const std::vector<Case> cases = {
      // The extension and template tools and the language change read their body first.
      {"/activate-template", "{}", no_template, no_template},
      {"/activate-template", R"({"template_id":0,"client":"site"})", no_template, no_template},
      {"/toggle-extension", "", "400 EOF | Ungültige Anfrage", "400 EOF | Ungültige Anfrage"},
      {"/install-extension", R"({"slug":5})",
       "400 json: cannot unmarshal number into field slug of type string | Ungültige Anfrage",
       "400 json: cannot unmarshal number into field slug of type string | Ungültige Anfrage"},
      {"/language", "{}", no_language, no_language},
      {"/language", R"({"language":""})", no_language, no_language},
      // The others ask for the agent first.
      {"/users/create", "", "400 EOF | Ungültige Anfrage", down},
      {"/users/delete", R"({"user_id":"3"})",
       "400 json: cannot unmarshal string into field user_id of type int64 | Ungültige Anfrage",
       down},
      {"/harden", "{}",
       "400 Key: 'actions' Error:Field validation for 'actions' failed on the 'required' tag | "
       "Ungültige Anfrage",
       down},
      {"/maintenance-mode", "not json",
       "400 invalid character 'o' in literal null (expecting 'u') | Ungültige Anfrage", down},
      {"/db-import", "{}",
       "400 Key: 'sql_path' Error:Field validation for 'sql_path' failed on the 'required' tag | "
       "Ungültige Anfrage",
       down},
      {"/cli", R"({"command":""})",
       "400 Key: 'command' Error:Field validation for 'command' failed on the 'required' tag | "
       "Ungültige Anfrage",
       down},
      // Control characters never reach the agent's commands and files.
      {"/cli", R"({"command":"cache:clean\nrm -rf ~"})",
       "400 command: control characters are not allowed | Ungültige Anfrage", down},
      {"/language", R"({"language":"de\u0001DE"})",
       "400 language: control characters are not allowed | ",
       "400 language: control characters are not allowed | "},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& tc : cases) {
    auto r = as(o.auth, "POST", base(j) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.path << " " << tc.body;
  }
  // Must come between the two loops: from here on the agent lookup fails for this site, while the
  // first loop needs it to succeed so that the body errors show.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  for (const auto& tc : cases) {
    auto r = as(o.auth, "POST", base(j) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want_down) << tc.path << " " << tc.body;
  }
  // Covers both passes: neither a refused body nor an inactive server may lead to a call.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
}

// Lets the agent fail with 500 once per tool and checks the shared shape of the answer: 502, the
// tool's message, null data and some error text.
TEST_F(JoomlaToolsTest, AgentFailuresAnswer502WithEachToolsMessage) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/");
  struct Case {
    std::string method, path, body, agent_path, message;
  };
  // The bodies must pass each tool's own checks, or a 400 would hide the agent's failure. Hence
  // template_id 1 instead of "{}", and an sql_path under the customer's own directory. GET
  // /language is the one row with an empty message.
  const std::vector<Case> cases = {
      {"POST", "/autologin", "", "/api/v1/joomla/autologin", "Auto-Login konnte nicht generiert werden"},
      {"POST", "/toggle-extension", "{}", "/api/v1/joomla/extension/toggle", "Erweiterungs-Aktion fehlgeschlagen"},
      {"POST", "/install-extension", "{}", "/api/v1/joomla/extension/install", "Erweiterungsinstallation fehlgeschlagen"},
      {"POST", "/remove-extension", "{}", "/api/v1/joomla/extension/remove", "Erweiterung konnte nicht entfernt werden"},
      {"POST", "/activate-template", R"({"template_id":1})", "/api/v1/joomla/template/activate", "Template konnte nicht aktiviert werden"},
      {"POST", "/reset-password", "", "/api/v1/joomla/reset-password", "Passwort-Reset fehlgeschlagen"},
      {"POST", "/users", "", "/api/v1/joomla/users", "Benutzer laden fehlgeschlagen"},
      {"POST", "/users/create", "{}", "/api/v1/joomla/users/create", "Benutzer erstellen fehlgeschlagen"},
      {"POST", "/users/delete", "{}", "/api/v1/joomla/users/delete", "Benutzer löschen fehlgeschlagen"},
      {"POST", "/users/update-password", "{}", "/api/v1/joomla/users/update-password", "Passwort ändern fehlgeschlagen"},
      {"POST", "/security-scan", "", "/api/v1/joomla/security-scan", "Sicherheitsscan fehlgeschlagen"},
      {"POST", "/harden", R"({"actions":["a"]})", "/api/v1/joomla/harden", "Hardening fehlgeschlagen"},
      {"POST", "/db-optimize", "", "/api/v1/joomla/db-optimize", "DB-Optimierung fehlgeschlagen"},
      {"POST", "/db-import", R"({"sql_path":"/var/www/customers/web_5_abcd/a.sql"})", "/api/v1/joomla/db-import", "DB-Import fehlgeschlagen"},
      {"POST", "/maintenance-mode", "{}", "/api/v1/joomla/maintenance-mode", "Wartungsmodus fehlgeschlagen"},
      {"POST", "/cache-clean", "", "/api/v1/joomla/cache-clean", "Cache-Bereinigung fehlgeschlagen"},
      {"POST", "/cli", R"({"command":"list"})", "/api/v1/joomla/cli", "Joomla-CLI fehlgeschlagen"},
      {"POST", "/language", R"({"language":"de-DE"})", "/api/v1/joomla/language", "Sprache konnte nicht geändert werden"},
      {"GET", "/language", "", "/api/v1/joomla/language/get", ""},
  };
  for (const auto& tc : cases) {
    agent_.on("POST", tc.agent_path, kAgentDown);
    auto r = as(o.auth, tc.method, base(j) + tc.path, tc.body);
    EXPECT_EQ(r.status, 502) << tc.path << " " << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), tc.message) << tc.path;
    EXPECT_TRUE(json_of(r)["data"].is_null()) << tc.path;
    // Only the presence of an error is pinned, not its wording, which may differ from tool to
    // tool.
    EXPECT_FALSE(text(json_of(r)["error"]).empty()) << tc.path;
  }
  // A failed login must not be recorded as issued. The fallback of -1 makes a failed query break
  // the test instead of passing as a count of zero.
  EXPECT_EQ(db::count<models::AuditLog>(pool(), db::Query<models::AuditLog>().where_eq(
                                                    &models::AuditLog::action, "joomla_autologin"))
                .value_or(-1),
            0);
}

// Needs no fixture, since the function works on its four strings alone. The point is that the
// agent supplies only the login query; host, path and script name come from the panel's own data.
TEST(JoomlaLoginURL, IsRebuiltOnThePanelsViewOfTheSiteAddress) {
  struct Case {
    std::string site_url, domain, path, agent_url, want;
  };
  const std::vector<Case> cases = {
      {"https://c5.example///", "c5.example", "/", "https://agent.internal/x?zv_token=abc",
       "https://c5.example/administrator/zv_autologin.php?zv_token=abc"},
      {"", "c5.example", "/", "http://h/administrator/zv_autologin.php?zv_autologin=q1&u=2",
       "https://c5.example/administrator/zv_autologin.php?zv_autologin=q1&u=2"},
      {"", "c5.example", "", "?zv_token=t", "https://c5.example/administrator/zv_autologin.php?zv_token=t"},
      {"", "c5.example", "/cms/", "zv_token=t", "https://c5.example/cms/administrator/zv_autologin.php?zv_token=t"},
      {"", "c5.example", "cms", "zv_token=t", "https://c5.example/cms/administrator/zv_autologin.php?zv_token=t"},
      // Both keys, "zv_autologin=" first: the query starts at "zv_token=".
      {"https://c5.example/cms", "c5.example", "/cms",
       "https://other/a.php?zv_autologin=1&zv_token=xyz&b=2",
       "https://c5.example/cms/administrator/zv_autologin.php?zv_token=xyz&b=2"},
      // Neither key: the administration's start page; the agent's URL is dropped.
      {"https://c5.example/", "c5.example", "/", "https://evil.example/steal?token=1",
       "https://c5.example/administrator/"},
      {"https://c5.example", "c5.example", "/", "", "https://c5.example/administrator/"},
      {"/", "c5.example", "/", "", "https://c5.example/administrator/"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(handlers::joomlaLoginURL(tc.site_url, tc.domain, tc.path, tc.agent_url), tc.want)
        << tc.site_url << " " << tc.path << " " << tc.agent_url;
}

// Goes through a failed call, a customer's login and an administrator's login in this order, so
// the number of audit rows must read 0, 1 and 2.
TEST_F(JoomlaToolsTest, LoginLinkIsRebuiltAndWritesOneAuditRowOnSuccessOnly) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/cms", "https://c5.example/cms/");
  // The counts below take in the whole table, so rows written during setup have to go first.
  ASSERT_TRUE(pool().exec("TRUNCATE audit_logs"));

  agent_.on("POST", "/api/v1/joomla/autologin", kAgentDown);
  EXPECT_EQ(as(o.auth, "POST", base(j) + "/autologin").status, 502);
  EXPECT_EQ(db::count<models::AuditLog>(pool()).value_or(-1), 0);
  auto failed = logs_.with_msg("joomla autologin: agent call failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["install_id"].to_number<uint64_t>(), j.id);

  // The reply names an internal host and another script, "x.php". Only "zv_token=abc" may show up
  // in the answer.
  agent_.on("POST", "/api/v1/joomla/autologin",
            {.body = R"({"data":{"redirect_url":"http://10.0.0.5/cms/administrator/x.php?zv_token=abc"}})"});
  auto r = as(o.auth, "POST", base(j) + "/autologin");
  EXPECT_EQ(head(r), "200 null | OK");
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{
                {"redirect_url", "https://c5.example/cms/administrator/zv_autologin.php?zv_token=abc"}}));
  // The login call carries the location keys and nothing else.
  EXPECT_EQ(body_of(calls("POST", "/api/v1/joomla/autologin").back()),
            (boost::json::object{
                {"linux_username", "web_5_abcd"}, {"document_root", kRoot5}, {"joomla_path", "/cms"}}));
  auto rows = db::list<models::AuditLog>(pool(), db::Query<models::AuditLog>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& a = rows->front();
  EXPECT_EQ(a.action, "joomla_autologin");
  EXPECT_EQ(a.resource_type, "joomla");
  EXPECT_EQ(a.resource_id, j.id);
  // The row keeps the stored address as it is, with its trailing slash, although the link is built
  // from the trimmed form.
  EXPECT_EQ(a.resource_name, "https://c5.example/cms/");
  // customer_filter is the customer the request was limited to, here 5. An administrator's
  // request, which has no such limit, records 0 further down.
  EXPECT_EQ(a.details,
            "actor_user_id=" + std::to_string(o.customer.user_id) + " customer_filter=5");
  EXPECT_EQ(logs_.with_msg("joomla autologin URL issued").size(), 1u);

  // Without a stored URL the site's domain and the path make the base.
  ASSERT_TRUE(pool().exec("UPDATE joomla_installations SET site_url = '' WHERE id = $1", {j.id}));
  r = admin("POST", base(j) + "/autologin");
  EXPECT_EQ(json_of(r)["data"].at("redirect_url"),
            "https://c5.example/cms/administrator/zv_autologin.php?zv_token=abc");
  // Sorted by id so that back() is surely the administrator's row. Without an order the database
  // may return the two in either sequence.
  rows = db::list<models::AuditLog>(pool(), db::Query<models::AuditLog>().order_by(&models::AuditLog::id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE(rows->back().details.ends_with(" customer_filter=0")) << rows->back().details;
}

// The new password goes back to the caller in clear but is stored encrypted, and it must not
// appear in the log.
TEST_F(JoomlaToolsTest, ResetPasswordSealsTheAgentsPasswordOntoTheRow) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/");
  // A recognisable value, so the check after the failed call can tell an untouched column from one
  // that was overwritten or emptied.
  ASSERT_TRUE(pool().exec(
      "UPDATE joomla_installations SET admin_password_enc = 'old' WHERE id = $1", {j.id}));
  agent_.on("POST", "/api/v1/joomla/reset-password", kAgentDown);
  EXPECT_EQ(as(o.auth, "POST", base(j) + "/reset-password").status, 502);
  EXPECT_EQ(jrow(j.id).admin_password_enc, "old");

  agent_.on("POST", "/api/v1/joomla/reset-password",
            {.body = R"({"data":{"new_password":"Jm9&secret"}})"});
  auto r = as(o.auth, "POST", base(j) + "/reset-password");
  EXPECT_EQ(head(r), "200 null | Passwort zurückgesetzt");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"new_password", "Jm9&secret"}}));
  // Decrypted before comparing, which shows both that the column holds ciphertext under the
  // panel's key and that it belongs to the password just returned.
  auto clear = crypto::Decrypt(test_secret_key(), jrow(j.id).admin_password_enc);
  ASSERT_TRUE(clear) << clear.error().message();
  EXPECT_EQ(*clear, "Jm9&secret");
  EXPECT_EQ(logs_.with_msg("joomla admin password reset via panel").size(), 1u);
  // Looks for the first letters only. A log encoder may escape the "&", and a search for the full
  // password would then miss it.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("Jm9"), std::string::npos) << line;
}

// This tool answers with a raw file on success and with the usual JSON envelope on failure, so the
// two halves check different things.
TEST_F(JoomlaToolsTest, ExportAnswersTheWholeDumpAsAFileOr502) {
  auto o = jowner(5, 12);
  auto j = joomla(o, "/");
  // Holds line breaks, quotes, angle brackets and an ampersand, which a detour through JSON or
  // HTML escaping would alter. The body is compared byte for byte.
  const std::string dump = "-- dump\nINSERT INTO jos_content VALUES (1,'<b>&');\n";
  agent_.on("POST", "/api/v1/joomla/export-db",
            {.body = dump, .content_type = "application/octet-stream"});
  auto r = as(o.auth, "POST", base(j) + "/export-db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, dump);
  // The panel sets its own type here; the agent's "application/octet-stream" is not passed
  // through.
  EXPECT_EQ(r.header("Content-Type"), "application/sql");
  // The name is made of the site's domain and the current day, so this literal holds only while
  // the panel's clock stands on that day.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"joomla_db_c5.example_2025-03-07.sql\"");
  EXPECT_EQ(body_of(calls("POST", "/api/v1/joomla/export-db").back()),
            (boost::json::object{
                {"linux_username", "web_5_abcd"}, {"document_root", kRoot5}, {"joomla_path", "/"}}));

  // An agent status of 404 also becomes 502, because a 404 from the panel would read as an unknown
  // installation. The agent's status and body stay visible in the error text.
  agent_.on("POST", "/api/v1/joomla/export-db", {.status = 404, .body = "no such db"});
  r = as(o.auth, "POST", base(j) + "/export-db");
  EXPECT_EQ(head(r), "502 agent export-db HTTP 404: no such db | DB-Export fehlgeschlagen");
}

}  // namespace
}  // namespace zorvik::testing
