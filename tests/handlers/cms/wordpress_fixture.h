/*
 * Builds the database rows that an installation depends on and reads back what a request left
 * behind. SetUp empties the two tables and ties one web server to agent_. A test then calls
 * owner() first, since installed() and database() take their foreign ids from the Owner it
 * returns. These helpers write rows directly, without a handler, so they add no handler requests
 * to the agent's record. After a request, calls() and body_of() show what was sent to the agent,
 * while names() and row() show what was stored.
 */
#pragma once
// The assembled API with a web server behind a stand-in agent, customers
// with a subscription and a site, and stored installations, for the
// WordPress toolkit tests.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "db/record.h"
#include "support/fleet_fixture.h"
#include "models/apps.h"
#include "models/hosting.h"
#include "support/hosting.h"

namespace zorvik::testing {

class WordPressTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // RESTART IDENTITY sets the id sequences back, so ids do not depend on earlier tests. The
    // assertion leaves SetUp on failure, before web_ is set.
    ASSERT_TRUE(pool().exec("TRUNCATE databases, wordpress_installations RESTART IDENTITY CASCADE"));
    web_ = agent_server(agent_, "web1", "web");
  }

  struct Owner {
    models::Customer customer;
    models::Subscription sub;
    models::Site site;
    std::string auth;
  };
  // Customer `id` with an active subscription on a package granting the
  // toolkit (unless the package says otherwise) and site `site_id` on the
  // web server: domain "c<id>.example", user "web_<id>_abcd", root
  // "public_html".
  Owner owner(uint64_t id, uint64_t site_id, models::Package pkg = {.perm_word_press_toolkit = true}) {
    auto p = h_.package(pkg);
    auto cust = h_.customer();
    // The customer is renumbered before the subscription and the site are created, and the struct
    // is changed along with the row, so both are built from the final id.
    EXPECT_TRUE(pool().exec(
        "UPDATE customers SET id = $1, first_name = 'Erika', last_name = 'Muster', "
        "email = $2 WHERE id = $3",
        {id, "erika" + std::to_string(id) + "@example.com", cust.id}));
    cust.id = id;
    cust.email = "erika" + std::to_string(id) + "@example.com";
    auto sub = h_.subscription(cust, p);
    auto site = h_.site(sub, web_.id, "c" + std::to_string(id) + ".example",
                        "web_" + std::to_string(id) + "_abcd");
    // Fixed ids make the automatic database names predictable: customer 5 with site 12 gives
    // "c5_wp12".
    EXPECT_TRUE(pool().exec("UPDATE sites SET id = $1 WHERE id = $2", {site_id, site.id}));
    site.id = site_id;
    // The token is made from the user id, which the renumbering of the customer leaves alone.
    return {cust, sub, site, bearer_of(cust.user_id)};
  }

  // No admin password is stored, so a test that needs a sealed one has to go through a real
  // install.
  models::WordPressInstallation installed(const Owner& o, std::string wp_path = "/",
                                          std::string status = "active") {
    models::WordPressInstallation w{.site_id = o.site.id,
                                    .subscription_id = o.sub.id,
                                    .customer_id = o.customer.id,
                                    .wp_path = std::move(wp_path),
                                    .wp_version = "6.3",
                                    .admin_user = "wpadmin",
                                    .admin_email = o.customer.email,
                                    .status = std::move(status)};
    auto st = db::insert(pool(), w);
    EXPECT_TRUE(st) << st.error().message();
    return w;
  }
  // A customer_id of 0 means the owner's own. The user name equals the database name, which is
  // what a later drop request carries as db_user.
  models::Database database(const Owner& o, std::string name, uint64_t customer_id = 0) {
    models::Database d{.subscription_id = o.sub.id,
                       .customer_id = customer_id ? customer_id : o.customer.id,
                       .name = name,
                       .db_user = name,
                       .engine = "mysql"};
    auto st = db::insert(pool(), d);
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  // Paths must match exactly, so a search for ".../c5_wp1" does not count a call for
  // ".../c5_wp1b". The result holds copies in the order the calls were recorded.
  std::vector<AgentCall> calls(std::string_view method, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == method && c.path == path) out.push_back(c);
    return out;
  }
  static boost::json::object body_of(const AgentCall& c) {
    return boost::json::parse(c.body).as_object();
  }
  // Reads the first column as text. A failing query marks the test as failed and returns an empty
  // list, so the test goes on.
  std::vector<std::string> names(db::Sql sql) {
    std::vector<std::string> out;
    auto rows = pool().exec(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows)
      for (int r = 0; r < rows->size(); ++r) out.emplace_back(rows->text(r, 0));
    return out;
  }
  // A missing row is reported as a failure and replaced by a default one, which keeps the caller
  // from dereferencing an empty result.
  models::WordPressInstallation row(uint64_t id) {
    auto w = db::find<models::WordPressInstallation>(pool(), id);
    EXPECT_TRUE(w) << w.error().message();
    return w ? *w : models::WordPressInstallation{};
  }

  StandInAgent agent_;
  // This initializer runs while the fixture is constructed, before SetUp, so pool() must already
  // work once the FleetTest base is built.
  Hosting h_{pool()};
  models::Server web_;
};

}  // namespace zorvik::testing
