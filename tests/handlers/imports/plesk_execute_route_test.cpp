// POST /admin/import/plesk/execute on the assembled API: the plan the
// browser sends back runs on the rule's server and answers with the run's
// counters; notifications follow the body's flag, on when it is absent.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "support/fleet_fixture.h"
#include "support/http_client.h"
#include "support/smtp_sink.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

class PleskExecuteRouteTest : public FleetTest {
 protected:
  void configure(config::Config& cfg) override {
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = std::to_string(sink_.port());
    cfg.SMTPFrom = "panel@example.com";
  }
  void SetUp() override {
    FleetTest::SetUp();
    server_ = agent_server(agent_, "web1", "web");
  }
  static std::string plan_of(std::string_view login) {
    return R"j({"customers":[{"plesk_login":")j" + std::string(login) +
           R"j(","sites":[{"domain":")j" + std::string(login) + R"j(.example"}]}]})j";
  }
  size_t site_calls() const {
    size_t n = 0;
    for (const auto& c : agent_.calls()) n += c.method == "POST" && c.path == "/api/v1/sites";
    return n;
  }

  SmtpSink sink_;
  StandInAgent agent_;
  models::Server server_;
};

TEST_F(PleskExecuteRouteTest, APlanRunsAndAnswersItsCounters) {
  auto r = admin("POST", "/import/plesk/execute", R"j({"plan":)j" + plan_of("eva") + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Import completed");
  EXPECT_TRUE(o["error"].is_null());
  auto data = o["data"].as_object();
  EXPECT_EQ(data["customers_created"], 1);
  EXPECT_EQ(data["sites_created"], 1);
  EXPECT_EQ(site_calls(), 1u);
  auto site = pool().exec("SELECT server_id FROM sites WHERE domain = 'eva.example'");
  ASSERT_TRUE(site && site->size() == 1) << r.body;
  EXPECT_EQ(site->get<uint64_t>(0, 0), server_.id);
  // Without the flag the new login gets its reset mail.
  EXPECT_EQ(data["password_resets_sent"], 1);
  EXPECT_TRUE(sink_.wait_messages(1, 10s));

  auto quiet = admin("POST", "/import/plesk/execute",
                     R"j({"plan":)j" + plan_of("otto") + R"j(,"send_notifications":false})j");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(json_of(quiet)["data"].as_object()["password_resets_sent"], 0);
  EXPECT_EQ(sink_.messages().size(), 1u);
}

// A backup upload's plan brings no data back from the browser: every site
// whose archive held web files or mail, and every database, is told.
TEST_F(PleskExecuteRouteTest, AnUploadPlanSaysWhatItCouldNotCopy) {
  const std::string plan = R"j({"source":"upload","customers":[{"plesk_login":"ute","sites":[
      {"domain":"ute.example","php_version":"plesk-php82-fpm",
       "web_files_ref":"clients/ute/domains/ute.example/content.tgz",
       "mail_files_ref":"clients/ute/domains/ute.example/mail.tgz",
       "mailboxes":[{"address":"info@ute.example","password_plain":"Ute-Pass1"}]},
      {"domain":"bare.example"}]}]})j";
  auto r = admin("POST", "/import/plesk/execute",
                 R"j({"send_notifications":false,"plan":)j" + plan + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Import completed");
  auto data = o["data"].as_object();
  EXPECT_EQ(data["data_copy_failures"], 2) << r.body;
  EXPECT_EQ(boost::json::serialize(data["warnings"]),
            R"j(["NO website data transferred for ute.example (backup upload carries no data)",)j"
            R"j("NO mail data transferred for ute.example (backup upload carries no data)"])j");
  EXPECT_EQ(data["sites_created"], 2);
  EXPECT_EQ(data["mailboxes_created"], 1);
  auto site = pool().exec("SELECT php_version FROM sites WHERE domain = 'ute.example'");
  ASSERT_TRUE(site && site->size() == 1);
  EXPECT_EQ(site->get<std::string>(0, 0), "8.2");
}

// The plan an analysis returns for a large server comes back well above a
// megabyte (here long texts and many cheap items, so that the run itself
// stays small): both executes take it, and neither reads it for a caller
// without a token.
TEST_F(PleskExecuteRouteTest, PlansOfLargeServersAreTakenAndOnlyWithAToken) {
  std::string warnings;
  for (int i = 0; i < 25000; ++i) {
    if (i) warnings += ',';
    warnings += "\"domain host" + std::to_string(i) +
                ".kunde.example: DNS record of an unknown type left out, the zone kept "
                "as it was\"";
  }
  const std::string plesk = R"j({"send_notifications":false,"plan":{"warnings":[)j" + warnings +
                            R"j(],"customers":[{"plesk_login":"eva","sites":[{"domain":"eva.example"}]}]}})j";
  const std::string enhance =
      R"j({"send_notifications":false,"plan":{"source":"enhance-ssh","warnings":[)j" + warnings +
      R"j(],"customers":[{"enhance_org_id":"o9","enhance_login":"ida","email":"ida@kunde.example",)j"
      R"j("sites":[{"enhance_website_id":"w9","domain":"ida.example"}]}]}})j";
  const std::pair<std::string, const std::string*> routes[] = {
      {"/import/plesk/execute", &plesk}, {"/import/enhance/execute", &enhance}};
  for (const auto& [path, body] : routes) {
    SCOPED_TRACE(path);
    ASSERT_GT(body->size(), size_t(2) << 20);
    HttpClient anonymous(port());
    ASSERT_TRUE(anonymous.send_raw("POST /api/v1/admin" + path +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body->size()) +
                                   "\r\n\r\n" + body->substr(0, 65536)));
    auto refused = anonymous.read_response();
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 401);
    EXPECT_TRUE(anonymous.wait_closed());

    const size_t before = site_calls();
    const auto began = std::chrono::steady_clock::now();
    auto r = admin("POST", path, *body);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(json_of(r)["data"].as_object()["sites_created"], 1) << r.body.substr(0, 300);
    EXPECT_EQ(site_calls(), before + 1);
    std::printf("%s: %zu bytes answered in %lld ms\n", path.c_str(), body->size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
  }
}

TEST_F(PleskExecuteRouteTest, ABodyThatDoesNotBindRunsNothing) {
  for (std::string body :
       {R"j({"plan":"x"})j", R"j({"plan":{},"send_notifications":"yes"})j", "[]"}) {
    auto r = admin("POST", "/import/plesk/execute", body);
    EXPECT_EQ(r.status, 400) << body << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null());
    EXPECT_EQ(o["message"], "");
    EXPECT_TRUE(text(o["error"]).starts_with("json: cannot unmarshal")) << r.body;
  }
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  auto r = as(bearer_of(user->id), "POST", "/admin/import/plesk/execute",
              R"j({"plan":)j" + plan_of("mallory") + "}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(site_calls(), 0u);
  auto customers = pool().exec("SELECT count(*) FROM customers WHERE email LIKE 'mallory%'");
  ASSERT_TRUE(customers);
  EXPECT_EQ(customers->get<int64_t>(0, 0), 0);
}

}  // namespace
}  // namespace zorvik::testing
