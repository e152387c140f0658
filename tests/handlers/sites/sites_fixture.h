/*
 * Lets a site test drive real requests through the API and then compare four things: the answer,
 * the calls the agent logged, the database rows and the events raised. SetUp registers the web
 * server first, because owner and stored_site both write its id. A test then makes an Owner, which
 * carries the ids and the login that stored_site and the requests need. Events and hooks end in
 * the shared Raised object, which configure hands to the services.
 */
#pragma once
// The assembled API with a stand-in agent as the one web server, and the
// owners, sites and raised events that the site tests share.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "models/sites.h"
#include "services/events.h"
#include "services/services.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {

using models::Site;

// What creation raises besides its answer.
struct Raised : services::EventEmitter, services::ExtensionRegistry {
  // Guards both vectors. A test that reads them has to hold it too.
  std::mutex mu;
  std::vector<std::string> webhooks;  // "event user site_id domain"
  std::vector<std::string> hooks;     // "hook payload"
  // Notifications are dropped, so a test cannot check them through this object.
  void Notify(std::string_view, std::optional<uint64_t>, std::string_view,
              const std::map<std::string, std::string>&) override {}
  void EmitWebhook(std::string event, uint64_t user_id,
                   std::map<std::string, std::variant<std::string, int64_t>> data) override {
    std::lock_guard lock(mu);
    // The map is a copy, so operator[] may insert. A missing site_id would become an empty string
    // and make std::get<int64_t> throw, while a missing domain would be recorded as empty text.
    webhooks.push_back(event + " " + std::to_string(user_id) + " " +
                       std::to_string(std::get<int64_t>(data["site_id"])) + " " +
                       std::get<std::string>(data["domain"]));
  }
  void Fire(std::string_view hook, std::string payload_json) override {
    std::lock_guard lock(mu);
    hooks.push_back(std::string(hook) + " " + payload_json);
  }
};

class SitesTest : public FleetTest {
 protected:
  void configure(config::Config&) override {
    // One object takes both roles. A derived configure has to call this one, or nothing is
    // recorded.
    services::PublishEventEmitter(*services_, raised_);
    services::PublishExtensionRegistry(*services_, raised_);
  }
  void SetUp() override {
    FleetTest::SetUp();
    web_ = agent_server(agent_, "web1", "web");
  }

  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  // A customer with an active subscription on the web server.
  Owner owner(std::optional<uint64_t> reseller = std::nullopt, std::string first = "Erika",
              std::string last = "Mustermann") {
    auto pkg = h_.package();
    // Runtimes and SSH granted; the tests of their gates take them away.
    EXPECT_TRUE(pool().exec(
        "UPDATE packages SET ssh_access = true, perm_nodejs_python = true WHERE id = $1",
        {pkg.id}));
    auto cust = h_.customer(reseller);
    EXPECT_TRUE(db::update_id<models::Customer>(
        pool(), cust.id,
        {{&models::Customer::first_name, first}, {&models::Customer::last_name, last}}));
    // The update changes the row alone, so the names are copied into the returned customer as
    // well.
    cust.first_name = first;
    cust.last_name = last;
    auto sub = h_.subscription(cust, pkg);
    // The returned sub does not show this server id, because the statement changes the stored row
    // and not the local copy.
    EXPECT_TRUE(
        pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2", {web_.id, sub.id}));
    return {cust, sub, bearer_of(cust.user_id)};
  }
  Site stored_site(const Owner& o, std::string domain, std::string user = {}) {
    // Written straight to the table, without an agent call or a domain row. Designated
    // initializers run in order, so domain is read for the user name before it is moved. The
    // preview key is set, so a test that needs the preview off has to clear it.
    Site s{.subscription_id = o.sub.id,
           .customer_id = o.customer.id,
           .server_id = web_.id,
           .linux_username = user.empty() ? "u_" + domain : user,
           .domain = std::move(domain),
           .document_root = "public_html",
           .preview_hash = "abc123",
           .active = true};
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }

  static void expect_fail(const HttpResponse& r, int status, std::string_view error,
                          std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto o = json_of(r);
    // A refusal must not carry data beside its error.
    EXPECT_TRUE(o["data"].is_null()) << r.body;
    EXPECT_EQ(text(o["error"]), error) << r.body;
    EXPECT_EQ(text(o["message"]), message) << r.body;
  }
  std::vector<AgentCall> calls(std::string_view method, std::string_view prefix) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == method && c.path.starts_with(prefix)) out.push_back(c);
    return out;
  }
  int64_t site_count() {
    auto n = db::count<Site>(pool());
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
  // The domains of a list answer's page, in order.
  static std::vector<std::string> domains_of(const HttpResponse& r) {
    std::vector<std::string> out;
    // o keeps the parsed answer alive while the loop walks it.
    auto o = json_of(r);
    for (auto& item : o["data"].as_object()["data"].as_array())
      out.push_back(text(item.as_object().at("domain")));
    return out;
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  std::shared_ptr<Raised> raised_ = std::make_shared<Raised>();
};

}  // namespace zorvik::testing
