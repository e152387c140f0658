// A body value that a column's check constraint forbids is the client's
// fault: the create and update routes answer 400 before they write or call
// an agent, and leave every row as it was. Values compare exactly, as the
// database compares them ("slave" is not "Slave"). Values the constraint
// allows still pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

// The tables a refused request must leave as they were.
constexpr const char* kWatched[] = {"packages",     "dns_zones",     "domains",
                                    "domain_aliases", "ip_addresses", "subscriptions",
                                    "audit_logs"};

class RefusedValuesTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec("TRUNCATE audit_logs, domain_aliases RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web,dns", "192.0.2.10");
    subscription_ = subscription(web_.id);
    models::Domain d{.subscription_id = subscription_,
                     .customer_id = customer_id_,
                     .name = "shop.example",
                     .status = "active",
                     .redirect_type = 301,
                     .mail_enabled = true};
    ASSERT_TRUE(db::insert(pool(), d));
    domain_ = d.id;
    auto ip = pool().exec("SELECT id FROM ip_addresses WHERE address = '192.0.2.10'");
    ASSERT_TRUE(ip && ip->size() == 1);
    ip_ = ip->get<uint64_t>(0, 0);
    auto pkg = pool().exec("SELECT id FROM packages WHERE name = 'Basic'");
    ASSERT_TRUE(pkg && pkg->size() == 1);
    package_ = pkg->get<uint64_t>(0, 0);
    // The DNS server takes any zone: only the panel's own check can refuse.
    agent_.otherwise({});
  }

  std::string snapshot() {
    std::string out;
    for (const char* t : kWatched) {
      auto rows = pool().exec(
          db::DynamicSql("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM ")
              .ident(t)
              .add(" t"));
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows) out += std::string(t) + "=" + std::string(rows->text(0, 0)) + " ";
    }
    return out;
  }

  StandInAgent agent_;
  models::Server web_;
  uint64_t subscription_ = 0, domain_ = 0, ip_ = 0, package_ = 0;
};

TEST_F(RefusedValuesTest, AValueOutsideTheColumnsSetIsA400WithNoWriteAndNoAgentCall) {
  const std::string cust = std::to_string(customer_id_);
  const std::string domain = "/domains/" + std::to_string(domain_);
  const std::string ip = "/ip-addresses/" + std::to_string(ip_);
  const std::string pkg = "/packages/" + std::to_string(package_);
  struct Case {
    std::string method, path, body, head;
  };
  const std::vector<Case> cases = {
      {"POST", "/packages", R"({"name":"Contract","owner_type":"contract"})",
       "400 invalid owner_type | Ungültige Anfrage"},
      {"POST", "/packages", R"({"name":"Upper","owner_type":"Admin"})",
       "400 invalid owner_type | Ungültige Anfrage"},
      {"POST", "/packages", R"({"name":"Negative","max_sites":-1})",
       "400 invalid max_sites | Ungültige Anfrage"},
      {"PUT", pkg, R"({"disk_quota_mb":-5})", "400 invalid disk_quota_mb | Ungültige Anfrage"},
      {"POST", "/dns/zones",
       R"({"customer_id":)" + cust + R"(,"zone_name":"shop.example","kind":"Producer"})",
       "400 kind must be Native, Master or Slave | Bad Request"},
      {"POST", "/dns/zones",
       R"({"customer_id":)" + cust +
           R"(,"zone_name":"shop.example","kind":"slave","masters":["192.0.2.1"]})",
       "400 kind must be Native, Master or Slave | Bad Request"},
      {"PUT", domain, R"({"status":"suspended"})",
       "400 invalid_status | Ungültiger Status — erlaubt sind active, disabled und redirect"},
      {"PUT", domain, R"({"status":"redirect","redirect_url":"https://a.example/","redirect_type":307})",
       "400 invalid_redirect_type | Ungültiger Weiterleitungstyp — erlaubt sind 301 und 302"},
      {"POST", "/domains",
       R"({"name":"new.example","customer_id":)" + cust + R"(,"status":"Active"})",
       "400 invalid_status | Ungültiger Status — erlaubt sind active, disabled und redirect"},
      {"POST", "/domains",
       R"({"name":"new.example","customer_id":)" + cust +
           R"(,"status":"redirect","redirect_url":"https://a.example/","redirect_type":308})",
       "400 invalid_redirect_type | Ungültiger Weiterleitungstyp — erlaubt sind 301 und 302"},
      {"PUT", ip, R"({"type":"private"})", "400 type must be shared or dedicated | "},
      {"POST", "/ip-addresses",
       R"({"server_id":)" + std::to_string(web_.id) + R"(,"address":"192.0.2.77","type":"Shared"})",
       "400 type must be shared or dedicated | "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path + " " + k.body);
    const std::string before = snapshot();
    const size_t calls = agent_.calls().size();
    auto r = admin(k.method, k.path, k.body);
    EXPECT_EQ(head(r), k.head) << r.body;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(agent_.calls().size(), calls);
  }
}

TEST_F(RefusedValuesTest, TheValuesTheColumnsAllowStillPass) {
  auto r = admin("PUT", "/ip-addresses/" + std::to_string(ip_), R"({"type":"dedicated"})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = admin("POST", "/packages", R"({"name":"For resellers","owner_type":"reseller"})");
  EXPECT_EQ(r.status, 201) << r.body;
  r = admin("POST", "/packages", R"({"name":"Plain"})");
  EXPECT_EQ(r.status, 201) << r.body;
  r = admin("PUT", "/domains/" + std::to_string(domain_), R"({"status":"disabled"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto rows = pool().exec(
      "SELECT (SELECT type FROM ip_addresses WHERE id = $1), "
      "(SELECT owner_type FROM packages WHERE name = 'For resellers'), "
      "(SELECT owner_type FROM packages WHERE name = 'Plain'), "
      "(SELECT status FROM domains WHERE id = $2)",
      {ip_, domain_});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->text(0, 0), "dedicated");
  EXPECT_EQ(rows->text(0, 1), "reseller");
  EXPECT_EQ(rows->text(0, 2), "admin");
  EXPECT_EQ(rows->text(0, 3), "disabled");
}

}  // namespace
}  // namespace zorvik::testing
