// Records against the servers' own database lists through the assembled
// API: orphans and their sync, the guard against lists that say nothing,
// and the import of databases the panel's naming gives an owner.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "databases_fixture.h"
#include "db/record.h"
#include "handlers/databases/database_handler.h"

namespace zorvik::testing {
namespace {

using models::Database;

// The argument is pasted in unparsed, so it has to be valid JSON itself: ["c7_shop"] becomes
// {"data":["c7_shop"]}, and the bare word null becomes {"data":null}, which stands for a list that
// says nothing.
AgentReply listing(std::string_view json_names) {
  return {.body = "{\"data\":" + std::string(json_names) + "}"};
}

class DatabaseDiscoveryTest : public DatabasesTest {
 protected:
  // Stores the record first and then moves it to a server with a direct update, so the returned
  // copy gets the server id by hand to match its row. The check is EXPECT because ASSERT needs a
  // function that returns void.
  Database on(const Owner& o, std::string name, uint64_t server_id) {
    auto d = stored(o, std::move(name));
    EXPECT_TRUE(
        pool().exec("UPDATE databases SET server_id = $2 WHERE id = $1", {d.id, server_id}));
    d.server_id = server_id;
    return d;
  }
  // A site with a chosen id, of the owner's subscription.
  void site_with_id(const Owner& o, uint64_t id, uint64_t server_id) {
    // Username and domain are built from the id, 40 giving web_site40 and site40.example, so that
    // two sites made here do not share them. A failed insert ends this helper but not the calling
    // test.
    ASSERT_TRUE(pool().exec(
        "INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, domain, "
        "document_root, active, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
        "'public_html', true, now(), now())",
        {id, o.sub.id, o.customer.id, server_id, "web_site" + std::to_string(id),
         "site" + std::to_string(id) + ".example"}));
  }
  // Ascending ids give the order of insertion, which the expected lists rely on. A failed query
  // looks like an empty table here and shows up as a mismatch in the caller.
  std::vector<std::string> record_names() {
    std::vector<std::string> out;
    auto rows = db::list(pool(), db::Query<Database>().order_by(&Database::id, false));
    for (auto& d : rows.value_or(std::vector<Database>{})) out.push_back(d.name);
    return out;
  }
  size_t lists_asked(const StandInAgent& a) {
    size_t n = 0;
    for (auto& c : a.calls()) n += c.method == "GET" && c.path == "/api/v1/databases";
    return n;
  }
};

// A record is an orphan here when it has a server, its customer has a site on that server, and the
// server's list lacks its name in any letter case. Each record below except c7_gone fails at least
// one of these conditions, so c7_gone alone must be reported and removed.
TEST_F(DatabaseDiscoveryTest, OrphansAreRecordsTheAgentNoLongerListsAndSyncRemovesThem) {
  StandInAgent other_agent;
  other_agent.strict();
  auto web2 = agent_server(other_agent, "web2", "web");  // no site of anyone
  auto o = owner(7);
  auto kept = on(o, "c7_shop", web_.id);
  auto gone = on(o, "c7_gone", web_.id);
  on(o, "c7_Mixed", web_.id);      // listed in other letters
  on(o, "c7_elsewhere", web2.id);  // the customer has no site there
  stored(o, "c7_nowhere");         // no server at all
  auto siteless = owner(8, false);
  on(siteless, "c8_gone", web_.id);  // its customer has no site on the server
  // The name mysql has no record: a database that the panel does not know must not disturb the
  // comparison.
  agent_.on("GET", "/api/v1/databases", listing(R"(["c7_shop","c7_mixed","mysql"])"));

  auto r = admin("GET", "/databases/orphaned");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_array();
  ASSERT_EQ(data.size(), 1u) << r.body;
  auto entry = data[0].as_object();
  EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"id", "name", "db_user", "customer_id",
                                                      "customer_name", "created_at"}));
  EXPECT_EQ(entry["id"].as_int64(), static_cast<int64_t>(gone.id));
  EXPECT_EQ(text(entry["name"]), "c7_gone");
  EXPECT_EQ(text(entry["db_user"]), "c7_gone");
  EXPECT_EQ(entry["customer_id"].as_int64(), 7);
  EXPECT_EQ(text(entry["customer_name"]), "Erika Muster");

  r = admin("POST", "/databases/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), R"({"deleted":1,"orphans":["c7_gone"]})");
  EXPECT_EQ(record_names(), (std::vector<std::string>{"c7_shop", "c7_Mixed", "c7_elsewhere",
                                                      "c7_nowhere", "c8_gone"}));
  auto removed = logs_.with_msg("sync databases: removing orphaned panel entry");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["db"].as_string(), "c7_gone");
  EXPECT_TRUE(db::find<Database>(pool(), kept.id));

  // The first sync removed the orphan's record, so a second run against the same list has nothing
  // left to do and answers [] rather than null.
  r = admin("POST", "/databases/sync");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), R"({"deleted":0,"orphans":[]})");
  EXPECT_EQ(boost::json::serialize(json_of(admin("GET", "/databases/orphaned"))["data"]), "[]");
  // One list a run from the server that has sites; none from the other. No
  // sync touches a server.
  EXPECT_EQ(lists_asked(agent_), 4u);
  EXPECT_TRUE(other_agent.calls().empty());
  other_agent.strict(false);
  // A request to drop the database would show up here: sync deletes the panel's record and sends
  // the server nothing but the question for its list.
  for (auto& c : agent_.calls()) EXPECT_EQ(c.method + " " + c.path, "GET /api/v1/databases");
}

TEST_F(DatabaseDiscoveryTest, AListThatSaysNothingDeletesNothing) {
  auto o = owner(7);
  on(o, "c7_shop", web_.id);
  on(o, "c7_blog", web_.id);
  const AgentReply replies[] = {
      listing("[]"), listing("null"), {.status = 500, .body = R"({"error":"mysql down"})"}};
  // The same two records serve all three replies, so a deletion in one round would also spoil the
  // count in the rounds after it.
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.body);
    agent_.on("GET", "/api/v1/databases", reply);
    // The log keeps its lines across the rounds, so each round compares with its own starting
    // count. The read of the orphans and the sync each warn once, which takes the total from 0 to
    // 2, 4 and 6.
    const size_t warned = logs_.with_msg("orphaned-db check: failed to list from agent").size();
    EXPECT_EQ(boost::json::serialize(json_of(admin("GET", "/databases/orphaned"))["data"]), "[]");
    auto r = admin("POST", "/databases/sync");
    EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), R"({"deleted":0,"orphans":[]})");
    EXPECT_EQ(logs_.with_msg("orphaned-db check: failed to list from agent").size(), warned + 2);
    EXPECT_EQ(database_count(), 2);
  }
}

TEST_F(DatabaseDiscoveryTest, ADatabaseRecordedWhileTheAgentListsIsNotTakenForGone) {
  auto o = owner(7);
  on(o, "c7_shop", web_.id);
  // The server's list was taken before a create recorded c7_new.
  agent_.handle([&](const AgentCall& call) -> AgentReply {
    if (call.method == "GET" && call.path == "/api/v1/databases") {
      // Inserting from inside the agent's answer places the new record between the start of the
      // request and the arrival of a list that lacks it. A sync that compared this list with
      // records read afterwards would delete c7_new. ON CONFLICT lets the handler run again
      // without failing.
      EXPECT_TRUE(pool().exec(
          "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, engine, "
          "db_password_enc, created_at, updated_at) VALUES ($1, 7, $2, 'c7_new', 'c7_new', "
          "'mysql', '', now(), now()) ON CONFLICT DO NOTHING",
          {o.sub.id, web_.id}));
      return listing(R"(["c7_shop"])");
    }
    return {};
  });
  auto r = admin("POST", "/databases/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]), R"({"deleted":0,"orphans":[]})");
  EXPECT_EQ(record_names(), (std::vector<std::string>{"c7_shop", "c7_new"}));
}

// Of the 16 names the first server lists, c12_wp40 is imported, c7_shop and C7_SHOP match a record
// and are passed over in silence, and the other 13 come back as skipped in the order listed. A
// plain c12_shop names customer 12 but no site, so it is skipped although that customer has a
// subscription.
TEST_F(DatabaseDiscoveryTest, DiscoveryImportsNamesThatGiveAnOwnerAndASubscription) {
  StandInAgent other_agent;
  agent_server(other_agent, "web2", "web");
  StandInAgent broken_agent;
  agent_server(broken_agent, "web3", "web");
  // A server that fails is logged and left out; the run still answers 200 with what the others
  // gave.
  broken_agent.otherwise({.status = 500, .body = "down"});
  auto known = owner(7);
  stored(known, "c7_shop");
  auto o = owner(12);
  site_with_id(o, 40, web_.id);
  auto stranger = owner(13);
  site_with_id(stranger, 41, web_.id);  // c12_wp41 would take another's contract

  agent_.on("GET", "/api/v1/databases",
            listing(R"(["c12_wp40","c7_shop","C7_SHOP","c12_wp40b","c12_shop","c12_jm5",)"
                    R"("mysql","information_schema","c0_x","c99_x","cabc_x","c12","c012_wp40",)"
                    R"("c12_wp41","c12_wp","c12_a-b"])"));
  // Both names are known by the time they count: C12_WP40 differs only in letter case from the
  // import of this same run, and c7_shop has a record without any server. Neither may be imported
  // twice or listed as skipped.
  other_agent.on("GET", "/api/v1/databases", listing(R"(["C12_WP40","c7_shop"])"));

  auto r = admin("POST", "/databases/discover");
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json_of(r);
  EXPECT_EQ(text(body["message"]), "1 Datenbank(en) importiert");
  EXPECT_EQ(boost::json::serialize(body["data"]),
            R"({"imported":1,"databases":[{"name":"c12_wp40","customer_id":12,"server_id":)" +
                std::to_string(web_.id) +
                R"(}],"skipped":["c12_wp40b","c12_shop","c12_jm5","mysql","information_schema",)"
                R"("c0_x","c99_x","cabc_x","c12","c012_wp40","c12_wp41","c12_wp","c12_a-b"]})");
  auto row = db::first(pool(), db::Query<Database>().where_eq(&Database::name, "c12_wp40"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->customer_id, 12u);
  // The subscription is that of site 40, which the wp40 in the name points to.
  EXPECT_EQ(row->subscription_id, o.sub.id);
  EXPECT_EQ(row->server_id.value_or(0), web_.id);
  EXPECT_EQ(row->db_user, "c12_wp40");
  EXPECT_EQ(row->engine, "mysql");
  EXPECT_TRUE(row->db_password_enc.empty());
  EXPECT_EQ(database_count(), 2);
  EXPECT_EQ(logs_.with_msg("discover-db: imported database into panel").size(), 1u);
  EXPECT_EQ(logs_.with_msg("discover-db: failed to list from agent").size(), 1u);
  // Each server asked once; no database made, changed or dropped.
  EXPECT_EQ(lists_asked(agent_), 1u);
  EXPECT_EQ(lists_asked(other_agent), 1u);
  EXPECT_EQ(agent_.calls().size() + other_agent.calls().size(), 2u);

  // Nothing left to import and nothing refused: [] and null.
  agent_.on("GET", "/api/v1/databases", listing(R"(["c12_wp40","c7_shop"])"));
  r = admin("POST", "/databases/discover");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "0 Datenbank(en) importiert");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"imported":0,"databases":[],"skipped":null})");
  EXPECT_EQ(database_count(), 2);
}

TEST(DatabaseRules, DiscoveredNamesAndTheirOwners) {
  struct Case {
    std::string_view name;
    // No value means that the name gives no owner. A site of 0 means that the customer is known
    // but the suffix names no site, as with c12_wp040, whose leading zero keeps it from being read
    // as site 40.
    std::optional<std::pair<uint64_t, uint64_t>> want;  // customer, WordPress site
  };
  const Case cases[] = {
      {"c12_wp40", {{12, 40}}},  {"c12_shop", {{12, 0}}},
      {"c12_wp40b", {{12, 0}}},  {"c12_wp", {{12, 0}}},
      {"c12_wp040", {{12, 0}}},  {"c12_jm5", {{12, 0}}},
      {"c12_a_b", {{12, 0}}},    {"c0_x", std::nullopt},
      {"c012_x", std::nullopt},  {"cabc_x", std::nullopt},
      {"c12", std::nullopt},     {"c12_", std::nullopt},
      {"C12_x", std::nullopt},   {"mysql", std::nullopt},
      {"c12_a-b", std::nullopt}, {"c12_a\nb", std::nullopt},
      {"c-1_x", std::nullopt},   {"c18446744073709551616_x", std::nullopt},  // beyond 64 bits
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = handlers::discoveredOwnerOf(tc.name);
    // Stops before either optional is dereferenced when one has a value and the other does not.
    ASSERT_EQ(got.has_value(), tc.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->customer_id, tc.want->first);
    EXPECT_EQ(got->wp_site_id, tc.want->second);
  }
  // The longest name a server takes, and one byte more.
  const std::string longest = "c1234567890123_" + std::string(48, 'a') + "b";  // 64 bytes
  // The prefix takes 15 bytes and the suffix 49, so the name has the full 64 bytes allowed and
  // fails for its suffix alone.
  EXPECT_FALSE(handlers::discoveredOwnerOf(longest)) << "a suffix beyond 48";
  const std::string fits = "c123456789012345_" + std::string(47, 'a');  // 64 bytes
  ASSERT_EQ(fits.size(), 64u);
  EXPECT_TRUE(handlers::discoveredOwnerOf(fits));
  // Here the suffix of 47 is within its limit, but 18 + 47 makes 65 bytes, one too many for the
  // whole name.
  EXPECT_FALSE(handlers::discoveredOwnerOf("c1234567890123456_" + std::string(47, 'a')));
}

}  // namespace
}  // namespace zorvik::testing
