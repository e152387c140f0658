// Updates, rollback, the update and mail settings and the mass update
// through the assembled API: the bodies the agent receives, what is
// written to the row, the gate on the customer routes and the four slots
// of the mass update.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "db/record.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {
namespace {

using models::WordPressInstallation;

// A failing agent reply. Registered on one path it breaks only that call; handed to otherwise() it
// becomes the answer for paths with no reply of their own.
const AgentReply kAgentDown{.status = 500, .body = R"({"error":"agent broke"})"};

// A core update makes two agent calls, update-core and then details, and the stored version comes
// from the second. Plugin and theme updates send the same address plus a slugs field.
TEST_F(WordPressTest, UpdatesAddressTheInstallationAndStoreTheNewCoreVersion) {
  auto o = owner(5, 12);
  auto live = installed(o, "/");
  auto copy = installed(o, "/stg");
  // Turning the copy into a staging row changes the address sent to the agent: document_root
  // becomes the staging_path, while a plain installation is addressed by the public_html directory
  // seen in the rollback test.
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET staging_of_id = $1, staging_path = '/srv/stg' "
      "WHERE id = $2",
      {live.id, copy.id}));
  agent_.on("POST", "/api/v1/wordpress/details", {.body = R"({"data":{"wp_version":"6.5"}})"});
  const std::string base = "/wordpress/" + std::to_string(copy.id);

  auto r = as(o.auth, "POST", base + "/update-core");
  // head() condenses a response to "status error | message", so a success shows null in the error
  // position.
  EXPECT_EQ(head(r), "200 null | Core aktualisiert");
  // Compared as a whole object, so a missing or additional key in the request fails the test as
  // well as a wrong value. Key order does not matter.
  const boost::json::object where{
      {"linux_username", "web_5_abcd"}, {"document_root", "/srv/stg"}, {"wp_path", "/stg"}};
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/update-core").at(0)), where);
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/details").at(0)), where);
  EXPECT_EQ(row(copy.id).wp_version, "6.5");
  // Both rows belong to the same owner, so this shows that the new version is written by
  // installation and not by owner.
  EXPECT_EQ(row(live.id).wp_version, "6.3");

  // slugs is a json value rather than an array because the expected field is either a list or
  // null.
  struct Case {
    std::string path, body, want, agent_path;
    boost::json::value slugs;
  };
  // Only a filled list is passed on. An empty body, an unparsable body and an empty list all
  // succeed and reach the agent as slugs null, so a bad body is not an error on these two routes.
  const std::vector<Case> cases = {
      {"/update-plugins", R"({"slugs":["akismet","hello"]})", "200 null | Plugins aktualisiert",
       "/api/v1/wordpress/update-plugins", boost::json::array{"akismet", "hello"}},
      {"/update-plugins", "", "200 null | Plugins aktualisiert", "/api/v1/wordpress/update-plugins",
       nullptr},
      {"/update-plugins", "not json", "200 null | Plugins aktualisiert",
       "/api/v1/wordpress/update-plugins", nullptr},
      {"/update-themes", R"({"slugs":[]})", "200 null | Themes aktualisiert",
       "/api/v1/wordpress/update-themes", nullptr},
      {"/update-themes", R"({"slugs":["twentyone"]})", "200 null | Themes aktualisiert",
       "/api/v1/wordpress/update-themes", boost::json::array{"twentyone"}},
  };
  for (const auto& tc : cases) {
    // Several cases share one agent path and recorded calls accumulate, so the count is taken
    // first and the newest call is the one inspected.
    const size_t before = calls("POST", tc.agent_path).size();
    r = as(o.auth, "POST", base + tc.path, tc.body);
    EXPECT_EQ(head(r), tc.want) << tc.body;
    auto sent = calls("POST", tc.agent_path);
    ASSERT_EQ(sent.size(), before + 1) << tc.body;
    auto want = where;
    want["slugs"] = tc.slugs;
    EXPECT_EQ(body_of(sent.back()), want) << tc.body;
  }
}

// Covers two kinds of failure: a failed follow-up read is tolerated and still answers 200, while a
// failure of the requested action itself answers 502.
TEST_F(WordPressTest, AgentFailuresAnswer502AndWriteNothing) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  const std::string base = "/wordpress/" + std::to_string(w.id);

  // The details read failing after a good core update changes nothing.
  agent_.on("POST", "/api/v1/wordpress/details", kAgentDown);
  EXPECT_EQ(head(as(o.auth, "POST", base + "/update-core")), "200 null | Core aktualisiert");
  EXPECT_EQ(row(w.id).wp_version, "6.3");

  // From here the action routes fail too, not just the details read.
  agent_.otherwise(kAgentDown);
  struct Case {
    std::string path, body, message;
  };
  // The rollback case needs a real version, because "{}" would be refused with 400 before the
  // agent is asked.
  for (const auto& tc : std::vector<Case>{
           {"/update-core", "", "Core-Update fehlgeschlagen"},
           {"/update-plugins", "{}", "Plugin-Update fehlgeschlagen"},
           {"/update-themes", "{}", "Theme-Update fehlgeschlagen"},
           {"/rollback-core", R"({"version":"6.2"})", "Rollback fehlgeschlagen"},
       }) {
    auto r = as(o.auth, "POST", base + tc.path, tc.body);
    auto body = json_of(r);
    EXPECT_EQ(r.status, 502) << tc.path;
    // The message names the failed action for the user, while the error field carries the
    // technical cause, including the agent's HTTP status.
    EXPECT_EQ(text(body["message"]), tc.message);
    EXPECT_NE(text(body["error"]).find("returned HTTP 500"), std::string::npos) << r.body;
    EXPECT_TRUE(body["data"].is_null());
  }
  EXPECT_EQ(row(w.id).wp_version, "6.3");
}

// The version is checked before the agent is called, and the agent's data object is handed back to
// the client unchanged.
TEST_F(WordPressTest, RollbackSendsTheVersionAndPassesTheAgentsAnswer) {
  auto o = owner(5, 12);
  auto w = installed(o, "/blog");
  const std::string path = "/wordpress/" + std::to_string(w.id) + "/rollback-core";

  // Missing, empty, wrongly typed and unparsable versions are all refused alike, with an empty
  // message.
  for (std::string bad : {"{}", R"({"version":""})", R"({"version":5})", "not json"}) {
    auto r = as(o.auth, "POST", path, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(text(json_of(r)["message"]), "") << bad;
  }
  // This also makes the at(0) below safe to read as the valid request, since none of the refused
  // ones was recorded.
  EXPECT_TRUE(calls("POST", "/api/v1/wordpress/rollback-core").empty());

  agent_.on("POST", "/api/v1/wordpress/rollback-core",
            {.body = R"({"data":{"from":"6.3","to":"6.2"}})"});
  auto r = as(o.auth, "POST", path, R"({"version":"6.2"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "WordPress zurückgesetzt");
  EXPECT_EQ(body["data"], (boost::json::object{{"from", "6.3"}, {"to", "6.2"}}));
  EXPECT_EQ(body_of(calls("POST", "/api/v1/wordpress/rollback-core").at(0)),
            (boost::json::object{{"linux_username", "web_5_abcd"},
                                 {"document_root", "/var/www/customers/web_5_abcd/public_html"},
                                 {"wp_path", "/blog"},
                                 {"version", "6.2"}}));
  // Unlike a core update, a rollback does not touch wp_version: the agent reports 6.2 and the row
  // still holds 6.3.
  EXPECT_EQ(row(w.id).wp_version, "6.3");

  // The server is settled before the body is read.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  // The same "{}" gave 400 while the server was active; getting 502 now is what proves the order.
  r = as(o.auth, "POST", path, "{}");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Server nicht erreichbar");
  EXPECT_NE(text(json_of(r)["error"]).find("inactive"), std::string::npos) << r.body;
}

// Two separate barriers are tested: the package permission, which answers 403, and ownership of
// the row, which answers 404.
TEST_F(WordPressTest, CustomerRoutesPassTheGateAndSeeOnlyOwnRows) {
  auto o = owner(5, 12, {});  // the package lacks the toolkit
  auto other = owner(6, 13);
  auto w = installed(o, "/");
  auto foreign = installed(other, "/");
  const std::string base = "/wordpress/" + std::to_string(w.id);
  const std::string refused =
      "403 permission_denied | permission denied: perm_wordpress_toolkit ist in diesem Paket "
      "nicht erlaubt";
  // The "{}" sent to rollback-core has no version and would otherwise give 400, so a 403 here
  // shows that the gate runs ahead of the body check.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/update-core"},
           {"POST", "/update-plugins"},
           {"POST", "/update-themes"},
           {"PATCH", "/auto-update"},
           {"PATCH", "/notify-prefs"},
           {"POST", "/rollback-core"},
           {"DELETE", ""}}) {
    EXPECT_EQ(head(as(o.auth, method, base + path, "{}")), refused) << path;
  }
  EXPECT_TRUE(agent_.calls().empty());

  // Another customer's installation is not found, on every route.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/update-core"}, {"PATCH", "/auto-update"}, {"DELETE", ""}}) {
    // This owner has the default package and passes the gate, so the 404 comes from ownership
    // alone. It is the same answer an id that does not exist receives.
    auto r = as(other.auth, method, "/wordpress/" + std::to_string(w.id) + path, "{}");
    EXPECT_EQ(head(r), "404 not found | WordPress-Installation nicht gefunden") << path;
  }
  auto r = as(other.auth, "POST", "/wordpress/x/update-core");
  EXPECT_EQ(head(r), "400 invalid id | ID must be a positive integer");
  // The administrator reaches every customer's.
  r = admin("PATCH", "/wordpress/" + std::to_string(foreign.id) + "/auto-update",
            R"({"auto_update_core":true})");
  EXPECT_EQ(head(r), "200 null | Auto-Update-Einstellungen gespeichert");
}

// Each PATCH replaces its whole group of flags, so a flag left out of the body is switched off.
// The mail counters change only when their own flag goes from off to on.
TEST_F(WordPressTest, SettingsPersistAndSwitchingAMailOnResetsItsCounter) {
  auto o = owner(5, 12);
  auto w = installed(o, "/");
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET auto_update_core = true, auto_update_themes = true, "
      "notify_vulnerabilities = true, notified_update_count = 4, notified_vuln_count = 7 "
      "WHERE id = $1",
      {w.id}));
  const std::string base = "/wordpress/" + std::to_string(w.id);

  auto r = as(o.auth, "PATCH", base + "/auto-update", R"({"auto_update_plugins":true})");
  EXPECT_EQ(head(r), "200 null | Auto-Update-Einstellungen gespeichert");
  auto got = row(w.id);
  // Core and themes were on before the request and the body did not name them, so they are now
  // off. A client must resend every flag it wants to keep.
  EXPECT_FALSE(got.auto_update_core);
  EXPECT_TRUE(got.auto_update_plugins);
  EXPECT_FALSE(got.auto_update_themes);
  r = as(o.auth, "PATCH", base + "/auto-update", "{}");
  got = row(w.id);
  EXPECT_FALSE(got.auto_update_core || got.auto_update_plugins || got.auto_update_themes);
  // Valid JSON that is not an object is refused, whereas the empty object above is accepted.
  EXPECT_EQ(head(as(o.auth, "PATCH", base + "/auto-update", "[1]")).substr(0, 4), "400 ");

  // Updates off -> on resets its counter; vulnerabilities stay on and keep theirs.
  r = as(o.auth, "PATCH", base + "/notify-prefs",
         R"({"notify_updates":true,"notify_vulnerabilities":true})");
  EXPECT_EQ(head(r), "200 null | Benachrichtigungen gespeichert");
  got = row(w.id);
  EXPECT_TRUE(got.notify_updates && got.notify_vulnerabilities);
  // The counter held 4 while the flag was still off; the switch to on cleared it.
  EXPECT_EQ(got.notified_update_count, 0);
  EXPECT_EQ(got.notified_vuln_count, 7);
  // Switching off keeps the counters; on again while on keeps them too.
  ASSERT_TRUE(pool().exec(
      "UPDATE wordpress_installations SET notified_update_count = 3 WHERE id = $1", {w.id}));
  // The counter was set to 3 first because it held 0 after the reset, which would look the same
  // whether kept or cleared again. Vulnerability mails are not named here, so they go off, yet
  // their counter stays at 7.
  r = as(o.auth, "PATCH", base + "/notify-prefs", R"({"notify_updates":true})");
  got = row(w.id);
  EXPECT_TRUE(got.notify_updates);
  EXPECT_FALSE(got.notify_vulnerabilities);
  EXPECT_EQ(got.notified_update_count, 3);
  EXPECT_EQ(got.notified_vuln_count, 7);
  r = as(o.auth, "PATCH", base + "/notify-prefs", R"({"notify_vulnerabilities":"yes"})");
  EXPECT_EQ(head(r).substr(0, 4), "400 ");
  EXPECT_NE(head(r).find("Ungültige Anfrage"), std::string::npos);
}

// Seven installations are prepared: two succeed, three fail and two are skipped because of their
// status. Skipped ones appear in neither count.
TEST_F(WordPressTest, MassUpdateCountsEachInstallationByItsFirstFailure) {
  // With nothing to update, errors is null and not an empty array.
  auto empty = json_of(admin("POST", "/wordpress/mass-update"));
  EXPECT_EQ(empty["data"], (boost::json::object{{"updated", 0}, {"failed", 0}, {"errors", nullptr}}));
  EXPECT_EQ(text(empty["message"]), "0 updated, 0 failed");

  auto o = owner(5, 12);
  installed(o, "/ok");
  // An earlier error status does not exclude an installation; this one and /ok make up the two
  // updated. The installing and migrating rows below are left out.
  installed(o, "/failed-before", "error");
  installed(o, "/busy", "installing");
  installed(o, "/moving", "migrating");
  installed(o, "/corefail");
  installed(o, "/themefail");
  auto idle = agent_server(agent_, "web2", "web");
  auto away = h_.site(o.sub, idle.id, "away.example", "web_5_away");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {idle.id}));
  // Inserted by hand because installed() takes an owner and no site, and this row must belong to
  // the site on the second, inactive server.
  models::WordPressInstallation on_idle{.site_id = away.id,
                                        .subscription_id = o.sub.id,
                                        .customer_id = 5,
                                        .wp_path = "/",
                                        .admin_user = "wpadmin",
                                        .admin_email = "",
                                        .status = "active"};
  ASSERT_TRUE(db::insert(pool(), on_idle));

  agent_.handle([](const AgentCall& c) -> AgentReply {
    // The installations share one agent, so the handler tells them apart by the wp_path in the
    // body. The empty reply at the end counts as success.
    const std::string path = std::string(boost::json::parse(c.body).as_object()["wp_path"].as_string());
    if (path == "/corefail" && c.path == "/api/v1/wordpress/update-core")
      return {.status = 500, .body = R"({"error":"core broke"})"};
    if (path == "/themefail" && c.path == "/api/v1/wordpress/update-themes")
      return {.status = 500, .body = R"({"error":"theme broke"})"};
    return {};
  });
  auto r = admin("POST", "/wordpress/mass-update");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "2 updated, 3 failed");
  auto& data = body["data"].as_object();
  EXPECT_EQ(data["updated"], 2);
  EXPECT_EQ(data["failed"], 3);
  std::vector<std::string> errors;
  // The agent's text is embedded in a longer error, so it is reduced to a keyword; other errors,
  // such as "no agent", are compared in full. The keyword also separates the two failures that
  // share the domain c5.example.
  for (auto& e : data["errors"].as_array()) {
    auto& obj = e.as_object();
    std::string err = text(obj["error"]);
    errors.push_back(text(obj["domain"]) + " " +
                     (err.find("core broke") != std::string::npos    ? "core"
                      : err.find("theme broke") != std::string::npos ? "theme"
                                                                      : err));
  }
  // Installations are updated in parallel, so the order of the errors is not fixed.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"away.example no agent", "c5.example core",
                                              "c5.example theme"}));
  // The core failure did not stop that installation's other two steps.
  int corefail_steps = 0, busy = 0;
  for (auto& c : agent_.calls()) {
    auto p = boost::json::parse(c.body).as_object()["wp_path"].as_string();
    if (p == "/corefail") ++corefail_steps;
    if (p == "/busy" || p == "/moving") ++busy;
    if (c.path != "/api/v1/wordpress/update-core") {
      EXPECT_TRUE(boost::json::parse(c.body).as_object()["slugs"].is_null()) << c.body;
    }
  }
  // Core, plugins and themes were each tried once, yet the installation contributes a single entry
  // to errors.
  EXPECT_EQ(corefail_steps, 3);
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(logs_.with_msg("mass-update: install failed").size(), 3u);

  // One server's installations only; a server id that is no number fails in the database.
  const size_t before = agent_.calls().size();
  // The inactive server's installation is still selected and counted as failed, but no agent call
  // is made for it.
  r = admin("POST", "/wordpress/mass-update?server_id=" + std::to_string(idle.id));
  EXPECT_EQ(text(json_of(r)["message"]), "0 updated, 1 failed");
  r = admin("POST", "/wordpress/mass-update?server_id=999");
  EXPECT_EQ(text(json_of(r)["message"]), "0 updated, 0 failed");
  r = admin("POST", "/wordpress/mass-update?server_id=abc");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(text(json_of(r)["message"]), "DB error");
  EXPECT_EQ(agent_.calls().size(), before);
}

// Every core update waits until four are running at once; the fifth and
// sixth may only start once one of the first four is done.
TEST_F(WordPressTest, MassUpdateRunsAtMostFourAtOnce) {
  auto o = owner(5, 12);
  // Two more than the four slots, so that some installations have to wait for a free one.
  constexpr int kInstalls = 6;
  for (int i = 1; i <= kInstalls; ++i) installed(o, "/p" + std::to_string(i));
  // The handler runs for several requests at once, so mu guards all the counters below.
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, most = 0, started = 0;
  bool four_seen = false;
  agent_.handle([&](const AgentCall& c) -> AgentReply {
    // Only core updates are held back; the other steps answer at once and are not counted.
    if (c.path != "/api/v1/wordpress/update-core") return {};
    std::unique_lock lock(mu);
    ++started;
    most = std::max(most, ++in_flight);
    if (in_flight == 4) four_seen = true;
    // Wakes the earlier calls so they check the condition again. Waiting releases mu, which lets
    // further calls enter and be counted. Once four_seen is set it stays set, so the fifth and
    // sixth calls pass straight through.
    cv.notify_all();
    // A safety net only: the event ends the wait in a passing run.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return four_seen || started == kInstalls; });
    --in_flight;
    return {};
  });
  auto r = admin("POST", "/wordpress/mass-update");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "6 updated, 0 failed");
  // A lower number would mean the slots were not all used together, a higher one that the limit
  // was exceeded.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(calls("POST", "/api/v1/wordpress/update-core").size(), size_t(kInstalls));
}

// The entries of install, removal, updates and settings are built on both
// groups: none answers 501.
TEST_F(WordPressTest, InstallUpdateAndSettingsEntriesAreBound) {
  // No installation is created, so id 77 is unknown and a bound route answers with the 404 of the
  // row lookup. That holds for rollback-core with "{}" too: the lookup comes before the version
  // check.
  auto o = owner(5, 12);
  const std::vector<std::pair<std::string, std::string>> per_install = {
      {"DELETE", "/wordpress/77"},
      {"POST", "/wordpress/77/update-core"},
      {"POST", "/wordpress/77/update-plugins"},
      {"POST", "/wordpress/77/update-themes"},
      {"POST", "/wordpress/77/rollback-core"},
      {"PATCH", "/wordpress/77/auto-update"},
      {"PATCH", "/wordpress/77/notify-prefs"},
  };
  for (const auto& [method, path] : per_install) {
    EXPECT_EQ(head(as(o.auth, method, path, "{}")),
              "404 not found | WordPress-Installation nicht gefunden")
        << path;
    EXPECT_EQ(head(admin(method, path, "{}")),
              "404 not found | WordPress-Installation nicht gefunden")
        << path;
  }
  // Creation has no row to look up, so here the refusal of the empty object shows that the route
  // is bound in both groups.
  EXPECT_EQ(as(o.auth, "POST", "/wordpress", "{}").status, 400);
  EXPECT_EQ(admin("POST", "/wordpress", "{}").status, 400);
  EXPECT_EQ(admin("POST", "/wordpress/mass-update").status, 200);
  // Administrators only.
  const int customer_mass = as(o.auth, "POST", "/wordpress/mass-update").status;
  EXPECT_TRUE(customer_mass == 404 || customer_mass == 405) << customer_mass;
}

}  // namespace
}  // namespace zorvik::testing
