#pragma once
// The assembled API over a registry on temporary extension folders, with
// the stand-in extension program to install, and helpers for its rows.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "db/record.h"
#include "models/notify.h"
#include "services/extensions/extension_registry.h"
#include "services/extensions/extension_settings.h"
#include "support/extension_fixture.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {

class ExtensionsTest : public FleetTest {
 protected:
  // The steady clock runs, and a test may move it on by whole seconds.
  void SetUp() override {
    clock_.steady = [this] {
      return std::chrono::steady_clock::now() + std::chrono::seconds(skew_.load());
    };
    FleetTest::SetUp();
  }
  void configure(config::Config& cfg) override {
    FleetTest::configure(cfg);
    ASSERT_TRUE(pool().exec_script("TRUNCATE extensions, extension_settings CASCADE"));
    registry_ = services::NewRegistry({.db = database().pool_ptr(),
                                       .settings_key = test_secret_key(),
                                       .lifecycle = services_->lifecycle,
                                       .extensions_root = dirs_.root(),
                                       .runtime_root = dirs_.runtime(),
                                       .first_port = FreeLoopbackPort(),
                                       .health_wait = std::chrono::seconds(5),
                                       .probe_pause = std::chrono::milliseconds(50)});
    services::PublishExtensionRegistry(*services_, registry_);
  }
  void TearDown() override {
    registry_->StopAll();
    FleetTest::TearDown();
  }

  // The stand-in's folder with its manifest, installed through the API and
  // writing what it sees to dirs_.log(id).
  void install(const std::string& id, const std::string& manifest) {
    dirs_.add(id, manifest, ZORVIK_EXT_FIXTURE);
    auto r = admin("POST", "/extensions/install", R"({"path":")" + dirs_.dir(id) + R"("})");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(services::SaveSettings(pool(), test_secret_key(), id,
                                       {{"fixture_log", dirs_.log(id)}}));
  }
  void install_and_enable(const std::string& id, const std::string& manifest) {
    install(id, manifest);
    auto r = admin("POST", "/extensions/" + id + "/enable");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(registry_->GetRunning(id));
  }
  services::ExtensionSettings stored_settings(const std::string& id) {
    auto s = services::GetSettings(pool(), test_secret_key(), id);
    EXPECT_TRUE(s);
    return s ? *s : services::ExtensionSettings{};
  }
  // The logged-in customer of the fleet fixture (its first subscription
  // made first).
  std::string customer_bearer() {
    auto rows = pool().exec("SELECT user_id FROM customers WHERE id = $1", {customer_id_});
    EXPECT_TRUE(rows && !rows->empty());
    return bearer_of(rows->get<uint64_t>(0, 0));
  }

  std::atomic<int64_t> skew_{0};
  ExtensionFolders dirs_;
  std::shared_ptr<services::Registry> registry_;
};

}  // namespace zorvik::testing
