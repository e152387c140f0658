// The administrator routes loaded into a real router: every entry must be
// accepted, and requests where a literal segment competes with a parameter
// must reach the intended handler with the intended parameters.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/route_table.h"
#include "http/router.h"

namespace zorvik::app {
namespace {

// Joins the account table and the panel table, in that order, into one vector of copied Route
// entries. Both the table checks and the router fixture below start from this list, so a route
// added to either table is covered without a change here.
std::vector<Route> AdminRoutes() {
  std::vector<Route> all;
  // A braced list in a range-for needs elements of one type, so both functions have to return the
  // same type for this to compile.
  for (auto part : {AdminAccountRoutes(), AdminPanelRoutes()})
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(AdminRoutesTest, EveryEntryIsAnAdminRouteWithAHandler) {
  // The views refer to string literals, which last as long as the program, so the set needs no
  // strings of its own.
  const std::set<std::string_view> methods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  for (const Route& r : AdminRoutes()) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    EXPECT_TRUE(methods.count(r.method));
    // The two forms are tested apart so that "/admin" itself passes while "/administrator" fails:
    // it begins with "/admin" but not with "/admin/".
    EXPECT_TRUE(r.path == "/admin" || r.path.starts_with("/admin/"));
    // Catches "/admin/", which the prefix check above lets through.
    EXPECT_FALSE(r.path.ends_with("/"));
    EXPECT_EQ(r.chain, Chain::kAdmin);
    EXPECT_FALSE(r.name.empty());
    // An entry can name a second target in alt_type and alt_name; the administrator's entries must
    // have a single one.
    EXPECT_TRUE(r.alt_type.empty() && r.alt_name.empty());
  }
}

// The handlers read parameters by name, so a misspelt name is a route that
// never sees its argument.
TEST(AdminRoutesTest, ParameterNamesAreTheOnesHandlersRead) {
  // The closed list of accepted names, compared letter by letter: "jobId" and "job_id" are two
  // different entries. A route with a new parameter name fails here until the name is added.
  const std::set<std::string_view> known = {
      "id",          "site_id",     "scan_id",  "uid",    "domain_id", "fid",     "version",
      "snapshot_id", "stagingId",   "jobId",    "domain", "name",      "item_id", "token",
      "customer_id", "extensionId", "filename", "ip",     "user_id",   "login",   "job_id"};
  for (const Route& r : AdminRoutes()) {
    std::string_view p = r.path;
    size_t pos = 0;
    // Each pass finds a slash, steps past it and cuts the segment up to the next one.
    // "/admin/sites/:id" gives "admin", "sites" and ":id". pos stays at the start of the segment,
    // so the next search lands on the slash that closes it, and the loop ends when none is left.
    while ((pos = p.find('/', pos)) != std::string_view::npos) {
      ++pos;
      size_t end = p.find('/', pos);
      // The last segment has no closing slash and runs to the end of the path.
      std::string_view seg = p.substr(pos, end == std::string_view::npos ? p.npos : end - pos);
      EXPECT_FALSE(seg.empty()) << r.path;
      EXPECT_NE(seg.front(), '*') << r.path;
      if (!seg.empty() && seg.front() == ':') {
        // The colon marks a parameter and is not part of its name: ":id" is looked up as "id".
        EXPECT_TRUE(known.count(seg.substr(1))) << r.path;
      }
    }
  }
}

// The two function-bound certificate routes are the only entries without a
// handler type.
TEST(AdminRoutesTest, OnlyTheCertificateFunctionsHaveNoHandlerType) {
  std::set<std::string_view> untyped;
  for (const Route& r : AdminRoutes())
    if (r.type.empty()) untyped.insert(r.name);
  // Comparing whole sets fails both ways: when another entry loses its type and when one of these
  // two gains one.
  EXPECT_EQ(untyped, (std::set<std::string_view>{"AdminClearSSLBackoff", "AdminForceRenewSSL"}));
}

// Registers the administrator routes in a router and keeps, beside it, the table entry for each
// method and pattern. The router alone can tell which pattern matched; by_key_ turns that match
// back into the handler's type and name, which the tests compare.
class AdminRouterTest : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so every test has a router of its own. A
  // refused route is a fatal failure here, and the test body is then not run.
  void SetUp() override {
    for (const Route& r : AdminRoutes()) {
      // The table paths are relative to the API prefix, while requests carry it, so it is added
      // before registering.
      std::string full = "/api/v1" + std::string(r.path);
      // The handler does nothing because these tests look routes up and do not call them.
      auto st = router_.add(r.method, full, {[](http::Context&) {}});
      // The streamed text is evaluated only when the check fails, so st.error() is not asked for
      // on success.
      ASSERT_TRUE(st.has_value()) << r.method << " " << r.path << ": " << st.error().message();
      // The method is part of the key because one path can serve several methods with different
      // handlers.
      by_key_[{std::string(r.method), full}] = r;
    }
  }

  // Holds copies of the strings, so a result does not depend on the router or on the local Params
  // of the lookup.
  struct Hit {
    std::string type, name;
    std::map<std::string, std::string> params;
  };

  // Looks a request up as the server would, without calling the handler. The result is empty when
  // the router has no match, and also when the match is not in by_key_.
  std::optional<Hit> route(std::string_view method, std::string_view path) {
    http::Params params;
    const http::Route* found = router_.find(method, path, params);
    if (!found) return std::nullopt;
    // This depends on found->path being the pattern as registered, such as
    // "/api/v1/admin/sites/:id", and not the requested "/api/v1/admin/sites/5", which is no key of
    // the map.
    auto it = by_key_.find({found->method, found->path});
    if (it == by_key_.end()) return std::nullopt;
    Hit hit{std::string(it->second.type), std::string(it->second.name), {}};
    // Collecting the parameters in a map makes the comparison independent of the order in which
    // the router reports them.
    for (const auto& p : params) hit.params[std::string(p.name)] = p.value;
    return hit;
  }

  http::Router router_;
  std::map<std::pair<std::string, std::string>, Route> by_key_;
};

// Many rows compete for one segment: "sites/doctor-summary" and "sites/5" differ only there. If
// the parameter won, the first would reach AdminGet with id "doctor-summary" instead of
// AdminDoctorSummary with no parameters, so each row checks both the handler and the parameters.
TEST_F(AdminRouterTest, LiteralSegmentsWinOverParameters) {
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    const char* name;
    // The complete expected set: an empty map states that nothing was captured, not that
    // parameters are left unchecked.
    std::map<std::string, std::string> params;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"GET", "/api/v1/admin/php-versions/jobs/7", "ServerSettingsHandler", "GetPHPInstallJob", {{"id", "7"}}},
      {"DELETE", "/api/v1/admin/php-versions/8.2", "ServerSettingsHandler", "RemovePHPVersion", {{"version", "8.2"}}},
      {"GET", "/api/v1/admin/php-versions/available", "ServerSettingsHandler", "GetAvailablePHPVersions", {}},
      {"GET", "/api/v1/admin/php-versions/8.3/modules", "ServerSettingsHandler", "GetPHPModules", {{"version", "8.3"}}},
      {"GET", "/api/v1/admin/customers/delete-status/j-1", "CustomerHandler", "DeleteStatus", {{"jobId", "j-1"}}},
      {"GET", "/api/v1/admin/customers/42", "CustomerHandler", "Get", {{"id", "42"}}},
      {"DELETE", "/api/v1/admin/mail-queue", "MailConfigHandler", "DeleteAllQueue", {}},
      {"DELETE", "/api/v1/admin/mail-queue/ABC123", "MailConfigHandler", "DeleteQueueEntry", {{"id", "ABC123"}}},
      {"POST", "/api/v1/admin/mail-queue/flush", "MailConfigHandler", "FlushQueue", {}},
      {"GET", "/api/v1/admin/sites/doctor-summary", "SiteHandler", "AdminDoctorSummary", {}},
      {"GET", "/api/v1/admin/sites/5", "SiteHandler", "AdminGet", {{"id", "5"}}},
      {"GET", "/api/v1/admin/databases/orphaned", "DatabaseHandler", "AdminOrphanedDatabases", {}},
      {"POST", "/api/v1/admin/databases/sync", "DatabaseHandler", "AdminSyncDatabases", {}},
      {"GET", "/api/v1/admin/packages/toolkit-fields", "ExtensionHandler", "AdminToolkitPackageSettings", {}},
      {"POST", "/api/v1/admin/dns/zones/bootstrap-all", "DNSHandler", "AdminBootstrapAll", {}},
      {"POST", "/api/v1/admin/dns/zones/3/bootstrap", "DNSHandler", "AdminBootstrap", {{"id", "3"}}},
      {"POST", "/api/v1/admin/wordpress/scan", "WordPressHandler", "AdminScanWordPress", {}},
      {"GET", "/api/v1/admin/wordpress/vuln-feed/status", "WordPressHandler", "AdminVulnFeedStatus", {}},
      {"POST", "/api/v1/admin/joomla/scan", "JoomlaHandler", "AdminScanJoomla", {}},
      {"GET", "/api/v1/admin/wp-import/plugin.zip", "WPImportHandler", "DownloadPlugin", {}},
      {"GET", "/api/v1/admin/wp-import/9", "WPImportHandler", "Get", {{"id", "9"}}},
      {"POST", "/api/v1/admin/settings/servers/provision", "SettingsHandler", "ProvisionServer", {}},
      {"GET", "/api/v1/admin/settings/servers/suggestions", "SettingsHandler", "ServerSuggestions", {}},
      {"PUT", "/api/v1/admin/settings/servers/2", "SettingsHandler", "UpdateServer", {{"id", "2"}}},
      {"POST", "/api/v1/admin/ip-addresses/detect", "IPAddressHandler", "Detect", {}},
      {"POST", "/api/v1/admin/repair/all", "RepairHandler", "RunAll", {}},
      {"POST", "/api/v1/admin/repair/nginx", "RepairHandler", "RunOne", {{"name", "nginx"}}},
      {"DELETE", "/api/v1/admin/backup/jobs/cleanup", "BackupHandler", "AdminCleanupJobs", {}},
      {"DELETE", "/api/v1/admin/backup/jobs", "BackupHandler", "AdminDeleteJobs", {}},
      {"GET", "/api/v1/admin/extensions/marketplace", "ExtensionHandler", "AdminMarketplace", {}},
      {"GET", "/api/v1/admin/extensions/permissions", "ExtensionHandler", "AdminListPermissions", {}},
      {"POST", "/api/v1/admin/extensions/install", "ExtensionHandler", "AdminInstall", {}},
      {"POST", "/api/v1/admin/extensions/install-from-url", "ExtensionHandler", "AdminInstallFromURL", {}},
      {"GET", "/api/v1/admin/extensions/install-progress/7", "ExtensionHandler", "AdminInstallProgress", {{"job_id", "7"}}},
      {"GET", "/api/v1/admin/extensions/ext-1", "ExtensionHandler", "AdminGet", {{"id", "ext-1"}}},
      {"POST", "/api/v1/admin/ssl/clear-backoff/example.com", "", "AdminClearSSLBackoff", {{"domain", "example.com"}}},
      {"POST", "/api/v1/admin/ssl/force-renew/example.com", "", "AdminForceRenewSSL", {{"domain", "example.com"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto hit = route(c.method, c.path);
    // Fatal, because the lines after it dereference hit; a mismatch there is recorded and the
    // remaining rows still run.
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->type, c.type);
    EXPECT_EQ(hit->name, c.name);
    EXPECT_EQ(hit->params, c.params);
  }
}

TEST_F(AdminRouterTest, SamePathDiffersByMethod) {
  // Each row gives method, path and handler name. The four firewall rows share one path, so only
  // the method can tell them apart.
  const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
      {"POST", "/api/v1/admin/firewall/rules", "AddRule"},
      {"PUT", "/api/v1/admin/firewall/rules", "UpdateRule"},
      {"DELETE", "/api/v1/admin/firewall/rules", "DeleteRule"},
      {"GET", "/api/v1/admin/firewall/rules", "GetRules"},
      // Listing an installation's users is a POST; there is no GET for it.
      {"POST", "/api/v1/admin/wordpress/4/users", "AdminListUsers"},
      {"POST", "/api/v1/admin/joomla/4/users", "AdminListUsers"},
      {"GET", "/api/v1/admin/wordpress/4/refresh", "AdminRefresh"},
      {"GET", "/api/v1/admin/joomla/4/refresh", "AdminRefresh"},
  };
  for (const auto& [method, path, name] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto hit = route(method, path);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->name, name);
  }
  // These paths are registered for POST, as the rows above show. A GET must find nothing rather
  // than fall through to the POST handler or to a parameter route.
  EXPECT_FALSE(route("GET", "/api/v1/admin/wordpress/4/users"));
  EXPECT_FALSE(route("GET", "/api/v1/admin/joomla/4/users"));
  EXPECT_FALSE(route("GET", "/api/v1/admin/repair/all"));
}

// The administrator paths reach the same methods as the customer's paths,
// so one binding serves both.
TEST_F(AdminRouterTest, SharedMethodsKeepTheirNames) {
  // The handler type is listed too, because it does not follow from the path: "php-versions"
  // itself belongs to SiteHandler, while the paths below it tested above belong to
  // ServerSettingsHandler.
  const std::vector<std::tuple<const char*, const char*, const char*, const char*>> cases = {
      {"POST", "/api/v1/admin/databases/1/phpmyadmin-token", "PhpMyAdminHandler", "GetSSOToken"},
      {"POST", "/api/v1/admin/databases/1/adminer-token", "PhpMyAdminHandler",
       "GetAdminerSSOToken"},
      {"POST", "/api/v1/admin/email/mailboxes/1/webmail-token", "PhpMyAdminHandler",
       "GetWebmailSSOToken"},
      {"GET", "/api/v1/admin/backup/restore-jobs/1", "BackupHandler", "GetRestoreJob"},
      {"GET", "/api/v1/admin/php-versions", "SiteHandler", "PHPVersions"},
      {"POST", "/api/v1/admin/packages", "PackageHandler", "Create"},
  };
  for (const auto& [method, path, type, name] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto hit = route(method, path);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->type, type);
    EXPECT_EQ(hit->name, name);
  }
}

}  // namespace
}  // namespace zorvik::app
