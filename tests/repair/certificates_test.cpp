// The certificate repairers against a stand-in agent and a stand-in public
// resolver: what is judged missing, which names enter a re-issue, what a
// re-issue writes, and a server whose listing fails.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "db/record.h"
#include "support/fleet_fixture.h"
#include "repair/report_lines.h"
#include "models/hosting.h"
#include "repair/certificates.h"
#include "services/tls/tls_reconciler.h"
#include "support/dns_resolver.h"

namespace zorvik::testing {
namespace {

class CertRepairTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The tests insert fixed names such as u1.example, so a registry row or alias left by an
    // earlier test would change what the next one is told is missing or in back-off.
    ASSERT_TRUE(pool().exec_script("TRUNCATE cert_registry, domain_aliases RESTART IDENTITY CASCADE"));
    // Set before any repairer runs, so that lookups of the .example names are answered from this
    // test's own records and not by real DNS.
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    web_ = agent_server(agent_, "web1", "web", "203.0.113.5");
    sub_ = subscription(web_.id);
  }
  // The fatal ASSERT macros need a void function, so this one records a failure with EXPECT and
  // goes on. A failed query gives 0.
  uint64_t site_id_of(std::string_view user) {
    auto rows = pool().exec("SELECT id FROM sites WHERE linux_username = $1", {std::string(user)});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // An SSL site of the stand-in's server with its own domain row.
  uint64_t ssl_site(std::string user, uint64_t server_id = 0) {
    // A server_id of 0 selects the fixture's web server, so tests need to pass one only for a site
    // elsewhere.
    site(sub_, server_id ? server_id : web_.id, user);
    const uint64_t id = site_id_of(user);
    domain(user + ".example", id);
    return id;
  }
  // Every row is written with ssl_enabled true and redirect type 301. Without a site_id the column
  // is NULL, which is how the tests make stand-alone redirects and alias domains. With
  // own_customer false the row belongs to a newly made customer that has no e-mail address, while
  // the subscription stays the same.
  void domain(std::string name, std::optional<uint64_t> site_id, bool is_alias = false,
              std::string status = "active", std::string redirect_url = {}, bool own_customer = true) {
    auto st = pool().exec(
        "INSERT INTO domains (subscription_id, customer_id, site_id, name, status, ssl_enabled, "
        "is_alias, redirect_url, redirect_type) VALUES ($1, $2, $3, $4, $5, true, $6, $7, 301)",
        {sub_, own_customer ? customer_id_ : mute_customer(),
         site_id ? db::Param(*site_id) : db::Param(std::nullopt), name, status, is_alias,
         redirect_url});
    ASSERT_TRUE(st) << st.error().message();
  }
  // Builds a listing reply in the agent's shape, one object per certificate under "data". An empty
  // list gives {"data":[]}, a successful answer that no certificate exists, which the repairer
  // must treat differently from a failed listing. The shared expiry lies in 2030, so a test that
  // needs an expired certificate has to supply an earlier date.
  static AgentReply certs(std::vector<std::pair<std::string, std::vector<std::string>>> list,
                          std::string expires = "2030-01-01T00:00:00Z") {
    boost::json::array a;
    for (auto& [d, sans] : list) {
      boost::json::array s;
      for (auto& n : sans) s.push_back(boost::json::string(n));
      a.push_back(boost::json::object{{"domain", d}, {"cert_type", "letsencrypt"}, {"san_names", s},
                                      {"expires_at", expires}});
    }
    return {.body = boost::json::serialize(boost::json::object{{"data", a}})};
  }
  // Matches method and path exactly and keeps the order in which the agent received the calls, so
  // tests may index the result.
  std::vector<AgentCall> calls_to(std::string_view method, std::string_view path) const {
    std::vector<AgentCall> out;
    for (auto& c : agent_.calls())
      if (c.method == method && c.path == path) out.push_back(c);
    return out;
  }
  repair::RepairSSL ssl() const {
    return repair::RepairSSL(services_->db, services_->resolver, services_->outbound);
  }
  // A customer without an e-mail address.
  uint64_t mute_customer() {
    Identity id(pool());
    auto user = id.user();
    EXPECT_TRUE(user);
    // The address is an empty string, not NULL. This is the customer for whom an apply run ends in
    // "no admin email".
    auto rows = pool().exec(
        "INSERT INTO customers (user_id, first_name, last_name, email, created_at, updated_at) "
        "VALUES ($1, 'M', 'N', '', now(), now()) RETURNING id",
        {user->id});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->get<uint64_t>(0, 0) : 0;
  }
  // Reads the address back from the database, so the expected request body need not repeat what
  // the base fixture stored.
  std::string customer_email() {
    auto rows = pool().exec("SELECT email FROM customers WHERE id = $1", {customer_id_});
    return rows ? rows->get<std::string>(0, 0) : "";
  }

  StandInResolver dns_;
  StandInAgent agent_;
  models::Server web_;
  // Stays 0 until SetUp has created the subscription. The domain helper writes it into each row.
  uint64_t sub_ = 0;
};

// Covers the verdicts side by side: u1 has no certificate, u2 is complete once a foreign name is
// dropped, u3 lacks a name, u4 has no SSL domain, u5 has expired, and one of two alias
// certificates is redundant.
TEST_F(CertRepairTest, ADryRunJudgesEachSiteByTheNamesPublicDNSPointsHere) {
  ssl_site("u1");
  // The back-off still has an hour to run. It does not hide the site from the report, it only adds
  // the note about overriding it.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, "
      "next_allowed_at, created_at, updated_at) VALUES ('u1.example', 'letsencrypt', '', '', "
      "now(), now() + interval '1 hour', now(), now())"));
  const uint64_t u2 = ssl_site("u2");
  domain("extra2.example", u2);
  dns_.addresses("extra2.example", {"198.51.100.9"});
  const uint64_t u3 = ssl_site("u3");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name) "
      "SELECT id, $1, $2, 'WWW.u3.example' FROM domains WHERE site_id = $3",
      {sub_, customer_id_, u3}));
  // Resolves to the server, so the name is required, and the listed certificate names only
  // u3.example. The site's main name has no DNS record here and is still counted, which gives 2
  // names.
  dns_.addresses("www.u3.example", {"203.0.113.5"});
  site(sub_, web_.id, "u4");  // no SSL domain: nothing, even without a user name
  ASSERT_TRUE(pool().exec("UPDATE sites SET linux_username = '' WHERE linux_username = 'u4'"));
  ssl_site("u5");
  domain("alias.example", std::nullopt, /*is_alias=*/true);
  domain("snake.example", std::nullopt, /*is_alias=*/true);
  // Both aliases have a registry row, but only the letsencrypt one is reported as redundant. The
  // snakeoil row adds neither a diff nor a planned item.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, created_at, "
      "updated_at) VALUES ('alias.example', 'letsencrypt', '', '', now(), now(), now()), "
      "('snake.example', 'snakeoil', '', '', now(), now(), now())"));
  // One listing per server and pass.
  agent_.on("GET", "/api/v1/ssl/list",
            {.body = R"j({"data":[{"domain":"u2.example"},{"domain":"u3.example","san_names":["u3.example"]},)j"
                     R"j({"domain":"u5.example","expires_at":"2020-01-02T03:04:05Z"}]})j"});

  auto r = ssl().Run(CallContext::background(), true);
  ASSERT_TRUE(r) << r.error().message();
  // Four SSL sites (u1, u2, u3, u5) plus alias.example make 5. Nothing is written and nothing
  // fails, so unchanged is 5 - 0 - 0 = 5, although four of them have diffs.
  EXPECT_EQ(r->planned, 5);
  EXPECT_EQ(r->written, 0);
  EXPECT_EQ(r->unchanged, 5);
  EXPECT_EQ(lines(*r),
            (std::vector<std::string>{
                "u1.example | certificate missing on disk (ssl_enabled in DB) → would re-issue "
                "covering 1 name(s) (overrides the current ACME backoff)",
                "u3.example | certificate missing SANs: www.u3.example → would re-issue covering 2 "
                "name(s)",
                "u5.example | certificate expired on 2020-01-02 → would re-issue covering 1 name(s)",
                "alias.example | redundant alias certificate — this alias is already covered by the "
                "site's primary cert; its standalone certificate can be removed"}));
  // The alias diff comes last, after the sites, so back() picks it. It is the one whose action
  // carries the DELETE request for the interface.
  EXPECT_EQ(json::encode(r->diffs.back().action),
            R"j({"label_key":"repairSystem.actions.deleteRedundantCert","method":"DELETE",)j"
            R"j("url":"/admin/ssl/cert/alias.example","confirm":"repairSystem.actions.deleteRedundantCertConfirm"})j");
  // A dropped name appears in the log and not in the report, with the address it resolved to and
  // the addresses that would have been accepted.
  auto dropped = logs_.with_msg("RepairSSL: SAN dropped from re-issue (no server-IP record in public DNS)");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["san"], "extra2.example");
  EXPECT_EQ(dropped[0]["resolved"], "198.51.100.9");
  EXPECT_EQ(boost::json::serialize(dropped[0]["acceptable"]), R"j(["203.0.113.5"])j");
  EXPECT_EQ(calls_to("GET", "/api/v1/ssl/list").size(), 1u);
  // The one listing is the agent's whole traffic: four sites on a server share it, and a dry run
  // sends nothing else.
  EXPECT_EQ(agent_.calls().size(), 1u);
}

// Two sites in back-off are both tried. One re-issue succeeds and refreshes its registry row, the
// other fails at the agent and must leave its row alone.
TEST_F(CertRepairTest, ApplyReissuesPastTheBackoffAndRefreshesTheRegistry) {
  ssl_site("u1");
  ssl_site("u9");
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, "
      "next_allowed_at, last_error, attempt_count_24h, created_at, updated_at) VALUES "
      "('u1.example', 'letsencrypt', '', '', now(), now() + interval '1 hour', 'rateLimited', 3, "
      "now(), now()), "
      "('u9.example', 'letsencrypt', '', '', now(), now() + interval '1 hour', 'boom', 2, now(), "
      "now())"));
  // A successful but empty listing, so both sites count as missing their certificate.
  agent_.on("GET", "/api/v1/ssl/list", certs({}));
  // Both domains post to the same path, so the body tells them apart and only u9.example gets the
  // 500.
  agent_.handle([](const AgentCall& c) -> AgentReply {
    if (c.path == "/api/v1/ssl/obtain" && c.body.find("u9.example") != std::string::npos)
      return {.status = 500, .body = R"j({"error":"challenge failed"})j"};
    return {};
  });
  // After a successful obtain the repairer reads the certificate's details back, and the paths
  // given here are what the registry row must hold at the end.
  agent_.on("GET", "/api/v1/ssl/u1.example/info",
            {.body = R"j({"data":{"domain":"u1.example","cert_type":"letsencrypt",)j"
                     R"j("cert_path":"/etc/letsencrypt/live/u1.example/fullchain.pem",)j"
                     R"j("key_path":"/etc/letsencrypt/live/u1.example/privkey.pem",)j"
                     R"j("san_names":["u1.example"],"expires_at":"2027-03-01T00:00:00Z"}})j"});

  auto r = ssl().Run(CallContext::background(), false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->planned, 2);
  EXPECT_EQ(r->written, 1);
  // Two planned less one written less one error leaves 0.
  EXPECT_EQ(r->unchanged, 0);
  ASSERT_EQ(r->error_count(), 1u);
  EXPECT_EQ((*r->errors)[0].entity, "u9.example");
  EXPECT_EQ((*r->errors)[0].message,
            "obtain u9.example: agent: request POST /api/v1/ssl/obtain returned HTTP 500: "
            "{\"error\":\"challenge failed\"}");

  auto obtains = calls_to("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(obtains.size(), 2u);
  // With no name besides the main one, the request carries just the domain and the contact
  // address, without a list of further names.
  EXPECT_EQ(obtains[0].body,
            R"j({"domain":"u1.example","email":")j" + customer_email() + R"j("})j");
  // Reconfigured before and after the re-issue; the failed one only before.
  std::vector<std::string> order;
  // The listing belongs to the server and not to a site, so it is left out before the per-site
  // steps are compared.
  for (auto& c : agent_.calls())
    if (c.path != "/api/v1/ssl/list") order.push_back(c.method + " " + c.path);
  // The sites are handled one after the other: u1 is finished, including its second reconfigure,
  // before u9 starts. For u9 the sequence ends at the failed obtain, with no info request after
  // it.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "PUT /api/v1/sites/u1/reconfigure", "POST /api/v1/ssl/obtain",
                       "GET /api/v1/ssl/u1.example/info", "PUT /api/v1/sites/u1/reconfigure",
                       "PUT /api/v1/sites/u9/reconfigure", "POST /api/v1/ssl/obtain"}));

  // Success clears the back-off, the last error and the attempt count. It also fills in server_id,
  // which the inserted row had left out.
  auto row = pool().exec(
      "SELECT next_allowed_at IS NULL, last_error, attempt_count_24h, cert_path, server_id "
      "FROM cert_registry WHERE domain = $1",
      {std::string("u1.example")});
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_TRUE(row->get<bool>(0, 0));
  EXPECT_EQ(row->get<std::string>(0, 1), "");
  EXPECT_EQ(row->get<int64_t>(0, 2), 0);
  EXPECT_EQ(row->get<std::string>(0, 3), "/etc/letsencrypt/live/u1.example/fullchain.pem");
  EXPECT_EQ(row->get<uint64_t>(0, 4), web_.id);
  // A failed request leaves the back-off as it was.
  auto kept = pool().exec(
      "SELECT next_allowed_at IS NOT NULL, last_error, attempt_count_24h FROM cert_registry "
      "WHERE domain = 'u9.example'");
  ASSERT_TRUE(kept && kept->size() == 1);
  EXPECT_TRUE(kept->get<bool>(0, 0));
  EXPECT_EQ(kept->get<std::string>(0, 1), "boom");
  EXPECT_EQ(kept->get<int64_t>(0, 2), 2);
}

// When the listing fails, the state of the certificates is unknown, and that must not be read as
// "all missing", which would re-issue for the whole server.
TEST_F(CertRepairTest, AFailedListingIsOneServerErrorAndReissuesNothing) {
  ssl_site("u1");
  ssl_site("u2");
  // A stand-alone redirect domain on the same (web) server.
  domain("moved.example", std::nullopt, false, "redirect", "https://new.example/");
  agent_.on("GET", "/api/v1/ssl/list", {.status = 500, .body = R"j({"error":"busy"})j"});
  // The apply pass must give the same report as the dry one, since without a listing there is
  // nothing it may act on.
  for (bool dry : {true, false}) {
    auto r = ssl().Run(CallContext::background(), dry);
    ASSERT_TRUE(r) << r.error().message();
    // Two sites and one redirect domain are planned, but the shared failure is a single error on
    // the server, so unchanged is 3 - 0 - 1 = 2.
    EXPECT_EQ(r->planned, 3);
    EXPECT_EQ(r->written, 0);
    EXPECT_EQ(r->unchanged, 2);
    EXPECT_EQ(lines(*r), (std::vector<std::string>{
                             "error server #" + std::to_string(web_.id) +
                             " | list certificates: agent: request GET /api/v1/ssl/list returned "
                             "HTTP 500: {\"error\":\"busy\"}"}));
  }
  // One listing per pass, although three entries depend on it and the request failed each time.
  EXPECT_EQ(calls_to("GET", "/api/v1/ssl/list").size(), 2u);
  EXPECT_TRUE(calls_to("POST", "/api/v1/ssl/obtain").empty());
  EXPECT_TRUE(calls_to("POST", "/api/v1/redirect-vhost").empty());
  EXPECT_EQ(logs_.with_msg("RepairSSL: ListCerts failed").size(), 2u);
}

// One redirect domain has a complete certificate and the other has none, and its customer has no
// address to request one with.
TEST_F(CertRepairTest, RedirectDomainsAreRenderedFirstAndNeedAContactAddress) {
  domain("moved.example", std::nullopt, false, "redirect", "https://new.example/",
         /*own_customer=*/false);
  domain("kept.example", std::nullopt, false, "redirect", "https://new.example/");
  dns_.addresses("kept.example", {"203.0.113.5"});
  dns_.addresses("www.kept.example", {"203.0.113.5"});
  agent_.on("GET", "/api/v1/ssl/list", certs({{"kept.example", {"www.kept.example"}}}));

  auto dry = ssl().Run(CallContext::background(), true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->planned, 2);
  // Neither moved.example nor its www name has a DNS record, yet both are counted.
  EXPECT_EQ(lines(*dry), (std::vector<std::string>{
                             "moved.example | certificate missing on disk (ssl_enabled in DB) → "
                             "would re-issue covering 2 name(s)"}));

  auto applied = ssl().Run(CallContext::background(), false);
  // In apply mode the vhost is pushed before the contact address is needed, so the missing address
  // stops only the obtain request.
  ASSERT_TRUE(applied);
  EXPECT_EQ(lines(*applied),
            (std::vector<std::string>{"error moved.example | no admin email for moved.example"}));
  auto vhosts = calls_to("POST", "/api/v1/redirect-vhost");
  // kept.example needs no re-issue, so its vhost is not rendered by this repairer either.
  ASSERT_EQ(vhosts.size(), 1u);
  EXPECT_EQ(vhosts[0].body,
            R"j({"domain":"moved.example","aliases":["www.moved.example"],)j"
            R"j("redirect_url":"https://new.example/","redirect_type":301,"ssl_enabled":true})j");
  EXPECT_TRUE(calls_to("POST", "/api/v1/ssl/obtain").empty());
}

// Unlike the SSL repairer, this one handles the registry as a single entity however many agents
// receive the push.
TEST_F(CertRepairTest, TheTLSPushReportsOneEntityInApplyModeOnly) {
  repair::RepairTLS tls(std::make_shared<services::TLSReconciler>(
      services_->db, services_->resolver, services_->settings, ""));
  auto dry = tls.Run(CallContext::background(), true);
  ASSERT_TRUE(dry);
  // The dry run shows a diff while planned stays 0. The entity is counted only when it is really
  // pushed.
  EXPECT_EQ(dry->planned, 0);
  EXPECT_EQ(lines(*dry), (std::vector<std::string>{
                             "cert_registry | would push current registry state to every "
                             "mail-capable agent"}));
  EXPECT_TRUE(agent_.calls().empty());
  auto applied = tls.Run(CallContext::background(), false);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->planned, 1);
  EXPECT_EQ(applied->written, 1);
  EXPECT_EQ(applied->unchanged, 0);
  EXPECT_TRUE(applied->diffs.empty());
  // Shows that the push reached the agent. The number of requests is deliberately left open.
  EXPECT_FALSE(calls_to("PUT", "/api/v1/ftp/tls").empty());
}

}  // namespace
}  // namespace zorvik::testing
