// A failed read of the web statistics and uptime routes is the route's 500:
// never the stats of another subscription than the one asked for, "not one
// of your own domains", a shorter list of host names or a monitor stored
// without its site's name.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/hosting.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Fails one database read at a time behind the web statistics and uptime routes and checks the
// message the customer gets. The fixture adds nothing to its base, so each test sets up its own
// server, customer, subscription and site. A table of cases then names the SQL to fail, the
// request and the expected error, and expect_each_fails runs it with the customer's token.
class MonitoringReadFaultTest : public ReadFaultTest {};

TEST_F(MonitoringReadFaultTest, TheReadsAWebStatsRouteDecidesByFailAsTheRoute) {
  ASSERT_TRUE(pool().exec_script("TRUNCATE web_stats_configs RESTART IDENTITY CASCADE"));
  const auto web = agent_server(agent_, "web1", "standalone");
  models::Package wanted;
  wanted.perm_access_web_stats = true;
  const auto pkg = h_.package(wanted);
  const auto cust = h_.customer();
  // The first subscription is the fallback; the second is the one asked for.
  models::Subscription subs[] = {h_.subscription(cust, pkg), h_.subscription(cust, pkg)};
  // Both subscriptions get the same server and a site of their own, stats1.example and
  // stats2.example. The fallback is therefore fully usable, and a route that ignored the failed
  // lookup could answer with the wrong subscription's data.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db::update_id<models::Subscription>(pool(), subs[i].id,
                                                    {{&models::Subscription::server_id, web.id}}));
    const std::string n = std::to_string(i + 1);
    (void)h_.site(subs[i], web.id, "stats" + n + ".example", "web_" + n + "_abcd");
  }
  watched_.push_back("web_stats_configs");
  // Asks for the second subscription, as asking for the first would give the same result as the
  // fallback.
  const std::string asked = "?subscription_id=" + std::to_string(subs[1].id);
  // The lookup matches on the customer as well as the id, and the text stops there because that is
  // enough to pick this read.
  const std::string requested = "SELECT id FROM subscriptions WHERE id = $1 AND customer_id";
  const std::string line = "failed to look up the requested subscription";
  const Case cases[] = {
      {"enable", requested, "POST", "/api/v1/web-stats/enable" + asked, "", line},
      {"disable", requested, "POST", "/api/v1/web-stats/disable" + asked, "", line},
      {"config", requested, "GET", "/api/v1/web-stats/config" + asked, "", line},
      {"domains", requested, "GET", "/api/v1/web-stats/domains" + asked, "", line},
      {"report", requested, "GET", "/api/v1/web-stats/report" + asked, "", line},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

TEST_F(MonitoringReadFaultTest, TheReadsAnUptimeRouteDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "standalone");
  models::Package wanted;
  wanted.perm_uptime_monitor = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "up.example", "web_1_abcd");
  models::UptimeMonitor m{.site_id = site.id,
                          .customer_id = cust.id,
                          .name = "up.example",
                          .target = "https://up.example",
                          .type = "http",
                          .interval_sec = 300,
                          .enabled = true,
                          .customer_managed = true};
  ASSERT_TRUE(db::insert(pool(), m));
  const std::string one = "/api/v1/uptime/monitors/" + std::to_string(m.id);
  // The create sends only the site's id, such as {"site_id":1}, so the route has to read the host
  // names itself.
  const std::string create = R"({"site_id":)" + std::to_string(site.id) + "}";
  // The update changes neither site nor target, yet the route still reads the site and the host
  // names.
  const std::string change = R"({"name":"renamed","interval_sec":600})";
  const std::string hosts = "uptime: failed to load host names";
  // Host names are gathered from sites, domains and subdomains. Each source gets its own failing
  // case, since losing any one of them would shorten the list unnoticed.
  const std::string site_hosts = "SELECT id, domain FROM sites WHERE customer_id";
  const std::string domain_hosts = "SELECT site_id, name, is_alias FROM domains";
  const std::string subdomain_hosts = "SELECT site_id, full_name FROM subdomains";
  // The quoted "sites" in the update case and the unquoted one in site_hosts are different texts,
  // so the two update cases fail different reads and expect different messages.
  const Case cases[] = {
      {"create: the site host names", site_hosts, "POST", "/api/v1/uptime/monitors", create, hosts},
      {"create: the domain host names", domain_hosts, "POST", "/api/v1/uptime/monitors", create,
       hosts},
      {"create: the subdomain host names", subdomain_hosts, "POST", "/api/v1/uptime/monitors",
       create, hosts},
      {"update: the monitor's site", R"(FROM "sites")", "PUT", one, change,
       "uptime: failed to read the monitor's site"},
      {"update: the host names", site_hosts, "PUT", one, change, hosts},
      {"host names", domain_hosts, "GET", "/api/v1/uptime/hostnames", "", hosts},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

}  // namespace
}  // namespace zorvik::testing
