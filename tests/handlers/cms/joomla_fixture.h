/*
 * Gives tests an empty joomla_installations table, a clock fixed at noon UTC and helpers that make
 * an owner, store an installation for that owner and read it back. SetUp sets the clock before the
 * base fixture runs and truncates the table after it, unless the base has already failed. A test
 * passes the Owner to joomla() and the returned row to base() for its route.
 */
#pragma once
// The WordPress toolkit's fixture with Joomla owners and stored Joomla
// installations.

#include <gtest/gtest.h>

#include <string>

#include "db/record.h"
#include "models/apps.h"
#include "wordpress_fixture.h"

namespace zorvik::testing {

class JoomlaFixture : public WordPressTest {
 protected:
  void SetUp() override {
    // Noon, so that the panel host's own time zone keeps the day.
    clock_.wall = [] { return *Time::parse_rfc3339("2025-03-07T12:00:00Z"); };
    WordPressTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pool().exec("TRUNCATE joomla_installations RESTART IDENTITY CASCADE"));
  }
  Owner jowner(uint64_t id, uint64_t site_id, bool perm = true) {
    return owner(id, site_id, {.perm_joomla_toolkit = perm});
  }
  // The returned struct carries the id of the stored row, so it can go straight into base() or a
  // staging_of_id.
  models::JoomlaInstallation joomla(const Owner& o, std::string path = "/",
                                    std::string site_url = "") {
    models::JoomlaInstallation j{.site_id = o.site.id,
                                 .subscription_id = o.sub.id,
                                 .customer_id = o.customer.id,
                                 .joomla_path = std::move(path),
                                 .joomla_version = "5.1",
                                 .site_title = "Live",
                                 .site_url = std::move(site_url),
                                 .admin_user = "jadmin",
                                 .status = "active"};
    auto st = db::insert(pool(), j);
    EXPECT_TRUE(st) << st.error().message();
    return j;
  }
  // A failed read is reported and gives an empty installation, so the caller's checks go on
  // without dereferencing a missing row.
  models::JoomlaInstallation jrow(uint64_t id) {
    auto j = db::find<models::JoomlaInstallation>(pool(), id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : models::JoomlaInstallation{};
  }
  static std::string base(const models::JoomlaInstallation& j) {
    return "/joomla/" + std::to_string(j.id);
  }
};

}  // namespace zorvik::testing
