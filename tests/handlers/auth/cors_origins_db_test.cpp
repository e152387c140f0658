/*
 * Runs the allowed-origin list against a real database. InitCORSOrigins takes a base URL, which
 * leads the list, and the panel_url row of panel_settings follows it; RefreshCORSOrigins builds
 * the list again from both. The single test is one sequence on one cors object, so each step
 * depends on the base URL and the row left by the steps before it.
 */
#include <gtest/gtest.h>

#include "db/pool.h"
#include "handlers/auth/cors_origins.h"
#include "services/settings/settings.h"
#include "support/pg.h"

namespace zorvik::handlers {
namespace {

class CORSOriginsDb : public testing::DbTest {
 protected:
  void set_panel_url(std::string_view v) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO panel_settings (key, value) VALUES ('panel_url', $1) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {v}));
  }
  CORSOrigins cors{std::make_shared<services::Settings>(database().pool_ptr())};
};

TEST_F(CORSOriginsDb, ListsBaseURLThenSettingWithoutTrailingSlashes) {
  // No settings table yet: the read fails and only the base URL counts.
  EXPECT_EQ(cors.InitCORSOrigins("https://panel.example/"),
            (std::vector<std::string>{"https://panel.example"}));

  ASSERT_TRUE(pool().exec_script("CREATE TABLE panel_settings (key varchar(100) PRIMARY KEY, value text)"));
  set_panel_url("https://admin.example//");
  // Not visible before the next refresh.
  EXPECT_FALSE(OriginAllowed("https://admin.example", "x", {"https://panel.example"}));
  EXPECT_EQ(cors.RefreshCORSOrigins(),
            (std::vector<std::string>{"https://panel.example", "https://admin.example"}));

  // Without its slash the setting equals the base URL, and the list holds that origin once.
  set_panel_url("https://panel.example/");
  EXPECT_EQ(cors.RefreshCORSOrigins(), (std::vector<std::string>{"https://panel.example"}));

  // An empty base adds nothing: the origin still listed comes from the row alone.
  EXPECT_EQ(cors.InitCORSOrigins(""), (std::vector<std::string>{"https://panel.example"}));
  set_panel_url("");
  EXPECT_TRUE(cors.RefreshCORSOrigins().empty());
}

}  // namespace
}  // namespace zorvik::handlers
