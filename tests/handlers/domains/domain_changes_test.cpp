// Domain create, update, delete and the mail-service flag through the
// assembled API, against one stand-in agent serving every role.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "worker/lifecycle.h"
#include "worker/site_queue.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Domain;

class DomainChangesTest : public FleetTest {
 protected:
  // The handlers take the queue when the router is built.
  void configure(config::Config&) override { services::SetSiteQueue(*services_, queue_); }
  // The queue is shut down ahead of the base fixture, with a limit of ten seconds. The result is
  // dropped so that the rest of the teardown goes on either way.
  void TearDown() override {
    (void)queue_->Shutdown(10s);
    FleetTest::TearDown();
  }
  // The base comes first, as the rows below need its database. The rows then follow their
  // references: servers, addresses, customer, subscription, site.
  void SetUp() override {
    FleetTest::SetUp();
    srv_ = server({.name = "host1",
                   .hostname = "host1.example",
                   .agent_url = agent_.url(),
                   .agent_token = "tok",
                   .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(),
                   .active = true});
    // Inactive and without an agent, this server exists to be the foreign one: its id and its
    // address must be refused for a subscription that lives on host1.
    other_ = server({.name = "host2", .hostname = "host2.example", .roles = "web", .active = false});
    auto ip = pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, '203.0.113.10', 'shared', true, now(), now()), "
        "($2, '203.0.113.20', 'shared', true, now(), now()) RETURNING id",
        {srv_.id, other_.id});
    ASSERT_TRUE(ip) << ip.error().message();
    // One statement inserts both addresses, and the returned ids are read in the order of the
    // VALUES list: row 0 belongs to host1, row 1 to host2.
    own_ip_ = ip->get<uint64_t>(0, 0);
    foreign_ip_ = ip->get<uint64_t>(1, 0);
    cust_ = h_.customer();
    sub_ = h_.subscription(cust_, h_.package({.max_domains = 10}));
    // The subscription is tied to host1 in the database alone; the copy in sub_ is not refreshed.
    // The placement checks on servers and addresses depend on this link.
    ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2",
                            {srv_.id, sub_.id}));
    site_ = h_.site(sub_, srv_.id);
    auth_cust_ = bearer_of(cust_.user_id);
  }

  // The agent's calls as "METHOD path" once the request's jobs are done.
  std::vector<std::string> seen() {
    // Lifecycle jobs are waited for first and the site queue second, so that a site job put in the
    // queue by a lifecycle job is waited for as well.
    EXPECT_TRUE(services_->lifecycle->wait_jobs(10s));
    EXPECT_TRUE(queue_->wait_until(
        [](const worker::SiteQueue::Stats& s) { return s.queued == 0 && s.running == 0; }, 20s));
    std::vector<std::string> out;
    for (const auto& c : calls(agent_)) out.push_back(c.method + " " + c.path);
    return out;
  }
  static bool has(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  // A name without a row fails the test and yields a default Domain, so later checks on its fields
  // run without touching an empty optional.
  Domain stored(std::string_view name) {
    auto d = db::first(pool(), db::Query<Domain>().where_eq(&Domain::name, std::string(name)));
    EXPECT_TRUE(d) << name;
    return d.value_or(Domain{});
  }
  // Inserts a domain with mail on and no site, bypassing the API, so neither a www twin nor any
  // agent call comes from the preparation. Tests that need a link set it afterwards.
  Domain domain(std::string name, uint64_t customer_id, uint64_t sub_id) {
    Domain d{.subscription_id = sub_id, .customer_id = customer_id, .name = std::move(name),
             .status = "active", .mail_enabled = true};
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&Domain::mail_enabled}}));
    return d;
  }

  // Created together with the fixture and not in SetUp, because configure() hands it to the
  // services while the base is still setting up.
  std::shared_ptr<worker::SiteQueue> queue_ = std::make_shared<worker::SiteQueue>(64);
  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server srv_, other_;
  uint64_t own_ip_ = 0, foreign_ip_ = 0;
  models::Customer cust_;
  models::Subscription sub_;
  models::Site site_;
  std::string auth_cust_;
};

// The request names no subscription, yet the row must end up in the customer's own. Besides the
// row and its twin, a site rebuild, a DKIM key and a DNS zone must follow.
TEST_F(DomainChangesTest, CreateWritesRowTwinAndStartsTheFollowUps) {
  auto r = admin("POST", "/domains",
                 R"({"name":"neu.example","customer_id":)" + std::to_string(cust_.id) +
                     R"(,"site_id":)" + std::to_string(site_.id) + "}");
  ASSERT_EQ(r.status, 201) << r.body;
  auto item = json_of(r)["data"].as_object();
  EXPECT_EQ(text(item["site_domain"]), "shop.example");
  EXPECT_EQ(text(item["status"]), "active");
  EXPECT_EQ(item["mail_enabled"], true);
  auto d = stored("neu.example");
  EXPECT_EQ(d.subscription_id, sub_.id);
  // The www twin is recorded twice: as a domain row marked as an alias on the same site, and as an
  // entry in the alias table.
  auto twin = stored("www.neu.example");
  EXPECT_TRUE(twin.is_alias);
  EXPECT_EQ(twin.site_id.value_or(0), site_.id);
  EXPECT_EQ(db::count(pool(), db::Query<models::DomainAlias>().where_eq(
                                  &models::DomainAlias::name, std::string("www.neu.example")))
                .value_or(0),
            1);
  auto calls = seen();
  EXPECT_TRUE(has(calls, "PUT /api/v1/sites/web_1_abcd/reconfigure")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has(calls, "POST /api/v1/dkim/generate")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(has(calls, "POST /api/v1/dns/zones")) << ::testing::PrintToString(calls);
  EXPECT_EQ(queue_labels(), std::vector<std::string>{"ssl-reissue"});

  // The same name again is refused and adds nothing.
  r = admin("POST", "/domains",
            R"({"name":"neu.example","customer_id":)" + std::to_string(cust_.id) + "}");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(db::count<Domain>(pool()).value_or(0), 2);
}

TEST_F(DomainChangesTest, CreateRefusalsChangeNothing) {
  auto cust2 = h_.customer();
  auto sub2 = h_.subscription(cust2, h_.package());
  // The site stands on the same server as the customer's own and differs in its owner, so the
  // refusal can come only from ownership.
  models::Site foreign_site{.subscription_id = sub2.id, .customer_id = cust2.id,
                            .server_id = srv_.id, .linux_username = "web_2_abcd",
                            .domain = "other.example", .document_root = "public_html",
                            .php_version = "8.3", .active = true};
  ASSERT_TRUE(db::insert(pool(), foreign_site));
  const std::string own = std::to_string(srv_.id);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Each body has one thing out of place, so the error code shows which check caught it. Another
  // customer's site is reported as not found, while another customer's subscription is forbidden.
  std::vector<Case> cases = {
      {R"({"name":"bad_name"})", 400, "invalid_domain_name"},
      {R"({"name":"Bücher.example"})", 400, "invalid_domain_name"},
      {R"({"name":"x.example","site_id":)" + std::to_string(foreign_site.id) + "}", 404,
       "site not found"},
      {R"({"name":"x.example","subscription_id":)" + std::to_string(sub2.id) + "}", 403,
       "forbidden"},
      {R"({"name":"x.example","mail_server_id":)" + std::to_string(other_.id) + "}", 400,
       "invalid_placement"},
      {R"({"name":"x.example","ip_address_id":)" + std::to_string(foreign_ip_) + "}", 400,
       "invalid_placement"},
  };
  // A redirect target that is no absolute http(s) URL, or that could end
  // the web server's directive.
  for (std::string url : {"ftp://x.example/", "https://", "https:///path", "//x.example/",
                          "/relative", "javascript:alert(1)", "https://x.example/a;return 200",
                          "https://x.example/a b", R"(https://x.example/\"x)",
                          "https://x.example/'x", R"(https://x.example/\n)",
                          R"(https://x.example/\u007f)", R"(https://x.example/\\x)",
                          "https://x.example/{x}", "https://x.example/a}", "https://x.example/`id`"})
    cases.push_back({R"({"name":"x.example","status":"redirect","redirect_url":")" + url + "\"}",
                     400, "invalid_redirect_url"});
  // Every case is sent as the customer, since the checks on ownership and placement concern what a
  // customer may refer to.
  for (const auto& c : cases) {
    auto r = as(auth_cust_, "POST", "/domains", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(text(json_of(r)["error"]), c.error) << c.body;
  }
  // A failed count becomes -1 and so cannot pass for an empty table.
  EXPECT_EQ(db::count<Domain>(pool()).value_or(-1), 0);

  // The subscription's own server and address are accepted.
  auto r = as(auth_cust_, "POST", "/domains",
              R"({"name":"x.example","create_www_alias":false,"mail_server_id":)" + own +
                  R"(,"ip_address_id":)" + std::to_string(own_ip_) + "}");
  // Turning the www alias off is what makes the count below 1 instead of 2.
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(db::count<Domain>(pool()).value_or(-1), 1);
}

// Takes one domain to a redirect and back. The way back must remove the redirect's vhost as well
// as rebuild the site, or both would answer for the same name.
TEST_F(DomainChangesTest, UpdateToRedirectWritesTheRedirectVhostAndBack) {
  auto d = domain("alt.example", cust_.id, sub_.id);
  auto r = as(auth_cust_, "PUT", "/domains/" + std::to_string(d.id),
              R"({"status":"redirect","redirect_url":"https://neu.example/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The request gave no redirect type, so 301 is the default that was filled in.
  EXPECT_EQ(stored("alt.example").redirect_type, 301);
  EXPECT_TRUE(has(seen(), "POST /api/v1/redirect-vhost"));
  r = as(auth_cust_, "PUT", "/domains/" + std::to_string(d.id),
         R"({"status":"active","site_id":)" + std::to_string(site_.id) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The list still holds the calls of the first update, but the DELETE path could not have come
  // from it, as that step only created the vhost.
  auto calls = seen();
  EXPECT_TRUE(has(calls, "DELETE /api/v1/redirect-vhost/alt.example"));
  EXPECT_TRUE(has(calls, "PUT /api/v1/sites/web_1_abcd/reconfigure"));
  EXPECT_EQ(stored("alt.example").site_id.value_or(0), site_.id);

  // A target the web server could not take safely is refused and changes nothing.
  r = as(auth_cust_, "PUT", "/domains/" + std::to_string(d.id),
         R"({"status":"redirect","redirect_url":"https://neu.example/; return 200 x"})");
  // The first 25 characters are the status, the error code and the space after it; the message
  // that follows is left out of the comparison.
  EXPECT_EQ(head(r).substr(0, 25), "400 invalid_redirect_url ") << r.body;
  EXPECT_EQ(stored("alt.example").status, "active");
  // Going back to active kept the earlier target in the row, so this also shows that the refused
  // one did not replace it.
  EXPECT_EQ(stored("alt.example").redirect_url, "https://neu.example/");

  // Another customer's domain is not found, and stays as it was.
  auto cust2 = h_.customer();
  r = as(bearer_of(cust2.user_id), "PUT", "/domains/" + std::to_string(d.id), R"({})");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(stored("alt.example").site_id.value_or(0), site_.id);
}

// An update must tell a link that is absent from the body from one named as null or 0: the first
// stays as it is, the others are cleared.
TEST_F(DomainChangesTest, AnUpdateKeepsTheLinksItLeavesOut) {
  auto d = domain("linked.example", cust_.id, sub_.id);
  // The links are written straight to the table, so the request under test is the first update the
  // API sees for this domain.
  ASSERT_TRUE(pool().exec(
      "UPDATE domains SET site_id = $1, mail_server_id = $2, ip_address_id = $3 WHERE id = $4",
      {site_.id, srv_.id, own_ip_, d.id}));
  const std::string path = "/domains/" + std::to_string(d.id);
  auto r = as(auth_cust_, "PUT", path, R"({"status":"disabled"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Domain now = stored("linked.example");
  EXPECT_EQ(now.status, "disabled");
  EXPECT_EQ(now.site_id.value_or(0), site_.id);
  EXPECT_EQ(now.mail_server_id.value_or(0), srv_.id);
  EXPECT_EQ(now.ip_address_id.value_or(0), own_ip_);

  // Named as null or 0, a link goes.
  r = admin("PUT", path, R"({"site_id":null,"mail_server_id":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  now = stored("linked.example");
  EXPECT_FALSE(now.site_id.has_value());
  EXPECT_FALSE(now.mail_server_id.has_value());
  // The address was not named in this request either, so it stays while the two links beside it
  // are removed.
  EXPECT_EQ(now.ip_address_id.value_or(0), own_ip_);
}

// When a domain leaves a site, the web server configuration of that site has to be written again,
// or it would go on serving the name.
TEST_F(DomainChangesTest, TheSiteADomainLeavesIsRebuiltWithoutIt) {
  // Both sites share a server and an agent, so their rebuilds are told apart by the user name in
  // the path.
  models::Site second{.subscription_id = sub_.id, .customer_id = cust_.id,
                      .server_id = srv_.id, .linux_username = "web_2_abcd",
                      .domain = "blog.example", .document_root = "public_html",
                      .php_version = "8.3", .active = true};
  ASSERT_TRUE(db::insert(pool(), second));
  // Collects the bodies of all rebuilds of one site so far, oldest first, so back() is the latest.
  const auto rebuilds = [&](std::string_view user) {
    std::vector<std::string> bodies;
    for (const auto& c : calls(agent_))
      if (c.method == "PUT" && c.path == "/api/v1/sites/" + std::string(user) + "/reconfigure")
        bodies.push_back(c.body);
    return bodies;
  };
  struct Case {
    std::string what, body;
    bool to_second = false;
  };
  const Case cases[] = {
      {"unlinked", R"({"site_id":null})"},
      {"moved", R"({"site_id":)" + std::to_string(second.id) + "}", true},
      {"left for a redirect",
       R"({"site_id":null,"status":"redirect","redirect_url":"https://x.example/"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "move" + std::to_string(++n) + ".example";
    auto d = domain(name, cust_.id, sub_.id);
    // The link is set in the table and not through the API, so that it causes no rebuild of its
    // own and the count taken next is exact.
    ASSERT_TRUE(db::update_id<Domain>(pool(), d.id, {{&Domain::site_id, site_.id}}));
    const size_t before_old = rebuilds("web_1_abcd").size();
    auto r = as(auth_cust_, "PUT", "/domains/" + std::to_string(d.id), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    (void)seen();
    // Exactly one more rebuild is expected. On the second pass, for example, the old site goes
    // from one to two, and the new body must not contain move2.example. A missing rebuild and a
    // repeated one both fail here.
    auto old_site = rebuilds("web_1_abcd");
    ASSERT_EQ(old_site.size(), before_old + 1);
    EXPECT_EQ(old_site.back().find(name), std::string::npos) << old_site.back();
    if (c.to_second) {
      auto new_site = rebuilds("web_2_abcd");
      ASSERT_FALSE(new_site.empty());
      // The site that gains the domain must be rebuilt too, this time with the name in its body.
      EXPECT_NE(new_site.back().find(name), std::string::npos) << new_site.back();
    }
  }
}

// Mail cannot be switched off while addresses still depend on the domain. Here a single forwarder
// blocks it, and the same request passes once that is deleted.
TEST_F(DomainChangesTest, MailServiceOffOnlyWithoutMailObjects) {
  auto d = domain("post.example", cust_.id, sub_.id);
  // The forwarder has no domain column filled here, so its tie to post.example is the part of the
  // source address after the @. The destination lies in another domain.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO forwarders (subscription_id, customer_id, source, destination, created_at, "
      "updated_at) VALUES ($1, $2, 'sales@post.example', 'x@y.example', now(), now())",
      {sub_.id, cust_.id}));
  const std::string path = "/domains/" + std::to_string(d.id) + "/mail-service/";
  auto r = as(auth_cust_, "POST", path + "disable");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(text(json_of(r)["error"]), "mail_objects_exist");
  // The refusal must leave the flag on, not switch it off before the check.
  EXPECT_TRUE(stored("post.example").mail_enabled);
  ASSERT_TRUE(pool().exec("DELETE FROM forwarders"));
  r = as(auth_cust_, "POST", path + "disable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["mail_enabled"], false);
  EXPECT_FALSE(stored("post.example").mail_enabled);
  r = admin("POST", "/domains/" + std::to_string(d.id) + "/mail-service/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(stored("post.example").mail_enabled);
}

// Owning a domain row does not give a customer the zone of the same name. Both domains belong to
// one customer, but the zone theirs.example. belongs to another and must survive the deletion.
TEST_F(DomainChangesTest, DeleteCleansMailAndOnlyTheOwnersZone) {
  auto cust2 = h_.customer();
  auto sub2 = h_.subscription(cust2, h_.package());
  auto own = domain("mine.example", cust_.id, sub_.id);
  auto squat = domain("theirs.example", cust_.id, sub_.id);
  ASSERT_TRUE(pool().exec(
      "INSERT INTO dns_zones (subscription_id, customer_id, zone_name, kind, created_at, "
      "updated_at) VALUES ($1, $2, 'mine.example.', 'Native', now(), now()), "
      "($3, $4, 'theirs.example.', 'Native', now(), now())",
      {sub_.id, cust_.id, sub2.id, cust2.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, "
      "updated_at) VALUES ($1, $2, 'info@mine.example', 'mine.example', now(), now())",
      {sub_.id, cust_.id}));
  auto r = as(auth_cust_, "DELETE", "/domains/" + std::to_string(own.id));
  ASSERT_EQ(r.status, 200) << r.body;
  r = as(auth_cust_, "DELETE", "/domains/" + std::to_string(squat.id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Both deletions have finished by now, so the missing call for theirs.example below is a real
  // absence and not a job still waiting.
  auto calls = seen();
  // The zone is stored with a final dot but addressed without it in the agent's path.
  EXPECT_TRUE(has(calls, "DELETE /api/v1/dns/zones/mine.example")) << ::testing::PrintToString(calls);
  EXPECT_FALSE(has(calls, "DELETE /api/v1/dns/zones/theirs.example"));
  EXPECT_TRUE(has(calls, "DELETE /api/v1/email/mailboxes/info@mine.example"))
      << ::testing::PrintToString(calls);
  EXPECT_EQ(db::count<Domain>(pool()).value_or(-1), 0);
  auto left = pool().exec("SELECT count(*) FROM mailboxes");
  ASSERT_TRUE(left);
  // The mailbox row goes together with the domain, in addition to the call that removes it on the
  // agent.
  EXPECT_EQ(left->get<int64_t>(0, 0), 0);
}

// Which server must clear a mailbox depends on the layout: gateway entries go from the gateway,
// the mailbox itself from the server holding it. Each case gives the first server a role and adds
// a second server for mail.
TEST_F(DomainChangesTest, DeleteClearsTheMailboxesWhereTheyWereCreated) {
  struct Case {
    std::string what, first_roles, mail_roles, domain;
    std::vector<std::string> on_first, not_on_first, on_mail;
  };
  // In the split layout the user and proxy entries are removed by mailbox address, but the
  // transport entry by domain. The plain mailbox path must not be used on the gateway, as no mail
  // is stored there.
  const Case cases[] = {
      // The standalone host is the gateway; the mail lives on a storage
      // server behind it.
      {"split layout", "standalone", "mail_storage", "split.example",
       {"DELETE /api/v1/mail-gateway/virtual-users/info@split.example",
        "DELETE /api/v1/mail-gateway/dovecot-proxy-map/info@split.example",
        "DELETE /api/v1/mail-gateway/transport-map/split.example"},
       {"DELETE /api/v1/email/mailboxes/info@split.example"},
       {"DELETE /api/v1/mail-storage/mailbox/info@split.example"}},
      // No gateway: the domain's own mail server holds them, not the first
      // server.
      {"no gateway", "web", "mail", "post.example",
       {},
       {"DELETE /api/v1/email/mailboxes/info@post.example"},
       {"DELETE /api/v1/email/mailboxes/info@post.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same first server changes its role from case to case, so one fixture can stand for both
    // layouts.
    ASSERT_TRUE(pool().exec("UPDATE servers SET roles = $1 WHERE id = $2", {c.first_roles, srv_.id}));
    StandInAgent mail_agent;
    // The second server has its own agent, so calls that went to the wrong host show up in the
    // wrong list.
    auto mail = agent_server(mail_agent, "mx-" + c.domain, c.mail_roles);
    auto d = domain(c.domain, cust_.id, sub_.id);
    // Names the server that holds the domain's mail; in the case without a gateway this link
    // decides where the deletion goes.
    ASSERT_TRUE(db::update_id<Domain>(pool(), d.id, {{&Domain::mail_server_id, mail.id}}));
    ASSERT_TRUE(pool().exec(
        "INSERT INTO mailboxes (subscription_id, customer_id, email, domain, created_at, "
        "updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        {sub_.id, cust_.id, "info@" + c.domain, c.domain}));
    auto r = as(auth_cust_, "DELETE", "/domains/" + std::to_string(d.id));
    ASSERT_EQ(r.status, 200) << r.body;
    // seen() also waits for the jobs, so it must run before the mail agent's calls are read below.
    // Calls from the earlier case are still in this list, but they carry that case's domain name.
    auto on_first = seen();
    for (const auto& want : c.on_first)
      EXPECT_TRUE(has(on_first, want)) << want << ::testing::PrintToString(on_first);
    for (const auto& unwanted : c.not_on_first)
      EXPECT_FALSE(has(on_first, unwanted)) << unwanted;
    std::vector<std::string> on_mail;
    for (const auto& call : calls(mail_agent)) on_mail.push_back(call.method + " " + call.path);
    for (const auto& want : c.on_mail)
      EXPECT_TRUE(has(on_mail, want)) << want << ::testing::PrintToString(on_mail);
    EXPECT_EQ(scalar("SELECT count(*) FROM mailboxes"), 0);
    ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {mail.id}));
  }
}

}  // namespace
}  // namespace zorvik::testing
