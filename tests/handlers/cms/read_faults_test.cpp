// A failed read of the staging push or an install's site is the route's
// 500: never a push whose database sync names no live database, nor "site
// not found" for the caller's own site.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/apps.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Inserts a live WordPress installation and a staging copy of it for one customer, then passes
// tables of cases to expect_each_fails. Each case names the SQL text of one read, the request that
// reaches that read, and the message expected in the answer. The rows have to exist before the
// tables are built, because the routes and bodies carry their ids.
class CmsReadFaultTest : public ReadFaultTest {};

TEST_F(CmsReadFaultTest, TheReadsAPushToLiveDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("POST", "/api/v1/wordpress/push-to-live", {});
  models::Package wanted;
  wanted.perm_word_press_toolkit = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  const auto site = h_.site(sub, web.id, "c5.example", "web_5_abcd");
  // The production side of the push: its db_name differs from the copy's, and its id becomes the
  // copy's staging_of_id.
  models::WordPressInstallation live{.site_id = site.id,
                                     .subscription_id = sub.id,
                                     .customer_id = cust.id,
                                     .wp_path = "/",
                                     .wp_version = "6.3",
                                     .admin_user = "wpadmin",
                                     .status = "active",
                                     .db_name = "c5_wp1"};
  ASSERT_TRUE(db::insert(pool(), live));
  // Shares the site and the "/" path with the live row; staging_of_id is what marks it as a copy.
  models::WordPressInstallation copy{.site_id = site.id,
                                     .subscription_id = sub.id,
                                     .customer_id = cust.id,
                                     .wp_path = "/",
                                     .site_url = "https://s.c5.example",
                                     .admin_user = "wpadmin",
                                     .status = "active",
                                     .staging_of_id = live.id,
                                     .staging_path = "/var/www/customers/web_5_abcd/staging_1",
                                     .staging_domain = "s.c5.example",
                                     .staging_db_name = "c5_wp_stg",
                                     .db_name = "c5_wp_stg"};
  ASSERT_TRUE(db::insert(pool(), copy));
  // The body asks for sync_db because a push of files alone names no database.
  const Case cases[] = {
      {"push to live: the live database", "SELECT name FROM databases WHERE customer_id = $1 AND",
       "POST", "/api/v1/wordpress/" + std::to_string(copy.id) + "/push-to-live",
       R"({"sync_files":true,"sync_db":true})",
       "staging push: failed to read the production database"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));

  const Case installs[] = {
      {"install: the site", R"(FROM "sites")", "POST", "/api/v1/wordpress",
       R"({"site_id":)" + std::to_string(site.id) + R"(,"auto_create_db":true})",
       "wordpress: site lookup failed"},
  };
  expect_each_fails(installs, bearer_of(cust.user_id));
  // The administrator's route takes the same body and owes the same message, so just the target
  // changes and auth_ replaces the customer's bearer.
  Case admin_installs[] = {installs[0]};
  admin_installs[0].target = "/api/v1/admin/wordpress";
  expect_each_fails(admin_installs, auth_);
}

}  // namespace
}  // namespace zorvik::testing
