#pragma once
// FleetTest: ApiTest with an administrator's token, servers stored as the
// registry stores them (sealed token, keyed hash) and a subscription with
// sites on them: the base of the tests of routes that reach an agent.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.h"
#include "crypto/stored_token.h"
#include "db/record.h"
#include "models/servers.h"
#include "support/api_fixture.h"
#include "support/stand_in_agent.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {

inline const crypto::Key& test_secret_key() {
  static const crypto::Key k = crypto::DeriveKey(kTestJwtSecret);
  return k;
}

class FleetTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    auto st = pool().exec(kFleetTestTables);
    ASSERT_TRUE(st) << st.error().message();
    Identity id(pool());
    auto admin = id.user({.role = "admin"});
    ASSERT_TRUE(admin) << admin.error().message();
    auto token = id.login_token(*admin);
    ASSERT_TRUE(token) << token.error().message();
    auth_ = "Bearer " + *token;
  }
  void TearDown() override {
    // Jobs started by requests end before the agents they talk to go.
    (void)services_->lifecycle->stop(std::chrono::seconds(5));
    ApiTest::TearDown();
  }

  // Agent clients whose standard limit is limit, for answers that come
  // after it. From configure(): the handlers take the resolver after it.
  void agent_call_limit(std::chrono::milliseconds limit) {
    services_->agent_pool = agent::NewPool({.standard_timeout = limit});
    services_->resolver = agent::NewResolver(services_pool(), services_->agent_pool,
                                             test_secret_key(),
                                             std::make_shared<agent::ServerRows>());
  }

  HttpResponse admin(std::string method, std::string path, std::string body = {}) {
    return call(std::move(method), "/api/v1/admin" + path, std::move(body),
                {{"Authorization", auth_}});
  }

  // A call under /api/v1 with that Authorization header.
  HttpResponse as(const std::string& auth, std::string method, std::string path,
                  std::string body = {}) {
    return call(std::move(method), "/api/v1" + path, std::move(body), {{"Authorization", auth}});
  }
  // The answer's JSON object (empty, with a failure, when it is none).
  static boost::json::object json_of(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v.is_object() ? v.as_object() : boost::json::object{};
  }

  // The bearer header of a fresh login of the user.
  std::string bearer_of(uint64_t user_id) {
    auto user = db::find<models::User>(pool(), user_id);
    EXPECT_TRUE(user);
    if (!user) return {};
    auto token = Identity(pool()).login_token(*user);
    EXPECT_TRUE(token);
    return "Bearer " + token.value_or("");
  }

  // A row as CreateServer writes it; clear_token stores the token unsealed,
  // as rows from before sealing hold it.
  models::Server server(models::Server s, bool clear_token = false) {
    if (s.roles.empty()) s.roles = "standalone";
    if (!clear_token) {
      auto sealed = crypto::SealToken(test_secret_key(), s.agent_token);
      EXPECT_TRUE(sealed);
      s.agent_token = sealed->sealed;
      s.agent_token_hash = sealed->lookup;
    }
    auto st = db::insert(pool(), s, {.as_given = {&models::Server::active}});
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }
  // An active server behind the stand-in agent (named host name
  // "<name>.example"), with one shared address when ip is given.
  models::Server agent_server(const StandInAgent& agent, std::string name, std::string roles,
                              std::string_view ip = {}) {
    auto s = server({.name = name,
                     .hostname = name + ".example",
                     .agent_url = agent.url(),
                     .agent_token = "tok",
                     .roles = std::move(roles),
                     .agent_tls_fingerprint = agent.fingerprint(),
                     .active = true});
    if (!ip.empty()) {
      auto st = pool().exec(
          "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
          "VALUES ($1, $2, 'shared', true, now(), now())",
          {s.id, std::string(ip)});
      EXPECT_TRUE(st) << st.error().message();
    }
    return s;
  }
  // The labels of the site queue's finished jobs, in order.
  std::vector<std::string> queue_labels() const {
    std::vector<std::string> out;
    for (auto& l : logs_.with_msg("site queue: task done")) out.emplace_back(l["label"].as_string());
    return out;
  }

  models::Server stored(uint64_t id) {
    auto s = db::find<models::Server>(pool(), id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : models::Server{};
  }

  // A subscription (of one customer, on one package) placed on the servers;
  // mail_server_id 0 for none. Its id.
  uint64_t subscription(uint64_t server_id, uint64_t mail_server_id = 0) {
    if (customer_id_ == 0) {
      Identity id(pool());
      auto user = id.user();
      EXPECT_TRUE(user) << user.error().message();
      auto rows = pool().exec(
          "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
          "VALUES ($1, 'C', 'D', $2, now(), now()) RETURNING id",
          {user->id, user->email});
      EXPECT_TRUE(rows) << rows.error().message();
      customer_id_ = rows->get<uint64_t>(0, 0);
      EXPECT_TRUE(pool().exec("INSERT INTO packages (name) VALUES ('Basic')"));
    }
    auto rows = pool().exec(
        "INSERT INTO subscriptions (customer_id, package_id, server_id, mail_server_id, home_dir, "
        "main_domain, created_at, updated_at) VALUES ($1, 1, $2, $3, '/h', 'x.example', now(), "
        "now()) RETURNING id",
        {customer_id_, server_id, mail_server_id == 0 ? db::Param(std::nullopt) : db::Param(mail_server_id)});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // A site of the subscription on server_id.
  void site(uint64_t subscription_id, uint64_t server_id, std::string_view user, bool active = true) {
    auto st = pool().exec(
        "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
        "document_root, active, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, 'public', $6, now(), now())",
        {subscription_id, customer_id_, server_id, std::string(user), std::string(user) + ".example",
         active});
    EXPECT_TRUE(st) << st.error().message();
  }

  // "status error | message" of an answer, for tables of expected answers.
  static std::string head(const HttpResponse& r) {
    auto o = json_of(r);
    return std::to_string(r.status) + " " + text(o["error"]) + " | " + text(o["message"]);
  }
  // A string value as text; anything else in its JSON form.
  static std::string text(const boost::json::value& v) {
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
  }

  std::string auth_;
  uint64_t customer_id_ = 0;
};

// An agent's answer to the version probe.
inline AgentReply version_reply(std::string_view v) {
  return {.body = "{\"data\":{\"version\":\"" + std::string(v) + "\"}}"};
}

}  // namespace zorvik::testing
