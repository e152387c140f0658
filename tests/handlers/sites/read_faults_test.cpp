// A failed read of the preview routes is the route's 500, before the row is
// written: never a vhost pushed without its preview name.

#include <gtest/gtest.h>

#include <string>

#include "support/read_faults.h"

namespace zorvik::testing {
namespace {

class SitesReadFaultTest : public ReadFaultTest {};

TEST_F(SitesReadFaultTest, TheReadsAPreviewPushDecidesByFailAsTheRoute) {
  const auto web = agent_server(agent_, "web1", "web");
  agent_.on("PUT", "/api/v1/sites/web_p/reconfigure", {});
  ASSERT_TRUE(services_->settings->set("panel_url", "https://panel.example:8443/"));
  const auto cust = h_.customer();
  const auto sub = h_.subscription(cust, h_.package());
  const auto off = h_.site(sub, web.id, "p.example", "web_p");
  const auto on = h_.site(sub, web.id, "q.example", "web_q");
  ASSERT_TRUE(pool().exec("UPDATE sites SET preview_hash = '' WHERE id = $1", {off.id}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET preview_hash = 'ab12cd34' WHERE id = $1", {on.id}));
  const std::string settings = "FROM panel_settings WHERE key = ANY";
  const std::string line = "failed to read the preview domain";
  const auto site = [](const models::Site& s, std::string_view rest) {
    return "/api/v1/admin/sites/" + std::to_string(s.id) + std::string(rest);
  };
  const Case cases[] = {
      {"enable preview: the panel's address", settings, "POST", site(off, "/preview"), "", line},
      {"access rules: the panel's address", settings, "PUT", site(on, "/access-rules"),
       R"({"ip_allow_list":"198.51.100.4","ip_deny_list":""})", line},
  };
  expect_each_fails(cases, auth_);
}

}  // namespace
}  // namespace zorvik::testing
