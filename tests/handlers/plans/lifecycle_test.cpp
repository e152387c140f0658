// The subscription life cycle against the stand-in agent: the site policy
// of each operation, renew, change of package, delete across two servers,
// the master FTP reset, the reseller's ownership and the resource limits.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "db/record.h"
#include "models/hosting.h"
#include "models/servers.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"

namespace zorvik::testing {
namespace {

// Each test starts with one server row whose agent URL leads to agent_, so a request through the
// API ends in calls that agent_.calls() can give back. Tests take the length of that list as a
// mark before a request and compare what came after it with the calls they expect.
class LifecycleTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // CASCADE also empties the tables that refer to these four, and RESTART IDENTITY starts their
    // ids again. A failed script ends SetUp here, with web_ still without an id.
    ASSERT_TRUE(pool().exec_script("TRUNCATE ftp_accounts, databases, resource_limits, backup_schedules "
                                   "RESTART IDENTITY CASCADE"));
    web_ = server({.name = "web1", .hostname = "web1.example", .agent_url = agent_.url(), .agent_token = "tok",
                   .roles = "standalone", .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
  }
  // A subscription on web1 with an active and an inactive site.
  models::Subscription hosted(std::string policy, std::optional<uint64_t> reseller = std::nullopt) {
    auto pkg = h_.package();
    // Only the id is passed, so the policy goes to the database row and the local pkg keeps its
    // old value. Read the package again if a test needs the field.
    EXPECT_TRUE(db::update_id<models::Package>(pool(), pkg.id, {{&models::Package::suspended_site_status, policy}}));
    auto cust = h_.customer(reseller);
    auto sub = h_.subscription(cust, pkg);
    EXPECT_TRUE(db::update_id<models::Subscription>(pool(), sub.id, {{&models::Subscription::server_id, web_.id}}));
    // The user names carry the subscription id, so subscription 7 gets on7 and off7 and several
    // subscriptions in one test stay apart. The active site is inserted first, and the expected
    // call lists name it first as well.
    for (auto [user, active] : {std::pair{"on" + std::to_string(sub.id), true}, std::pair{"off" + std::to_string(sub.id), false}}) {
      models::Site s{.subscription_id = sub.id, .customer_id = cust.id, .server_id = web_.id,
                     .linux_username = user, .domain = user + ".example", .document_root = "/d"};
      s.active = active;
      // The second site must really be stored as inactive, since the unsuspend cases tell the two
      // sites apart by this column; that is why active is named in as_given.
      EXPECT_TRUE(db::insert(pool(), s, {.as_given = {&models::Site::active}}));
    }
    // The update above changed the row only, so the returned copy gets the server by hand.
    sub.server_id = web_.id;
    return sub;
  }
  // "METHOD path" of the calls since mark, without the start-up registry
  // backfill's certificate list, the online monitor's probe and the
  // exposure check's bind mode.
  std::vector<std::string> since(size_t mark) {
    // The mark is a number of calls, not an index into the filtered result: with mark 4 and 7
    // calls recorded, calls 4, 5 and 6 are looked at. A mark of 0 covers the whole life of the
    // agent, and a mark equal to the length gives an empty list.
    std::vector<std::string> out;
    auto calls = agent_.calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].path != "/api/v1/ssl/list" && calls[i].path != "/api/v1/system/version" &&
          calls[i].path != "/api/v1/agent/bind-mode")
        out.push_back(calls[i].method + " " + calls[i].path);
    return out;
  }
  StandInAgent agent_;
  // pool() runs while the fixture is being constructed, before SetUp, so the base class must have
  // its pool ready by the end of its own constructor.
  Hosting h_{pool()};
  models::Server web_;
};

// Each case gets a fresh subscription from hosted(), so the unsuspend cases start from one that
// was never suspended and the calls follow from the policy and the stored sites alone. The whole
// list is compared, so an extra call or another order fails too.
TEST_F(LifecycleTest, EachPolicyAndOperationSendsItsSiteCalls) {
  struct Case {
    std::string policy, op;
    // An empty list is a real expectation: the agent must hear nothing about the sites.
    std::vector<std::string> want;  // with {on} and {off} for the two users
  } cases[] = {
      {"disabled", "suspend", {"POST /api/v1/sites/{on}/disable", "POST /api/v1/sites/{off}/disable"}},
      {"", "suspend", {"POST /api/v1/sites/{on}/disable", "POST /api/v1/sites/{off}/disable"}},
      {"suspended_page", "suspend", {"POST /api/v1/sites/{on}/suspend", "POST /api/v1/sites/{off}/suspend"}},
      {"active", "suspend", {}},
      // Lifting a "disabled" suspension enables the sites the subscription
      // keeps active; the one switched off on purpose stays off.
      {"disabled", "unsuspend", {"POST /api/v1/sites/{on}/enable"}},
      {"suspended_page", "unsuspend", {"POST /api/v1/sites/{on}/restore", "POST /api/v1/sites/{off}/restore"}},
      {"active", "unsuspend", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy + " " + c.op);
    auto sub = hosted(c.policy);
    // Taken after hosted() and right before the request, so calls from the set-up or from earlier
    // cases do not count.
    const size_t mark = agent_.calls().size();
    auto r = admin("POST", "/subscriptions/" + std::to_string(sub.id) + "/" + c.op);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> want;
    for (std::string w : c.want) {
      // Both placeholders are tried on each entry and the missing one is skipped. For subscription
      // 3, "POST /api/v1/sites/{on}/disable" becomes "POST /api/v1/sites/on3/disable".
      for (auto [k, v] : {std::pair{std::string("{on}"), "on" + std::to_string(sub.id)},
                          std::pair{std::string("{off}"), "off" + std::to_string(sub.id)}})
        if (auto at = w.find(k); at != std::string::npos) w.replace(at, k.size(), v);
      want.push_back(w);
    }
    EXPECT_EQ(since(mark), want);
    // The status is checked for the policy "active" too: there the sites keep running without any
    // call, yet the subscription itself still becomes suspended.
    EXPECT_EQ(db::find<models::Subscription>(pool(), sub.id)->status, c.op == "suspend" ? "suspended" : "active");
  }
  // head() puts an answer into one string, the status, the error and, after the bar, the message.
  // Nothing after the bar means an empty message.
  EXPECT_EQ(head(admin("POST", "/subscriptions/999/suspend")), "404 not found | ");
}

// A failed read of the subscription is no missing one: 500, the
// database's own text on the log line only; with the table back an
// unknown id is 404 again.
TEST_F(LifecycleTest, AFailedReadIsNoMissingSubscription) {
  // The four operations share one subscription, which works because none of the requests may
  // change it while its table is away.
  auto sub = hosted("disabled");
  struct Case {
    const char* method;
    const char* op;
    const char* missing;
  } cases[] = {
      {"POST", "/suspend", "404 not found | "},
      {"POST", "/unsuspend", "404 not found | "},
      {"POST", "/renew", "404 not found | Subscription nicht gefunden"},
      {"DELETE", "", "404 not found | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.op);
    ::zorvik::testing::LogCapture logs;
    // Renaming the table makes the read fail but keeps the rows. It is renamed back straight after
    // the request, before any check, because the request for the unknown id and the next case need
    // the table in place.
    ASSERT_TRUE(pool().exec_script("ALTER TABLE subscriptions RENAME TO subscriptions_away"));
    // The days matter to renew, which answers 400 when it has no period; the other operations are
    // simply sent the same body.
    auto r = admin(c.method, "/subscriptions/" + std::to_string(sub.id) + c.op, R"({"days":5})");
    ASSERT_TRUE(pool().exec_script("ALTER TABLE subscriptions_away RENAME TO subscriptions"));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), "database error") << r.body;
    EXPECT_EQ(text(json_of(r)["message"]), "");
    const auto lines = logs.with_msg("failed to load subscription or package");
    ASSERT_EQ(lines.size(), 1u);
    // The database's error names the relation it could not find, so the table name in the log line
    // shows that the cause was kept there, while the answer above has only the general text.
    EXPECT_NE(text(lines[0].at("error")).find("subscriptions"), std::string::npos);
    EXPECT_EQ(head(admin(c.method, std::string("/subscriptions/999") + c.op, R"({"days":5})")),
              c.missing);
  }
  // Neither the delete nor the renew nor the suspend above left a trace: the row is still there
  // with its first status.
  EXPECT_EQ(db::find<models::Subscription>(pool(), sub.id)->status, "active");
}

// A stored name that is no plain name never reaches the agent; the other
// sites are still suspended.
TEST_F(LifecycleTest, SuspendSendsOnlyPlainSiteNames) {
  auto sub = hosted("suspended_page");
  const std::string on = "on" + std::to_string(sub.id), off = "off" + std::to_string(sub.id);
  // The two refusals are split over two fields. This site keeps a plain user name and gets a bad
  // domain, while the one inserted next has a good domain and a bad user name, so either field
  // alone must be enough to hold a site back.
  ASSERT_TRUE(pool().exec("UPDATE sites SET domain = 'evil.example;include /etc' WHERE linux_username = $1", {off}));
  models::Site odd{.subscription_id = sub.id, .customer_id = sub.customer_id, .server_id = web_.id,
                   .linux_username = "../odd" + std::to_string(sub.id), .domain = "odd.example", .document_root = "/d"};
  ASSERT_TRUE(db::insert(pool(), odd));
  const size_t mark = agent_.calls().size();
  ASSERT_EQ(admin("POST", "/subscriptions/" + std::to_string(sub.id) + "/suspend").status, 200);
  EXPECT_EQ(since(mark), std::vector<std::string>{"POST /api/v1/sites/" + on + "/suspend"});
  // One line for each refused site: off for its domain, the odd one for its user name.
  EXPECT_EQ(logs_.with_msg("suspend: site name refused").size(), 2u);
}

TEST_F(LifecycleTest, RenewAndChangePackage) {
  auto sub = hosted("disabled");
  // Set by hand, because renew treats an expired subscription differently from an active one: it
  // must also bring the status back.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'expired' WHERE id = $1", {sub.id}));
  const std::string p = "/subscriptions/" + std::to_string(sub.id);
  auto r = admin("POST", p + "/renew", R"({"days":30})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Subscription um 30 Tage verlängert");
  EXPECT_EQ(text(json_of(r)["data"].at("status")), "active");
  auto stored = db::find<models::Subscription>(pool(), sub.id);
  EXPECT_EQ(stored->status, "active");
  // The difference is in microseconds: dividing by 3.6e9 gives hours and by 24 gives days. The
  // tolerance of 0.01 days is about 14 minutes, far more than the request takes.
  EXPECT_NEAR(double((*stored->expires_at - Time::now()).count()) / 3.6e9 / 24, 30, 0.01);
  // hosted() stored one inactive site, so zero means that renewing an expired subscription
  // switched on both, unlike lifting a suspension, where the inactive one gets no enable call. A
  // failed count becomes -1 and cannot pass for zero.
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>().where_eq(&models::Site::active, false)).value_or(-1), 0);
  // An active subscription only moves its end date.
  r = admin("POST", p + "/renew", R"({"days":5})");
  // The answer carries a status only when renew changed it, so it is null here and was "active" in
  // the first call.
  EXPECT_TRUE(json_of(r)["data"].at("status").is_null());
  // Without days in the body the period has to come from the package, and this package gives none.
  EXPECT_EQ(head(admin("POST", p + "/renew")), "400 no_validity_period | Kein Gültigkeitszeitraum definiert");
  EXPECT_EQ(head(admin("POST", "/subscriptions/999/renew", R"({"days":5})")), "404 not found | Subscription nicht gefunden");

  auto other = h_.package();
  EXPECT_EQ(head(admin("PUT", p, R"({"package_id":)" + std::to_string(other.id) + "}")), "200 null | Package changed");
  EXPECT_EQ(db::find<models::Subscription>(pool(), sub.id)->package_id, other.id);
  EXPECT_EQ(head(admin("PUT", p, R"({"package_id":999})")), "400 package not found | ");
  EXPECT_EQ(head(admin("PUT", "/subscriptions/999", R"({"package_id":)" + std::to_string(other.id) + "}")),
            "200 null | Package changed");
}

TEST_F(LifecycleTest, DeleteAddressesEachDatabaseOnItsOwnServer) {
  StandInAgent db_agent;
  // A second server with its own agent makes the target of each call visible: what reaches
  // db_agent was addressed by the database's server_id, not by the subscription's server, which is
  // web1.
  auto db_server = server({.name = "db1", .hostname = "db1.example", .agent_url = db_agent.url(), .agent_token = "tok",
                           .roles = "web", .agent_tls_fingerprint = db_agent.fingerprint(), .active = true});
  auto sub = hosted("disabled");
  // The two rows cover both ways to find the server: "far" names db1 itself, while "near" has NULL
  // and so falls to web1, the server of the subscription. The engines differ because their delete
  // calls have different paths.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, engine, created_at, updated_at) "
      "VALUES ($1, $2, $3, 'far', 'u1', 'mysql', now(), now()), ($1, $2, NULL, 'near', 'u2', 'postgres', now(), now())",
      {sub.id, sub.customer_id, db_server.id}));
  models::FTPAccount ftp{.subscription_id = sub.id, .customer_id = sub.customer_id, .username = "ftp1",
                         .home_dir = "/var/www/customers/on" + std::to_string(sub.id), .active = true};
  ASSERT_TRUE(db::insert(pool(), ftp));
  auto r = admin("DELETE", "/subscriptions/" + std::to_string(sub.id));
  EXPECT_EQ(head(r), "200 null | Subscription deleted");
  // These two lists are named the other way round from the databases: far holds the calls at web1,
  // near those at db1.
  auto far = since(0), near = std::vector<std::string>{};
  for (const auto& c : db_agent.calls()) near.push_back(c.method + " " + c.path);
  // The full list is compared, so db1 gets the delete of its database and nothing about sites or
  // FTP.
  EXPECT_EQ(near, std::vector<std::string>{"DELETE /api/v1/databases/far"});
  auto has = [&](std::string_view w) { return std::find(far.begin(), far.end(), w) != far.end(); };
  // The postgres database "near" is deleted through the fixed path /databases/pg, while a mysql
  // one has its name in the path.
  EXPECT_TRUE(has("DELETE /api/v1/databases/pg"));
  EXPECT_FALSE(has("DELETE /api/v1/databases/far"));
  EXPECT_TRUE(has("DELETE /api/v1/ftp/accounts/ftp1"));
  EXPECT_TRUE(has("DELETE /api/v1/subscriptions/" + std::to_string(sub.id) + "/master-ftp"));
  EXPECT_TRUE(has("DELETE /api/v1/sites/on" + std::to_string(sub.id)));
  EXPECT_FALSE(db::find<models::Subscription>(pool(), sub.id));
  // The whole table is counted, which works because this test has no sites other than those of the
  // deleted subscription.
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>()).value_or(-1), 0);
  EXPECT_EQ(db::count(pool(), db::Query<models::Database>()).value_or(-1), 0);
}

TEST_F(LifecycleTest, MasterFTPResetAndTheResellersReach) {
  auto mine = h_.reseller();
  auto theirs = h_.reseller();
  auto own = hosted("disabled", mine.id);
  auto foreign = hosted("disabled", theirs.id);
  // Tokens are made for the user behind a reseller or customer, so user_id is needed here, not the
  // id of the reseller row.
  const std::string rauth = bearer_of(mine.user_id);
  auto as = [&](std::string m, std::string p, std::string body = {}) {
    return call(std::move(m), "/api/v1" + p, std::move(body), {{"Authorization", rauth}});
  };
  for (std::string op : {"suspend", "unsuspend", "renew", "resource-limits"}) {
    SCOPED_TRACE(op);
    const std::string path = "/reseller/subscriptions/" + std::to_string(foreign.id) + "/" + op;
    // Limits are changed with PUT and the rest with POST. The bodies are valid for their
    // operation, so ownership is the only reason left for a refusal.
    auto r = op == "resource-limits" ? as("PUT", path, "{}") : as("POST", path, R"({"days":1})");
    EXPECT_EQ(head(r), "403 not your customer | Zugriff verweigert");
  }
  EXPECT_EQ(head(as("DELETE", "/reseller/subscriptions/" + std::to_string(foreign.id))),
            "403 not your customer | Zugriff verweigert");
  // For a reseller an unknown id is 404, while another reseller's subscription is 403; the two
  // answers must stay apart.
  EXPECT_EQ(head(as("DELETE", "/reseller/subscriptions/999")), "404 not found | Subscription nicht gefunden");
  EXPECT_EQ(as("POST", "/reseller/subscriptions/" + std::to_string(own.id) + "/suspend").status, 200);
  // The refused DELETE above must not have removed the row.
  EXPECT_TRUE(db::find<models::Subscription>(pool(), foreign.id));

  auto r = admin("POST", "/subscriptions/" + std::to_string(own.id) + "/master-ftp/reset-password");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].at("username")), "sub" + std::to_string(own.id));
  EXPECT_EQ(text(json_of(r)["data"].at("password")).size(), 32u);
  // The customer reaches only its own.
  auto cust = db::find<models::Customer>(pool(), own.customer_id);
  const std::string cauth = bearer_of(cust->user_id);
  auto cr = call("POST", "/api/v1/subscriptions/" + std::to_string(foreign.id) + "/master-ftp/reset-password", "",
                 {{"Authorization", cauth}});
  // A customer gets 404 for someone else's subscription, where the reseller routes above answer
  // 403.
  EXPECT_EQ(head(cr), "404 not found | Subscription nicht gefunden");
  // Set only now, because the administrator's reset above needed the agent to accept the same
  // call. From here on the agent's 500 has to reach the caller as 502 with the handler's own
  // message, not the agent's "nope".
  agent_.on("POST", "/api/v1/subscriptions/" + std::to_string(own.id) + "/master-ftp",
            {.status = 500, .body = R"({"error":"nope"})"});
  cr = call("POST", "/api/v1/subscriptions/" + std::to_string(own.id) + "/master-ftp/reset-password", "",
            {{"Authorization", cauth}});
  EXPECT_EQ(cr.status, 502) << cr.body;
  EXPECT_EQ(text(json_of(cr)["message"]), "Master-FTP-Passwort konnte nicht zurückgesetzt werden");
}

TEST_F(LifecycleTest, ResourceLimits) {
  auto sub = hosted("disabled");
  const std::string p = "/subscriptions/" + std::to_string(sub.id) + "/resource-limits";
  auto g = json_of(admin("GET", p))["data"].as_object();
  EXPECT_EQ(g["tasks_max"].as_int64(), 512);
  // Nothing is stored yet, so the answer is made of defaults; the id 0 tells them from a saved
  // row, and an unknown subscription gets the same default below.
  EXPECT_EQ(g["id"].as_int64(), 0);
  EXPECT_EQ(json_of(admin("GET", "/subscriptions/999/resource-limits"))["data"].at("tasks_max").as_int64(), 512);

  // The administrator's route and the reseller's for a subscription of its
  // own customer: the slice of each site with a Linux user gets the values
  // as stored, so no tasks_max means 512 there too, never "no limit".
  auto reseller = h_.reseller();
  auto theirs = hosted("disabled", reseller.id);
  const std::string rauth = bearer_of(reseller.user_id);
  // Both routes run through the same cases. The lambdas hold references to p, theirs and rauth,
  // which live until the end of the test.
  const struct Route {
    std::string name;
    models::Subscription sub;
    std::function<HttpResponse(const std::string&)> put;
  } routes[] = {
      {"admin", sub, [&](const std::string& b) { return admin("PUT", p, b); }},
      {"reseller", theirs,
       [&](const std::string& b) {
         return call("PUT", "/api/v1/reseller/subscriptions/" + std::to_string(theirs.id) + "/resource-limits",
                     b, {{"Authorization", rauth}});
       }},
  };
  // Each case is a PUT on the same subscription, so it meets the values of the case before. A
  // missing, zero or negative tasks_max all end as 512; 1 is the smallest value kept as given.
  const struct Case {
    std::string body;
    int64_t tasks_max;
  } cases[] = {{"{}", 512}, {R"({"tasks_max":0})", 512}, {R"({"tasks_max":-3})", 512},
               {R"({"tasks_max":200,"cpu_quota_percent":50})", 200}, {R"({"tasks_max":1})", 1}};
  const auto slices = [&](size_t mark) {
    std::vector<std::string> out;
    auto calls = agent_.calls();
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i].method == "POST" && calls[i].path == "/api/v1/slices") out.push_back(calls[i].body);
    return out;
  };
  for (const auto& route : routes) {
    for (const auto& k : cases) {
      SCOPED_TRACE(route.name + " " + k.body);
      const size_t mark = agent_.calls().size();
      auto r = route.put(k.body);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(text(json_of(r)["message"]), "Limits aktualisiert");
      EXPECT_EQ(json_of(r)["data"].at("tasks_max").as_int64(), k.tasks_max);
      auto row = db::first(pool(), db::Query<models::ResourceLimit>().where_eq(
                                       &models::ResourceLimit::subscription_id, route.sub.id));
      ASSERT_TRUE(row);
      EXPECT_EQ(row->tasks_max, k.tasks_max);
      // A PUT replaces the whole set instead of merging. The last case follows the one with a
      // quota of 50 and expects 0 again, because its body does not name the field.
      const std::string cpu = k.body.find("cpu_quota_percent") == std::string::npos ? "0" : "50";
      // Both sites get a slice, whether active or not. The bodies are compared as text, so the
      // order of the keys counts as well as their values.
      std::vector<std::string> want;
      for (std::string user : {"on", "off"})
        want.push_back(R"({"username":")" + user + std::to_string(route.sub.id) +
                       R"(","cpu_quota_percent":)" + cpu +
                       R"(,"memory_max_mb":0,"io_read_bps":0,"io_write_bps":0,"tasks_max":)" +
                       std::to_string(k.tasks_max) + "}");
      EXPECT_EQ(slices(mark), want);
    }
  }

  // A stored user name outside the pattern is never sent; the others still are.
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = 'off x' WHERE linux_username = $1",
                          {"off" + std::to_string(sub.id)}));
  size_t mark = agent_.calls().size();
  ASSERT_EQ(admin("PUT", p, R"({"tasks_max":1})").status, 200);
  // An ASSERT, because the next line reads the first element and would run past the end of an
  // empty list.
  ASSERT_EQ(slices(mark).size(), 1u);
  EXPECT_TRUE(slices(mark)[0].starts_with(R"({"username":"on)")) << slices(mark)[0];
  EXPECT_EQ(logs_.with_msg("stored Linux user name refused for the agent").size(), 1u);

  // The sites cannot be read: no slice is pushed, and that is no success.
  mark = agent_.calls().size();
  // Only this one column goes away, so the subscription can still be found and the failure falls
  // on the read of the sites. The answer is kept in failed and judged after the column is back.
  ASSERT_TRUE(pool().exec_script("ALTER TABLE sites RENAME COLUMN linux_username TO linux_username_away"));
  auto failed = admin("PUT", p, R"({"tasks_max":1})");
  ASSERT_TRUE(pool().exec_script("ALTER TABLE sites RENAME COLUMN linux_username_away TO linux_username"));
  EXPECT_EQ(head(failed), "500 db error | ");
  EXPECT_TRUE(slices(mark).empty());
  EXPECT_EQ(logs_.with_msg("failed to read the sites of resource limits").size(), 1u);

  mark = agent_.calls().size();
  EXPECT_EQ(head(admin("PUT", p, R"({"memory_max_mb":-1})")), "400 invalid memory_max_mb | ");
  EXPECT_TRUE(slices(mark).empty());
  // The refused body had no tasks_max, so storing it would have left 512. The 1 from the earlier
  // PUT shows that nothing was written.
  EXPECT_EQ(json_of(admin("GET", p))["data"].at("tasks_max").as_int64(), 1);
  EXPECT_EQ(head(admin("PUT", "/subscriptions/999/resource-limits", "{}")), "404 subscription not found | ");
}

TEST_F(LifecycleTest, TheResellersCreateAndPackageChange) {
  auto me = h_.reseller();
  // A small quota, so that the test can fill it with a few sites further down.
  ASSERT_TRUE(db::update_id<models::Reseller>(pool(), me.id, {{&models::Reseller::max_sites, 3}}));
  auto other = h_.reseller();
  auto cust = h_.customer(me.id);
  auto foreign = h_.customer(other.id);
  auto admin_pkg = h_.package({.owner_type = "admin"});
  auto own_pkg = h_.package({.owner_type = "reseller", .owner_id = me.id});
  auto their_pkg = h_.package({.owner_type = "reseller", .owner_id = other.id});
  // A reseller package without an owner id belongs to nobody, so it must be refused just like
  // another reseller's.
  auto loose_pkg = h_.package({.owner_type = "reseller"});
  auto off = server({.name = "off", .hostname = "off.example", .agent_url = "", .agent_token = "",
                     .roles = "web", .active = false});
  models::IPAddress shared{.server_id = web_.id, .address = "203.0.113.7", .type = "shared", .active = true};
  models::IPAddress dedicated{.server_id = web_.id, .address = "203.0.113.8", .type = "dedicated", .active = true};
  // Both addresses are active and on web1, so the type is all that sets the refused dedicated one
  // apart from the shared one.
  ASSERT_TRUE(db::insert(pool(), shared, {.as_given = {&models::IPAddress::active}}));
  ASSERT_TRUE(db::insert(pool(), dedicated, {.as_given = {&models::IPAddress::active}}));
  const std::string rauth = bearer_of(me.user_id);
  auto create = [&](std::string body) {
    return call("POST", "/api/v1/reseller/subscriptions", std::move(body), {{"Authorization", rauth}});
  };
  // An unfinished JSON text that stops right after "package_id":, so each case adds the id, any
  // further fields and the closing brace.
  const std::string c = R"({"customer_id":)" + std::to_string(cust.id) + R"(,"package_id":)";
  const std::string web = std::to_string(web_.id);
  // The cases run in order and the refusals come first; only the last two create a subscription.
  // The shared address is refused without a server_id and accepted together with web1, so an
  // address needs its server named beside it.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"customer_id":)" + std::to_string(foreign.id) + R"(,"package_id":)" + std::to_string(admin_pkg.id) + "}",
       "403 not your customer | Zugriff verweigert"},
      {c + "999}", "400 package_not_found | Paket nicht gefunden"},
      {c + std::to_string(their_pkg.id) + "}", "403 package_not_owned | Sie können nur Admin- oder eigene Pakete zuweisen"},
      {c + std::to_string(loose_pkg.id) + "}", "403 package_not_owned | Sie können nur Admin- oder eigene Pakete zuweisen"},
      {c + std::to_string(own_pkg.id) + R"(,"server_id":)" + std::to_string(off.id) + "}",
       "400 invalid_placement | Ungültige Server- oder Adressauswahl"},
      {c + std::to_string(own_pkg.id) + R"(,"server_id":424242})", "400 invalid_placement | Ungültige Server- oder Adressauswahl"},
      {c + std::to_string(own_pkg.id) + R"(,"server_id":)" + web + R"(,"ip_address_id":)" + std::to_string(dedicated.id) + "}",
       "400 invalid_placement | Ungültige Server- oder Adressauswahl"},
      {c + std::to_string(own_pkg.id) + R"(,"ip_address_id":)" + std::to_string(shared.id) + "}",
       "400 invalid_placement | Ungültige Server- oder Adressauswahl"},
      {c + std::to_string(own_pkg.id) + R"(,"server_id":)" + web + R"(,"ip_address_id":)" + std::to_string(shared.id) +
           R"(,"domain":"neu.example"})",
       "201 null | Subscription erstellt"},
      {c + std::to_string(admin_pkg.id) + "}", "201 null | Subscription erstellt"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    EXPECT_EQ(head(create(k.body)), k.want);
  }
  using S = models::Subscription;
  // Only one of the two created subscriptions was given this domain, so the domain finds it
  // without its id from the answer.
  auto sub = db::first(pool(), db::Query<S>().where_eq(&S::main_domain, "neu.example"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->ip_address_id, shared.id);
  // Three sites among its customers reach the limit.
  h_.add("site", *sub, 2);
  // The create with neu.example made one site and two were added to it, which gives 3 of 3. The
  // next create that brings a domain, and so a fourth site, is refused.
  EXPECT_EQ(head(create(c + std::to_string(own_pkg.id) + R"(,"domain":"mehr.example"})")),
            "403 quota_exceeded | Website-Kontingent ausgeschöpft (3/3)");

  const std::string p = "/api/v1/reseller/subscriptions/" + std::to_string(sub->id);
  auto change = [&](uint64_t pkg) {
    return call("PUT", p, R"({"package_id":)" + std::to_string(pkg) + "}", {{"Authorization", rauth}});
  };
  const auto audited = [&] {
    auto n = pool().exec("SELECT count(*) FROM audit_logs WHERE action = 'change_package'");
    // A failed query gives -1, so it cannot be taken for "no entries" where 0 is expected.
    return n ? n->get<int64_t>(0, 0) : -1;
  };
  // No package named is the binder's refusal, not a package that was sought.
  const uint64_t before = db::find<S>(pool(), sub->id)->package_id;
  // A missing id and an id of 0 count as the same thing, a required field left empty, and get the
  // same body word for word.
  for (std::string body : {"{}", R"({"package_id":0})"}) {
    SCOPED_TRACE(body);
    auto r = call("PUT", p, body, {{"Authorization", rauth}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"data":null,"error":"Key: 'package_id' Error:Field validation for 'package_id' )"
                      R"(failed on the 'required' tag","message":""})");
  }
  EXPECT_EQ(audited(), 0);
  EXPECT_EQ(db::find<S>(pool(), sub->id)->package_id, before);
  EXPECT_EQ(head(change(999999)), "400 package_not_found | Paket nicht gefunden");
  EXPECT_EQ(head(change(their_pkg.id)), "403 package_not_owned | Sie können nur Admin- oder eigene Pakete zuweisen");
  // Refusals leave no audit entry, whether they come from the binder or from the package checks;
  // the successful change below writes exactly one.
  EXPECT_EQ(audited(), 0);
  EXPECT_EQ(head(change(admin_pkg.id)), "200 null | Package changed");
  EXPECT_EQ(db::find<S>(pool(), sub->id)->package_id, admin_pkg.id);
  EXPECT_EQ(audited(), 1);
}

TEST_F(LifecycleTest, ADeleteThatCannotRemoveEveryRowKeepsThemAll) {
  auto sub = hosted("disabled");
  // The trigger raises an error for each subscription row about to be deleted, so the delete fails
  // inside the database itself.
  ASSERT_TRUE(pool().exec_script(
      "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused by test'; END$$; CREATE TRIGGER refuse_sub BEFORE DELETE ON "
      "subscriptions FOR EACH ROW EXECUTE FUNCTION refuse_row()"));
  auto r = admin("DELETE", "/subscriptions/" + std::to_string(sub.id));
  // The trigger goes first because it depends on the function. Both are removed before the checks,
  // so a failing check does not leave later deletes blocked.
  ASSERT_TRUE(pool().exec_script("DROP TRIGGER refuse_sub ON subscriptions; DROP FUNCTION refuse_row()"));
  EXPECT_EQ(head(r), "500 delete_failed | Abonnement konnte nicht vollständig gelöscht werden");
  EXPECT_TRUE(db::find<models::Subscription>(pool(), sub.id));
  // Both sites from hosted() are still there: the rows that belong to a subscription go together
  // with it or not at all.
  EXPECT_EQ(db::count(pool(), db::Query<models::Site>()).value_or(-1), 2);
}

TEST_F(LifecycleTest, RenewTakesAtMostAHundredYears) {
  auto sub = hosted("disabled");
  const std::string p = "/subscriptions/" + std::to_string(sub.id) + "/renew";
  const auto before = db::find<models::Subscription>(pool(), sub.id)->expires_at;
  // Past the calendar the sum would wrap or overflow; each is refused alike.
  for (std::string days : {"36501", "12000000", "23927000", "100000000", "106800000"}) {
    SCOPED_TRACE(days);
    EXPECT_EQ(head(admin("POST", p, R"({"days":)" + days + "}")),
              "400 no_validity_period | Kein Gültigkeitszeitraum definiert");
    EXPECT_EQ(db::find<models::Subscription>(pool(), sub.id)->expires_at, before);
  }
  // A package whose period is too long gives no renewal either.
  ASSERT_TRUE(pool().exec("UPDATE packages SET validity_period_days = 150000000 WHERE id = $1",
                          {sub.package_id}));
  // No body, so the period comes from the package and meets the same limit as days given by the
  // caller.
  EXPECT_EQ(head(admin("POST", p)), "400 no_validity_period | Kein Gültigkeitszeitraum definiert");

  const Time now = Time::now();
  // The package still holds its overlong period, so success here also shows that days in the body
  // take its place.
  auto r = admin("POST", p, R"({"days":36500})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Subscription um 36500 Tage verlängert");
  auto stored = db::find<models::Subscription>(pool(), sub.id);
  ASSERT_TRUE(stored->expires_at);
  // now was read before the request, so the stored date lies a little later than this sum; a
  // minute leaves room for the request.
  const auto off = *stored->expires_at - (now + std::chrono::hours(24) * 36500);
  EXPECT_LT(std::chrono::abs(off), std::chrono::minutes(1));
}

}  // namespace
}  // namespace zorvik::testing
