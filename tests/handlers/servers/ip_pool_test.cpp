// The IP address pool through the assembled routes: rows and their names,
// changes and their subscription links, removal guards, detection from the
// agents and the takeover switches.
#include <gtest/gtest.h>

#include "handlers/servers/remote_agent.h"
#include "support/fleet_fixture.h"
#include "support/statement_calls.h"

namespace zorvik::testing {
namespace {

// Drives the IP address routes with admin requests and compares each answer with the rows behind
// it. Tests set up servers, subscriptions and pool rows first, give a StandInAgent its replies
// where an agent takes part, then call the route. Raw SQL does the set-up and the checking, so
// that what a route stores is judged apart from what it answers. Literal ids such as server 1 and
// 2 rely on the order of the server() calls, so that order must stay as it is.
class IPPoolTest : public FleetTest {
 protected:
  // Inserts a pool row directly, past the create route and its checks, so that states such as
  // pending and inactive can be had at once. The flags come in as pending, active but are bound as
  // active, pending, in step with the column list. A failed insert is recorded without ending the
  // test and gives id 0.
  uint64_t ip(std::string_view address, uint64_t server_id = 1, std::string_view type = "shared",
              bool pending = false, bool active = true) {
    auto rows = pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, comment, active, "
        "pending_ip_migration, created_at, updated_at) VALUES ($1, $2, $3, 'c', $4, $5, now(), "
        "now()) RETURNING id",
        {server_id, std::string(address), std::string(type), active, pending});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
};

// One address has a subscription and domains, two have neither, so both shapes of a row are seen
// in one answer. The filters then run against the same three rows.
TEST_F(IPPoolTest, ListNamesServersSubscriptionsAndDomains) {
  server({.name = "alpha", .hostname = "a", .agent_url = "", .agent_token = "", .active = true});
  server({.name = "beta", .hostname = "b", .agent_url = "", .agent_token = "", .active = true});
  const uint64_t a = ip("198.51.100.1", 1, "shared");
  ip("198.51.100.2", 2, "dedicated");
  ip("198.51.100.3", 2, "dedicated");
  const uint64_t sub = subscription(1);
  ASSERT_TRUE(pool().exec("UPDATE ip_addresses SET subscription_id = $1 WHERE id = $2", {sub, a}));
  // Inserted against the alphabet, so that the sorted list expected below cannot come from
  // insertion order.
  for (const char* name : {"b.example", "a.example"}) {
    auto st = pool().exec(
        "INSERT INTO domains (customer_id, subscription_id, name, ip_address_id, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        {customer_id_, sub, std::string(name), a});
    ASSERT_TRUE(st) << st.error().message();
  }

  // Subscriptions and domains that hold no listed address are not read.
  for (int i = 0; i < 20; ++i) subscription(2);
  // The counter is read before and after the request, so the difference belongs to the listing
  // alone. By now there are 21 subscriptions, one on server 1 and twenty on server 2.
  auto before = StatementRows(pool(), "FROM subscriptions");
  ASSERT_TRUE(before) << "pg_stat_statements: restart the test cluster with scripts/pg-cluster.sh";
  auto r = admin("GET", "/ip-addresses");
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the subscription that address a points to is read. Loading the whole table would give 21
  // here.
  EXPECT_EQ(*StatementRows(pool(), "FROM subscriptions") - *before, 1);
  const auto body = parse(r);
  const auto& rows = body.at("data").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("server_name"), "alpha");
  EXPECT_EQ(rows[0].at("subscription_name"), "x.example");
  EXPECT_EQ(text(rows[0].at("domains")), R"(["a.example","b.example"])");
  EXPECT_EQ(rows[0].at("domain_count"), 2);
  // A row without domains carries null and not an empty array, while a row without a subscription
  // lacks the key altogether. A client has to handle the two differently.
  EXPECT_TRUE(rows[1].at("domains").is_null());
  EXPECT_FALSE(rows[1].as_object().contains("subscription_id"));
  EXPECT_EQ(rows[1].at("server_name"), "beta");

  struct Filter {
    const char* query;
    size_t rows;
  };
  // Server 2 holds two of the three rows, both dedicated. The type is matched with its case, so
  // Dedicated finds nothing; two parameters must both hold, so server 2 with shared gives 0; an
  // empty server_id counts as no filter and gives all 3.
  const Filter filters[] = {{"?server_id=2", 2}, {"?type=dedicated", 2}, {"?type=Dedicated", 0},
                            {"?server_id=2&type=shared", 0}, {"?server_id=", 3}};
  for (const auto& f : filters) {
    SCOPED_TRACE(f.query);
    auto fr = admin("GET", std::string("/ip-addresses") + f.query);
    ASSERT_EQ(fr.status, 200) << fr.body;
    EXPECT_EQ(parse(fr).at("data").as_array().size(), f.rows);
  }
}

// The first request succeeds and takes the address; the table then tries bodies that must not add
// a row.
TEST_F(IPPoolTest, CreateRefusesWhatItCannotStore) {
  server({.name = "alpha", .hostname = "a", .agent_url = "", .agent_token = "", .active = true});
  auto r = admin("POST", "/ip-addresses", R"({"server_id":1,"address":"203.0.113.5"})");
  ASSERT_EQ(r.status, 201) << r.body;
  // Neither type nor active was sent, so these two are the defaults.
  EXPECT_EQ(parse(r).at("data").at("type"), "shared");
  EXPECT_EQ(parse(r).at("data").at("active"), true);
  EXPECT_EQ(parse(r).at("message"), "IP-Adresse erstellt");

  struct Case {
    const char* body;
    int status;
    const char* error;  // nullptr: the binder's own text
  };
  // The first case repeats the address stored above and fails in the database, hence 500 and not
  // 400. The others are refused as bad input: a type outside the two words, even if just the case
  // differs, a server_id of 0, a missing address, and text where a number belongs.
  const Case cases[] = {
      {R"({"server_id":1,"address":"203.0.113.5"})", 500, "db error"},
      {R"({"server_id":1,"address":"203.0.113.8","type":"private"})", 400,
       "type must be shared or dedicated"},
      {R"({"server_id":1,"address":"203.0.113.8","type":"Dedicated"})", 400,
       "type must be shared or dedicated"},
      {R"({"server_id":0,"address":"203.0.113.6"})", 400, nullptr},
      {R"({"server_id":1})", 400, nullptr},
      {R"({"server_id":"one","address":"203.0.113.7"})", 400, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto cr = admin("POST", "/ip-addresses", k.body);
    EXPECT_EQ(cr.status, k.status) << cr.body;
    if (k.error) {
      EXPECT_EQ(error_of(cr), k.error);
    }
  }
  // Still the row of the first request: the six refused bodies left nothing behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 1);
}

// Each update starts from what the one before left, so the steps cannot be reordered. Comment,
// subscription and reseller are replaced as a set, an omitted one being cleared, whereas address
// and hosting_blocked keep their value when left out.
TEST_F(IPPoolTest, UpdateReplacesAssignmentsAndFollowsTheSubscriptionLink) {
  server({.name = "alpha", .hostname = "a", .agent_url = "", .agent_token = "", .active = true});
  const uint64_t id = ip("198.51.100.1");
  const uint64_t first = subscription(1);
  const uint64_t second = subscription(1);

  auto r = admin("PUT", "/ip-addresses/" + std::to_string(id),
                 R"({"comment":"main","subscription_id":)" + std::to_string(first) +
                     R"(,"reseller_id":7,"hosting_blocked":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The link is kept on both sides: the pool row has subscription_id, and the subscription
  // receives ip_address_id.
  EXPECT_EQ(scalar("SELECT ip_address_id FROM subscriptions WHERE id = $1", {first}), int64_t(id));
  EXPECT_EQ(scalar("SELECT hosting_blocked::int FROM ip_addresses"), 1);

  // Moving to another subscription leaves the earlier link alone.
  r = admin("PUT", "/ip-addresses/" + std::to_string(id),
            R"({"subscription_id":)" + std::to_string(second) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(scalar("SELECT ip_address_id FROM subscriptions WHERE id = $1", {first}), int64_t(id));
  // Two subscriptions now name this address, although the pool row can hold just the second.
  EXPECT_EQ(scalar("SELECT ip_address_id FROM subscriptions WHERE id = $1", {second}), int64_t(id));

  // Only a comment: both assignments go, and the last link is cleared.
  r = admin("PUT", "/ip-addresses/" + std::to_string(id), R"({"comment":"only"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // hosting_blocked was last sent in the first update and still holds, unlike the two assignments.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses WHERE subscription_id IS NULL AND "
                   "reseller_id IS NULL AND comment = 'only' AND hosting_blocked"),
            1);
  // The second subscription is the one the pool row held until this update.
  EXPECT_EQ(scalar("SELECT count(*) FROM subscriptions WHERE id = $1 AND ip_address_id IS NULL",
                   {second}),
            1);
  r = admin("PUT", "/ip-addresses/" + std::to_string(id), R"({"address":""})");
  ASSERT_EQ(r.status, 200);
  // An empty address means unchanged, but the comment missing from the same body is stored as
  // empty text.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses WHERE address = '198.51.100.1' AND comment = ''"), 1);

  EXPECT_EQ(admin("PUT", "/ip-addresses/999", R"({"comment":"x"})").status, 404);
  EXPECT_EQ(admin("PUT", "/ip-addresses/" + std::to_string(id), R"({"active":"yes"})").status, 400);
}

// One address is held by a subscription and a domain, the other by a domain only, so that each
// guard can be told by its message.
TEST_F(IPPoolTest, DeleteRefusesAddressesInUse) {
  server({.name = "alpha", .hostname = "a", .agent_url = "", .agent_token = "", .active = true});
  const uint64_t used = ip("198.51.100.1");
  const uint64_t by_domain = ip("198.51.100.2");
  const uint64_t sub = subscription(1);
  // No WHERE is needed, as the test makes a single subscription.
  ASSERT_TRUE(pool().exec("UPDATE subscriptions SET ip_address_id = $1", {used}));
  for (uint64_t target : {used, by_domain}) {
    auto st = pool().exec(
        "INSERT INTO domains (customer_id, subscription_id, name, ip_address_id, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        {customer_id_, sub, "d" + std::to_string(target) + ".example", target});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Both guards would apply to this address. The answer names the subscriptions, so that check
  // comes first.
  auto r = admin("DELETE", "/ip-addresses/" + std::to_string(used));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(r).at("message"), "IP-Adresse wird noch von Subscriptions verwendet");
  r = admin("DELETE", "/ip-addresses/" + std::to_string(by_domain));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(r).at("message"), "IP-Adresse wird noch von Domains verwendet");
  const uint64_t free_ip = ip("198.51.100.3");
  EXPECT_EQ(admin("DELETE", "/ip-addresses/" + std::to_string(free_ip)).status, 200);
  // An id that does not exist answers 200 as well, so repeating a delete is no error.
  EXPECT_EQ(admin("DELETE", "/ip-addresses/4242").status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses"), 2);
}

// Two agents answer, one fails and one server is switched off. A failing agent must not spoil the
// run for the others.
TEST_F(IPPoolTest, DetectTakesInWhatTheAgentsReport) {
  StandInAgent one(agent_at_2("t1"));
  one.on("GET", "/api/v1/server/ips",
         {.body = R"({"data":[{"address":"203.0.113.10","version":"4","interface":"eth0"},)"
                  R"({"address":"2001:db8::10","version":"6","interface":"eth0"}]})"});
  StandInAgent two(agent_at_2("t2"));
  two.on("GET", "/api/v1/server/ips",
         {.body = R"({"data":[{"address":"203.0.113.10","version":"4","interface":"ens3"}]})"});
  StandInAgent broken(agent_at_2("t3"));
  broken.otherwise({.status = 500, .body = R"({"error":"boom"})"});
  server({.name = "one", .hostname = "1", .agent_url = one.url(), .agent_token = "t1",
          .agent_tls_fingerprint = one.fingerprint(), .active = true});
  server({.name = "two", .hostname = "2", .agent_url = two.url(), .agent_token = "t2",
          .agent_tls_fingerprint = two.fingerprint(), .active = true});
  server({.name = "broken", .hostname = "3", .agent_url = broken.url(), .agent_token = "t3",
          .agent_tls_fingerprint = broken.fingerprint(), .active = true});
  // Inactive, so it does not count among the 3 servers of the message.
  server({.name = "off", .hostname = "4", .agent_url = "", .agent_token = "", .active = false});

  auto r = admin("POST", "/ip-addresses/detect");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(parse(r).at("data")), R"({"detected":3,"created":2})");
  // The server count is that of the active servers, including the one that failed, not the 2 that
  // answered.
  EXPECT_EQ(parse(r).at("message"), "3 IP-Adressen auf 3 Servern erkannt, 2 neu hinzugefügt");
  // The address reported twice belongs to server 1. The comment is put together from server name,
  // IP version and interface.
  EXPECT_EQ(scalar("SELECT count(*) FROM ip_addresses WHERE address = '203.0.113.10' AND "
                   "server_id = 1 AND comment = 'Auto-erkannt (one, 4, eth0)' AND active"),
            1);
  // Again: all known, nothing new.
  r = admin("POST", "/ip-addresses/detect");
  EXPECT_EQ(text(parse(r).at("data")), R"({"detected":3,"created":0})");

  // With no active server left the run is an error and not a result with zero addresses.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  r = admin("POST", "/ip-addresses/detect");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(error_of(r), "no servers configured");
}

// Goes from refusals in the panel, through errors from the agent, to a successful switch on and
// off. The row's active flag may change only after the agent has agreed, and the later checks
// build on the state left by the earlier ones.
TEST_F(IPPoolTest, TakeoverSwitches) {
  StandInAgent agent(agent_at_2("t"));
  agent.strict();
  server({.name = "new", .hostname = "n", .agent_url = agent.url(), .agent_token = "t",
          .agent_tls_fingerprint = agent.fingerprint(), .active = true});
  const uint64_t plain = ip("198.51.100.1");
  // Pending and inactive is the starting state of an address that waits to be taken over; the
  // plain one lacks the mark and is refused.
  const uint64_t takeover = ip("198.51.100.2", 1, "shared", /*pending=*/true, /*active=*/false);
  const std::string t = "/ip-addresses/" + std::to_string(takeover);

  for (const char* op : {"preflight", "activate", "deactivate"}) {
    SCOPED_TRACE(op);
    auto r = admin("POST", "/ip-addresses/" + std::to_string(plain) + "/" + op);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "not_a_migration_ip");
    EXPECT_EQ(admin("POST", std::string("/ip-addresses/777/") + op).status, 404);
  }
  // A wrong or unknown address is refused by the panel alone, so no request has gone out so far.
  EXPECT_TRUE(agent.calls().empty());
  agent.strict(false);

  agent.on("POST", "/api/v1/system/ip/preflight", {.body = R"({"data":{"reachable":true}})"});
  auto r = admin("POST", t + "/preflight");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("data").at("reachable"), true);

  struct Refusal {
    const char* path;
    const char* agent_error;
    const char* message;
  };
  // Known agent errors get an explanation of their own. Unknown ones, here "disk on fire" and
  // "nope", fall back to a general sentence for the operation. The agent's 422 becomes a 502 in
  // each case.
  const Refusal refusals[] = {
      {"activate", "still_reachable",
       "Der alte Host scheint noch online (die IP antwortet). Aktivierung abgebrochen, um einen "
       "IP-Konflikt zu vermeiden."},
      {"activate", "gateway_changed",
       "Aktivierung abgebrochen — es darf nur ein Gateway geben. Änderung zurückgerollt."},
      {"activate", "disk on fire", "IP konnte nicht aktiviert werden"},
      {"deactivate", "is_primary_ip",
       "Diese IP ist die primäre Server-IP und kann nicht entfernt werden."},
      {"deactivate", "nope", "IP konnte nicht deaktiviert werden"},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.agent_error);
    // Sets the reply for the same path anew on each turn and relies on the latest one being
    // served.
    agent.on("POST", std::string("/api/v1/system/ip/") + k.path,
             {.status = 422, .body = std::string(R"({"error":")") + k.agent_error + R"("})"});
    auto rr = admin("POST", t + "/" + k.path);
    EXPECT_EQ(rr.status, 502) << rr.body;
    EXPECT_EQ(text(parse(rr).at("message")), k.message);
  }
  // The refused activations left the row as it was inserted.
  EXPECT_EQ(scalar("SELECT active::int FROM ip_addresses WHERE id = $1", {takeover}), 0);

  // Replaces the 422 left over from the loop with a plain success.
  agent.on("POST", "/api/v1/system/ip/activate", {});
  r = admin("POST", t + "/activate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message"), "IP aktiviert");
  EXPECT_EQ(scalar("SELECT active::int FROM ip_addresses WHERE id = $1", {takeover}), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'activate' AND "
                   "resource_type = 'ip_address' AND resource_name = '198.51.100.2'"),
            1);
  agent.on("POST", "/api/v1/system/ip/deactivate", {});
  r = admin("POST", t + "/deactivate");
  ASSERT_EQ(r.status, 200) << r.body;
  // Packs both flags into one number, active counting 10 and pending 1. The expected 1 means
  // inactive but still marked for takeover; 11 would mean still active, and 0 that the mark was
  // lost.
  EXPECT_EQ(scalar("SELECT (active::int * 10 + pending_ip_migration::int) FROM ip_addresses "
                   "WHERE id = $1",
                   {takeover}),
            1);

  // The agent would still answer activate with success, so the 502 shows that it is not asked once
  // its server is inactive.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  r = admin("POST", t + "/activate");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(error_of(r), "agent not reachable");
}

}  // namespace
}  // namespace zorvik::testing
