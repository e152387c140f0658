// Names across customers: a name that differs from another customer's domain
// only in letter case or a final dot, or lies below such a domain, is that
// customer's on every route that creates, links or acts on it by name.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/domains/dns_fixture.h"
#include "models/domains.h"
#include "models/sites.h"
#include "services/dns/domain_names.h"
#include "services/services.h"
#include "worker/lifecycle.h"
#include "worker/site_queue.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Domain;

// Two customers, A and B, share one server and hold names that clash once they are folded. Tests
// send requests through the routes, call settle() so that background work is done, and then
// compare the agent's recorded calls and the rows() counts with those from before. SetUp() writes
// the clashing rows straight into the database.
class NameHoldersTest : public DNSTest {
 protected:
  // Gives the services the fixture's own queue, which lets settle() wait on its counters and
  // TearDown() shut it down.
  void configure(config::Config&) override { services::SetSiteQueue(*services_, queue_); }
  void SetUp() override {
    DNSTest::SetUp();
    srv_ = agent_server(agent_, "host1", "standalone", "203.0.113.10");
    a_ = owner();
    b_ = owner();
    // Both subscriptions go on the same server, the one that site() also puts its sites on.
    for (const auto* o : {&a_, &b_})
      ASSERT_TRUE(pool().exec("UPDATE subscriptions SET server_id = $1 WHERE id = $2",
                              {srv_.id, o->sub.id}));
    a_dom_ = row(a_, "conf-a.example");
    a_parked_ = row(a_, "parked-a.example");
    b_site_ = site(b_, "b-own.example", "web_2_abcd");
    // b_dom_ is the one row SetUp() links to a site; the link gives B a site to name in the
    // subdomain and linking cases.
    b_dom_ = row(b_, "b-own.example", b_site_.id);
    // Rows from before names were compared folded: B's letter-case twin of
    // A's domain, and A's name below B's domain.
    b_twin_ = row(b_, "CONF-A.EXAMPLE");
    // B holds b-own.example, yet x.b-own.example is A's, so B's own domain does not entitle B to
    // each name below it.
    a_below_b_ = row(a_, "x.b-own.example");
    // Stored with its final dot and not kept in a field, since the case that needs it asks for
    // dotted-a.example by name.
    row(a_, "dotted-a.example.");
    // Lets the catch-all case be answered for the name's holder, not for what the package permits.
    ASSERT_TRUE(pool().exec("UPDATE packages SET perm_catch_all = true"));
    reseller_ = h_.reseller();
  }
  // The queue is stopped before the base takes down the rest, so that its work does not run on
  // into that.
  void TearDown() override {
    (void)queue_->Shutdown(10s);
    DNSTest::TearDown();
  }

  // Inserts directly, past the routes and their name checks, which is how a twin of another
  // customer's domain can exist here. A site_id of 0 is written as no site. Failures use EXPECT,
  // because ASSERT cannot be used in a function that returns a value.
  Domain row(const Owner& o, std::string name, uint64_t site_id = 0) {
    Domain d{.subscription_id = o.sub.id,
             .customer_id = o.customer.id,
             .site_id = site_id ? std::optional<uint64_t>(site_id) : std::nullopt,
             .name = std::move(name),
             .status = "active",
             .mail_enabled = true};
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&Domain::mail_enabled}}));
    return d;
  }
  // Adds only the site's row; linking a domain to it is a separate step, done by passing the
  // site's id to row().
  models::Site site(const Owner& o, std::string domain, std::string user) {
    models::Site s{.subscription_id = o.sub.id,
                   .customer_id = o.customer.id,
                   .server_id = srv_.id,
                   .linux_username = std::move(user),
                   .domain = std::move(domain),
                   .document_root = "public_html",
                   .php_version = "8.3",
                   .active = true};
    EXPECT_TRUE(db::insert(pool(), s));
    return s;
  }
  // Waits for the lifecycle jobs and then for a queue with nothing waiting or running. Without it
  // a check could run before a late agent call or row appears. A failed ASSERT leaves only this
  // helper, so the calling test goes on.
  void settle() {
    ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
    ASSERT_TRUE(queue_->wait_until(
        [](const worker::SiteQueue::Stats& s) { return s.queued == 0 && s.running == 0; }, 20s));
  }
  // Every table a refused request might have written to.
  std::string rows() {
    // Joins the counts in a fixed order, so one string comparison covers them all and the
    // differing position tells which table changed. The last two parts count rows in a given
    // state, a reseller's panel domain being set and a domain being linked to a site, because
    // those requests update a row and would leave plain counts as they were.
    return std::to_string(scalar("SELECT count(*) FROM domains", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM domain_aliases", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM subdomains", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM sites", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM dns_zones", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM catch_alls", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM domain_spam_settings", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM subscriptions", {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM resellers WHERE branding_custom_domain <> ''",
                                 {})) + "/" +
           std::to_string(scalar("SELECT count(*) FROM domains WHERE site_id IS NOT NULL", {}));
  }
  static std::string id(uint64_t v) { return std::to_string(v); }

  // Created along with the fixture object, so it is there when configure() hands it over; the
  // services share ownership.
  std::shared_ptr<worker::SiteQueue> queue_ = std::make_shared<worker::SiteQueue>(64);
  models::Server srv_;
  Owner a_, b_;
  Domain a_dom_, a_parked_, b_dom_, b_twin_, a_below_b_;
  models::Site b_site_;
  models::Reseller reseller_;
};

// Runs each case against the same data and checks three things: the exact refusal, no further
// agent call, and unchanged row counts.
TEST_F(NameHoldersTest, AnotherCustomersNameIsRefusedWithoutAgentCallOrRow) {
  // Picks the token, and for the admin also the path, that the loop below sends the request with.
  enum class Who { kCustomerB, kAdmin, kReseller };
  struct Case {
    std::string what;
    Who who;
    std::string method, path, body;
    std::string want;  // head() of the answer; "" for a prefix check below
    std::string want_prefix = "";
  };
  // An admin may act for anyone, so the admin cases name B as the customer, or use B's domain, and
  // the holder is judged for B.
  const std::string b = id(b_.customer.id);
  // The same conflict is worded in two ways: the domain, subdomain and site routes give the first
  // answer, the alias routes the second.
  const std::string taken = "409 domain already in use | Diese Domain ist bereits vergeben";
  const std::string alias = "409 alias_exists | Dieser Name wird bereits verwendet";
  // The names reach A's rows in different ways. Shop.CONF-A.example folds to shop.conf-a.example,
  // whose parent conf-a.example is A's; label X under b-own.example gives x.b-own.example, which
  // is A's row. The twin cases use B's own row id, and B is still refused because the folded name
  // is also A's. Provisioning and zone cases set want_prefix and leave want empty.
  const std::vector<Case> cases = {
      {"domain in other case", Who::kCustomerB, "POST", "/domains", R"({"name":"Conf-A.example"})",
       taken},
      {"domain of a row with a final dot", Who::kCustomerB, "POST", "/domains",
       R"({"name":"dotted-a.example"})", taken},
      {"domain below", Who::kCustomerB, "POST", "/domains", R"({"name":"shop.conf-a.example"})",
       taken},
      {"admin domain below, for B", Who::kAdmin, "POST", "/admin/domains",
       R"({"name":"Shop.CONF-A.example","customer_id":)" + b + "}", taken},
      {"alias in other case", Who::kCustomerB, "POST", "/domain-aliases",
       R"({"domain_id":)" + id(b_dom_.id) + R"(,"name":"PARKED-A.example"})", alias},
      {"alias below", Who::kCustomerB, "POST", "/domain-aliases",
       R"({"domain_id":)" + id(b_dom_.id) + R"(,"name":"mine.conf-a.example"})", alias},
      {"admin alias below, for B", Who::kAdmin, "POST", "/admin/domain-aliases",
       R"({"domain_id":)" + id(b_dom_.id) + R"(,"name":"mine.Parked-A.example"})", alias},
      {"subdomain at A's name", Who::kCustomerB, "POST", "/subdomains",
       R"({"domain_id":)" + id(b_dom_.id) + R"(,"site_id":)" + id(b_site_.id) + R"(,"name":"X"})",
       taken},
      {"admin subdomain at A's name", Who::kAdmin, "POST", "/admin/subdomains",
       R"({"domain_id":)" + id(b_dom_.id) + R"(,"site_id":)" + id(b_site_.id) + R"(,"name":"x"})",
       taken},
      {"site in other case", Who::kCustomerB, "POST", "/sites",
       R"({"domain":"CONF-A.example","php_version":"8.3"})", taken},
      {"site on a parked domain", Who::kCustomerB, "POST", "/sites",
       R"({"domain":"Parked-A.Example","php_version":"8.3"})", taken},
      {"site below", Who::kCustomerB, "POST", "/sites",
       R"({"domain":"www.conf-a.example","php_version":"8.3"})", taken},
      {"admin site below, for B", Who::kAdmin, "POST", "/sites",
       R"({"domain":"blog.parked-a.example","php_version":"8.3","customer_id":)" + b + "}", taken},
      {"catch-all of the twin", Who::kCustomerB, "POST", "/email/catchalls",
       R"({"domain":"CONF-A.EXAMPLE","destination":"all@b-own.example"})",
       "403 domain not owned | Diese Domain gehört nicht zu diesem Kunden"},
      {"spam settings of the twin", Who::kCustomerB, "PUT", "/email/spam-settings/" + id(b_twin_.id),
       R"({"reject_threshold":20})", "404 domain not found | "},
      {"HTTPS on for the twin", Who::kCustomerB, "POST", "/domains/" + id(b_twin_.id) + "/ssl/enable",
       "", "404 domain not found | Domain nicht gefunden"},
      {"HTTPS off for the twin", Who::kCustomerB, "POST",
       "/domains/" + id(b_twin_.id) + "/ssl/disable", "", "404 domain not found | Domain nicht gefunden"},
      {"wildcard for the twin", Who::kCustomerB, "POST",
       "/domains/" + id(b_twin_.id) + "/ssl/enable-wildcard", "", "404 not found | Domain nicht gefunden"},
      {"twin linked to a site", Who::kCustomerB, "PUT", "/domains/" + id(b_twin_.id),
       R"({"site_id":)" + id(b_site_.id) + "}", taken},
      {"zone below A's name under B's domain", Who::kCustomerB, "POST", "/dns/zones",
       R"({"zone_name":"x.b-own.example"})", "", "403 access denied"},
      {"admin zone below, for B", Who::kAdmin, "POST", "/admin/dns/zones",
       R"({"zone_name":"sub.conf-a.example","customer_id":)" + b + "}", "", "403 access denied"},
      {"reseller panel domain", Who::kReseller, "PUT", "/reseller/branding",
       R"({"branding_custom_domain":"Conf-A.example"})",
       "409 domain_taken | Diese Domain wird bereits verwendet"},
      {"reseller panel domain below another's domain", Who::kReseller, "PUT",
       "/reseller/branding", R"({"branding_custom_domain":"x.b-own.example"})",
       "409 domain_taken | Diese Domain wird bereits verwendet"},
      {"provisioning below", Who::kAdmin, "POST", "/admin/subscriptions",
       R"({"customer_id":)" + b + R"(,"package_id":)" + id(b_.sub.package_id) +
           R"(,"domain":"shop.conf-a.example"})",
       "", "409 Erstellung fehlgeschlagen: die Domain"},
      {"provisioning in other case", Who::kAdmin, "POST", "/admin/subscriptions",
       R"({"customer_id":)" + b + R"(,"package_id":)" + id(b_.sub.package_id) +
           R"(,"domain":"PARKED-A.example"})",
       "", "409 Erstellung fehlgeschlagen: die Domain"},
  };
  const std::string reseller_auth = bearer_of(reseller_.user_id);
  // The baseline must be taken after setup work has ended, or a late row would be blamed on the
  // first case.
  settle();
  const std::string before = rows();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Counted anew for each case, since the list may already hold earlier calls; the check is that
    // it does not grow.
    const size_t calls_before = agent_.calls().size();
    agent_.strict();
    HttpResponse r;
    // Admin paths come in two forms. One that starts with /admin is called in full, as in
    // /api/v1/admin/domains, while /sites gets /admin put before it and goes through as().
    if (c.who == Who::kAdmin)
      r = c.path.starts_with("/admin") ? call(c.method, "/api/v1" + c.path, c.body,
                                              {{"Authorization", auth_}})
                                       : as(auth_, c.method, "/admin" + c.path, c.body);
    else
      r = as(c.who == Who::kReseller ? reseller_auth : b_.auth, c.method, c.path, c.body);
    // An empty want would match no answer, so it selects the prefix check.
    if (!c.want.empty())
      EXPECT_EQ(head(r), c.want) << r.body;
    else
      EXPECT_TRUE(head(r).starts_with(c.want_prefix)) << head(r);
    // A refusal could still have started background work, so the calls and rows are compared only
    // after that has ended.
    settle();
    EXPECT_EQ(agent_.calls().size(), calls_before);
    agent_.strict(false);
    // The baseline is not renewed between cases, so a row left by one case also shows in those
    // after it.
    EXPECT_EQ(rows(), before);
  }
}

// The registry holds conf-a.example, the folded form of both A's domain and B's twin. Removing
// certificates by folded name when B deletes the twin would take away the one A still uses.
TEST_F(NameHoldersTest, DeletingATwinLeavesTheOtherCustomersCertificate) {
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, created_at, "
      "updated_at) VALUES ('conf-a.example', 'letsencrypt', '/c', '/k', now(), now(), now())"));
  auto r = as(b_.auth, "DELETE", "/domains/" + id(b_twin_.id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Clean-up may go on after the answer, so the absence of certificate calls means something only
  // once it has ended.
  settle();
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'conf-a.example'", {}), 1);
  // Looks at the path of each recorded call, whatever its method, so reading or removing a
  // certificate or a mail SNI entry would both fail.
  for (const auto& c : agent_.calls())
    EXPECT_FALSE(c.path.find("ssl") != std::string::npos || c.path.find("sni") != std::string::npos)
        << c.method << " " << c.path;
}

// The counterpart of the refusals: folding must not lock customers out of their own names. Each
// name here is new or has a parent held by the same customer.
TEST_F(NameHoldersTest, OwnNamesInAnyCaseStillWork) {
  // Without the old twins, whose names no customer holds alone.
  for (uint64_t old : {b_twin_.id, a_below_b_.id}) ASSERT_TRUE(db::remove_id<Domain>(pool(), old));
  // Below one's own domain, and a fresh name, as before.
  EXPECT_EQ(as(a_.auth, "POST", "/domains", R"({"name":"Shop.Conf-A.example"})").status, 201);
  // No row holds free-b.example or a parent of it, so B gets it.
  EXPECT_EQ(as(b_.auth, "POST", "/domains", R"({"name":"free-b.example"})").status, 201);
  // mine.CONF-A.example folds to a name below conf-a.example, which is A's, so the alias that was
  // refused to B is allowed here.
  auto r = as(a_.auth, "POST", "/domain-aliases",
              R"({"domain_id":)" + id(a_dom_.id) + R"(,"name":"mine.CONF-A.example"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The subdomain request needs a site id, and SetUp() gives A none, so the site is added
  // directly.
  auto a_site = site(a_, "conf-a.example", "web_1_abcd");
  r = as(a_.auth, "POST", "/subdomains",
         R"({"domain_id":)" + id(a_dom_.id) + R"(,"site_id":)" + id(a_site.id) +
             R"(,"name":"blog"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // A customer's own site on its own parked domain, named in another case.
  agent_.on("POST", "/api/v1/sites", {.status = 200});
  r = as(a_.auth, "POST", "/sites", R"({"domain":"PARKED-A.example","php_version":"8.3"})");
  EXPECT_EQ(r.status, 201) << r.body;
  settle();
  // The parked row took the site; no twin row was made.
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE lower(name) = 'parked-a.example'", {}), 1);
  // Read again because a_parked_ is the copy from SetUp(), which has no site.
  auto parked = db::find<Domain>(pool(), a_parked_.id);
  ASSERT_TRUE(parked);
  // A NULL link and a link of 0 both fail here.
  EXPECT_NE(parked->site_id.value_or(0), 0u);
  // The name is stored as given.
  EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE name = 'Shop.Conf-A.example'", {}), 1);
}

// The list starts with the folded name itself and goes on to each parent, nearest first.
// Shop.A.Example. loses its final dot and its capitals, then one label at a time from the left,
// ending at example.
TEST(DomainNames, FoldedNameAndParents) {
  EXPECT_EQ(services::FoldedNameAndParents("Shop.A.Example."),
            (std::vector<std::string>{"shop.a.example", "a.example", "example"}));
  EXPECT_EQ(services::FoldedNameAndParents("example"), std::vector<std::string>{"example"});
  // Without a label there is no name to look up, so the result is an empty list and not a list
  // with one empty string.
  EXPECT_TRUE(services::FoldedNameAndParents("").empty());
  EXPECT_TRUE(services::FoldedNameAndParents(".").empty());
}

}  // namespace
}  // namespace zorvik::testing
