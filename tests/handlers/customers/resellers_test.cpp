// Reseller accounts (administrator side) and a reseller's own customers:
// the plan-limit check, ownership on every route, quota, packages, and the
// delete through the teardown against the stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/record.h"
#include "handlers/customers/reseller_handler.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"

namespace zorvik::testing {
namespace {

// Checks the plan-limit function directly, then the reseller routes over HTTP, as administrator
// through admin() and as a reseller through as() with that user's bearer token. Most answers are
// compared through head(), which puts status, error and message into one string such as "200 null
// | OK". Starting rows come from h_, and db::find confirms what a request changed or left alone.
// Failures are provoked for real, by renaming a table away for one request or by having agent_
// answer a site delete with 500.
TEST(ResellerPlanLimits, FirstViolationOnly) {
  models::ResellerPlan plan{.max_customers = 10, .max_sites = 5, .max_domains = 5};
  // Traced against the plan 10/5/5: 0 customers means unlimited and so exceeds 10; 10, 5, 5 equals
  // the limits and passes; 3, 6, 9 passes on customers and stops at sites, so the 9 domains go
  // unmentioned; 11, 6, 9 stops at customers already. The passing row also shows that the last two
  // arguments, 0 and -4, raise nothing while the plan leaves their limits unset.
  struct Case {
    int64_t customers, sites, domains;
    std::string want;
  } cases[] = {
      {0, 1, 1, "MaxCustomers: Plan erlaubt maximal 10, aber unbegrenzt (0) wurde angefragt"},
      {10, 5, 5, ""},
      {3, 6, 9, "MaxSites: Plan erlaubt maximal 5, aber 6 wurde angefragt"},
      {11, 6, 9, "MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::validateResellerLimitsAgainstPlan(plan, c.customers, c.sites, c.domains, 0, -4), c.want);
  // A plan value of 0 bounds nothing, 0 requested included.
  EXPECT_EQ(handlers::validateResellerLimitsAgainstPlan({}, 0, 0, 0, 0, 0), "");
}

class ResellersTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // Restarting the ids along with emptying the tables gives each test the same starting state,
    // whichever ran before.
    ASSERT_TRUE(pool().exec_script("TRUNCATE reseller_plans, ftp_accounts RESTART IDENTITY CASCADE"));
  }
  // googletest builds a new fixture for each test, so answers set with on() do not carry over into
  // another test.
  StandInAgent agent_;
  Hosting h_{pool()};
};

TEST_F(ResellersTest, AdministratorRoutes) {
  auto plan = h_.plan({.max_customers = 10});
  // Order matters. The first two requests are refused, and the third succeeds with the same email
  // address, so a refusal must not leave a user behind. Only then is the address taken for the
  // fourth. The first also shows that an unsent max_customers is checked as 0, meaning unlimited.
  struct Case {
    std::string body, want;
  } creates[] = {
      {R"({"first_name":"R","last_name":"S","email":"r@example.com","reseller_plan_id":)" +
           std::to_string(plan.id) + "}",
       "400 limit_exceeds_plan | MaxCustomers: Plan erlaubt maximal 10, aber unbegrenzt (0) wurde angefragt"},
      {R"({"first_name":"R","last_name":"S","email":"r@example.com","reseller_plan_id":999})",
       "400 plan_not_found | Reseller-Plan nicht gefunden"},
      {R"({"first_name":"R","last_name":"S","email":"r@example.com","reseller_plan_id":)" +
           std::to_string(plan.id) + R"(,"max_customers":4})",
       "201 null | Reseller erfolgreich angelegt"},
      {R"({"first_name":"R","last_name":"S","email":"r@example.com"})",
       "409 email_taken | E-Mail-Adresse wird bereits verwendet"},
  };
  uint64_t id = 0;
  for (const auto& c : creates) {
    SCOPED_TRACE(c.body);
    auto r = admin("POST", "/resellers", c.body);
    EXPECT_EQ(head(r), c.want);
    if (r.status == 201) {
      id = json_of(r)["data"].at("id").to_number<uint64_t>();
      // No password was sent, so the answer carries a generated one of 16 characters; reading the
      // reseller later must not show it again.
      EXPECT_EQ(text(json_of(r)["data"].at("generated_password")).size(), 16u);
    }
  }
  // Stops here if no create succeeded, since the rest builds its path from this id.
  ASSERT_NE(id, 0u);
  const std::string path = "/resellers/" + std::to_string(id);
  // Gives the reseller one customer, which the usage count, the suspend and the delete below are
  // measured against.
  auto cust = h_.customer(id);
  auto got = json_of(admin("GET", path))["data"].as_object();
  EXPECT_EQ(got["customers_used"].as_int64(), 1);
  // The single read leaves the plan name empty; the list fills it in.
  EXPECT_EQ(text(got["reseller_plan_name"]), "");
  EXPECT_FALSE(got.contains("generated_password"));
  auto list = json_of(admin("GET", "/resellers"))["data"].at("data").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(text(list[0].at("reseller_plan_name")), plan.name);

  // The body names no plan, so the 11 is measured against the plan already stored with the
  // reseller.
  EXPECT_EQ(head(admin("PUT", path, R"({"first_name":"R","last_name":"S","email":"r@example.com","max_customers":11})")),
            "400 limit_exceeds_plan | MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt");
  auto up = admin("PUT", path, R"({"first_name":"Neu","last_name":"S","email":"r2@example.com","max_customers":3})");
  ASSERT_EQ(up.status, 200) << up.body;
  auto r = db::find<models::Reseller>(pool(), id);
  // The email address lives on the user row, so the update has to write there as well as to the
  // reseller.
  EXPECT_EQ(db::find<models::User>(pool(), r->user_id)->email, "r2@example.com");
  // An update without reseller_plan_id keeps the plan.
  EXPECT_EQ(r->reseller_plan_id, plan.id);

  // Suspending turns off the reseller's own login only; its customers stay active.
  EXPECT_EQ(head(admin("POST", path + "/suspend")), "200 null | OK");
  EXPECT_FALSE(db::find<models::User>(pool(), r->user_id)->active);
  EXPECT_TRUE(db::find<models::Customer>(pool(), cust.id)->active);
  EXPECT_EQ(json_of(admin("GET", path + "/customers"))["data"].as_array().size(), 1u);
  // The delete takes the reseller's user with it but keeps the customers, which end up belonging
  // to no reseller.
  EXPECT_EQ(head(admin("DELETE", path)), "200 null | Reseller gelöscht");
  EXPECT_FALSE(db::find<models::User>(pool(), r->user_id));
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id)->reseller_id.has_value());
  for (std::string p : {path, path + "/customers"})
    EXPECT_EQ(head(admin("GET", p)), "404 not_found | Reseller nicht gefunden");
}

// These routes count any failed read of the reseller as a missing one;
// the failure is logged all the same.
TEST_F(ResellersTest, AFailedReadOfTheResellerAnswersNotFoundAndIsLogged) {
  const std::string body = R"({"first_name":"R","last_name":"S","email":"r@example.com"})";
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/resellers/1"},           {"PUT", "/resellers/1"},
      {"DELETE", "/resellers/1"},        {"POST", "/resellers/1/suspend"},
      {"GET", "/resellers/1/customers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ::zorvik::testing::LogCapture logs;
    // With the table renamed the query itself fails, which is different from finding no row.
    ASSERT_TRUE(pool().exec_script("ALTER TABLE resellers RENAME TO resellers_away"));
    auto r = admin(c.method, c.path, body);
    // Renamed back before the answer is checked, so the second half of this pass and the following
    // rows find the table again.
    ASSERT_TRUE(pool().exec_script("ALTER TABLE resellers_away RENAME TO resellers"));
    EXPECT_EQ(head(r), "404 not_found | Reseller nicht gefunden");
    EXPECT_EQ(logs.with_msg("failed to load reseller").size(), 1u);
    // A row that is merely missing is no failure: nothing logged.
    ::zorvik::testing::LogCapture quiet;
    // The table is back but holds no reseller, so id 1 is truly missing. The answer is the same as
    // before; only the log tells the two cases apart.
    EXPECT_EQ(head(admin(c.method, c.path, body)), "404 not_found | Reseller nicht gefunden");
    EXPECT_TRUE(quiet.with_msg("failed to load reseller").empty());
  }
}

// A failed read of the usage, the plan names or a reseller's customers is
// answered 500 and logged once, never as zeros or an empty list; a create
// whose quota cannot be read makes no customer.
TEST_F(ResellersTest, AFailedReadOfUsageOrCustomersAnswers500AndIsLogged) {
  auto plan = h_.plan();
  auto me = h_.reseller(plan.id);
  // A limit of 5 with one customer leaves room, so the failing POST cannot be mistaken for a
  // used-up quota.
  ASSERT_TRUE(db::update_id<models::Reseller>(pool(), me.id, {{&models::Reseller::max_customers, 5}}));
  h_.customer(me.id);
  const std::string auth = bearer_of(me.user_id);
  const std::string body = R"({"first_name":"A","last_name":"B","email":"quota@example.com"})";
  const std::string own = "/admin/resellers/" + std::to_string(me.id);
  // The two /reseller/customers reads expect the same log text with a different table gone: the
  // plain list takes its total through reseller_usage, the search counts in customers.
  struct Case {
    const char* table;  // renamed away for the request
    std::string method, path, body, log;
  } cases[] = {
      {"reseller_usage", "GET", "/admin/resellers", "", "failed to read reseller usage"},
      {"reseller_plans", "GET", "/admin/resellers", "", "failed to read reseller plan names"},
      {"reseller_usage", "GET", own, "", "failed to read reseller usage"},
      {"customers", "GET", own + "/customers", "", "failed to list reseller customers"},
      {"reseller_usage", "GET", "/reseller/me", "", "failed to read reseller usage"},
      {"reseller_usage", "GET", "/reseller/customers", "", "reseller: failed to count customers"},
      {"customers", "GET", "/reseller/customers?search=x", "", "reseller: failed to count customers"},
      {"reseller_usage", "POST", "/reseller/customers", body, "failed to read reseller usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " without " + c.table);
    ::zorvik::testing::LogCapture logs;
    // A table name cannot be a bound parameter, so it is added to the statement as an identifier.
    ASSERT_TRUE(pool().exec(db::DynamicSql("ALTER TABLE ").ident(c.table).add(" RENAME TO away")));
    // Administrator routes get the administrator's token, the others the reseller's own.
    auto r = as(c.path.starts_with("/admin") ? auth_ : auth, c.method, c.path, c.body);
    // Restored before the checks, because the next row may rename the same table and "away" has to
    // be free.
    ASSERT_TRUE(pool().exec(db::DynamicSql("ALTER TABLE away RENAME TO ").ident(c.table)));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(logs.with_msg(c.log).size(), 1u);
  }
  // The address appears only in the POST row, so finding it would mean the customer was created
  // although the usage read failed.
  EXPECT_FALSE(db::first(pool(), db::Query<models::User>().where_eq(&models::User::email,
                                                                     std::string("quota@example.com"))))
      << "a customer was made past a quota that could not be read";
}

TEST_F(ResellersTest, AResellerReachesOnlyItsOwnCustomers) {
  auto mine = h_.reseller();
  auto theirs = h_.reseller();
  auto foreign = h_.customer(theirs.id);
  auto loose = h_.customer();
  const std::string auth = bearer_of(mine.user_id);
  // A customer of another reseller, one without a reseller and an id with no row must be answered
  // alike, so a reseller cannot learn which foreign ids exist.
  for (uint64_t id : {foreign.id, loose.id, uint64_t(999)}) {
    const std::string p = "/reseller/customers/" + std::to_string(id);
    // The PUT and set-password bodies are filled in as for a real request, so that the ownership
    // check is what answers.
    struct Case {
      std::string method, path, body;
    } cases[] = {
        {"PUT", p, R"({"first_name":"X","last_name":"Y","email":"x@example.com"})"},
        {"DELETE", p, ""},
        {"POST", p + "/suspend", ""},
        {"POST", p + "/unsuspend", ""},
        {"POST", p + "/set-password", R"({"password":"a long enough passphrase 1"})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path);
      EXPECT_EQ(head(as(auth, c.method, c.path, c.body)), "404 not_found | Kunde nicht gefunden");
    }
  }
  // The DELETE above was sent for this id too; the 404 must mean that nothing was removed.
  EXPECT_TRUE(db::find<models::Customer>(pool(), foreign.id));
  auto list = json_of(as(auth, "GET", "/reseller/customers"))["data"].as_object();
  EXPECT_EQ(list["total"].as_int64(), 0);
  // A customer never reaches the reseller routes.
  EXPECT_EQ(as(bearer_of(loose.user_id), "GET", "/reseller/me").status, 403);
}

TEST_F(ResellersTest, CreateQuotaPackagesAndPasswords) {
  auto me = h_.reseller();
  // Room for exactly one customer, so the first successful create uses up the quota.
  ASSERT_TRUE(db::update_id<models::Reseller>(pool(), me.id, {{&models::Reseller::max_customers, 1}}));
  const std::string auth = bearer_of(me.user_id);
  auto own_pkg = h_.package({.owner_type = "reseller", .owner_id = me.id});
  // Also of owner type reseller, but not given this reseller's id, so it counts as someone else's
  // package.
  auto other_pkg = h_.package({.owner_type = "reseller"});
  // The two package refusals must not use up the quota: the third request still gets the single
  // place, and the fourth is refused with 1/1.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"first_name":"A","last_name":"B","email":"a@example.com","package_id":999})",
       "400 package_not_found | Paket nicht gefunden"},
      {R"({"first_name":"A","last_name":"B","email":"a@example.com","package_id":)" + std::to_string(other_pkg.id) + "}",
       "403 package_not_owned | Sie können nur Admin- oder eigene Pakete zuweisen"},
      {R"({"first_name":"A","last_name":"B","email":"a@example.com","package_id":)" + std::to_string(own_pkg.id) + "}",
       "201 null | Kunde erfolgreich angelegt"},
      {R"({"first_name":"C","last_name":"D","email":"c@example.com"})",
       "403 quota_exceeded | Kunden-Kontingent ausgeschöpft (1/1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(head(as(auth, "POST", "/reseller/customers", c.body)), c.want);
  }
  auto cust = db::first(pool(), db::Query<models::Customer>().where_eq(&models::Customer::reseller_id, me.id));
  ASSERT_TRUE(cust);
  auto user = db::find<models::User>(pool(), cust->user_id);
  // The link to the reseller is kept on the user row as well as on the customer.
  EXPECT_EQ(user->reseller_id, me.id);
  // The baseline for the count below, taken before any password or email change.
  const uint64_t v0 = user->password_version;
  const std::string p = "/reseller/customers/" + std::to_string(cust->id);
  // Too short a password is refused and must not raise the version either, or the sum below would
  // be three.
  EXPECT_EQ(as(auth, "POST", p + "/set-password", R"({"password":"x"})").status, 400);
  EXPECT_EQ(head(as(auth, "POST", p + "/set-password", R"({"password":"a long enough passphrase 1"})")),
            "200 null | Passwort gesetzt");
  // Differs from the stored address only in the case of one letter, and leaves out package_id.
  auto r = as(auth, "PUT", p, R"({"first_name":"A","last_name":"B","email":"A@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  user = db::find<models::User>(pool(), cust->user_id);
  EXPECT_EQ(user->email, "A@example.com");
  // One step comes from set-password, the other from the PUT, so a change of letter case alone
  // counts as a new address.
  EXPECT_EQ(user->password_version, v0 + 2);  // both end the sessions made before
  // The customer was created with own_pkg; an update that does not send package_id clears it.
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust->id)->package_id.has_value());
  EXPECT_EQ(head(as(auth, "POST", p + "/suspend")), "200 null | OK");
  EXPECT_FALSE(db::find<models::User>(pool(), cust->user_id)->active);
}

TEST_F(ResellersTest, DeleteTearsDownOnTheServersFirst) {
  server({.name = "web1", .hostname = "web1.example", .agent_url = agent_.url(), .agent_token = "tok",
          .roles = "standalone", .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
  auto me = h_.reseller();
  const std::string auth = bearer_of(me.user_id);
  auto cust = h_.customer(me.id);
  auto sub = h_.subscription(cust, h_.package());
  models::Site site{.subscription_id = sub.id, .customer_id = cust.id, .server_id = 1,
                    .linux_username = "rkunde", .domain = "rkunde.example", .document_root = "/d"};
  ASSERT_TRUE(db::insert(pool(), site));
  const std::string p = "/reseller/customers/" + std::to_string(cust.id);

  // The agent is addressed by the site's linux_username, not its domain. This answer makes the
  // removal on the server fail.
  agent_.on("DELETE", "/api/v1/sites/rkunde", {.status = 500, .body = R"({"error":"busy"})"});
  auto r = as(auth, "DELETE", p);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "teardown_incomplete");
  // Only the start is compared: it names the step that failed and the site, and what follows is
  // left open.
  EXPECT_TRUE(text(json_of(r)["message"]).starts_with("Kunde nicht vollständig entfernt: sites: rkunde")) << r.body;
  // Customer and site rows must survive a failed teardown, because the retry needs them to know
  // what is still to be removed.
  EXPECT_TRUE(db::find<models::Customer>(pool(), cust.id));
  EXPECT_TRUE(db::find<models::Site>(pool(), site.id));

  // Replaces the 500 with a default answer, so the same request now runs through and both rows go.
  agent_.on("DELETE", "/api/v1/sites/rkunde", {});
  EXPECT_EQ(head(as(auth, "DELETE", p)), "200 null | Kunde gelöscht");
  EXPECT_FALSE(db::find<models::Customer>(pool(), cust.id));
  EXPECT_FALSE(db::find<models::Site>(pool(), site.id));
}

}  // namespace
}  // namespace zorvik::testing
