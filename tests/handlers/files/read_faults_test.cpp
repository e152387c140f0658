// A failed read of the file manager's scope, of a cron job's site or
// customer and of an FTP account's site or server is the route's 500: never
// "site not found", "access denied", "site required" or "no server", a job
// without its MAILTO, nor a record deleted while its server keeps the job
// or the login.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/hosting.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Runs file manager, cron and FTP routes against real rows while one chosen database read fails.
// Each test first builds what the request needs to get as far as that read: a server with an agent
// that answers, a package with the permission, a customer and a site. Each case then names a piece
// of the SQL to fail, the request, and the log line that tells which read it was.
// expect_each_fails runs the cases under the login it is given, so the rows and agent replies have
// to be in place before it.
class FilesReadFaultTest : public ReadFaultTest {};

TEST_F(FilesReadFaultTest, TheReadsTheFileManagersScopeDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  // The agent has a good answer ready, so the failing read is the one thing wrong with the
  // request.
  agent_.on("GET", "/api/v1/filemanager/list", {.body = R"({"data":[]})"});
  const auto reseller = h_.reseller();
  models::Package wanted;
  wanted.perm_access_filemanager = true;
  // The customer belongs to the reseller, so both logins may reach the site and the reseller's
  // path includes the ownership query.
  const auto cust = h_.customer(reseller.id);
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "shop.example", "web_1_abcd");
  const std::string list = "/api/v1/filemanager/sites/" + std::to_string(site.id) + "/list";

  // Customer and reseller both depend on this read, so the same case runs under both logins.
  const Case site_read[] = {
      {"list: the site", R"(FROM "sites")", "GET", list, "",
       "filemanager: failed to load the site"},
  };
  expect_each_fails(site_read, bearer_of(cust.user_id));
  expect_each_fails(site_read, bearer_of(reseller.user_id));
  // This query asks whether the customer is the reseller's own. It is run for the reseller's login
  // alone.
  const Case reseller_cases[] = {
      {"list: the reseller's customers", "FROM customers WHERE id = $1 AND reseller_id", "GET",
       list, "", "filemanager: failed to count the reseller's customers"},
  };
  expect_each_fails(reseller_cases, bearer_of(reseller.user_id));
}

TEST_F(FilesReadFaultTest, TheReadsACronRouteDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("POST", "/api/v1/cron/install", {});
  models::Package wanted;
  wanted.perm_create_cronjobs = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "shop1.example", "shop1");
  // The job names a site, which gives the delete route a site to look up.
  models::CronJob job{.subscription_id = sub.id,
                      .customer_id = cust.id,
                      .site_id = site.id,
                      .label = "nightly",
                      .schedule = "0 3 * * *",
                      .command = "php artisan schedule:run",
                      .notify_mode = "none",
                      .active = true};
  // The insert has to come first: the agent's DELETE path and the route's path below are both made
  // from job.id.
  ASSERT_TRUE(db::insert(pool(), job));
  agent_.on("DELETE", "/api/v1/cron/" + std::to_string(job.id), {});
  const std::string one = "/api/v1/admin/cron/" + std::to_string(job.id);
  // An address left out is the customer's own.
  const std::string mailed = R"("label":"queue","schedule":"*/5 * * * *",)"
                             R"("command":"php worker.php","notify_mode":"always")";
  // mailed is a JSON fragment without braces, so that create can add the customer and site to it
  // and update the active flag. It asks for mail with notify_mode "always" and gives no address,
  // which makes the customer's row necessary.
  const Case cases[] = {
      {"create: the customer's address", R"(FROM "customers")", "POST", "/api/v1/admin/cron",
       "{" + mailed + R"(,"customer_id":)" + std::to_string(cust.id) + R"(,"site_id":)" +
           std::to_string(site.id) + "}",
       "failed to read the customer's e-mail address", 1},
      {"update: the customer's address", R"(FROM "customers")", "PUT", one,
       "{" + mailed + R"(,"active":true})", "failed to read the customer's e-mail address"},
      {"delete: the job's site", R"(FROM "sites")", "DELETE", one, "",
       "failed to read the site of a cron job"},
  };
  expect_each_fails(cases, auth_);
}

TEST_F(FilesReadFaultTest, TheReadsAnFTPRouteDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("POST", "/api/v1/ftp/accounts", {});
  models::Package wanted;
  wanted.perm_create_ftp = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  // The first site has the server; the second, whose web space holds the
  // account, has none any more: the first one's server is the fallback.
  const auto first = h_.site(sub, web.id, "shop1.example", "shop1");
  const auto bare = h_.site(sub, web.id, "shop2.example", "shop2");
  // 0 means no server here: the fallback query turns it into NULL with NULLIF and looks further.
  ASSERT_TRUE(pool().exec("UPDATE sites SET server_id = 0 WHERE id = $1", {bare.id}));
  // The account has no site set here, only a home directory under shop2, the site without a
  // server.
  models::FTPAccount account{.subscription_id = sub.id,
                             .customer_id = cust.id,
                             .username = "deploy2",
                             .home_dir = "/var/www/customers/shop2",
                             .active = true};
  ASSERT_TRUE(db::insert(pool(), account));
  agent_.on("DELETE", "/api/v1/ftp/accounts/deploy2", {});
  agent_.on("PUT", "/api/v1/ftp/accounts/deploy2/password", {});
  // Has to be added before the cases run, so that they also watch the table of the FTP accounts.
  watched_.push_back("ftp_accounts");
  // Only the start of the query, enough to pick it out. It reads sites without quotes, so the
  // fragment FROM "sites" of the first case does not match it, and each case fails its own read.
  const std::string fallback = "SELECT COALESCE((SELECT NULLIF(server_id, 0) FROM sites";
  const std::string line = "failed to find the fallback server of an FTP account";
  const std::string one = "/api/v1/admin/ftp/accounts/" + std::to_string(account.id);
  // The two create cases differ by the site: the first fails on reading it, while the second gets
  // past that read, finds no server and needs the fallback. Delete and new password reach the same
  // query through the stored account, so three cases share one log line.
  const Case cases[] = {
      {"create: the site of the home", R"(FROM "sites")", "POST", "/api/v1/admin/ftp/accounts",
       R"({"username":"deploy","customer_id":)" + std::to_string(cust.id) + R"(,"site_id":)" +
           std::to_string(first.id) + "}",
       "failed to read the site of an FTP home"},
      {"create: the fallback server", fallback, "POST", "/api/v1/admin/ftp/accounts",
       R"({"username":"deploy","customer_id":)" + std::to_string(cust.id) + R"(,"site_id":)" +
           std::to_string(bare.id) + "}",
       line},
      {"delete: the fallback server", fallback, "DELETE", one, "", line},
      {"new password: the fallback server", fallback, "PUT", one + "/password", "", line},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
