// Placement ranking (directly and through the suggestion route), the
// latest metrics of a server and its history window.
#include <gtest/gtest.h>

#include "services/provisioning/placement.h"
#include "support/fleet_fixture.h"

namespace zorvik::testing {
namespace {

// Fills the server tables with candidates, load figures and sites, then checks how
// PlacementService ranks them and what the metrics routes return. The helpers build the state step
// by step: candidate adds a server, metrics gives it a measurement, sites gives it load, and names
// joins the ranked result into one string to compare. The tests that address a server by id expect
// the first candidate to be id 1.
class PlacementTest : public FleetTest {
 protected:
  uint64_t candidate(std::string name, std::string roles, int64_t max_sites = 0,
                     int64_t max_accounts = 0, bool active = true) {
    auto s = server({.name = name, .hostname = name + ".example", .agent_url = "",
                     .agent_token = "", .roles = std::move(roles), .max_accounts = max_accounts,
                     .max_sites = max_sites, .active = active});
    return s.id;
  }
  void metrics(uint64_t server_id, double cpu, double mem, double disk, double free_gb) {
    auto st = pool().exec(
        "INSERT INTO server_metrics (server_id, cpu_usage_pct, memory_usage_pct, disk_usage_pct, "
        "disk_free_gb, collected_at) VALUES ($1, $2, $3, $4, $5, now())",
        {server_id, cpu, mem, disk, free_gb});
    ASSERT_TRUE(st) << st.error().message();
  }
  // One subscription carries the sites of a server. The site name holds the server id and a
  // counter, such as s3_0, so calls for different servers never produce the same name.
  void sites(uint64_t server_id, int n) {
    const uint64_t sub = subscription(server_id);
    for (int i = 0; i < n; ++i) site(sub, server_id, "s" + std::to_string(server_id) + "_" + std::to_string(i));
  }
  // Keeps the order of the ranking, so a comparison with the joined string checks both who is
  // suggested and in which order.
  std::string names(std::string_view role) {
    auto list = services::PlacementService(pool()).SuggestServers(role);
    EXPECT_TRUE(list) << list.error().message();
    std::string out;
    for (const auto& s : *list) out += (out.empty() ? "" : ",") + s.server_name;
    return out;
  }
};

// The score is 0.3 of the CPU, 0.2 of the memory and 0.1 of the disk percentage plus 0.4 per site,
// and the lowest score comes first. A limit of 0 means no limit.
TEST_F(PlacementTest, RanksByLoadAndLeavesOutFullServers) {
  const uint64_t web = candidate("web", "web");
  candidate("dns", "dns");
  const uint64_t all = candidate("all", "standalone");
  // The two full servers each reach one limit with two sites: this one its max_sites of 2, with 50
  // accounts allowed, the next its max_accounts of 2 with no site limit.
  const uint64_t full_sites = candidate("fullsites", "web", 2, 50);
  const uint64_t full_accounts = candidate("fullacc", "web", 0, 2);
  const uint64_t unlimited = candidate("unlimited", "web", 0, 0);
  candidate("off", "web", 0, 0, false);
  const uint64_t gw = candidate("gw", "mail_gateway");
  metrics(web, 50, 40, 30, 100);        // 15 + 8 + 3 = 26
  metrics(all, 10, 10, 10, 100);        // 3 + 2 + 1 = 6, plus 0.4 per site
  sites(all, 5);                        // 8
  sites(full_sites, 2);
  sites(full_accounts, 2);
  sites(unlimited, 3);                  // 1.2
  metrics(gw, 0, 0, 0, 0);

  // The scores are 1.2, 8 and 26. The server "all" appears because standalone matches any role
  // asked for here, while the two full servers and the inactive one are left out.
  EXPECT_EQ(names("web"), "unlimited,all,web");
  EXPECT_EQ(names("dns"), "dns,all");
  // "mail" is part of "mail_gateway": substring tests.
  EXPECT_EQ(names("mail"), "gw,all");
  // An empty role filters nothing, so dns and gw join with a score of 0. Being full or inactive
  // still excludes a server.
  EXPECT_EQ(names(""), "dns,gw,unlimited,all,web");

  auto list = services::PlacementService(pool()).SuggestServers("web");
  ASSERT_TRUE(list);
  // Index 1 is "all": 2 for its five sites, then 3, 2 and 1 for the load, which makes 8.
  EXPECT_DOUBLE_EQ((*list)[1].score, 0.4 * 5 + 0.3 * 10 + 0.2 * 10 + 0.1 * 10);
  EXPECT_EQ((*list)[1].account_count, 5);
  EXPECT_EQ((*list)[2].max_accounts, 0);
}

TEST_F(PlacementTest, LowDiskAndTheFallbackServer) {
  const uint64_t small = candidate("small", "web");
  const uint64_t unmeasured = candidate("unmeasured", "web");
  metrics(small, 0, 0, 0, 10);
  metrics(unmeasured, 0, 0, 0, 0);
  // With a minimum of 20 GB the server with 10 GB free drops out. A stored value of 0 GB counts as
  // not measured rather than as a full disk, so the other one stays.
  auto list = services::PlacementService(pool(), 20).SuggestServers("web");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].server_name, "unmeasured");

  // Nothing of the role has room: the lowest active id of the role (or
  // standalone) takes it, full or not; a server without the role never does.
  candidate("dns", "dns");
  // Its limit of one site is used up by the next line, so it can be picked only through the
  // fallback.
  const uint64_t big = candidate("big", "standalone", 1);
  sites(big, 1);
  struct Case {
    double min_disk;
    std::string role;
    std::string want;  // empty: "no active servers available"
  } cases[] = {
      {20, "web", "unmeasured"},  // still a candidate
      {0, "mail_gateway", "big"},  // full, but standalone
      {0, "backup", "big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    auto picked = services::PlacementService(pool(), c.min_disk).selectByRole(c.role);
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_EQ(picked->name, c.want);
  }
  // Full "web" servers only: the lowest id among them, not the DNS server.
  ASSERT_TRUE(pool().exec("UPDATE servers SET max_sites = 1 WHERE roles = 'web'"));
  sites(small, 1);
  sites(unmeasured, 1);
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {big}));
  auto picked = services::PlacementService(pool()).selectByRole("web");
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(picked->name, "small");
  // Only the DNS server stays active, and as it lacks the web role the pick fails instead of
  // falling back to it.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE roles <> 'dns'"));
  picked = services::PlacementService(pool()).selectByRole("web");
  ASSERT_FALSE(picked) << picked->name;
  EXPECT_EQ(picked.error().message(), "no active servers available");
}

TEST_F(PlacementTest, SuggestionRouteDefaultsToWeb) {
  candidate("web", "web");
  candidate("dns", "dns");
  auto r = admin("GET", "/settings/servers/suggestions");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = parse(r);
  ASSERT_EQ(body.at("data").as_array().size(), 1u);
  EXPECT_EQ(text(body.at("data").at(0)),
            R"({"server_id":1,"server_name":"web","hostname":"web.example","roles":"web",)"
            R"("account_count":0,"max_accounts":0,"cpu_usage_pct":0,"memory_usage_pct":0,)"
            R"("disk_usage_pct":0,"disk_free_gb":0,"score":0})");
  // A missing role parameter means web, but one sent empty is passed on as no filter, so both
  // servers come back.
  r = admin("GET", "/settings/servers/suggestions?role=");
  EXPECT_EQ(parse(r).at("data").as_array().size(), 2u);
}

TEST_F(PlacementTest, MetricsAndHistoryWindow) {
  candidate("web", "web");
  auto r = admin("GET", "/settings/servers/1/metrics");
  ASSERT_EQ(r.status, 200);
  // A server without measurements is a 200 with null data and a message, not an error.
  EXPECT_TRUE(parse(r).at("data").is_null());
  EXPECT_EQ(parse(r).at("message"), "Keine Metriken vorhanden");
  metrics(1, 5, 6, 7, 8);
  r = admin("GET", "/settings/servers/1/metrics");
  EXPECT_EQ(parse(r).at("data").at("cpu_usage_pct"), 5);

  // Samples 30 minutes, 3 hours, 30 hours and 8 days old.
  for (const char* age : {"30 minutes", "3 hours", "30 hours", "8 days"}) {
    auto st = pool().exec(
        "INSERT INTO server_metrics_histories (server_id, cpu_usage_pct, collected_at) "
        "VALUES (1, 1, now() - $1::interval)",
        {std::string(age)});
    ASSERT_TRUE(st) << st.error().message();
  }
  struct Case {
    const char* query;
    size_t rows;
  };
  // Without a usable value the window is 24 hours, which holds the samples of 30 minutes and 3
  // hours. The value 169 is out of range and falls back to that default; capped at 168 it would
  // give 3 rows. At 168 hours the 30 hour sample counts too, while 8 days are 192 hours and stay
  // out.
  const Case cases[] = {{"", 2},         {"?hours=", 2},    {"?hours=0", 2},  {"?hours=169", 2},
                        {"?hours=-5", 2}, {"?hours=day", 2}, {"?hours=1", 1}, {"?hours=168", 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.query);
    auto h = admin("GET", std::string("/settings/servers/1/metrics-history") + k.query);
    ASSERT_EQ(h.status, 200) << h.body;
    EXPECT_EQ(parse(h).at("data").as_array().size(), k.rows);
  }
  auto h = admin("GET", "/settings/servers/1/metrics-history?hours=168");
  const auto body = parse(h);
  const auto& rows = body.at("data").as_array();
  // Rows come oldest first. Comparing the timestamps as text works because they share one format.
  EXPECT_LT(text(rows[0].at("collected_at")), text(rows[2].at("collected_at")));
  // An unknown server id gives an empty history rather than a 404, while an id that is not a
  // number is refused.
  EXPECT_EQ(parse(admin("GET", "/settings/servers/42/metrics-history")).at("data").as_array().size(), 0u);
  EXPECT_EQ(admin("GET", "/settings/servers/x/metrics").status, 400);
}

}  // namespace
}  // namespace zorvik::testing
