// Every user route that the assembly binds with a package gate decides by
// the subscription of the object it names (or the one the request names):
// a customer with two subscriptions, one on a package that allows
// everything and one on a package that allows nothing, gets the gate's 403
// on each route for the closed subscription's object (no agent call, no
// write) and passes the gate on the open one's, whichever of the two came
// first. The routes come from the bindings' own gate marks, so a route
// gated later without a request here fails the test.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/route_table.h"
#include "db/record.h"
#include "models/apps.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

struct GatedRoute {
  std::string method, path, flag;
};

// The objects of one subscription.
struct Objects {
  models::Subscription sub;
  models::Site site;
  uint64_t database = 0, mailbox = 0, wordpress = 0, joomla = 0, schedule = 0;
  uint64_t domain = 0, forwarder = 0, zone = 0;
  // A monitor of the other subscription's site that probes this one's: its
  // update moves it here.
  uint64_t monitor = 0;
};

struct Request {
  std::string target, body;
};

// The tables a refused request must leave as they were.
constexpr const char* kWatched[] = {"sites",          "databases",
                                    "mailboxes",      "wordpress_installations",
                                    "joomla_installations", "backup_schedules",
                                    "uptime_monitors", "subscriptions",
                                    "cron_jobs",      "protected_dirs",
                                    "audit_logs",     "domains",
                                    "forwarders",     "catch_alls",
                                    "dns_zones"};

// The parameter: the closed subscription is the customer's first.
class GatedRoutesTest : public FleetTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec(
        "TRUNCATE databases, wordpress_installations, joomla_installations, backup_schedules, "
        "uptime_monitors, domains, forwarders, catch_alls, dns_zones RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web,dns");
    auto all = h_.package();
    auto none = h_.package();
    allow(all.id, true);
    allow(none.id, false);
    // A requirement, not a permission: the first package asks for nothing.
    ASSERT_TRUE(pool().exec(
        "UPDATE packages SET perm_require_custom_backup_target = false WHERE id = $1", {all.id}));
    auto cust = h_.customer();
    auth_of_ = bearer_of(cust.user_id);
    if (GetParam()) {
      closed_ = objects(cust, none, "c1.example", "web_1_abcd");
      open_ = objects(cust, all, "c2.example", "web_2_abcd");
    } else {
      open_ = objects(cust, all, "c1.example", "web_1_abcd");
      closed_ = objects(cust, none, "c2.example", "web_2_abcd");
    }
    open_.monitor = monitor(cust, closed_.site, open_.site);
    closed_.monitor = monitor(cust, open_.site, closed_.site);
  }

  uint64_t monitor(const models::Customer& cust, const models::Site& on,
                   const models::Site& probing) {
    models::UptimeMonitor m{.site_id = on.id,
                            .customer_id = cust.id,
                            .name = "m",
                            .target = "https://" + probing.domain + "/",
                            .type = "http",
                            .enabled = true};
    EXPECT_TRUE(db::insert(pool(), m));
    return m.id;
  }

  // Every permission flag of the package set to the value, the
  // extensions' and mail among them.
  void allow(uint64_t package_id, bool on) {
    ASSERT_TRUE(pool().exec("UPDATE packages SET mail_enabled = $2 WHERE id = $1",
                            {package_id, on}));
    ASSERT_TRUE(pool().exec(
        "UPDATE packages SET extension_permissions = $2::jsonb WHERE id = $1",
        {package_id, std::string(on ? R"({"perm_malware_scan":true,"perm_git_deploy":true})"
                                    : "{}")}));
    auto cols = pool().exec(
        "SELECT column_name FROM information_schema.columns WHERE table_name = 'packages' "
        "AND column_name LIKE 'perm\\_%' AND data_type = 'boolean' ORDER BY column_name");
    ASSERT_TRUE(cols) << cols.error().message();
    ASSERT_GT(cols->size(), 0);
    db::DynamicSql sql("UPDATE packages SET ");
    for (int i = 0; i < cols->size(); ++i) {
      if (i) sql.add(", ");
      sql.ident(cols->text(i, 0)).add(on ? db::Sql(" = true") : db::Sql(" = false"));
    }
    sql.add(" WHERE id = $1");
    ASSERT_TRUE(pool().exec(sql, {package_id}));
  }

  Objects objects(const models::Customer& cust, const models::Package& pkg, std::string domain,
                  std::string user) {
    Objects o;
    o.sub = h_.subscription(cust, pkg);
    o.site = h_.site(o.sub, web_.id, domain, user);
    models::Database d{.subscription_id = o.sub.id,
                       .customer_id = cust.id,
                       .server_id = web_.id,
                       .name = "c" + std::to_string(cust.id) + "_" + user,
                       .db_user = "c" + std::to_string(cust.id) + "_" + user,
                       .engine = "mysql"};
    EXPECT_TRUE(db::insert(pool(), d));
    o.database = d.id;
    models::Mailbox m{.subscription_id = o.sub.id,
                      .customer_id = cust.id,
                      .email = "info@" + domain,
                      .domain = domain,
                      .active = true};
    EXPECT_TRUE(db::insert(pool(), m));
    o.mailbox = m.id;
    models::WordPressInstallation w{.site_id = o.site.id,
                                    .subscription_id = o.sub.id,
                                    .customer_id = cust.id,
                                    .wp_path = "/",
                                    .status = "active"};
    EXPECT_TRUE(db::insert(pool(), w));
    o.wordpress = w.id;
    models::JoomlaInstallation j{.site_id = o.site.id,
                                 .subscription_id = o.sub.id,
                                 .customer_id = cust.id,
                                 .joomla_path = "/",
                                 .status = "active"};
    EXPECT_TRUE(db::insert(pool(), j));
    o.joomla = j.id;
    models::BackupSchedule s{.subscription_id = o.sub.id,
                             .customer_id = cust.id,
                             .backup_type = "customer",
                             .name = "nightly",
                             .scope = "full",
                             .frequency = "daily",
                             .target = "local",
                             .active = false};
    EXPECT_TRUE(db::insert(pool(), s));
    o.schedule = s.id;
    models::Domain dom{.subscription_id = o.sub.id,
                       .customer_id = cust.id,
                       .site_id = o.site.id,
                       .name = domain,
                       .status = "active",
                       .mail_enabled = true};
    EXPECT_TRUE(db::insert(pool(), dom, {.as_given = {&models::Domain::mail_enabled}}));
    o.domain = dom.id;
    models::Forwarder f{.subscription_id = o.sub.id,
                        .customer_id = cust.id,
                        .source = "fw@" + domain,
                        .destination = "x@example.org"};
    EXPECT_TRUE(db::insert(pool(), f));
    o.forwarder = f.id;
    models::CatchAll ca{.subscription_id = o.sub.id,
                        .customer_id = cust.id,
                        .domain = domain,
                        .destination = "x@example.org"};
    EXPECT_TRUE(db::insert(pool(), ca));
    models::DNSZone z{.subscription_id = o.sub.id,
                      .customer_id = cust.id,
                      .zone_name = domain + ".",
                      .kind = "Native"};
    EXPECT_TRUE(db::insert(pool(), z));
    o.zone = z.id;
    return o;
  }

  static std::vector<GatedRoute> parse(const std::string& listing) {
    std::vector<GatedRoute> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      GatedRoute r;
      f >> r.method >> r.path >> r.flag;
      out.push_back(std::move(r));
    }
    return out;
  }

  // The request that names the subscription's object on the route; nullopt
  // for a route this test does not know yet.
  static std::optional<Request> request(const GatedRoute& r, const Objects& o) {
    const std::string sub = std::to_string(o.sub.id), site = std::to_string(o.site.id);
    // Creates name the object they belong to in their body.
    const std::map<std::string, std::string> creates = {
        {"POST /api/v1/wordpress", R"({"site_id":)" + site + R"(,"wp_path":"/new","auto_create_db":true})"},
        {"POST /api/v1/joomla",
         R"({"site_id":)" + site + R"(,"joomla_path":"/new","auto_create_db":true})"},
        {"POST /api/v1/backup/schedules",
         R"({"subscription_id":)" + sub + R"(,"name":"n","scope":"full","frequency":"daily"})"},
        {"POST /api/v1/databases",
         R"({"subscription_id":)" + sub + R"(,"name_suffix":"extra","engine":"mysql"})"},
        {"POST /api/v1/cron",
         R"({"site_id":)" + site + R"(,"label":"nightly","schedule":"0 3 * * *",)"
             R"("command":"php run.php"})"},
        {"POST /api/v1/protected-dirs",
         R"({"site_id":)" + site +
             R"(,"path":"/intern","realm":"Intern","users":[{"username":"eva","password":"pw"}]})"},
        {"POST /api/v1/uptime/monitors",
         R"({"site_id":)" + site + R"(,"name":"m","type":"http","target":"https://)" +
             o.site.domain + R"("})"},
        // The subscription of the domain the address is at.
        {"POST /api/v1/email/catchalls",
         R"({"domain":")" + o.site.domain + R"(","destination":"x@example.org"})"},
        {"POST /api/v1/email/forwarders",
         R"({"source":"new@)" + o.site.domain + R"(","destination":"x@example.org"})"},
        {"POST /api/v1/email/mailboxes",
         R"({"email":"new@)" + o.site.domain + R"(","password":"Gx7#kP2!wQ9zLm"})"},
        // The subscription of the domain the zone is named after.
        {"POST /api/v1/dns/zones", R"({"zone_name":"sub.)" + o.site.domain + R"("})"},
        // The subscription the body names.
        {"POST /api/v1/domains",
         R"({"name":"extra-)" + sub + R"(.example","subscription_id":)" + sub + "}"},
    };
    if (auto it = creates.find(r.method + " " + r.path); it != creates.end())
      return Request{r.path, it->second};
    // Lists name the subscription whose objects they show.
    for (const char* list : {"/api/v1/email/mailboxes", "/api/v1/email/forwarders",
                             "/api/v1/email/catchalls", "/api/v1/wordpress", "/api/v1/joomla",
                             "/api/v1/dns/zones"})
      if (r.method == "GET" && r.path == list)
        return Request{r.path + "?subscription_id=" + sub, ""};
    // The object of the path's own kind.
    const std::pair<std::string, uint64_t> kinds[] = {
        {"/api/v1/wordpress/:id", o.wordpress},      {"/api/v1/joomla/:id", o.joomla},
        {"/api/v1/databases/:id", o.database},       {"/api/v1/email/mailboxes/:id", o.mailbox},
        {"/api/v1/sites/:id", o.site.id},            {"/api/v1/backup/schedules/:id", o.schedule},
        {"/api/v1/filemanager/sites/:site_id", o.site.id},
        {"/api/v1/email/forwarders/:id", o.forwarder},
        {"/api/v1/domains/:id", o.domain},
        {"/api/v1/uptime/monitors/:id", o.monitor},
        {"/api/v1/dns/zones/:id", o.zone}};
    for (const auto& [prefix, id] : kinds) {
      if (!r.path.starts_with(prefix)) continue;
      const size_t colon = prefix.rfind(':');
      std::string target = r.path.substr(0, colon) + std::to_string(id) + r.path.substr(prefix.size());
      // Objects below it that do not exist: past the gate they answer 404.
      for (std::string_view below : {":stagingId", ":scan_id", ":fid"})
        if (auto at = target.find(below); at != std::string::npos)
          target.replace(at, below.size(), "999999");
      if (r.path.starts_with("/api/v1/filemanager/")) target += "?path=/";
      std::string body = "{}";
      // An update that leaves the schedule running is the gated one.
      if (prefix == "/api/v1/backup/schedules/:id")
        body = R"({"name":"n","scope":"full","frequency":"daily","active":true})";
      if (prefix == "/api/v1/email/forwarders/:id") body = R"({"destination":"y@example.org"})";
      // The monitor moves to this subscription's site.
      if (prefix == "/api/v1/uptime/monitors/:id")
        body = R"({"name":"moved","target":"https://)" + o.site.domain +
               R"(/","type":"http","enabled":true})";
      return Request{target, r.method == "GET" || r.method == "DELETE" ? "" : body};
    }
    return std::nullopt;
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

  HttpResponse send(const GatedRoute& r, const Request& q) {
    HeaderList headers{{"Authorization", auth_of_}};
    return call(r.method, q.target, q.body, headers);
  }

  static std::string head(const HttpResponse& r) {
    auto v = json_of(r);
    auto text = [&](const char* k) {
      const auto* f = v.if_contains(k);
      return f && f->is_string() ? std::string(f->as_string()) : std::string();
    };
    return std::to_string(r.status) + " " + text("error") + " | " + text("message");
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server web_;
  std::string auth_of_;
  Objects open_, closed_;
};

TEST_P(GatedRoutesTest, TheObjectsOwnSubscriptionDecides) {
  auto routes = parse(gated_routes_);
  // The toolkits, the sign-on tokens, PHP settings, Composer, backups,
  // monitors, the file manager, containers, malware scans and deployments
  // at least.
  ASSERT_GE(routes.size(), 100u) << gated_routes_;
  for (const auto& r : routes) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.flag);
    auto theirs = request(r, closed_);
    if (!theirs) {
      ADD_FAILURE() << "no request for the gated route";
      continue;
    }
    const std::string before = snapshot();
    const size_t agent_calls = calls(agent_).size();
    auto refused = send(r, *theirs);
    EXPECT_EQ(head(refused),
              "403 permission_denied | permission denied: " + r.flag +
                  " ist in diesem Paket nicht erlaubt")
        << refused.body;
    EXPECT_EQ(calls(agent_).size(), agent_calls);
    EXPECT_EQ(snapshot(), before);

    auto mine = request(r, open_);
    ASSERT_TRUE(mine);
    auto passed = send(r, *mine);
    // What it started in the background is done before the next snapshot.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
    const auto body = json_of(passed);
    const auto* e = body.if_contains("error");
    const std::string error = e && e->is_string() ? std::string(e->as_string()) : "";
    EXPECT_NE(error, "permission_denied") << passed.body;
    EXPECT_NE(error, "no_subscription") << passed.body;
  }
}

TEST_P(GatedRoutesTest, EveryWordPressRouteOfAnInstallationIsGated) {
  std::set<std::string> gated;
  for (const auto& r : parse(gated_routes_))
    if (r.flag == "perm_wordpress_toolkit") gated.insert(r.method + " " + r.path);
  size_t seen = 0;
  for (const auto& r : app::PublicAndUserRoutes()) {
    if (r.chain != app::Chain::kUser) continue;
    const std::string path(r.path);
    const bool create = path == "/wordpress" && r.method == "POST";
    if (!path.starts_with("/wordpress/:id") && !create) continue;
    ++seen;
    EXPECT_TRUE(gated.contains(std::string(r.method) + " /api/v1" + path))
        << r.method << " " << path;
  }
  EXPECT_GE(seen, 40u);
}

TEST_P(GatedRoutesTest, AnObjectOfASuspendedSubscriptionIsRefused) {
  // The open subscription's package allows everything, but the
  // subscription no longer runs: the gate says so on each of its objects,
  // though the closed subscription is active.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1",
                          {open_.sub.id}));
  for (const auto& r : parse(gated_routes_)) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto q = request(r, open_);
    if (!q) continue;  // the test above names it
    const size_t agent_calls = calls(agent_).size();
    EXPECT_EQ(head(send(r, *q)), "403 no_subscription | Keine aktive Subscription vorhanden");
    EXPECT_EQ(calls(agent_).size(), agent_calls);
  }
}

// The lists of a gated kind without a subscription named: the objects of
// the subscription that allows them, whichever comes first.
TEST_P(GatedRoutesTest, AListShowsTheObjectsOfEverySubscriptionThatAllowsIt) {
  for (const char* path : {"/api/v1/email/mailboxes", "/api/v1/email/forwarders",
                           "/api/v1/email/catchalls", "/api/v1/wordpress", "/api/v1/joomla",
                           "/api/v1/dns/zones"}) {
    SCOPED_TRACE(path);
    auto r = call("GET", path, "", {{"Authorization", auth_of_}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(open_.site.domain), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(closed_.site.domain), std::string::npos) << r.body;
    ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(30)));
  }
  // No subscription that allows mail: the first one's refusal.
  ASSERT_TRUE(pool().exec("UPDATE packages SET mail_enabled = false"));
  EXPECT_EQ(head(call("GET", "/api/v1/email/mailboxes", "", {{"Authorization", auth_of_}})),
            "403 permission_denied | permission denied: mail_enabled ist in diesem Paket nicht "
            "erlaubt");
}

// A monitor that stays on its site keeps its update, whatever that site's
// package says; the spam filter follows the customer's first subscription.
TEST_P(GatedRoutesTest, WhatStaysAsItWas) {
  auto r = call("PUT", "/api/v1/uptime/monitors/" + std::to_string(open_.monitor),
                R"({"name":"stays","target":"https://)" + closed_.site.domain +
                    R"(/","type":"http","enabled":true})",
                {{"Authorization", auth_of_}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto moved = db::find<models::UptimeMonitor>(pool(), open_.monitor);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->site_id, closed_.site.id);
  EXPECT_EQ(moved->name, "stays");

  const Objects& first = GetParam() ? closed_ : open_;
  const Objects& later = GetParam() ? open_ : closed_;
  auto spam = [&](const Objects& o) {
    return call("GET", "/api/v1/email/spam-settings/" + std::to_string(o.domain), "",
                {{"Authorization", auth_of_}});
  };
  if (GetParam()) {
    // Even for the domain of a subscription whose package has it.
    EXPECT_EQ(head(spam(later)), "403 spam filter management not permitted | ")
        << spam(later).body;
  } else {
    EXPECT_NE(spam(later).status, 403) << spam(later).body;
    EXPECT_NE(spam(first).status, 403) << spam(first).body;
  }
}

INSTANTIATE_TEST_SUITE_P(BothOrders, GatedRoutesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "ClosedFirst" : "OpenFirst";
                         });

}  // namespace
}  // namespace zorvik::testing
