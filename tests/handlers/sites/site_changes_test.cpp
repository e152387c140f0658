// Site update, PHP versions, deletion, enable and disable through the
// assembled API against a stand-in agent.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "handlers/sites/site_handler.h"
#include "handlers/sites/sites_fixture.h"
#include "models/apps.h"
#include "models/domains.h"
#include "models/sites.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

// Checks the choice of a PHP version on its own, then sends requests for one stored site and looks
// at three things: the reply, the rows left behind and the calls the agent received. Tests adjust
// the package, the server or the site by SQL first, and compare the customer's token with the
// administrator's where their rules differ. Some agent calls come from jobs that outlive the
// request, so those are read through seen, which waits for them. Where nothing may reach the
// server, the agent is set to strict or its calls are counted.
TEST(PHPVersionChoice, ExactElseHighestInstalled) {
  struct Case {
    std::string wanted;
    std::vector<std::string> installed;
    std::string used;
  };
  // Versions compare by number, so 8.10 is above 8.9. With nothing installed the wanted version is
  // kept as it is, and an entry without numbers such as x ranks lowest.
  const Case cases[] = {
      {"8.2", {"7.4", "8.1", "8.3"}, "8.3"},
      {"8.1", {"7.4", "8.1", "8.3"}, "8.1"},
      {"8.2", {}, "8.2"},
      {"8.2", {"8.10", "8.9"}, "8.10"},
      // Equal by number: the first one stays.
      {"7.0", {"8.2", "8.2.1", "8.02"}, "8.2"},
      {"8.0", {"x", "7.4"}, "7.4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handlers::pickInstalledPHPVersion(c.wanted, c.installed), c.used) << c.wanted;
  // The text after the first dot must be a number as a whole: 2.1 is not, so the minor part
  // becomes 0. This is why 8.2.1 ranks below 8.2 in the cases above.
  EXPECT_EQ(handlers::splitPHPVersion("8.2.1"), (std::pair{8, 0}));
  EXPECT_EQ(handlers::splitPHPVersion("8"), (std::pair{8, 0}));
  EXPECT_EQ(handlers::splitPHPVersion("a.3"), (std::pair{0, 3}));
  EXPECT_TRUE(handlers::phpVersionLess("7.4", "8.0"));
  // The comparison is strict, which lets the first of two equal versions stay.
  EXPECT_FALSE(handlers::phpVersionLess("8.0", "8.0"));
}

// One customer with one site, and the body of an update that changes nothing. Tests add to that
// body just the key they are about.
class SiteChangesTest : public SitesTest {
 protected:
  void SetUp() override {
    SitesTest::SetUp();
    o_ = owner();
    site_ = stored_site(o_, "shop.example", "web_1_abcd");
    // The version matches the default body of update, so a plain update carries no PHP change.
    ASSERT_TRUE(pool().exec("UPDATE sites SET php_version = '8.3', php_workers = 5 WHERE id = $1",
                            {site_.id}));
    // The site's name is held in three places: the site, this domain row and the subscription's
    // main domain. A rename has to change them together.
    domain_ = models::Domain{.subscription_id = o_.sub.id,
                             .customer_id = o_.customer.id,
                             .site_id = site_.id,
                             .name = "shop.example",
                             .status = "active"};
    ASSERT_TRUE(db::insert(pool(), domain_));
    ASSERT_TRUE(pool().exec("UPDATE subscriptions SET main_domain = 'shop.example' WHERE id = $1",
                            {o_.sub.id}));
    path_ = "/sites/" + std::to_string(site_.id);
  }

  // Reads the row afresh; site_ keeps the values from SetUp and does not follow an update. A
  // failed read is reported and gives an empty Site.
  Site row() {
    auto s = db::find<Site>(pool(), site_.id);
    EXPECT_TRUE(s);
    return s.value_or(Site{});
  }
  // The extra text goes in as it stands before the closing brace, so it has to begin with a comma.
  // Root and version are not escaped either: a test that wants a line break in the root writes the
  // JSON escape itself.
  static std::string update(std::string extra = {}, std::string root = "public_html",
                            std::string php = "8.3") {
    return R"({"document_root":")" + root + R"(","php_version":")" + php + "\"" + extra + "}";
  }
  // Stores the installation by SQL without any agent call. The status matters for deletion, where
  // an installation in progress blocks it.
  void wordpress(std::string url, std::string status = "active") {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, wp_path, "
        "site_url, admin_user, admin_email, status, created_at, updated_at) VALUES ($1, $2, $3, "
        "'/blog', $4, 'admin', 'a@example.com', $5, now(), now())",
        {site_.id, o_.sub.id, o_.customer.id, url, status}));
  }
  // First column of the first row, read as text, hence the casts in the counting queries. No row
  // gives an empty string.
  std::string one(db::Sql sql) {
    auto r = pool().exec(sql);
    EXPECT_TRUE(r);
    return r && !r->empty() ? r->get<std::string>(0, 0) : "";
  }
  // Only after the request's jobs have ended.
  std::vector<AgentCall> seen(std::string_view method, std::string_view prefix) {
    EXPECT_TRUE(services_->lifecycle->wait_jobs(10s));
    return calls(method, prefix);
  }

  Owner o_;
  Site site_;
  models::Domain domain_;
  std::string path_;
};

TEST_F(SiteChangesTest, UpdateTellsTheServerOnlyWhenSomethingIsForIt) {
  agent_.strict();
  auto r = as(o_.auth, "PUT", path_, update());
  // Root and version are required keys but equal the stored ones, so they alone are no reason to
  // call the agent.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Site erfolgreich aktualisiert.");
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);

  // A stored value that is sent again still counts as a key for the server.
  r = as(o_.auth, "PUT", path_, update(R"(,"perf_gzip_level":0)"));
  // The level 0 is outside the accepted range and is not stored, as the next test shows, yet the
  // key's presence is enough for a reconfigure.
  ASSERT_EQ(r.status, 200) << r.body;
  auto sent = calls("PUT", "/api/v1/sites/web_1_abcd/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  auto body = boost::json::parse(sent[0].body).as_object();
  EXPECT_EQ(text(body["old_php_version"]), "8.3");
  // The server gets the absolute path, made of the customers' directory, the Linux user and the
  // stored relative root.
  EXPECT_EQ(text(body["old_document_root"]), "/var/www/customers/web_1_abcd/public_html");
  // Without a rename the old name may be left out or empty, but it must not carry a name.
  EXPECT_FALSE(body.contains("old_domain") && !text(body["old_domain"]).empty());
}

TEST_F(SiteChangesTest, KeysOutsideTheirRulesAreIgnored) {
  // Starts from values that differ from those sent below, so a key that slipped through would show
  // in the row.
  ASSERT_TRUE(pool().exec(
      "UPDATE sites SET perf_gzip_level = 5, perf_opcache_memory = 128, perf_browser_cache_ttl = "
      "30, perf_client_max_body_size = 64, php_handler = 'fpm', app_type = 'php' WHERE id = $1",
      {site_.id}));
  // A bad value in these keys is dropped without an error: the reply is 200 and the column keeps
  // what it had. This differs from the root, the version and the worker count, which are refused.
  for (std::string extra :
       {R"(,"perf_gzip_level":0)", R"(,"perf_gzip_level":10)", R"(,"perf_opcache_memory":31)",
        R"(,"perf_opcache_memory":513)", R"(,"perf_browser_cache_ttl":366)",
        R"(,"perf_client_max_body_size":0)", R"(,"perf_client_max_body_size":2049)",
        R"(,"app_port":0)", R"(,"app_port":-3)", R"(,"php_handler":"cgi")",
        R"(,"app_type":"ruby")"}) {
    auto r = as(o_.auth, "PUT", path_, update(extra));
    EXPECT_EQ(r.status, 200) << extra << " " << r.body;
  }
  auto s = row();
  EXPECT_EQ(s.perf_gzip_level, 5);
  EXPECT_EQ(s.perf_opcache_memory, 128);
  EXPECT_EQ(s.perf_browser_cache_ttl, 30);
  EXPECT_EQ(s.perf_client_max_body_size, 64);
  EXPECT_EQ(s.app_port, 0);
  EXPECT_EQ(s.php_handler, "fpm");
  EXPECT_EQ(s.app_type, "php");

  auto r = as(o_.auth, "PUT", path_,
              update(R"(,"perf_browser_cache_ttl":0,"app_type":"nodejs","ssh_enabled":true)"));
  ASSERT_EQ(r.status, 200) << r.body;
  s = row();
  // For the cache time 0 is a valid value, unlike for the gzip level and the body size.
  EXPECT_EQ(s.perf_browser_cache_ttl, 0);
  EXPECT_EQ(s.app_type, "nodejs");
  // The row had port 0 and the request named none, so the change to nodejs assigned 3001.
  EXPECT_EQ(s.app_port, 3001);
  EXPECT_TRUE(s.ssh_enabled);
}

TEST_F(SiteChangesTest, CustomerRefusalsWriteNothing) {
  // The blank after the comma is deliberate, and the site's own 8.3 is missing from the list: both
  // are needed for the checks after the loop.
  ASSERT_TRUE(pool().exec("UPDATE packages SET allowed_php_versions = '8.1, 8.2', "
                          "perm_docker = false WHERE id = $1",
                          {o_.sub.package_id}));
  auto other = owner();
  auto foreign = stored_site(other, "other.example", "web_2_abcd");
  struct Case {
    // want is compared as a prefix of status, error and message, so a case may leave the message
    // open, as 403 permission_denied does.
    std::string path, body, want;
  };
  const std::string bad_root =
      "400 invalid document root | Ungültiger Zielordner — er muss innerhalb des Webspace "
      "liegen (kein ../ erlaubt).";
  // The fourth case is accepted and sends back what is stored. It shows that a package's list
  // binds changes of version and not the version a site already has.
  const Case cases[] = {
      {path_, update({}, "../x"), bad_root},
      {path_, update({}, "/etc"), bad_root},
      {path_, update({}, "a/../../x"), bad_root},
      {path_, update({}, "public_html", "8.3"), "200 null | Site erfolgreich aktualisiert."},
      {path_, update({}, "public_html", "10.1"),
       "400 invalid php_version | Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)"},
      {path_, update({}, "public_html", "8"),
       "400 invalid php_version | Ungültiges PHP-Versionsformat (erwartet z. B. 7.4, 8.2)"},
      {path_, update({}, "public_html", "8.4"),
       "403 php_version_not_allowed | PHP 8.4 ist in Ihrem Paket nicht erlaubt"},
      {path_, update(R"(,"app_type":"container")"), "403 permission_denied"},
      {path_, R"({"php_version":"8.3"})",
       "400 Key: 'document_root' Error:Field validation for 'document_root' failed on the "
       "'required' tag | Ungültige Anfrage"},
      {path_, update(R"(,"domain":"other.example")"),
       "409 domain_taken | Die Domain other.example wird bereits von einer anderen Site "
       "verwendet"},
      {path_, update(R"(,"domain":"bad_name")"), "400 invalid domain | Ungültiges Domain-Format"},
      {"/sites/" + std::to_string(foreign.id), update(), "404 site not found | Site nicht gefunden"},
  };
  // All cases run against the same row, so the checks after the loop cover every refusal at once.
  for (const auto& c : cases) {
    auto got = head(as(o_.auth, "PUT", c.path, c.body));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
  }
  auto s = row();
  EXPECT_EQ(s.document_root, "public_html");
  EXPECT_EQ(s.php_version, "8.3");
  EXPECT_EQ(s.domain, "shop.example");
  EXPECT_EQ(s.app_type, "php");

  // 8.2 is in the list once its entry is trimmed; the stored 8.3 passed
  // above although the list no longer holds it.
  EXPECT_EQ(as(o_.auth, "PUT", path_, update({}, "public_html", "8.2")).status, 200);
  // The administrator is bound by neither rule.
  EXPECT_EQ(admin("PUT", path_, update({}, "/srv/www", "8.4")).status, 200);
  // An administrator's absolute root is stored as given, without being placed under the customer's
  // web space.
  EXPECT_EQ(row().document_root, "/srv/www");
}

TEST_F(SiteChangesTest, ConfigurationSyntaxAndUngrantedRuntimesAreRefusedBeforeAnyWrite) {
  // Both permissions are taken away here and granted again at the end, where a similar request
  // then passes.
  ASSERT_TRUE(pool().exec(
      "UPDATE packages SET ssh_access = false, perm_nodejs_python = false WHERE id = $1",
      {o_.sub.package_id}));
  const std::string bad_root =
      "400 invalid document root | Ungültiger Zielordner — er muss innerhalb des Webspace "
      "liegen (kein ../ erlaubt).";
  struct Case {
    std::string body, want;
  };
  // The first body holds JSON escapes, so the server sees real line breaks and tabs; the doubled
  // backslash likewise arrives as one. Empty segments, single dots and a trailing slash are
  // refused along with blanks, semicolons, braces and dollar signs.
  const Case refused[] = {
      {update({}, R"(public_html;\n\troot /etc;\n#)"), bad_root},
      {update({}, "public_html;"), bad_root},
      {update({}, "web/{x}"), bad_root},
      {update({}, "web current"), bad_root},
      {update({}, "web//current"), bad_root},
      {update({}, "web/./current"), bad_root},
      {update({}, "web/"), bad_root},
      {update({}, "."), bad_root},
      {update({}, R"(web\\x)"), bad_root},
      {update({}, "$document_root"), bad_root},
      {update(R"(,"ssh_enabled":true)"), "403 permission_denied"},
      {update(R"(,"ssh_enabled":true,"app_type":"nodejs","app_command":"sh -c \"id\"")"),
       "403 permission_denied"},
      {update(R"(,"app_type":"nodejs","app_command":"sh -c \"id\"")"), "403 permission_denied"},
      {update(R"(,"app_type":"python")"), "403 permission_denied"},
  };
  agent_.strict();  // a refusal that reaches the agent fails the test with its call
  for (const auto& c : refused) {
    auto got = head(as(o_.auth, "PUT", path_, c.body));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.body;
  }
  EXPECT_TRUE(agent_.calls().empty());
  agent_.strict(false);
  auto s = row();
  EXPECT_EQ(s.document_root, "public_html");
  EXPECT_FALSE(s.ssh_enabled);
  EXPECT_EQ(s.app_type, "php");
  // The refused change to nodejs did not leave a port behind.
  EXPECT_EQ(s.app_port, 0);
  // The administrator may set an absolute root, but no syntax either.
  EXPECT_EQ(head(admin("PUT", path_, update({}, "/srv/www;\\n\\troot /etc;"))).substr(0, 28),
            "400 invalid document root | ");
  EXPECT_EQ(row().document_root, "public_html");

  // Ordinary roots and what the package grants still pass.
  for (std::string root : {"web/current", "my-site_2.0/.well-known", "..a/b...", "public_html"})
    EXPECT_EQ(as(o_.auth, "PUT", path_, update({}, root)).status, 200) << root;
  EXPECT_EQ(row().document_root, "public_html");
  // Turning SSH off and choosing a static site need no permission, even while the package grants
  // neither SSH nor runtimes.
  EXPECT_EQ(as(o_.auth, "PUT", path_, update(R"(,"ssh_enabled":false,"app_type":"static")")).status,
            200);
  ASSERT_TRUE(pool().exec(
      "UPDATE packages SET ssh_access = true, perm_nodejs_python = true WHERE id = $1",
      {o_.sub.package_id}));
  EXPECT_EQ(as(o_.auth, "PUT", path_, update(R"(,"ssh_enabled":true,"app_type":"nodejs")")).status,
            200);
  EXPECT_TRUE(row().ssh_enabled);
  EXPECT_EQ(row().app_type, "nodejs");
}

// A name counts as taken when a domain row holds it, even if no site uses it and even if the row
// belongs to the same customer.
TEST_F(SiteChangesTest, ANameADomainRowHoldsIsTaken) {
  auto other = owner();
  auto second = stored_site(o_, "second.example", "web_2_abcd");
  struct Case {
    std::string what, name;
    uint64_t customer_id, subscription_id;
    std::optional<uint64_t> site_id;
  };
  // The names differ from case to case because the held rows stay in the table until the test
  // ends.
  const Case cases[] = {
      {"another customer's", "theirs.example", other.customer.id, other.sub.id, std::nullopt},
      {"the same customer's, without a site", "spare.example", o_.customer.id, o_.sub.id,
       std::nullopt},
      {"the same customer's other site's", "extra.example", o_.customer.id, o_.sub.id,
       second.id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::Domain held{.subscription_id = c.subscription_id,
                        .customer_id = c.customer_id,
                        .site_id = c.site_id,
                        .name = c.name,
                        .status = "active"};
    ASSERT_TRUE(db::insert(pool(), held));
    auto r = as(o_.auth, "PUT", path_, update(R"(,"domain":")" + c.name + "\""));
    EXPECT_EQ(head(r), "409 domain_taken | Die Domain " + c.name +
                           " wird bereits von einer anderen Site verwendet");
    EXPECT_EQ(row().domain, "shop.example");
    // The site's own domain row must keep its old name as well; a rename stopped halfway would
    // show here.
    EXPECT_EQ(scalar("SELECT count(*) FROM domains WHERE site_id = $1 AND name = 'shop.example'",
                     {site_.id}),
              1);
    auto still = db::find<models::Domain>(pool(), held.id);
    ASSERT_TRUE(still);
    // The refused rename must not take over the held row, so its site is still the one it had, or
    // none.
    EXPECT_EQ(still->site_id, c.site_id);
  }
}

TEST_F(SiteChangesTest, WorkersAreCappedByThePackageForCustomersOnly) {
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET php_workers = 4 WHERE id = $1", {o_.sub.package_id}));
  // The customer's 16 is lowered to the package's 4 without an error, so the caller sees the cap
  // in the row and not in the status.
  ASSERT_EQ(as(o_.auth, "PUT", path_, update(R"(,"php_workers":16)")).status, 200);
  EXPECT_EQ(row().php_workers, 4);
  ASSERT_EQ(admin("PUT", path_, update(R"(,"php_workers":16)")).status, 200);
  EXPECT_EQ(row().php_workers, 16);
  // A package value of 0 means no cap, not a cap of zero: the customer's 12 is stored unchanged.
  ASSERT_TRUE(
      pool().exec("UPDATE packages SET php_workers = 0 WHERE id = $1", {o_.sub.package_id}));
  ASSERT_EQ(as(o_.auth, "PUT", path_, update(R"(,"php_workers":12)")).status, 200);
  EXPECT_EQ(row().php_workers, 12);
  // The schema keeps the column at one or more: fewer is refused before
  // anything is written or sent.
  const size_t calls = agent_.calls().size();
  for (const char* workers : {R"(,"php_workers":0)", R"(,"php_workers":-3)"}) {
    // Too many workers are lowered for customers, but too few are refused for both roles and not
    // raised to one.
    EXPECT_EQ(head(admin("PUT", path_, update(workers))),
              "400 invalid php_workers | Mindestens ein PHP-Worker");
    EXPECT_EQ(head(as(o_.auth, "PUT", path_, update(workers))),
              "400 invalid php_workers | Mindestens ein PHP-Worker");
  }
  EXPECT_EQ(row().php_workers, 12);
  EXPECT_EQ(agent_.calls().size(), calls);
}

TEST_F(SiteChangesTest, RenameCascadesAndSearchReplacesWordPress) {
  wordpress("http://shop.example/blog");
  // Surrounding blanks are trimmed off.
  auto r = as(o_.auth, "PUT", path_, update(R"(,"domain":" neu.example ")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["domain"]), "neu.example");
  EXPECT_EQ(row().domain, "neu.example");
  // The rename reaches every place that holds the name: the domain row, the subscription and the
  // address of the WordPress installation, whose path /blog stays.
  EXPECT_EQ(one("SELECT name FROM domains WHERE site_id IS NOT NULL"), "neu.example");
  EXPECT_EQ(one("SELECT main_domain FROM subscriptions WHERE main_domain <> 'x'"), "neu.example");
  EXPECT_EQ(one("SELECT site_url FROM wordpress_installations"), "http://neu.example/blog");

  auto sent = calls("PUT", "/api/v1/sites/web_1_abcd/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  auto body = boost::json::parse(sent[0].body).as_object();
  EXPECT_EQ(text(body["domain"]), "neu.example");
  // The agent gets both names, since its configuration still stands under the old one.
  EXPECT_EQ(text(body["old_domain"]), "shop.example");
  // The replacement inside the WordPress database runs as a job after the reply, so the calls are
  // read through seen.
  auto wp = seen("POST", "/api/v1/wordpress/search-replace");
  ASSERT_EQ(wp.size(), 1u);
  auto job = boost::json::parse(wp[0].body).as_object();
  // The URLs are scheme and host without the path. The path goes separately as wp_path, so links
  // outside /blog are covered by the replacement too.
  EXPECT_EQ(text(job["old_url"]), "http://shop.example");
  EXPECT_EQ(text(job["new_url"]), "http://neu.example");
  EXPECT_EQ(text(job["wp_path"]), "/blog");
  EXPECT_EQ(text(job["document_root"]), "/var/www/customers/web_1_abcd/public_html");
}

TEST_F(SiteChangesTest, AgentRefusalPutsTheRowAndTheRenameBack) {
  wordpress("https://shop.example");
  ASSERT_TRUE(pool().exec("UPDATE sites SET perf_gzip_level = 5 WHERE id = $1", {site_.id}));
  // Kept for the comparison below: after the refusal the row has to match this state.
  const Site before = row();
  agent_.on("PUT", "/api/v1/sites/web_1_abcd/reconfigure",
            {.status = 500, .body = R"({"error":"nginx -t failed"})"});
  auto r = as(o_.auth, "PUT", path_,
              update(R"(,"domain":"neu.example","perf_gzip_level":7,"ssh_enabled":true)", "www",
                     "8.2"));
  EXPECT_EQ(r.status, 500) << r.body;
  auto o = json_of(r);
  EXPECT_TRUE(text(o["error"]).starts_with("agent reconfigure failed: ")) << r.body;
  EXPECT_EQ(text(o["message"]), "Aktualisierung fehlgeschlagen — Änderungen zurückgenommen");

  // The rows are back at their old values although the request had already passed its own checks:
  // the agent's refusal decides.
  auto s = row();
  EXPECT_EQ(s.domain, before.domain);
  EXPECT_EQ(s.document_root, before.document_root);
  EXPECT_EQ(s.php_version, before.php_version);
  EXPECT_EQ(s.perf_gzip_level, 5);
  EXPECT_FALSE(s.ssh_enabled);
  EXPECT_EQ(one("SELECT name FROM domains WHERE site_id IS NOT NULL"), "shop.example");
  EXPECT_EQ(one("SELECT main_domain FROM subscriptions WHERE main_domain <> 'x'"), "shop.example");
  EXPECT_EQ(one("SELECT site_url FROM wordpress_installations"), "https://shop.example");
  // No replacement may have run, or WordPress would point to a name the site does not have. seen
  // waits for the jobs first, so a late call could not be missed.
  EXPECT_TRUE(seen("POST", "/api/v1/wordpress/search-replace").empty());
}

TEST_F(SiteChangesTest, AMissingPHPVersionIsReplacedByTheHighestInstalled) {
  // 8.2 is not among these, so the rule of pickInstalledPHPVersion applies: no exact match,
  // therefore the highest, 8.3.
  agent_.on("GET", "/api/v1/php-versions", {.body = R"({"data":["7.4","8.1","8.3"]})"});
  auto r = admin("PUT", path_, update({}, "public_html", "8.2"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]),
            "Site erfolgreich aktualisiert. PHP 8.2 ist nicht installiert – 8.3 wird verwendet.");
  // The version actually used is stored and sent, not the one asked for, so that the row and the
  // server agree.
  EXPECT_EQ(row().php_version, "8.3");
  auto sent = calls("PUT", "/api/v1/sites/web_1_abcd/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(boost::json::parse(sent[0].body).as_object()["php_version"]), "8.3");
}

TEST_F(SiteChangesTest, PHPVersionsAskTheFirstActiveServer) {
  agent_.on("GET", "/api/v1/php-versions", {.body = R"({"data":["8.2","8.3"]})"});
  auto r = as(o_.auth, "GET", "/php-versions");
  EXPECT_EQ(r.body, R"({"data":["8.2","8.3"],"error":null,"message":"OK"})");
  // Replaces the reply set above. A failing agent gives an empty list with the error beside it.
  agent_.on("GET", "/api/v1/php-versions", {.status = 500, .body = R"({"error":"boom"})"});
  auto o = json_of(admin("GET", "/php-versions"));
  EXPECT_TRUE(o["data"].as_array().empty());
  EXPECT_EQ(text(o["message"]), "Agent-Abfrage fehlgeschlagen");
  EXPECT_FALSE(text(o["error"]).empty());
  // Without an active server there is no one to ask; the route still answers 200 and puts the
  // reason into the error field.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  r = admin("GET", "/php-versions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"data":[],"error":"agent_unavailable","message":"Agent nicht erreichbar — )"
            R"(PHP-Versionen unbekannt"})");
}

TEST_F(SiteChangesTest, DeleteGoesAgentFirstAndForceLetsTheRowsGo) {
  // A subdomain and a cron job hang on the site, so the forced deletion has dependent rows to
  // clear.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
      "document_root, created_at, updated_at) VALUES ($1, $2, $3, $4, 'blog', "
      "'blog.shop.example', '/x', now(), now())",
      {domain_.id, site_.id, o_.sub.id, o_.customer.id}));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cron_jobs (site_id, subscription_id, customer_id, label, schedule, command, "
      "created_at, updated_at) VALUES ($1, $2, $3, 'x', '* * * * *', 'true', now(), now())",
      {site_.id, o_.sub.id, o_.customer.id}));
  // The agent refuses for the whole test, so the later success is owed to force alone.
  agent_.on("DELETE", "/api/v1/sites/web_1_abcd",
            {.status = 500, .body = R"({"error":"userdel failed"})"});

  // Someone else's site is a missing one, force or not.
  auto other = owner();
  EXPECT_EQ(head(as(other.auth, "DELETE", path_ + "?force=true")),
            "404 site not found | Site nicht gefunden");

  // Only the exact text true forces a deletion; TRUE and 1 are treated like no parameter at all.
  for (std::string q : {"", "?force=TRUE", "?force=1"}) {
    auto r = as(o_.auth, "DELETE", path_ + q);
    EXPECT_EQ(r.status, 502) << q << " " << r.body;
    EXPECT_EQ(text(json_of(r)["message"]),
              "Agent konnte die Site nicht vollständig entfernen — DB-Eintrag bleibt bestehen. "
              "Mit ?force=true erzwingen (hinterlässt aber Dateien/Linux-User auf dem Server).");
  }
  // After three refused attempts the site is still there and can be deleted again.
  EXPECT_EQ(site_count(), 1);

  auto r = as(o_.auth, "DELETE", path_ + "?force=true");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Site erfolgreich gelöscht"})");
  EXPECT_EQ(site_count(), 0);
  EXPECT_EQ(one("SELECT count(*)::text FROM subdomains"), "0");
  EXPECT_EQ(one("SELECT count(*)::text FROM cron_jobs"), "0");
  // The domain stays, without its site.
  EXPECT_EQ(one("SELECT count(*)::text FROM domains WHERE name = 'shop.example' AND "
                "site_id IS NULL"),
            "1");
  // One entry for four attempts by the owner: a deletion that failed is not logged as one.
  EXPECT_EQ(one("SELECT count(*)::text FROM audit_logs WHERE action = 'delete' AND "
                "resource_type = 'site'"),
            "1");
  // The sync is a job of the subscription the site belonged to, and the refused attempts started
  // none.
  EXPECT_EQ(seen("POST", "/api/v1/subscriptions/" + std::to_string(o_.sub.id) +
                             "/master-ftp/sync")
                .size(),
            1u);
  // Webhooks and hooks may be recorded from another thread, so the lock is held while they are
  // read.
  std::lock_guard lock(raised_->mu);
  const std::string id = std::to_string(site_.id);
  // The two events name the owner differently: the webhook carries the customer's user id, the
  // hook the customer's own id.
  EXPECT_EQ(raised_->webhooks.back(),
            "site.deleted " + std::to_string(o_.customer.user_id) + " " + id + " shop.example");
  EXPECT_EQ(raised_->hooks.back(), "on_site_deleted {\"site_id\":" + id +
                                       ",\"domain\":\"shop.example\",\"customer_id\":" +
                                       std::to_string(o_.customer.id) +
                                       ",\"linux_username\":\"web_1_abcd\"}");
}

TEST_F(SiteChangesTest, ASharedLinuxUserKeepsItsFilesAndABusyWordPressBlocks) {
  // The schema keeps Linux users unique now; rows from before the index
  // may share one. The index comes back once the twin is gone.
  ASSERT_TRUE(pool().exec("DROP INDEX idx_sites_linux_username"));
  // A guard object, so the index is restored even when an ASSERT leaves the test early. The twin
  // has to go first, because a unique index cannot be built over duplicate values.
  struct Reindex {
    db::Pool& db;
    ~Reindex() {
      (void)db.exec("DELETE FROM sites WHERE domain = 'twin.example'");
      EXPECT_TRUE(db.exec("CREATE UNIQUE INDEX idx_sites_linux_username ON sites (linux_username)"));
    }
  } reindex{pool()};
  auto twin = stored_site(o_, "twin.example", "web_1_abcd");
  // The vhost call fails here and the deletion succeeds all the same, unlike a failed removal of
  // the whole site.
  agent_.on("DELETE", "/api/v1/sites/web_1_abcd/vhost/twin.example",
            {.status = 500, .body = R"({"error":"no such vhost"})"});
  auto r = as(o_.auth, "DELETE", "/sites/" + std::to_string(twin.id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the vhost goes; the web space stays for the other site.
  auto deletes = calls("DELETE", "/api/v1/sites/");
  // Exactly one call, and not the one for the whole user, which would have taken the files of
  // shop.example along.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/v1/sites/web_1_abcd/vhost/twin.example");
  EXPECT_FALSE(db::find<Site>(pool(), twin.id));

  // An installation in progress blocks the deletion with 409. The request below is made by an
  // administrator with force, and neither gets past the block.
  wordpress("http://shop.example", "installing");
  // The twin's master FTP sync is done before counting.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  const size_t before = agent_.calls().size();
  agent_.strict();
  EXPECT_EQ(head(admin("DELETE", path_ + "?force=true")),
            "409 wordpress_installation_in_progress | Eine WordPress-Operation ist noch aktiv — "
            "Site kann derzeit nicht gelöscht werden");
  EXPECT_EQ(agent_.calls().size(), before);
  agent_.strict(false);
  EXPECT_TRUE(db::find<Site>(pool(), site_.id));
}

TEST_F(SiteChangesTest, AnUnreachableServerNeedsForce) {
  agent_.strict();
  // An inactive server counts as unreachable, so there is no agent to ask and the handler has to
  // decide alone.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  auto r = admin("DELETE", path_);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]),
            "Server nicht erreichbar — Site kann nicht sauber entfernt werden. Mit ?force=true "
            "erzwingen (Server-Ressourcen bleiben ggf. zurück).");
  EXPECT_TRUE(db::find<Site>(pool(), site_.id));
  // Force removes the row without any attempt to reach the server; the agent's list of calls is
  // still empty afterwards.
  EXPECT_EQ(admin("DELETE", path_ + "?force=true").status, 200);
  EXPECT_FALSE(db::find<Site>(pool(), site_.id));
  EXPECT_TRUE(agent_.calls().empty());
}

TEST_F(SiteChangesTest, EnableAndDisableGoAgentFirst) {
  const std::string admin_path = "/sites/" + std::to_string(site_.id);
  auto r = admin("POST", admin_path + "/disable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"id":)" + std::to_string(site_.id) +
                        R"(,"active":false},"error":null,"message":"Site erfolgreich deaktiviert"})");
  // The row changes once the agent has accepted; the failing call below shows the other outcome.
  EXPECT_FALSE(row().active);
  EXPECT_EQ(calls("POST", "/api/v1/sites/web_1_abcd/disable").size(), 1u);

  agent_.on("POST", "/api/v1/sites/web_1_abcd/enable",
            {.status = 500, .body = R"({"error":"systemctl failed"})"});
  r = admin("POST", admin_path + "/enable");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte den Site-Status nicht ändern");
  // The agent refused, so the row still says what is true on the server. With a good reply the
  // same request then succeeds.
  EXPECT_FALSE(row().active);
  agent_.on("POST", "/api/v1/sites/web_1_abcd/enable", {.status = 200});
  r = admin("POST", admin_path + "/enable");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(row().active);
  EXPECT_EQ(head(admin("POST", "/sites/999999/enable")), "404 site not found | Site nicht gefunden");
}

}  // namespace
}  // namespace zorvik::testing
