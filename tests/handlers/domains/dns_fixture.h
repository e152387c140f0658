#pragma once
// The DNS route tests' fixture: the assembled API, a stand-in DNS server
// (tests/support/dns_agent.h) and customers whose packages grant or lack
// perm_manage_dns.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "support/dns_agent.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {

// The assembled API with a stand-in DNS server, customers with packages
// and the helpers of the DNS route tests.
class DNSTest : public FleetTest {
 protected:
  // The stand-in as the DNS server; roles "dns".
  void dns_server(const std::string& url, const std::string& fingerprint = {}) {
    server({.name = "dns1",
            .hostname = "dns1.example",
            .agent_url = url,
            .agent_token = "tok",
            .roles = "dns",
            .agent_tls_fingerprint = fingerprint,
            .active = true});
  }
  void use_stand_in() { dns_server(agent_.url(), agent_.fingerprint()); }

  // A customer with an active subscription; dns says whether its package
  // grants perm_manage_dns.
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  Owner owner(bool dns = true, std::optional<uint64_t> reseller = std::nullopt) {
    auto pkg = h_.package();
    if (!dns) {
      EXPECT_TRUE(db::update_id<models::Package>(pool(), pkg.id,
                                                 {{&models::Package::perm_manage_dns, false}}));
    }
    auto cust = h_.customer(reseller);
    auto sub = h_.subscription(cust, pkg);
    return {cust, sub, bearer_of(cust.user_id)};
  }
  void domain(const Owner& o, std::string name) {
    models::Domain d{.subscription_id = o.sub.id,
                     .customer_id = o.customer.id,
                     .name = std::move(name),
                     .status = "active"};
    ASSERT_TRUE(db::insert(pool(), d));
  }
  models::DNSZone zone_row(uint64_t customer_id, std::string name) {
    models::DNSZone z{.customer_id = customer_id, .zone_name = std::move(name), .kind = "Native"};
    auto st = db::insert(pool(), z);
    EXPECT_TRUE(st) << st.error().message();
    return z;
  }
  bool row_exists(uint64_t id) { return static_cast<bool>(db::find<models::DNSZone>(pool(), id)); }

  // A failure answer: exactly error and message.
  static void expect_plain(const HttpResponse& r, int status, std::string_view error,
                           std::string_view message) {
    EXPECT_EQ(r.status, status) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(o.size(), 2u) << r.body;
    EXPECT_FALSE(o.contains("data")) << r.body;
    EXPECT_EQ(FleetTest::text(o["error"]), error) << r.body;
    EXPECT_EQ(FleetTest::text(o["message"]), message) << r.body;
  }
  size_t calls(std::string_view method, std::string_view path_prefix) {
    size_t n = 0;
    for (const auto& c : agent_.calls())
      if (c.method == method && c.path.starts_with(path_prefix)) ++n;
    return n;
  }
  void set_setting(std::string key, std::string value) {
    ASSERT_TRUE(services_->settings->set(key, value));
  }

  void SetUp() override {
    FleetTest::SetUp();
    ASSERT_TRUE(
        pool().exec("TRUNCATE dns_templates, dns_template_records RESTART IDENTITY CASCADE"));
  }

  StandInAgent agent_;
  StandInDNS dns_{agent_};
  Hosting h_{pool()};
};

}  // namespace zorvik::testing
