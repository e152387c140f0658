// The renewal worker's pass on a real database, against a stand-in agent
// and a stand-in public resolver, with the services' clock held still.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "db/record.h"
#include "handlers/domains/domain_handler.h"
#include "support/fleet_fixture.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/settings/credentials.h"
#include "services/notify/notifier.h"
#include "services/tls/ssl_renewal.h"
#include "support/dns_resolver.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "worker/lifecycle.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::CertRegistry;
using models::Domain;

constexpr std::string_view kServerIP = "203.0.113.10";
constexpr std::string_view kElsewhere = "198.51.100.7";

// Negative counts are allowed: days(-3) added to now_ gives an expiry three days past.
Time::Micros days(int n) { return std::chrono::duration_cast<Time::Micros>(24h * n); }

// Tests store domain or registry rows with expiries relative to now_, run pass() once or more, and
// then read the outcome from three places: the agent's calls through seen(), the rows through
// expiry_of() and SQL, and the notifications through events(). The clock does not move by itself,
// so expected expiries can be compared exactly.
class SSLRenewalTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // events() counts over the whole table, so rows left from elsewhere would be added to its
    // result.
    ASSERT_TRUE(pool().exec("TRUNCATE user_notifications"));
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    // Cut to whole microseconds so that a time written to the database and read back still equals
    // the one computed here.
    now_ = Time::from_unix_micros(Time::now().unix_micros());
    // Reads the member at each call, so the services and the test share one instant.
    services_->clock.wall = [this] { return now_; };
    // Defaults are seeded before the notifier is published to the services; events() counts what
    // it stores.
    auto notifier = services::NewNotifier(database().pool_ptr(), services_->settings,
                                          test_secret_key());
    notifier->SeedDefaults();
    services::PublishNotifier(*services_, notifier);

    srv_ = agent_server(agent_, "web1", "standalone", kServerIP);
    cust_ = h_.customer();
    // The obtain requests carry this address, and the tests compare their bodies as text.
    ASSERT_TRUE(db::update_id<models::Customer>(
        pool(), cust_.id, {{&models::Customer::email, std::string("o@example.com")}}));
    sub_ = h_.subscription(cust_, h_.package());
    site_ = h_.site(sub_, srv_.id);
    for (auto name : {"shop.example", "www.shop.example", "alt.example", "mail.shop.example"})
      dns_.addresses(name, {std::string(kServerIP)});
    dns_.addresses("far.example", {std::string(kElsewhere)});
    // Default replies for a pass in which all goes well; a test overrides a single route with
    // on().
    agent_.handle([](const AgentCall& c) -> AgentReply {
      if (c.method == "GET" && c.path.ends_with("/cert"))
        return {.body = R"({"data":{"cert_pem":"CERT","key_pem":"KEY"}})"};
      if (c.method == "GET" && c.path.ends_with("/info")) {
        // /api/v1/ssl/ has 12 characters and /info has 5, so from /api/v1/ssl/shop.example/info
        // this leaves shop.example.
        const std::string name = c.path.substr(12, c.path.size() - 12 - 5);
        return {.body = R"({"data":{"domain":")" + name +
                        R"(","cert_type":"letsencrypt","expires_at":"2030-01-01T00:00:00Z"}})"};
      }
      return {};
    });
  }

  // Made anew for each pass, so nothing held in a worker carries over. The names for a certificate
  // come from the domain handler, through the callback.
  services::SSLRenewalWorker worker() {
    return services::SSLRenewalWorker(
        services_, test_secret_key(),
        handlers::renewalCertNames(std::make_shared<handlers::DomainHandler>(services_, nullptr)));
  }
  // Calls the renewal directly instead of waiting for its schedule, then waits for the jobs it
  // started, so calls and rows are complete when the test looks.
  void pass() {
    worker().renewSSLCertificates(CallContext{});
    ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  }

  Domain domain(std::string name, std::optional<uint64_t> site, std::optional<Time> expiry,
                bool ssl = true, bool wildcard = false) {
    Domain d{.subscription_id = sub_.id, .customer_id = cust_.id, .site_id = site,
             .name = std::move(name), .status = "active", .ssl_enabled = ssl,
             .ssl_wildcard = wildcard, .ssl_expiry = expiry};
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&Domain::ssl_enabled}}));
    return d;
  }
  // A missing row fails the test here; the empty value alone could be mistaken for a domain
  // without an expiry.
  std::optional<Time> expiry_of(uint64_t id) {
    auto d = db::find<Domain>(pool(), id);
    EXPECT_TRUE(d);
    return d ? d->ssl_expiry : std::nullopt;
  }
  // Matches the whole path and keeps the order of the calls. Calls of earlier passes stay in the
  // list, so a count covers the whole test so far.
  std::vector<AgentCall> seen(std::string_view method, std::string_view path) {
    std::vector<AgentCall> out;
    for (auto& c : calls(agent_))
      if (c.method == method && c.path == path) out.push_back(std::move(c));
    return out;
  }
  int64_t events() {
    return scalar("SELECT count(*) FROM user_notifications WHERE event_key = 'ssl_renewed'");
  }

  StandInResolver dns_;
  Time now_;
  StandInAgent agent_;
  Hosting h_{pool()};
  models::Server srv_;
  models::Customer cust_;
  models::Subscription sub_;
  models::Site site_;
};

// Two rows are due, at 10 days and at -3, and both belong to the certificate of one site. Rows
// with 40 and 60 days left, one with HTTPS off and one without an expiry are not renewed.
TEST_F(SSLRenewalTest, ASiteCertificateIsRenewedOnceWithAllItsNames) {
  auto primary = domain("shop.example", site_.id, now_ + days(10));
  auto www = domain("www.shop.example", site_.id, now_ + days(-3));  // expired: due too
  auto alt = domain("alt.example", site_.id, now_ + days(60));       // not due, still named
  domain("far.example", site_.id, now_ + days(60));                  // points elsewhere
  auto later = domain("later.example", std::nullopt, now_ + days(40));
  auto off = domain("off.example", std::nullopt, now_ + days(1), false);
  auto unknown = domain("unknown.example", std::nullopt, std::nullopt);
  pass();

  // One request serves both due names; asking once for each row would give two.
  auto obtains = seen("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(obtains.size(), 1u);
  // alt.example is named although it is not due, since the new certificate replaces the one that
  // serves it. far.example is on the same site but resolves elsewhere, so it is left out.
  EXPECT_EQ(obtains[0].body,
            R"({"domain":"shop.example","email":"o@example.com",)"
            R"("aliases":["www.shop.example","alt.example"]})");
  // Only the due rows move, to 90 days from now_; the agent's 2030 date goes to the registry row
  // instead.
  for (uint64_t id : {primary.id, www.id}) EXPECT_EQ(expiry_of(id), now_ + days(90));
  EXPECT_EQ(expiry_of(alt.id), now_ + days(60));
  EXPECT_EQ(expiry_of(later.id), now_ + days(40));
  EXPECT_EQ(expiry_of(off.id), now_ + days(1));
  EXPECT_FALSE(expiry_of(unknown.id));

  // The site is reconfigured once, however many of its names were due.
  EXPECT_EQ(seen("PUT", "/api/v1/sites/web_1_abcd/reconfigure").size(), 1u);
  auto sni = seen("POST", "/api/v1/mail/sni");
  // One call for each due name; the ASSERT also guards the index used below.
  ASSERT_EQ(sni.size(), 2u);
  EXPECT_EQ(text(boost::json::parse(sni[1].body).at("domain")), "www.shop.example");
  // The registry row of the certificate, none for its further names.
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'shop.example' AND "
                   "expires_at = '2030-01-01T00:00:00Z'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry"), 1);
  EXPECT_EQ(events(), 2);
}

// Both names are due, but after the failure for their shared certificate the second does not start
// another attempt. The failure is booked on shop.example, the certificate's name, and the old
// expiries stay, so the rows remain due.
TEST_F(SSLRenewalTest, AFailedObtainBacksOffTheCertificateNameAndKeepsTheExpiry) {
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500, .body = R"({"error":"acme down"})"});
  auto primary = domain("shop.example", site_.id, now_ + days(10));
  auto www = domain("www.shop.example", site_.id, now_ + days(10));
  pass();
  EXPECT_EQ(seen("POST", "/api/v1/ssl/obtain").size(), 1u);
  EXPECT_EQ(expiry_of(primary.id), now_ + days(10));
  EXPECT_EQ(expiry_of(www.id), now_ + days(10));
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'shop.example' AND "
                   "attempt_count_24h = 1 AND next_allowed_at IS NOT NULL"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry"), 1);
  EXPECT_EQ(events(), 0);

  // A name whose preflight fails is not asked for; its row keeps the cause.
  agent_.on("POST", "/api/v1/ssl/obtain", {});
  // The agent would now accept the request, but the name points away from the server.
  dns_.addresses("shop.example", {std::string(kElsewhere)});
  pass();
  // The count includes the first pass, so 1 means that the second asked for nothing. The
  // last_error text shows that the preflight was what stopped it.
  EXPECT_EQ(seen("POST", "/api/v1/ssl/obtain").size(), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE last_error LIKE "
                   "'renewal preflight: shop.example: dns: %'"),
            1);
}

// Of the five registry rows only mail.shop.example is renewed, along with one wildcard domain.
TEST_F(SSLRenewalTest, MailHostRowsAndWildcardsAreRenewedToo) {
  // With 80 days left this domain is not due, and its registry row below, at 5 days, does not lead
  // to a request either.
  domain("shop.example", site_.id, now_ + days(80));
  auto reg = [&](CertRegistry r) { ASSERT_TRUE(db::insert(pool(), r)); };
  reg({.domain = "mail.shop.example", .cert_type = "letsencrypt",
       .san_names = "mail.shop.example", .server_id = srv_.id, .expires_at = now_ + days(5)});
  reg({.domain = "shop.example", .cert_type = "letsencrypt", .expires_at = now_ + days(5)});
  // Near its expiry, but its backoff runs until tomorrow, so it is passed over.
  reg({.domain = "mail.waiting.example", .cert_type = "letsencrypt",
       .expires_at = now_ + days(5), .next_allowed_at = now_ + days(1)});
  // A custom certificate is not renewed, however close its expiry.
  reg({.domain = "bought.example", .cert_type = "custom", .expires_at = now_ + days(5)});
  reg({.domain = "mail.fresh.example", .cert_type = "letsencrypt", .expires_at = now_ + days(50)});

  set_setting("acme_dns_mode", "external");
  set_setting("acme_pdns_api_url", "https://pdns.example");
  // The key is stored sealed with the secret key the worker is given; the request below must carry
  // it opened, as k3y.
  auto sealed = services::SealPanelCredential(test_secret_key(), "k3y");
  ASSERT_TRUE(sealed);
  set_setting("acme_pdns_api_key", *sealed);
  // Has no address in the resolver and no site, yet it is renewed: wildcards go by way of the DNS
  // settings above.
  auto wild = domain("wild.example", std::nullopt, now_ + days(2), true, true);
  pass();

  auto obtains = seen("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(obtains.size(), 1u);
  // The row's only name is the domain itself, so no aliases are sent. It holds no customer, yet
  // the request has the address of the customer who owns shop.example.
  EXPECT_EQ(obtains[0].body, R"({"domain":"mail.shop.example","email":"o@example.com"})");
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'mail.shop.example' AND "
                   "expires_at = '2030-01-01T00:00:00Z'"),
            1);
  auto sni = seen("POST", "/api/v1/mail/sni");
  ASSERT_FALSE(sni.empty());
  EXPECT_EQ(text(boost::json::parse(sni.back().body).at("domain")), "mail.shop.example");
  EXPECT_EQ(seen("POST", "/api/v1/mail/sni/reconcile").size(), 1u);

  auto wildcard = seen("POST", "/api/v1/ssl/obtain-wildcard");
  ASSERT_EQ(wildcard.size(), 1u);
  // The zone name is the domain with a final dot.
  EXPECT_EQ(wildcard[0].body,
            R"({"domain":"wild.example","email":"o@example.com","pdns_api_url":)"
            R"("https://pdns.example","pdns_api_key":"k3y","zone_name":"wild.example."})");
  // The expiry is again set from the clock, and the agent is not asked for the wildcard's details.
  EXPECT_EQ(expiry_of(wild.id), now_ + days(90));
  EXPECT_TRUE(seen("GET", "/api/v1/ssl/wild.example/info").empty());
  // Two certificates were renewed, but only one notification is stored.
  EXPECT_EQ(events(), 1);
}

// The log is captured from the fixture's construction, before SetUp() runs, so lines written
// during start-up are seen.
class SSLRenewalScheduleTest : public FleetTest {
 protected:
  LogCapture log_;
};

// The first pass comes two minutes after the start and then one every 86400 seconds, which is a
// day.
TEST_F(SSLRenewalScheduleTest, TheWorkerIsScheduledOutsideDemoMode) {
  auto lines = log_.with_msg("ssl renewal worker scheduled");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("first_delay_s"), 120);
  EXPECT_EQ(lines[0].at("period_s"), 86400);
}

class SSLRenewalDemoTest : public FleetTest {
 protected:
  // Set in the constructor, because SetUp() would otherwise start with the flag unset.
  SSLRenewalDemoTest() { demo_mode_ = true; }
  LogCapture log_;
};

// Looks for the same message as the test above, which shows that it is logged at all; a changed
// wording would make this check pass for nothing.
TEST_F(SSLRenewalDemoTest, NotInDemoMode) {
  EXPECT_TRUE(log_.with_msg("ssl renewal worker scheduled").empty());
}

}  // namespace
}  // namespace zorvik::testing
