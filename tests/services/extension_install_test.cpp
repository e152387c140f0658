// Install, update, enable, disable and uninstall on temporary extension
// folders, over the real tables.

#include <filesystem>

#include "extension_runtime_fixture.h"
#include "services/extensions/extension_install.h"

namespace zorvik::services {
namespace {

using E = models::Extension;

// Runs extension install, update, enable, disable and uninstall against real tables and a fixture
// program, then compares the rows, folders, processes and log records left behind. A test writes a
// folder with files(), whose text comes from manifest(), and hands that folder to Install, which
// creates the row that Enable, Disable, Update and Uninstall later look up by id. Processes belong
// to the registry, so Enable and Disable have to keep two states in step: the running entry and
// the enabled flag. Settings are sealed with key_, so they are read back through GetSettings and
// not from the table.
class ExtensionInstallTest : public ExtensionRuntimeTest {
 protected:
  // The settings argument is pasted in as raw JSON, so it must be an array or null, never plain
  // text. The English name comes before the German one on purpose: the stored copy is expected in
  // sorted order.
  std::string manifest(std::string_view id, std::string_view version, std::string_view settings) {
    return R"({"id":")" + std::string(id) + R"(","name":{"en":"Tools","de":"Werkzeuge"},"version":")" +
           std::string(version) +
           R"(","author":"A. Dev","type":"http","backend":{"entrypoint":"./fixture","health_check":"/health"},)"
           R"("settings":)" + std::string(settings) + "}";
  }
  // The files of an extension in its folder, as the install job leaves them.
  void files(std::string_view id, const std::string& text) {
    // A second call for the same id replaces the manifest in that folder, which is how the update
    // test presents a new version.
    dirs_.add(id, text, ZORVIK_EXT_FIXTURE);
  }
  size_t setting_rows(std::string_view id) {
    auto n = db::count(pool(), db::Query<models::ExtensionSetting>().where_eq(
                                   &models::ExtensionSetting::extension_id, std::string(id)));
    // A failed count becomes 999, a number no test expects, so a database error cannot pass for
    // zero rows.
    return n ? size_t(*n) : 999;
  }
};

TEST_F(ExtensionInstallTest, InstallRegistersDisabledWithDefaultsSealedAndRefusesASecondTime) {
  files("tools", manifest("tools", "1.0.0",
                          R"([{"key":"fixture_log","default":")" + dirs_.log("tools") +
                              R"("},{"key":"empty","default":""},{"key":"mode","default":"fast"}])"));
  auto row = Install(pool(), key_, dirs_.dir("tools"));
  ASSERT_TRUE(row) << row.error().message();
  auto stored = db::find<E>(pool(), std::string("tools"));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  // Language keys are stored sorted, so de precedes en although the manifest lists en first.
  EXPECT_EQ(stored->name, R"({"de":"Werkzeuge","en":"Tools"})");
  // The manifest has no description, and the column then holds the JSON text null, not an empty
  // string.
  EXPECT_EQ(stored->description, "null");
  EXPECT_EQ(stored->version, "1.0.0");
  EXPECT_EQ(stored->type, "http");
  EXPECT_EQ(stored->author, "A. Dev");
  EXPECT_FALSE(stored->installed_at.is_zero());
  // Decoding and encoding the stored manifest must reproduce it byte for byte, so the column
  // already holds the normalised form and not the file's own text.
  EXPECT_EQ(stored->manifest, EncodeManifest(*DecodeManifest(stored->manifest)));
  EXPECT_FALSE(registry().GetRunning("tools"));
  // Seeded sealed; an empty default has no row.
  auto s = GetSettings(pool(), key_, "tools");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (ExtensionSettings{{"fixture_log", dirs_.log("tools")}, {"mode", "fast"}}));
  auto raw = pool().exec("SELECT value FROM extension_settings WHERE key = 'mode'");
  ASSERT_TRUE(raw);
  // The raw column must not contain the plain default; only a read with the key gives it back.
  EXPECT_EQ(raw->text(0, 0).find("fast"), std::string::npos);
  // All three declared settings are in the definition, although the empty default left only two
  // value rows.
  EXPECT_EQ(GetSettingsDef(pool(), "tools").value().size(), 3u);
  EXPECT_EQ(logs_.with_msg("extensions: installed").size(), 1u);

  auto again = Install(pool(), key_, dirs_.dir("tools"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "extension tools is already installed");
  // The refused second install must not seed again: still two rows, for fixture_log and mode.
  EXPECT_EQ(setting_rows("tools"), 2u);
}

TEST_F(ExtensionInstallTest, InvalidOrUnreadableManifestsInstallNothing) {
  // The id passes the pattern and the settings may be null, so the empty version is the first rule
  // to fail.
  files("bad-one", manifest("bad-one", "", "null"));
  auto r = Install(pool(), key_, dirs_.dir("bad-one"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "validate manifest: manifest: version is required");
  r = Install(pool(), key_, dirs_.dir("absent"));
  ASSERT_FALSE(r);
  // A folder that does not exist fails earlier, while the manifest is read, and so carries the
  // parse prefix instead of the validate one.
  EXPECT_TRUE(r.error().message().starts_with("parse manifest: read manifest: ")) << r.error().message();
  EXPECT_EQ(db::count<E>(pool()).value(), 0);
}

TEST_F(ExtensionInstallTest, UpdateKeepsStoredValuesAndSeedsNewSettings) {
  files("tools", manifest("tools", "1.0.0", R"([{"key":"mode","default":"fast"}])"));
  ASSERT_TRUE(Install(pool(), key_, dirs_.dir("tools")));
  // The flag is set directly in the table, so no process runs; Update must hand it back unchanged.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET enabled = true"));
  // The key old is declared in no manifest, which lets the test see whether Update removes values
  // it does not know.
  ASSERT_TRUE(SaveSettings(pool(), key_, "tools", {{"old", "kept"}}));

  // The folder now claims another id. Update must refuse before it changes the row of tools.
  files("tools", manifest("other", "2.0.0", "null"));
  auto r = Update(pool(), key_, registry(), "tools", dirs_.dir("tools"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest id mismatch: expected tools, got other");

  files("tools", manifest("tools", "2.0.0",
                          R"([{"key":"mode","default":"slow"},{"key":"extra","default":"on"}])"));
  r = Update(pool(), key_, registry(), "tools", dirs_.dir("tools"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->version, "2.0.0");
  EXPECT_TRUE(r->enabled);
  // Three cases in one result: mode keeps the stored fast over the new default slow, extra is new
  // and gets its default on, and old survives undeclared. The definition counts only the two
  // declared settings, while three values are stored.
  EXPECT_EQ(GetSettings(pool(), key_, "tools").value(),
            (ExtensionSettings{{"extra", "on"}, {"mode", "fast"}, {"old", "kept"}}));
  EXPECT_EQ(GetSettingsDef(pool(), "tools").value().size(), 2u);

  r = Update(pool(), key_, registry(), "nobody", dirs_.dir("tools"));
  ASSERT_FALSE(r);
}

// A setting the process may not see as a variable is no reason to refuse
// the extension: it installs and starts, the setting stored, not placed.
TEST_F(ExtensionInstallTest, AManifestDeclaringAWithheldSettingStillInstalls) {
  // The fixture_log setting reaches the process as FIXTURE_LOG and tells it where to write the
  // lines that seen() reads.
  files("tools", manifest("tools", "1.0.0",
                          R"([{"key":"fixture_log","default":")" + dirs_.log("tools") +
                              R"("},{"key":"node_options","default":"--require ./x.js"}])"));
  ASSERT_TRUE(Install(pool(), key_, dirs_.dir("tools")));
  EXPECT_EQ(GetSettings(pool(), key_, "tools").value().at("node_options"), "--require ./x.js");
  ASSERT_TRUE(Enable(pool(), registry(), "tools"));
  EXPECT_TRUE(registry().GetRunning("tools"));
  for (const auto& l : seen("tools")) EXPECT_FALSE(l.starts_with("env NODE_OPTIONS=")) << l;
  auto warned = logs_.with_msg("extensions: setting not placed in environment");
  // Exactly one warning also shows that fixture_log itself was placed.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("key").as_string(), "node_options");
}

TEST_F(ExtensionInstallTest, EnableStartsAndRecordsDisableStopsAndRecords) {
  files("tools", manifest("tools", "1.0.0",
                          R"([{"key":"fixture_log","default":")" + dirs_.log("tools") + R"("}])"));
  ASSERT_TRUE(Install(pool(), key_, dirs_.dir("tools")));
  ASSERT_TRUE(Enable(pool(), registry(), "tools"));
  EXPECT_TRUE(registry().GetRunning("tools"));
  EXPECT_TRUE(IsEnabled(pool(), "tools"));
  ASSERT_TRUE(Disable(pool(), registry(), "tools"));
  EXPECT_FALSE(registry().GetRunning("tools"));
  EXPECT_FALSE(IsEnabled(pool(), "tools"));
  // Not running: the flag still goes to false.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET enabled = true"));
  // No process was started since the last Disable, so this covers the path where there is nothing
  // to stop.
  ASSERT_TRUE(Disable(pool(), registry(), "tools"));
  EXPECT_FALSE(IsEnabled(pool(), "tools"));

  // Never healthy: nothing recorded.
  files("sick", manifest("sick", "1.0.0", R"([{"key":"fixture_health_status","default":"500"}])"));
  ASSERT_TRUE(Install(pool(), key_, dirs_.dir("sick")));
  auto st = Enable(pool(), registry(), "sick");
  ASSERT_FALSE(st);
  // Enable puts its own prefix before the registry's health error, and the flag is written only
  // after a successful start.
  EXPECT_EQ(st.error().message(),
            "start extension: health check failed for sick: extension did not become healthy within 2s");
  EXPECT_FALSE(IsEnabled(pool(), "sick"));
  EXPECT_FALSE(registry().GetRunning("sick"));
}

TEST_F(ExtensionInstallTest, UninstallStopsDeletesRowsAndBothFoldersOnce) {
  files("tools", manifest("tools", "1.0.0",
                          R"([{"key":"fixture_log","default":")" + dirs_.log("tools") + R"("}])"));
  ASSERT_TRUE(Install(pool(), key_, dirs_.dir("tools")));
  ASSERT_TRUE(Enable(pool(), registry(), "tools"));
  // The pid has to be copied now, because the registry has no entry to ask after Uninstall.
  const pid_t pid = registry().GetRunning("tools")->pid;
  ASSERT_TRUE(Uninstall(pool(), registry(), "tools"));
  EXPECT_FALSE(registry().GetRunning("tools"));
  EXPECT_EQ(db::count<E>(pool()).value(), 0);
  EXPECT_EQ(setting_rows("tools"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dirs_.dir("tools")));
  EXPECT_FALSE(std::filesystem::exists(dirs_.runtime() + "/tools"));
  registry().StopAll();  // joins the waiter of the killed process
  // Signal 0 only tests whether the pid exists. An unreaped process would still count as existing,
  // hence the StopAll before it.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Uninstalling an id with no row, process or folder left succeeds and is logged like the first
  // time, which makes two records.
  ASSERT_TRUE(Uninstall(pool(), registry(), "tools"));
  EXPECT_EQ(logs_.with_msg("extensions: uninstalled").size(), 2u);

  // An id that is no identifier names no folder of ours.
  row("..", "http");
  // Joined to a base folder, this id would name the folder's parent. The row must go while the
  // root and runtime folders stay.
  ASSERT_TRUE(Uninstall(pool(), registry(), ".."));
  EXPECT_TRUE(std::filesystem::exists(dirs_.root()));
  EXPECT_TRUE(std::filesystem::exists(dirs_.runtime()));
  EXPECT_EQ(db::count<E>(pool()).value(), 0);
}

}  // namespace
}  // namespace zorvik::services
