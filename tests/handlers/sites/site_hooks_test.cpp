// A site created through the API reaches a running extension as the hook
// it subscribed to, delivered by the real registry to the stand-in
// extension process.

#include <gtest/gtest.h>

#include "db/record.h"
#include "handlers/sites/sites_fixture.h"
#include "models/notify.h"
#include "services/extensions/extension_registry.h"
#include "services/extensions/extension_settings.h"
#include "support/extension_fixture.h"

namespace zorvik::testing {
namespace {

// Sets up one enabled HTTP extension, on disk and in the database, then checks the single hook
// call that a site creation causes. The configure step writes the folder, row and settings before
// the registry loads, then publishes the registry into the same services object whose lifecycle it
// was given. The extension's log file carries the evidence back: its path goes in as a setting,
// and the test reads that file once the lifecycle jobs finish.
class SiteHooksTest : public SitesTest {
 protected:
  void configure(config::Config& cfg) override {
    SitesTest::configure(cfg);
    ASSERT_TRUE(pool().exec_script("TRUNCATE extensions, extension_settings CASCADE"));
    // The hook subscription appears only in this folder's manifest; the row inserted below carries
    // an empty one.
    dirs_.add("site-watch",
              FixtureManifest("site-watch", "http", R"("hooks":{"on_site_created":true})"),
              ZORVIK_EXT_FIXTURE);
    models::Extension e{.id = "site-watch", .name = R"({"en":"Watch"})", .version = "1",
                        .type = "http", .enabled = true, .manifest = "{}"};
    ASSERT_TRUE(db::insert(pool(), e, {.as_given = {&models::Extension::enabled}}));
    ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), "site-watch",
                                       {{"fixture_log", dirs_.log("site-watch")}}));
    registry_ = services::NewRegistry({.db = database().pool_ptr(),
                                       .settings_key = test_secret_key(),
                                       .lifecycle = services_->lifecycle,
                                       .extensions_root = dirs_.root(),
                                       .runtime_root = dirs_.runtime(),
                                       .first_port = FreeLoopbackPort()});
    registry_->LoadAll();
    services::PublishExtensionRegistry(*services_, registry_);
  }
  void TearDown() override {
    SitesTest::TearDown();
    registry_->StopAll();
  }

  ExtensionFolders dirs_;
  std::shared_ptr<services::Registry> registry_;
};

TEST_F(SiteHooksTest, CreatedSiteIsPostedToTheSubscribedExtension) {
  ASSERT_TRUE(registry_->GetRunning("site-watch"));
  auto o = owner();
  agent_.on("POST", "/api/v1/sites", {.status = 200});
  auto r = as(o.auth, "POST", "/sites", R"({"domain":"hooked.example","php_version":"8.2"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // A 201 alone does not prove delivery, so lifecycle jobs get up to ten seconds to finish before
  // the log is read.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(10)));
  auto lines = WaitLines(dirs_.log("site-watch"), "hook ");
  std::vector<std::string> hooks;
  // Other log lines are dropped, so the count below fails on a repeated delivery but not on
  // unrelated output.
  for (const auto& l : lines)
    if (l.starts_with("hook ")) hooks.push_back(l);
  ASSERT_EQ(hooks.size(), 1u);
  // The prefix pins path and content type, and its trailing space makes the remainder start
  // exactly at the JSON body.
  const std::string prefix = "hook /hooks/on_site_created application/json ";
  ASSERT_TRUE(hooks[0].starts_with(prefix)) << hooks[0];
  auto payload = boost::json::parse(hooks[0].substr(prefix.size())).as_object();
  EXPECT_EQ(payload["domain"].as_string(), "hooked.example");
  EXPECT_EQ(payload["customer_id"].as_int64(), int64_t(o.customer.id));
  EXPECT_EQ(payload["site_id"].as_int64(), json_of(r)["data"].as_object()["id"].as_int64());
}

}  // namespace
}  // namespace zorvik::testing
