// Subdomains: the document-root rule as a table, and the six routes through
// the assembled API against one stand-in agent serving every role.

#include "handlers/domains/subdomain_handler.h"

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

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Subdomain;

// Calls the resolver directly, without database or agent. The requested folder is cleaned as if it
// hung from the root of the web space, so leading ".." steps drop away: "../../etc" becomes "/etc"
// and ends as "etc" below the web space. Blank input, "/" and "." clean to nothing, and the
// default, "subdomains/" plus the name, takes their place.
TEST(SubdomainDocRoot, StaysInsideTheWebSpace) {
  struct Case {
    // absolute is the path as the row stores it; relative is the same folder seen from the web
    // space, which is what the agent's mkdir call gets in the create test below.
    std::string name, requested, absolute, relative;
    bool ok;
  };
  const std::string h = "/var/www/customers/web_1";
  // The climbing names differ by what the cleaning leaves. "subdomains/../.." cleans to nothing,
  // so the raw default is joined and lands one level above the web space, with relative ".." and
  // ok false. "subdomains/../../x" cleans to "/x" and stays below as "x". The refused blog rows
  // fail for a character such as a blank, ";", "{" or "$", not for their location.
  const Case cases[] = {
      {"blog", "", h + "/subdomains/blog", "subdomains/blog", true},
      {"blog", "  \t", h + "/subdomains/blog", "subdomains/blog", true},
      {"blog", "/", h + "/subdomains/blog", "subdomains/blog", true},
      {"blog", ".", h + "/subdomains/blog", "subdomains/blog", true},
      {"blog", "public_html", h + "/public_html", "public_html", true},
      {"blog", "/var/www/x", h + "/var/www/x", "var/www/x", true},
      {"blog", "../../etc", h + "/etc", "etc", true},
      {"blog", "../x", h + "/x", "x", true},
      {"blog", "a//b/./c/", h + "/a/b/c", "a/b/c", true},
      // Names that climb; the handler refuses them before this point. Only
      // the default taken after a rooted cleaning left nothing can climb.
      {"..", "", h, ".", true},
      {"../..", "", "/var/www/customers", "..", false},
      {"../../x", "", h + "/x", "x", true},
      // What the vhost would read as its own syntax.
      {"blog", "public_html;\n\troot /etc;\n#", h + "/public_html;\n\troot /etc;\n#",
       "public_html;\n\troot /etc;\n#", false},
      {"blog", "web/{x}", h + "/web/{x}", "web/{x}", false},
      {"blog", "web x", h + "/web x", "web x", false},
      {"blog", "web/$host", h + "/web/$host", "web/$host", false},
      {"blog", "web/current", h + "/web/current", "web/current", true},
  };
  for (const auto& c : cases) {
    auto r = handlers::resolveSubdomainDocRoot("web_1", c.name, c.requested);
    EXPECT_EQ(r.absolute, c.absolute) << c.name << " " << c.requested;
    EXPECT_EQ(r.relative, c.relative) << c.name << " " << c.requested;
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.requested;
  }
}

class SubdomainsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // An empty table at the start lets rows() be compared with absolute counts and lets db::first
    // pick the one row a test has made.
    ASSERT_TRUE(pool().exec("TRUNCATE subdomains RESTART IDENTITY CASCADE"));
    srv_ = server({.name = "host1",
                   .hostname = "host1.example",
                   .agent_url = agent_.url(),
                   .agent_token = "tok",
                   .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(),
                   .active = true});
    ASSERT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, '203.0.113.10', 'shared', true, now(), now())",
        {srv_.id}));
    cust_ = h_.customer();
    sub_ = h_.subscription(cust_, h_.package());
    site_ = site(cust_, sub_.id, "web_1_abcd", "shop.example");
    domain_ = domain(cust_, sub_.id, "shop.example");
    auth_cust_ = bearer_of(cust_.user_id);
  }

  // Writes the row straight to the database, so no agent call is made that a test would have to
  // subtract. The returned model carries the id that request bodies need. Passing 0 as sub_id
  // makes a site without a subscription.
  models::Site site(const models::Customer& c, uint64_t sub_id, std::string user,
                    std::string name) {
    models::Site s{.subscription_id = sub_id,
                   .customer_id = c.id,
                   .server_id = srv_.id,
                   .linux_username = std::move(user),
                   .domain = std::move(name),
                   .document_root = "public_html",
                   .php_version = "8.3",
                   .active = true};
    EXPECT_TRUE(db::insert(pool(), s));
    return s;
  }
  models::Domain domain(const models::Customer& c, uint64_t sub_id, std::string name) {
    models::Domain d{
        .subscription_id = sub_id, .customer_id = c.id, .name = std::move(name), .status = "active"};
    EXPECT_TRUE(db::insert(pool(), d));
    return d;
  }
  // name goes in as raw JSON text without escaping. extra has to bring its own leading comma,
  // because it lands between the closing quote of the name and the final brace.
  std::string body(std::string name, std::string extra = {}) const {
    return R"({"domain_id":)" + std::to_string(domain_.id) + R"(,"site_id":)" +
           std::to_string(site_.id) + R"(,"name":")" + name + "\"" + extra + "}";
  }
  // The agent's calls once the request's jobs are done.
  std::vector<AgentCall> seen() {
    // The follow-ups run as jobs beside the request, so reading the log without waiting could miss
    // them. The log covers the whole test so far, which is why the delete test cuts off its older
    // part.
    EXPECT_TRUE(services_->lifecycle->wait_jobs(10s));
    return agent_.calls();
  }
  static std::vector<AgentCall> of(const std::vector<AgentCall>& calls, std::string_view method,
                                   std::string_view path) {
    std::vector<AgentCall> out;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(out),
                 [&](const AgentCall& c) { return c.method == method && c.path == path; });
    return out;
  }
  // A failed count becomes -1, which no expected value here equals, so a database error cannot
  // pass for an empty table.
  int64_t rows() { return db::count<Subdomain>(pool()).value_or(-1); }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server srv_;
  models::Customer cust_;
  models::Subscription sub_;
  models::Site site_;
  models::Domain domain_;
  std::string auth_cust_;
};

TEST_F(SubdomainsTest, CreateStoresTheAbsoluteRootAndStartsTheFollowUps) {
  auto r = as(auth_cust_, "POST", "/subdomains", body("blog"));
  ASSERT_EQ(r.status, 201) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "Subdomain erstellt");
  auto& item = o["data"].as_object();
  EXPECT_EQ(text(item["full_name"]), "blog.shop.example");
  EXPECT_EQ(text(item["document_root"]), "/var/www/customers/web_1_abcd/subdomains/blog");
  // The request names no PHP version and the site runs 8.3, so 8.4 shows that a default is taken
  // and the site's version is not inherited.
  EXPECT_EQ(text(item["php_version"]), "8.4");
  EXPECT_EQ(item["active"], true);
  EXPECT_EQ(item["customer_id"].as_int64(), static_cast<int64_t>(cust_.id));
  EXPECT_EQ(item["subscription_id"].as_int64(), static_cast<int64_t>(sub_.id));

  auto calls = seen();
  auto mkdir = of(calls, "POST", "/api/v1/filemanager/mkdir");
  ASSERT_EQ(mkdir.size(), 1u);
  auto sent = boost::json::parse(mkdir[0].body).as_object();
  EXPECT_EQ(text(sent["username"]), "web_1_abcd");
  // The agent gets the user name and a path relative to that user's web space, while the row and
  // the answer hold the absolute one.
  EXPECT_EQ(text(sent["path"]), "subdomains/blog");

  auto patch = of(calls, "PATCH", "/api/v1/dns/zones/shop.example/records");
  ASSERT_EQ(patch.size(), 1u);
  auto set = boost::json::parse(patch[0].body).as_object()["rrsets"].as_array().at(0).as_object();
  EXPECT_EQ(text(set["name"]), "blog.shop.example.");
  EXPECT_EQ(text(set["type"]), "A");
  EXPECT_EQ(set["ttl"].as_int64(), 3600);
  EXPECT_EQ(text(set["changetype"]), "REPLACE");
  EXPECT_EQ(text(set["records"].as_array().at(0).as_object()["content"]), "203.0.113.10");

  // The rebuilt vhost carries the new subdomain.
  auto reconf = of(calls, "PUT", "/api/v1/sites/web_1_abcd/reconfigure");
  ASSERT_EQ(reconf.size(), 1u);
  auto subs = boost::json::parse(reconf[0].body).as_object()["subdomains"].as_array();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(text(subs[0].as_object()["full_name"]), "blog.shop.example");

  // The same name again is the database's refusal.
  r = as(auth_cust_, "POST", "/subdomains", body("blog", R"(,"document_root":"other")"));
  EXPECT_EQ(head(r), "500 db error | ");
  EXPECT_EQ(rows(), 1);
}

// Three customers take part: the fixture's own, a second whose site and domain are foreign to the
// first, and a third whose package forbids subdomains. The two checks at the end cover all the
// requests together.
TEST_F(SubdomainsTest, CreateRefusalsStoreNothingAndCallNoAgent) {
  auto other = h_.customer();
  auto other_sub = h_.subscription(other, h_.package());
  auto foreign_site = site(other, other_sub.id, "web_2_abcd", "other.example");
  auto foreign_domain = domain(other, other_sub.id, "other.example");
  auto no_perm = h_.customer();
  auto no_perm_pkg = h_.package();
  // Switched off before the subscription is made from the package, so the permission is missing
  // from the start. This customer's site and domain are its own, which leaves the package as the
  // reason for the 403.
  ASSERT_TRUE(pool().exec("UPDATE packages SET perm_create_subdomains = false WHERE id = $1",
                          {no_perm_pkg.id}));
  auto no_perm_sub = h_.subscription(no_perm, no_perm_pkg);
  auto no_perm_site = site(no_perm, no_perm_sub.id, "web_3_abcd", "np.example");
  auto no_perm_domain = domain(no_perm, no_perm_sub.id, "np.example");
  auto ids = [](const models::Domain& d, const models::Site& s, std::string rest) {
    return R"({"domain_id":)" + std::to_string(d.id) + R"(,"site_id":)" + std::to_string(s.id) +
           rest + "}";
  };
  struct Case {
    std::string auth;
    std::string body;
    std::string want;
  };
  // The rows break one rule at a time. 64 letters are one more than the 63 a DNS label may have,
  // and "a.b" is two labels. The "\n" in the raw string travels as a JSON escape and turns into a
  // real line break on parsing. A foreign domain or site is answered as not found, which does not
  // reveal that it exists.
  const Case cases[] = {
      {auth_cust_, body("../.."), "400 invalid_subdomain | Ungültiger Subdomain-Name"},
      {auth_cust_, body(".."), "400 invalid_subdomain | Ungültiger Subdomain-Name"},
      {auth_cust_, body("a.b"), "400 invalid_subdomain | Ungültiger Subdomain-Name"},
      {auth_cust_, body("-x"), "400 invalid_subdomain | Ungültiger Subdomain-Name"},
      {auth_cust_, body(std::string(64, 'a')), "400 invalid_subdomain | Ungültiger Subdomain-Name"},
      {auth_cust_, body("blog", R"(,"document_root":"public_html;\n\troot /etc;\n#")"),
       "400 invalid document root | Ungültiger Zielordner — er muss innerhalb des Webspace "
       "liegen (kein ../ erlaubt)."},
      {auth_cust_, body("blog", R"(,"document_root":"web/{x}")"),
       "400 invalid document root | Ungültiger Zielordner — er muss innerhalb des Webspace "
       "liegen (kein ../ erlaubt)."},
      {auth_cust_, body("blog", R"(,"php_version":"8.4; rm")"),
       "400 invalid php_version | Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)"},
      {auth_cust_, R"({"site_id":1,"name":"x"})", "400 Key: 'domain_id' Error:Field validation for 'domain_id' failed on the 'required' tag | "},
      {auth_cust_, ids(foreign_domain, site_, R"(,"name":"x")"),
       "400 domain not found | Domain nicht gefunden"},
      {auth_cust_, ids(domain_, foreign_site, R"(,"name":"x")"),
       "400 site not found | Site nicht gefunden"},
      {bearer_of(no_perm.user_id), ids(no_perm_domain, no_perm_site, R"(,"name":"x")"),
       "403 permission_denied | "},
      // The administrator has no customer row.
      {auth_, body("x"), "403 customer not found | "},
  };
  for (const auto& c : cases) {
    auto r = as(c.auth, "POST", "/subdomains", c.body);
    auto got = head(r);
    // The gate's own text follows its code; only the code is ours.
    if (c.want.starts_with("403 permission_denied")) got = got.substr(0, c.want.size());
    EXPECT_EQ(got, c.want) << c.body;
  }
  // The administrator may not hang one customer's domain on another's site
  // that has a subscription.
  auto r = admin("POST", "/subdomains", ids(domain_, foreign_site, R"(,"name":"x")"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(seen().empty());
}

TEST_F(SubdomainsTest, AdminAcrossCustomersOnlyOntoASiteWithoutSubscription) {
  auto other = h_.customer();
  auto loose = site(other, 0, "web_9_abcd", "loose.example");
  auto r = admin("POST", "/subdomains",
                 R"({"domain_id":)" + std::to_string(domain_.id) + R"(,"site_id":)" +
                     std::to_string(loose.id) + R"(,"name":"x","document_root":"/var/www/y"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto row = db::first(pool(), db::Query<Subdomain>());
  ASSERT_TRUE(row);
  // The subdomain is the domain's, on the site's web space.
  EXPECT_EQ(row->customer_id, cust_.id);
  EXPECT_EQ(row->subscription_id, sub_.id);
  // A leading slash does not mean the machine's root: "/var/www/y" is hung below the web space of
  // the site's user, web_9_abcd.
  EXPECT_EQ(row->document_root, "/var/www/customers/web_9_abcd/var/www/y");
}

TEST_F(SubdomainsTest, DeleteRemovesTheRowThenTheRecordAndRebuilds) {
  ASSERT_EQ(as(auth_cust_, "POST", "/subdomains", body("blog")).status, 201);
  auto row = db::first(pool(), db::Query<Subdomain>());
  ASSERT_TRUE(row);
  (void)seen();
  const std::string path = "/subdomains/" + std::to_string(row->id);

  // Another customer's subdomain is a missing one.
  auto other = h_.customer();
  EXPECT_EQ(head(as(bearer_of(other.user_id), "DELETE", path)), "404 not found | ");
  EXPECT_EQ(head(as(auth_cust_, "DELETE", "/subdomains/x")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(rows(), 1);

  // Counted after the create's jobs were waited for and just before the delete. The log only
  // grows, so erasing that many calls from its front leaves what the delete caused; otherwise the
  // create's own DNS and reconfigure calls would be counted too and the size checks would see two.
  const size_t before = agent_.calls().size();
  auto r = as(auth_cust_, "DELETE", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Subdomain gelöscht");
  EXPECT_TRUE(json_of(r)["data"].is_null());
  EXPECT_EQ(rows(), 0);
  auto calls = seen();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  auto patch = of(calls, "PATCH", "/api/v1/dns/zones/shop.example/records");
  ASSERT_EQ(patch.size(), 1u);
  auto set = boost::json::parse(patch[0].body).as_object()["rrsets"].as_array().at(0).as_object();
  EXPECT_EQ(text(set["name"]), "blog.shop.example.");
  EXPECT_EQ(text(set["changetype"]), "DELETE");
  auto reconf = of(calls, "PUT", "/api/v1/sites/web_1_abcd/reconfigure");
  ASSERT_EQ(reconf.size(), 1u);
  auto rebuilt = boost::json::parse(reconf[0].body).as_object();
  // Absent, null and an empty list all mean no subdomains. The order of the checks matters:
  // operator[] on a Boost.JSON object inserts a null for a missing key, and as_array() throws on
  // anything but an array.
  EXPECT_TRUE(!rebuilt.contains("subdomains") || rebuilt["subdomains"].is_null() ||
              rebuilt["subdomains"].as_array().empty())
      << reconf[0].body;
  EXPECT_EQ(head(admin("DELETE", path)), "404 not found | ");
}

TEST_F(SubdomainsTest, ListsKeepToTheirScope) {
  auto other = h_.customer();
  auto other_sub = h_.subscription(other, h_.package());
  auto other_site = site(other, other_sub.id, "web_2_abcd", "other.example");
  auto other_domain = domain(other, other_sub.id, "other.example");
  // Created in the order a, b and then c for the other customer. The lists below come newest
  // first, so this order fixes the expected names.
  for (std::string n : {"a", "b"})
    ASSERT_EQ(as(auth_cust_, "POST", "/subdomains", body(n)).status, 201);
  ASSERT_EQ(as(bearer_of(other.user_id), "POST", "/subdomains",
               R"({"domain_id":)" + std::to_string(other_domain.id) + R"(,"site_id":)" +
                   std::to_string(other_site.id) + R"(,"name":"c"})")
                .status,
            201);

  auto names = [](const boost::json::array& a) {
    std::vector<std::string> out;
    for (auto& v : a) out.push_back(text(v.as_object().at("full_name")));
    return out;
  };
  auto mine = json_of(as(auth_cust_, "GET", "/subdomains"));
  EXPECT_EQ(names(mine["data"].as_array()),
            (std::vector<std::string>{"b.shop.example", "a.shop.example"}));
  // The filter narrows the customer's own rows and cannot widen them: another customer's
  // subscription id gives an empty list, although a subdomain exists there.
  mine = json_of(as(auth_cust_, "GET", "/subdomains?subscription_id=" + std::to_string(other_sub.id)));
  EXPECT_TRUE(mine["data"].as_array().empty());
  // No customer row: an empty list, not a refusal.
  auto none = as(auth_, "GET", "/subdomains");
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(json_of(none)["data"].as_array().empty());

  struct Case {
    std::string query;
    std::vector<std::string> names;
    int64_t total;
  };
  // Page 2 with one entry per page is the second newest, b, while total still counts all 3
  // matches. "OTHER" finds other.example, so the search ignores case. An unusable customer_id
  // matches nothing; it must not fall back to the unfiltered list.
  const Case cases[] = {
      {"", {"c.other.example", "b.shop.example", "a.shop.example"}, 3},
      {"?per_page=1&page=2", {"b.shop.example"}, 3},
      {"?search=OTHER", {"c.other.example"}, 1},
      {"?customer_id=" + std::to_string(cust_.id), {"b.shop.example", "a.shop.example"}, 2},
      {"?customer_id=abc", {}, 0},
  };
  for (const auto& c : cases) {
    // The administrator's data is a page object with its own data array and a total; the
    // customer's list above is the bare array.
    auto page = json_of(admin("GET", "/subdomains" + c.query))["data"].as_object();
    EXPECT_EQ(names(page["data"].as_array()), c.names) << c.query;
    EXPECT_EQ(page["total"].as_int64(), c.total) << c.query;
  }
}

}  // namespace
}  // namespace zorvik::testing
