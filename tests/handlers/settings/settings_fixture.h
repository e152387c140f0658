#pragma once
// The assembled API with an administrator's token and, where a test wants
// one, the stand-in agent registered as the panel host's server.

#include <chrono>
#include <string>
#include <string_view>

#include "support/api_fixture.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {

class SettingsApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    admin_auth_ = bearer_of_new("admin");
  }

  HttpResponse admin(std::string method, std::string target, std::string body = {},
                     HeaderList extra = {}) {
    HeaderList h = admin_auth_;
    h.insert(h.end(), extra.begin(), extra.end());
    return call(std::move(method), std::move(target), std::move(body), std::move(h));
  }

  // An active server whose agent is the stand-in (on 127.0.0.1, so it is
  // also the panel host's own server).
  void add_agent_server(const StandInAgent& agent, std::string_view name = "panel") {
    add_server(name, agent.url());
  }

  std::string setting(std::string_view key) {
    auto r = pool().exec("SELECT value FROM panel_settings WHERE key = $1", {key});
    EXPECT_TRUE(r);
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  }

  // The detached runs started by the requests so far have ended.
  void wait_jobs() {
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
  }

  // "METHOD path" of each agent call (see calls).
  static std::vector<std::string> calls_of(const StandInAgent& agent) {
    std::vector<std::string> out;
    for (const auto& c : calls(agent)) out.push_back(c.method + " " + c.path);
    return out;
  }

  HeaderList admin_auth_;
};

}  // namespace zorvik::testing
