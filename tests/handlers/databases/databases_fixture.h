#pragma once
// The assembled API with a web server behind a stand-in agent, customers
// with subscriptions and sites, and stored database records, for the
// database tests.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "models/accounts.h"
#include "models/hosting.h"
#include "services/events.h"
#include "services/services.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/webhook_log.h"

namespace zorvik::testing {

// The webhooks raised, as "event user database_id name".
struct Raised : WebhookLog {
  Raised() : WebhookLog("database_id", "name") {}
};

inline constexpr std::string_view kPasswordSet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";

class DatabasesTest : public FleetTest {
 protected:
  void configure(config::Config&) override { services::PublishEventEmitter(*services_, raised_); }
  void SetUp() override {
    FleetTest::SetUp();
    web_ = agent_server(agent_, "web1", "web");
  }

  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  // A customer with the given id (of the reseller when one is given), an
  // active subscription on a package that allows both engines, and (unless
  // without_site) one site on the web server.
  Owner owner(uint64_t id, bool with_site = true, models::Package pkg_wanted = {},
              std::optional<uint64_t> reseller_id = std::nullopt) {
    auto pkg = h_.package(pkg_wanted);
    EXPECT_TRUE(
        pool().exec("UPDATE packages SET perm_create_postgres = true WHERE id = $1", {pkg.id}));
    auto cust = h_.customer(reseller_id);
    EXPECT_TRUE(pool().exec(
        "UPDATE customers SET id = $1, first_name = 'Erika', last_name = 'Muster' WHERE id = $2",
        {id, cust.id}));
    cust.id = id;
    auto sub = h_.subscription(cust, pkg);
    if (with_site)
      h_.site(sub, web_.id, "c" + std::to_string(id) + ".example",
              "web_" + std::to_string(id) + "_abcd");
    return {cust, sub, bearer_of(cust.user_id)};
  }
  models::Database stored(const Owner& o, std::string name, std::string engine = "mysql",
                          std::string password_enc = "") {
    models::Database d{.subscription_id = o.sub.id,
                       .customer_id = o.customer.id,
                       .name = name,
                       .db_user = name,
                       .engine = std::move(engine),
                       .db_password_enc = std::move(password_enc)};
    auto st = db::insert(pool(), d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  std::vector<AgentCall> calls(std::string_view method, std::string_view prefix) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == method && c.path.starts_with(prefix)) out.push_back(c);
    return out;
  }
  // "METHOD path?query" of every database call the agent saw.
  std::vector<std::string> database_calls() {
    std::vector<std::string> out;
    for (auto& c : agent_.calls())
      if (c.path.starts_with("/api/v1/databases")) out.push_back(c.method + " " + c.target);
    return out;
  }
  // The keys of an answer's object, in order.
  static std::vector<std::string> keys_of(const boost::json::object& o) {
    std::vector<std::string> out;
    for (auto& kv : o) out.emplace_back(kv.key());
    return out;
  }
  int64_t database_count() { return db::count<models::Database>(pool()).value_or(-1); }
  static boost::json::object body_of(const AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }
  static std::string open(std::string_view sealed) {
    auto clear = crypto::Decrypt(test_secret_key(), sealed);
    EXPECT_TRUE(clear) << clear.error().message();
    return clear.value_or("");
  }
  static void expect_password(std::string_view p) {
    EXPECT_EQ(p.size(), 20u) << p;
    EXPECT_EQ(p.find_first_not_of(kPasswordSet), std::string_view::npos) << p;
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
};

}  // namespace zorvik::testing
