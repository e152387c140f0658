/*
 * Gives security tests a handler on the shared services and a clock that reads now_ at every call,
 * so assigning now_ moves the time at once. SetUp empties the incident and snapshot tables before
 * it builds the handler.
 */
#pragma once
// The assembled API with the security centre's handler, a clock the test
// moves by hand, and short-cuts for panel settings and agent answers.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "db/record.h"
#include "handlers/security/security_handler.h"
#include "services/settings/settings.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {

class SecurityTest : public FleetTest {
 protected:
  SecurityTest() {
    clock_.wall = [this] { return now_; };
  }
  void SetUp() override {
    FleetTest::SetUp();
    // Restarting the identities gives the first row id 1, which the weekly snapshot test relies
    // on.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE security_incidents, cra_snapshots RESTART IDENTITY CASCADE"));
    handler_ = std::make_shared<handlers::SecurityHandler>(services_);
  }

  void set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(services_->settings->set(key, value));
  }
  // A failed read is recorded as a test failure; its empty result would otherwise look like a key
  // that is not set.
  std::optional<std::string> setting(std::string_view key) {
    auto v = services_->settings->read(key);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }
  static AgentReply data_reply(const std::string& data_json) {
    return {.body = "{\"data\":" + data_json + "}"};
  }
  static AgentReply failing() { return {.status = 500, .body = "{\"error\":\"boom\"}"}; }

  // 2026-12-16T14:03:09Z
  Time now_ = Time::from_unix_micros(int64_t(1797429789) * 1000000);
  StandInAgent agent_one_;
  std::shared_ptr<handlers::SecurityHandler> handler_;
};

}  // namespace zorvik::testing
