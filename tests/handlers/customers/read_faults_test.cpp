// The reseller routes' reads that decide a write: a failed read is the
// route's 500, with no agent call and no row changed.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

// Makes one chosen database read of a request fail and expects the route's own error message for
// it, instead of an answer that treats the row as absent. SetUp adds two tables to those the base
// class already watches, and stores the panel URL and a server, so the requests have something to
// read. Each test then hands its cases to expect_each_fails() with the login they need.
class ResellerReadFaultTest : public ReadFaultTest {
 protected:
  void SetUp() override {
    ReadFaultTest::SetUp();
    watched_.insert(watched_.end(), {"resellers", "panel_settings"});
    set_setting("panel_url", "https://panel.example/");
    (void)agent_server(agent_, "web1", "web,dns");
    agent_.strict();
  }
};

TEST_F(ResellerReadFaultTest, ABrandingDomainIsNotSavedOnAFailedCheck) {
  const auto reseller = h_.reseller();
  // A case names the read by a piece of its SQL. The body must contain a custom domain, because
  // that is what gets compared with the panel's own host.
  const Case cases[] = {
      {"branding: the panel's own host", "FROM panel_settings", "PUT", "/api/v1/reseller/branding",
       R"({"branding_panel_title":"Brand","branding_custom_domain":"brand.example"})",
       "failed to read the panel URL"},
  };
  expect_each_fails(cases, bearer_of(reseller.user_id));
}

TEST_F(ResellerReadFaultTest, AFailedReadOfAnAccountIsNoMissingOne) {
  const auto reseller = h_.reseller();
  const Case own[] = {
      {"reseller me: the caller's own profile", R"(FROM "resellers")", "GET", "/api/v1/reseller/me",
       "", "failed to load reseller profile"},
      {"branding: the caller's user", R"(FROM "users")", "GET", "/api/v1/auth/branding", "",
       "failed to load user"},
  };
  expect_each_fails(own, bearer_of(reseller.user_id));
  const auto cust = h_.customer();
  const Case admin[] = {
      {"admin customer: its figures", "(SELECT count(*) FROM sites WHERE customer_id = c.id)",
       "GET", "/api/v1/admin/customers/" + std::to_string(cust.id), "",
       "failed to read the customer's figures"},
  };
  expect_each_fails(admin, auth_);
}

}  // namespace
}  // namespace zorvik::testing
