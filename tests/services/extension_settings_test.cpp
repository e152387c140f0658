// Extension state and settings on the real tables, and the container
// runtime settings read through them with their defaults.

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "db/pool.h"
#include "db/record.h"
#include "models/notify.h"
#include "services/containers/containers.h"
#include "services/extensions/extension_settings.h"
#include "support/log_capture.h"
#include "support/pg.h"

namespace zorvik::services {
namespace {

class ExtensionSettingsTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("TRUNCATE extensions, extension_settings RESTART IDENTITY CASCADE"));
  }
  // Leaves the manifest unset; the test of the definitions writes its own with an UPDATE.
  void extension(std::string id, bool enabled) {
    models::Extension e{.id = std::move(id), .name = "{}", .version = "1", .type = "native",
                        .enabled = enabled};
    ASSERT_TRUE(db::insert(pool(), e, {.as_given = {&models::Extension::enabled}}));
  }
  // Stores the value exactly as given, so a test can put in a sealed value or one that cannot be
  // decrypted.
  void setting(std::string ext, std::string key, std::string stored) {
    models::ExtensionSetting s{.extension_id = std::move(ext), .key = std::move(key),
                               .value = std::move(stored)};
    ASSERT_TRUE(db::insert(pool(), s));
  }
  // Uses the key that the reads below are given, so rows written by hand open like those from
  // SaveSettings.
  std::string sealed(std::string_view plain) { return crypto::Encrypt(key_, plain).value(); }

  const crypto::Key key_ = crypto::DeriveKey("extension-settings-secret");
  testing::LogCapture logs_;
};

// An id without a row reads as disabled and is not an error of its own.
TEST_F(ExtensionSettingsTest, EnabledOnlyForAnInstalledEnabledRow) {
  extension("on", true);
  extension("off", false);
  EXPECT_TRUE(IsEnabled(pool(), "on"));
  EXPECT_FALSE(IsEnabled(pool(), "off"));
  EXPECT_FALSE(IsEnabled(pool(), "missing"));
}

TEST_F(ExtensionSettingsTest, SettingsAreDecryptedAndAnUnreadableValueFailsTheRead) {
  extension("docker-runtime", true);
  extension("other", true);
  // An installed extension with no settings gives an empty map and no error.
  EXPECT_TRUE(GetSettings(pool(), key_, "docker-runtime").value().empty());

  setting("docker-runtime", "container_isolation", sealed(" gvisor\n"));
  setting("docker-runtime", "container_cve_gate", sealed("   "));
  // The same key under another extension: if the read did not filter by extension, "kata" could
  // turn up in the results below.
  setting("other", "container_isolation", sealed("kata"));
  auto s = GetSettings(pool(), key_, "docker-runtime");
  ASSERT_TRUE(s) << s.error().message();
  // GetSettings hands values back untouched, spaces and line break included; the trimming belongs
  // to dockerExtSettings.
  EXPECT_EQ(*s, (ExtensionSettings{{"container_cve_gate", "   "}, {"container_isolation", " gvisor\n"}}));
  // Trimmed; blank and missing values take the defaults.
  auto d = dockerExtSettings(pool(), key_);
  EXPECT_EQ(d.isolation, "gvisor");
  // Three spaces trim to nothing, which counts as not set, so the gate falls back to "off".
  EXPECT_EQ(d.cve_gate, "off");
  EXPECT_EQ(d.registry_allowlist, "");

  // This value was never encrypted, so it cannot be opened. One such row fails the whole read,
  // although the other two are still good.
  setting("docker-runtime", "container_registry_allowlist", "not sealed");
  auto bad = GetSettings(pool(), key_, "docker-runtime");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("query extension settings: ")) << bad.error().message();
  auto fallback = dockerExtSettings(pool(), key_);
  // The fallback is for all settings together: isolation returns to "standard" even though its own
  // row still holds a readable "gvisor".
  EXPECT_EQ(fallback.isolation, "standard");
  EXPECT_EQ(fallback.cve_gate, "off");
}

TEST_F(ExtensionSettingsTest, SaveInsertsOrReplacesSealedValuesAndEmptyChangesNothing) {
  extension("ai-assistant", true);
  ASSERT_TRUE(SaveSettings(pool(), key_, "ai-assistant", {{"api_key", "sk-first"}, {"model", "m1"}}));
  // Names api_key alone, so model must keep "m1": a save merges into the stored settings and does
  // not replace the set.
  ASSERT_TRUE(SaveSettings(pool(), key_, "ai-assistant", {{"api_key", "sk-second"}}));
  ASSERT_TRUE(SaveSettings(pool(), key_, "ai-assistant", {}));
  EXPECT_EQ(GetSettings(pool(), key_, "ai-assistant").value(),
            (ExtensionSettings{{"api_key", "sk-second"}, {"model", "m1"}}));
  // Both API keys begin with "sk-", so a value stored as plain text would match here.
  auto raw = pool().exec("SELECT count(*) FROM extension_settings WHERE value LIKE '%sk-%'");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get<int64_t>(0, 0), 0);
  auto rows = pool().exec("SELECT count(*) FROM extension_settings");
  ASSERT_TRUE(rows);
  // Three saves leave two rows: the second save replaced the api_key row and the empty one added
  // nothing.
  EXPECT_EQ(rows->get<int64_t>(0, 0), 2);
}

TEST_F(ExtensionSettingsTest, DefinitionsComeFromTheStoredManifest) {
  extension("plain", false);
  // A settings member that is null counts as an empty list, not as a broken manifest.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET manifest = $1 WHERE id = 'plain'",
                          {std::string(R"({"id":"plain","settings":null})")}));
  EXPECT_TRUE(GetSettingsDef(pool(), "plain").value().empty());
  ASSERT_TRUE(pool().exec("UPDATE extensions SET manifest = $1 WHERE id = 'plain'",
                          {std::string(R"({"settings":[{"key":"a","default":"1"}]})")}));
  auto defs = GetSettingsDef(pool(), "plain");
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 1u);
  // The manifest's "default" is held in default_, as default is a reserved word in C++.
  EXPECT_EQ((*defs)[0].default_, "1");

  // An unknown extension is an error here, unlike in IsEnabled; the start of the message tells it
  // from a manifest that does not parse.
  auto missing = GetSettingsDef(pool(), "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("extension not found: "));
  // The column accepts text that is not JSON, so the mistake only comes to light when the
  // definitions are read.
  ASSERT_TRUE(pool().exec("UPDATE extensions SET manifest = 'not json' WHERE id = 'plain'"));
  auto broken = GetSettingsDef(pool(), "plain");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse stored manifest: ")) << broken.error().message();
}

}  // namespace
}  // namespace zorvik::services
