// The WordPress relay tools through the assembled API: the body each tool
// sends to the agent and the answer it makes of the agent's reply, the
// order of body check and agent lookup, the gate of the customer routes,
// the login link's audit row, the sealed new password and the database
// download.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "models/accounts.h"
#include "support/resetting_agent.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::WordPressInstallation;

// Most checks are tables: a case gives a path and a request body, a loop sends it over HTTP, and
// the answer is compared together with the last body recorded at the agent. The full list of paths
// serves where all tools must behave alike, namely for unknown installations and the permission
// gate. Three tools do more than relay and have tests of their own: the login link writes an audit
// row, the password reset seals a value into the installation's row, and the export spools a file.
// Tests of refusals end by checking that the agent's call list is empty.
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};

// Every tool of both groups, by the path below the installation.
const std::vector<std::string> kToolPaths = {
    "/autologin",      "/plugin/toggle",    "/plugin/install",         "/plugin/delete",
    "/theme/activate", "/theme/install",    "/theme/delete",           "/reset-password",
    "/plugin/upload",  "/theme/upload",     "/users",                  "/users/create",
    "/users/delete",   "/users/update-password", "/db-optimize",       "/export-db",
    "/db-import",      "/security-scan",    "/verify-checksums",       "/harden",
    "/maintenance-mode", "/debug-mode",     "/cache-status",           "/cache-setup",
    "/cache-remove",   "/cache-flush",      "/wp-cli"};

// The fixed clock matters to the export, whose file name carries the date. Noon UTC on March 7 is
// still March 7 at UTC-12, where it is midnight, and at UTC+11, where it is 23:00.
class WordPressToolsTest : public WordPressTest {
 protected:
  void SetUp() override {
    // Noon, so that the panel host's own time zone keeps the day.
    clock_.wall = [] { return *Time::parse_rfc3339("2025-03-07T12:00:00Z"); };
    WordPressTest::SetUp();
  }
  std::string base(const WordPressInstallation& w) { return "/wordpress/" + std::to_string(w.id); }
};

// "{}" lacks fields that several tools require, yet the answer is about the installation, so that
// is resolved before the body is judged. The id comes even earlier: "x" is a 400 without any
// lookup. A path bound on only one of the groups would not give the expected message on the other.
TEST_F(WordPressToolsTest, EveryToolIsBoundOnBothGroupsAndScoped) {
  auto o = owner(5, 12);
  auto other = owner(6, 13);
  auto theirs = installed(other, "/");
  for (const auto& p : kToolPaths) {
    auto r = admin("POST", "/wordpress/999" + p, "{}");
    EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden") << p;
    // Another customer's installation answers like a missing one.
    r = as(o.auth, "POST", base(theirs) + p, "{}");
    EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden") << p;
    r = as(o.auth, "POST", "/wordpress/x" + p, "{}");
    EXPECT_EQ(head(r), "400 invalid id | ID must be a positive integer") << p;
  }
  EXPECT_TRUE(agent_.calls().empty());
}

// The tools build one kind of agent body, the location of the installation plus their own fields,
// and hand the agent's data back unchanged. Status and message are fixed per tool; creating a user
// is the one case with 201.
TEST_F(WordPressToolsTest, ToolsSendTheirBodiesAndAnswerFromTheAgent) {
  auto o = owner(5, 12);
  auto w = installed(o, "/blog");
  // The location keys of a relay body. User and document root come from the site, wp_path from the
  // installation. A case lists only what its tool adds.
  const boost::json::object where{{"linux_username", "web_5_abcd"},
                                  {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                  {"wp_path", "/blog"}};
  struct Case {
    std::string path, body;
    boost::json::object sent;  // beyond the location keys
    std::string agent_path;
    std::string agent_data;  // the agent's "data"
    std::string want;        // head of the answer
    std::string data;        // the answer's data
  };
  // Fields a tool does not know are dropped: toggle forwards action but not activate, install the
  // reverse. A false activate is left out by the install tools but sent by the uploads. Field
  // names match in any letter case, as "SLUG" shows. The user and mode tools turn absent fields
  // into "", 0 or false and do not refuse them. An empty list and null from the agent stay
  // distinct in the answer.
  const std::vector<Case> cases = {
      {"/plugin/toggle", R"({"slug":"akismet","action":"deactivate","activate":true})",
       {{"slug", "akismet"}, {"action", "deactivate"}}, "/api/v1/wordpress/plugin/toggle", "null",
       "200 null | OK", "null"},
      {"/plugin/toggle", R"({"SLUG":"akismet"})", {{"slug", "akismet"}},
       "/api/v1/wordpress/plugin/toggle", "null", "200 null | OK", "null"},
      {"/plugin/install", R"({"slug":"akismet","activate":true,"action":"x"})",
       {{"slug", "akismet"}, {"activate", true}}, "/api/v1/wordpress/plugin/install", "null",
       "200 null | Plugin installiert", "null"},
      {"/plugin/install", R"({"slug":"akismet","activate":false})", {{"slug", "akismet"}},
       "/api/v1/wordpress/plugin/install", "null", "200 null | Plugin installiert", "null"},
      {"/plugin/delete", R"({"slug":"hello","activate":true})", {{"slug", "hello"}},
       "/api/v1/wordpress/plugin/delete", "null", "200 null | Plugin gelöscht", "null"},
      {"/theme/activate", R"({"slug":"twentyone"})", {{"slug", "twentyone"}},
       "/api/v1/wordpress/theme/activate", "null", "200 null | Theme aktiviert", "null"},
      {"/theme/install", R"({"slug":"astra","activate":true})",
       {{"slug", "astra"}, {"activate", true}}, "/api/v1/wordpress/theme/install", "null",
       "200 null | Theme installiert", "null"},
      {"/theme/delete", R"({"slug":"astra"})", {{"slug", "astra"}},
       "/api/v1/wordpress/theme/delete", "null", "200 null | Theme gelöscht", "null"},
      {"/plugin/upload", R"({"zip_path":"/var/www/customers/web_5_abcd/p.zip"})",
       {{"zip_path", "/var/www/customers/web_5_abcd/p.zip"}, {"activate", false}}, "/api/v1/wordpress/plugin/upload",
       "null", "200 null | Plugin installiert", "null"},
      {"/theme/upload", R"({"zip_path":"/var/www/customers/web_5_abcd/t.zip","activate":true})",
       {{"zip_path", "/var/www/customers/web_5_abcd/t.zip"}, {"activate", true}}, "/api/v1/wordpress/theme/upload", "null",
       "200 null | Theme installiert", "null"},
      {"/users", "", {}, "/api/v1/wordpress/users", R"([{"ID":1,"user_login":"admin"}])",
       "200 null | OK", R"([{"ID":1,"user_login":"admin"}])"},
      {"/users", "", {}, "/api/v1/wordpress/users", "[]", "200 null | OK", "[]"},
      {"/users", "", {}, "/api/v1/wordpress/users", "null", "200 null | OK", "null"},
      {"/users/create", "{}",
       {{"username", ""}, {"email", ""}, {"password", ""}, {"role", ""}},
       "/api/v1/wordpress/users/create", "null", "201 null | WordPress-Benutzer erstellt", "null"},
      {"/users/create",
       R"({"username":"eva","email":"eva@c5.example","password":"p w","role":"editor"})",
       {{"username", "eva"}, {"email", "eva@c5.example"}, {"password", "p w"}, {"role", "editor"}},
       "/api/v1/wordpress/users/create", "null", "201 null | WordPress-Benutzer erstellt", "null"},
      {"/users/delete", "{}", {{"user_id", 0}, {"reassign_to", 0}},
       "/api/v1/wordpress/users/delete", "null", "200 null | WordPress-Benutzer gelöscht", "null"},
      {"/users/update-password", R"({"user_id":3,"password":"n"})",
       {{"user_id", 3}, {"password", "n"}}, "/api/v1/wordpress/users/update-password", "null",
       "200 null | Passwort aktualisiert", "null"},
      {"/security-scan", "", {}, "/api/v1/wordpress/security-scan", R"({"issues":[1]})",
       "200 null | OK", R"({"issues":[1]})"},
      {"/security-scan", "", {}, "/api/v1/wordpress/security-scan", "null", "200 null | OK",
       "null"},
      {"/verify-checksums", "", {}, "/api/v1/wordpress/verify-checksums", R"({"ok":true})",
       "200 null | OK", R"({"ok":true})"},
      {"/harden", R"({"actions":[]})", {{"actions", boost::json::array{}}},
       "/api/v1/wordpress/harden", R"({"applied":[]})", "200 null | OK", R"({"applied":[]})"},
      {"/harden", R"({"actions":["disable_xmlrpc"]})",
       {{"actions", boost::json::array{"disable_xmlrpc"}}}, "/api/v1/wordpress/harden", "null",
       "200 null | OK", "null"},
      {"/maintenance-mode", "{}", {{"enable", false}}, "/api/v1/wordpress/maintenance-mode",
       "null", "200 null | Wartungsmodus deaktiviert", "null"},
      {"/maintenance-mode", R"({"enable":true})", {{"enable", true}},
       "/api/v1/wordpress/maintenance-mode", "null", "200 null | Wartungsmodus aktiviert", "null"},
      {"/debug-mode", "{}", {{"enable", false}}, "/api/v1/wordpress/debug-mode", "null",
       "200 null | Debug-Modus deaktiviert", "null"},
      {"/debug-mode", R"({"enable":true})", {{"enable", true}}, "/api/v1/wordpress/debug-mode",
       "null", "200 null | Debug-Modus aktiviert", "null"},
      {"/db-optimize", "", {}, "/api/v1/wordpress/db-optimize", "null",
       "200 null | Datenbank optimiert", "null"},
      {"/db-import", R"({"sql_path":"/var/www/customers/web_5_abcd/d.sql"})", {{"sql_path", "/var/www/customers/web_5_abcd/d.sql"}},
       "/api/v1/wordpress/db-import", "null", "200 null | Datenbank importiert", "null"},
      // Without a stored site address the site's domain over HTTPS.
      {"/cache-status", "", {{"site_url", "https://c5.example"}}, "/api/v1/wordpress/cache-status",
       R"({"plugin":"redis"})", "200 null | OK", R"({"plugin":"redis"})"},
      {"/cache-setup", R"({"plugin":"redis-cache"})", {{"plugin", "redis-cache"}},
       "/api/v1/wordpress/cache-setup", "null", "200 null | Cache eingerichtet", "null"},
      {"/cache-remove", R"({"plugin":"redis-cache"})", {{"plugin", "redis-cache"}},
       "/api/v1/wordpress/cache-remove", "null", "200 null | Cache-Plugin entfernt", "null"},
      {"/cache-flush", "", {}, "/api/v1/wordpress/cache-flush", "null", "200 null | Cache geleert",
       "null"},
      {"/wp-cli", R"({"command":"plugin list --format=json"})",
       {{"command", "plugin list --format=json"}}, "/api/v1/wordpress/wp-cli",
       R"({"output":"[]","exit_code":0})", "200 null | OK", R"({"exit_code":0,"output":"[]"})"},
  };
  for (const auto& tc : cases) {
    agent_.on("POST", tc.agent_path, {.body = R"({"data":)" + tc.agent_data + "}"});
    // Calls pile up over the loop, and /users alone appears three times with different replies.
    // The count taken before the request makes "exactly one more" checkable.
    const size_t before = calls("POST", tc.agent_path).size();
    auto r = as(o.auth, "POST", base(w) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.path << " " << tc.body << " -> " << r.body;
    // Compared as parsed JSON, where the order of keys does not count: the /wp-cli case expects
    // exit_code and output the other way round than the agent sends them.
    EXPECT_EQ(json_of(r)["data"], boost::json::parse(tc.data)) << tc.path << " " << tc.body;
    auto sent = calls("POST", tc.agent_path);
    ASSERT_EQ(sent.size(), before + 1) << tc.path << " " << tc.body;
    // The case's keys are laid over a copy of the location keys. Comparing the full object then
    // also catches a key that the tool should have dropped.
    auto want = where;
    for (const auto& [k, v] : tc.sent) want[k] = v;
    EXPECT_EQ(body_of(sent.back()), want) << tc.path << " " << tc.body;
  }
  // Nothing of it reaches the registry row.
  EXPECT_EQ(row(w.id).updated_at, w.updated_at);
}

// Two choices are tested on both sides. document_root is the copy's staging path if it has one,
// else the site's root. site_url is the stored address, else the site's domain, else no key at
// all.
TEST_F(WordPressToolsTest, StagingCopiesAndStoredAddressesAreWhatTheAgentGets) {
  auto o = owner(5, 12);
  auto live = installed(o, "/");
  auto copy = installed(o, "/stg");
  auto empty_copy = installed(o, "/stg2");
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, staging_path = '/srv/stg', "
      "site_url = 'https://stg.c5.example' WHERE id = $2",
      {live.id, copy.id}));
  // A copy by its parent id, but without a directory. It falls back to the site's document root,
  // since an empty path would name no place for the agent to work in.
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, staging_path = '' WHERE id = $2",
      {live.id, empty_copy.id}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET domain = '' WHERE id = 12"));

  struct Case {
    uint64_t id;
    boost::json::object want;
  };
  for (const auto& tc : std::vector<Case>{
           {copy.id,
            {{"linux_username", "web_5_abcd"},
             {"document_root", "/srv/stg"},
             {"wp_path", "/stg"},
             {"site_url", "https://stg.c5.example"}}},
           // Neither a stored address nor a domain: no site_url key at all.
           {empty_copy.id,
            {{"linux_username", "web_5_abcd"},
             {"document_root", "/var/www/customers/web_5_abcd/public_html"},
             {"wp_path", "/stg2"}}},
       }) {
    auto r = admin("POST", "/wordpress/" + std::to_string(tc.id) + "/cache-status");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/cache-status").back()), tc.want);
  }
  // A site whose document root is absolute keeps it.
  ASSERT_TRUE(pool().exec("UPDATE sites SET document_root = '/srv/www/x' WHERE id = 12"));
  // live has no parent, so its directory is the site's and not a staging path.
  EXPECT_EQ(admin("POST", "/wordpress/" + std::to_string(live.id) + "/cache-flush").status, 200);
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/cache-flush").back())["document_root"],
            "/srv/www/x");
}

// Each case runs once with the server active and once inactive, which reveals the order of the
// checks. /plugin/toggle with "{}" keeps its slug error both times, so it reads the body first.
// /users/create with an empty body changes from "400 EOF" to the 502, so it looks for the agent
// first.
TEST_F(WordPressToolsTest, BadBodiesAnswer400BeforeOrAfterTheAgentLookupAsEachToolSays) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  struct Case {
    std::string path, body, want;  // with the server active
    std::string want_down;         // with the site's server inactive
  };
  // Built from the row's id because the message names the server, and the id is not known
  // beforehand.
  const std::string down =
      "502 server " + std::to_string(web_.id) + " (web1) is inactive | Server nicht erreichbar";
  // Shared by a missing and an empty slug, which fail the same rule. The slug tools add a message
  // after the bar; the other tools leave it empty, so their expectations end in "| ".
  const std::string bad_slug = "400 Key: 'slug' Error:Field validation for 'slug' failed on the "
                               "'required' tag | Ungültige Anfrage";
  // "required" treats missing, null and empty strings alike, but an empty list of actions passes,
  // as the relay table shows. Type errors name the field and the expected type. Line break, tab,
  // 0x01 and 0x7f are refused by the check for control characters, also inside list elements,
  // while U+0000 already fails when the string is decoded and has its own text.
  const std::vector<Case> cases = {
      // The slug tools read their body first.
      {"/plugin/toggle", "{}", bad_slug, bad_slug},
      {"/plugin/install", R"({"slug":""})", bad_slug, bad_slug},
      {"/theme/delete", "", "400 EOF | Ungültige Anfrage", "400 EOF | Ungültige Anfrage"},
      {"/theme/activate", R"({"slug":5})",
       "400 json: cannot unmarshal number into field slug of type string | Ungültige Anfrage",
       "400 json: cannot unmarshal number into field slug of type string | Ungültige Anfrage"},
      // The others ask for the agent first and answer with an empty message.
      {"/plugin/upload", "{}",
       "400 Key: 'zip_path' Error:Field validation for 'zip_path' failed on the 'required' tag | ",
       down},
      {"/users/create", "", "400 EOF | ", down},
      {"/users/delete", R"({"user_id":"3"})",
       "400 json: cannot unmarshal string into field user_id of type int64 | ", down},
      {"/harden", R"({"actions":null})",
       "400 Key: 'actions' Error:Field validation for 'actions' failed on the 'required' tag | ",
       down},
      {"/harden", "{}",
       "400 Key: 'actions' Error:Field validation for 'actions' failed on the 'required' tag | ",
       down},
      {"/maintenance-mode", "", "400 EOF | ", down},
      {"/debug-mode", "not json", "400 invalid character 'o' in literal null (expecting 'u') | ",
       down},
      {"/cache-setup", R"({"plugin":""})",
       "400 Key: 'plugin' Error:Field validation for 'plugin' failed on the 'required' tag | ",
       down},
      {"/db-import", "{}",
       "400 Key: 'sql_path' Error:Field validation for 'sql_path' failed on the 'required' tag | ",
       down},
      {"/wp-cli", R"({"command":""})",
       "400 Key: 'command' Error:Field validation for 'command' failed on the 'required' tag | ",
       down},
      // Control characters never reach the agent's commands and files.
      {"/wp-cli", R"({"command":"plugin list\nrm -rf ~"})",
       "400 command: control characters are not allowed | ", down},
      {"/plugin/delete", R"({"slug":"a\u0001b"})",
       "400 slug: control characters are not allowed | Ungültige Anfrage",
       "400 slug: control characters are not allowed | Ungültige Anfrage"},
      {"/plugin/delete", R"({"slug":"a\u0000b"})",
       "400 json: cannot unmarshal string containing U+0000 into field slug of type string | "
       "Ungültige Anfrage",
       "400 json: cannot unmarshal string containing U+0000 into field slug of type string | "
       "Ungültige Anfrage"},
      {"/harden", R"({"actions":["ok","x\ty"]})",
       "400 actions: control characters are not allowed | ", down},
      {"/users/update-password", R"({"password":"a\u007fb"})",
       "400 password: control characters are not allowed | ", down},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& tc : cases) {
    auto r = as(o.auth, "POST", base(w) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.path << " " << tc.body;
  }
  // Only the server changes. Installation, site and permissions stay valid, so a new answer in the
  // second pass can only come from the agent lookup.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  for (const auto& tc : cases) {
    auto r = as(o.auth, "POST", base(w) + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want_down) << tc.path << " " << tc.body;
  }
  // Covers both passes: neither a bad body nor an inactive server led to a call.
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
}

// The gate comes before the body: "{}" would fail validation in several tools, but all of them
// answer 403 with the name of the permission.
TEST_F(WordPressToolsTest, TheGateStopsEveryTool) {
  auto o = owner(5, 12, {.perm_word_press_toolkit = false});
  auto w = installed(o, "/");
  for (const auto& p : kToolPaths) {
    auto r = as(o.auth, "POST", base(w) + p, "{}");
    EXPECT_EQ(head(r),
              "403 permission_denied | permission denied: perm_wordpress_toolkit ist in diesem "
              "Paket nicht erlaubt")
        << p;
  }
  EXPECT_TRUE(agent_.calls().empty());
  // Without an active subscription every tool says so.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {o.sub.id}));
  // The package still lacks the permission, yet the answer is now about the subscription, so that
  // is checked first.
  EXPECT_EQ(head(as(o.auth, "POST", base(w) + "/db-optimize")),
            "403 no_subscription | Keine aktive Subscription vorhanden");
  EXPECT_EQ(head(as(o.auth, "POST", base(w) + "/cache-flush")),
            "403 no_subscription | Keine aktive Subscription vorhanden");
  EXPECT_TRUE(agent_.calls().empty());
  // The administrator passes no gate at all.
  EXPECT_EQ(admin("POST", base(w) + "/db-optimize").status, 200);

  // A login without a customer row is stopped before anything else.
  Identity id(pool());
  // A valid login with the customer role but no customer row, so there is nothing to limit its
  // requests to. It gets 403, while the request without a token further down is not logged in at
  // all and gets 401.
  auto lone = id.user({.role = "customer"});
  ASSERT_TRUE(lone);
  EXPECT_EQ(head(as(bearer_of(lone->id), "POST", base(w) + "/cache-flush")),
            "403 no customer | Kein Kunden-Datensatz");
  EXPECT_EQ(as("", "POST", base(w) + "/cache-flush").status, 401);
}

// Covers every path of the list except /export-db, whose errors are worded differently and tested
// with the export. The request bodies are all valid, because a refused one would not get as far as
// the agent. The tool's own message is for the user; the error field keeps the agent path, status
// and body.
TEST_F(WordPressToolsTest, AgentFailuresAnswer502WithEachToolsMessage) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // The reply for routes that have none of their own, which spares a script per tool. The specific
  // reply set after the loop takes precedence over it.
  agent_.otherwise(kAgentDown);
  struct Case {
    std::string path, body, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"/autologin", "", "Auto-Login konnte nicht generiert werden"},
           {"/plugin/toggle", R"({"slug":"a"})", "Plugin-Aktion fehlgeschlagen"},
           {"/plugin/install", R"({"slug":"a"})", "Plugin-Installation fehlgeschlagen"},
           {"/plugin/delete", R"({"slug":"a"})", "Plugin konnte nicht gelöscht werden"},
           {"/theme/activate", R"({"slug":"a"})", "Theme konnte nicht aktiviert werden"},
           {"/theme/install", R"({"slug":"a"})", "Theme-Installation fehlgeschlagen"},
           {"/theme/delete", R"({"slug":"a"})",
            "Theme konnte nicht gelöscht werden (aktives Theme kann nicht gelöscht werden)"},
           {"/reset-password", "", "Passwort-Reset fehlgeschlagen"},
           {"/plugin/upload", R"({"zip_path":"/var/www/customers/web_5_abcd/p.zip"})", "Plugin-Upload fehlgeschlagen"},
           {"/theme/upload", R"({"zip_path":"/var/www/customers/web_5_abcd/t.zip"})", "Theme-Upload fehlgeschlagen"},
           {"/users", "", "Benutzer laden fehlgeschlagen"},
           {"/users/create", "{}", "Benutzer erstellen fehlgeschlagen"},
           {"/users/delete", "{}", "Benutzer löschen fehlgeschlagen"},
           {"/users/update-password", "{}", "Passwort ändern fehlgeschlagen"},
           {"/security-scan", "", "Sicherheitsscan fehlgeschlagen"},
           {"/verify-checksums", "", "Integritätsprüfung fehlgeschlagen"},
           {"/harden", R"({"actions":[]})", "Hardening fehlgeschlagen"},
           {"/maintenance-mode", "{}", "Wartungsmodus fehlgeschlagen"},
           {"/debug-mode", "{}", "Debug-Modus fehlgeschlagen"},
           {"/db-optimize", "", "DB-Optimierung fehlgeschlagen"},
           {"/db-import", R"({"sql_path":"/var/www/customers/web_5_abcd/d.sql"})", "DB-Import fehlgeschlagen"},
           {"/cache-status", "", "Cache-Status fehlgeschlagen"},
           {"/cache-setup", R"({"plugin":"p"})", "Cache-Setup fehlgeschlagen"},
           {"/cache-remove", R"({"plugin":"p"})", "Cache-Entfernen fehlgeschlagen"},
           {"/cache-flush", "", "Cache-Flush fehlgeschlagen"},
           {"/wp-cli", R"({"command":"x"})", "WP-CLI fehlgeschlagen"},
       }) {
    auto r = as(o.auth, "POST", base(w) + tc.path, tc.body);
    auto body = json_of(r);
    EXPECT_EQ(r.status, 502) << tc.path;
    EXPECT_EQ(text(body["message"]), tc.message) << tc.path;
    EXPECT_TRUE(text(body["error"]).starts_with("agent: request POST /api/v1/wordpress/"))
        << r.body;
    EXPECT_NE(text(body["error"]).find("returned HTTP 500: {\"error\":\"agent broke\"}"),
              std::string::npos)
        << r.body;
    EXPECT_TRUE(body["data"].is_null()) << tc.path;
  }
  // The cache removal passes the agent's own word on when it gives one.
  agent_.on("POST", "/api/v1/wordpress/cache-remove",
            {.status = 409, .body = R"({"error":"busy","message":"Plugin ist noch aktiv"})"});
  // The status stays 502 although the agent said 409; only the message changes. In the loop the
  // agent's body had an error but no message, so the fixed text "Cache-Entfernen fehlgeschlagen"
  // was used.
  auto r = as(o.auth, "POST", base(w) + "/cache-remove", R"({"plugin":"p"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Plugin ist noch aktiv");
  // /autologin was among the failures, so no audit row claims a link that was not issued.
  EXPECT_EQ(db::count<models::AuditLog>(pool()).value_or(-1), 0);
}

// The audit row is written after the agent has delivered a link. One failure and two successes, by
// the customer and by the administrator, must therefore leave zero, one and two rows.
TEST_F(WordPressToolsTest, LoginLinkWritesOneAuditRowOnSuccessOnly) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // The audit row takes its resource_name from this address, so it needs a known value.
  ASSERT_TRUE(pool().exec("UPDATE wordpress_installations SET site_url = 'https://c5.example' "
                          "WHERE id = $1",
                          {w.id}));
  // The counts below are absolute, so whatever the setup may have logged has to go first.
  ASSERT_TRUE(pool().exec("TRUNCATE audit_logs"));

  agent_.on("POST", "/api/v1/wordpress/autologin", kAgentDown);
  auto r = as(o.auth, "POST", base(w) + "/autologin");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(db::count<models::AuditLog>(pool()).value_or(-1), 0);
  auto failed = logs_.with_msg("wordpress autologin: agent call failed");
  ASSERT_EQ(failed.size(), 1u);
  // to_number reads the id as unsigned whichever integer kind the parsed log line holds.
  EXPECT_EQ(failed[0]["install_id"].to_number<uint64_t>(), w.id);

  // The link contains '&', '<' and '>' and has to come back unchanged, since an altered query
  // would no longer be the link that the agent issued.
  const std::string url = "https://c5.example/wp-login.php?zv=abc&x=<1>";
  agent_.on("POST", "/api/v1/wordpress/autologin",
            {.body = R"({"data":{"redirect_url":")" + url + R"("}})"});
  r = as(o.auth, "POST", base(w) + "/autologin");
  EXPECT_EQ(head(r), "200 null | OK");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"redirect_url", url}}));
  auto rows = db::list<models::AuditLog>(pool(), db::Query<models::AuditLog>());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& a = rows->front();
  EXPECT_EQ(a.action, "wp_autologin");
  EXPECT_EQ(a.resource_type, "wordpress");
  EXPECT_EQ(a.resource_id, w.id);
  EXPECT_EQ(a.resource_name, "https://c5.example");
  // details holds who acted and the customer the request was limited to, here customer 5. An
  // administrator is not limited, which the second row expresses as 0.
  EXPECT_EQ(a.details, "actor_user_id=" + std::to_string(o.customer.user_id) +
                           " customer_filter=5");
  EXPECT_EQ(a.user_id, o.customer.user_id);
  EXPECT_EQ(logs_.with_msg("wordpress autologin URL issued").size(), 1u);
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/autologin").back()),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/"}}));

  // The administrator's row names scope 0.
  r = admin("POST", base(w) + "/autologin");
  EXPECT_EQ(r.status, 200);
  // Ordered by id so that back() is the newer row, the administrator's. Without an order the
  // database may return the rows in any sequence.
  rows = db::list<models::AuditLog>(pool(), db::Query<models::AuditLog>().order_by(&models::AuditLog::id));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE(rows->back().details.ends_with(" customer_filter=0")) << rows->back().details;
}

// The new password leaves in two forms: in clear in this one answer, encrypted in the row. The row
// is written after the agent's success, so a failed reset keeps the stored value that still fits
// the site.
TEST_F(WordPressToolsTest, ResetPasswordSealsTheAgentsPasswordOntoTheRow) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // A marker that shows whether the column was touched; it is not decrypted.
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET admin_password_enc = 'old' WHERE id = $1", {w.id}));

  agent_.on("POST", "/api/v1/wordpress/reset-password", kAgentDown);
  EXPECT_EQ(as(o.auth, "POST", base(w) + "/reset-password").status, 502);
  EXPECT_EQ(row(w.id).admin_password_enc, "old");

  agent_.on("POST", "/api/v1/wordpress/reset-password",
            {.body = R"({"data":{"new_password":"Xy7&secret"}})"});
  auto r = as(o.auth, "POST", base(w) + "/reset-password");
  EXPECT_EQ(head(r), "200 null | Passwort zurückgesetzt");
  EXPECT_EQ(json_of(r)["data"], (boost::json::object{{"new_password", "Xy7&secret"}}));
  const std::string sealed = row(w.id).admin_password_enc;
  EXPECT_NE(sealed, "Xy7&secret");
  // Decrypting with the test key proves that the stored value can be used again. The inequality
  // before it would also hold for a cut or garbled value.
  auto clear = crypto::Decrypt(test_secret_key(), sealed);
  ASSERT_TRUE(clear) << clear.error().message();
  EXPECT_EQ(*clear, "Xy7&secret");
  EXPECT_EQ(logs_.with_msg("wordpress admin password reset via panel").size(), 1u);
  // Searches every captured line, including the one about the reset itself, for the first three
  // characters, so that a shortened password would be found too.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("Xy7"), std::string::npos) << line;
  // A reset must not look like a login. The query filters by action because this test does not
  // empty the table.
  EXPECT_EQ(db::count<models::AuditLog>(pool(), db::Query<models::AuditLog>().where_eq(
                                                    &models::AuditLog::action, "wp_autologin"))
                .value_or(-1),
            0);
}

// On success the body is the raw dump with file headers; on failure it is the usual JSON with 502.
// The steps cover a normal dump, an empty one, an error status and a connection that breaks.
TEST_F(WordPressToolsTest, ExportAnswersTheWholeDumpAsAFileOr502) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  const std::string dump = "-- dump\nINSERT INTO wp_posts VALUES (1,'<b>&');\n";
  // Type and file name of the reply differ from the expected ones, which shows that the panel sets
  // its own: "agent.sql" becomes "wp_db_c5.example_2025-03-07.sql", made of the site's domain and
  // the fixed date.
  agent_.on("POST", "/api/v1/wordpress/export-db",
            {.body = dump,
             .content_type = "application/octet-stream",
             .headers = {{"Content-Disposition", "attachment; filename=\"agent.sql\""}}});
  auto r = as(o.auth, "POST", base(w) + "/export-db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, dump);
  EXPECT_EQ(r.header("Content-Type"), "application/sql");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"wp_db_c5.example_2025-03-07.sql\"");
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/export-db").back()),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/"}}));

  // A complete reply of zero bytes is a valid dump and gives an empty file, not an error.
  agent_.on("POST", "/api/v1/wordpress/export-db", {.body = "", .content_type = "text/plain"});
  r = admin("POST", base(w) + "/export-db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  agent_.on("POST", "/api/v1/wordpress/export-db", {.status = 404, .body = "no such db"});
  r = as(o.auth, "POST", base(w) + "/export-db");
  // The agent's 404 is not passed on as one, since here that status stands for an unknown
  // installation. It becomes a 502 with the agent's status and body in the error.
  EXPECT_EQ(head(r), "502 agent export-db HTTP 404: no such db | DB-Export fehlgeschlagen");

  // An answer cut in the middle of its body is a failure, never a short file.
  ResettingAgent cutting({ResetPoint::kBody});
  // The resetting agent needs a server row with its own address and TLS fingerprint. The site is
  // then moved to that server, so the same installation is exported through it.
  auto s = server({.name = "cut",
                   .hostname = "cut.example",
                   .agent_url = cutting.url(),
                   .agent_token = "tok",
                   .roles = "web",
                   .agent_tls_fingerprint = cutting.fingerprint(),
                   .active = true});
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = $1 WHERE id = 12", {s.id}));
  r = as(o.auth, "POST", base(w) + "/export-db");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "DB-Export fehlgeschlagen");
  // The break can surface while the request is under way or while the body is read, so either
  // wording is accepted.
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("read export-db response") ||
              text(json_of(r)["error"]).starts_with("agent export-db"))
      << r.body;
  // Proves that the 502 came from the cut connection. It is a lower bound, as a repeated request
  // would be cut again.
  EXPECT_GE(cutting.resets(ResetPoint::kBody), 1u);
}

// Open temporary files of this process that a dump was spooled to, once
// none is left or after a few seconds: the handler lets its file go just
// after the answer's last byte.
size_t open_spools() {
  // Counts this process's open descriptors by the target of their links in /proc, which ties the
  // helper to Linux. A spool file that was already unlinked still counts: its link then reads as
  // the old path with " (deleted)" behind it, and the search finds the name anywhere in it.
  const auto count = [] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      // A descriptor may be closed between listing and reading it. The error code makes that a
      // skipped entry and not an exception.
      std::error_code link_ec;
      const auto target = std::filesystem::read_symlink(fd.path(), link_ec);
      if (!link_ec && target.string().find("zorvik-spool-") != std::string::npos) ++n;
    }
    return n;
  };
  // The steady clock is independent of the fixed wall clock. When the time is up, the remaining
  // count is returned and not asserted here, so the caller's comparison shows how many files were
  // left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t n = count();
  while (n > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count();
  }
  return n;
}

// A dump of some MiB made while the stand-in sends it: whole and unchanged
// through the spool, which is gone after the answer; one that breaks off
// midway is a 502 that carries none of its bytes.
TEST_F(WordPressToolsTest, ExportIsSpooledWholeBeforeItIsAnswered) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  // One line of the dump as a function of its number. Both the expected text and the agent's
  // stream are made from it, so they can differ only through what happens on the way.
  const auto dump = [](uint64_t i) {
    return "INSERT INTO wp_posts VALUES (" + std::to_string(i) + ",'<p>post & more</p>');\n";
  };
  // A line has 53 fixed bytes plus the digits of its number. The numbers 0 to 99999 have 488890
  // digits together, so the dump is 5,788,890 bytes long.
  const uint64_t rows = 100'000;  // some 5 MiB
  std::string whole;
  for (uint64_t i = 0; i < rows; ++i) whole += dump(i);
  agent_.on("POST", "/api/v1/wordpress/export-db",
            {.content_type = "application/octet-stream",
             .headers = {{"Content-Disposition", "attachment; filename=\"agent.sql\""}},
             .stream = made_body("", dump, rows, "", ""),
             .stream_length = whole.size()});
  auto r = as(o.auth, "POST", base(w) + "/export-db");
  ASSERT_EQ(r.status, 200);
  // A plain condition with the sizes as message; EXPECT_EQ would print both dumps on failure.
  EXPECT_TRUE(r.body == whole) << r.body.size() << " bytes, want " << whole.size();
  EXPECT_EQ(r.header("Content-Type"), "application/sql");
  // The length can be announced because the dump is complete before the answer starts. This is
  // also what makes the 502 in the second half possible: once a 200 and part of the file had been
  // sent, the status could no longer change.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(whole.size()));
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"wp_db_c5.example_2025-03-07.sql\"");
  EXPECT_EQ(open_spools(), 0u);

  // Cut after about a MiB: the announced end never comes.
  agent_.on("POST", "/api/v1/wordpress/export-db",
            {.content_type = "application/octet-stream",
             .stream = made_body("", dump, 20'000, "", ""),
             .stream_length = whole.size()});
  // 20,000 lines are 1,148,890 bytes, while the reply announces 5,788,890. The missing 4,640,000
  // bytes are how the panel notices the break.
  r = as(o.auth, "POST", base(w) + "/export-db");
  EXPECT_EQ(r.status, 502) << r.body.substr(0, 200);
  EXPECT_EQ(text(json_of(r)["message"]), "DB-Export fehlgeschlagen");
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("read export-db response: ")) << r.body;
  EXPECT_TRUE(json_of(r)["data"].is_null());
  // Searches the raw body, since a piece of the dump before, inside or after the JSON would be
  // equally wrong.
  EXPECT_EQ(r.body.find("INSERT INTO"), std::string::npos);
  // The failing path has to release its spool file just as the successful one does.
  EXPECT_EQ(open_spools(), 0u);
}

}  // namespace
}  // namespace zorvik::testing
