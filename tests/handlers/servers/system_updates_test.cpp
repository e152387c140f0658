// Package updates and the release notes through the assembled routes, with
// stand-in agents and a local release feed.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/fleet_fixture.h"
#include "handlers/servers/system_handler.h"
#include "base/process.h"
#include "http/context.h"
#include "support/test_server.h"

namespace zorvik::testing {
namespace {

TEST(VersionOrder, SemverCompareAndVersionLTE) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
    bool lte;
  };
  const Case cases[] = {
      {"2.8.31", "2.8.4", 1, false},       {"2.8", "2.8.0", 0, true},
      {"2.8.31-1", "2.8.31", -1, true},    {"", "2.8.30", -1, true},
      {" 2.8.31 ", "2.8.31", 0, true},     {"+3.0", "3", 0, true},
      {"-1.0", "0", -1, true},             {"2.9.0.1", "2.9.0", 1, false},
      {"2.9", "2.9.0", 0, true},           {"99999999999999999999", "9223372036854775807", 0, true},
      {"1.rc1", "1.0", 0, true},           {"2.8.30", "2.8.31", -1, true},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(handlers::semverCompare(cs.a, cs.b), cs.cmp) << cs.a << " " << cs.b;
    if (std::string_view(cs.a).front() != ' ') {
      EXPECT_EQ(handlers::versionLTE(cs.a, cs.b), cs.lte) << cs.a << " " << cs.b;
    }
  }
  // No trimming here: the leading blank makes the first part 0.
  EXPECT_TRUE(handlers::versionLTE(" 3.0", "2.0"));
}

TEST(VersionOrder, StableCut) {
  const std::map<std::string, std::string> notes{
      {"2.8.30", "a"}, {"2.8.31", "b"}, {"2.9", "c"}, {"2.9.0", "d"}, {"2.9.0.1", "e"}, {"3.0", "f"}};
  // A map iterates in text order, which for these keys is also the order of the expected lists.
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  using V = std::vector<std::string>;
  // The second argument is the stable version, the third the panel's own; the higher one is the
  // cap, here 2.8.31.
  EXPECT_EQ(keys(handlers::CutToStable(notes, "2.8.30", "2.8.31")), (V{"2.8.30", "2.8.31"}));
  EXPECT_EQ(keys(handlers::CutToStable(notes, "2.9.0", "2.8.31")), (V{"2.8.30", "2.8.31", "2.9", "2.9.0"}));
  // Without a known stable version the own version alone is the cap.
  EXPECT_EQ(keys(handlers::CutToStable(notes, "", "2.8.31")), (V{"2.8.30", "2.8.31"}));
  // "dev" is no release number, so only the stable version limits the notes.
  EXPECT_EQ(keys(handlers::CutToStable(notes, "2.8.30", "dev")), (V{"2.8.30"}));
  // With neither side usable nothing is cut and all six notes remain.
  EXPECT_EQ(handlers::CutToStable(notes, "", "dev").size(), notes.size());
}

// changelog.json and stable-version.json as the test sets them.
class ReleaseFeed {
 public:
  // Both routes are registered before the server that serves them is created at the end.
  ReleaseFeed() {
    engine_.GET("/feed/changelog.json", [this](http::Context& c) {
      // set() may replace the texts while a request is being answered, so both sides take the same
      // mutex.
      std::lock_guard lock(mu_);
      c.data(changelog_status_, "application/json", changelog_);
    });
    engine_.GET("/feed/stable-version.json", [this](http::Context& c) {
      // Counts the requests, so a test can show that the stable version was not fetched at all.
      ++stable_hits;
      std::lock_guard lock(mu_);
      c.data(200, "application/json", stable_);
    });
    server_ = std::make_unique<TestServer>(engine_);
  }
  // Ends in a slash because the file names are appended to it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/feed/"; }
  void set(int status, std::string changelog, std::string stable) {
    std::lock_guard lock(mu_);
    changelog_status_ = status;
    changelog_ = std::move(changelog);
    stable_ = std::move(stable);
  }
  std::atomic<int> stable_hits{0};

 private:
  http::Engine engine_;
  std::mutex mu_;
  // Until set() is called the changelog is a 404, which serves as the case of an unavailable feed.
  int changelog_status_ = 404;
  std::string changelog_, stable_;
  // Declared last and so destroyed first, while the engine, mutex and texts its handlers use still
  // exist.
  std::unique_ptr<TestServer> server_;
};

class SystemUpdatesTest : public FleetTest {
 protected:
  // The feed address and the version are put in place before the base set-up runs. The feed itself
  // is a member, so it already listens and its port is known.
  void SetUp() override {
    env_["ZORVIK_RELEASE_FEED_URL"] = feed_.url();
    process::publish_version();  // as start-up does: this build is 2.8.31
    FleetTest::SetUp();
  }
  // An empty channel means the server follows the panel-wide setting; a filled one is its own
  // choice and wins.
  models::Server agent_server(const StandInAgent& a, std::string name, std::string channel = "") {
    return server({.name = std::move(name), .hostname = "h", .agent_url = a.url(),
                   .agent_token = "t", .update_channel = std::move(channel), .active = true});
  }
  // The values are pasted into the JSON unescaped, so they must not contain quotes. The agent
  // versions default to equal ones, so that a test sees only the difference in the panel package.
  static void versions(StandInAgent& a, std::string installed, std::string available,
                       std::string agent_installed = "1.0", std::string agent_available = "1.0") {
    a.on("GET", "/api/v1/agent/package-versions",
         {.body = R"({"data":{"tarnwick_installed":")" + installed + R"(","tarnwick_available":")" +
                  available + R"(","agent_installed":")" + agent_installed +
                  R"(","agent_available":")" + agent_available + R"("}})"});
  }
  // Gives "path body" for each POST in the order received. A request without a body leaves a
  // trailing blank, which the expected strings include.
  static std::vector<std::string> posts(const StandInAgent& a) {
    std::vector<std::string> out;
    // Without the start-up reconcile tasks, which may meet a server late.
    for (const auto& c : a.calls())
      if (c.method == "POST" && c.path != "/api/v1/agent/bind-mode" &&
          c.path != "/api/v1/agent/trusted-source" && c.path != "/api/v1/system/log-forwarding")
        out.push_back(c.path + " " + c.body);
    return out;
  }
  ReleaseFeed feed_;
};

TEST_F(SystemUpdatesTest, StatusFlagsAnyDifference) {
  // With no server there is nobody to ask, and this is the one status request that fails with 502.
  auto none = admin("GET", "/system/update-status");
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(error_of(none), "agent not available");

  StandInAgent panel;
  agent_server(panel, "panel");
  struct Case {
    const char* pi;
    const char* pa;
    const char* ai;
    const char* aa;
    bool flag;
  };
  // Any difference sets the flag, even an older candidate as in the second case, since a reset may
  // be wanted. An empty version on either side is unknown, not different, so the last case stays
  // false.
  const Case cases[] = {{"2.8.31", "2.8.31", "1.0", "1.0", false},
                        {"2.8.31", "2.8.30", "1.0", "1.0", true},
                        {"2.8.31", "2.8.31", "1.0", "1.1", true},
                        {"", "2.8.31", "1.0", "", false}};
  for (const auto& cs : cases) {
    versions(panel, cs.pi, cs.pa, cs.ai, cs.aa);
    auto d = parse(admin("GET", "/system/update-status")).at("data");
    EXPECT_EQ(d.at("update_available"), cs.flag) << cs.pi << " " << cs.pa << " " << cs.ai << " " << cs.aa;
    // Nothing has been saved yet, so these are the defaults.
    EXPECT_EQ(d.at("update_mode"), "manual");
    EXPECT_EQ(d.at("update_channel"), "stable");
  }
  panel.on("GET", "/api/v1/agent/package-versions", {.status = 500, .body = "apt broken"});
  auto failed = admin("GET", "/system/update-status");
  // A failing agent does not fail the request: the answer is 200 and carries the agent's text
  // inside data.
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(parse(failed).at("data").at("error").as_string().find("apt broken"), std::string::npos);
}

TEST_F(SystemUpdatesTest, UpgradeAndResetGoPanelLast) {
  EXPECT_EQ(admin("POST", "/system/upgrade").status, 200);  // no server at all
  // Lets the first, empty run finish before servers exist that it could pick up.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  StandInAgent panel, remote;
  agent_server(panel, "panel");
  agent_server(remote, "remote");
  auto r = admin("POST", "/system/upgrade");
  EXPECT_EQ(r.body, R"({"data":{"status":"upgrading"},"error":null,"message":"Upgrade gestartet — Panel wird nach dem Update automatisch neu gestartet."})");
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  // Exactly one upgrade each: the first request, made without servers, left nothing behind.
  EXPECT_EQ(posts(remote), std::vector<std::string>{"/api/v1/agent/upgrade-packages "});
  EXPECT_EQ(posts(panel), std::vector<std::string>{"/api/v1/agent/upgrade-packages "});

  versions(panel, "2.8.31", "2.8.31");
  EXPECT_EQ(error_of(admin("POST", "/system/reset-to-channel")), "no downgrade needed");
  // An unknown installed version cannot be called newer than the candidate, so it is treated as no
  // downgrade.
  versions(panel, "", "2.8.30");
  EXPECT_EQ(error_of(admin("POST", "/system/reset-to-channel")), "no downgrade needed");
  // A blank candidate is trimmed to nothing and gets its own error.
  versions(panel, "2.8.31", " ");
  EXPECT_EQ(error_of(admin("POST", "/system/reset-to-channel")), "no candidate");
  versions(panel, "2.8.31", "2.8.30 ");
  auto reset = admin("POST", "/system/reset-to-channel");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // The trailing blank of "2.8.30 " is gone here and in the version sent to the agents.
  EXPECT_EQ(parse(reset).at("data"), (boost::json::object{{"status", "downgrading"}, {"version", "2.8.30"}}));
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  // The remote never reported versions of its own; it is sent the candidate read from the panel.
  EXPECT_EQ(posts(remote).back(), R"(/api/v1/agent/downgrade-packages {"version":"2.8.30"})");
  EXPECT_EQ(posts(panel).back(), R"(/api/v1/agent/downgrade-packages {"version":"2.8.30"})");
}

TEST_F(SystemUpdatesTest, SettingsArePushedAndTheFleetAligned) {
  StandInAgent panel, own, follower;
  agent_server(panel, "panel");
  // Has its own channel, which the panel-wide "stable" must not replace.
  agent_server(own, "own", "testing");
  agent_server(follower, "follower");
  versions(panel, "2.8.31", "2.8.31");
  // Installed is newer than available, so this is the one server that needs a downgrade.
  versions(own, "2.8.32", "2.8.31");
  // The installed version is unknown, so no downgrade may follow.
  versions(follower, "", "2.8.30");

  auto bad = admin("PUT", "/system/update-settings", R"({"mode":"auto","channel":"nightly"})");
  // The mode is handled before the channel is checked, so a refused request still has an effect:
  // the mode is stored and pushed, the channel is not.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "invalid channel");
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings WHERE key = 'update_mode' AND value = 'auto'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings WHERE key = 'update_channel'"), 0);
  for (auto* a : {&panel, &own, &follower})
    EXPECT_EQ(posts(*a), std::vector<std::string>{R"(/api/v1/agent/configure-auto-updates {"enabled":true})"});

  // Both fields are optional; an empty object succeeds and sends nothing to the agents.
  EXPECT_EQ(admin("PUT", "/system/update-settings", "{}").body,
            R"({"data":null,"error":null,"message":"Update-Einstellungen gespeichert"})");
  // "weekly" is accepted as a mode, but automatic updates are switched off for it.
  ASSERT_EQ(admin("PUT", "/system/update-settings", R"({"mode":"weekly","channel":"stable"})").status, 200);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  // The full list also proves the order: the channel is set first, then the server moves to
  // 2.8.31, the version that channel offers.
  EXPECT_EQ(posts(own), (std::vector<std::string>{
                            R"(/api/v1/agent/configure-auto-updates {"enabled":true})",
                            R"(/api/v1/agent/configure-auto-updates {"enabled":false})",
                            R"(/api/v1/agent/apt-channel {"channel":"testing"})",
                            R"(/api/v1/agent/downgrade-packages {"version":"2.8.31"})"}));
  // As the last entry it shows that no downgrade came after the channel.
  EXPECT_EQ(posts(follower).back(), R"(/api/v1/agent/apt-channel {"channel":"stable"})");
  EXPECT_EQ(posts(panel).back(), R"(/api/v1/agent/apt-channel {"channel":"stable"})");
}

TEST_F(SystemUpdatesTest, ChangelogFromTheFeed) {
  // The feed still answers 404; the page gets an empty object instead of an error.
  EXPECT_EQ(admin("GET", "/system/changelog").body, R"({"data":{},"error":null,"message":"OK"})");
  // The blanks around the stable version must be trimmed. The cap is then the panel's 2.8.31,
  // above the stable 2.8.30, so 2.8.32 and 2.9.0 are hidden.
  feed_.set(200, R"({"2.8.30":"a","2.8.31":"b","2.8.32":"c","2.9.0":"d"})", R"({"version":" 2.8.30 "})");
  // The cap is the higher of the stable version and the panel's own.
  EXPECT_EQ(parse(admin("GET", "/system/changelog")).at("data"),
            (boost::json::object{{"2.8.30", "a"}, {"2.8.31", "b"}}));
  // Asking for a hidden version by name does not reveal it: the body is empty, though the status
  // is not an error.
  EXPECT_EQ(admin("GET", "/system/changelog?version=2.9.0").body,
            R"({"data":{"body":"","name":"v2.9.0"},"error":null,"message":"OK"})");
  // The decoded blank before the number is trimmed as well.
  EXPECT_EQ(parse(admin("GET", "/system/changelog?version=%202.8.31")).at("data").at("body"), "b");

  // On the testing channel no cap applies, so all four notes must appear.
  ASSERT_EQ(admin("PUT", "/system/update-settings", R"({"channel":"testing"})").status, 200);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  const int hits = feed_.stable_hits.load();
  EXPECT_EQ(parse(admin("GET", "/system/changelog")).at("data").as_object().size(), 4u);
  // Without a cap the stable version is not needed, and the feed is not asked for it.
  EXPECT_EQ(feed_.stable_hits.load(), hits);

  // A note that is a number instead of text makes the whole changelog count as empty.
  feed_.set(200, R"({"2.8.30":1})", "{}");
  EXPECT_EQ(parse(admin("GET", "/system/changelog")).at("data"), boost::json::object());
}

}  // namespace
}  // namespace zorvik::testing
