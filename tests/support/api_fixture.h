#pragma once
// ApiTest: the assembled API (buildRouter) on a test server over a migrated
// database, with helpers for calls, users, settings and answers. The base
// of every test of a route; its headers need zorvik_app.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/router.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "crypto/password.h"
#include "db/pool.h"
#include "http/engine.h"
#include "middleware/auth.h"
#include "models/migrate.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "support/http_client.h"
#include "support/identity.h"
#include "support/log_capture.h"
#include "support/fixture_tables.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"
#include "support/test_server.h"

namespace zorvik::testing {

// The failed-logins alerts of one test.
class AlertLog {
 public:
  services::FailedLoginsAlert sink() {
    return [this](const std::string& email, const std::string& ip) {
      std::lock_guard lock(mu_);
      seen_.push_back(email + " " + ip);
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class ApiTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    auto st = pool().exec(kApiTestTables);
    ASSERT_TRUE(st) << st.error().message();
    services_ = services::make_services(services_pool(), clock_, false,
                                        crypto::DeriveKey(kTestJwtSecret));
    services::SetAPIKeyDB(*services_, services_pool());
    services_->failed_logins_alert = alerts_.sink();
    config::Config cfg;
    cfg.JWTSecret = std::string(kTestJwtSecret);
    cfg.PanelBaseURL = "https://panel.example";
    cfg.DemoMode = demo_mode_;
    configure(cfg);
    engine_ = app::buildRouter(
        cfg, services_,
        [this](std::string_view k) -> std::optional<std::string> {
          if (auto it = env_.find(std::string(k)); it != env_.end()) return it->second;
          return {};
        },
        nullptr, nullptr, &gated_routes_);
    // The start-up tasks and the first worker passes read the servers at
    // once: let them finish before the test adds its own.
    ASSERT_TRUE(services_->lifecycle->wait_settled(std::chrono::seconds(20)));
    server_ = std::make_unique<TestServer>(*engine_);
  }
  void TearDown() override {
    server_.reset();
    engine_.reset();
    // Its workers hold the services: the stop lets both go.
    (void)services_->lifecycle->stop(std::chrono::seconds(10));
  }

  // What a suite changes in the configuration before the router is built.
  virtual void configure(config::Config&) {}
  // The pool the services run on; a suite may give one with bounds of its own.
  virtual std::shared_ptr<db::Pool> services_pool() { return database().pool_ptr(); }

  uint16_t port() const { return server_->port(); }

  HttpResponse call(std::string method, std::string target, std::string body = {},
                    HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = http_request(port(), {.method = std::move(method),
                                   .target = std::move(target),
                                   .headers = std::move(headers),
                                   .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }

  // POST /api/v1/auth/login from the given client address.
  HttpResponse login(std::string_view email, std::string_view password,
                     std::string_view from = "203.0.113.10", HeaderList extra = {}) {
    boost::json::object body{{"email", email}, {"password", password}};
    extra.emplace_back("X-Forwarded-For", std::string(from));
    return call("POST", "/api/v1/auth/login", boost::json::serialize(body), std::move(extra));
  }

  // A user whose password is `password`, hashed at the lowest cost so that
  // tests stay quick (verification follows the hash's own cost).
  models::User user_with_password(NewUser wanted, std::string_view password) {
    auto hash = crypto::HashPassword(password, 4);
    EXPECT_TRUE(hash) << hash.error().message();
    wanted.password_hash = hash ? *hash : "!";
    Identity id(pool());
    auto u = id.user(std::move(wanted));
    EXPECT_TRUE(u) << u.error().message();
    return u ? *u : models::User{};
  }

  // An active server with host name "old.host".
  void add_server(std::string_view name, std::string_view agent_url) {
    auto r = pool().exec(
        "INSERT INTO servers (name, hostname, agent_url, agent_token, active, created_at, "
        "updated_at) VALUES ($1, 'old.host', $2, 'token', true, now(), now())",
        {name, agent_url});
    ASSERT_TRUE(r) << r.error().message();
  }

  // The Authorization header of a new user of that role.
  HeaderList bearer_of_new(std::string role) {
    Identity id(pool());
    auto u = id.user({.role = std::move(role)});
    EXPECT_TRUE(u);
    auto t = u ? id.login_token(*u) : Result<std::string>(fail("no user"));
    EXPECT_TRUE(t);
    return {{"Authorization", "Bearer " + (t ? *t : std::string())}};
  }

  // The agent's calls in order, without those of the start-up tasks (the
  // reconciles, the certificate list of the registry backfill) and the
  // online monitor's first probe, which meet a server added early enough.
  static std::vector<AgentCall> calls(const StandInAgent& agent) {
    std::vector<AgentCall> out;
    for (auto& c : agent.calls())
      if (!c.path.starts_with("/api/v1/agent/") && c.path != "/api/v1/system/version" &&
          c.path != "/api/v1/ssl/list")
        out.push_back(std::move(c));
    return out;
  }

  // Through the settings writer, as an administrator's change would go.
  void set_setting(std::string_view key, std::string_view value) {
    auto st = services_->settings->set(key, value);
    ASSERT_TRUE(st) << st.error().message();
  }

  int64_t scalar(db::Sql sql, std::initializer_list<db::Param> params = {}) {
    auto r = pool().exec(sql, params);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->empty()) return -1;
    return r->get<int64_t>(0, 0);
  }

  static boost::json::value parse(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return ec ? boost::json::value() : v;
  }
  static std::string error_of(const HttpResponse& r) {
    auto v = parse(r);
    if (!v.is_object() || !v.as_object().contains("error") || !v.at("error").is_string())
      return "<" + r.body + ">";
    return std::string(v.at("error").as_string());
  }

  bool demo_mode_ = false;
  // The variables the handlers read (getenv), set before SetUp.
  std::map<std::string, std::string> env_;
  // The services' clock; a test that moves time sets it before SetUp.
  services::Clock clock_;
  AlertLog alerts_;
  std::shared_ptr<services::Services> services_;
  LogCapture logs_;
  std::unique_ptr<http::Engine> engine_;
  // The user routes gated on a package flag, as the assembly bound them.
  std::string gated_routes_;
  std::unique_ptr<TestServer> server_;
};

}  // namespace zorvik::testing
