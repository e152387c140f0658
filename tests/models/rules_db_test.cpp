// Record rules that read the database: the address a domain is served from,
// the addresses that count as the panel's own for a domain or server, and
// the backup settings over their defaults.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "db/schema.h"
#include "models/accounts.h"
#include "models/domains.h"
#include "models/rules.h"
#include "models/servers.h"
#include "models/sites.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using models::Domain;
using Strings = std::vector<std::string>;

class RulesDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The drop comes before sync_schema so that every test starts with empty tables and can insert
    // rows under ids of its own choice. CASCADE also removes foreign keys of other tables that
    // point at these.
    ASSERT_TRUE(pool().exec_script(
        "DROP TABLE IF EXISTS ip_addresses, sites, panel_settings CASCADE"));
    const db::Model* models[] = {&db::model<models::IPAddress>(), &db::model<models::Site>(),
                                 &db::model<models::PanelSetting>()};
    auto s = db::sync_schema(pool(), models);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-built schema.
    ASSERT_TRUE(s) << s.error().message();
  }

  // One row for ip_addresses. The last three fields default to a usable shared address, so a test
  // row spells out only what sets it apart.
  struct Addr {
    uint64_t id;
    uint64_t server_id;
    std::string address;
    std::string type = "shared";
    bool active = true;
    bool hosting_blocked = false;
  };
  // ASSERT_TRUE leaves only this helper, not the calling test: after a failed insert the test is
  // marked failed, yet its body goes on.
  void add_addresses(std::initializer_list<Addr> list) {
    for (const auto& a : list) {
      auto r = pool().exec(
          "INSERT INTO ip_addresses (id, server_id, address, type, active, hosting_blocked)"
          " VALUES ($1, $2, $3, $4, $5, $6)",
          {a.id, a.server_id, a.address, a.type, a.active, a.hosting_blocked});
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  void add_site(uint64_t id, uint64_t server_id) {
    models::Site s;
    s.id = id;
    s.customer_id = 1;
    s.server_id = server_id;
    // The names are derived from the id so that sites never share one: id 2 gives site2.example,
    // u2 and /home/u2.
    s.domain = "site" + std::to_string(id) + ".example";
    s.linux_username = "u" + std::to_string(id);
    s.document_root = "/home/u" + std::to_string(id);
    // server_id is named in as_given because add_site(3, 0) needs a site whose stored server is 0.
    auto r = db::insert(pool(), s, {.as_given = {&models::Site::server_id}});
    ASSERT_TRUE(r) << r.error().message();
  }
};

TEST_F(RulesDbTest, ServingAddressPrefersTheDomainsOwnThenSharedThenAny) {
  // Server 1 has no shared address that qualifies: 1, 6 and 9 are private, 3 is IPv6, 4 is
  // inactive, 5 is blocked, 7 is loopback and 8 link-local. Address 2 is public but dedicated.
  // That leaves 10 and 11 on server 2.
  add_addresses({
      {1, 1, "192.168.1.1"},
      {2, 1, "203.0.113.9", "dedicated"},
      {3, 1, "2001:db8::1"},
      {4, 1, "198.51.100.4", "shared", false},
      {5, 1, "198.51.100.5", "shared", true, true},
      {6, 1, "172.20.0.1"},
      {7, 1, "127.0.0.1"},
      {8, 1, "169.254.1.1"},
      {9, 1, "10.0.0.5", "shared", false, true},
      {10, 2, "172.217.1.1"},
      {11, 2, "198.51.100.11"},
  });

  // 172.217.0.0/16 is public: the lowest qualifying shared address.
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), nullptr), "172.217.1.1");

  Domain d;
  // A domain that names no address gets the same answer as no domain at all.
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), &d), "172.217.1.1");
  // The domain's own address wins whatever its range or state.
  d.ip_address_id = 9;
  // Address 9 is private, inactive and blocked, so the shared search would pass it over on three
  // counts.
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), &d), "10.0.0.5");
  d.ip_address_id = 3;
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), &d), "2001:db8::1");
  // A vanished record counts as none.
  d.ip_address_id = 99;
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), &d), "172.217.1.1");

  // Without shared public addresses, the dedicated one.
  ASSERT_TRUE(pool().exec("DELETE FROM ip_addresses WHERE id IN (10, 11)"));
  // With 10 and 11 gone, 2 is the only active, unblocked public IPv4 address left.
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), nullptr), "203.0.113.9");
  ASSERT_TRUE(pool().exec("DELETE FROM ip_addresses WHERE id = 2"));
  // The remaining rows all fail a filter. The answer is then an empty string, not a private
  // address as a last resort.
  EXPECT_EQ(models::ResolveServingIPForDomain(pool(), nullptr), "");
}

TEST_F(RulesDbTest, AcceptableAddressesComeFromTheSitesServerOrElseFromAll) {
  // Ids out of address order, so that the order seen is the id order.
  add_addresses({
      {1, 2, "203.0.113.20"},
      {2, 3, "198.51.100.30", "dedicated"},
      {3, 2, "203.0.113.10", "dedicated"},
      {4, 1, "192.168.1.10"},
      {5, 1, "2001:db8::5"},
      {6, 2, "127.0.0.2"},
      {7, 2, "203.0.113.30", "shared", false},
      {8, 3, "198.51.100.31", "shared", true, true},
      {9, 4, "172.31.0.1"},
  });
  // Site 1 sits on a server with usable addresses, site 2 on one with only private and IPv6
  // addresses, and site 3 on server 0.
  add_site(1, 2);
  add_site(2, 1);
  add_site(3, 0);

  // Dedicated addresses count here as well as shared ones. Of server 2's rows, 6 is loopback and 7
  // inactive, which leaves 1 and 3.
  const Strings of_server_2 = {"203.0.113.20", "203.0.113.10"};
  // Row 8 is blocked, and rows 4, 5 and 9 are private or IPv6, so servers 1 and 4 add nothing.
  const Strings of_all = {"203.0.113.20", "198.51.100.30", "203.0.113.10"};
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 2), of_server_2);
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 0), of_all);
  // Only private and IPv6 addresses, or none at all: every server's.
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 1), of_all);
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 4), of_all);
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 42), of_all);

  Domain d;
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), nullptr), of_all);
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), &d), of_all);
  d.site_id = 1;
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), &d), of_server_2);
  d.site_id = 2;
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), &d), of_all);
  d.site_id = 3;
  // Site 3 exists but has server 0, while site 77 below has no row. Both end at the full list.
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), &d), of_all);
  d.site_id = 77;
  EXPECT_EQ(models::ResolveAcceptableIPsForDomain(pool(), &d), of_all);

  ASSERT_TRUE(pool().exec("DELETE FROM ip_addresses"));
  // When the fallback to every server finds nothing either, the result is an empty list.
  EXPECT_EQ(models::ResolveAcceptableIPsForServer(pool(), 2), Strings{});
}

TEST_F(RulesDbTest, BackupSettingsOverlayTheDefaults) {
  // The keys show that the prefix is matched like the SQL pattern backup_%, in which the
  // underscore stands for any one character: backupXretention matches, while backup is one
  // character too short.
  for (auto [k, v] : {std::pair{"backup_default_hour", "5"},
                      {"backup_ftp_host", "ftp.example"},
                      {"backupXretention", "x"},
                      {"backup", "not matched: the underscore needs a character"},
                      {"smtp_host", "mail.example"}}) {
    auto r = pool().exec("INSERT INTO panel_settings (key, value) VALUES ($1, $2)", {k, v});
    ASSERT_TRUE(r) << r.error().message();
  }
  auto got = models::LoadBackupSettings(pool());
  // Six of the nine entries come from the defaults and three from the rows. Comparing whole maps
  // also proves that smtp_host and the bare backup key were left out.
  const std::map<std::string, std::string> want = {
      {"backup_auto_schedule", "true"},
      {"backup_default_frequency", "daily"},
      {"backup_default_hour", "5"},
      {"backup_default_retention", "7"},
      {"backup_default_target", "local"},
      {"backup_ftp_host", "ftp.example"},
      {"backup_ftp_port", "21"},
      {"backup_local_path", "/var/backups/zorvik"},
      {"backupXretention", "x"},
  };
  EXPECT_EQ(got, want);

  // The caller's map is its own.
  got["backup_default_target"] = "s3";
  EXPECT_EQ(models::BackupSettingDefaults().at("backup_default_target"), "local");
  // A second load would return s3 if the edit above had reached shared state.
  EXPECT_EQ(models::LoadBackupSettings(pool()).at("backup_default_target"), "local");
}

}  // namespace
}  // namespace zorvik::testing
