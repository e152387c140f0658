// The per-site reconfigure and reissue jobs on the site queue, against a
// stand-in agent and a stand-in public resolver.

#include "handlers/common/site_jobs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "db/record.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"
#include "support/log_capture.h"
#include "worker/site_queue.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::CertRegistry;

constexpr std::string_view kServerIP = "203.0.113.10";

// Each test starts with one web server and one site whose primary domain, shop.example, has a
// certificate and resolves to that server. A test queues jobs, waits in drain() and then reads
// what the agent recorded. The jobs run on the queue, so the agent's calls and the stored rows are
// only settled after drain().
class SiteJobsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // The jobs' public lookups have to be directed at dns_ before the first one is queued,
    // otherwise the answers a test sets would not be the ones compared with the server's address.
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    // The Queue functions receive only the services, so the queue that drain() watches must be
    // attached to them here.
    services::SetSiteQueue(*services_, queue_);
    web_ = agent_server(agent_, "web1", "web", kServerIP);
    auto pkg = h_.package();
    cust_ = h_.customer();
    // The customer gets a known address because the certificate request is expected to carry it as
    // its email.
    ASSERT_TRUE(db::update_id<models::Customer>(
        pool(), cust_.id, {{&models::Customer::email, std::string("o@example.com")}}));
    sub_ = h_.subscription(cust_, pkg);
    site_ = h_.site(sub_, web_.id);
    domain("shop.example", true);
    // Without this answer a reissue would stop at its preflight and send no certificate request. A
    // test may call addresses() again to replace it.
    dns_.addresses("shop.example", {std::string(kServerIP)});
  }
  // The queue is shut down first, with up to ten seconds to finish, because a job still running
  // would use the services and the database that the base fixture is about to take down.
  void TearDown() override {
    (void)queue_->Shutdown(10s);
    FleetTest::TearDown();
  }

  void domain(std::string name, bool ssl) {
    models::Domain d{.subscription_id = sub_.id,
                     .customer_id = cust_.id,
                     .site_id = site_.id,
                     .name = std::move(name),
                     .status = "active",
                     .ssl_enabled = ssl};
    // ssl_enabled is passed as given, so the explicit false that the alias tests use is what gets
    // stored.
    ASSERT_TRUE(db::insert(pool(), d, {.as_given = {&models::Domain::ssl_enabled}}));
  }
  // Reconfigure is queued before reissue for the same site, and the tests expect the agent to see
  // them in that order.
  void queue_both(std::string changed = "alias.example") {
    handlers::QueueReconfigure(*services_, site_.id, changed, "alias-add");
    handlers::QueueReissueSSL(*services_, site_.id);
  }
  // Both counts must be zero: with queued alone at zero the last job could still be talking to the
  // agent. A timeout fails the test, but the assertion only leaves this helper, so the test's
  // following lines still run.
  void drain() {
    ASSERT_TRUE(queue_->wait_until(
        [](const worker::SiteQueue::Stats& s) { return s.queued == 0 && s.running == 0; }, 20s));
  }
  // The agent's calls as "METHOD path", without those of the start-up
  // tasks and the online monitor.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    // The order is kept, so an entry here and the entry of calls(agent_) at the same index are one
    // request, which is how the tests get at its body.
    for (const auto& c : calls(agent_)) out.push_back(c.method + " " + c.path);
    return out;
  }
  // The insert fills in the row's id, which a test can use to read the same row back. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  CertRegistry registry_row(std::string name) {
    CertRegistry r{.domain = std::move(name), .cert_type = "letsencrypt"};
    EXPECT_TRUE(db::insert(pool(), r));
    return r;
  }

  StandInAgent agent_;
  StandInResolver dns_;
  std::shared_ptr<worker::SiteQueue> queue_ = std::make_shared<worker::SiteQueue>(64);
  Hosting h_{pool()};
  models::Server web_;
  models::Customer cust_;
  models::Subscription sub_;
  models::Site site_;
};

TEST_F(SiteJobsTest, ReconfigureThenReissueForTheNamesThatPointHere) {
  domain("alias.example", false);
  domain("Bücher.example", false);
  domain("elsewhere.example", false);
  dns_.addresses("alias.example", {std::string(kServerIP)});
  // The stored name Bücher.example is looked up in its lower-case ASCII form, so the answer has to
  // be registered under that form. The same form is expected in the request's aliases.
  dns_.addresses("xn--bcher-kva.example", {std::string(kServerIP)});
  dns_.addresses("elsewhere.example", {"198.51.100.7"});

  // A staging copy served under the certificate's name gets its vhost
  // again, also one stored with the letter case it was typed with.
  auto live = pool().exec(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, "
      "admin_email, created_at, updated_at) VALUES ($1, $2, $3, 'a', 'a@x', now(), now()) "
      "RETURNING id",
      {site_.id, sub_.id, cust_.id});
  ASSERT_TRUE(live && live->size() == 1);
  // Besides its capitals, the staging name ends in a dot, and it still has to match shop.example.
  // The request sends the name back exactly as stored.
  auto staged = pool().exec(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, "
      "admin_email, wp_path, staging_of_id, staging_path, staging_domain, created_at, updated_at) "
      "VALUES ($1, $2, $3, 'a', 'a@x', '/staging', $4, '/var/www/stage', 'Shop.Example.', now(), "
      "now())",
      {site_.id, sub_.id, cust_.id, live->get<uint64_t>(0, 0)});
  ASSERT_TRUE(staged) << staged.error().message();

  queue_both();
  drain();
  // The certificate is obtained before the staging vhost is requested.
  ASSERT_EQ(seen(), (std::vector<std::string>{"PUT /api/v1/sites/web_1_abcd/reconfigure",
                                              "POST /api/v1/ssl/obtain",
                                              "POST /api/v1/sites/web_1_abcd/staging-vhost"}));
  EXPECT_EQ(
      calls(agent_)[2].body,
      R"({"php_version":"8.3","staging_path":"/var/www/stage","staging_domain":"Shop.Example."})");
  auto obtain = boost::json::parse(calls(agent_)[1].body).as_object();
  EXPECT_EQ(text(obtain["domain"]), "shop.example");
  EXPECT_EQ(text(obtain["email"]), "o@example.com");
  EXPECT_EQ(boost::json::serialize(obtain["aliases"]),
            R"(["alias.example","xn--bcher-kva.example"])");
  // The success cleared the back-off fields of the row it found: none, so
  // none was made.
  EXPECT_EQ(db::count<CertRegistry>(pool()).value_or(-1), 0);
}

// The skipped name is a debug line: not written at the process's level.
TEST_F(SiteJobsTest, AnAliasElsewhereIsLeftOutWithALineAtDebugLevel) {
  domain("elsewhere.example", false);
  dns_.addresses("elsewhere.example", {"198.51.100.7"});
  // The same reissue runs twice, first at the normal level and then with debug lines on. The
  // second run is not deduplicated, because shop.example has no registry row that could count as a
  // recent touch.
  for (const bool lowered : {false, true}) {
    SCOPED_TRACE(lowered ? "debug" : "info");
    std::optional<MinLogLevel> level;
    // The optional keeps the lowered level in force beyond this if, until the pass ends.
    if (lowered) level.emplace(log::Level::Debug);
    LogCapture logs;
    // The agent's record grows over both passes, so each pass compares against its own starting
    // count.
    const size_t before = calls(agent_).size();
    handlers::QueueReissueSSL(*services_, site_.id);
    drain();
    ASSERT_EQ(seen().size(), before + 1);
    EXPECT_EQ(seen().back(), "POST /api/v1/ssl/obtain");
    EXPECT_EQ(calls(agent_).back().body.find("elsewhere"), std::string::npos);
    const auto skipped = logs.with_msg("ssl reissue: skipping alias (DNS mismatch)");
    if (!lowered) {
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].at("level").as_string(), "DEBUG");
    EXPECT_EQ(skipped[0].at("alias").as_string(), "elsewhere.example");
    EXPECT_NE(std::string(skipped[0].at("error").as_string()).find("198.51.100.7"),
              std::string::npos);
  }
}

TEST_F(SiteJobsTest, PreflightMismatchWritesTheRegistryRowAndAsksNothing) {
  // This row is as fresh as the one that gets a reissue deduplicated in the next test, yet the
  // preflight error is still written to it. The address check therefore comes before the check for
  // a recent touch.
  auto row = registry_row("shop.example");
  dns_.addresses("shop.example", {"198.51.100.7"});
  queue_both();
  drain();
  // The reconfigure job does not depend on the preflight and still goes out.
  EXPECT_EQ(seen(), (std::vector<std::string>{"PUT /api/v1/sites/web_1_abcd/reconfigure"}));
  auto stored = db::find<CertRegistry>(pool(), row.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_error,
            "reissue preflight: dns: shop.example resolves to 198.51.100.7, expected one of " +
                std::string(kServerIP));
}

TEST_F(SiteJobsTest, FailuresBackOffAndARecentTouchDedupes) {
  registry_row("shop.example");
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500, .body = R"({"error":"acme down"})"});
  // The row was just written: the first reissue is deduplicated already.
  LogCapture logs;
  handlers::QueueReissueSSL(*services_, site_.id);
  drain();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(logs.with_msg("ssl reissue: deduplicated — recent registry touch").size(), 1u);

  // Both times are moved back two minutes so that the row no longer counts as recently touched and
  // the next reissue reaches the agent.
  ASSERT_TRUE(
      pool().exec("UPDATE cert_registry SET updated_at = now() - interval '2 minutes', "
                  "obtained_at = now() - interval '2 minutes'"));
  handlers::QueueReissueSSL(*services_, site_.id);
  drain();
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /api/v1/ssl/obtain"}));
  auto row = db::first(pool(), db::Query<CertRegistry>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->attempt_count_24h, 1);
  EXPECT_TRUE(row->next_allowed_at.has_value());
  EXPECT_NE(row->last_error.find("acme down"), std::string::npos) << row->last_error;
  // Inside the back-off nothing is asked.
  handlers::QueueReissueSSL(*services_, site_.id);
  drain();
  // The record is cumulative, so the one call is still the failed request from before.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(SiteJobsTest, NothingIsSentWhenTheSiteCannotBeServedOrHasNoCertificate) {
  agent_.strict();
  // Another active web server exists; the site's own is switched off.
  StandInAgent other;
  other.strict();
  // This second server would show a call if a job fell back to any active web server instead of
  // the site's own.
  agent_server(other, "web2", "web");
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {web_.id}));
  LogCapture logs;
  queue_both();
  drain();
  EXPECT_TRUE(calls(agent_).empty());
  // Strict mode ends here because the next part expects the agent to be called.
  agent_.strict(false);
  EXPECT_TRUE(other.calls().empty());
  other.strict(false);
  EXPECT_EQ(logs.with_msg("reconfigure: site's server unavailable — skipping").size(), 1u);
  EXPECT_EQ(logs.with_msg("ssl reissue: site's server unavailable — skipping").size(), 1u);

  // Back on, but the primary domain has no certificate: reconfigure only.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = true WHERE id = $1", {web_.id}));
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = false"));
  queue_both();
  drain();
  EXPECT_EQ(seen(), (std::vector<std::string>{"PUT /api/v1/sites/web_1_abcd/reconfigure"}));

  // No acceptable address: no blind request.
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = true"));
  // With its addresses blocked the server has nothing to compare a DNS answer with, so the job
  // stops before it asks for a certificate.
  ASSERT_TRUE(pool().exec("UPDATE ip_addresses SET hosting_blocked = true"));
  LogCapture blind;
  handlers::QueueReissueSSL(*services_, site_.id);
  drain();
  // The one call is the reconfigure from the step before.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(
      blind.with_msg("ssl reissue: cannot determine server IPs — skipping (avoids blind certbot)")
          .size(),
      1u);
}

}  // namespace
}  // namespace zorvik::testing
