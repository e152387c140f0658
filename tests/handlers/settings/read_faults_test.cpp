// The panel settings routes' reads that decide what is answered or run: a
// failed read is the route's 500, never "no panel URL".

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class PanelReadFaultTest : public ReadFaultTest {
 protected:
  void SetUp() override {
    ReadFaultTest::SetUp();
    watched_.push_back("panel_settings");
    set_setting("panel_url", "https://panel.example/");
    (void)agent_server(agent_, "web1", "web,dns");
    agent_.strict();
  }
};

TEST_F(PanelReadFaultTest, AFailedReadOfThePanelURLStartsNoCertificateRun) {
  const Case cases[] = {
      {"panel certificate: the panel URL", "FROM panel_settings", "POST",
       "/api/v1/admin/settings/panel/reissue-ssl", "", "failed to read the panel URL"},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
