// The provisioner's database-backed pieces on the real tables: master FTP
// against the stand-in agent, the automatic backup schedule, the address
// selectors and the FTP certificate choice of the TLS reconcile.
#include <gtest/gtest.h>

#include "agent/client.h"
#include "db/pool.h"
#include "db/record.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "services/provisioning/auto_backup.h"
#include "services/dns/dns_defaults.h"
#include "services/provisioning/master_ftp.h"
#include "services/settings/settings.h"
#include "services/tls/tls_reconciler.h"
#include "support/pg.h"
#include "support/stand_in_agent.h"

namespace zorvik::services {
namespace {

class ProvisioningDbTest : public testing::MigratedDbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // RESTART IDENTITY makes the ids start at 1 in each test; the address test counts on that.
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE servers, ip_addresses, subscriptions, sites, backup_schedules, panel_settings, "
        "cert_registry, customers, users RESTART IDENTITY CASCADE"));
  }
  uint64_t server(std::string name, std::string roles, std::string hostname = "") {
    // Without a hostname the server is called after its name: "web" becomes "web.example".
    models::Server s{.name = name, .hostname = hostname.empty() ? name + ".example" : hostname,
                     .roles = std::move(roles), .active = true};
    EXPECT_TRUE(db::insert(pool(), s, {.as_given = {&models::Server::active}}));
    return s.id;
  }
  uint64_t ip(uint64_t server_id, std::string addr, std::string type = "shared", bool blocked = false) {
    // An address is shared and open for hosting unless the caller says otherwise, and it is active
    // in any case.
    models::IPAddress a{.server_id = server_id, .address = std::move(addr), .type = std::move(type),
                        .active = true, .hosting_blocked = blocked};
    EXPECT_TRUE(db::insert(pool(), a, {.as_given = {&models::IPAddress::active}}));
    return a.id;
  }
  uint64_t subscription() {
    // One statement creates the chain of user, customer and subscription, each part taking the id
    // that the one before returned.
    auto r = pool().exec(
        "WITH u AS (INSERT INTO users (email, password, role, created_at, updated_at) "
        "VALUES ('c@example.com', '!', 'customer', now(), now()) RETURNING id), "
        "c AS (INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
        "SELECT id, 'C', 'D', 'c@example.com', now(), now() FROM u RETURNING id) "
        "INSERT INTO subscriptions (customer_id, package_id, home_dir, main_domain, created_at, "
        "updated_at) SELECT id, 1, '/h', 'x.example', now(), now() FROM c RETURNING id");
    EXPECT_TRUE(r) << r.error().message();
    // 0 when the insert failed; identity ids start at 1, so no row has it.
    return r ? r->get<uint64_t>(0, 0) : 0;
  }
  testing::StandInAgent agent_;
  // Declared after agent_ because members are initialised in order and this one needs the agent's
  // URL.
  std::shared_ptr<agent::Client> client_ = agent::NewClient(agent_.url(), "t", "");
};

TEST_F(ProvisioningDbTest, MasterFTPSetupSyncAndTeardown) {
  const uint64_t id = subscription();
  auto ctx = CallContext::background();
  auto sub = db::find<models::Subscription>(pool(), id);
  ASSERT_TRUE(sub);
  // Without a client the call fails before it touches the agent or the table.
  EXPECT_EQ(ProvisionMasterFTP(ctx, pool(), nullptr, &*sub).error().message(), "master-ftp: missing inputs");

  const std::string setup = "/api/v1/subscriptions/" + std::to_string(id) + "/master-ftp";
  // The agent refuses first, to show that the user name is stored only once the agent has accepted
  // the account.
  agent_.on("POST", setup, {.status = 500, .body = R"({"error":"nope"})"});
  auto refused = ProvisionMasterFTP(ctx, pool(), client_.get(), &*sub);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("agent setup master-ftp: ")) << refused.error().message();
  EXPECT_EQ(db::find<models::Subscription>(pool(), id)->master_ftp_username, "");

  // Replaces the refusal for the same route, so the next calls succeed.
  agent_.on("POST", setup, {});
  auto first = ProvisionMasterFTP(ctx, pool(), client_.get(), &*sub);
  // A repeated setup keeps the user name, which comes from the subscription's id, but makes a new
  // password each time.
  auto second = ProvisionMasterFTP(ctx, pool(), client_.get(), &*sub);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  auto stored = db::find<models::Subscription>(pool(), id);
  EXPECT_EQ(stored->master_ftp_username, "sub" + std::to_string(id));
  EXPECT_EQ(stored->master_ftp_home, "/var/www/subscriptions/" + std::to_string(id));
  // The caller's object is updated along with the row, so it need not be loaded again.
  EXPECT_EQ(sub->master_ftp_username, stored->master_ftp_username);
  auto calls = agent_.calls();
  // The last request carries the password that the second call returned, so the agent and the
  // caller hold the same one.
  EXPECT_EQ(calls.back().body, R"({"username":"sub)" + std::to_string(id) + R"(","password":")" + *second + "\"}");

  // Only sites with a Linux user are listed; none gives [].
  EXPECT_TRUE(SyncMasterFTP(ctx, pool(), client_.get(), id));
  EXPECT_EQ(agent_.calls().back().body, R"({"sites":[]})");
  // Two sites, of which only the first has a Linux user; b.example must not appear in the list.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO sites (subscription_id, customer_id, server_id, linux_username, domain, "
      "document_root, created_at, updated_at) VALUES ($1, 1, 1, 'alice', 'a.example', '/d', now(), now()), "
      "($1, 1, 1, '', 'b.example', '/d', now(), now())", {id}));
  EXPECT_TRUE(SyncMasterFTP(ctx, pool(), client_.get(), id));
  // The webroot is built from the Linux user, not from document_root, which is "/d" for this site.
  EXPECT_EQ(agent_.calls().back().body,
            R"({"sites":[{"domain":"a.example","user":"alice","webroot":"/var/www/customers/alice"}]})");
  EXPECT_EQ(agent_.calls().back().path, setup + "/sync");

  // Without an agent, sync and teardown count as done and send nothing, unlike the setup, which
  // reports an error.
  const size_t before = agent_.calls().size();
  EXPECT_TRUE(SyncMasterFTP(ctx, pool(), nullptr, id));
  EXPECT_TRUE(TeardownMasterFTP(ctx, nullptr, id));
  EXPECT_EQ(agent_.calls().size(), before);
  EXPECT_TRUE(TeardownMasterFTP(ctx, client_.get(), id));
  EXPECT_EQ(agent_.calls().back().method + " " + agent_.calls().back().path, "DELETE " + setup);
}

TEST_F(ProvisioningDbTest, AutomaticBackupSchedule) {
  const crypto::Key key = crypto::DeriveKey("test secret");
  Settings settings(database().pool_ptr());
  // Settings, subscription id and the row expected from them. The hours follow 1 + sub_id % 6,
  // which spreads the backups over the hours 1 to 6: 12 gives 1, 17 gives 6 and 21 gives 4. For
  // retention the leading number counts, so "14 days" is 14 and "+3" is 3, while "many" falls back
  // to 7. An unset backup_auto_schedule means on, but "TRUE" in capitals and an empty value do
  // not.
  struct Case {
    std::map<std::string, std::string> set;
    uint64_t sub_id;
    bool made;
    int64_t hour, retention, port;
    std::string target;
  } cases[] = {
      {{}, 12, true, 1, 7, 21, "local"},
      {{{"backup_default_retention", "14 days"}}, 17, true, 6, 14, 21, "local"},
      {{{"backup_default_retention", "many"}, {"backup_default_target", "ftp"},
        {"backup_ftp_host", "ftp.example"}, {"backup_ftp_port", "2121"}, {"backup_ftp_password", "pw"}},
       18, true, 1, 7, 2121, "ftp"},
      // The port has no sign: a negative one is not a port and keeps 21.
      {{{"backup_ftp_port", "-2121"}, {"backup_default_retention", "+3"}}, 21, true, 4, 3, 21, "local"},
      {{{"backup_auto_schedule", "TRUE"}}, 19, false, 0, 0, 0, ""},
      {{{"backup_auto_schedule", ""}}, 20, false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_id);
    // Clears the settings as well as the schedule, so no case inherits values from the one before
    // and db::first can only find this case's row.
    ASSERT_TRUE(pool().exec_script("TRUNCATE backup_schedules, panel_settings RESTART IDENTITY CASCADE"));
    for (const auto& [k, v] : c.set) ASSERT_TRUE(settings.set(k, v));
    auto st = pool().transaction([&](db::Tx& tx) -> Status {
      CreateAutoBackupSchedule(tx, key, 5, c.sub_id, "x.example");
      return {};
    });
    ASSERT_TRUE(st);
    auto row = db::first(pool(), db::Query<models::BackupSchedule>());
    ASSERT_EQ(bool(row), c.made);
    // Where no schedule is wanted there is nothing more to compare.
    if (!row) continue;
    EXPECT_EQ(row->hour, c.hour);
    EXPECT_EQ(row->retention, c.retention);
    EXPECT_EQ(row->ftp_port, c.port);
    EXPECT_EQ(row->target, c.target);
    EXPECT_EQ(row->frequency, "daily");
    EXPECT_EQ(row->scope, "full");
    EXPECT_EQ(row->name, "Auto-Backup x.example");
    if (c.target == "ftp") {
      EXPECT_EQ(row->ftp_host, "ftp.example");
      // The password is stored encrypted under the key passed in. A failed decryption gives ""
      // here and so fails the comparison.
      EXPECT_EQ(crypto::Decrypt(key, row->ftp_password_enc).value_or(""), "pw");
    }
  }
  // A failed insert stays inside its savepoint: the order's transaction
  // still commits.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused'; END$$; CREATE TRIGGER refuse_sched BEFORE INSERT ON "
      "backup_schedules FOR EACH ROW EXECUTE FUNCTION refuse_row()"));
  // The last case left backup_auto_schedule empty, which turns the schedule off. Unless it is
  // removed no insert would be tried, the trigger would not fire and the test would prove nothing.
  ASSERT_TRUE(pool().exec_script("TRUNCATE panel_settings"));
  auto st = pool().transaction([&](db::Tx& tx) -> Status {
    // Written before the failing insert, in the same transaction, so its survival shows that the
    // rest was not rolled back.
    if (auto r = tx.exec("INSERT INTO panel_settings (key, value, created_at, updated_at) "
                         "VALUES ('marker', '1', now(), now())");
        !r)
      return fail(r.error());
    // The trigger refuses this row. In PostgreSQL a failed statement blocks the whole transaction
    // until it is rolled back to a savepoint, so without one the commit would fail.
    CreateAutoBackupSchedule(tx, key, 5, 1, "x.example");
    return {};
  });
  // Removed before the results are checked, so the trigger does not outlive the test. The trigger
  // goes first because it depends on the function.
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_sched ON backup_schedules; DROP FUNCTION refuse_row()"));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(settings.loadPanelSetting("marker"), "1");
}

TEST_F(ProvisioningDbTest, AddressSelectors) {
  // The addresses get the ids 1 to 4 in the order of insertion. Each selector below has its own
  // rule, so the mix of private, IPv6 and dedicated ones matters.
  const uint64_t web = server("web", "web");
  ip(web, "172.31.5.10");
  ip(web, "10.0.0.5");
  const uint64_t v6 = ip(web, "2001:db8::5");
  const uint64_t pub = ip(web, "198.51.100.7", "dedicated");
  EXPECT_EQ(findPublicIPv4(pool(), web, "web"), std::nullopt);  // only shared ones count
  const uint64_t ten = 2;
  EXPECT_EQ(findSharedAddressForAddedSubscription(pool(), web), ten);
  ASSERT_TRUE(pool().exec("UPDATE ip_addresses SET active = false WHERE id = $1", {ten}));
  EXPECT_EQ(findSharedAddressForAddedSubscription(pool(), web), v6);
  const uint64_t shared = ip(web, "198.51.100.8");
  // Now there is a public address that is also shared, and it is found although private ones were
  // added earlier.
  EXPECT_EQ(findPublicIPv4(pool(), web, "web"), shared);

  auto w = db::find<models::Server>(pool(), web);
  models::Subscription sub;
  // A subscription without an address of its own gets the server's public IPv4, here the dedicated
  // one; an address set on the subscription takes precedence.
  EXPECT_EQ(getSubscriptionIP(pool(), sub, *w), "198.51.100.7");
  sub.ip_address_id = v6;
  EXPECT_EQ(getSubscriptionIP(pool(), sub, *w), "2001:db8::5");
  // A server without any address rows is reached by its hostname.
  EXPECT_EQ(getSubscriptionIP(pool(), models::Subscription{}, models::Server{.hostname = "h.example"}),
            "h.example");
  (void)pub;

  // No separate gateway: the web server's names and addresses.
  EXPECT_EQ(getMailGatewayHostname(pool(), *w), "web.example");
  EXPECT_EQ(getMailGatewayIP(pool(), *w), "198.51.100.7");
  EXPECT_EQ(getMailGatewayIPv6(pool(), *w), "2001:db8::5");
  // A standalone server is never a separate gateway; a real one wins and
  // has no IPv6 fall-back to the web server.
  server("all", "standalone");
  EXPECT_EQ(getMailGatewayHostname(pool(), *w), "web.example");
  // The gateway has no address row yet and its hostname is itself an address, so that serves as
  // both name and IP.
  const uint64_t gw = server("gw", "mail_gateway", "192.0.2.30");
  EXPECT_EQ(getMailGatewayHostname(pool(), *w), "192.0.2.30");
  EXPECT_EQ(getMailGatewayIP(pool(), *w), "192.0.2.30");
  ip(gw, "192.0.2.31");
  // Once there is an address row, it is preferred to the hostname.
  EXPECT_EQ(getMailGatewayIP(pool(), *w), "192.0.2.31");
  EXPECT_EQ(getMailGatewayIPv6(pool(), *w), "");
}

TEST_F(ProvisioningDbTest, FTPCertificateChoice) {
  const uint64_t web = server("web", "web", "web.example");
  Settings settings(database().pool_ptr());
  // The paths are built from the domain, so a chosen certificate can be told by its path. age_days
  // dates obtained_at back, which decides which one is the newest.
  auto cert = [&](std::string domain, std::string sans, int age_days, std::string type = "letsencrypt") {
    auto st = pool().exec(
        "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, san_names, server_id, "
        "obtained_at, created_at, updated_at) VALUES ($1, $2, '/c/' || $1, '/k/' || $1, $3, $4, "
        "now() - make_interval(days => $5::int), now(), now())",
        {domain, type, sans, web, int64_t(age_days)});
    ASSERT_TRUE(st) << st.error().message();
  };
  TLSReconciler none(database().pool_ptr(), nullptr, nullptr, "");
  // With nothing registered the system's self-signed certificate is the fall-back.
  EXPECT_EQ(none.chooseFTPCert(web).cert_path, "/etc/ssl/certs/ssl-cert-snakeoil.pem");
  EXPECT_EQ(FTPTLSHost(none, pool(), 0), "");
  cert("snake.example", "", 0, "snakeoil");
  // A registered certificate of type snakeoil is not a candidate, so there is still no host name
  // to offer.
  EXPECT_EQ(none.chooseFTPCert(web).host, "");
  cert("old.example", "web.example,panel.example", 10);
  cert("new.example", "", 1);
  // A certificate that names the server's hostname among its SANs wins over a newer one that does
  // not: ten days old against one. The host is then the server's name, while the path is that of
  // old.example.
  EXPECT_EQ(none.chooseFTPCert(web).host, "web.example");
  EXPECT_EQ(none.chooseFTPCert(web).cert_path, "/c/old.example");
  // A hostname of blanks counts as none, so no certificate can match by name and the age decides.
  ASSERT_TRUE(pool().exec("UPDATE servers SET hostname = ' '"));
  EXPECT_EQ(none.chooseFTPCert(web).host, "new.example");  // the newest
  // The port is cut off and the spelling is kept. With server id 0 there is no certificate to go
  // by, and FTPTLSHost returns this host.
  TLSReconciler panel(database().pool_ptr(), nullptr, nullptr, "Panel.Example:8443");
  EXPECT_EQ(panel.panelHost(), "Panel.Example");
  EXPECT_EQ(FTPTLSHost(panel, pool(), 0), "Panel.Example");
  ASSERT_TRUE(settings.set("panel_url", "https://panel.example/x"));
  // With no host passed in, it is taken from the panel_url setting, without scheme and path.
  TLSReconciler from_setting(database().pool_ptr(), nullptr, std::make_shared<Settings>(database().pool_ptr()), "");
  EXPECT_EQ(from_setting.panelHost(), "panel.example");
}

}  // namespace
}  // namespace zorvik::services
