// DNS zones and their records through the assembled API, against a
// stand-in DNS agent: lists with adoption and serials, create and delete,
// ownership, reading and patching record sets.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "handlers/domains/dns_fixture.h"
#include "support/statement_faults.h"

namespace zorvik::testing {
namespace {

using DNSZonesTest = DNSTest;

// Compared for equality with the recorded path, so a request for one zone, which carries the
// zone's name after this path, does not count as a list.
constexpr std::string_view kZoneList = "/api/v1/dns/zones";

// Each request carries something that a later check would refuse: the id "abc", a body that is not
// JSON, a zone that was not created, a caller without a customer row or subscription. Getting the
// same 503 for all of them shows that the server lookup runs before the id, the body, the customer
// and the package are looked at.
TEST_F(DNSZonesTest, WithoutADNSServerEveryRouteAnswers503First) {
  // A standalone server that is inactive does not count.
  server({.name = "off",
          .hostname = "off.example",
          .agent_url = agent_.url(),
          .agent_token = "tok",
          .roles = "standalone",
          .active = false});
  auto nobody = owner();
  // The administrator has no customer row, this customer no subscription,
  // and "{" does not bind: 503 wins.
  auto bare = bearer_of(h_.customer().user_id);
  // auth is a pointer because the tokens live in the fixture and in the locals above, which
  // outlast the loop. The paths leave out the /api/v1 prefix that the agent's own paths carry.
  struct Case {
    const std::string* auth;
    std::string method, path, body;
  } cases[] = {
      {&auth_, "GET", "/admin/dns/zones", ""},
      {&auth_, "POST", "/admin/dns/zones", "{"},
      {&auth_, "DELETE", "/admin/dns/zones/abc", ""},
      {&auth_, "GET", "/admin/dns/zones/1", ""},
      {&auth_, "PATCH", "/admin/dns/zones/1/records", "{"},
      {&auth_, "GET", "/dns/zones", ""},
      {&auth_, "POST", "/dns/zones", "{"},
      {&nobody.auth, "GET", "/dns/zones/1", ""},
      {&nobody.auth, "DELETE", "/dns/zones/1", ""},
      {&bare, "PATCH", "/dns/zones/1/records", "{"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    expect_plain(as(*c.auth, c.method, c.path, c.body), 503, "no dns server configured",
                 "Kein DNS-Server konfiguriert");
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
}

// The steps build on each other: example.com. from the first create is the duplicate of the
// second, and the call counts are taken just before each group, because the agent's record of
// calls keeps growing over the whole test.
TEST_F(DNSZonesTest, AdminCreateCanonicalNameSOAAndConflicts) {
  use_stand_in();
  set_setting("dns_ns_1_hostname", "ns1.example.net");
  set_setting("dns_ns_2_hostname", "ns2.example.net.");
  auto o = owner();
  // Left open on purpose: each request appends its further fields and the closing brace. Used with
  // the brace alone, it is the body without a zone name.
  const std::string body = R"({"customer_id":)" + std::to_string(o.customer.id);

  // The name goes in with a leading blank, capitals and no final dot, and " Example.COM" has to
  // come out as "example.com.", both in the answer and on the DNS server.
  auto r = as(auth_, "POST", "/admin/dns/zones", body + R"(,"zone_name":" Example.COM"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto created = json_of(r);
  EXPECT_EQ(text(created["message"]), "Created");
  auto& item = created["data"].as_object();
  EXPECT_EQ(text(item["zone_name"]), "example.com.");
  EXPECT_EQ(text(item["kind"]), "Native");
  EXPECT_EQ(item["customer_id"].as_int64(), static_cast<int64_t>(o.customer.id));
  // Fields without a value are left out of the answer, not sent as null, so a client has to test
  // for their presence.
  EXPECT_FALSE(item.contains("serial"));
  EXPECT_FALSE(item.contains("masters"));
  EXPECT_FALSE(item.contains("cloudflare_zone_id"));
  ASSERT_TRUE(dns_.zone("example.com."));
  // The first setting has no final dot and the second has one. Both records must end in exactly
  // one dot, since a DNS server reads a name without it as relative to the zone.
  EXPECT_EQ(dns_.contents("example.com.", "example.com.", "NS"),
            (std::vector<std::string>{"ns1.example.net.", "ns2.example.net."}));
  auto soa = dns_.contents("example.com.", "example.com.", "SOA");
  ASSERT_EQ(soa.size(), 1u);
  // The first name server is the primary, and the mailbox is hostmaster below the new zone itself,
  // not below the name server's domain.
  EXPECT_TRUE(soa[0].starts_with("ns1.example.net. hostmaster.example.com. ")) << soa[0];
  // Of the serial only the last two digits are fixed, 00 for a new zone. After it come refresh
  // 10800, retry 3600, expire 604800 and the negative caching time 3600, all in seconds.
  EXPECT_TRUE(soa[0].ends_with("00 10800 3600 604800 3600")) << soa[0];

  // Again, and a name stored without its dot (an adopted zone): 409 before
  // the agent hears of it.
  const size_t creates = calls("POST", "/api/v1/dns/zones");
  zone_row(o.customer.id, "adopted.example");
  // The two names cover both directions. The row example.com. is asked for without its dot, and
  // the row adopted.example is asked for with one, so the duplicate check has to look for both
  // spellings.
  for (const char* name : {"example.com", "adopted.example."}) {
    expect_plain(as(auth_, "POST", "/admin/dns/zones", body + R"(,"zone_name":")" + name + "\"}"),
                 409, "zone already exists", "Conflict");
  }
  EXPECT_EQ(calls("POST", "/api/v1/dns/zones"), creates);

  // Slave zones: masters needed, stored joined, no SOA/NS.
  expect_plain(
      as(auth_, "POST", "/admin/dns/zones", body + R"(,"zone_name":"s.example","kind":"Slave"})"),
      400, "masters is required for Slave zones", "Bad Request");
  // The SOA and NS records reach the agent as a PATCH, so an unchanged count after the Slave
  // create proves that none were sent. Name servers are still configured here, so the kind alone
  // makes the difference.
  const size_t patches = calls("PATCH", "/api/v1/dns/zones");
  r = as(auth_, "POST", "/admin/dns/zones",
         body + R"(,"zone_name":"s.example","kind":"Slave","masters":["192.0.2.1","192.0.2.2"]})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["masters"]), "192.0.2.1,192.0.2.2");
  // The agent gets the masters as a list, while the row and the answer hold them as one string
  // joined by commas.
  EXPECT_EQ(dns_.zone("s.example.")->masters, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/zones"), patches);

  // A kind the table refuses never reaches the DNS server; kinds compare
  // exactly, as the table's check compares them.
  const size_t kind_creates = calls("POST", "/api/v1/dns/zones");
  // Masters are sent along, so a refusal can come only from the kind. "Native " with its trailing
  // blank shows that a kind is not trimmed, unlike the zone name above.
  for (std::string kind : {"Producer", "slave", "native", "Native "})
    expect_plain(as(auth_, "POST", "/admin/dns/zones",
                    body + R"(,"zone_name":"p.example","masters":["192.0.2.1"],"kind":")" + kind +
                        R"("})"),
                 400, "kind must be Native, Master or Slave", "Bad Request");
  EXPECT_EQ(calls("POST", "/api/v1/dns/zones"), kind_creates);
  EXPECT_FALSE(dns_.zone("p.example."));
  // A row the database refuses after the DNS server took the zone: the
  // agent's zone goes again.
  database().faults().fail(R"(INSERT INTO "dns_zones")", ServerError("23514"), 1);
  // A Master zone needs no masters, so this body passes validation and gets as far as the failing
  // insert.
  expect_plain(as(auth_, "POST", "/admin/dns/zones",
                  body + R"(,"zone_name":"p.example","kind":"Master"})"),
               500, "failed to persist zone", "Internal Server Error");
  database().faults().clear();
  // Exactly one more create than before: the zone did reach the agent and was then removed.
  // Without this count, a refusal before the agent call would pass the next check just as well.
  EXPECT_EQ(calls("POST", "/api/v1/dns/zones"), kind_creates + 1);
  EXPECT_FALSE(dns_.zone("p.example."));

  // The body's refusals, and the gate for the named customer.
  expect_plain(as(auth_, "POST", "/admin/dns/zones", R"({"zone_name":"x.example"})"), 400,
               "customer_id is required for admin", "Bad Request");
  // Closed at once, the body has a customer but no zone name. The answer must have no data key at
  // all, not even a null one.
  auto bad = as(auth_, "POST", "/admin/dns/zones", body + "}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(text(json_of(bad)["message"]), "Bad Request");
  EXPECT_FALSE(json_of(bad).contains("data"));
  // Two different refusals of the gate: this customer has a subscription whose package lacks the
  // DNS permission, the next one has no subscription. The administrator's own rights do not lift
  // either of them.
  auto no_perm = owner(false);
  expect_plain(as(auth_, "POST", "/admin/dns/zones",
                  R"({"customer_id":)" + std::to_string(no_perm.customer.id) +
                      R"(,"zone_name":"np.example"})"),
               403, "permission_denied",
               "permission denied: perm_manage_dns ist in diesem Paket nicht erlaubt");
  auto bare = h_.customer();
  expect_plain(as(auth_, "POST", "/admin/dns/zones",
                  R"({"customer_id":)" + std::to_string(bare.id) + R"(,"zone_name":"n.example"})"),
               403, "no_subscription", "Keine aktive Subscription vorhanden");

  // The agent refuses: nothing is written.
  agent_.on("POST", "/api/v1/dns/zones", {.status = 422, .body = R"({"error":"bad name"})"});
  auto refused = as(auth_, "POST", "/admin/dns/zones", body + R"(,"zone_name":"r.example"})");
  EXPECT_EQ(refused.status, 500);
  // Only the beginning is compared: the error names the DNS layer first, then the agent request
  // that failed.
  EXPECT_TRUE(text(json_of(refused)["error"]).starts_with("PowerDNS error: agent: request POST"))
      << refused.body;
  // One line names the failure, with the zone and the route.
  auto named = logs_.with_msg("dns create zone failed in PowerDNS");
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].at("zone").as_string(), "r.example.");
  EXPECT_EQ(named[0].at("method").as_string(), "POST");
  // The handler has logged the failure itself, so the general line for a 500 must not appear as
  // well, or one failure would be counted twice.
  EXPECT_TRUE(logs_.with_msg("server error answered").empty());
  // Asked of the table directly, with the name in its stored form, lower case and with the final
  // dot.
  auto n = pool().exec("SELECT count(*) FROM dns_zones WHERE zone_name = 'r.example.'");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->get<int64_t>(0, 0), 0);
}

// Covers both ways a zone can end up without its SOA and NS records: no name server is configured,
// or the agent refuses the patch. Neither keeps the zone from being created.
TEST_F(DNSZonesTest, WithoutNameServersNoSOAPatch) {
  use_stand_in();
  auto o = owner();
  auto r =
      as(auth_, "POST", "/admin/dns/zones",
         R"({"customer_id":)" + std::to_string(o.customer.id) + R"(,"zone_name":"q.example"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/zones"), 0u);
  // A failing SOA/NS patch does not stop the creation.
  set_setting("dns_ns_1_hostname", "ns1.example.net");
  // The override is bound to the record path of w.example. alone, so the create call before it
  // still succeeds. The setting above is needed, since without a name server no patch would be
  // sent and nothing could fail.
  agent_.on("PATCH", "/api/v1/dns/zones/w.example./records", {.status = 500, .body = "{}"});
  r = as(auth_, "POST", "/admin/dns/zones",
         R"({"customer_id":)" + std::to_string(o.customer.id) + R"(,"zone_name":"w.example"})");
  EXPECT_EQ(r.status, 201) << r.body;
}

// Three zones are on the agent, and two belong in the list: own.example. has a row already, and
// shop.example. gets one because a domain of that name exists. stray.example. has neither and
// stays out.
TEST_F(DNSZonesTest, AdminListAdoptsZonesOfKnownDomainsAndShowsSerials) {
  use_stand_in();
  auto o = owner();
  domain(o, "shop.example");
  dns_.add_zone("shop.example.", {.kind = "Master", .serial = 7});
  dns_.add_zone("stray.example.", {.serial = 8});  // no domain: never adopted
  const auto own = zone_row(o.customer.id, "own.example.");
  dns_.add_zone("own.example.", {.serial = 2026010100});

  // Counts over all recorded calls, so a caller has to take the number before and after its
  // request and compare the two.
  auto zone_lists = [&] {
    size_t n = 0;
    for (const auto& call : agent_.calls()) n += call.method == "GET" && call.path == kZoneList;
    return n;
  };
  // The first round adopts the zone and the second finds the row already there. The second must
  // give the same two entries, so adopting twice may not add a second row.
  for (int round = 0; round < 2; ++round) {
    const size_t lists_before = zone_lists();
    auto r = as(auth_, "GET", "/admin/dns/zones");
    ASSERT_EQ(r.status, 200) << r.body;
    // One zone list serves the adoption and the serials.
    EXPECT_EQ(zone_lists() - lists_before, 1u);
    const auto body = json_of(r);
    const auto& list = body.at("data").as_array();
    ASSERT_EQ(list.size(), 2u) << r.body;
    const auto& first = list[0].as_object();  // ordered by name
    EXPECT_EQ(text(first.at("zone_name")), "own.example.");
    EXPECT_EQ(first.at("id").as_int64(), static_cast<int64_t>(own.id));
    EXPECT_EQ(first.at("serial").as_int64(), 2026010100);
    const auto& adopted = list[1].as_object();
    EXPECT_EQ(text(adopted.at("zone_name")), "shop.example");
    EXPECT_EQ(text(adopted.at("kind")), "Master");
    EXPECT_EQ(adopted.at("customer_id").as_int64(), static_cast<int64_t>(o.customer.id));
    EXPECT_FALSE(adopted.contains("serial"));  // stored without the dot the agent lists
  }
  // An adopted zone takes over the subscription of the domain it was matched to, and its row is
  // found under the domain's spelling, without the dot.
  auto row = db::first(pool(), db::Query<models::DNSZone>().where_eq(&models::DNSZone::zone_name,
                                                                     std::string("shop.example")));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->subscription_id, o.sub.id);
}

// A customer whose first subscription has no DNS: a zone of a domain of
// the second, or below one, is that subscription's; the first's domains
// get the gate's refusal, and each zone route its own zone's.
TEST_F(DNSZonesTest, AZoneBelongsToTheSubscriptionOfItsDomain) {
  use_stand_in();
  auto closed = owner(false);
  auto open_pkg = h_.package();
  // The same customer and the same token as closed, with a second subscription whose package
  // allows DNS. Only the subscription tells the two apart.
  Owner open{closed.customer, h_.subscription(closed.customer, open_pkg), closed.auth};
  domain(closed, "closed.example");
  // Stored with a capital, while the zones below are asked for in lower case, so the match of zone
  // to domain must ignore case.
  domain(open, "Open.example");
  agent_.strict();
  expect_plain(as(closed.auth, "POST", "/dns/zones", R"({"zone_name":"closed.example"})"), 403,
               "permission_denied",
               "permission denied: perm_manage_dns ist in diesem Paket nicht erlaubt");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  // One name equals the domain, the other lies one label below it and ends in a dot. Both must
  // land on the open subscription, although the customer's first one is closed.
  for (const char* name : {"open.example", "sub.open.example."}) {
    SCOPED_TRACE(name);
    auto r = as(closed.auth, "POST", "/dns/zones",
                std::string(R"({"zone_name":")") + name + "\"}");
    ASSERT_EQ(r.status, 201) << r.body;
    auto row = db::find<models::DNSZone>(
        pool(), uint64_t(json_of(r)["data"].as_object()["id"].as_int64()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->subscription_id, open.sub.id);
    EXPECT_EQ(as(closed.auth, "GET", "/dns/zones/" + std::to_string(row->id)).status, 200);
  }
  // A zone of the closed subscription, as an administrator would make it.
  auto theirs = zone_row(closed.customer.id, "closed.example.");
  // The subscription is set by hand because the customer route has just refused to create this
  // zone.
  ASSERT_TRUE(db::update_id<models::DNSZone>(pool(), theirs.id,
                                             {{&models::DNSZone::subscription_id, closed.sub.id}}));
  expect_plain(as(closed.auth, "GET", "/dns/zones/" + std::to_string(theirs.id)), 403,
               "permission_denied",
               "permission denied: perm_manage_dns ist in diesem Paket nicht erlaubt");
  // The list shows the open subscription's zones only.
  auto r = as(closed.auth, "GET", "/dns/zones");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("sub.open.example"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("closed.example"), std::string::npos) << r.body;
}

// Customer a belongs to the reseller and b does not, so the same rows serve to check what a
// customer, a reseller and an administrator may each reach.
TEST_F(DNSZonesTest, CustomerAndResellerScope) {
  use_stand_in();
  auto reseller = h_.reseller();
  auto a = owner(true, reseller.id);
  auto b = owner();
  domain(a, "a.example");
  domain(b, "b.example");

  // Zones only for one's own domains and the names below them.
  auto r = as(a.auth, "POST", "/dns/zones", R"({"zone_name":"A.example","customer_id":99})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["customer_id"].as_int64(),
            static_cast<int64_t>(a.customer.id));
  EXPECT_EQ(as(a.auth, "POST", "/dns/zones", R"({"zone_name":"sub.a.example."})").status, 201);
  // A foreign domain, a name that only shares the ending "a.example" without a dot before it, the
  // parent of the own domain, and a name below a foreign domain. Comparing plain endings would let
  // xa.example through.
  for (const char* name : {"b.example", "xa.example", "example", "sub.b.example"}) {
    SCOPED_TRACE(name);
    expect_plain(as(a.auth, "POST", "/dns/zones", std::string(R"({"zone_name":")") + name + "\"}"),
                 403, "access denied", "Forbidden");
  }
  EXPECT_FALSE(dns_.zone("b.example."));
  // The admin route has no such rule.
  const auto b_zone = zone_row(b.customer.id, "b.example.");
  dns_.add_zone("b.example.");
  auto a_zone = db::first(pool(), db::Query<models::DNSZone>().where_eq(&models::DNSZone::zone_name,
                                                                        std::string("a.example.")));
  ASSERT_TRUE(a_zone);
  const std::string mine = "/dns/zones/" + std::to_string(a_zone->id);
  const std::string theirs = "/dns/zones/" + std::to_string(b_zone.id);

  EXPECT_EQ(as(a.auth, "GET", mine).status, 200);
  // Taken after the successful read, so from here any further agent call shows up as a difference.
  const size_t before = agent_.calls().size();
  agent_.strict();
  expect_plain(as(a.auth, "GET", theirs), 403, "access denied", "Forbidden");
  expect_plain(as(a.auth, "PATCH", theirs + "/records", R"({"rrsets":[]})"), 403, "access denied",
               "Forbidden");
  expect_plain(as(a.auth, "DELETE", theirs), 403, "access denied", "Forbidden");
  // Only the DNS server lookup; no zone call for a foreign zone.
  EXPECT_EQ(agent_.calls().size(), before);
  agent_.strict(false);
  expect_plain(as(a.auth, "GET", "/dns/zones/abc"), 400, "invalid id", "Bad Request");
  auto no_perm = owner(false);
  // This customer's package has no DNS permission, yet an unknown id gives 404: the zone is looked
  // up before the package is checked.
  expect_plain(as(no_perm.auth, "GET", "/dns/zones/987654"), 404, "zone not found", "Not Found");
  // Another customer's zone is foreign before any package is read.
  expect_plain(as(no_perm.auth, "GET", mine), 403, "access denied", "Forbidden");
  const auto np_zone = zone_row(no_perm.customer.id, "np.example.");
  expect_plain(as(no_perm.auth, "GET", "/dns/zones/" + std::to_string(np_zone.id)), 403,
               "permission_denied",
               "permission denied: perm_manage_dns ist in diesem Paket nicht erlaubt");
  // The administrator's token is valid but has no customer row, which the customer route needs to
  // know whose zones to list.
  expect_plain(as(auth_, "GET", "/dns/zones"), 404, "customer profile not found", "Not Found");

  // Lists: the customer's own rows with customer_id 0, the reseller's
  // customers' rows.
  r = as(a.auth, "GET", "/dns/zones");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& item : list) EXPECT_EQ(item.as_object().at("customer_id").as_int64(), 0);
  // Both rows belong to a, the reseller's only customer here. The zones of b and of the customer
  // without the permission exist by now and must not appear.
  r = as(bearer_of(reseller.user_id), "GET", "/reseller/dns/zones");
  ASSERT_EQ(r.status, 200) << r.body;
  list = json_of(r)["data"].as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().at("customer_id").as_int64(), static_cast<int64_t>(a.customer.id));
  EXPECT_EQ(as(a.auth, "GET", "/reseller/dns/zones").status, 403);
}

// First the records are written and read back, then the same zone is read while the agent fails in
// three ways. The row has to survive the first two, so the order matters: the 404 at the end
// deletes it.
TEST_F(DNSZonesTest, PatchQuotesTXTAndReadDropsOnlyZonesTheAgentLacks) {
  use_stand_in();
  auto o = owner();
  const auto zone = zone_row(o.customer.id, "t.example.");
  dns_.add_zone("t.example.");
  const std::string path = "/admin/dns/zones/" + std::to_string(zone.id);
  // One character string in a TXT record holds at most 255 bytes, so 300 characters have to be
  // split into 255 and 45, each part in its own quotes.
  const std::string long_txt(300, 'x');
  auto r = as(auth_, "PATCH", path + "/records",
              R"({"rrsets":[{"name":"t.example.","type":"txt","ttl":60,"changetype":"REPLACE",)"
              R"("records":[{"content":"v=spf1 -all"},{"content":")" +
                  long_txt + R"("}]}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"OK"})");
  EXPECT_EQ(dns_.contents("t.example.", "t.example.", "txt"),
            (std::vector<std::string>{"\"v=spf1 -all\"", "\"" + std::string(255, 'x') + "\" \"" +
                                                             std::string(45, 'x') + "\""}));
  // A missing list and a null one are refused, while the empty list below is accepted and changes
  // nothing.
  for (const char* body : {"{}", R"({"rrsets":null})"}) {
    auto bad = as(auth_, "PATCH", path + "/records", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_FALSE(json_of(bad).contains("data"));
  }
  EXPECT_EQ(as(auth_, "PATCH", path + "/records", R"({"rrsets":[]})").status, 200);

  r = as(auth_, "GET", path);
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = json_of(r)["data"].as_object();
  EXPECT_EQ(text(got["name"]), "t.example.");
  // Still the one record set: the empty patch removed nothing, and the two TXT values share a name
  // and type.
  EXPECT_EQ(got["rrsets"].as_array().size(), 1u);

  // The agent cannot be reached: the row stays.
  {
    // Lives only in this block. The servers table points to its address meanwhile, and the update
    // after the block has to put the agent's address back before the next request.
    RefusingPort refusing;
    ASSERT_TRUE(pool().exec("UPDATE servers SET agent_url = $1", {refusing.url()}));
    auto down = as(auth_, "GET", path);
    EXPECT_EQ(down.status, 500) << down.body;
    EXPECT_TRUE(text(json_of(down)["error"]).starts_with("PowerDNS error: ")) << down.body;
    EXPECT_TRUE(row_exists(zone.id));
  }
  ASSERT_TRUE(pool().exec("UPDATE servers SET agent_url = $1", {agent_.url()}));
  // Another failure of the agent keeps it too; a zone it lacks goes.
  agent_.on("GET", "/api/v1/dns/zones/t.example.", {.status = 500, .body = R"({"error":"db"})"});
  EXPECT_EQ(as(auth_, "GET", path).status, 500);
  EXPECT_TRUE(row_exists(zone.id));
  // Takes the place of the 500 set for the same path. Only this answer says that the zone is
  // really gone, so only now may the row be deleted.
  agent_.on("GET", "/api/v1/dns/zones/t.example.", {.status = 404, .body = "{}"});
  expect_plain(as(auth_, "GET", path), 404, "zone not found", "DNS-Zone existiert nicht mehr");
  EXPECT_FALSE(row_exists(zone.id));
}

// The agent is asked before the row is deleted. If it fails, the row stays and the delete can be
// tried again; a zone the agent does not have counts as deleted, so the row goes.
TEST_F(DNSZonesTest, DeleteAgentFirst) {
  use_stand_in();
  auto o = owner();
  domain(o, "d.example");
  const auto kept = zone_row(o.customer.id, "d.example.");
  const auto gone = zone_row(o.customer.id, "sub.d.example.");  // not on the agent
  agent_.on("DELETE", "/api/v1/dns/zones/d.example.", {.status = 500, .body = R"({"error":"x"})"});
  auto r = as(o.auth, "DELETE", "/dns/zones/" + std::to_string(kept.id));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_TRUE(row_exists(kept.id));
  r = as(o.auth, "DELETE", "/dns/zones/" + std::to_string(gone.id));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"OK"})");
  EXPECT_FALSE(row_exists(gone.id));
  // No domain of this name exists, so this also shows that the administrator's delete does not
  // depend on one.
  dns_.add_zone("other.example.");
  const auto other = zone_row(o.customer.id, "other.example.");
  EXPECT_EQ(as(auth_, "DELETE", "/admin/dns/zones/" + std::to_string(other.id)).status, 200);
  EXPECT_FALSE(dns_.zone("other.example."));
  EXPECT_FALSE(row_exists(other.id));
}

}  // namespace
}  // namespace zorvik::testing
