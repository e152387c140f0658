// The DNS target of a site through the assembled API, against a
// DNS-over-HTTPS stand-in; no agent is called.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/customers.h"
#include "models/servers.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/public_dns_stand_ins.h"

namespace zorvik::testing {
namespace {

class SiteDNSIPTest : public FleetTest {
 protected:
  // The resolver settings must be in env_ before the base set-up runs, so they are written first.
  void SetUp() override {
    env_["DOH_RESOLVER_URL"] = doh_.url();
    env_["DOH_CA_FILE"] = doh_.ca_file();
    FleetTest::SetUp();
  }
  // A site "web.example" on a server of that host name; the site's id.
  uint64_t site_on(const std::string& hostname) {
    web_ = server({.name = "web", .hostname = hostname, .agent_url = agent_.url(),
                   .agent_token = "tok", .active = true});
    site(subscription(web_.id), web_.id, "web");
    // The site was inserted last, so the highest id is its own. A failed query gives 0.
    auto rows = pool().exec("SELECT max(id) FROM sites");
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  void address(std::string addr, std::string nat = {}, std::string type = "shared") {
    models::IPAddress ip{.server_id = web_.id, .address = std::move(addr), .type = std::move(type),
                         .nat_address = std::move(nat), .active = true};
    ASSERT_TRUE(db::insert(pool(), ip));
  }
  // Without a token the administrator's route is asked, otherwise the route of that login. If
  // "data" is not an object an empty one comes back, and summary() then throws on the missing key.
  boost::json::object dns_ip(uint64_t site_id, const std::string& auth = {}) {
    auto r = auth.empty() ? admin("GET", "/sites/" + std::to_string(site_id) + "/dns-ip")
                          : as(auth, "GET", "/sites/" + std::to_string(site_id) + "/dns-ip");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }
  static std::string summary(const boost::json::object& d) {
    return text(d.at("server_ipv4")) + " " + text(d.at("server_ipv6")) + " v4:" +
           (d.at("ipv4_ok").as_bool() ? "ok" : "no") + " v6:" +
           (d.at("ipv6_ok").as_bool() ? "ok" : "no");
  }

  StandInAgent agent_;
  StandInDoH doh_;
  models::Server web_;
};

// A literal host name is itself the target. The cases cover an answer with a trailing dot that
// still matches, an IPv4-mapped IPv6 literal reported as plain IPv4, and a long IPv6 form reported
// short and in lower case.
TEST_F(SiteDNSIPTest, AddressLiteralHostName) {
  agent_.strict();
  struct Case {
    std::string hostname, a, aaaa, want;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5.", "", "203.0.113.5  v4:ok v6:no"},
      {"::ffff:198.51.100.7", "198.51.100.7", "", "198.51.100.7  v4:ok v6:no"},
      {"2001:DB8:0:0::1", "", "2001:db8::1", " 2001:db8::1 v4:no v6:ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostname);
    ASSERT_TRUE(pool().exec("TRUNCATE sites, subscriptions, servers RESTART IDENTITY CASCADE"));
    // From the second case on this id names a customer that the next statement removes, so it is
    // cleared along with the tables.
    customer_id_ = 0;
    ASSERT_TRUE(pool().exec("TRUNCATE customers, packages RESTART IDENTITY CASCADE"));
    doh_.clear();
    if (!c.a.empty()) doh_.set("web.example", "A", {c.a});
    if (!c.aaaa.empty()) doh_.set("web.example", "AAAA", {c.aaaa});
    const uint64_t id = site_on(c.hostname);
    const size_t before = doh_.queries().size();
    auto d = dns_ip(id);
    EXPECT_EQ(summary(d), c.want);
    EXPECT_EQ(text(d["domain"]), "web.example");
    // Only the site's domain was asked, not the host name.
    EXPECT_EQ(doh_.queries().size(), before + 2);
  }
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(SiteDNSIPTest, UnresolvedHostNameFallsBackToAddressRows) {
  const uint64_t id = site_on("host.example.net");
  address("2001:DB8::1", "", "dedicated");
  // The row's own address is private; the NAT address beside it is the one reported and compared.
  address("10.0.0.5", "198.51.100.20");
  address("203.0.113.9");
  doh_.set("web.example", "A", {"198.51.100.20"});
  doh_.set("web.example", "AAAA", {"2001:db8::1"});
  auto d = dns_ip(id);
  // The IPv6 row is written in capitals: an exact comparison does not match.
  EXPECT_EQ(summary(d), "198.51.100.20 2001:DB8::1 v4:ok v6:no");
  EXPECT_EQ(boost::json::serialize(d["ipv4"]), R"(["198.51.100.20"])");

  // A host name that resolves to IPv4 only: the rows are not read for IPv6.
  doh_.set("host.example.net", "A", {"203.0.113.77"});
  EXPECT_EQ(summary(dns_ip(id)), "203.0.113.77  v4:no v6:no");
  // The server's acceptable addresses still count for IPv4.
  doh_.set("web.example", "A", {"203.0.113.9"});
  EXPECT_EQ(summary(dns_ip(id)), "203.0.113.77  v4:ok v6:no");

  // Nothing answers: empty lists, never null.
  doh_.clear();
  auto empty = dns_ip(id);
  EXPECT_EQ(boost::json::serialize(empty["ipv4"]), "[]");
  EXPECT_EQ(boost::json::serialize(empty["ipv6"]), "[]");
}

TEST_F(SiteDNSIPTest, CustomerSeesOnlyOwnSites) {
  const uint64_t id = site_on("203.0.113.5");
  auto cust = db::find<models::Customer>(pool(), customer_id_);
  ASSERT_TRUE(cust);
  const std::string own = bearer_of(cust->user_id);
  EXPECT_EQ(text(dns_ip(id, own)["server_ipv4"]), "203.0.113.5");
  // Taken after the owner's own request, so that the refused requests below must add no DNS query
  // at all.
  const size_t asked = doh_.queries().size();
  Hosting h(pool());
  const std::string stranger = bearer_of(h.customer().user_id);
  const std::string path = "/sites/" + std::to_string(id) + "/dns-ip";
  struct Case {
    std::string auth, path, head;
  } cases[] = {
      {stranger, path, "404 site not found | Site nicht gefunden"},
      {stranger, "/sites/x/dns-ip", "400 invalid id | ID must be a positive integer"},
      {auth_, path, "404 customer profile not found | Kein Kundenprofil gefunden"},
      {auth_, "/admin/sites/999/dns-ip", "404 site not found | Site nicht gefunden"},
  };
  // A stranger gets the same 404 as for a site that does not exist. A malformed id is refused with
  // 400, and a login without a customer profile fails on the customer route.
  for (const auto& c : cases) EXPECT_EQ(head(as(c.auth, "GET", c.path)), c.head) << c.path;
  EXPECT_EQ(doh_.queries().size(), asked);
}

}  // namespace
}  // namespace zorvik::testing
