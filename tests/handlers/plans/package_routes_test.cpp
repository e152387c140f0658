// The eight package routes through the assembled API, and the three
// fan-outs of an update against stand-in agents.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/record.h"
#include "handlers/servers/system_fixture.h"
#include "models/customers.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/provisioning/package_sync.h"
#include "support/eventually.h"
#include "support/hosting.h"
#include "support/log_capture.h"

namespace zorvik::testing {
namespace {

using models::Package;
using namespace std::chrono_literals;

class PackageRoutesTest : public SystemFixture {
 protected:
  // The base fixture has to be set up first. RESTART IDENTITY resets the id sequences, and CASCADE
  // also empties the tables that refer to these two, so rows of an earlier test cannot leak in.
  void SetUp() override {
    SystemFixture::SetUp();
    ASSERT_TRUE(pool().exec("TRUNCATE databases, reseller_plans RESTART IDENTITY CASCADE"));
  }

  HttpResponse as(const std::string& bearer, std::string method, std::string path,
                  std::string body = {}) {
    return call(std::move(method), "/api/v1" + path, std::move(body), {{"Authorization", bearer}});
  }
  // Issues a login token directly for the user, without a login request. If the user or token is
  // missing, the failure is recorded and the header carries an empty token, so the caller carries
  // on without dereferencing an empty result.
  std::string bearer_of(uint64_t user_id) {
    auto user = db::find<models::User>(pool(), user_id);
    EXPECT_TRUE(user);
    Identity id(pool());
    auto token = user ? id.login_token(*user) : Result<std::string>(fail("no user"));
    EXPECT_TRUE(token);
    return "Bearer " + token.value_or("");
  }
  // A body that is not JSON records a failure. That case, like valid JSON whose root is not an
  // object, yields an empty object, so callers can index the result freely.
  static boost::json::object parse(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  // "status error message" of a failure.
  static std::string failure(const HttpResponse& r) {
    // The object is a mutable copy because operator[] inserts null for an absent key. An empty
    // message leaves a trailing space, which is why some expected strings read "404 reseller not
    // found " with a blank at the end.
    auto o = parse(r);
    return std::to_string(r.status) + " " + text(o["error"]) + " " + text(o["message"]);
  }
  // Reads the row from the database and not through the API, so a test can compare what was
  // answered with what was saved. A missing row records a failure and gives a default Package.
  Package stored(uint64_t id) {
    auto p = db::find<Package>(pool(), id);
    EXPECT_TRUE(p) << id;
    return p ? *p : Package{};
  }
  // Creates a plan and switches the named columns off in the database. The returned struct was
  // read before those updates, so its switches do not show them; callers use its id.
  models::ResellerPlan plan_without(std::initializer_list<std::string_view> columns) {
    auto plan = h.plan();
    for (auto col : columns) {
      // A column name cannot be a bound parameter, so it goes in through ident(), while the id is
      // bound as $1.
      auto st = pool().exec(
          db::DynamicSql("UPDATE reseller_plans SET ").ident(col).add(" = false WHERE id = $1"),
          {plan.id});
      EXPECT_TRUE(st) << st.error().message();
    }
    return plan;
  }
  // The fan-outs of an update run as jobs that may outlast the answer, so calls to an agent are
  // counted after this wait. The ASSERT leaves only this helper; on a timeout the calling test
  // goes on with a recorded failure.
  void wait_jobs() { ASSERT_TRUE(services_->lifecycle->wait_jobs(20s)); }

  // Built with the fixture object, before SetUp runs; rows made through it belong in SetUp or the
  // test body, after the tables have been emptied.
  Hosting h{pool()};
};

TEST_F(PackageRoutesTest, CreateTakesDefaultsButStoresSwitchesSentFalse) {
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // key, JSON of the stored value
  };
  // A switch sent as false is kept, but a quota of 0 and an empty PHP version count as not given
  // and become 512 and "8.4". Null takes the default too, and php_workers -4 is raised to 1. The
  // map loses column keys such as max_sites. Sent as an object it keeps the number max_y here,
  // whereas an update takes only booleans from an object.
  const std::vector<Case> cases = {
      {R"({"name":"a"})",
       {{"perm_manage_dns", "true"},
        {"max_mailbox_quota_mb", "512"},
        {"php_workers", "1"},
        {"slice_memory_max_mb", "2048"},
        {"owner_type", "\"admin\""},
        {"default_php_version", "\"8.4\""},
        {"extension_permissions", "{}"},
        {"perm_docker", "false"}}},
      {R"({"name":"b","perm_manage_dns":false,"mail_enabled":false,"max_mailbox_quota_mb":0,)"
       R"("default_php_version":"","perm_docker":true,"max_sites":3})",
       {{"perm_manage_dns", "false"},
        {"mail_enabled", "false"},
        {"max_mailbox_quota_mb", "512"},
        {"default_php_version", "\"8.4\""},
        {"perm_docker", "true"},
        {"max_sites", "3"}}},
      {R"({"name":"c","perm_manage_dns":null,"php_workers":-4,"id":77})",
       {{"perm_manage_dns", "true"}, {"php_workers", "1"}}},
      {R"({"name":"d","extension_permissions":"{\"perm_x\":true,\"max_sites\":3}"})",
       {{"extension_permissions", R"({"perm_x":true})"}}},
      {R"({"name":"e","extension_permissions":{"max_y":2}})",
       {{"extension_permissions", R"({"max_y":2})"}}},
  };
  for (const auto& tc : cases) {
    auto r = admin("POST", "/packages", tc.body);
    ASSERT_EQ(r.status, 201) << tc.body << " " << r.body;
    auto o = parse(r);
    EXPECT_EQ(text(o["message"]), "Paket erstellt");
    const auto& data = o["data"].as_object();
    const uint64_t id = data.at("id").to_number<uint64_t>();
    // The third body sends id 77, which must not become the key of the new row.
    EXPECT_NE(id, 77u);
    // The answer is the stored row.
    const auto row = boost::json::parse(json::encode(stored(id))).as_object();
    // Comparing the whole row, not just the listed keys, also covers defaults and columns that the
    // body did not mention.
    EXPECT_EQ(boost::json::serialize(data), boost::json::serialize(row));
    for (const auto& [key, want] : tc.want)
      EXPECT_EQ(boost::json::serialize(row.at(key)), want) << tc.body << " " << key;
  }
  // Counted before the refusals below run, so the expected number is one audit entry for each
  // accepted body.
  auto audit = pool().exec(
      "SELECT count(*) FROM audit_logs WHERE action = 'create' AND resource_type = 'package'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->get<int64_t>(0, 0), int64_t(cases.size()));

  struct Refusal {
    std::string body;
    std::string want;
  };
  // The 409 case depends on the loop above having stored a package named "a". Owner types are
  // case-sensitive, so "Reseller" is refused, and 36501 days is one more than the longest validity
  // accepted.
  for (const auto& tc : std::vector<Refusal>{
           {R"({})", "400 name required Name ist erforderlich"},
           {R"({"name":""})", "400 name required Name ist erforderlich"},
           {R"({"name":"a"})",
            "409 name already in use Ein Paket mit diesem Namen existiert bereits"},
           {R"({"name":"z","max_sites":-1})", "400 invalid max_sites Ungültige Anfrage"},
           {R"({"name":"z","max_container_cpus":-2})",
            "400 invalid max_container_cpus Ungültige Anfrage"},
           {R"({"name":"z","owner_type":"nobody"})", "400 invalid owner_type Ungültige Anfrage"},
           {R"({"name":"z","owner_type":"Reseller"})", "400 invalid owner_type Ungültige Anfrage"},
           {R"({"name":"z","validity_period_days":36501})",
            "400 invalid validity_period_days Ungültige Anfrage"},
       }) {
    EXPECT_EQ(failure(admin("POST", "/packages", tc.body)), tc.want) << tc.body;
  }
  // These bodies fail before any field rule applies: a wrong type, a fraction for an integer, a
  // root that is not an object, broken JSON. Only status and message are checked, so the wording
  // of the error field may change.
  for (std::string body :
       {R"({"name":5})", R"({"name":"z","perm_docker":"yes"})", R"({"name":"z","max_sites":1.5})",
        R"({"name":"z","extension_permissions":4})", R"([1])", "{"}) {
    auto r = admin("POST", "/packages", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(text(parse(r)["message"]), "Ungültige Anfrage") << body;
  }
  // No refused body may leave a row behind, so the total still equals the number of accepted
  // cases.
  auto n = db::count<Package>(pool());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, int64_t(cases.size()));
}

TEST_F(PackageRoutesTest, ResellerCreateFollowsItsPlan) {
  // Three resellers cover the plan rules: one whose plan forbids DNS and backup, one whose plan
  // forbids packages of its own, and one without a plan.
  const auto no_dns_backup = plan_without({"allow_dns", "allow_backup"});
  const auto closed = plan_without({"can_create_plans"});
  const auto limited = h.reseller(no_dns_backup.id);
  const auto shut = h.reseller(closed.id);
  const auto free = h.reseller();
  const std::string lim = bearer_of(limited.user_id);

  // Both switches are forbidden, but the answer names just the first. The next request turns DNS
  // off, and backup is named in its place.
  EXPECT_EQ(failure(as(lim, "POST", "/reseller/packages",
                       R"({"name":"r1","perm_manage_dns":true,"perm_manage_backup":true})")),
            "403 plan_violation Dein Reseller-Plan erlaubt kein(e) DNS-Verwaltung");
  EXPECT_EQ(failure(as(lim, "POST", "/reseller/packages",
                       R"({"name":"r1","perm_manage_dns":false,"perm_manage_backup":true})")),
            "403 plan_violation Dein Reseller-Plan erlaubt kein(e) Backup");
  // Left out, a switch would take its default (on), which the plan forbids.
  EXPECT_EQ(failure(as(lim, "POST", "/reseller/packages", R"({"name":"r1"})")),
            "403 plan_violation Dein Reseller-Plan erlaubt kein(e) DNS-Verwaltung");
  // The owner fields in the body are ignored on the reseller route: admin and 999 are sent, and
  // the row has to carry the reseller type and the caller's own id.
  auto ok = as(lim, "POST", "/reseller/packages",
               R"({"name":"r1","perm_manage_dns":false,"perm_manage_backup":false,)"
               R"("owner_type":"admin","owner_id":999})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  const auto made = stored(parse(ok)["data"].at("id").to_number<uint64_t>());
  EXPECT_EQ(made.owner_type, "reseller");
  EXPECT_EQ(made.owner_id, limited.id);
  EXPECT_FALSE(made.perm_manage_dns);

  // The switch can_create_plans governs packages here, and it refuses before any single permission
  // is judged by name.
  EXPECT_EQ(failure(as(bearer_of(shut.user_id), "POST", "/reseller/packages", R"({"name":"r2"})")),
            "403 not_allowed Dein Plan erlaubt keine eigenen Pakete");
  // Without a plan nothing is refused.
  EXPECT_EQ(as(bearer_of(free.user_id), "POST", "/reseller/packages",
               R"({"name":"r3","ssh_access":true})")
                .status,
            201);
  // The administrator's body may name any owner; no plan applies.
  auto by_admin = admin("POST", "/packages",
                        R"({"name":"r4","owner_type":"reseller","owner_id":)" +
                            std::to_string(limited.id) + R"(,"perm_manage_dns":true})");
  EXPECT_EQ(by_admin.status, 201) << by_admin.body;
}

TEST_F(PackageRoutesTest, UpdateChangesOnlyPresentKeysWithinOwnership) {
  const auto basic = h.package({.name = "Basic", .max_sites = 5, .max_domains = 4});
  const auto other = h.package({.name = "Other"});
  const std::string path = "/packages/" + std::to_string(basic.id);

  // One body with three kinds of key: max_sites and max_inodes are columns, perm_custom is not and
  // goes to the extension map. max_inodes must not appear in the map although it shares the max_
  // prefix.
  auto r = admin("PUT", path, R"({"max_sites":10,"perm_custom":true,"max_inodes":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r)["message"]), "Paket aktualisiert");
  auto now = stored(basic.id);
  EXPECT_EQ(now.max_sites, 10);
  EXPECT_EQ(now.max_domains, 4);
  EXPECT_EQ(now.max_inodes, 3);
  EXPECT_EQ(now.extension_permissions.text, R"({"perm_custom":true})");
  // The answer has to show the row as saved, so it is compared with a fresh read and not with the
  // request.
  EXPECT_EQ(boost::json::serialize(parse(r)["data"]),
            boost::json::serialize(boost::json::parse(json::encode(now))));

  // An empty name is not an error on update; the old name stays. Creating a package with an empty
  // name is refused with 400.
  EXPECT_EQ(admin("PUT", path, R"({"name":""})").status, 200);
  EXPECT_EQ(stored(basic.id).name, "Basic");
  // The uniqueness check must leave out the package itself, or sending the unchanged name would
  // give 409.
  EXPECT_EQ(admin("PUT", path, R"({"name":"Basic"})").status, 200);
  EXPECT_EQ(failure(admin("PUT", path, R"({"name":"Other"})")),
            "409 name already in use Ein Paket mit diesem Namen existiert bereits");
  auto bad = admin("PUT", path, R"({"perm_docker":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text(parse(bad)["message"]), "Ungültige Anfrage");
  EXPECT_EQ(failure(admin("PUT", path, R"({"max_sites":-1})")),
            "400 invalid max_sites Ungültige Anfrage");
  EXPECT_EQ(stored(basic.id).max_sites, 10);  // a refused update changes nothing
  EXPECT_EQ(failure(admin("PUT", "/packages/999", "{}")), "404 not found Paket nicht gefunden");
  EXPECT_EQ(admin("PUT", "/packages/abc", "{}").status, 400);

  // A reseller touches only its own: 403 before the body is read.
  const auto mine = h.reseller();
  const auto theirs = h.reseller();
  auto own = h.package({.name = "Mine", .owner_type = "reseller", .owner_id = mine.id});
  auto foreign = h.package({.name = "Theirs", .owner_type = "reseller", .owner_id = theirs.id});
  const std::string me = bearer_of(mine.user_id);
  // The second id belongs to an administrator package, which a reseller may not change either. The
  // body "{" is broken JSON, so a 400 here would mean that it was parsed before ownership was
  // checked.
  for (uint64_t id : {foreign.id, other.id}) {
    for (std::string method : {"PUT", "DELETE"})
      EXPECT_EQ(failure(as(me, method, "/reseller/packages/" + std::to_string(id), "{")),
                "403 forbidden Dieses Paket gehört nicht zu diesem Reseller")
          << method << " " << id;
  }
  EXPECT_EQ(stored(foreign.id).name, "Theirs");
  auto mine_r = as(me, "PUT", "/reseller/packages/" + std::to_string(own.id), R"({"max_sites":2})");
  EXPECT_EQ(mine_r.status, 200) << mine_r.body;
  EXPECT_EQ(stored(own.id).max_sites, 2);
  // A reseller login without a reseller record.
  Identity id(pool());
  // With no reseller record there is no owner id to compare, so the update is refused with 403.
  // The list route answers the same login with 404.
  auto lone = id.user({.role = "reseller"});
  ASSERT_TRUE(lone);
  EXPECT_EQ(
      failure(as(bearer_of(lone->id), "PUT", "/reseller/packages/" + std::to_string(own.id), "{}")),
      "403 reseller not found ");
}

// An update that has to wait for the row keeps what the other writer
// changed: it merges into the row as saved, not into the copy it read first.
TEST_F(PackageRoutesTest, AnUpdateWaitingForTheRowKeepsTheOtherWritersKeys) {
  const auto pkg = h.package({.name = "Busy", .max_sites = 5, .max_domains = 4});
  // The first promise reports that the row lock is held; the second lets the holder commit.
  // Together they fix the order of the two writers without sleeping.
  std::promise<void> locked, release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    auto st = pool().transaction([&](db::Tx& tx) -> Status {
      // The uncommitted UPDATE holds the row lock until the transaction ends, and it cannot end
      // before released is set.
      auto r = tx.exec("UPDATE packages SET max_domains = 9 WHERE id = $1", {pkg.id});
      // Set even if the UPDATE failed; otherwise the main thread would wait forever on the locked
      // future.
      locked.set_value();
      released.wait();
      return r ? Status{} : fail(r.error());
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  locked.get_future().wait();
  HttpResponse r;
  // The thread writes r, and the test reads it only after join(), so no further synchronisation is
  // needed.
  std::thread update(
      [&] { r = admin("PUT", "/packages/" + std::to_string(pkg.id), R"({"max_sites":10})"); });
  // Until the update waits for the row lock.
  const bool waiting = Eventually([&] {
    auto n = pool().exec(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
        "AND wait_event_type = 'Lock'");
    return n && !n->empty() && n->get<int64_t>(0, 0) > 0;
  }, 5s);
  // Release and both joins come before the ASSERTs. An early return with a joinable std::thread
  // would terminate the process, and without the release the holder would never finish.
  release.set_value();
  update.join();
  holder.join();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto now = stored(pkg.id);
  EXPECT_EQ(now.max_sites, 10);
  // Merging into a copy read before the lock would write the old 4 back over the 9 that the holder
  // committed.
  EXPECT_EQ(now.max_domains, 9);
}

TEST_F(PackageRoutesTest, OwnersPlanBindsEveryUpdateOfAResellerPackage) {
  const auto plan = plan_without({"allow_dns"});
  const auto r = h.reseller(plan.id);
  Package p{.name = "R", .owner_type = "reseller", .owner_id = r.id};
  const auto pkg = h.package(p);
  ASSERT_TRUE(stored(pkg.id).perm_manage_dns);  // the default, from before the plan
  const std::string path = "/packages/" + std::to_string(pkg.id);
  const std::string want = "403 plan_violation Dein Reseller-Plan erlaubt kein(e) DNS-Verwaltung";
  // The plan of the owning reseller counts, not the role of the caller, so the administrator gets
  // the same refusal as the reseller.
  EXPECT_EQ(failure(admin("PUT", path, R"({"perm_manage_dns":true})")), want);
  EXPECT_EQ(
      failure(as(bearer_of(r.user_id), "PUT", "/reseller" + path, R"({"perm_manage_dns":true})")),
      want);
  // Left out, the switch counts as off; the stored value stays.
  auto ok = admin("PUT", path, R"({"max_sites":1})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(stored(pkg.id).perm_manage_dns);
}

TEST_F(PackageRoutesTest, DeleteRefusedWhileAnySubscriptionUsesIt) {
  const auto used = h.package({.name = "Used"});
  const auto unused = h.package({.name = "Unused"});
  // Even an expired subscription keeps its package from being deleted; the check does not look at
  // the status.
  h.subscription(h.customer(), used, "expired");
  EXPECT_EQ(failure(admin("DELETE", "/packages/" + std::to_string(used.id))),
            "409 package_in_use Paket wird noch von Subscriptions verwendet und kann nicht "
            "gelöscht werden");
  auto r = admin("DELETE", "/packages/" + std::to_string(unused.id));
  EXPECT_EQ(r.status, 200) << r.body;
  // The exact text matters here: data and error are present as null, not left out.
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Paket gelöscht"})");
  EXPECT_FALSE(db::find<Package>(pool(), unused.id));
  EXPECT_EQ(failure(admin("DELETE", "/packages/" + std::to_string(unused.id))),
            "404 not found Paket nicht gefunden");
}

TEST_F(PackageRoutesTest, AdministratorListIsCachedUntilAPackageChanges) {
  const auto a = h.package({.name = "A"});
  h.package({.name = "B"});
  h.subscription(h.customer(), a);
  auto first = admin("GET", "/packages");
  ASSERT_EQ(first.status, 200);
  // auto copies the array out of the temporary object that parse() returns, so data stays valid
  // after this statement.
  auto data = parse(first)["data"].as_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("name").as_string(), "A");
  EXPECT_EQ(data[0].at("subscription_count").as_int64(), 1);
  EXPECT_EQ(data[1].at("subscription_count").as_int64(), 0);

  // Subscriptions do not drop the entry: the count lags.
  h.subscription(h.customer(), a);
  auto second = admin("GET", "/packages");
  // Two subscriptions now exist, but the body still says 1, which shows that the second answer
  // came from the cache.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.header("Content-Type"), first.header("Content-Type"));

  // Each round first reads the list, which fills the cache, then changes a package and expects a
  // different list. Without that first read a change that forgets to drop the entry could go
  // unnoticed.
  for (std::string change : {"PUT", "POST", "DELETE"}) {
    const auto before = admin("GET", "/packages").body;
    if (change == "PUT") {
      ASSERT_EQ(admin("PUT", "/packages/" + std::to_string(a.id), R"({"max_sites":1})").status,
                200);
    } else if (change == "POST") {
      ASSERT_EQ(admin("POST", "/packages", R"({"name":"C"})").status, 201);
    } else {
      // Id 2 is package B, the second one created in this test; inserting another package before
      // it would break this request.
      ASSERT_EQ(admin("DELETE", "/packages/2").status, 200);
    }
    EXPECT_NE(admin("GET", "/packages").body, before) << change;
  }
  auto last = parse(admin("GET", "/packages"))["data"].as_array();
  ASSERT_EQ(last.size(), 2u);
  // The lagging count has caught up: the rebuilt list sees both subscriptions of A. B is gone and
  // C follows A.
  EXPECT_EQ(last[0].at("subscription_count").as_int64(), 2);
  EXPECT_EQ(last[1].at("name").as_string(), "C");
}

TEST_F(PackageRoutesTest, ResellerListShowsAdministratorPackagesFirstNeverOthers) {
  const auto me = h.reseller();
  const auto them = h.reseller();
  // The packages are created in mixed order, so the expected list cannot come from creation order
  // alone. Administrator packages have to be moved ahead of the reseller's own, and the one of the
  // other reseller left out.
  h.package({.name = "mine-1", .owner_type = "reseller", .owner_id = me.id});
  h.package({.name = "admin-1"});
  h.package({.name = "theirs", .owner_type = "reseller", .owner_id = them.id});
  h.package({.name = "mine-2", .owner_type = "reseller", .owner_id = me.id});
  h.package({.name = "admin-2"});
  auto r = as(bearer_of(me.user_id), "GET", "/reseller/packages");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> names;
  // Kept in a named variable because the loop below holds a reference into it; looping over
  // parse(r) directly could leave that reference dangling.
  auto body = parse(r);
  for (const auto& p : body["data"].as_array()) {
    names.emplace_back(p.at("name").as_string());
    EXPECT_FALSE(p.as_object().contains("subscription_count"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"admin-1", "admin-2", "mine-1", "mine-2"}));
  Identity id(pool());
  auto lone = id.user({.role = "reseller"});
  ASSERT_TRUE(lone);
  EXPECT_EQ(failure(as(bearer_of(lone->id), "GET", "/reseller/packages")),
            "404 reseller not found ");
  // Another role never reaches the handler.
  EXPECT_EQ(as(bearer_of(h.customer().user_id), "GET", "/reseller/packages").status, 403);
}

// --- the fan-outs ---------------------------------------------------------------

class PackageFanoutTest : public PackageRoutesTest {
 protected:
  // The agent is registered first and therefore gets server id 1, the id that the tests pass to
  // site(). Further agents take 2 and 3 in order of registration.
  void SetUp() override {
    PackageRoutesTest::SetUp();
    agent_server(agent_, "web");  // server 1, where Hosting places sites
  }
  // A site of the subscription on a server of choice.
  models::Site site(const models::Subscription& sub, uint64_t server_id, std::string user,
                    int64_t php_workers = 5) {
    models::Site s{.subscription_id = sub.id,
                   .customer_id = sub.customer_id,
                   .server_id = server_id,
                   .linux_username = std::move(user)};
    // Reads the name from s because user has already been moved from.
    s.domain = s.linux_username + ".example";
    s.document_root = "public_html";
    s.php_workers = php_workers;
    auto st = db::insert(pool(), s);
    EXPECT_TRUE(st) << st.error().message();
    return s;
  }
  models::Database database(const models::Subscription& sub, std::string user,
                            std::optional<uint64_t> server = std::nullopt) {
    // The order of the fields matters: name is built from user before db_user moves it away, and a
    // braced list is evaluated from left to right. The serial number keeps names distinct even
    // when two databases share a user or the user is empty.
    models::Database d{.subscription_id = sub.id,
                       .customer_id = sub.customer_id,
                       .server_id = server,
                       .name = "db_" + user + std::to_string(++serial_),
                       .db_user = std::move(user),
                       .engine = "postgres"};
    auto st = db::insert(pool(), d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }
  static std::string slice_path(std::string_view user) {
    return "/api/v1/customers/" + std::string(user) + "/slice";
  }
  static boost::json::object body_of(const AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }

  StandInAgent agent_;
  int serial_ = 0;
};

TEST_F(PackageFanoutTest, EveryUpdatePushesSlicesAndDatabaseLimits) {
  Package p{.name = "P", .php_workers = 8};
  const auto pkg = h.package(p);
  const auto cust = h.customer();
  const auto sub = h.subscription(cust, pkg);
  site(sub, 1, "web_a");
  site(sub, 1, "web_b");
  database(sub, "dbu_a");  // no server of its own: its subscription's first site's

  // Sends one slice memory limit as 0, one other slice value and one database limit. The zero must
  // reach the agent as 0 and not turn into the default of 2048.
  auto r = admin("PUT", "/packages/" + std::to_string(pkg.id),
                 R"({"slice_memory_max_mb":0,"slice_io_read_iops":50,"max_db_connections":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  wait_jobs();
  for (std::string user : {"web_a", "web_b"}) {
    // One call per site user, even though both sites belong to the same subscription.
    auto calls = calls_to(agent_, slice_path(user));
    ASSERT_EQ(calls.size(), 1u) << user;
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].body,
              R"({"memory_max_mb":0,"cpu_quota_pct":100,"tasks_max":1024,"io_read_mbps":0,)"
              R"("io_write_mbps":0,"io_read_iops":50,"io_write_iops":0})");
  }
  // One database gives one call, sent to server 1 because the subscription's first site lives
  // there.
  auto limits = calls_to(agent_, "/api/v1/databases/user-limits");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].body,
            R"({"engine":"postgres","username":"dbu_a","host":"localhost","max_connections":5,)"
            R"("max_queries_per_hour":0,"statement_timeout_ms":0})");
  // The worker count did not change, so no pool is rebuilt.
  EXPECT_TRUE(calls_to(agent_, "/api/v1/sites/web_a/reconfigure").empty());

  // An update that changes nothing of the three still pushes them.
  ASSERT_EQ(admin("PUT", "/packages/" + std::to_string(pkg.id), R"({"name":"P2"})").status, 200);
  wait_jobs();
  // The agent keeps its earlier calls, so 2 means one from the first update and one from this one.
  EXPECT_EQ(calls_to(agent_, slice_path("web_a")).size(), 2u);
  EXPECT_EQ(calls_to(agent_, "/api/v1/databases/user-limits").size(), 2u);
}

TEST_F(PackageFanoutTest, ChangedWorkerCountClampsSitesAndRebuildsTheirPools) {
  Package p{.name = "P", .php_workers = 8};
  const auto pkg = h.package(p);
  const auto sub = h.subscription(h.customer(), pkg);
  // One site lies above the coming limit of 3 and one below it. The clamp lowers 6 to 3 and must
  // not raise 2.
  const auto big = site(sub, 1, "web_big", 6);
  const auto small = site(sub, 1, "web_small", 2);
  LogCapture logs;

  ASSERT_EQ(admin("PUT", "/packages/" + std::to_string(pkg.id), R"({"php_workers":3})").status,
            200);
  // Clamped before the answer.
  auto workers = pool().exec("SELECT php_workers FROM sites ORDER BY id");
  ASSERT_TRUE(workers);
  EXPECT_EQ(workers->get<int64_t>(0, 0), 3);
  EXPECT_EQ(workers->get<int64_t>(1, 0), 2);
  auto clamped = logs.with_msg("package update clamped sites");
  ASSERT_EQ(clamped.size(), 1u);
  // Counts the sites that were lowered, not all sites of the package.
  EXPECT_EQ(clamped[0].at("count").as_int64(), 1);
  wait_jobs();
  // Both pools are rebuilt, including that of the site whose own worker count stayed at 2.
  for (const auto* s : {&big, &small}) {
    auto calls = calls_to(agent_, "/api/v1/sites/" + s->linux_username + "/reconfigure");
    ASSERT_EQ(calls.size(), 1u) << s->linux_username;
    EXPECT_EQ(calls[0].method, "PUT");
  }
  auto done = logs.with_msg("fpm-regen: fan-out complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(text(done[0].at("source")), "package_update");
  EXPECT_EQ(done[0].at("ok").as_int64(), 2);
  // The slices and limits went too.
  EXPECT_EQ(calls_to(agent_, slice_path("web_big")).size(), 1u);
}

TEST_F(PackageFanoutTest, DatabaseLimitPassCountsWhatItReached) {
  // Three servers give three outcomes: server 1 accepts, server 2 answers 500, and server 3 is
  // registered as inactive and yields no client.
  StandInAgent refusing;
  refusing.on("POST", "/api/v1/databases/user-limits", {.status = 500, .body = "no"});
  agent_server(refusing, "refusing");  // 2
  agent_server(agent_, "off", false);  // 3
  const auto pkg = h.package({.name = "P"});
  const auto sub = h.subscription(h.customer(), pkg);
  site(sub, 1, "web_a");
  const auto lonely = h.subscription(h.customer(), pkg);  // no site, no server
  // Five databases on this package: ok_user is reached through the site on server 1, the empty
  // user name and the one without a server are skipped, and the last two fail. The database named
  // elsewhere belongs to another package and must not be counted.
  database(sub, "ok_user");
  database(sub, "");
  database(lonely, "nowhere");
  database(sub, "refused", 2);
  database(sub, "inactive", 3);
  database(h.subscription(h.customer(), h.package({.name = "Else"})), "elsewhere");

  LogCapture logs;
  services::SyncDBLimitsForPackage(CallContext::background(), pool(), services_->resolver.get(),
                                   pkg.id);
  auto end = logs.with_msg("db governor sync: package fanout complete");
  ASSERT_EQ(end.size(), 1u);
  // The skipped databases appear in dbs but in neither of the other counts, so 1 ok and 2 failed
  // do not add up to 5.
  EXPECT_EQ(end[0].at("ok").as_int64(), 1);
  EXPECT_EQ(end[0].at("failed").as_int64(), 2);
  EXPECT_EQ(end[0].at("dbs").as_int64(), 5);
  auto warned = logs.with_msg("db governor sync: apply failed");
  ASSERT_EQ(warned.size(), 1u);  // the inactive server fails without a line
  EXPECT_EQ(text(warned[0].at("user")), "refused");

  // Past the deadline every call fails at once.
  LogCapture late;
  // A zero timeout is already over when the call starts. ok_user now fails along with the two from
  // before, which makes 3, while the two skipped ones still do not count as failures.
  services::SyncDBLimitsForPackage(CallContext::with_timeout(0s), pool(), services_->resolver.get(),
                                   pkg.id);
  end = late.with_msg("db governor sync: package fanout complete");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].at("ok").as_int64(), 0);
  EXPECT_EQ(end[0].at("failed").as_int64(), 3);
  // Without a resolver nothing happens.
  LogCapture none;
  services::SyncDBLimitsForPackage(CallContext::background(), pool(), nullptr, pkg.id);
  EXPECT_TRUE(none.lines().empty());
}

TEST_F(PackageFanoutTest, SliceOfANewSiteTakesDefaultsForZeros) {
  Package p{.name = "Zero"};
  const auto pkg = h.package(p);
  // Writes a real 0 for memory and 9 for write throughput into the row, so that a replaced zero
  // can be told from a value that is passed on.
  ASSERT_TRUE(pool().exec(
      "UPDATE packages SET slice_memory_max_mb = 0, slice_io_write_mbps = 9 WHERE id = $1",
      {pkg.id}));
  const auto with_sub = site(h.subscription(h.customer(), pkg), 1, "web_sub");
  const auto cust = h.customer();
  // A site without a subscription, so there is no package to take limits from.
  models::Site bare{.customer_id = cust.id,
                    .server_id = 1,
                    .linux_username = "web_bare",
                    .domain = "bare.example"};
  ASSERT_TRUE(db::insert(pool(), bare));

  {
    // Debug lines, written here only because the test lowers the minimum.
    MinLogLevel debug(log::Level::Debug);
    LogCapture logs;
    // The order of the ids fixes the order of the log lines that are checked by index below.
    for (uint64_t id : {with_sub.id, bare.id})
      services::SyncSliceForSite(CallContext::background(), pool(), services_->resolver.get(), id);
    auto applied = logs.with_msg("slice sync: applied");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].at("level").as_string(), "DEBUG");
    EXPECT_EQ(applied[0].at("site_id").as_int64(), int64_t(with_sub.id));
    EXPECT_EQ(text(applied[0].at("user")), "web_sub");
    // The row holds 0, but syncing a single site replaces it with the default of 2048.
    EXPECT_EQ(applied[0].at("memory_max_mb").as_int64(), 2048);
    EXPECT_EQ(applied[0].at("cpu_quota_pct").as_int64(), 100);
    EXPECT_EQ(text(applied[1].at("user")), "web_bare");
    const auto empty = h.package({.name = "Empty"});
    services::SyncSlicesForPackage(CallContext::background(), pool(), services_->resolver.get(),
                                   empty.id);
    auto none = logs.with_msg("slice sync: no sites on package");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].at("package_id").as_int64(), int64_t(empty.id));
  }
  // Only zeros with a default are replaced: memory becomes 2048, the stored 9 passes through, and
  // the I/O limits without a value stay 0.
  auto a = calls_to(agent_, slice_path("web_sub"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].body,
            R"({"memory_max_mb":2048,"cpu_quota_pct":100,"tasks_max":1024,"io_read_mbps":0,)"
            R"("io_write_mbps":9,"io_read_iops":0,"io_write_iops":0})");
  // With no package the same defaults apply, and write throughput is 0 here because no row
  // supplies the 9.
  auto b = calls_to(agent_, slice_path("web_bare"));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].body,
            R"({"memory_max_mb":2048,"cpu_quota_pct":100,"tasks_max":1024,"io_read_mbps":0,)"
            R"("io_write_mbps":0,"io_read_iops":0,"io_write_iops":0})");
  // The package fan-out sends the stored zero.
  services::SyncSlicesForPackage(CallContext::background(), pool(), services_->resolver.get(),
                                 pkg.id);
  a = calls_to(agent_, slice_path("web_sub"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(body_of(a[1]).at("memory_max_mb").as_int64(), 0);

  // At the process's level neither debug line is written.
  LogCapture logs;
  services::SyncSliceForSite(CallContext::background(), pool(), services_->resolver.get(),
                             bare.id);
  services::SyncSlicesForPackage(CallContext::background(), pool(), services_->resolver.get(),
                                 h.package({.name = "Empty too"}).id);
  // The second call shows that the sync did run; the silence checked next is due to the log level
  // and not to skipped work.
  EXPECT_EQ(calls_to(agent_, slice_path("web_bare")).size(), 2u);
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

// A customer on two packages: each site takes the limits of the package
// of its own subscription, not of the customer's newest one.
TEST_F(PackageFanoutTest, SlicesFollowTheSitesOwnSubscription) {
  const auto small = h.package({.name = "Small"});
  const auto big = h.package({.name = "Big"});
  ASSERT_TRUE(pool().exec("UPDATE packages SET slice_memory_max_mb = 512 WHERE id = $1",
                          {small.id}));
  ASSERT_TRUE(pool().exec("UPDATE packages SET slice_memory_max_mb = 4096 WHERE id = $1",
                          {big.id}));
  const auto cust = h.customer();
  // The subscription on the larger package is created last, so picking the customer's newest one
  // would send 4096 to web_small in place of 512.
  const auto older = h.subscription(cust, small);
  const auto newer = h.subscription(cust, big);
  const auto on_small = site(older, 1, "web_small");
  site(newer, 1, "web_big");

  services::SyncSliceForSite(CallContext::background(), pool(), services_->resolver.get(),
                             on_small.id);
  auto sent = calls_to(agent_, slice_path("web_small"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]).at("memory_max_mb").as_int64(), 512);

  services::SyncSlicesForPackage(CallContext::background(), pool(), services_->resolver.get(),
                                 small.id);
  EXPECT_EQ(calls_to(agent_, slice_path("web_small")).size(), 2u);
  // The fan-out for the small package must leave the customer's other site alone, although both
  // sites have the same customer.
  EXPECT_TRUE(calls_to(agent_, slice_path("web_big")).empty());
}

TEST_F(PackageFanoutTest, PoolRegenerationCountsAndSkipsASiteWithoutItsServer) {
  StandInAgent refusing;
  // Answers with 500 whatever the path, so the rebuild for web_refused reaches an agent and fails
  // there.
  refusing.otherwise({.status = 500, .body = "down"});
  agent_server(refusing, "refusing");    // 2
  agent_server(refusing, "off", false);  // 3
  const auto sub = h.subscription(h.customer(), h.package({.name = "P"}));
  const auto fine = site(sub, 1, "web_fine");
  const auto refused = site(sub, 2, "web_refused");
  const auto moved = site(sub, 3, "web_moved");  // its server is inactive

  LogCapture logs;
  // Four ids for four outcomes: fine succeeds, 999 has no site and fails while its request is
  // built, refused gets the 500, and moved has no client because its server is inactive. One
  // failure does not stop the ids after it.
  services::regenSitePoolsByIDs(CallContext::background(), pool(), services_->resolver.get(),
                                {fine.id, 999, refused.id, moved.id}, "heal");
  auto end = logs.with_msg("fpm-regen: fan-out complete");
  ASSERT_EQ(end.size(), 1u);
  // Counts the ids passed in, including the unknown 999, so ok and failed add up to it: 1 + 3 = 4.
  EXPECT_EQ(end[0].at("sites").as_int64(), 4);
  EXPECT_EQ(end[0].at("ok").as_int64(), 1);
  EXPECT_EQ(end[0].at("failed").as_int64(), 3);
  EXPECT_EQ(logs.with_msg("fpm-regen: build request failed").size(), 1u);
  EXPECT_EQ(logs.with_msg("fpm-regen: agent reconfigure failed").size(), 1u);
  // Its pool is never rendered on another server.
  EXPECT_EQ(logs.with_msg("fpm-regen: no agent client").size(), 1u);
  // The agent on server 1 is reachable, yet it must not serve as a fallback for a site that
  // belongs to server 3.
  EXPECT_TRUE(calls_to(agent_, "/api/v1/sites/web_moved/reconfigure").empty());
  EXPECT_EQ(calls_to(agent_, "/api/v1/sites/web_fine/reconfigure").size(), 1u);
}

TEST_F(PackageRoutesTest, ValidityLongerThanAHundredYearsIsRefused) {
  // 36500 days, a hundred times 365, is the largest value accepted; the create test refuses 36501.
  auto r = admin("POST", "/packages", R"({"name":"century","validity_period_days":36500})");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto id = static_cast<uint64_t>(parse(r)["data"].at("id").as_int64());
  const std::string path = "/packages/" + std::to_string(id);
  EXPECT_EQ(failure(admin("PUT", path, R"({"validity_period_days":150000000})")),
            "400 invalid validity_period_days Ungültige Anfrage");
  // The refused update must leave the stored limit as it was. The request after it shows that a
  // valid value still goes through.
  EXPECT_EQ(stored(id).validity_period_days, 36500);
  EXPECT_EQ(admin("PUT", path, R"({"validity_period_days":365})").status, 200);
  EXPECT_EQ(stored(id).validity_period_days, 365);
}

}  // namespace
}  // namespace zorvik::testing
