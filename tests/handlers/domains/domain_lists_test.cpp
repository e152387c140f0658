// Domain lists and reads through the assembled API: scopes, the alias
// filter, search and sort, the certificate overlay of the lists; and the
// agent that serves a domain.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "agent/cert_endpoints.h"
#include "db/record.h"
#include "handlers/domains/domain_handler.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/tls/tls_registry.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"

namespace zorvik::testing {
namespace {

using models::Domain;

// The helpers write customers, subscriptions and domains straight to the database, and the tests
// read them back through HTTP with the token of the scope they examine. names_of() and
// item_named() unpack the page, which lies in a data array inside the answer's data object.
class DomainListsTest : public FleetTest {
 protected:
  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    std::string auth;
  };
  // Every owner's first name is Kim, so lists show "Kim Beta" for owner("Beta"). The names are
  // written to the row only; the returned customer is the copy made before that update. Without a
  // reseller argument none is requested for the customer.
  Owner owner(std::string last, std::optional<uint64_t> reseller = std::nullopt) {
    auto cust = h_.customer(reseller);
    EXPECT_TRUE(
        db::update_id<models::Customer>(pool(), cust.id,
                                        {{&models::Customer::first_name, std::string("Kim")},
                                         {&models::Customer::last_name, last}}));
    auto sub = h_.subscription(cust, h_.package());
    return {cust, sub, bearer_of(cust.user_id)};
  }
  // extra carries whatever a test wants to preset, such as a site, a redirect or the alias flag.
  // Subscription, customer and name are always overwritten from the arguments, while status
  // becomes "active" only if left empty.
  Domain domain(const Owner& o, std::string name, Domain extra = {}) {
    extra.subscription_id = o.sub.id;
    extra.customer_id = o.customer.id;
    extra.name = std::move(name);
    if (extra.status.empty()) extra.status = "active";
    // Both flags have to reach the row as the struct holds them, false included, because the alias
    // filter and the certificate overlay are tested against the stored values.
    auto st = db::insert(pool(), extra, {.as_given = {&Domain::ssl_enabled, &Domain::is_alias}});
    EXPECT_TRUE(st) << st.error().message();
    return extra;
  }
  // Keeps the order of the page, so comparing the result also checks sorting. An answer without a
  // data object, such as an error, gives an empty list too.
  static std::vector<std::string> names_of(const HttpResponse& r) {
    std::vector<std::string> out;
    auto o = json_of(r);
    if (!o["data"].is_object()) return out;
    for (auto& item : o["data"].as_object()["data"].as_array())
      out.push_back(text(item.as_object().at("name")));
    return out;
  }
  // Returns a copy, since the parsed body ends with this function. A missing name is recorded as a
  // test failure and yields an empty object.
  static boost::json::object item_named(const HttpResponse& r, std::string_view name) {
    auto o = json_of(r);
    for (auto& item : o["data"].as_object()["data"].as_array())
      if (text(item.as_object().at("name")) == name) return item.as_object();
    ADD_FAILURE() << name << " not in " << r.body;
    return {};
  }

  // Initialised while the fixture is constructed, after its FleetTest part and before SetUp()
  // runs.
  Hosting h_{pool()};
};

TEST_F(DomainListsTest, ScopesAliasFilterSearchAndSort) {
  auto res = h_.reseller();
  // Only Alpha belongs to the reseller; Beta has none, so b1.example must stay out of the
  // reseller's list.
  auto a = owner("Alpha", res.id);
  auto b = owner("Beta");
  domain(a, "a1.example");
  domain(a, "a_2.example");
  domain(a, "shadow.example", {.is_alias = true});
  domain(b, "b1.example");

  EXPECT_EQ(names_of(admin("GET", "/domains")),
            (std::vector<std::string>{"a1.example", "a_2.example", "b1.example"}));
  // Only the word "true" brings in aliases: "1" still gives three domains, "true" gives four with
  // shadow.example.
  EXPECT_EQ(names_of(admin("GET", "/domains?include_aliases=1")).size(), 3u);
  EXPECT_EQ(names_of(admin("GET", "/domains?include_aliases=true")).size(), 4u);
  // Beta was created after Alpha and so has the higher customer id, which puts b1.example first in
  // descending order.
  EXPECT_EQ(names_of(admin("GET", "/domains?sort=customer_id&order=desc")).front(), "b1.example");
  EXPECT_EQ(names_of(admin("GET", "/domains?sort=customer_name&order=desc")).front(),
            "b1.example");  // creation time, descending
  // The administrator's search also covers the customer's name, whatever the case: neither domain
  // contains "alpha", but both belong to Kim Alpha. The alias remains hidden.
  EXPECT_EQ(names_of(admin("GET", "/domains?search=ALPHA")),
            (std::vector<std::string>{"a1.example", "a_2.example"}));
  // "_" stays a wildcard: here it stands for the dot.
  EXPECT_EQ(names_of(admin("GET", "/domains?search=1_ex")),
            (std::vector<std::string>{"a1.example", "b1.example"}));
  EXPECT_EQ(names_of(admin("GET", "/domains?customer_id=" + std::to_string(b.customer.id))),
            (std::vector<std::string>{"b1.example"}));
  EXPECT_EQ(admin("GET", "/domains?customer_id=x").status, 400);
  // With one row per page the second page holds the second of a1, a_2 and b1, and the three
  // visible domains make three pages.
  auto r = admin("GET", "/domains?per_page=1&page=2");
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"a_2.example"}));
  EXPECT_EQ(json_of(r)["data"].as_object()["total_pages"].as_int64(), 3);
  EXPECT_EQ(text(item_named(admin("GET", "/domains"), "b1.example")["customer_name"]), "Kim Beta");

  const std::string res_auth = bearer_of(res.user_id);
  EXPECT_EQ(names_of(as(res_auth, "GET", "/reseller/domains")),
            (std::vector<std::string>{"a1.example", "a_2.example"}));
  // The search runs inside the reseller's scope, so Beta's name finds nothing although such a
  // customer exists.
  EXPECT_TRUE(names_of(as(res_auth, "GET", "/reseller/domains?search=beta")).empty());

  EXPECT_EQ(names_of(as(a.auth, "GET", "/domains?sort=name&order=desc")),
            (std::vector<std::string>{"a_2.example", "a1.example"}));
  // A customer's own search does not look at the customer name, so even the owner's last name
  // matches nothing.
  EXPECT_TRUE(names_of(as(a.auth, "GET", "/domains?search=Alpha")).empty());
  // Another customer's subscription id does not widen the scope: the filter is applied on top of
  // it and leaves nothing.
  EXPECT_TRUE(
      names_of(as(a.auth, "GET", "/domains?subscription_id=" + std::to_string(b.sub.id))).empty());
  // The administrator's token has no customer profile, so the customer route answers 404 instead
  // of an empty list.
  r = as(auth_, "GET", "/domains");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "customer profile not found");
}

// The reseller's list follows the customer's reseller as it is now: a
// customer moved to another reseller takes its domains along, and a domain
// moved to another customer follows that one.
TEST_F(DomainListsTest, ResellerListFollowsTheCustomersReseller) {
  auto first = h_.reseller();
  auto second = h_.reseller();
  auto a = owner("Alpha", first.id);
  auto b = owner("Beta", second.id);
  domain(a, "a1.example");
  domain(b, "b1.example");
  const std::string first_auth = bearer_of(first.user_id);
  const std::string second_auth = bearer_of(second.user_id);
  // The total is checked beside the names, so that a count scoped differently from the rows would
  // be noticed.
  auto total_of = [](const HttpResponse& r) {
    return json_of(r)["data"].as_object()["total"].as_int64();
  };
  EXPECT_EQ(names_of(as(first_auth, "GET", "/reseller/domains")),
            (std::vector<std::string>{"a1.example"}));

  // Only the customer's row is written. a1.example has to change lists without the test touching
  // the domain.
  ASSERT_TRUE(db::update_id<models::Customer>(pool(), a.customer.id,
                                              {{&models::Customer::reseller_id, second.id}}));
  EXPECT_TRUE(names_of(as(first_auth, "GET", "/reseller/domains")).empty());
  auto r = as(second_auth, "GET", "/reseller/domains");
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"a1.example", "b1.example"}));
  EXPECT_EQ(total_of(r), 2);

  // Gamma sits under the first reseller, so handing b1.example to Gamma must move it from the
  // second reseller's list to the first's.
  auto c = owner("Gamma", first.id);
  ASSERT_TRUE(pool().exec("UPDATE domains SET customer_id = $1 WHERE name = 'b1.example'",
                          {static_cast<int64_t>(c.customer.id)}));
  r = as(first_auth, "GET", "/reseller/domains");
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"b1.example"}));
  EXPECT_EQ(total_of(r), 1);
  // A write of the copy itself cannot point it elsewhere.
  ASSERT_TRUE(pool().exec("UPDATE domains SET reseller_id = $1 WHERE name = 'b1.example'",
                          {static_cast<int64_t>(second.id)}));
  // The update above named the second reseller, yet the domain stays with the first, because its
  // customer Gamma still belongs there.
  EXPECT_EQ(names_of(as(first_auth, "GET", "/reseller/domains")),
            (std::vector<std::string>{"b1.example"}));

  // Zero takes the customer away from any reseller, and its domain then leaves the list.
  ASSERT_TRUE(db::update_id<models::Customer>(pool(), c.customer.id,
                                              {{&models::Customer::reseller_id, uint64_t{0}}}));
  EXPECT_TRUE(names_of(as(first_auth, "GET", "/reseller/domains")).empty());
}

TEST_F(DomainListsTest, ListsTakeTheRegistryWhileReadsShowTheColumns) {
  auto a = owner("Alpha");
  auto mail = server({.name = "mx1",
                      .hostname = "mx1.example",
                      .agent_url = "https://mx1.example",
                      .agent_token = "t",
                      .roles = "mail",
                      .active = true});
  models::Site site{.subscription_id = a.sub.id,
                    .customer_id = a.customer.id,
                    .server_id = mail.id,
                    .linux_username = "web_x",
                    .domain = "x.example",
                    .document_root = "public_html"};
  ASSERT_TRUE(db::insert(pool(), site));
  // ssl_enabled stays false in this row. The lists must report true nonetheless, taking it from
  // the certificate, while site_id and mail_server_id supply the site and server names.
  auto www = domain(a, "www.x.example", {.site_id = site.id, .mail_server_id = mail.id});
  domain(a, "plain.example");
  domain(a, "fake.example");
  const Time expiry = *Time::parse_rfc3339("2027-03-01T00:00:00Z");
  models::CertRegistry cert{.domain = "x.example",
                            .cert_type = "letsencrypt",
                            .san_names = "x.example, www.x.example",
                            .expires_at = expiry};
  ASSERT_TRUE(db::insert(pool(), cert));
  // A snakeoil row names its domain exactly and has an expiry, but must not make the domain count
  // as encrypted.
  models::CertRegistry snake{
      .domain = "fake.example", .cert_type = "snakeoil", .expires_at = expiry};
  ASSERT_TRUE(db::insert(pool(), snake));

  // The same expectations hold for both scopes. Comparing the pointers selects the route: the
  // administrator's helper for auth_, the customer route for Alpha's token.
  for (const auto* auth : {&auth_, &a.auth}) {
    auto r = auth == &auth_ ? admin("GET", "/domains") : as(a.auth, "GET", "/domains");
    ASSERT_EQ(r.status, 200) << r.body;
    auto item = item_named(r, "www.x.example");
    EXPECT_TRUE(item["ssl_enabled"].as_bool());
    EXPECT_EQ(text(item["ssl_expiry"]), "2027-03-01T00:00:00Z");
    EXPECT_EQ(text(item["site_domain"]), "x.example");
    EXPECT_EQ(text(item["mail_server_name"]), "mx1");
    EXPECT_TRUE(item["ip_address_id"].is_null());
    auto fake = item_named(r, "fake.example");
    EXPECT_FALSE(fake["ssl_enabled"].as_bool());
    // contains() is needed to show that a key is absent: operator[] on a non-const Boost.JSON
    // object inserts a null for a missing key.
    EXPECT_FALSE(fake.contains("ssl_expiry"));
    EXPECT_FALSE(fake.contains("site_id"));
    EXPECT_FALSE(fake.contains("subscription_id"));
  }

  const std::string id = std::to_string(www.id);
  auto r = admin("GET", "/domains/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto item = json_of(r)["data"].as_object();
  // The single read shows the stored column, so it says false for the very domain the lists just
  // reported as true.
  EXPECT_FALSE(item["ssl_enabled"].as_bool());
  EXPECT_EQ(text(item["customer_name"]), "Kim Alpha");
  EXPECT_EQ(item["site_id"].as_int64(), static_cast<int64_t>(site.id));
  ASSERT_EQ(as(a.auth, "GET", "/domains/" + id).status, 200);
  // A stranger gets the same 404 as for a domain that does not exist, and so cannot tell that the
  // id is in use.
  auto other = owner("Other");
  r = as(other.auth, "GET", "/domains/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(text(json_of(r)["error"]), "domain not found");
  EXPECT_EQ(as(other.auth, "GET", "/domains/abc").status, 400);
  // The customer comes before the id.
  EXPECT_EQ(as(auth_, "GET", "/domains/abc").status, 404);
  // Zero passes as a number and simply finds no row, hence 404 and not 400.
  EXPECT_EQ(admin("GET", "/domains/0").status, 404);
}

TEST_F(DomainListsTest, OverlayCoversWholeNamesAndTheFirstRowWins) {
  // Starts from an empty registry with ids counting from one again, so that only the rows below,
  // in their order of insertion, decide the result.
  ASSERT_TRUE(pool().exec_script("TRUNCATE cert_registry RESTART IDENTITY"));
  auto a = owner("Alpha");
  // ample.com is a tail of example.com, so it would be covered if names were matched as substrings
  // of the SAN list. The others each meet one rule of the overlay.
  for (const char* n : {"example.com", "www.example.com", "ample.com", "mail.example.com",
                        "b.example", "renew.example", "x.wild.example"})
    domain(a, n);
  const Time e1 = *Time::parse_rfc3339("2027-01-01T00:00:00Z");
  const Time e2 = *Time::parse_rfc3339("2027-02-01T00:00:00Z");
  models::CertRegistry rows[] = {
      {.domain = "example.com", .cert_type = "letsencrypt",
       .san_names = "example.com,www.example.com", .expires_at = e1},
      // Later than the first row for www.example.com; b.example only here.
      {.domain = "second.example", .cert_type = "custom",
       .san_names = " b.example ,www.example.com", .expires_at = e2},
      {.domain = "snake.example", .cert_type = "snakeoil", .san_names = "mail.example.com",
       .expires_at = e2},
      {.domain = "wild.example", .cert_type = "wildcard", .san_names = "*.wild.example",
       .expires_at = e2},
  };
  for (auto& r : rows) ASSERT_TRUE(db::insert(pool(), r));

  // name -> expiry the list shows, "" for a name that stays uncovered.
  auto overlay = [&] {
    std::map<std::string, std::string> out;
    auto r = admin("GET", "/domains?per_page=50");
    EXPECT_EQ(r.status, 200) << r.body;
    // The parsed body needs a name of its own: a range-for over a reference into a temporary would
    // outlive it before C++23.
    auto page = json_of(r);
    for (auto& v : page["data"].as_object()["data"].as_array()) {
      auto& item = v.as_object();
      // A covered domain without an expiry gets its own marker, so it cannot be mistaken for an
      // uncovered one.
      out[text(item.at("name"))] =
          item.at("ssl_enabled").as_bool()
              ? (item.contains("ssl_expiry") ? text(item.at("ssl_expiry")) : "no expiry")
              : "";
    }
    return out;
  };
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(overlay(), (M{{"example.com", "2027-01-01T00:00:00Z"},
                          {"www.example.com", "2027-01-01T00:00:00Z"},
                          {"ample.com", ""},
                          {"mail.example.com", ""},
                          {"b.example", "2027-02-01T00:00:00Z"},
                          {"renew.example", ""},
                          {"x.wild.example", ""}}));

  // A renewal that changes the SAN names, then the row's deletion.
  services::TLSRegistry registry(database().pool_ptr());
  const auto ctx = CallContext::background();
  // second.example already has a row, so this replaces its SAN list: b.example loses its cover and
  // renew.example gains it.
  ASSERT_TRUE(registry.UpsertFromAgentInfo(
      ctx, std::nullopt,
      {.domain = "second.example", .cert_type = "custom", .cert_path = "/c", .key_path = "/k",
       .san_names = {"renew.example"}, .expires_at = *Time::parse_rfc3339("2027-03-01T00:00:00Z")}));
  auto now = overlay();
  EXPECT_EQ(now["b.example"], "");
  EXPECT_EQ(now["renew.example"], "2027-03-01T00:00:00Z");
  EXPECT_EQ(now["www.example.com"], "2027-01-01T00:00:00Z");
  // This was the only row naming renew.example, so the list has to show it uncovered again.
  ASSERT_TRUE(registry.Delete(ctx, "second.example"));
  EXPECT_EQ(overlay()["renew.example"], "");
}

// The administrator's unfiltered lists answer their totals from the
// counters the database keeps; they must stay the counts of what each
// list shows through inserts, deletes (direct and cascaded) and alias flips.
TEST_F(DomainListsTest, AdministratorListTotalsAreTheCountsOfWhatTheyShow) {
  // Pairs a list's path with the query that counts the same rows directly, so both can be compared
  // at any moment.
  struct Total {
    std::string path;
    db::Sql count;
  };
  // Both alias settings of the domain list are here, since a flip changes one total and not the
  // other. The last entry is a filtered list, whose total has to agree with its query as well.
  const Total totals[] = {
      {"/customers", "SELECT count(*) FROM customers"},
      {"/subscriptions", "SELECT count(*) FROM subscriptions"},
      {"/domains", "SELECT count(*) FROM domains WHERE NOT is_alias"},
      {"/domains?include_aliases=true", "SELECT count(*) FROM domains"},
      {"/sites", "SELECT count(*) FROM sites"},
      {"/email/mailboxes", "SELECT count(*) FROM mailboxes"},
      {"/domains?search=a1", "SELECT count(*) FROM domains WHERE NOT is_alias AND name ILIKE '%a1%'"},
  };
  // Takes the name of the preceding step, so a failure tells which change made a total drift. An
  // ASSERT in here ends only this lambda, not the test.
  const auto expect_totals = [&](std::string_view after) {
    for (const auto& t : totals) {
      // Joins per_page with "&" where the path already has a query. One row per page keeps the
      // number of returned rows from passing for the total.
      auto r = admin("GET", t.path + (t.path.find('?') == std::string::npos ? "?" : "&") + "per_page=1");
      ASSERT_EQ(r.status, 200) << t.path << ": " << r.body;
      auto n = pool().exec(t.count);
      ASSERT_TRUE(n);
      EXPECT_EQ(json_of(r)["data"].as_object()["total"].as_int64(), n->get<int64_t>(0, 0))
          << t.path << " after " << after;
    }
  };
  auto a = owner("Alpha");
  auto b = owner("Beta");
  domain(a, "a1.example");
  domain(a, "a2.example", {.is_alias = true});
  domain(b, "b1.example");
  h_.add("site", a.sub, 3);
  h_.add("mailbox", b.sub, 2);
  expect_totals("inserts");

  // Two of the three domains added above are not aliases, so the flip changes the visible count
  // from two to one, while the count including aliases stays the same.
  ASSERT_TRUE(pool().exec("UPDATE domains SET is_alias = NOT is_alias"));
  expect_totals("alias flips");
  ASSERT_TRUE(pool().exec("DELETE FROM sites WHERE id = (SELECT min(id) FROM sites)"));
  expect_totals("a site deleted");
  // Alpha owns the remaining sites and two of the domains, so this one statement has to lower
  // several totals at once, while Beta's mailboxes stay.
  ASSERT_TRUE(pool().exec("DELETE FROM customers WHERE id = $1", {a.customer.id}));
  expect_totals("a customer deleted with its rows");
}

TEST_F(DomainListsTest, AgentOfADomainIsItsSitesServerOnly) {
  auto a = owner("Alpha");
  StandInAgent web_agent, site_agent;
  auto web = server({.name = "web1",
                     .hostname = "web1.example",
                     .agent_url = web_agent.url(),
                     .agent_token = "t",
                     .roles = "web",
                     .active = true});
  // The site lives on the second web server, so taking just the first one found would give a
  // different agent from the site's own.
  auto home = server({.name = "web2",
                      .hostname = "web2.example",
                      .agent_url = site_agent.url(),
                      .agent_token = "t",
                      .roles = "web",
                      .active = true});
  models::Site site{.subscription_id = a.sub.id,
                    .customer_id = a.customer.id,
                    .server_id = home.id,
                    .linux_username = "web_y",
                    .domain = "y.example",
                    .document_root = "public_html"};
  ASSERT_TRUE(db::insert(pool(), site));
  auto with_site = domain(a, "y.example", {.site_id = site.id});
  auto bare = domain(a, "bare.example");

  // The handler is built directly on the shared services, because agentForDomain() is called here
  // without a request.
  handlers::DomainHandler h(services_, nullptr);
  auto c = h.agentForDomain(with_site);
  ASSERT_TRUE(c);
  auto fallback = h.agentForDomain(bare);
  ASSERT_TRUE(fallback);
  // The domain without a site still gets an agent, but not the one belonging to the site's server.
  EXPECT_NE(c.get(), fallback.get());

  // The site's server off: none, not another web server.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {home.id}));
  // Capturing starts only now, so the single message expected below must come from the next call
  // and not from the lookups above.
  LogCapture logs;
  EXPECT_FALSE(h.agentForDomain(with_site));
  EXPECT_EQ(logs.with_msg("domain agent: site's server unavailable — skipping").size(), 1u);
  // The first web server is still active, so a domain that is not bound to a site goes on finding
  // an agent.
  EXPECT_TRUE(h.agentForDomain(bare));
  (void)web;
}

TEST_F(DomainListsTest, RedirectVhostTwinsAndReapply) {
  auto a = owner("Alpha");
  StandInAgent agent;
  // The hostname is an address literal on purpose: the end of the test expects it as the serving
  // address once the pool offers none.
  auto web = server({.name = "web1",
                     .hostname = "198.51.100.20",
                     .agent_url = agent.url(),
                     .agent_token = "t",
                     .roles = "web",
                     .agent_tls_fingerprint = agent.fingerprint(),
                     .active = true});
  StandInResolver dns;
  const acme::Resolvers resolvers{{dns.address(), dns.port()}};
  services_->outbound->set_public_resolvers(resolvers);
  handlers::DomainHandler h(services_, nullptr);
  const auto ctx = CallContext::with_timeout(std::chrono::seconds(20));
  // Parses the body of the latest agent call. The empty case is handled apart because back() on an
  // empty vector is undefined.
  auto sent = [&] {
    auto calls = agent.calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? boost::json::object{}
                         : boost::json::parse(calls.back().body).as_object();
  };

  auto r =
      domain(a, "R.example.",
             {.status = "redirect", .redirect_url = "https://t.example/", .redirect_type = 302});
  // No address known to the panel: a twin without a row is never added.
  dns.addresses("www.r.example", {"203.0.113.9"});
  EXPECT_TRUE(handlers::redirectAliasNames(ctx, pool(), resolvers, r).empty());
  h.applyRedirectVhost(ctx, r);
  auto body = sent();
  EXPECT_EQ(agent.calls().back().path, "/api/v1/redirect-vhost");
  EXPECT_EQ(text(body["domain"]), "R.example.");
  // With no twin to add, the aliases key is left out of the request altogether.
  EXPECT_FALSE(body.contains("aliases"));
  EXPECT_EQ(body["redirect_type"].as_int64(), 302);

  // A twin that points at a pool address of the server is covered.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
      "VALUES ($1, '203.0.113.9', 'shared', true, now(), now())",
      {web.id}));
  // DNS has not changed since the first call; the new pool row alone makes the twin count.
  EXPECT_EQ(handlers::redirectAliasNames(ctx, pool(), resolvers, r),
            (std::vector<std::string>{"www.r.example"}));
  // The reverse case: the pool keeps its address, but the name now points elsewhere, and the twin
  // is dropped again.
  dns.addresses("www.r.example", {"192.0.2.99"});
  EXPECT_TRUE(handlers::redirectAliasNames(ctx, pool(), resolvers, r).empty());
  // A twin row counts whatever DNS says, and a www. domain names its bare twin.
  auto twin = domain(a, "www.r.example");
  EXPECT_EQ(handlers::redirectAliasNames(ctx, pool(), resolvers, r),
            (std::vector<std::string>{"www.r.example"}));
  EXPECT_TRUE(handlers::redirectAliasNames(ctx, pool(), resolvers, twin).empty());  // "r.example" is no row
  // The row stored as "R.example." did not count as the bare twin; one spelled r.example does.
  domain(a, "r.example");
  EXPECT_EQ(handlers::redirectAliasNames(ctx, pool(), resolvers, twin),
            (std::vector<std::string>{"r.example"}));

  // Reapply: nothing for an unknown name, the redirect vhost for a redirect
  // domain, the site's whole vhost for one with a site.
  const size_t before = agent.calls().size();
  // Strict mode is on for the unknown name only. The unchanged number of calls shows that the
  // agent was not contacted.
  agent.strict();
  h.ReapplyServingVhost(ctx, "unknown.example");
  EXPECT_EQ(agent.calls().size(), before);
  agent.strict(false);
  // The name is passed exactly as the row stores it, with its capital and trailing dot.
  h.ReapplyServingVhost(ctx, "R.example.");
  EXPECT_EQ(agent.calls().back().path, "/api/v1/redirect-vhost");
  // linux_username ends up in the agent's path, which is why the reconfigure request below goes to
  // sites/web_z.
  models::Site site{.subscription_id = a.sub.id,
                    .customer_id = a.customer.id,
                    .server_id = web.id,
                    .linux_username = "web_z",
                    .domain = "z.example",
                    .document_root = "public_html",
                    .php_version = "8.3",
                    .active = true};
  ASSERT_TRUE(db::insert(pool(), site));
  auto served = domain(a, "z.example", {.site_id = site.id});
  h.ReapplyServingVhost(ctx, "z.example");
  EXPECT_EQ(agent.calls().back().method + " " + agent.calls().back().path,
            "PUT /api/v1/sites/web_z/reconfigure");

  // The serving address: the pool's, else the site's server's own literal.
  EXPECT_EQ(h.resolveServerIP(served), "203.0.113.9");
  ASSERT_TRUE(pool().exec("UPDATE ip_addresses SET hosting_blocked = true"));
  EXPECT_EQ(h.resolveServerIP(served), "198.51.100.20");
  // The redirect domain has no site, hence no server whose hostname could step in, and the result
  // is empty.
  EXPECT_EQ(h.resolveServerIP(r), "");
}

}  // namespace
}  // namespace zorvik::testing
