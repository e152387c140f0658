// The panel settings routes' reads that decide what is answered or run: a
// failed read is the route's 500, never "no panel URL".

#include <gtest/gtest.h>

#include <chrono>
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

// The pushes after a saved change: a failed read of the values the body
// leaves out pushes nothing (logged), never every service on or an empty
// list.
TEST_F(PanelReadFaultTest, AFailedReadAfterTheSaveIsPushedToNoServer) {
  (void)agent_server(agent_, "mx", "standalone");
  struct Push {
    const char* name;
    std::string body;
    std::string_view line;
  } pushes[] = {
      {"mail services", R"({"mail_imap_enabled":"false"})",
       "pushMailServices: failed to read the mail services"},
      {"spam thresholds", R"({"mail_spam_reject_threshold":"9"})",
       "pushRspamdActions: failed to read the thresholds"},
      {"inbound whitelist", R"({"mail_inbound_whitelist_enabled":"true"})",
       "pushInboundWhitelist: failed to read the whitelist"},
  };
  for (const Push& p : pushes) {
    for (const Error& error : {ConnectionLost(), ServerError()}) {
      SCOPED_TRACE(std::string(p.name) + ", " + error.message());
      const size_t agent_calls = calls(agent_).size();
      const size_t mark = logs_.lines().size();
      database().faults().fail("SELECT key, value FROM panel_settings", error);
      auto r = call("PUT", "/api/v1/admin/settings/mail", p.body, {{"Authorization", auth_}});
      ASSERT_TRUE(services_->lifecycle->wait_jobs(std::chrono::seconds(60)));
      const int failed = database().faults().failed();
      database().faults().clear();
      EXPECT_GT(failed, 0);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(logged(p.line, mark)) << joined_logs();
      EXPECT_EQ(calls(agent_).size(), agent_calls);
    }
  }
}

}  // namespace
}  // namespace zorvik::testing
