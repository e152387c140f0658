// The reseller routes' reads that decide a write: a failed read is the
// route's 500, with no agent call and no row changed.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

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
  const Case cases[] = {
      {"branding: the panel's own host", "FROM panel_settings", "PUT", "/api/v1/reseller/branding",
       R"({"branding_panel_title":"Brand","branding_custom_domain":"brand.example"})",
       "failed to read the panel URL"},
  };
  expect_each_fails(cases, bearer_of(reseller.user_id));
}

}  // namespace
}  // namespace zorvik::testing
