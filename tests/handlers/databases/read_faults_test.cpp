// A failed read of the sign-on routes is the route's 500: never a token
// for another server than the database's, nor for the panel's host, nor
// "customer profile not found" or "database not found".

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "db/record.h"
#include "models/hosting.h"
#include "models/mail.h"
#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Rows are built through h_, then reads are described as Case entries: a label, a piece of the SQL
// to fail, the request and the text expected with the failure. expect_each_fails takes the list
// together with the login to send.
class DatabasesReadFaultTest : public ReadFaultTest {};

TEST_F(DatabasesReadFaultTest, TheReadsASignOnDecidesByFailAsTheRoute) {
  // The lowest active server is not the database's: its subscription's site
  // is on the node.
  (void)agent_server(agent_, "web1", "web");
  // A second address keeps the node's agent apart from agent_, so the database's server and the
  // lowest active one can't be confused.
  StandInAgent node_agent({.address = "127.0.0.2"});
  const auto node = agent_server(node_agent, "node", "web");
  models::Package wanted;
  wanted.perm_access_php_my_admin = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  (void)h_.site(sub, node.id, "shop.example", "web_7_abcd");
  // Adminer's route refuses a database without a stored password before any token is made, so a
  // sealed one is needed for its server reads to be reached.
  auto sealed = crypto::Encrypt(test_secret_key(), "pw");
  ASSERT_TRUE(sealed);
  // The engine is postgres because Adminer refuses others. The phpMyAdmin case uses the same row
  // and still gets as far as resolving the server.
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
  // The insert turns "/api/v1/databases/5/adminer-token" into
  // "/api/v1/admin/databases/5/adminer-token", so the same faults are run on the administrator's
  // route. This is why the array is not const.
  for (auto& k : cases) k.target.insert(std::string("/api/v1").size(), "/admin");
  expect_each_fails(cases, auth_);
}

TEST_F(DatabasesReadFaultTest, TheReadsOfTheCallersRecordAreNeverItsAbsence) {
  (void)agent_server(agent_, "web1", "web");
  models::Package wanted;
  wanted.perm_access_php_my_admin = true;
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package(wanted));
  models::Database d{.subscription_id = sub.id,
                     .customer_id = cust.id,
                     .name = "c1_shop",
                     .db_user = "c1_shop",
                     .engine = "mysql"};
  ASSERT_TRUE(db::insert(pool(), d));
  // The password need not be one that opens: the read of the mailbox itself is made to fail.
  models::Mailbox m{.subscription_id = sub.id,
                    .customer_id = cust.id,
                    .email = "info@c.example",
                    .domain = "c.example",
                    .active = true,
                    .password_enc = "sealed"};
  ASSERT_TRUE(db::insert(pool(), m));
  const std::string token = "/api/v1/databases/" + std::to_string(d.id) + "/phpmyadmin-token";
  const std::string webmail = "/api/v1/email/mailboxes/" + std::to_string(m.id) + "/webmail-token";
  // Here the table names are matched in quotes, unlike the plain SQL pieces of the test above.
  // Each failure must surface as an error of its own and not as one of the "not found" answers.
  const Case cases[] = {
      {"phpMyAdmin token: the caller's customer", R"(FROM "customers")", "POST", token, "",
       "failed to resolve customer from user id"},
      {"phpMyAdmin token: the database", R"(FROM "databases")", "POST", token, "",
       "sign-on: record lookup failed"},
      {"webmail token: the mailbox", R"(FROM "mailboxes")", "POST", webmail, "",
       "sign-on: record lookup failed"},
  };
  expect_each_fails(cases, bearer_of(cust.user_id));
}

}  // namespace
}  // namespace zorvik::testing
