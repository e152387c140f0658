// A failed read of the sign-on routes is the route's 500: never a token
// for another server than the database's, nor for the panel's host.

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "db/record.h"
#include "models/hosting.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class DatabasesReadFaultTest : public ReadFaultTest {};

TEST_F(DatabasesReadFaultTest, TheReadsASignOnDecidesByFailAsTheRoute) {
  // The lowest active server is not the database's: its subscription's site
  // is on the node.
  (void)agent_server(agent_, "web1", "web");
  StandInAgent node_agent({.address = "127.0.0.2"});
  const auto node = agent_server(node_agent, "node", "web");
  models::Package wanted;
  wanted.perm_access_php_my_admin = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  (void)h_.site(sub, node.id, "shop.example", "web_7_abcd");
  auto sealed = crypto::Encrypt(test_secret_key(), "pw");
  ASSERT_TRUE(sealed);
  models::Database d{.subscription_id = sub.id,
                     .customer_id = cust.id,
                     .name = "c7_shop",
                     .db_user = "c7_shop",
                     .engine = "postgres",
                     .db_password_enc = *sealed};
  ASSERT_TRUE(db::insert(pool(), d));
  const std::string id = std::to_string(d.id);

  const std::string first_site = "SELECT server_id FROM sites WHERE subscription_id";
  const std::string agent_url = "SELECT agent_url FROM servers WHERE id";
  Case cases[] = {
      {"phpMyAdmin token: the first site's server", first_site, "POST",
       "/api/v1/databases/" + id + "/phpmyadmin-token", "",
       "phpmyadmin sso: cannot resolve server for database"},
      {"Adminer token: the first site's server", first_site, "POST",
       "/api/v1/databases/" + id + "/adminer-token", "",
       "adminer: cannot resolve server for database"},
      {"Adminer token: the server's agent URL", agent_url, "POST",
       "/api/v1/databases/" + id + "/adminer-token", "",
       "adminer: failed to read the server's agent URL"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
  for (auto& k : cases) k.target.insert(std::string("/api/v1").size(), "/admin");
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
