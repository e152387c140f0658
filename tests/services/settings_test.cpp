// The settings service on a real database: what each reader's expiry
// keeps, what the writer changes at once, and the named getters' rules.
#include "services/settings/settings.h"

#include <gtest/gtest.h>

#include "db/pool.h"
#include "support/pg.h"

namespace zorvik::services {
namespace {

using namespace std::chrono_literals;

class SettingsTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(pool().exec_script("DELETE FROM panel_settings"));
  }
  // Behind the service's back, as another process would.
  void write_raw(std::string_view key, std::string_view value) {
    auto r = pool().exec(
        "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), "
        "now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {key, value});
    ASSERT_TRUE(r) << r.error().message();
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  Settings settings_{database().pool_ptr(), [this] { return now_; }};
};

TEST_F(SettingsTest, WriterIsSeenAtOnceOtherChangesAfterTheExpiry) {
  EXPECT_FALSE(settings_.maintenance_mode());
  // Cached for 30 s: a change behind the service waits for the expiry...
  write_raw("maintenance_mode", "true");
  EXPECT_FALSE(settings_.maintenance_mode());
  now_ += 29s;
  EXPECT_FALSE(settings_.maintenance_mode());
  now_ += 1s;
  EXPECT_TRUE(settings_.maintenance_mode());
  // ...while the writer's change counts with the very next read.
  ASSERT_TRUE(settings_.set("maintenance_mode", "false"));
  EXPECT_FALSE(settings_.maintenance_mode());
  ASSERT_TRUE(settings_.set("maintenance_mode", "true"));
  EXPECT_TRUE(settings_.maintenance_mode());
}

TEST_F(SettingsTest, ReadersWithoutExpiryReadEveryTime) {
  EXPECT_EQ(settings_.loadPanelSetting("panel_url"), "");
  write_raw("panel_url", "https://panel.example");
  EXPECT_EQ(settings_.loadPanelSetting("panel_url"), "https://panel.example");
}

TEST_F(SettingsTest, ManyKeysInOneReadAndOneKeyInvalidated) {
  write_raw("a", "1");
  write_raw("b", "2");
  const std::string_view keys[] = {"a", "b", "missing"};
  auto v = settings_.read(keys, 60s);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (Settings::Values{{"a", "1"}, {"b", "2"}}));
  write_raw("a", "10");
  ASSERT_TRUE(settings_.set("b", "20"));
  v = settings_.read(keys, 60s);
  ASSERT_TRUE(v);
  // b was written through the service, so the whole set is read afresh.
  EXPECT_EQ(*v, (Settings::Values{{"a", "10"}, {"b", "20"}}));
}

TEST_F(SettingsTest, FailureIsRememberedForItsOwnExpiryOnly) {
  ASSERT_TRUE(pool().exec_script("ALTER TABLE panel_settings RENAME TO panel_settings_away"));
  const std::string_view keys[] = {"panel_ip_whitelist"};
  auto first = settings_.read(keys, 60s, 10s);
  ASSERT_TRUE(pool().exec_script("ALTER TABLE panel_settings_away RENAME TO panel_settings"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().sqlstate(), "42P01");
  // The table is back, but the failure stands for 10 s.
  EXPECT_FALSE(settings_.read(keys, 60s, 10s));
  now_ += 10s;
  auto later = settings_.read(keys, 60s, 10s);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(later->empty());
}

TEST_F(SettingsTest, NamedGettersAndTheirRules) {
  struct Case {
    std::optional<std::string> stored;
    bool bool_default_true;
    bool bool_default_false;
    std::optional<int64_t> integer;
  };
  const Case cases[] = {
      {std::nullopt, true, false, std::nullopt},
      {"true", true, true, std::nullopt},
      {" 1 ", true, true, std::nullopt},
      {"1", true, true, 1},
      {"yes", false, false, std::nullopt},
      {"TRUE", false, false, std::nullopt},
      {"-30", false, false, -30},
      {"", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>"));
    ASSERT_TRUE(pool().exec_script("DELETE FROM panel_settings"));
    if (c.stored) {
      ASSERT_TRUE(settings_.set("k", *c.stored));
    }
    EXPECT_EQ(settings_.panelSettingBoolDefault("k", true), c.bool_default_true);
    EXPECT_EQ(settings_.panelSettingBoolDefault("k", false), c.bool_default_false);
    EXPECT_EQ(settings_.panelSettingInt("k"), c.integer);
    EXPECT_EQ(settings_.loadPanelSetting("k"), c.stored.value_or(""));
    // An empty row is a value, not a missing one.
    EXPECT_EQ(settings_.getPanelSetting("k", "dflt"), c.stored.value_or("dflt"));
  }
}

TEST_F(SettingsTest, SetPanelSettingInsertsThenReplaces) {
  settings_.setPanelSetting("fresh", "one");
  EXPECT_EQ(settings_.getPanelSetting("fresh", ""), "one");
  settings_.setPanelSetting("fresh", "");
  EXPECT_EQ(settings_.getPanelSetting("fresh", "dflt"), "");
  auto rows = pool().exec("SELECT count(*) FROM panel_settings WHERE key = 'fresh'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->get<int64_t>(0, 0), 1);
}

}  // namespace
}  // namespace zorvik::services
