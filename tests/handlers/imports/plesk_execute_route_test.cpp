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
  // Virtual dispatch reaches this override only after the fixture is constructed, so the member
  // sink_ exists and has its port by then.
  void configure(config::Config& cfg) override {
    cfg.SMTPHost = "127.0.0.1";
    cfg.SMTPPort = std::to_string(sink_.port());
    cfg.SMTPFrom = "panel@example.com";
  }
  // The base set-up has to come first: registering the agent as a server needs the panel's
  // database.
  void SetUp() override {
    FleetTest::SetUp();
    server_ = agent_server(agent_, "web1", "web");
  }
  // Builds the smallest useful plan: one customer with one site named after the login. "eva" gives
  // {"customers":[{"plesk_login":"eva","sites":[{"domain":"eva.example"}]}]}. The login is pasted
  // in without escaping, so it must hold no quotes or backslashes. No source and no email are
  // given, and callers append their own closing brace for the request body.
  static std::string plan_of(std::string_view login) {
    return R"j({"customers":[{"plesk_login":")j" + std::string(login) +
           R"j(","sites":[{"domain":")j" + std::string(login) + R"j(.example"}]}]})j";
  }
  // Counts the site creations that reached the agent, adding each comparison as 0 or 1. The agent
  // keeps its calls for the whole test, so a test with several imports must compare against an
  // earlier count.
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
  // send_notifications is left out on purpose, which makes this the request for the default.
  auto r = admin("POST", "/import/plesk/execute", R"j({"plan":)j" + plan_of("eva") + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(o["message"], "Import completed");
  EXPECT_TRUE(o["error"].is_null());
  auto data = o["data"].as_object();
  EXPECT_EQ(data["customers_created"], 1);
  EXPECT_EQ(data["sites_created"], 1);
  EXPECT_EQ(site_calls(), 1u);
  // The site row must carry the id of the server made in SetUp, though neither the plan nor the
  // body names a server.
  auto site = pool().exec("SELECT server_id FROM sites WHERE domain = 'eva.example'");
  ASSERT_TRUE(site && site->size() == 1) << r.body;
  EXPECT_EQ(site->get<uint64_t>(0, 0), server_.id);
  // Without the flag the new login gets its reset mail.
  EXPECT_EQ(data["password_resets_sent"], 1);
  // Waits for up to ten seconds, so the check does not depend on the mail having arrived by the
  // time the answer does.
  EXPECT_TRUE(sink_.wait_messages(1, 10s));

  // A second login is needed here: otto is as new as eva was, so the flag is the only difference
  // that can bring the reset count to 0.
  auto quiet = admin("POST", "/import/plesk/execute",
                     R"j({"plan":)j" + plan_of("otto") + R"j(,"send_notifications":false})j");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(json_of(quiet)["data"].as_object()["password_resets_sent"], 0);
  // The sink still holds eva's mail, so a total of 1 means that nothing was added for otto.
  EXPECT_EQ(sink_.messages().size(), 1u);
}

// A backup upload's plan brings no data back from the browser: every site
// whose archive held web files or mail, and every database, is told.
TEST_F(PleskExecuteRouteTest, AnUploadPlanSaysWhatItCouldNotCopy) {
  // ute.example refers to both a web and a mail archive, while bare.example refers to neither.
  // Only the first can therefore lead to warnings, and it leads to two.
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
  // One failure for the web files and one for the mail of ute.example. They are counted beside the
  // successes: the message is still "Import completed", and both sites and the mailbox are
  // created.
  EXPECT_EQ(data["data_copy_failures"], 2) << r.body;
  // Comparing the serialized array fixes the number, the wording and the order of the warnings,
  // web before mail.
  EXPECT_EQ(boost::json::serialize(data["warnings"]),
            R"j(["NO website data transferred for ute.example (backup upload carries no data)",)j"
            R"j("NO mail data transferred for ute.example (backup upload carries no data)"])j");
  EXPECT_EQ(data["sites_created"], 2);
  EXPECT_EQ(data["mailboxes_created"], 1);
  auto site = pool().exec("SELECT php_version FROM sites WHERE domain = 'ute.example'");
  ASSERT_TRUE(site && site->size() == 1);
  // The handler name plesk-php82-fpm from the plan is stored as the plain version 8.2.
  EXPECT_EQ(site->get<std::string>(0, 0), "8.2");
}

// Domains the plan gives in Unicode: everything stored and sent takes
// their ASCII form; the user name comes from the domain as given, whose
// letters beyond ASCII are dropped.
TEST_F(PleskExecuteRouteTest, AnInternationalDomainIsImportedInItsASCIIForm) {
  // Scripts the agent's answer to the zone creation, with the zone name in the form the panel is
  // expected to send: ASCII and with a final dot.
  agent_.on("POST", "/api/v1/dns/zones",
            {.status = 201,
             .body = R"j({"data":{"name":"xn--mnchen-shop-thb.example.","kind":"Native"}})j"});
  // Three sites cover three paths: a full one with a Unicode domain in each kind of item, a
  // redirect, and one in capitals with a trailing dot. The literal also closes the plan and adds
  // send_notifications, so the request below only has to put the opening {"plan": in front.
  const std::string plan = R"j({"source":"ssh","customers":[{"plesk_login":"uml",
      "email":"uml@src.test","sites":[
      {"domain":"münchen-shop.example","php_version":"8.3",
       "mailboxes":[{"address":"info@münchen-shop.example","password_plain":"Mail-Pass-1"}],
       "forwarders":[{"source":"shop@münchen-shop.example",
                      "destination":"info@münchen-shop.example, a@b.example"}],
       "dns_records":[{"type":"CNAME","host":"www.münchen-shop.example","value":"münchen-shop.example.",
                       "ttl":3600}],
       "cron_jobs":[{"schedule":"0 * * * *",
                     "command":"php /var/www/vhosts/münchen-shop.example/httpdocs/cron.php"}]},
      {"domain":"köln-alt.example","is_redirect":true,
       "redirect_url":"https://xn--mnchen-shop-thb.example/"},
      {"domain":"ÄÖÜ.example."}]}]},"send_notifications":false})j";
  auto r = admin("POST", "/import/plesk/execute", R"j({"plan":)j" + plan);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_TRUE(data["warnings"].is_null()) << r.body;
  // The redirect gets a domain row but no site, hence 2 sites against 3 domains.
  EXPECT_EQ(data["sites_created"], 2);
  EXPECT_EQ(data["domains_created"], 3);
  EXPECT_EQ(data["mailboxes_created"], 1);
  EXPECT_EQ(data["forwarders_created"], 1);
  EXPECT_EQ(data["dns_zones_created"], 1);
  EXPECT_EQ(data["cron_jobs_created"], 1);

  // The first column of each row.
  auto rows = [](const auto& res) {
    std::vector<std::string> out;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns a vector. A failed query therefore gives an empty list, which then fails the
    // comparison as well.
    EXPECT_TRUE(res);
    if (!res) return out;
    for (int i = 0; i < res->size(); ++i) out.push_back(res->template get<std::string>(i, 0));
    return out;
  };
  using Lines = std::vector<std::string>;
  // The user name drops letters beyond ASCII and the hyphen and turns the dot into an underscore:
  // münchen-shop.example becomes mnchenshop_example. ÄÖÜ.example. has nothing left before its dot
  // and becomes _example, while its domain is lowercased, loses the final dot and is stored as
  // xn--4ca0bs.example.
  EXPECT_EQ(rows(pool().exec("SELECT domain || ' ' || linux_username FROM sites ORDER BY id")),
            (Lines{"xn--mnchen-shop-thb.example mnchenshop_example", "xn--4ca0bs.example _example"}));
  EXPECT_EQ(rows(pool().exec("SELECT name || ' ' || status FROM domains ORDER BY id")),
            (Lines{"xn--mnchen-shop-thb.example active", "xn--kln-alt-90a.example redirect",
                   "xn--4ca0bs.example active"}));
  // The three domains share one subscription, which is named after the first site.
  EXPECT_EQ(rows(pool().exec("SELECT main_domain FROM subscriptions")), Lines{"xn--mnchen-shop-thb.example"});
  EXPECT_EQ(rows(pool().exec("SELECT email || ' ' || domain FROM mailboxes")),
            Lines{"info@xn--mnchen-shop-thb.example xn--mnchen-shop-thb.example"});
  EXPECT_EQ(rows(pool().exec("SELECT source || ' ' || destination FROM forwarders")),
            Lines{"shop@xn--mnchen-shop-thb.example info@xn--mnchen-shop-thb.example, a@b.example"});
  // Zone names keep their final dot, unlike the domain names in the other tables.
  EXPECT_EQ(rows(pool().exec("SELECT zone_name FROM dns_zones")), Lines{"xn--mnchen-shop-thb.example."});
  // The Plesk document root inside the command is rewritten to the new user's public_html, so the
  // path follows the user name and not the ASCII domain.
  EXPECT_EQ(rows(pool().exec("SELECT command FROM cron_jobs")),
            Lines{"php /var/www/customers/mnchenshop_example/public_html/cron.php"});

  // What the agent was sent.
  std::vector<std::string> sent;
  for (const auto& c : agent_.calls()) {
    // Creation calls are matched by their exact path. Record changes go to a longer path below
    // /dns/zones/, which the other branch picks up, and calls to further paths are ignored.
    if (c.path == "/api/v1/sites" || c.path == "/api/v1/redirect-vhost" ||
        c.path == "/api/v1/email/mailboxes" || c.path == "/api/v1/email/forwarders" ||
        c.path == "/api/v1/dns/zones") {
      auto body = boost::json::parse(c.body).as_object();
      // The keys are tried in a fixed order, so the lines of one call do not depend on the field
      // order in its body: domain comes before username, source before destination.
      for (std::string_view key : {"domain", "username", "email", "source", "destination", "name"})
        if (body.contains(key)) sent.push_back(std::string(key) + "=" + text(body[key]));
    } else if (c.path.starts_with("/api/v1/dns/zones/")) {
      const auto patch = boost::json::parse(c.body);
      // Only the first record of each set is noted, which is enough for a plan with a single
      // CNAME.
      for (const auto& set : patch.at("rrsets").as_array())
        sent.push_back(c.method + " " + c.path + " " + text(set.at("name")) + " " +
                       text(set.at("records").at(0).at("content")));
    }
  }
  // The lines stand in the order of the calls, so this also checks the sequence: site, mailbox,
  // forwarder, zone and its records for the first domain, then the redirect, then the third
  // domain. The redirect adds a domain but no username.
  EXPECT_EQ(sent, (Lines{"domain=xn--mnchen-shop-thb.example", "username=mnchenshop_example",
                         "email=info@xn--mnchen-shop-thb.example",
                         "source=shop@xn--mnchen-shop-thb.example",
                         "destination=info@xn--mnchen-shop-thb.example, a@b.example",
                         "name=xn--mnchen-shop-thb.example.",
                         "PATCH /api/v1/dns/zones/xn--mnchen-shop-thb.example./records "
                         "www.xn--mnchen-shop-thb.example. xn--mnchen-shop-thb.example.",
                         "domain=xn--kln-alt-90a.example", "domain=xn--4ca0bs.example",
                         "username=_example"}))
      << r.body;
}

// Without SMTP_FROM the reset mails go out from the smtp_from setting, read
// at each send; without it too, from noreply@ and the panel's host.
class PleskExecuteSenderTest : public PleskExecuteRouteTest {
 protected:
  // The base version must run first, since it sets the very sender that is cleared here; the
  // sink's host and port have to stay.
  void configure(config::Config& cfg) override {
    PleskExecuteRouteTest::configure(cfg);
    cfg.SMTPFrom.clear();
  }
};

TEST_F(PleskExecuteSenderTest, TheResetMailsSenderIsThePanelSettingElseThePanelsHost) {
  // With no sender in the configuration, this stored setting is the next source.
  ASSERT_TRUE(services_->settings->set("smtp_from", "panel@conf09.test"));
  auto r = admin("POST", "/import/plesk/execute", R"j({"plan":)j" + plan_of("bob") + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["data"].as_object()["password_resets_sent"], 1) << r.body;
  ASSERT_TRUE(sink_.wait_messages(1, 10s));
  EXPECT_EQ(sink_.messages()[0].mail_from, "panel@conf09.test");

  // The row is deleted straight from the database, past the settings service, while the panel
  // keeps running. The second mail can only show the fallback if the setting is looked up again
  // for that send.
  ASSERT_TRUE(pool().exec("DELETE FROM panel_settings WHERE key = 'smtp_from'"));
  auto next = admin("POST", "/import/plesk/execute", R"j({"plan":)j" + plan_of("carl") + "}");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(json_of(next)["data"].as_object()["password_resets_sent"], 1) << next.body;
  // The sink keeps the first mail, so two are awaited and the new one is at index 1.
  ASSERT_TRUE(sink_.wait_messages(2, 10s));
  EXPECT_EQ(sink_.messages()[1].mail_from, "noreply@panel.example");
  EXPECT_TRUE(logs_.with_msg("failed to send migration reset mail").empty());
}

// The plan an analysis returns for a large server comes back well above a
// megabyte (here long texts and many cheap items, so that the run itself
// stays small): both executes take it, and neither reads it for a caller
// without a token.
TEST_F(PleskExecuteRouteTest, PlansOfLargeServersAreTakenAndOnlyWithAToken) {
  // Each entry takes up to 98 bytes with its quotes and comma, so 25000 of them come to about 2.4
  // million bytes, above the 2097152 demanded below. They are joined by hand because JSON allows
  // no comma after the last one.
  std::string warnings;
  for (int i = 0; i < 25000; ++i) {
    if (i) warnings += ',';
    warnings += "\"domain host" + std::to_string(i) +
                ".kunde.example: DNS record of an unknown type left out, the zone kept "
                "as it was\"";
  }
  // Apart from the warnings the plan holds one customer with one site, so the size lies in parsing
  // and not in work for the agent.
  const std::string plesk = R"j({"send_notifications":false,"plan":{"warnings":[)j" + warnings +
                            R"j(],"customers":[{"plesk_login":"eva","sites":[{"domain":"eva.example"}]}]}})j";
  const std::string enhance =
      R"j({"send_notifications":false,"plan":{"source":"enhance-ssh","warnings":[)j" + warnings +
      R"j(],"customers":[{"enhance_org_id":"o9","enhance_login":"ida","email":"ida@kunde.example",)j"
      R"j("sites":[{"enhance_website_id":"w9","domain":"ida.example"}]}]}})j";
  // The bodies are held by pointer, which spares copying several megabytes into the table.
  const std::pair<std::string, const std::string*> routes[] = {
      {"/import/plesk/execute", &plesk}, {"/import/enhance/execute", &enhance}};
  for (const auto& [path, body] : routes) {
    SCOPED_TRACE(path);
    // Guards the test itself: shorter warning texts would otherwise let it pass without trying a
    // large body.
    ASSERT_GT(body->size(), size_t(2) << 20);
    HttpClient anonymous(port());
    // Announces the full length but sends only the first 65536 bytes of the body. A server that
    // waited for the rest would never answer, so getting the 401 shows that the token is judged
    // before the body is complete.
    ASSERT_TRUE(anonymous.send_raw("POST /api/v1/admin" + path +
                                   " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body->size()) +
                                   "\r\n\r\n" + body->substr(0, 65536)));
    auto refused = anonymous.read_response();
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_EQ(refused->status, 401);
    // The announced remainder never arrives, so the connection cannot carry another request and
    // has to be closed by the server.
    EXPECT_TRUE(anonymous.wait_closed());

    // Both routes report to the same agent within one test, so each round compares with the count
    // before it.
    const size_t before = site_calls();
    const auto began = std::chrono::steady_clock::now();
    auto r = admin("POST", path, *body);
    // The body is cut to 300 characters, as a failure message could otherwise carry the whole
    // answer to a very large plan.
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(json_of(r)["data"].as_object()["sites_created"], 1) << r.body.substr(0, 300);
    EXPECT_EQ(site_calls(), before + 1);
    // The duration is printed for information only; no limit is asserted, so a slow machine does
    // not fail the test.
    std::printf("%s: %zu bytes answered in %lld ms\n", path.c_str(), body->size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began)
                                           .count()));
  }
}

TEST_F(PleskExecuteRouteTest, ABodyThatDoesNotBindRunsNothing) {
  // One body for each level at which binding can fail: the plan is a string, the flag is a string
  // beside a valid plan object, and the whole body is an array.
  for (std::string body :
       {R"j({"plan":"x"})j", R"j({"plan":{},"send_notifications":"yes"})j", "[]"}) {
    auto r = admin("POST", "/import/plesk/execute", body);
    EXPECT_EQ(r.status, 400) << body << r.body;
    auto o = json_of(r);
    EXPECT_TRUE(o["data"].is_null());
    EXPECT_EQ(o["message"], "");
    // Only the start of the error is compared, since the rest differs with the field and type
    // concerned.
    EXPECT_TRUE(text(o["error"]).starts_with("json: cannot unmarshal")) << r.body;
  }
  Identity id(pool());
  auto user = id.user();
  ASSERT_TRUE(user);
  // This body would bind, so the 403 comes from the caller's missing administrator rights. The
  // path passed to as() includes /admin, while the one passed to admin() leaves it out.
  auto r = as(bearer_of(user->id), "POST", "/admin/import/plesk/execute",
              R"j({"plan":)j" + plan_of("mallory") + "}");
  EXPECT_EQ(r.status, 403);
  // Covers the whole test: neither the three bad bodies nor the forbidden call reached the agent.
  EXPECT_EQ(site_calls(), 0u);
  // Checked in the database as well, because an import that stopped after writing the customer
  // would leave no call at the agent.
  auto customers = pool().exec("SELECT count(*) FROM customers WHERE email LIKE 'mallory%'");
  ASSERT_TRUE(customers);
  EXPECT_EQ(customers->get<int64_t>(0, 0), 0);
}

}  // namespace
}  // namespace zorvik::testing
