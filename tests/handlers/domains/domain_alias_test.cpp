// Alias domains through the assembled API: the rows, the zone and A records
// on a stand-in DNS server, the jobs on the site queue, and the names an
// alias may not take.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/domains/dns_fixture.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "worker/site_queue.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Domain;
using models::DomainAlias;

// Given to the server row in SetUp and expected back as the content of the A records, so the alias
// must take its address from the server of the site.
constexpr std::string_view kServerIP = "203.0.113.10";

// Gives each test one server, one customer with a subscription, one site on that server and the
// domain shop.example on that site. The handlers put their site jobs on queue_, so a test can wait
// for them and then read their labels.
class DomainAliasTest : public DNSTest {
 protected:
  // The handlers take the queue when the router is built.
  void configure(config::Config&) override { services::SetSiteQueue(*services_, queue_); }
  void SetUp() override {
    // The base class comes first, as the rows below need its database. After it the order follows
    // the ids: the site needs the server and the subscription, the domain needs the site.
    DNSTest::SetUp();
    srv_ = agent_server(agent_, "host1", "standalone", kServerIP);
    me_ = owner();
    site_ = models::Site{.subscription_id = me_.sub.id,
                         .customer_id = me_.customer.id,
                         .server_id = srv_.id,
                         .linux_username = "web_1_abcd",
                         .domain = "shop.example",
                         .document_root = "public_html",
                         .php_version = "8.3",
                         .active = true};
    ASSERT_TRUE(db::insert(pool(), site_));
    shop_ = domain_row(me_, "shop.example", site_.id);
  }
  void TearDown() override {
    (void)queue_->Shutdown(10s);
    // The queue is shut down before the base class takes its parts away, so that no site job is
    // left running meanwhile. The result is dropped on purpose; a slow queue does not fail the
    // test.
    DNSTest::TearDown();
  }

  // A site_id of 0 stands for no site and is stored as null. The insert is checked with EXPECT
  // because ASSERT returns without a value and cannot be used in a function that returns one.
  Domain domain_row(const Owner& o, std::string name, uint64_t site_id = 0) {
    Domain d{.subscription_id = o.sub.id,
             .customer_id = o.customer.id,
             .site_id = site_id ? std::optional<uint64_t>(site_id) : std::nullopt,
             .name = std::move(name),
             .status = "active"};
    EXPECT_TRUE(db::insert(pool(), d));
    return d;
  }
  // The name is put in as it is, without JSON escaping, so it must not contain quotes or
  // backslashes.
  std::string body(uint64_t domain_id, std::string_view name) {
    return R"({"domain_id":)" + std::to_string(domain_id) + R"(,"name":")" + std::string(name) +
           "\"}";
  }
  // Everything the request left running is done: its jobs, then the site
  // queue's jobs they queued.
  void settle() {
    // The order matters: the request's jobs are what fills the site queue, so a queue found empty
    // before they end proves nothing. A failed ASSERT leaves only this function, and the calling
    // test goes on.
    ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
    ASSERT_TRUE(queue_->wait_until(
        [](const worker::SiteQueue::Stats& s) { return s.queued == 0 && s.running == 0; }, 20s));
  }
  int64_t count_rows(db::Sql sql, std::initializer_list<db::Param> params) {
    return scalar(sql, params);
  }

  // Made with the fixture object, so it exists when configure hands it to the services. The test
  // keeps its own share of it and can still wait on it and shut it down.
  std::shared_ptr<worker::SiteQueue> queue_ = std::make_shared<worker::SiteQueue>(64);
  models::Server srv_;
  Owner me_;
  models::Site site_;
  Domain shop_;
};

// Follows one alias from creation to removal. An alias is two rows, one in domain_aliases and a
// shadow in domains, together with a zone, its row and two jobs for the site; the delete has to
// take back all but the aliased domain.
TEST_F(DomainAliasTest, CreateAndDeleteCarryZoneRecordsAndSiteJobs) {
  auto r = as(me_.auth, "POST", "/domain-aliases", body(shop_.id, "alias.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Alias erstellt");
  auto alias = json_of(r)["data"].as_object();
  EXPECT_EQ(text(alias["name"]), "alias.example");
  EXPECT_EQ(alias["customer_id"].as_int64(), static_cast<int64_t>(me_.customer.id));
  EXPECT_EQ(alias["subscription_id"].as_int64(), static_cast<int64_t>(me_.sub.id));

  // The shadow row is what makes the alias behave as a domain: it is marked is_alias and takes its
  // site from the aliased domain, not from the request.
  auto shadow =
      db::first(pool(), db::Query<Domain>().where_eq(&Domain::name, std::string("alias.example")));
  ASSERT_TRUE(shadow);
  EXPECT_TRUE(shadow->is_alias);
  EXPECT_EQ(shadow->site_id.value_or(0), site_.id);
  EXPECT_EQ(shadow->status, "active");
  EXPECT_TRUE(shadow->mail_enabled);

  // The answer comes before the DNS work has to be finished, so the zone and the labels can be
  // checked only after this wait.
  settle();
  ASSERT_TRUE(dns_.zone("alias.example.")) << ::testing::PrintToString(dns_.zone_names());
  EXPECT_EQ(dns_.contents("alias.example.", "alias.example.", "A"),
            std::vector<std::string>{std::string(kServerIP)});
  EXPECT_EQ(dns_.contents("alias.example.", "www.alias.example.", "A"),
            std::vector<std::string>{std::string(kServerIP)});
  // The row holds the name without the final dot, while the DNS server lists the same zone with
  // it.
  EXPECT_EQ(count_rows("SELECT count(*) FROM dns_zones WHERE zone_name = $1 AND customer_id = $2",
                       {std::string("alias.example"), me_.customer.id}),
            1);
  EXPECT_EQ(queue_labels(), (std::vector<std::string>{"reconfigure:alias-add", "ssl-reissue"}));

  const auto id = static_cast<uint64_t>(alias["id"].as_int64());
  // Another customer's delete does not reach it.
  auto other = owner();
  // A foreign alias gives 404 and not 403, so the answer does not tell the caller that the id
  // exists.
  r = as(other.auth, "DELETE", "/domain-aliases/" + std::to_string(id));
  EXPECT_EQ(head(r), "404 not found | ");
  EXPECT_TRUE(db::find<DomainAlias>(pool(), id));

  r = as(me_.auth, "DELETE", "/domain-aliases/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Alias gelöscht");
  settle();
  EXPECT_FALSE(db::find<DomainAlias>(pool(), id));
  EXPECT_EQ(
      count_rows("SELECT count(*) FROM domains WHERE name = $1", {std::string("alias.example")}),
      0);
  EXPECT_FALSE(dns_.zone("alias.example."));
  EXPECT_EQ(count_rows("SELECT count(*) FROM dns_zones", {}), 0);
  // The labels add up over the test: the two jobs of the create come first, then the two of the
  // delete. Each time the site is reconfigured before its certificate is issued again.
  EXPECT_EQ(queue_labels(), (std::vector<std::string>{"reconfigure:alias-add", "ssl-reissue",
                                                      "reconfigure:alias-delete", "ssl-reissue"}));
  EXPECT_TRUE(db::find<Domain>(pool(), shop_.id)) << "the aliased domain stays";
}

TEST_F(DomainAliasTest, NameHeldElsewhereIsRefusedAndNothingChanges) {
  auto other = owner();
  // Stored as older rows may hold it: capitals and the final dot.
  auto theirs = domain_row(other, "Theirs.Example.");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, "
      "updated_at) VALUES ($1, $2, $3, 'their-alias.example', now(), now())",
      {theirs.id, other.sub.id, other.customer.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
      "document_root, created_at, updated_at) VALUES ($1, $2, $3, $4, 'blog', 'blog.shop.example', "
      "'blog', now(), now())",
      {shop_.id, site_.id, me_.sub.id, me_.customer.id}));
  // One name for each place where it can be held: a domain of another customer, an alias, the full
  // name of a subdomain, and the aliased domain itself. The first is stored as "Theirs.Example.",
  // so the check has to ignore capitals and the final dot.
  for (std::string name :
       {"theirs.example", "their-alias.example", "blog.shop.example", "shop.example"}) {
    auto r = as(me_.auth, "POST", "/domain-aliases", body(shop_.id, name));
    EXPECT_EQ(head(r), "409 alias_exists | Dieser Name wird bereits verwendet") << name;
    // The administrator gets the same refusal, as a name can be used only once whoever asks.
    r = admin("POST", "/domain-aliases", body(shop_.id, name));
    EXPECT_EQ(r.status, 409) << name << " " << r.body;
  }
  settle();
  // The one alias is the row inserted above, and the two domains are shop.example and the other
  // customer's, so no refused request left a row behind.
  EXPECT_EQ(count_rows("SELECT count(*) FROM domain_aliases", {}), 1);
  EXPECT_EQ(count_rows("SELECT count(*) FROM domains", {}), 2);
  EXPECT_TRUE(dns_.zone_names().empty());
  EXPECT_TRUE(queue_labels().empty());

  // Old data: an alias row over a plain domain of the same name. Deleting
  // the alias takes only shadow rows, never that domain.
  auto plain = domain_row(me_, "plain.example");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, "
      "updated_at) VALUES ($1, $2, $3, 'plain.example', now(), now())",
      {shop_.id, me_.sub.id, me_.customer.id}));
  auto id = scalar("SELECT id FROM domain_aliases WHERE name = 'plain.example'");
  auto r = admin("DELETE", "/domain-aliases/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(db::find<Domain>(pool(), plain.id));
}

// The zone has a row that belongs to another customer. The alias is still created, but its DNS
// part is skipped, and the delete must leave alone what the create did not make.
TEST_F(DomainAliasTest, AnotherCustomersZoneKeepsItsRecords) {
  auto other = owner();
  dns_.add_zone("taken.example.");
  zone_row(other.customer.id, "taken.example.");
  auto r = admin("POST", "/domain-aliases", body(shop_.id, "taken.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  settle();
  EXPECT_TRUE(dns_.contents("taken.example.", "taken.example.", "A").empty());
  EXPECT_EQ(calls("PATCH", "/api/v1/dns/zones"), 0u);
  // The vhost still learns the name.
  EXPECT_EQ(queue_labels(), (std::vector<std::string>{"reconfigure:alias-add", "ssl-reissue"}));

  const auto id = scalar("SELECT id FROM domain_aliases WHERE name = 'taken.example'");
  r = admin("DELETE", "/domain-aliases/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  settle();
  EXPECT_TRUE(dns_.zone("taken.example.")) << "not the alias's zone";
  // The zone's presence alone would not show a delete followed by a new create, so the calls are
  // counted as well.
  EXPECT_EQ(calls("DELETE", "/api/v1/dns/zones"), 0u);
  EXPECT_EQ(
      count_rows("SELECT count(*) FROM dns_zones WHERE customer_id = $1", {other.customer.id}), 1);
}

// Compare the first test, where the zone was new and got a row. Here the create finds it on the
// DNS server and writes none, and without a row the later delete leaves the zone in place.
TEST_F(DomainAliasTest, AZoneThatExistedBeforeIsNotRecordedNorRemoved) {
  // No row: the zone is on the DNS server only, of whoever made it.
  dns_.add_zone("older.example.");
  auto r = as(me_.auth, "POST", "/domain-aliases", body(shop_.id, "older.example"));
  ASSERT_EQ(r.status, 201) << r.body;
  settle();
  EXPECT_EQ(count_rows("SELECT count(*) FROM dns_zones", {}), 0);
  const auto id = scalar("SELECT id FROM domain_aliases WHERE name = 'older.example'");
  r = as(me_.auth, "DELETE", "/domain-aliases/" + std::to_string(id));
  ASSERT_EQ(r.status, 200) << r.body;
  settle();
  EXPECT_TRUE(dns_.zone("older.example."));
}

TEST_F(DomainAliasTest, RefusalsOfTheCreateRoutes) {
  auto other = owner();
  auto theirs = domain_row(other, "theirs.example");
  // The customer is right but the subscription is another's, which the next statement sets. This
  // gets past the ownership check and meets the one for the subscription.
  auto foreign_sub = domain_row(me_, "mixed.example");
  ASSERT_TRUE(
      db::update_id<Domain>(pool(), foreign_sub.id, {{&Domain::subscription_id, other.sub.id}}));
  auto no_customer = bearer_of_new("reseller").front().second;
  // want is compared as a prefix of status, error and message, so "400 " checks the status alone.
  // auth is unused where admin is true.
  struct Case {
    bool admin;
    std::string auth;
    std::string body;
    std::string want;
  };
  // An unknown or foreign domain is a 403 for a customer but a 400 for an administrator, who has
  // no ownership to fail.
  const Case cases[] = {
      {false, no_customer, body(shop_.id, "a.example"), "403 customer not found | "},
      {false, me_.auth, R"({"name":"a.example"})", "400 "},
      {false, me_.auth, R"({"domain_id":1})", "400 "},
      {false, me_.auth, body(shop_.id, "bad_name"),
       "400 invalid_domain_name | Ungültiger Domain-Name"},
      {false, me_.auth, body(theirs.id, "a.example"),
       "403 domain not found | Domain nicht gefunden"},
      {false, me_.auth, body(foreign_sub.id, "a.example"),
       "403 subscription mismatch | Ungültige Subscription"},
      {true, "", body(999, "a.example"), "400 domain not found | Domain nicht gefunden"},
  };
  for (const auto& c : cases) {
    auto r = c.admin ? admin("POST", "/domain-aliases", c.body)
                     : as(c.auth, "POST", "/domain-aliases", c.body);
    EXPECT_TRUE(head(r).starts_with(c.want)) << c.body << " " << r.body;
  }
  // The gate: one alias allowed.
  ASSERT_TRUE(db::update_id<models::Package>(pool(), me_.sub.package_id,
                                             {{&models::Package::max_domain_aliases, 1}}));
  EXPECT_EQ(as(me_.auth, "POST", "/domain-aliases", body(shop_.id, "one.example")).status, 201);
  EXPECT_EQ(error_of(as(me_.auth, "POST", "/domain-aliases", body(shop_.id, "two.example"))),
            "quota_exceeded");
  settle();
  // The only alias is one.example: the request over the limit was refused before it wrote
  // anything.
  EXPECT_EQ(count_rows("SELECT count(*) FROM domain_aliases", {}), 1);
}

TEST_F(DomainAliasTest, ListsAndTheirFilters) {
  auto other = owner();
  auto theirs = domain_row(other, "theirs.example");
  // Inserted straight into the table, so there are no shadow rows, zones or jobs, and the order of
  // insertion decides the order of the lists.
  for (auto [d, o, name] :
       {std::tuple{shop_.id, &me_, "a1.example"}, std::tuple{shop_.id, &me_, "a2.example"},
        std::tuple{theirs.id, &other, "b1.example"}}) {
    DomainAlias a{
        .domain_id = d, .subscription_id = o->sub.id, .customer_id = o->customer.id, .name = name};
    ASSERT_TRUE(db::insert(pool(), a));
  }
  auto names = [](const boost::json::value& list) {
    std::vector<std::string> out;
    for (const auto& a : list.as_array()) out.emplace_back(a.at("name").as_string());
    return out;
  };
  auto r = as(me_.auth, "GET", "/domain-aliases");
  ASSERT_EQ(r.status, 200) << r.body;
  // Newest first: a2.example was inserted after a1.example.
  EXPECT_EQ(names(json_of(r)["data"]), (std::vector<std::string>{"a2.example", "a1.example"}));
  // A foreign subscription in the filter gives an empty list and no error, because the filter only
  // narrows down the customer's own rows.
  r = as(me_.auth, "GET", "/domain-aliases?subscription_id=" + std::to_string(other.sub.id));
  EXPECT_TRUE(json_of(r)["data"].as_array().empty());
  r = as(bearer_of_new("reseller").front().second, "GET", "/domain-aliases");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(json_of(r)["data"].as_array().empty());

  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t total;
  };
  // total counts the matches before paging, so page 2 with two per page shows the third row and
  // still says 3. The search ignores case. sort and order have no effect: by name a1 would come
  // first, but a2 does. A customer_id that is not a number matches nothing, where dropping the
  // filter would list everyone's aliases.
  const Case cases[] = {
      {"", {"b1.example", "a2.example", "a1.example"}, 3},
      {"?per_page=2&page=2", {"a1.example"}, 3},
      {"?search=A2", {"a2.example"}, 1},
      {"?customer_id=" + std::to_string(other.customer.id), {"b1.example"}, 1},
      {"?domain_id=" + std::to_string(shop_.id) + "&sort=name&order=asc",
       {"a2.example", "a1.example"},
       2},
      {"?customer_id=abc", {}, 0},
  };
  for (const auto& c : cases) {
    r = admin("GET", "/domain-aliases" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    auto page = json_of(r)["data"].as_object();
    EXPECT_EQ(names(page["data"]), c.names) << c.query;
    EXPECT_EQ(page["total"].as_int64(), c.total) << c.query;
  }
}

}  // namespace
}  // namespace zorvik::testing
