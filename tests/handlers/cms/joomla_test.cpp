// The Joomla toolkit through the assembled API: lists, the get and refresh
// with live details, the count job of the administrators' list, the
// discovery scan of the document roots, and the updates and auto-update
// flags.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "agent/resolver.h"
#include "db/record.h"
#include "handlers/cms/joomla_handler.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::JoomlaInstallation;

const std::string kRoot5 = "/var/www/customers/web_5_abcd/public_html";
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};

// Keeps the base fixture's clock and adds rows whose creation time a test can choose, for the
// order of the lists.
class JoomlaTest : public WordPressTest {
 protected:
  void SetUp() override {
    WordPressTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec("TRUNCATE joomla_installations RESTART IDENTITY CASCADE"));
  }
  // Waits for background jobs. Without it a check for agent calls or stored counts would race with
  // the jobs a request has started.
  void settle() { ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30))); }

  Owner jowner(uint64_t id, uint64_t site_id, bool perm = true) {
    return owner(id, site_id, {.perm_joomla_toolkit = perm});
  }
  // Stores an installation and then sets created_at to minute minutes after 2024-01-01 00:00 UTC,
  // so minute 2 gives 00:02. The update goes to the row alone; the returned struct does not have
  // the new time.
  JoomlaInstallation joomla(const Owner& o, std::string path = "/", std::string version = "4.4",
                            std::string title = "Site", int minute = 0) {
    JoomlaInstallation j{.site_id = o.site.id,
                         .subscription_id = o.sub.id,
                         .customer_id = o.customer.id,
                         .joomla_path = std::move(path),
                         .joomla_version = std::move(version),
                         .site_title = std::move(title),
                         .admin_user = "jadmin",
                         .status = "active"};
    auto st = db::insert(pool(), j);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(pool().exec(
        "UPDATE joomla_installations SET created_at = '2024-01-01 00:00:00+00'::timestamptz + "
        "make_interval(mins => $1) WHERE id = $2",
        {int64_t(minute), j.id}));
    return j;
  }
  JoomlaInstallation jrow(uint64_t id) {
    auto j = db::find<JoomlaInstallation>(pool(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : JoomlaInstallation{};
  }
  // Gives the ids in the order of the answer, so a comparison checks sorting as well as content.
  // The outer data is the page and its inner data the rows. An answer of another shape is reported
  // and gives an empty list.
  static std::vector<uint64_t> ids(const HttpResponse& r) {
    std::vector<uint64_t> out;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.at("data").is_object()) {
      ADD_FAILURE() << r.body;
      return out;
    }
    for (const auto& it : v.at("data").at("data").as_array())
      out.push_back(it.at("id").to_number<uint64_t>());
    return out;
  }
};

// One of the two extensions says "available" and the other "Available". The expected counts are 2
// extensions, 1 template and 1 update, as the comparison is exact in its case.
const char* kDetails =
    R"({"data":{"joomla_version":"5.1.2","site_url":"https://c5.example","site_title":"Live",)"
    R"("core_update":"none","extensions":[)"
    R"({"name":"A","element":"com_a","type":"component","enabled":true,"version":"1","update":"available"},)"
    R"({"name":"B","element":"com_b","type":"component","enabled":true,"version":"1","update":"Available"}],)"
    R"("templates":[{"id":9,"template":"cassiopeia","title":"C","home":"1","client":"site"}]}})";

// The creation minutes are 2, 1 and 3 for j1, j2 and j3, so the order by time differs from the
// order of the ids.
TEST_F(JoomlaTest, ListsPageSortAndSearchAndOnlyTheAdministratorsListCounts) {
  auto a = jowner(5, 12);
  auto b = jowner(6, 13);
  auto j1 = joomla(a, "/", "4.4", "Shop", 2);
  auto j2 = joomla(b, "/", "3.10", "Club", 1);
  auto j3 = joomla(a, "/old", "5.0", "Old", 3);
  // The first administrators' lists meet a failing agent, so the rows stay without counts and can
  // still be counted in the second half of the test.
  agent_.on("POST", "/api/v1/joomla/details", kAgentDown);

  struct Case {
    std::string query;
    std::vector<uint64_t> want;
  };
  // A customer's search for 4.4 finds nothing although j1 has that version, so it does not look at
  // versions. Another customer's subscription and one that is no number give an empty list, not an
  // error.
  for (const auto& tc : std::vector<Case>{
           {"", {j1.id, j3.id}},
           {"?search=4.4", {}},
           {"?search=old", {j3.id}},
           {"?subscription_id=" + std::to_string(b.sub.id), {}},
           {"?subscription_id=x", {}},
       })
    EXPECT_EQ(ids(as(a.auth, "GET", "/joomla" + tc.query)), tc.want) << tc.query;
  // The customer's list leaves the customer name empty; the administrators' list further down
  // fills it in.
  auto mine = json_of(as(a.auth, "GET", "/joomla"))["data"].as_object();
  EXPECT_EQ(mine["data"].as_array().at(0).at("customer_name"), "");
  settle();
  // The customers' lists start nothing.
  EXPECT_TRUE(agent_.calls().empty());

  // Without a sort the oldest row comes first: minutes 1, 2, 3. The order expected for sort=domain
  // is j3, j1, j2, the same as newest first. Unlike the customer's, this search does match
  // versions, as 3.10 shows.
  for (const auto& tc : std::vector<Case>{
           {"", {j2.id, j1.id, j3.id}},
           {"?sort=joomla_version&order=desc", {j3.id, j1.id, j2.id}},
           {"?sort=domain&order=desc", {j3.id, j1.id, j2.id}},
           {"?search=3.10", {j2.id}},
           {"?search=c5.EXAMPLE", {j1.id, j3.id}},
       })
    EXPECT_EQ(ids(admin("GET", "/joomla" + tc.query)), tc.want) << tc.query;
  auto page = json_of(admin("GET", "/joomla?search=club"))["data"].as_object();
  EXPECT_EQ(page["data"].as_array().at(0).at("customer_name"), "Erika Muster");
  settle();
  // The administrators' lists read the rows without counts; no screenshots.
  EXPECT_FALSE(calls("POST", "/api/v1/joomla/details").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/screenshots/refresh").empty());

  // The number so far depends on how many lists were read and is not fixed, so the next check
  // counts from here: one call for each of the three rows.
  const size_t before = calls("POST", "/api/v1/joomla/details").size();
  agent_.on("POST", "/api/v1/joomla/details", {.body = kDetails});
  EXPECT_EQ(admin("GET", "/joomla").status, 200);
  settle();
  EXPECT_EQ(calls("POST", "/api/v1/joomla/details").size(), before + 3);
  auto counted = jrow(j1.id);
  EXPECT_EQ(counted.joomla_version, "5.1.2");
  EXPECT_EQ(counted.extension_count, 2);
  EXPECT_EQ(counted.template_count, 1);
  EXPECT_EQ(counted.extension_updates, 1);
  // The rows have their counts now, so another list must not ask the agent again; the number of
  // calls stays at before + 3.
  EXPECT_EQ(admin("GET", "/joomla").status, 200);
  settle();
  EXPECT_EQ(calls("POST", "/api/v1/joomla/details").size(), before + 3);

  auto gated = jowner(7, 14, false);
  EXPECT_EQ(as(gated.auth, "GET", "/joomla").status, 403);
}

// Both routes ask the agent and write what it says to the row. The plain get answers with the row
// as it was before, a refresh with the row as it is after.
TEST_F(JoomlaTest, GetAndRefreshCarryTheAgentsListsAndWriteTheCounters) {
  auto a = jowner(5, 12);
  auto other = jowner(6, 13);
  auto j = joomla(a, "/");
  const std::string path = "/joomla/" + std::to_string(j.id);
  agent_.on("POST", "/api/v1/joomla/details", {.body = kDetails});

  auto r = as(a.auth, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = json_of(r)["data"].as_object();
  EXPECT_EQ(d["joomla_version"], "4.4");  // as stored before the read
  auto live = d["live_details"].as_object();
  EXPECT_EQ(live["joomla_version"], "5.1.2");
  EXPECT_EQ(live["extensions"].as_array().size(), 2u);
  EXPECT_EQ(live["templates"].as_array().at(0).at("template"), "cassiopeia");
  EXPECT_EQ(body_of(calls("POST", "/api/v1/joomla/details").at(0)),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", kRoot5},
                                 {"joomla_path", "/"}}));
  auto stored = jrow(j.id);
  EXPECT_EQ(stored.joomla_version, "5.1.2");
  EXPECT_EQ(stored.extension_count, 2);
  EXPECT_EQ(stored.template_count, 1);
  EXPECT_EQ(stored.extension_updates, 1);  // "Available" is none, a template never is

  // An answer without lists: the counters go back to 0 and the lists in live_details are null, not
  // empty arrays.
  agent_.on("POST", "/api/v1/joomla/details",
            {.body = R"({"data":{"joomla_version":"5.1.3"}})"});
  r = admin("GET", path + "/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  d = json_of(r)["data"].as_object();
  EXPECT_EQ(d["joomla_version"], "5.1.3");
  EXPECT_EQ(d["extension_count"], 0);
  EXPECT_TRUE(d["live_details"].at("extensions").is_null());
  EXPECT_TRUE(d["live_details"].at("templates").is_null());

  EXPECT_EQ(head(as(other.auth, "GET", path)), "404 not found | Joomla-Installation nicht gefunden");

  // A failing agent costs the plain get just its live_details, with a line in the log, whereas a
  // refresh has nothing else to give and answers 502.
  agent_.on("POST", "/api/v1/joomla/details", kAgentDown);
  r = as(a.auth, "GET", path);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["data"].as_object().contains("live_details"));
  EXPECT_EQ(logs_.with_msg("failed to get live joomla details (customer)").size(), 1u);
  r = as(a.auth, "GET", path + "/refresh");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("agent JoomlaGetDetails: ")) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent nicht erreichbar");
  // Neither failed read has overwritten the version stored by the refresh before.
  EXPECT_EQ(jrow(j.id).joomla_version, "5.1.3");
}

// Plays the shell of the web server for the scan. A test fills listings_ with the output of find
// for a document root and reads_ with the output of a CLI command; both are looked up at the time
// of the call, so they can be filled or changed after SetUp.
class JoomlaScanTest : public JoomlaTest {
 protected:
  void SetUp() override {
    JoomlaTest::SetUp();
    if (HasFatalFailure()) return;
    // The two kinds of miss differ: a root without a listing is answered with the agent's failure,
    // a command without an entry with empty output and exit code 0, as if the setting were not
    // there.
    agent_.handle([this](const AgentCall& c) -> AgentReply {
      if (c.path != "/api/v1/system/run-command") return {};
      const std::string cmd = std::string(boost::json::parse(c.body).at("command").as_string());
      std::smatch m;
      // Takes the document root out of the command: the text between the single quotes after find.
      if (std::regex_search(cmd, m, std::regex(" find '([^']*)' "))) {
        auto it = listings_.find(m[1]);
        if (it == listings_.end()) return kAgentDown;
        return out(it->second);
      }
      auto it = reads_.find(cmd);
      return out(it == reads_.end() ? "" : it->second);
    });
  }
  static AgentReply out(const std::string& text) {
    boost::json::object data{{"stdout", text}, {"stderr", ""}, {"exit_code", 0}};
    return {.body = boost::json::serialize(boost::json::object{{"data", data}})};
  }
  // Builds the exact command the scan runs, which is the key into reads_. The words have to come
  // already quoted, as in 'config:get' 'sitename', and the user is fixed, so this fits the site of
  // customer 5.
  static std::string cli(const std::string& root, const std::string& words) {
    return "sudo -u 'web_5_abcd' php '" + root + "/cli/joomla.php' " + words + " 2>/dev/null";
  }
  std::map<std::string, std::string> listings_;
  std::map<std::string, std::string> reads_;
};

// A first scan registers one installation, and a second one, under changed conditions, must update
// that same row instead of adding another.
TEST_F(JoomlaScanTest, ScanRegistersTheRootInstallationWithTheDetailsVersion) {
  auto a = jowner(5, 12);
  auto b = jowner(6, 13);
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = 0 WHERE id = 13"));
  // A staging copy on the site is not the site's installation.
  auto live_b = joomla(b, "/");
  // This row becomes a copy by its staging_of_id. If the scan took it for the site's installation,
  // it would register nothing and overwrite the title "Copy".
  auto copy = joomla(a, "/stg", "3.0", "Copy");
  ASSERT_TRUE(pool().exec("UPDATE joomla_installations SET staging_of_id = $1 WHERE id = $2",
                          {live_b.id, copy.id}));
  listings_[kRoot5] = kRoot5 + "/configuration.php\n";
  reads_[cli(kRoot5, "'config:get' 'sitename'")] = "  My Club \n";
  agent_.on("POST", "/api/v1/joomla/details",
            {.body = R"({"data":{"joomla_version":"5.1.2"}})"});

  auto r = admin("POST", "/joomla/scan");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  // The site whose server_id is 0 is skipped with a log line but still counts as scanned: 2
  // scanned, 1 found, 1 registered.
  EXPECT_EQ(body["data"], (boost::json::object{{"scanned", 2}, {"found", 1}, {"registered", 1}}));
  EXPECT_EQ(text(body["message"]), "1 neue Joomla-Installationen gefunden");
  // The filter leaves out the copy, so exactly the row made by the scan should remain.
  auto rows = db::list<JoomlaInstallation>(
      pool(), db::Query<JoomlaInstallation>().where_eq(&JoomlaInstallation::site_id, 12).where(
                  "staging_of_id IS NULL"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto j = rows->front();
  EXPECT_EQ(jrow(copy.id).site_title, "Copy");
  EXPECT_EQ(j.site_id, 12u);
  EXPECT_EQ(j.joomla_path, "/");
  EXPECT_EQ(j.joomla_version, "5.1.2");
  EXPECT_EQ(j.site_title, "My Club");
  EXPECT_EQ(j.site_url, "https://c5.example");
  EXPECT_EQ(j.admin_user, "admin");
  EXPECT_EQ(j.status, "active");
  EXPECT_EQ(logs_.with_msg("joomla scan: skip site (no resolver or serverID=0)").size(), 1u);
  std::vector<std::string> cmds;
  for (const auto& c : calls("POST", "/api/v1/system/run-command"))
    cmds.emplace_back(body_of(c).at("command").as_string());
  ASSERT_FALSE(cmds.empty());
  // The search stays in the document root itself: with -maxdepth 1 an installation in a
  // subdirectory is not found.
  EXPECT_EQ(cmds[0], "sudo -u 'web_5_abcd' find '" + kRoot5 +
                         "' -maxdepth 1 -type f -name 'configuration.php'");

  // A later scan that reads no version keeps the stored one and rewrites
  // title and address; only the first live row of the site is touched.
  auto second = joomla(a, "/other", "3.0", "Second");
  // The status is set to error so that the scan can be seen to put it back to active.
  ASSERT_TRUE(pool().exec("UPDATE joomla_installations SET status = 'error' WHERE id = $1", {j.id}));
  agent_.on("POST", "/api/v1/joomla/details", kAgentDown);
  reads_[cli(kRoot5, "'config:get' 'live_site'")] = "https://www.c5.example";
  // The installation is found again but not registered again: found is 1, registered 0.
  r = admin("POST", "/joomla/scan");
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 2}, {"found", 1}, {"registered", 0}}));
  auto again = jrow(j.id);
  EXPECT_EQ(again.joomla_version, "5.1.2");
  EXPECT_EQ(again.site_url, "https://www.c5.example");
  EXPECT_EQ(again.status, "active");
  EXPECT_EQ(jrow(second.id).site_title, "Second");
  EXPECT_EQ(jrow(copy.id).site_title, "Copy");

  // The customer's scan: its own active sites only, no gate.
  auto gated = jowner(7, 14, false);
  r = as(gated.auth, "POST", "/joomla/scan");
  EXPECT_EQ(json_of(r)["data"],
            (boost::json::object{{"scanned", 1}, {"found", 0}, {"registered", 0}}));
}

TEST_F(JoomlaTest, UpdatesAddressTheInstallationAndTheFlagsNeedNoGate) {
  auto a = jowner(5, 12);
  auto live = joomla(a, "/");
  auto copy = joomla(a, "/stg");
  ASSERT_TRUE(pool().exec(
      "UPDATE joomla_installations SET staging_of_id = $1, staging_path = '/srv/stg' WHERE id = $2",
      {live.id, copy.id}));
  const std::string base = "/joomla/" + std::to_string(copy.id);
  // For a copy the document root sent is its staging_path, not the root of the site; otherwise the
  // update would run on the live installation.
  const boost::json::object where{
      {"linux_username", "web_5_abcd"}, {"document_root", "/srv/stg"}, {"joomla_path", "/stg"}};
  agent_.on("POST", "/api/v1/joomla/details", {.body = R"({"data":{"joomla_version":"5.2"}})"});

  EXPECT_EQ(head(as(a.auth, "POST", base + "/update-core")), "200 null | Core aktualisiert");
  EXPECT_EQ(body_of(calls("POST", "/api/v1/joomla/update-core").at(0)), where);
  // The update is followed by a read of the details, which is how the new version 5.2 gets into
  // the row.
  EXPECT_EQ(jrow(copy.id).joomla_version, "5.2");

  // An empty body and one that is not JSON are both accepted and sent as a null extension_ids; a
  // list is passed on unchanged.
  for (auto [body, ids] : std::vector<std::pair<std::string, boost::json::value>>{
           {R"({"extension_ids":[3,7]})", boost::json::array{3, 7}},
           {"", nullptr},
           {"not json", nullptr}}) {
    EXPECT_EQ(head(as(a.auth, "POST", base + "/update-extensions", body)),
              "200 null | Erweiterungen aktualisiert");
    auto want = where;
    want["extension_ids"] = ids;
    EXPECT_EQ(body_of(calls("POST", "/api/v1/joomla/update-extensions").back()), want) << body;
  }

  agent_.on("POST", "/api/v1/joomla/update-core", kAgentDown);
  auto r = admin("POST", base + "/update-core");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text(json_of(r)["message"]), "Core-Update fehlgeschlagen");
  agent_.on("POST", "/api/v1/joomla/update-extensions", kAgentDown);
  EXPECT_EQ(text(json_of(admin("POST", base + "/update-extensions"))["message"]),
            "Erweiterungsupdate fehlgeschlagen");

  EXPECT_EQ(head(admin("PATCH", base + "/auto-update",
                       R"({"auto_update_core":true,"auto_update_extensions":true})")),
            "200 null | Auto-Update-Einstellungen gespeichert");
  EXPECT_TRUE(jrow(copy.id).auto_update_extensions);
  // Without the package flag: no updates, but the flags.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_joomla_toolkit = false"));
  EXPECT_EQ(as(a.auth, "POST", base + "/update-core").status, 403);
  // A flag left out is stored as false and not kept: both were true before this empty object and
  // are false after it. An array instead of an object is refused with 400.
  EXPECT_EQ(head(as(a.auth, "PATCH", base + "/auto-update", "{}")),
            "200 null | Auto-Update-Einstellungen gespeichert");
  auto flags = jrow(copy.id);
  EXPECT_FALSE(flags.auto_update_core);
  EXPECT_FALSE(flags.auto_update_extensions);
  EXPECT_EQ(as(a.auth, "PATCH", base + "/auto-update", "[1]").status, 400);
}

// Checks the helper behind the scan directly. White space at both ends is cut, the line break
// inside stays, and the exit code 1 does not discard the output.
TEST_F(JoomlaTest, TheScriptsOutputComesBackWhole) {
  auto agent = services_->resolver->ForServer(web_.id);
  ASSERT_TRUE(agent) << agent.error().message();
  agent_.on("POST", "/api/v1/system/run-command",
            {.body = R"({"data":{"stdout":"\n  line one\nline two  \n","exit_code":1}})"});
  const std::string_view words[] = {"config:get", "sitename"};
  // The root is given with a trailing slash, yet the command has a single one before cli. Each
  // word is put in quotes of its own.
  EXPECT_EQ(handlers::JoomlaHandler::joomlaCliGet(CallContext::background(), **agent, "web_5",
                                                  "/srv/site/", words),
            "line one\nline two");
  EXPECT_EQ(body_of(agent_.calls().at(0)).at("command"),
            "sudo -u 'web_5' php '/srv/site/cli/joomla.php' 'config:get' 'sitename' 2>/dev/null");
}

// Follows one installation from the database to its removal, with the refusals that must not reach
// the agent in between.
TEST_F(JoomlaTest, InstallMakesTheDatabaseTheRowAndTheInstallAndDeleteUndoesThem) {
  auto o = jowner(5, 12);
  agent_.on("POST", "/api/v1/joomla", {.body = R"({"data":{"joomla_version":"5.1.0"}})"});
  // The body gives just the site and the wish for a database. Path /, title Joomla, user jadmin
  // and the password are filled in by the route.
  auto r = as(o.auth, "POST", "/joomla", R"({"site_id":12,"auto_create_db":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "Joomla erfolgreich installiert");
  auto d = body["data"].as_object();
  EXPECT_EQ(d["status"], "active");
  EXPECT_EQ(d["joomla_version"], "5.1.0");
  EXPECT_EQ(d["joomla_path"], "/");
  EXPECT_EQ(d["site_title"], "Joomla");
  EXPECT_EQ(d["admin_user"], "jadmin");
  // The generated password of 20 characters is compared with the one sent to the agent below: if
  // they differed, the customer could not log in.
  const std::string password = text(d["admin_password"]);
  EXPECT_EQ(password.size(), 20u);
  auto db_calls = calls("POST", "/api/v1/databases");
  ASSERT_EQ(db_calls.size(), 1u);
  // The name is made from the ids: customer 5 and site 12 give c5_jm12.
  EXPECT_EQ(body_of(db_calls[0])["db_name"], "c5_jm12");
  auto install = calls("POST", "/api/v1/joomla");
  ASSERT_EQ(install.size(), 1u);
  auto sent = body_of(install[0]);
  EXPECT_EQ(sent["site_name"], "Joomla");
  EXPECT_EQ(sent["admin_user"], "jadmin");
  EXPECT_EQ(sent["admin_username"], "jadmin");
  EXPECT_EQ(text(sent["admin_pass"]), password);
  EXPECT_EQ(text(sent["document_root"]), kRoot5);
  const uint64_t id = d["id"].to_number<uint64_t>();

  // The same path again, and fields that may not reach the agent.
  for (auto [bad, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"site_id":12,"auto_create_db":true})",
            "409 already installed | An diesem Pfad ist bereits eine Joomla-Installation vorhanden"},
           {R"({"site_id":12,"joomla_path":"/../x","auto_create_db":true})",
            "400 invalid joomla_path | Ungültige Anfrage"},
           {R"({"site_id":12,"joomla_path":"/b"})",
            "400 missing db credentials | Datenbankname, Benutzer und Passwort sind erforderlich "
            "(oder 'Datenbank automatisch anlegen' aktivieren)"},
           {R"({"site_id":13,"joomla_path":"/b","auto_create_db":true})",
            "404 not found | Site nicht gefunden"}}) {
    EXPECT_EQ(head(as(o.auth, "POST", "/joomla", bad)), want) << bad;
  }
  // Still the one call of the first install, so none of the four refusals was sent to the agent.
  EXPECT_EQ(calls("POST", "/api/v1/joomla").size(), 1u);

  // A site of a suspended subscription: refused, although the customer
  // has another active one that passes the package gate.
  auto other = jowner(6, 13);
  // The customer now has two subscriptions: the first stays active, the second is suspended and
  // holds the site. The answer must go by the subscription of the site.
  auto second = h_.subscription(other.customer, h_.package({.perm_joomla_toolkit = true}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET subscription_id = $1 WHERE id = 13", {second.id}));
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1",
                          {second.id}));
  r = as(other.auth, "POST", "/joomla", R"({"site_id":13,"auto_create_db":true})");
  EXPECT_EQ(head(r), "403 no_subscription | Keine aktive Subscription vorhanden");
  EXPECT_EQ(calls("POST", "/api/v1/joomla").size(), 1u);
  // The administrator is held against nothing.
  r = admin("POST", "/joomla", R"({"site_id":13,"joomla_path":"/x","auto_create_db":true})");
  EXPECT_EQ(r.status, 200) << r.body;

  // Removing the site's last Joomla installation drops its database only.
  database(o, "c5_wp12");
  agent_.on("DELETE", "/api/v1/joomla", {});
  EXPECT_EQ(head(admin("DELETE", "/joomla/" + std::to_string(id))), "200 null | Joomla entfernt");
  EXPECT_EQ(body_of(calls("DELETE", "/api/v1/joomla").at(0)),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", kRoot5},
                                 {"joomla_path", "/"}}));
  // The name c5_wp12 has the same customer and site in it but is not a Joomla database, so it has
  // to survive; c5_jm12 must be gone.
  EXPECT_EQ(names("SELECT name FROM databases WHERE customer_id = 5 ORDER BY name"),
            (std::vector<std::string>{"c5_wp12"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM joomla_installations WHERE id = $1", {id}), 0);
  // The row is gone, so deleting it a second time is a 404.
  EXPECT_EQ(admin("DELETE", "/joomla/" + std::to_string(id)).status, 404);
}

// The package allows one installation and one is already stored, so the customer's next one
// exceeds the limit.
TEST_F(JoomlaTest, TheLimitHoldsCustomersOnlyAndTheGateComesFirst) {
  auto o = owner(5, 12, {.max_joomla_installs = 1, .perm_joomla_toolkit = true});
  joomla(o, "/");
  agent_.on("POST", "/api/v1/joomla", {.body = R"({"data":{"joomla_version":"5.1.0"}})"});
  const std::string body = R"({"site_id":12,"joomla_path":"/b","auto_create_db":true})";
  auto r = as(o.auth, "POST", "/joomla", body);
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "quota_exceeded");
  // The limit is checked before the database is made; otherwise a refused install would leave an
  // unused database behind.
  EXPECT_TRUE(calls("POST", "/api/v1/databases").empty());
  // The same body passes for the administrator, which shows that the limit and not the request was
  // the reason for the refusal.
  EXPECT_EQ(admin("POST", "/joomla", body).status, 200);

  auto gated = jowner(6, 13, false);
  r = as(gated.auth, "POST", "/joomla", R"({"site_id":13,"auto_create_db":true})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(text(json_of(r)["error"]), "permission_denied");
  // The two rows are the one stored at the start and the administrator's; neither refused request
  // has added one.
  EXPECT_EQ(scalar("SELECT count(*) FROM joomla_installations"), 2);
}

}  // namespace
}  // namespace zorvik::testing
