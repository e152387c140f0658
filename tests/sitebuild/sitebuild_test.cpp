// The site reconfigure request: built from a real database and checked as
// the exact bytes the agent receives.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/reconfigure.h"
#include "db/pool.h"
#include "db/record.h"
#include "db/schema.h"
#include "json/json.h"
#include "models/accounts.h"
#include "models/domains.h"
#include "models/packages.h"
#include "models/registry.h"
#include "models/servers.h"
#include "models/sites.h"
#include "sitebuild/sitebuild.h"
#include "support/pg.h"

namespace zorvik::testing {
namespace {

using agent::ReconfigureSiteRequest;
using agent::SubdomainVhostEntry;
using models::Domain;
using models::DomainAlias;
using models::Site;
using models::Subdomain;

constexpr uint64_t kCustomer = 7;

// Counts the statements that pass through it.
class CountingExecutor final : public db::Executor {
 public:
  explicit CountingExecutor(db::Executor& inner) : inner_(inner) {}
  int statements = 0;

 protected:
  Result<db::Rows> do_exec(std::string_view sql, std::span<const db::Param> params) override {
    ++statements;
    return forward(inner_, sql, params);
  }
  Status do_exec_script(std::string_view sql) override { return forward_script(inner_, sql); }

 private:
  db::Executor& inner_;
};

class SiteBuildTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (!schema_ready_) {
      auto s = db::sync_schema(pool(), models::AllModels());
      ASSERT_TRUE(s) << s.error().message();
      schema_ready_ = true;
    }
    ASSERT_TRUE(pool().exec_script(
        "TRUNCATE sites, subscriptions, packages, domains, domain_aliases, subdomains, "
        "panel_settings RESTART IDENTITY"));
  }

  template <class T>
  static T put(T rec, db::InsertOptions<T> opt = {}) {
    auto s = db::insert(pool(), rec, opt);
    EXPECT_TRUE(s) << s.error().message();
    return rec;
  }

  static Site site(std::string domain, std::string user, std::string document_root) {
    return Site{.customer_id = kCustomer,
                .linux_username = std::move(user),
                .domain = std::move(domain),
                .document_root = std::move(document_root)};
  }

  static uint64_t subscription(int64_t bandwidth_limit_mbps) {
    auto pkg = put(models::Package{.name = "Pro", .bandwidth_limit_mbps = bandwidth_limit_mbps});
    return put(models::Subscription{.customer_id = kCustomer,
                                    .package_id = pkg.id,
                                    .home_dir = "/var/www/customers/u1",
                                    .main_domain = "example.com"})
        .id;
  }

  static Domain domain(std::string name, std::optional<uint64_t> site_id) {
    return put(Domain{.customer_id = kCustomer, .site_id = site_id, .name = std::move(name)});
  }

  static void alias(const Domain& d, std::string name) {
    put(DomainAlias{
        .domain_id = d.id, .subscription_id = 1, .customer_id = kCustomer, .name = std::move(name)});
  }

  static void subdomain(uint64_t site_id, std::string full_name, std::string document_root,
                        std::string php_version, bool active = true) {
    put(Subdomain{.domain_id = 1,
                  .site_id = site_id,
                  .subscription_id = 1,
                  .customer_id = kCustomer,
                  .name = full_name.substr(0, full_name.find('.')),
                  .full_name = std::move(full_name),
                  .document_root = std::move(document_root),
                  .php_version = std::move(php_version),
                  .active = active},
        {.as_given = {&Subdomain::php_version, &Subdomain::active}});
  }

  static void panel_url(std::string value) {
    put(models::PanelSetting{.key = "panel_url", .value = std::move(value)});
  }

  static sitebuild::BuiltRequest build(uint64_t site_id) {
    auto b = sitebuild::BuildReconfigureRequestForSite(pool(), site_id);
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::move(*b) : sitebuild::BuiltRequest{};
  }

  static inline bool schema_ready_ = false;
};

TEST_F(SiteBuildTest, FullSiteIsSentWithEveryPart) {
  Site s = site("Bücher.example", "u1", "public_html");
  s.subscription_id = subscription(100);
  s.preview_hash = "ab12cd34";
  s.php_version = "8.2";
  s.php_memory_limit = "256M";
  s.php_upload_max_size = "32M";
  s.php_post_max_size = "48M";
  s.php_max_exec_time = 120;
  s.php_max_input_time = 60;
  s.php_max_input_vars = 3000;
  s.php_max_file_uploads = 10;
  s.php_display_errors = true;
  s.php_error_reporting = "E_ALL & ~E_NOTICE";
  s.php_session_gc_maxlifetime = 2880;
  s.php_request_terminate_timeout = 90;  // not part of the request
  s.php_disable_functions_extra = "exec,shell_exec";
  s.php_workers = 3;
  s.ssh_enabled = true;
  s.redirect_http_to_https = true;
  s.nginx_directives = "client_body_timeout 5s;";  // not part of the request
  s.perf_gzip_level = 7;
  s.perf_fast_cgi_cache = true;
  s.ip_allow_list = " 203.0.113.5 , ,198.51.100.0/24,";
  s.ip_deny_list = "192.0.2.1";
  s.app_internal_port = 9000;  // not part of the request
  s = put(s);
  panel_url("https://panel.example.com:8443/admin");

  const uint64_t other_site = put(site("foreign.example", "u9", "public_html")).id;
  const Domain own = domain("Bücher.example", s.id);
  const Domain second = domain("other.example", s.id);
  const Domain foreign = domain("foreign.example", other_site);
  const Domain loose = domain("loose.example", std::nullopt);
  alias(own, "www.Bücher.example");
  alias(own, "other.example");  // also a domain of the site: sent once
  alias(second, "alias2.example");
  alias(foreign, "foreign-alias.example");
  alias(loose, "loose-alias.example");
  domain("Zweite.example", s.id);

  subdomain(s.id, "blog.bücher.example", "/var/www/customers/u1/blog", "8.1");
  subdomain(s.id, "shop.other.example", "/var/www/customers/u1/shop", "");
  subdomain(s.id, "old.other.example", "/var/www/customers/u1/old", "8.1", /*active=*/false);
  subdomain(s.id, "noroot.other.example", "", "8.1");
  subdomain(other_site, "news.foreign.example", "/var/www/customers/u9/news", "8.3");

  const auto built = build(s.id);
  EXPECT_EQ(built.site.id, s.id);
  EXPECT_EQ(built.site.nginx_directives, "client_body_timeout 5s;");
  EXPECT_EQ(json::encode(built.request),
            R"({"domain":"xn--bcher-kva.example",)"
            R"("aliases":["www.xn--bcher-kva.example","other.example","alias2.example","zweite.example"],)"
            R"("preview_domain":"preview-ab12cd34.panel.example.com",)"
            R"("document_root":"/var/www/customers/u1/public_html","php_version":"8.2",)"
            R"("php_workers":3,"redirect_http_to_https":true,"ssh_enabled":true,)"
            R"("php_handler":"fpm","php_settings_provided":true,"php_memory_limit":"256M",)"
            R"("php_upload_max_size":"32M","php_post_max_size":"48M","php_max_exec_time":120,)"
            R"("php_max_input_time":60,"php_max_input_vars":3000,"php_max_file_uploads":10,)"
            R"("php_display_errors":true,"php_short_open_tag":false,)"
            R"("php_error_reporting":"E_ALL \u0026 ~E_NOTICE","php_session_gc_maxlifetime":2880,)"
            R"("php_disable_functions_extra":"exec,shell_exec","perf_opcache_enabled":true,)"
            R"("perf_opcache_memory":128,"perf_gzip_enabled":true,"perf_gzip_level":7,)"
            R"("perf_browser_cache_ttl":365,"perf_xmlrpc_blocked":true,)"
            R"("perf_client_max_body_size":512,"perf_fastcgi_cache":true,"perf_http3_enabled":true,)"
            R"("bandwidth_limit_mbps":100,"allow_ips":["203.0.113.5","198.51.100.0/24"],)"
            R"("deny_ips":["192.0.2.1"],"app_type":"php",)"
            R"("subdomains":[{"full_name":"blog.bücher.example","document_root":"/var/www/customers/u1/blog","php_version":"8.1"},)"
            R"({"full_name":"shop.other.example","document_root":"/var/www/customers/u1/shop","php_version":"8.4"}]})");
}

TEST_F(SiteBuildTest, BareInactiveSiteLeavesEmptyMembersOut) {
  Site s = site("Plain.Example.", "u2", "");
  s.active = false;
  s.php_workers = 0;
  s.php_handler = "";
  s.php_memory_limit = "";
  s.php_max_exec_time = 0;
  s.app_type = "";
  s.perf_opcache_memory = 0;
  s.perf_opcache_enabled = false;
  s.perf_gzip_enabled = false;
  s.perf_http3_enabled = false;
  s.perf_xml_rpc_blocked = false;
  s = put(s, {.as_given = {&Site::active, &Site::php_workers, &Site::php_handler,
                           &Site::php_memory_limit, &Site::php_max_exec_time, &Site::app_type,
                           &Site::perf_opcache_memory, &Site::perf_opcache_enabled,
                           &Site::perf_gzip_enabled, &Site::perf_http3_enabled,
                           &Site::perf_xml_rpc_blocked}});
  // Set, but the site has no preview hash.
  panel_url("https://panel.example.com");
  // Its only domain is its own: no aliases.
  domain("Plain.Example.", s.id);

  EXPECT_EQ(json::encode(build(s.id).request),
            R"({"domain":"plain.example","document_root":"/var/www/customers/u2/",)"
            R"("php_version":"8.3","redirect_http_to_https":false,"ssh_enabled":false,)"
            R"("php_settings_provided":true,"php_upload_max_size":"64M","php_post_max_size":"64M",)"
            R"("php_max_input_time":300,"php_max_input_vars":5000,"php_max_file_uploads":20,)"
            R"("php_display_errors":false,"php_short_open_tag":false,)"
            R"("php_session_gc_maxlifetime":1440,"perf_opcache_enabled":false,)"
            R"("perf_opcache_memory":0,"perf_gzip_enabled":false,"perf_gzip_level":5,)"
            R"("perf_browser_cache_ttl":365,"perf_xmlrpc_blocked":false,)"
            R"("perf_client_max_body_size":512,"perf_fastcgi_cache":false,)"
            R"("perf_http3_enabled":false})");
}

TEST_F(SiteBuildTest, BandwidthLimitNeedsSubscriptionAndPackage) {
  const uint64_t with_limit = subscription(250);
  const uint64_t no_package = put(models::Subscription{.customer_id = kCustomer,
                                                       .package_id = 999,
                                                       .home_dir = "/h",
                                                       .main_domain = "x.example"})
                                  .id;
  struct Case {
    const char* name;
    uint64_t subscription_id;
    int64_t want;
  } cases[] = {
      {"package limit", with_limit, 250},
      {"no subscription", 0, 0},
      {"subscription row gone", 4242, 0},
      {"package row gone", no_package, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    Site s = site("bw" + std::to_string(n) + ".example", "bw" + std::to_string(n), "public_html");
    ++n;
    s.subscription_id = c.subscription_id;
    // A reference of 0 is NULL; a dangling one is stored as given.
    s = put(s);
    const auto built = build(s.id);
    EXPECT_EQ(built.request.bandwidth_limit_mbps, c.want) << c.name;
    EXPECT_EQ(json::encode(built.request).find("bandwidth_limit_mbps") != std::string::npos,
              c.want != 0)
        << c.name;
  }
}

TEST_F(SiteBuildTest, PreviewDomainFromThePanelURLSetting) {
  EXPECT_EQ(sitebuild::buildPreviewDomain(pool(), "h1").value_or("<error>"), "") << "no setting";
  panel_url("");
  EXPECT_EQ(sitebuild::buildPreviewDomain(pool(), "h1").value_or("<error>"), "") << "empty setting";
  ASSERT_TRUE(pool().exec(
      "UPDATE panel_settings SET value = 'https://Panel.example.com:8443/x' WHERE key = "
      "'panel_url'"));
  EXPECT_EQ(sitebuild::buildPreviewDomain(pool(), "h1").value_or("<error>"), "preview-h1.Panel.example.com");
  EXPECT_EQ(sitebuild::buildPreviewDomain(pool(), "").value_or("<error>"), "") << "no hash";

  struct Case {
    std::string_view panel_url, want;
  } cases[] = {
      {"https://panel.example.com:8443/admin", "preview-h1.panel.example.com"},
      {"http://panel.example.com", "preview-h1.panel.example.com"},
      {"https://ops:secret@panel.example.com/", "preview-h1.panel.example.com"},
      {"panel.example.com:8443", "preview-h1.panel.example.com"},
      {"panel.example.com", "preview-h1.panel.example.com"},
      {"https://[2001:db8::1]:8443/", "preview-h1.[2001:db8::1]"},
      {"https://[2001:db8::1]/", "preview-h1.[2001:db8::1]"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sitebuild::PreviewDomainFor("h1", c.panel_url), c.want) << c.panel_url;
}

TEST_F(SiteBuildTest, AliasNamesKeepTheFirstOccurrenceAndSkipTheOwnDomain) {
  const uint64_t id = put(site("own.example", "u3", "public_html")).id;
  const Domain own = domain("own.example", id);
  const Domain extra = domain("extra.example", id);
  alias(extra, "b.example");
  alias(own, "a.example");
  alias(own, "");
  alias(extra, "own.example");  // entered as an alias: sent
  alias(own, "extra.example");
  domain("last.example", id);

  auto names = sitebuild::LoadAliasNamesForSite(pool(), id);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"b.example", "a.example", "own.example",
                                              "extra.example", "last.example"}));

  const uint64_t bare = put(site("bare.example", "u4", "public_html")).id;
  names = sitebuild::LoadAliasNamesForSite(pool(), bare);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST_F(SiteBuildTest, StatementCountDoesNotGrowWithAliasesAndSubdomains) {
  auto count_for = [](uint64_t site_id) {
    CountingExecutor counting(pool());
    auto b = sitebuild::BuildReconfigureRequestForSite(counting, site_id);
    EXPECT_TRUE(b) << b.error().message();
    return counting.statements;
  };
  panel_url("https://panel.example.com");
  Site s = site("count.example", "u5", "public_html");
  s.subscription_id = subscription(10);
  s.preview_hash = "ff00";
  s = put(s);
  const Domain d = domain("count.example", s.id);
  alias(d, "one.example");
  subdomain(s.id, "a.count.example", "/srv/a", "8.3");
  const int small = count_for(s.id);

  for (int i = 0; i < 6; ++i) {
    alias(d, "many" + std::to_string(i) + ".example");
    domain("dom" + std::to_string(i) + ".example", s.id);
    subdomain(s.id, "s" + std::to_string(i) + ".count.example", "/srv/s", "8.3");
  }
  auto built = build(s.id);
  EXPECT_EQ(built.request.aliases.size(), 13u);
  EXPECT_EQ(built.request.subdomains.size(), 7u);
  EXPECT_EQ(count_for(s.id), small);
}

TEST_F(SiteBuildTest, MissingSiteFails) {
  auto b = sitebuild::BuildReconfigureRequestForSite(pool(), 424242);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "load site 424242: record not found");
}

// A request built from a partly read site would strip aliases, subdomains
// or limits from a live vhost; a failing read fails the whole build.
TEST_F(SiteBuildTest, FailedReadFailsTheBuild) {
  Site s = site("reads.example", "u6", "public_html");
  s.subscription_id = subscription(10);
  s.preview_hash = "abcd";
  s = put(s);
  panel_url("https://panel.example.com");
  alias(domain("x.example", s.id), "y.example");
  subdomain(s.id, "a.reads.example", "/srv/a", "8.3");
  ASSERT_TRUE(build(s.id).request.subdomains.size() == 1);

  const std::string id = std::to_string(s.id);
  struct Case {
    db::Sql hide;
    std::string want_prefix;
  } cases[] = {
      {"ALTER TABLE sites RENAME TO sites_hidden", "load site " + id + ": ERROR: relation"},
      {"ALTER TABLE packages RENAME TO packages_hidden",
       "load site " + id + " bandwidth limit: ERROR: relation"},
      {"ALTER TABLE panel_settings RENAME TO panel_settings_hidden",
       "load site " + id + " preview domain: read panel_url: ERROR: relation"},
      {"ALTER TABLE domain_aliases RENAME TO domain_aliases_hidden",
       "load site " + id + " aliases: ERROR: relation"},
      {"ALTER TABLE subdomains RENAME TO subdomains_hidden",
       "load site " + id + " subdomains: ERROR: relation"},
  };
  for (const Case& c : cases) {
    auto tx = pool().begin();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->exec(c.hide)) << c.hide.text;
    auto b = sitebuild::BuildReconfigureRequestForSite(*tx, s.id);
    ASSERT_FALSE(b) << c.hide.text;
    EXPECT_TRUE(b.error().message().starts_with(c.want_prefix)) << b.error().message();
    ASSERT_TRUE(tx->rollback());
  }
  EXPECT_EQ(build(s.id).request.aliases, (std::vector<std::string>{"y.example", "x.example"}));
}

TEST(SiteBuildMapping, DocumentRootRule) {
  struct Case {
    std::string_view stored, want;
  } cases[] = {
      {"public_html", "/var/www/customers/u1/public_html"},
      {"", "/var/www/customers/u1/"},
      {"apps/shop/public", "/var/www/customers/u1/apps/shop/public"},
      {"/srv/sites/custom", "/srv/sites/custom"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    Site s{.linux_username = "u1", .domain = "a.example", .document_root = std::string(c.stored)};
    EXPECT_EQ(sitebuild::mapSiteToReconfigure({}, "", 0, {}, s).document_root, c.want)
        << c.stored;
  }
}

TEST(SiteBuildMapping, ParseIPList) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {",, ,", {}},
      {" 10.0.0.1 , ,10.0.0.2,", {"10.0.0.1", "10.0.0.2"}},
      {"\t2001:db8::/32\n", {"2001:db8::/32"}},
      {"\u00a0192.0.2.7\u2003,x", {"192.0.2.7", "x"}},  // passed on unchecked
      {"10.0.0.1 10.0.0.2", {"10.0.0.1 10.0.0.2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sitebuild::ParseIPList(c.text), c.want) << c.text;
}

TEST(SiteBuildMapping, OldValuesAndUnsetShellFlag) {
  ReconfigureSiteRequest r;
  r.domain = "new.example";
  r.old_domain = "old.example";
  r.old_php_version = "8.1";
  r.old_document_root = "/var/www/customers/u1/old";
  EXPECT_EQ(json::encode(r),
            R"({"domain":"new.example","document_root":"","php_version":"",)"
            R"("old_php_version":"8.1","old_domain":"old.example",)"
            R"("old_document_root":"/var/www/customers/u1/old","redirect_http_to_https":false,)"
            R"("php_settings_provided":false,"php_display_errors":false,)"
            R"("php_short_open_tag":false,"perf_opcache_enabled":false,"perf_opcache_memory":0,)"
            R"("perf_gzip_enabled":false,"perf_gzip_level":0,"perf_browser_cache_ttl":0,)"
            R"("perf_xmlrpc_blocked":false,"perf_client_max_body_size":0,)"
            R"("perf_fastcgi_cache":false,"perf_http3_enabled":false})");
}

}  // namespace
}  // namespace zorvik::testing
