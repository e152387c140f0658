// The abuse guard's administrator routes: the recorded events and the two
// settings, read by the same rules the guard uses.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

class AbuseRoutesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE mail_abuse_events RESTART IDENTITY"));
  }
};

TEST_F(AbuseRoutesTest, TheSettingsShowWhatTheGuardUses) {
  struct Case {
    const char* threshold;  // nullptr: no row
    const char* suspend;
    int64_t shown_threshold;
    bool shown_suspend;
  };
  for (const Case cs : {Case{nullptr, nullptr, 300, false}, Case{"120", "true", 120, true},
                        Case{" 120 ", "1", 120, true}, Case{"", "TRUE", 300, false},
                        Case{"ten", "yes", 300, false}, Case{"0", " true", 300, false},
                        Case{"-4", "false", 300, false}}) {
    if (cs.threshold) set_setting("mail_abuse_threshold_per_hour", cs.threshold);
    if (cs.suspend) set_setting("mail_abuse_autosuspend", cs.suspend);
    auto r = admin("GET", "/mail/abuse-settings");
    EXPECT_EQ(head(r), "200 null | OK");
    EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
              "{\"threshold_per_hour\":" + std::to_string(cs.shown_threshold) +
                  ",\"auto_suspend\":" + (cs.shown_suspend ? "true" : "false") + "}")
        << (cs.threshold ? cs.threshold : "-") << " " << (cs.suspend ? cs.suspend : "-");
  }
}

TEST_F(AbuseRoutesTest, UpdatesStoreTheirTextsAndABadBodyChangesNothing) {
  struct Case {
    const char* body;
    const char* threshold;
    const char* suspend;
  };
  for (const Case cs : {Case{R"({"threshold_per_hour":150,"auto_suspend":true})", "150", "true"},
                        Case{R"({"threshold_per_hour":-10})", "0", "false"},
                        Case{"{}", "0", "false"}}) {
    EXPECT_EQ(head(admin("PUT", "/mail/abuse-settings", cs.body)),
              "200 null | Einstellungen gespeichert");
    EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings WHERE key = 'mail_abuse_threshold_per_hour'"
                     " AND value = $1", {cs.threshold}), 1) << cs.body;
    EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings WHERE key = 'mail_abuse_autosuspend'"
                     " AND value = $1", {cs.suspend}), 1) << cs.body;
  }
  EXPECT_EQ(json_of(admin("GET", "/mail/abuse-settings"))["data"].at("threshold_per_hour"), 300);

  ASSERT_EQ(admin("PUT", "/mail/abuse-settings", R"({"threshold_per_hour":99})").status, 200);
  for (const char* bad : {R"({"threshold_per_hour":"many"})", R"({"threshold_per_hour":1.5})", "[",
                          R"({"auto_suspend":"on"})"}) {
    auto r = admin("PUT", "/mail/abuse-settings", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(r)["message"], "Ungültige Anfrage") << bad;
    EXPECT_TRUE(json_of(r)["data"].is_null());
  }
  EXPECT_EQ(json_of(admin("GET", "/mail/abuse-settings"))["data"].at("threshold_per_hour"), 99);
}

TEST_F(AbuseRoutesTest, TheListShowsTheNewestHundred) {
  auto r = admin("GET", "/mail/abuse-events");
  EXPECT_EQ(head(r), "200 null | OK");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), "[]");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO mail_abuse_events (mailbox_id, email, customer_id, sent_count, threshold, "
      "window_min, action, created_at) SELECT 1, 'a@x.example', 1, n, 300, 60, 'alert', "
      "now() - make_interval(mins => 200 - n) FROM generate_series(1, 105) AS n"));
  auto list = json_of(admin("GET", "/mail/abuse-events"))["data"].as_array();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().at("sent_count"), 105);
  EXPECT_EQ(list.back().at("sent_count"), 6);
  EXPECT_EQ(list.front().at("action"), "alert");
  EXPECT_EQ(list.front().at("window_min"), 60);
}

}  // namespace
}  // namespace zorvik::testing
