// Wildcard and custom certificates of a domain and the administrator's
// certificate actions, through the assembled API against stand-in agents.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/settings/credentials.h"
#include "services/tls/pdns_access.h"
#include "support/certs.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::CertRegistry;
using models::Domain;

class DomainCertsTest : public FleetTest {
 protected:
  // The order matters: each row takes ids from the one before, and domain() reads sub_ and cust_
  // from the fixture, so it can run only after both are set. The two scripted replies let a
  // wildcard request succeed by default; tests that need a refusal register another reply for the
  // same path.
  void SetUp() override {
    FleetTest::SetUp();
    srv_ = agent_server(agent_, "host1", "standalone");
    cust_ = h_.customer();
    sub_ = h_.subscription(cust_, h_.package({.max_domains = 10}));
    site_ = h_.site(sub_, srv_.id);
    dom_ = domain("shop.example", site_.id);
    auth_cust_ = bearer_of(cust_.user_id);
    agent_.on("POST", "/api/v1/ssl/obtain-wildcard",
              {.body = R"({"data":{"domain":"shop.example","expiry":"2027-03-15 10:00"}})"});
    agent_.on("GET", "/api/v1/ssl/shop.example/cert",
              {.body = R"({"data":{"cert_pem":"CERT","key_pem":"KEY"}})"});
  }

  // The row is inserted directly, so no request runs and no agent is called for it. The insert
  // fills in the id, which the tests put into their paths. Passing nullopt as site_id gives a
  // domain without a site.
  Domain domain(std::string name, std::optional<uint64_t> site_id) {
    Domain d{.subscription_id = sub_.id, .customer_id = cust_.id, .site_id = site_id,
             .name = std::move(name), .status = "active"};
    EXPECT_TRUE(db::insert(pool(), d));
    return d;
  }
  // A missing row is reported as a failure and replaced by a default Domain, so the caller's
  // remaining checks still run.
  Domain reread(uint64_t id) {
    auto d = db::find<Domain>(pool(), id);
    EXPECT_TRUE(d);
    return d.value_or(Domain{});
  }
  // The agent's calls once the request's jobs are done.
  std::vector<AgentCall> done_calls(StandInAgent& agent) {
    // Waits at most ten seconds; running out of time fails the test, but the calls recorded so far
    // are still returned.
    EXPECT_TRUE(services_->lifecycle->wait_jobs(10s));
    return calls(agent);
  }
  // Returns the first match as a pointer into the given vector, so it must not outlive that
  // vector. Passing a temporary is fine as long as the result is used up within the same full
  // expression, as in body_of(find(done_calls(agent_), ...)).
  static const AgentCall* find(const std::vector<AgentCall>& calls, std::string_view method,
                               std::string_view path) {
    for (const auto& c : calls)
      if (c.method == method && c.path == path) return &c;
    return nullptr;
  }
  static boost::json::object body_of(const AgentCall* c) {
    // A call that was not made becomes an empty object, so a test fails on its expectations
    // instead of dereferencing null.
    if (!c) return {};
    return boost::json::parse(c->body).as_object();
  }
  // Switches the ACME DNS mode to an external PowerDNS. The key is sealed with the test secret, as
  // the handler expects to find it, while the agent must later receive it in clear text.
  void external_pdns(std::string url, std::string key) {
    set_setting("acme_dns_mode", "external");
    set_setting("acme_pdns_api_url", url);
    auto sealed = services::SealPanelCredential(test_secret_key(), key);
    ASSERT_TRUE(sealed);
    // An empty key is stored as an empty setting, not as a sealed empty string, so that the
    // handler sees it as missing.
    set_setting("acme_pdns_api_key", key.empty() ? "" : *sealed);
  }
  // The name is stored exactly as given, without adding a final dot or changing case, which lets a
  // test plant a row in non-canonical form. Without a server_id the column is NULL.
  void zone(std::string name, std::optional<uint64_t> server_id = std::nullopt) {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO dns_zones (subscription_id, customer_id, server_id, zone_name, kind, "
        "created_at, updated_at) VALUES ($1, $2, $3, $4, 'Native', now(), now())",
        {sub_.id, cust_.id, server_id ? db::Param(*server_id) : db::Param(std::nullopt), name}));
  }
  // Fills in a certificate type when the caller names none, so tests spell out only the columns
  // they are about.
  CertRegistry cert_row(CertRegistry r) {
    if (r.cert_type.empty()) r.cert_type = "letsencrypt";
    EXPECT_TRUE(db::insert(pool(), r));
    return r;
  }
  // Gives an empty optional when no row was found, which the tests use to show that a registry
  // entry is gone.
  std::optional<CertRegistry> cert_of(std::string name) {
    auto r = db::first(pool(), db::Query<CertRegistry>().where_eq(&CertRegistry::domain, name));
    if (!r) return std::nullopt;
    return *r;
  }
  // Compares with the present moment plus the given span and allows two minutes either way, since
  // the handler takes its own reading of the clock somewhat earlier than the check.
  static void near(const std::optional<Time>& t, std::chrono::seconds ahead) {
    ASSERT_TRUE(t.has_value());
    const auto want = Time::now() + std::chrono::duration_cast<Time::Micros>(ahead);
    EXPECT_LT(std::chrono::abs(*t - want), std::chrono::minutes(2));
  }

  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server srv_;
  models::Customer cust_;
  models::Subscription sub_;
  models::Site site_;
  Domain dom_;
  std::string auth_cust_;
};

// 90 * 24 * 3600 = 7,776,000 seconds, the lifetime the tests expect to be recorded after a
// wildcard issue or a forced renewal.
constexpr std::chrono::seconds k90Days{90LL * 24 * 3600};

// Follows a successful issue from the stored settings to the agent, then on to the site, the mail
// server's SNI entry and the domain row.
TEST_F(DomainCertsTest, WildcardThroughExternalPowerDNS) {
  external_pdns("https://pdns.example/api", "s3cret");
  // The longest zone containing the name, not its last two labels.
  zone("example.");
  zone("shop.example.");
  auto r = as(auth_cust_, "POST", "/domains/" + std::to_string(dom_.id) + "/ssl/enable-wildcard");
  ASSERT_EQ(r.status, 200) << r.body;
  // The object is copied out of the parsed response, so it stays valid after the temporary from
  // json_of is gone.
  auto data = json_of(r)["data"].as_object();
  EXPECT_EQ(text(data["expiry"]), "2027-03-15 10:00");
  EXPECT_EQ(data["ssl_wildcard"], true);
  EXPECT_EQ(text(json_of(r)["message"]), "Wildcard-SSL erfolgreich aktiviert");

  auto seen = done_calls(agent_);
  auto obtain = body_of(find(seen, "POST", "/api/v1/ssl/obtain-wildcard"));
  // Comparing the serialized text pins the full set of fields and their order. It also shows that
  // the sealed key was opened before sending and that the contact address is the customer's.
  EXPECT_EQ(boost::json::serialize(obtain),
            R"({"domain":"shop.example","email":")" + cust_.email +
                R"(","pdns_api_url":"https://pdns.example/api","pdns_api_key":"s3cret",)"
                R"("zone_name":"shop.example."})");
  auto reconf = body_of(find(seen, "PUT", "/api/v1/sites/web_1_abcd/reconfigure"));
  EXPECT_EQ(reconf["redirect_http_to_https"], true);
  // CERT is the text the agent returned for the domain's certificate request in SetUp, so the
  // certificate was fetched back after the issue and passed on to mail.
  auto sni = body_of(find(seen, "POST", "/api/v1/mail/sni"));
  EXPECT_EQ(text(sni["cert_pem"]), "CERT");

  auto d = reread(dom_.id);
  EXPECT_TRUE(d.ssl_enabled);
  EXPECT_TRUE(d.ssl_wildcard);
  // The stored expiry is counted from now. The agent's own date, 2027-03-15 10:00, is only handed
  // through in the response.
  near(d.ssl_expiry, k90Days);
  auto site = db::find<models::Site>(pool(), site_.id);
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->redirect_http_to_https);
}

// With no external mode set, the PowerDNS address and key come from the agent's pdns-config reply
// and not from the settings.
TEST_F(DomainCertsTest, WildcardThroughTheDNSAgentOfAZoneWithoutServer) {
  // No server on the zone: the DNS role, which the standalone server holds.
  zone("shop.example.");
  agent_.on("GET", "/api/v1/dns/pdns-config",
            {.body = R"({"data":{"pdns_api_url":"http://127.0.0.1:8081","pdns_api_key":"ak"}})"});
  auto r = admin("POST", "/domains/" + std::to_string(dom_.id) + "/ssl/enable-wildcard");
  ASSERT_EQ(r.status, 200) << r.body;
  auto obtain = body_of(find(done_calls(agent_), "POST", "/api/v1/ssl/obtain-wildcard"));
  EXPECT_EQ(text(obtain["pdns_api_url"]), "http://127.0.0.1:8081");
  EXPECT_EQ(text(obtain["pdns_api_key"]), "ak");
  EXPECT_EQ(text(obtain["zone_name"]), "shop.example.");
}

// The cases run in order on one database and build on each other: the first needs that no zone
// exists yet, and the third adds one that remains for the fourth and for the agent failure below.
TEST_F(DomainCertsTest, WildcardRefusalsChangeNothing) {
  StandInAgent dns_agent;
  auto dns_srv = agent_server(dns_agent, "ns1", "dns");
  dns_agent.on("GET", "/api/v1/dns/pdns-config",
               {.body = R"({"data":{"pdns_api_url":"http://127.0.0.1:8081","pdns_api_key":""}})"});
  const std::string path = "/domains/" + std::to_string(dom_.id) + "/ssl/enable-wildcard";
  auto other = h_.customer();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string auth;
    std::string want;  // "status error | message"
  };
  const std::string no_pdns =
      "PowerDNS-Configuration nicht verfügbar. Bitte ACME-DNS-Einstellungen konfigurieren.";
  // The mode is compared exactly, so "External" is not "external" and the request takes the agent
  // route, where it stops for lack of a zone. The second case does reach the external route and
  // stops at the empty key.
  const Case cases[] = {
      {"mode differs in case: agent mode, no zone",
       [&] { set_setting("acme_dns_mode", "External"); }, auth_cust_,
       "400 keine DNS-Zone für 'shop.example' gefunden — PowerDNS-Configuration nicht "
       "ermittelbar | " + no_pdns},
      {"external with an empty key", [&] { external_pdns("https://pdns.example", ""); },
       auth_cust_, "400 externe ACME-DNS konfiguriert, aber acme_pdns_api_key fehlt | " + no_pdns},
      {"zone on a DNS agent without a key",
       [&] {
         set_setting("acme_dns_mode", "");
         zone("shop.example.", dns_srv.id);
       },
       auth_, "400 PowerDNS-API auf dem DNS-Agent nicht konfiguriert | " + no_pdns},
      {"another customer's domain", [] {}, bearer_of(other.user_id),
       "404 not found | Domain nicht gefunden"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A case holding the fixture's own auth_ goes through admin(); the others send their
    // customer's bearer.
    auto r = c.auth == auth_ ? admin("POST", path) : as(c.auth, "POST", path);
    EXPECT_EQ(head(r), c.want) << c.name;
  }
  // After all four refusals the site's agent has not been asked for a certificate, while the DNS
  // agent was asked for its configuration, which shows that the third case got that far.
  EXPECT_EQ(find(done_calls(agent_), "POST", "/api/v1/ssl/obtain-wildcard"), nullptr);
  EXPECT_NE(find(done_calls(dns_agent), "GET", "/api/v1/dns/pdns-config"), nullptr);

  // The agent refuses: 502 with its text, and the row stays as it was.
  dns_agent.on("GET", "/api/v1/dns/pdns-config",
               {.body = R"({"data":{"pdns_api_url":"http://ns1:8081","pdns_api_key":"k"}})"});
  // The mode and zone left by the third case still apply, and the DNS agent now returns a key. The
  // request therefore passes the configuration step and fails at the issue itself.
  agent_.on("POST", "/api/v1/ssl/obtain-wildcard", {.status = 500, .body = R"({"error":"boom"})"});
  auto r = admin("POST", path);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Wildcard-SSL konnte nicht ausgestellt werden");
  // The first matching call is this request's, since none was recorded before. Its key "k" came
  // from the DNS agent, though the call went to the site's server.
  auto obtain = body_of(find(done_calls(agent_), "POST", "/api/v1/ssl/obtain-wildcard"));
  EXPECT_EQ(text(obtain["pdns_api_key"]), "k");
  EXPECT_FALSE(reread(dom_.id).ssl_enabled);
}

TEST_F(DomainCertsTest, ZoneNameIsTheLongestStoredZoneElseTheLastTwoLabels) {
  zone("example.co.uk.");
  zone("Example.COM");  // an adopted row, not in canonical form
  zone("xn--bcher-kva.example.");
  // shop.example.co.uk finds the stored example.co.uk., while other.co.uk has no stored zone and
  // falls back to its last two labels, co.uk. A single label such as localhost is kept whole.
  const std::pair<std::string, std::string> cases[] = {
      {"shop.example.co.uk", "example.co.uk."},
      {"other.co.uk", "co.uk."},
      {"A.Example.com.", "example.com."},
      {"notexample.com", "notexample.com."},
      {"www.bücher.example", "xn--bcher-kva.example."},
      {"a.b.c", "b.c."},
      {"localhost", "localhost."},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(services::extractZoneName(pool(), name), want) << name;
}

TEST_F(DomainCertsTest, CustomCertificateInstalls) {
  // A whole number of seconds, because a certificate holds no finer time and the check below is
  // for equality. The LL suffix keeps the product, 1.83e15, out of 32-bit arithmetic.
  const auto not_after = Time::from_unix_micros(1830000000LL * 1000000);
  const std::string first = SelfSignedPEM({.common_name = "shop.example",
                                           .dns_names = {"shop.example"},
                                           .not_before = Time::now(),
                                           .not_after = not_after});
  // This second certificate ends after 24 hours. If the expiry were read from it instead of from
  // the first one in the text, the comparison with not_after would fail.
  const std::string second = SelfSignedPEM(
      {.common_name = "ca", .not_before = Time::now(), .not_after = Time::now() + 24h});
  boost::json::object body{{"cert_pem", first + second}, {"key_pem", "KEY"}};
  const std::string path = "/domains/" + std::to_string(dom_.id) + "/ssl/install-custom";
  auto r = as(auth_cust_, "POST", path, boost::json::serialize(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Custom SSL-Zertifikat erfolgreich installiert");
  auto sent = body_of(find(done_calls(agent_), "POST", "/api/v1/ssl/install-custom"));
  // A chain that the request left out is left out of the agent's body too, not sent as an empty
  // field.
  EXPECT_FALSE(sent.contains("chain_pem"));
  EXPECT_EQ(text(sent["key_pem"]), "KEY");
  auto d = reread(dom_.id);
  EXPECT_TRUE(d.ssl_enabled);
  EXPECT_EQ(d.ssl_expiry, not_after);

  // A text that is no certificate still goes out; the expiry stays.
  body = {{"cert_pem", "not a pem"}, {"key_pem", "KEY"}, {"chain_pem", "CHAIN"}};
  r = admin("POST", path, boost::json::serialize(body));
  ASSERT_EQ(r.status, 200) << r.body;
  // With nothing to parse, the expiry from the first installation is kept rather than cleared.
  EXPECT_EQ(reread(dom_.id).ssl_expiry, not_after);
}

TEST_F(DomainCertsTest, CustomCertificateRefusals) {
  const std::string path = "/domains/" + std::to_string(dom_.id) + "/ssl/install-custom";
  auto other = h_.customer();
  auto lonely = domain("lonely.example", std::nullopt);
  // With every server inactive, the domain without a site has no agent to fall back on. The first
  // two cases are refused before an agent matters.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  struct Case {
    std::string auth;
    std::string path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {auth_cust_, path, R"({"cert_pem":"C","key_pem":""})", "400 | Ungültige Anfrage"},
      {bearer_of(other.user_id), path, R"({"cert_pem":"C","key_pem":"K"})",
       "404 domain not found | Domain nicht gefunden"},
      // No agent: nothing was installed, so nothing is recorded.
      {auth_cust_, "/domains/" + std::to_string(lonely.id) + "/ssl/install-custom",
       R"({"cert_pem":"C","key_pem":"K"})", "502 no agent | Kein Agent verfügbar"},
  };
  for (const auto& c : cases) {
    auto r = as(c.auth, "POST", c.path, c.body);
    // head() gives "status error | message". For a 400 the error part is cut out, and just the
    // status and message are compared.
    auto got = head(r);
    // The binder's own text stands in the error of a bad body.
    if (c.want.starts_with("400")) got = std::to_string(r.status) + " | " + text(json_of(r)["message"]);
    EXPECT_EQ(got, c.want) << c.body;
  }
  // The servers return to service so that the next request reaches the agent and fails there. The
  // agent's 400 reaches the client as a 502.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = true"));
  agent_.on("POST", "/api/v1/ssl/install-custom", {.status = 400, .body = R"({"error":"bad key"})"});
  auto r = as(auth_cust_, "POST", path, R"({"cert_pem":"C","key_pem":"K"})");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Agent konnte Custom-SSL nicht installieren");
  EXPECT_FALSE(reread(dom_.id).ssl_enabled);
  EXPECT_FALSE(reread(lonely.id).ssl_enabled);
}

// The revocation has to go to the server named in the registry row, here host2, and not to the
// default one.
TEST_F(DomainCertsTest, DeleteCertRevokesAtItsServerAndDropsTheRow) {
  StandInAgent far;
  auto far_srv = agent_server(far, "host2", "web");
  cert_row({.domain = "far.example", .server_id = far_srv.id});
  // The final dot is stripped before the lookup, so the row, the agent's body and the audit entry
  // all carry far.example.
  auto r = admin("DELETE", "/ssl/cert/far.example.");
  EXPECT_EQ(head(r), "200 null | Zertifikat entfernt");
  EXPECT_FALSE(cert_of("far.example"));
  auto revoke = body_of(find(done_calls(far), "POST", "/api/v1/ssl/revoke"));
  EXPECT_EQ(text(revoke["domain"]), "far.example");
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_logs WHERE action = 'delete' AND "
                   "resource_type = 'ssl_cert' AND resource_name = 'far.example'"),
            1);

  // No row: the default agent revokes, nothing else changes.
  r = admin("DELETE", "/ssl/cert/none.example");
  EXPECT_EQ(head(r), "200 null | Zertifikat entfernt");
  EXPECT_NE(find(done_calls(agent_), "POST", "/api/v1/ssl/revoke"), nullptr);

  // A lone dot is empty once stripped, so it is refused as a missing domain.
  EXPECT_EQ(head(admin("DELETE", "/ssl/cert/.")), "400 domain required | ");
}

// The domain is stored with its Unicode name but its registry row under the punycode one, so the
// deletion must convert the name to find the row.
TEST_F(DomainCertsTest, DomainDeleteDropsTheASCIIRegistryRow) {
  auto idn = domain("bücher.example", std::nullopt);
  cert_row({.domain = "xn--bcher-kva.example"});
  auto r = as(auth_cust_, "DELETE", "/domains/" + std::to_string(idn.id));
  ASSERT_EQ(r.status, 200) << r.body;
  // Waiting here lets follow-up jobs finish before the registry is read and before the absence of
  // a revoke call is judged.
  auto seen = done_calls(agent_);
  EXPECT_FALSE(cert_of("xn--bcher-kva.example"));
  // The deletion never revokes.
  EXPECT_EQ(find(seen, "POST", "/api/v1/ssl/revoke"), nullptr);
}

TEST_F(DomainCertsTest, ForceRenewAndBackoffReset) {
  // Ten days ahead, well apart from the 90 days a renewal records, so a change to the domain's own
  // expiry would show.
  const auto old_expiry = Time::now() + std::chrono::duration_cast<Time::Micros>(240h);
  ASSERT_TRUE(db::update_id<Domain>(pool(), dom_.id, {{&Domain::ssl_expiry, old_expiry}}));
  const auto attempted = Time::now() + std::chrono::duration_cast<Time::Micros>(-std::chrono::hours(1));
  cert_row({.domain = "shop.example",
            .last_error = "rateLimited",
            .last_attempt_at = attempted,
            .attempt_count_24h = 3,
            .next_allowed_at = Time::now() + std::chrono::duration_cast<Time::Micros>(5h)});

  struct Case {
    std::string path;
    std::string want;
  };
  // Unlike the deletion, these lookups take the name as written: a final dot or a capital letter
  // finds no row.
  const Case missing[] = {
      {"/ssl/force-renew/shop.example.", "404 cert_not_found | Kein Cert-Registry-Eintrag für diese Domain"},
      {"/ssl/force-renew/Shop.example", "404 cert_not_found | Kein Cert-Registry-Eintrag für diese Domain"},
  };
  for (const auto& c : missing) EXPECT_EQ(head(admin("POST", c.path)), c.want) << c.path;

  // A row on a server whose agent cannot be had.
  auto off = server({.name = "off", .hostname = "off.example", .roles = "web", .active = false});
  cert_row({.domain = "gone.example", .server_id = off.id});
  EXPECT_EQ(head(admin("POST", "/ssl/force-renew/gone.example")),
            "502 agent_unreachable | Agent nicht erreichbar");

  agent_.on("POST", "/api/v1/ssl/force-renew", {.status = 500, .body = R"({"error":"certbot"})"});
  auto r = admin("POST", "/ssl/force-renew/shop.example");
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Erneuerung fehlgeschlagen");
  // A failed renewal leaves the attempt counter at 3.
  EXPECT_EQ(cert_of("shop.example")->attempt_count_24h, 3);

  // Without a server the row's certificate is on server 1.
  agent_.on("POST", "/api/v1/ssl/force-renew", {});
  r = admin("POST", "/ssl/force-renew/shop.example");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["data"].as_object()["domain"]), "shop.example");
  // Success clears the error text, the counter and the waiting time, and records a new expiry in
  // the registry.
  auto row = cert_of("shop.example");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->last_error, "");
  EXPECT_EQ(row->attempt_count_24h, 0);
  EXPECT_FALSE(row->next_allowed_at);
  near(row->expires_at, k90Days);
  // Just the registry row gets the new expiry; the domain row keeps its old one.
  EXPECT_EQ(reread(dom_.id).ssl_expiry, old_expiry);
  EXPECT_NE(find(done_calls(agent_), "PUT", "/api/v1/sites/web_1_abcd/reconfigure"), nullptr);

  // The reset touches only the back-off.
  ASSERT_TRUE(pool().exec(
      "UPDATE cert_registry SET last_error = 'x', last_attempt_at = $1, attempt_count_24h = 2, "
      "next_allowed_at = now() + interval '1 hour' WHERE domain = 'shop.example'",
      {attempted}));
  r = admin("POST", "/ssl/clear-backoff/shop.example");
  ASSERT_EQ(r.status, 200) << r.body;
  // The count tells the caller whether a row was there: 1 here, and 0 for the unknown name below,
  // which still gets a data object.
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"domain":"shop.example","rows_affected":1})");
  row = cert_of("shop.example");
  EXPECT_EQ(row->last_error, "x");
  // The error text and the time of the last attempt survive, so an administrator can still see why
  // the renewal was held back.
  EXPECT_EQ(row->last_attempt_at, attempted);
  EXPECT_EQ(row->attempt_count_24h, 0);
  EXPECT_FALSE(row->next_allowed_at);
  r = admin("POST", "/ssl/clear-backoff/nobody.example");
  EXPECT_EQ(boost::json::serialize(json_of(r)["data"]),
            R"({"domain":"nobody.example","rows_affected":0})");
}

}  // namespace
}  // namespace zorvik::testing
