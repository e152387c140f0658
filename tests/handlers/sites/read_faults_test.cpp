// A failed read of the preview, update and runtime routes is the route's
// 500, before the row is written or the agent asked: never a vhost pushed
// without its preview name, a PHP version or worker count the package does
// not allow, or a runtime uninstalled under the sites that use it.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Makes the database reads behind several site routes fail and expects each route's own error text
// in return. The tests first store rows under which a route has to make the read in question, then
// list the requests in a table: a piece of the statement to fail, the method, path and body, and
// the message wanted. expect_each_fails then runs the table with the token it is given.
class SitesReadFaultTest : public ReadFaultTest {};

TEST_F(SitesReadFaultTest, TheReadsAPreviewPushDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("PUT", "/api/v1/sites/web_p/reconfigure", {});
  ASSERT_TRUE(services_->settings->set("panel_url", "https://panel.example:8443/"));
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto off = h_.site(sub, web.id, "p.example", "web_p");
  const auto on = h_.site(sub, web.id, "q.example", "web_q");
  ASSERT_TRUE(pool().exec("UPDATE sites SET preview_hash = '' WHERE id = $1", {off.id}));
  // The access-rules case uses q.example, the site with a stored preview hash; the case that
  // enables a preview uses the other one.
  ASSERT_TRUE(pool().exec("UPDATE sites SET preview_hash = 'ab12cd34' WHERE id = $1", {on.id}));
  const std::string settings = "FROM panel_settings WHERE key = ANY";
  const std::string line = "failed to read the preview domain";
  const auto site = [](const models::Site& s, std::string_view rest) {
    return "/api/v1/admin/sites/" + std::to_string(s.id) + std::string(rest);
  };
  const Case cases[] = {
      {"enable preview: the panel's address", settings, "POST", site(off, "/preview"), "", line},
      {"access rules: the panel's address", settings, "PUT", site(on, "/access-rules"),
       R"({"ip_allow_list":"198.51.100.4","ip_deny_list":""})", line},
  };
  expect_each_fails(cases, auth_);
}

TEST_F(SitesReadFaultTest, TheReadsAnUpdateOrUninstallDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("POST", "/api/v1/runtime-versions/uninstall", {});
  // The limits differ from what the cases ask for: 8.3 against a requested 8.2, and 2 workers
  // against 8. The second case repeats the stored 8.3, so the version stays as it is and the
  // worker count is what needs the package.
  models::Package wanted;
  wanted.perm_manage_php_version = true;
  wanted.allowed_php_versions = "8.3";
  wanted.php_workers = 2;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "p.example", "web_p");
  // Type nodejs and version 20 are the ones the uninstall request names, so this site is on the
  // runtime whose sites are counted.
  ASSERT_TRUE(pool().exec("UPDATE sites SET php_version = '8.3', document_root = 'public_html', "
                          "app_type = 'nodejs', app_runtime_version = '20' WHERE id = $1",
                          {site.id}));
  const std::string one = "/api/v1/sites/" + std::to_string(site.id);
  const Case customer_cases[] = {
      {"update: the package's PHP versions", R"(FROM "packages")", "PUT", one,
       R"({"document_root":"public_html","php_version":"8.2"})",
       "failed to read the package's PHP versions", 1},
      {"update: the package's PHP workers", R"(FROM "packages")", "PUT", one,
       R"({"document_root":"public_html","php_version":"8.3","php_workers":8})",
       "failed to read the package's PHP workers", 0},
  };
  expect_each_fails(customer_cases, bearer_of(cust.user_id));
  const Case admin_cases[] = {
      {"runtime uninstall: the sites on it", "SELECT count(*) FROM sites WHERE app_type", "POST",
       "/api/v1/admin/runtime-versions/uninstall",
       R"({"type":"nodejs","version":"20","server_id":)" + std::to_string(web.id) + "}",
       "failed to count the sites on the runtime"},
  };
  expect_each_fails(admin_cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
