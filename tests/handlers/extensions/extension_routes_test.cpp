// The administrator's extension routes, the active list and the status
// route on the assembled API, with the stand-in extension as a real child
// process and the stand-in agent for the requirements job.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "handlers/extensions/extensions_fixture.h"

namespace zorvik::testing {
namespace {

std::string manifest_with(std::string_view id, std::string_view extra) {
  return FixtureManifest(id, "http", extra);
}

constexpr std::string_view kSettings =
    R"("settings":[{"key":"api_key","type":"password","label":{"en":"Key"},"default":""},)"
    R"({"key":"token","type":"secret","default":"seeded"},)"
    R"({"key":"mode","type":"select","default":"fast","options":[{"value":"fast","label":"Fast"}]}])";

TEST_F(ExtensionsTest, ListsAreEmptyWithoutExtensions) {
  for (std::string path : {"/admin/extensions", "/extensions/active", "/admin/extensions/permissions",
                           "/admin/packages/toolkit-fields"}) {
    auto r = call("GET", "/api/v1" + path, "", {{"Authorization", auth_}});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"data":[],"error":null,"message":"OK"})") << path;
  }
}

TEST_F(ExtensionsTest, InstallEnableListAndDisable) {
  install("alpha", manifest_with("alpha", R"("permissions":{"package_key":"ext_alpha","default":true},)"
                                          R"("ui":{"sidebar":{"icon":"i","label":{"en":"A"},"path":"/a","position":"top","roles":["customer"]}})"));
  auto list = admin("GET", "/extensions");
  ASSERT_EQ(list.status, 200) << list.body;
  auto row = json_of(list)["data"].as_array().at(0).as_object();
  EXPECT_EQ(row["id"], "alpha");
  EXPECT_EQ(boost::json::serialize(row["name"]), R"({"en":"Fixture"})");
  EXPECT_EQ(boost::json::serialize(row["description"]), "{}");
  EXPECT_EQ(row["enabled"], false);
  EXPECT_EQ(text(row["installed_at"]).size(), 20u) << row["installed_at"];
  EXPECT_EQ(row["manifest"].as_object()["id"], "alpha");
  EXPECT_EQ(admin("GET", "/extensions/alpha").body.find(R"("running":false)") != std::string::npos, true);

  // Installed but not running: nothing active, nothing to proxy.
  EXPECT_EQ(json_of(as(auth_, "GET", "/extensions/active"))["data"].as_array().size(), 0u);
  EXPECT_EQ(head(as(auth_, "GET", "/ext/alpha/echo")),
            "404 extension_not_running | Extension ist nicht aktiv");

  auto r = admin("POST", "/extensions/alpha/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  // No active server: no hook, no job.
  EXPECT_EQ(r.body, R"({"data":{"id":"alpha","enabled":true},"error":null,"message":"Extension aktiviert"})");
  EXPECT_NE(admin("GET", "/extensions/alpha").body.find(R"("running":true)"), std::string::npos);

  auto active = as(auth_, "GET", "/extensions/active");
  EXPECT_EQ(active.body,
            R"({"data":[{"id":"alpha","name":{"en":"Fixture"},"type":"http","version":"1.0.0",)"
            R"("sidebar":{"icon":"i","label":{"en":"A"},"path":"/a","position":"top","roles":["customer"]},)"
            R"("permissions":{"package_key":"ext_alpha","default":true}}],"error":null,"message":"OK"})");
  EXPECT_EQ(admin("GET", "/extensions/permissions").body,
            R"({"data":[{"extension_id":"alpha","key":"ext_alpha","default":true,"label":{"en":"Fixture"}}],)"
            R"("error":null,"message":"OK"})");

  r = admin("POST", "/extensions/alpha/disable");
  EXPECT_EQ(r.body, R"({"data":{"id":"alpha","enabled":false},"error":null,"message":"Extension deaktiviert"})");
  EXPECT_FALSE(registry_->GetRunning("alpha"));
  r = admin("DELETE", "/extensions/alpha");
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Extension deinstalliert"})");
  EXPECT_EQ(head(admin("GET", "/extensions/alpha")), "404 not_found | Extension alpha nicht gefunden");
  // Uninstalling what is gone is no error.
  EXPECT_EQ(admin("DELETE", "/extensions/alpha").status, 200);
}

// A table that cannot be read: each route answers its own 500 texts and
// leaves one error line that names the read; a missing row stays a 404.
TEST_F(ExtensionsTest, AFailedReadIsA500LoggedOnce) {
  ASSERT_TRUE(pool().exec("ALTER TABLE extensions RENAME TO extensions_away"));
  auto get = admin("GET", "/extensions/alpha");
  auto list = admin("GET", "/extensions");
  ASSERT_TRUE(pool().exec("ALTER TABLE extensions_away RENAME TO extensions"));
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.body,
            R"({"data":null,"error":"not_found","message":"Extension alpha nicht gefunden"})");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(json_of(list)["message"], "Fehler beim Laden der Extensions");
  for (const char* msg : {"extensions: get failed", "extensions: list failed"}) {
    auto lines = logs_.with_msg(msg);
    ASSERT_EQ(lines.size(), 1u) << msg;
    EXPECT_EQ(lines[0].at("method").as_string(), "GET") << msg;
    EXPECT_FALSE(lines[0].at("error").as_string().empty()) << msg;
  }
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
  EXPECT_EQ(head(admin("GET", "/extensions/alpha")),
            "404 not_found | Extension alpha nicht gefunden");
  EXPECT_EQ(logs_.with_msg("extensions: get failed").size(), 1u);
}

TEST_F(ExtensionsTest, RoutesRefuseBadInputAndStrangers) {
  EXPECT_EQ(head(admin("POST", "/extensions/install", R"({"path":""})")),
            "400 invalid_request | Pfad zur Extension fehlt");
  EXPECT_EQ(head(admin("POST", "/extensions/install", "not json")),
            "400 invalid_request | Pfad zur Extension fehlt");
  auto r = admin("POST", "/extensions/install", R"({"path":"/nonexistent/x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(text(json_of(r)["error"]).starts_with("parse manifest: read manifest: ")) << r.body;
  EXPECT_EQ(head(admin("GET", "/extensions/install-progress/nope")), "404 not_found | Job unbekannt");
  // Only an object of texts is a settings body.
  for (const char* bad : {R"({"a":1})", R"(["a"])", "null", R"("a")", "{", ""})
    EXPECT_EQ(head(admin("PUT", "/extensions/x/settings", bad)),
              "400 invalid_request | Ungültige Einstellungen")
        << bad;
  // An id that names no installed extension, or that no installed one
  // could have (a NUL or another control character), is not found.
  const std::string not_installed =
      R"({"data":null,"error":"not_found","message":"Extension not installed"})";
  for (std::string id : {"ghost", "x%00", "gh%0Aost", "%7F"}) {
    for (auto [method, op, body] : {std::tuple{"PUT", "/settings", R"({"a":"b"})"},
                                    {"GET", "/settings", ""},
                                    {"POST", "/enable", ""},
                                    {"POST", "/disable", ""}}) {
      SCOPED_TRACE(std::string(method) + " " + id + op);
      r = admin(method, "/extensions/" + id + op, body);
      EXPECT_EQ(r.status, 404) << r.body;
      EXPECT_EQ(r.body, not_installed);
    }
    EXPECT_EQ(admin("GET", "/extensions/" + id).status, 404) << id;
    // Uninstalling what is gone is no error; an id none can have is unknown.
    EXPECT_EQ(admin("DELETE", "/extensions/" + id).status, id == "ghost" ? 200 : 404) << id;
  }
  EXPECT_EQ(db::count<models::Extension>(pool()).value_or(-1), 0);

  const auto user = bearer_of_new("customer");
  for (auto [method, path] : {std::pair{"GET", "/admin/extensions"}, {"POST", "/admin/extensions/install"},
                              {"PUT", "/admin/extensions/x/settings"}}) {
    auto rr = call(method, std::string("/api/v1") + path, "{}", user);
    EXPECT_EQ(rr.status, 403) << path;
  }
}

TEST_F(ExtensionsTest, SecretSettingsAreMaskedAndTheMaskKeepsTheStoredValue) {
  install_and_enable("beta", manifest_with("beta", kSettings));
  ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), "beta",
                                     {{"api_key", "k-123"}, {"token", "t-456"}}));
  auto r = admin("GET", "/extensions/beta/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  auto values = data["values"].as_object();
  EXPECT_EQ(values["api_key"], "••••••••");
  EXPECT_EQ(values["token"], "••••••••");
  EXPECT_EQ(values["mode"], "fast");
  EXPECT_EQ(data["definitions"].as_array().size(), 3u);
  EXPECT_EQ(r.body.find("k-123"), std::string::npos);
  EXPECT_EQ(r.body.find("t-456"), std::string::npos);

  // The form sends the masks back untouched and changes one plain value.
  const auto pids_before = WaitLines(dirs_.log("beta"), "pid ");
  r = admin("PUT", "/extensions/beta/settings",
            R"({"api_key":"••••••••","token":"new-token","mode":"slow"})");
  ASSERT_EQ(r.body, R"({"data":null,"error":null,"message":"Einstellungen gespeichert — Extension neu gestartet"})");
  auto s = stored_settings("beta");
  EXPECT_EQ(s["api_key"], "k-123");
  EXPECT_EQ(s["token"], "new-token");
  EXPECT_EQ(s["mode"], "slow");
  // The running process was replaced by one that sees the new values.
  size_t pids = 0;
  for (auto& l : pids_before) pids += l.starts_with("pid ");
  auto lines = WaitLines(dirs_.log("beta"), "pid ", pids + 1);
  size_t after = 0;
  for (auto& l : lines) after += l.starts_with("pid ");
  EXPECT_EQ(after, pids + 1);
  EXPECT_TRUE(registry_->GetRunning("beta"));

  // An extension that is not running saves and starts nothing.
  ASSERT_EQ(admin("POST", "/extensions/beta/disable").status, 200);
  r = admin("PUT", "/extensions/beta/settings", R"({"mode":"x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(registry_->GetRunning("beta"));
}

TEST_F(ExtensionsTest, EnableFiresTheHookPerServerAndEnsuresTheAgentBinaries) {
  StandInAgent agent;
  auto a = agent_server(agent, "web1", "web");
  auto b = agent_server(agent, "web2", "web");
  install("gamma", manifest_with("gamma", R"("hooks":{"on_extension_enabled":true},)"
                                          R"("agent_requirements":{"binaries":[)"
                                          R"({"name":"git","ensure_endpoint":"/api/v1/ensure/git"},)"
                                          R"({"name":"bad","ensure_endpoint":"/api/v1/../system/reboot"}]})"));
  auto r = admin("POST", "/extensions/gamma/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  const std::string job = text(data["progress_job_id"]);
  EXPECT_TRUE(job.starts_with("enable-gamma-")) << r.body;
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(20)));

  auto progress = admin("GET", "/extensions/install-progress/" + job);
  ASSERT_EQ(progress.status, 200) << progress.body;
  auto p = json_of(progress)["data"].as_object();
  EXPECT_EQ(p["phase"], "completed");
  EXPECT_EQ(p["percent"], 100);
  EXPECT_EQ(p["message"], "Extension aktiviert und einsatzbereit");
  EXPECT_EQ(p["extension_id"], "gamma");
  EXPECT_EQ(p["url"], "");
  EXPECT_FALSE(p.contains("error"));

  // One ensure call per server for the plain path; the other never leaves.
  std::vector<std::string> ensures;
  for (auto& call : agent.calls())
    if (call.path.starts_with("/api/v1/ensure") || call.path.find("reboot") != std::string::npos)
      ensures.push_back(call.method + " " + call.path);
  EXPECT_EQ(ensures, (std::vector<std::string>{"POST /api/v1/ensure/git", "POST /api/v1/ensure/git"}));
  EXPECT_EQ(logs_.with_msg("extensions: ensure-deps agent call failed").size(), 2u);

  auto lines = WaitLines(dirs_.log("gamma"), "hook ", 2);
  std::vector<std::string> hooks;
  for (auto& l : lines)
    if (l.starts_with("hook ")) hooks.push_back(l);
  const std::string prefix = "hook /hooks/on_extension_enabled application/json ";
  // The deliveries run side by side: their order is not fixed.
  std::sort(hooks.begin(), hooks.end());
  EXPECT_EQ(hooks, (std::vector<std::string>{
                       prefix + R"({"extension_id":"gamma","server_id":)" + std::to_string(a.id) +
                           R"(,"hostname":"web1.example"})",
                       prefix + R"({"extension_id":"gamma","server_id":)" + std::to_string(b.id) +
                           R"(,"hostname":"web2.example"})"}));

  // Two minutes on, the finished job is gone.
  skew_ += 121;
  EXPECT_EQ(head(admin("GET", "/extensions/install-progress/" + job)), "404 not_found | Job unbekannt");
}

TEST_F(ExtensionsTest, StatusOfTheAssistantNeedsAKeyAndNeverShowsIt) {
  for (auto [id, enabled] : {std::pair{"ai-assistant", true}, {"other-ext", true}, {"off-ext", false}}) {
    models::Extension e{.id = id, .name = "{}", .version = "1", .type = "http", .enabled = enabled,
                        .manifest = "{}"};
    ASSERT_TRUE(db::insert(pool(), e, {.as_given = {&models::Extension::enabled}}));
  }
  ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), "ai-assistant",
                                     {{"ai_api_key", "  \t "}, {"ai_provider", "openai"}, {"ai_model", "m1"}}));
  const auto user = bearer_of_new("customer");
  auto get = [&](std::string id) { return call("GET", "/api/v1/ext/" + id + "/status", "", user).body; };
  EXPECT_EQ(get("ai-assistant"),
            R"({"data":{"configured":false,"enabled":true,"provider":"openai","model":"m1"},"error":null,"message":"OK"})");
  ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), "ai-assistant", {{"ai_api_key", "sk-1"}}));
  EXPECT_EQ(get("ai-assistant"),
            R"({"data":{"configured":true,"enabled":true,"provider":"openai","model":"m1"},"error":null,"message":"OK"})");
  EXPECT_EQ(get("other-ext"),
            R"({"data":{"configured":true,"enabled":true,"provider":"","model":""},"error":null,"message":"OK"})");
  EXPECT_EQ(get("off-ext"),
            R"({"data":{"configured":false,"enabled":false,"provider":"","model":""},"error":null,"message":"OK"})");
  EXPECT_EQ(get("missing"), R"({"data":null,"error":"not_found","message":"Extension not installed"})");
}

}  // namespace
}  // namespace zorvik::testing
