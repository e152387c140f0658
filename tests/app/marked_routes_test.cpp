// Every route the table marks waits_on_db_only runs once, with a valid
// request, through the assembled API on a real server: the marked routes
// run on fibers of the I/O threads, where the fiber guard stops the Check
// build at the first blocking call (an agent transfer, bcrypt, a sleep, an
// outbound request) and names the route. The routes come from the table
// itself, so a route marked without a request here fails the test.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/route_table.h"
#include "db/record.h"
#include "handlers/auth/login_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

enum class Who { kNobody, kAdmin, kReseller, kCustomer };

struct Call {
  Who who;
  std::string target;  // below /api/v1, ids filled in from the fixture
  int status = 200;
};

class MarkedRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    Identity id(pool());
    auto admin = id.user({.role = "admin"});
    ASSERT_TRUE(admin) << admin.error().message();
    auto t = id.login_token(*admin);
    ASSERT_TRUE(t) << t.error().message();
    admin_ = {{"Authorization", "Bearer " + *t}};

    add_server("web-1", "https://127.0.0.1:9");
    server_id_ = scalar("SELECT id FROM servers ORDER BY id LIMIT 1");

    Hosting h(pool());
    auto plan = h.plan();
    auto reseller = h.reseller(plan.id);
    reseller_id_ = reseller.id;
    auto customer = h.customer(reseller.id);
    customer_id_ = customer.id;
    auto pkg = h.package({.max_sites = 5, .max_domains = 5});
    package_id_ = pkg.id;
    auto sub = h.subscription(customer, pkg);
    subscription_id_ = sub.id;
    site_id_ = h.site(sub, uint64_t(server_id_)).id;
    h.add("domain", sub, 1);
    domain_id_ = scalar("SELECT id FROM domains ORDER BY id LIMIT 1");
    // An account in the site, so that the FTP lists look up its server.
    scalar("INSERT INTO ftp_accounts (subscription_id, customer_id, username, home_dir, active, "
           "created_at, updated_at) VALUES ($1, $2, 'deploy', '/var/www/customers/web_1_abcd', true, "
           "now(), now()) RETURNING id",
           {sub.id, customer.id});

    for (auto [user_id, headers] :
         {std::pair{reseller.user_id, &reseller_}, std::pair{customer.user_id, &customer_}}) {
      auto u = db::find<models::User>(pool(), user_id);
      ASSERT_TRUE(u) << u.error().message();
      auto tok = id.login_token(*u);
      ASSERT_TRUE(tok) << tok.error().message();
      *headers = {{"Authorization", "Bearer " + *tok}};
    }

    template_id_ = uint64_t(scalar(
        "INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
        "VALUES ('standard', 'the usual records', false, now(), now()) RETURNING id"));
    webhook_id_ = uint64_t(scalar(
        "INSERT INTO webhook_endpoints (user_id, url, secret, events, active, last_error, "
        "created_at, updated_at) VALUES ($1, 'https://hooks.example/panel', 's3cret', "
        "'site.created', true, '', now(), now()) RETURNING id",
        {admin->id}));
  }

  // The request each marked route is run with, by method and pattern.
  std::map<std::string, Call> requests() const {
    const std::string site = std::to_string(site_id_), domain = std::to_string(domain_id_),
                      customer = std::to_string(customer_id_),
                      reseller = std::to_string(reseller_id_),
                      sub = std::to_string(subscription_id_),
                      server = std::to_string(server_id_);
    using enum Who;
    return {
        {"GET /admin/customers", {kAdmin, "/admin/customers"}},
        {"GET /admin/customers/:id", {kAdmin, "/admin/customers/" + customer}},
        {"GET /admin/packages", {kAdmin, "/admin/packages"}},
        {"GET /admin/sites", {kAdmin, "/admin/sites?search=shop"}},
        {"GET /admin/databases", {kAdmin, "/admin/databases?search=c&customer_id=" + customer}},
        {"GET /admin/sites/:id", {kAdmin, "/admin/sites/" + site}},
        {"GET /admin/sites/:id/access-rules", {kAdmin, "/admin/sites/" + site + "/access-rules"}},
        {"GET /admin/sites/:id/malware-scans", {kAdmin, "/admin/sites/" + site + "/malware-scans"}},
        {"GET /admin/malware-scans", {kAdmin, "/admin/malware-scans"}},
        // The fixture's package does not grant scans: the gate answers.
        {"GET /sites/:id/malware-scans", {kCustomer, "/sites/" + site + "/malware-scans", 403}},
        {"GET /admin/domains", {kAdmin, "/admin/domains"}},
        {"GET /admin/domains/:id", {kAdmin, "/admin/domains/" + domain}},
        {"GET /admin/domain-aliases", {kAdmin, "/admin/domain-aliases"}},
        {"GET /admin/subdomains", {kAdmin, "/admin/subdomains"}},
        {"GET /admin/ftp/accounts", {kAdmin, "/admin/ftp/accounts?search=deploy"}},
        {"GET /admin/mail/abuse-events", {kAdmin, "/admin/mail/abuse-events"}},
        {"GET /admin/mail/abuse-settings", {kAdmin, "/admin/mail/abuse-settings"}},
        {"GET /admin/quota-status/:customer_id", {kAdmin, "/admin/quota-status/" + customer}},
        {"GET /admin/resellers", {kAdmin, "/admin/resellers"}},
        {"GET /admin/resellers/:id", {kAdmin, "/admin/resellers/" + reseller}},
        {"GET /admin/resellers/:id/customers",
         {kAdmin, "/admin/resellers/" + reseller + "/customers"}},
        {"GET /admin/reseller-plans", {kAdmin, "/admin/reseller-plans"}},
        {"GET /admin/subscriptions", {kAdmin, "/admin/subscriptions"}},
        {"GET /admin/subscriptions/:id", {kAdmin, "/admin/subscriptions/" + sub}},
        {"GET /admin/subscriptions/:id/resource-limits",
         {kAdmin, "/admin/subscriptions/" + sub + "/resource-limits"}},
        {"GET /admin/subscriptions/:id/traffic", {kAdmin, "/admin/subscriptions/" + sub + "/traffic"}},
        {"GET /admin/subscriptions/:id/web-stats/config",
         {kAdmin, "/admin/subscriptions/" + sub + "/web-stats/config"}},
        {"GET /admin/protected-dirs", {kAdmin, "/admin/protected-dirs"}},
        {"GET /admin/error-documents", {kAdmin, "/admin/error-documents"}},
        {"GET /admin/dns/templates", {kAdmin, "/admin/dns/templates"}},
        {"GET /admin/dns/templates/:id",
         {kAdmin, "/admin/dns/templates/" + std::to_string(template_id_)}},
        {"GET /admin/settings/servers/suggestions", {kAdmin, "/admin/settings/servers/suggestions"}},
        {"GET /admin/settings/servers/:id/metrics",
         {kAdmin, "/admin/settings/servers/" + server + "/metrics"}},
        {"GET /admin/settings/servers/:id/metrics-history",
         {kAdmin, "/admin/settings/servers/" + server + "/metrics-history?hours=6"}},
        {"GET /admin/settings/panel", {kAdmin, "/admin/settings/panel"}},
        {"GET /admin/settings/password-policy", {kAdmin, "/admin/settings/password-policy"}},
        {"GET /admin/settings/login-protection", {kAdmin, "/admin/settings/login-protection"}},
        {"GET /admin/settings/ip-whitelist", {kAdmin, "/admin/settings/ip-whitelist"}},
        {"GET /admin/settings/maintenance", {kAdmin, "/admin/settings/maintenance"}},
        {"GET /admin/settings/backup", {kAdmin, "/admin/settings/backup"}},
        {"GET /admin/settings/log-forwarding", {kAdmin, "/admin/settings/log-forwarding"}},
        {"GET /admin/settings/oidc", {kAdmin, "/admin/settings/oidc"}},
        {"GET /admin/system/stats", {kAdmin, "/admin/system/stats"}},
        {"GET /admin/system/whats-new", {kAdmin, "/admin/system/whats-new"}},
        {"GET /admin/onboarding/status", {kAdmin, "/admin/onboarding/status"}},
        {"GET /admin/audit-logs", {kAdmin, "/admin/audit-logs?action=login"}},
        {"GET /admin/notifications/settings", {kAdmin, "/admin/notifications/settings"}},
        {"GET /admin/notifications/templates", {kAdmin, "/admin/notifications/templates"}},
        {"GET /admin/notifications/log", {kAdmin, "/admin/notifications/log"}},
        {"GET /admin/notifications/service-failure",
         {kAdmin, "/admin/notifications/service-failure"}},
        {"GET /admin/notifications/smtp", {kAdmin, "/admin/notifications/smtp"}},
        {"GET /admin/ip-addresses", {kAdmin, "/admin/ip-addresses"}},
        {"GET /setup/status", {kNobody, "/setup/status"}},
        {"GET /auth/branding-by-domain", {kNobody, "/auth/branding-by-domain?domain=panel.example"}},
        {"GET /auth/oidc/status", {kNobody, "/auth/oidc/status"}},
        {"GET /auth/password-policy", {kNobody, "/auth/password-policy"}},
        {"GET /auth/default-locale", {kNobody, "/auth/default-locale"}},
        {"GET /auth/me", {kCustomer, "/auth/me"}},
        {"GET /auth/branding", {kCustomer, "/auth/branding"}},
        {"GET /auth/api-keys", {kCustomer, "/auth/api-keys"}},
        {"GET /auth/sessions", {kCustomer, "/auth/sessions"}},
        {"GET /notifications/inbox", {kCustomer, "/notifications/inbox"}},
        {"GET /notifications/inbox/unread-count", {kCustomer, "/notifications/inbox/unread-count"}},
        {"GET /settings/config", {kCustomer, "/settings/config"}},
        {"GET /my/permissions", {kCustomer, "/my/permissions"}},
        {"GET /subscriptions", {kCustomer, "/subscriptions"}},
        {"GET /sites", {kCustomer, "/sites"}},
        {"GET /databases", {kCustomer, "/databases?subscription_id=" + sub + "&search=c"}},
        {"GET /sites/:id", {kCustomer, "/sites/" + site}},
        {"GET /sites/:id/nginx-directives", {kCustomer, "/sites/" + site + "/nginx-directives"}},
        {"GET /sites/:id/access-rules", {kCustomer, "/sites/" + site + "/access-rules"}},
        {"GET /quota-status", {kCustomer, "/quota-status"}},
        {"GET /domains", {kCustomer, "/domains"}},
        {"GET /ftp/accounts", {kCustomer, "/ftp/accounts"}},
        {"GET /domains/:id", {kCustomer, "/domains/" + domain}},
        {"GET /domain-aliases", {kCustomer, "/domain-aliases"}},
        {"GET /subdomains", {kCustomer, "/subdomains"}},
        {"GET /email/catchalls", {kCustomer, "/email/catchalls"}},
        {"GET /protected-dirs", {kCustomer, "/protected-dirs"}},
        {"GET /error-documents", {kCustomer, "/error-documents"}},
        {"GET /traffic", {kCustomer, "/traffic"}},
        // The fixture's package does not grant web statistics: the gate's refusal.
        {"GET /web-stats/config", {kCustomer, "/web-stats/config", 403}},
        {"GET /reseller/me", {kReseller, "/reseller/me"}},
        {"GET /reseller/customers", {kReseller, "/reseller/customers"}},
        {"GET /reseller/subscriptions", {kReseller, "/reseller/subscriptions"}},
        {"GET /reseller/subscriptions/:id", {kReseller, "/reseller/subscriptions/" + sub}},
        {"GET /reseller/subscriptions/:id/resource-limits",
         {kReseller, "/reseller/subscriptions/" + sub + "/resource-limits"}},
        {"GET /reseller/subscriptions/:id/traffic", {kReseller, "/reseller/subscriptions/" + sub + "/traffic"}},
        {"GET /reseller/domains", {kReseller, "/reseller/domains"}},
        {"GET /reseller/sites", {kReseller, "/reseller/sites"}},
        {"GET /reseller/databases", {kReseller, "/reseller/databases?search=c"}},
        {"GET /reseller/branding", {kReseller, "/reseller/branding"}},
        {"GET /reseller/packages", {kReseller, "/reseller/packages"}},
        {"GET /auth/webhooks", {kAdmin, "/auth/webhooks"}},
        {"GET /auth/webhooks/events", {kAdmin, "/auth/webhooks/events"}},
        {"GET /auth/webhooks/:id/deliveries",
         {kAdmin, "/auth/webhooks/" + std::to_string(webhook_id_) + "/deliveries"}},
    };
  }

  HeaderList headers_of(Who who) const {
    switch (who) {
      case Who::kAdmin: return admin_;
      case Who::kReseller: return reseller_;
      case Who::kCustomer: return customer_;
      case Who::kNobody: break;
    }
    return {};
  }

  HeaderList admin_, reseller_, customer_;
  int64_t server_id_ = 0, domain_id_ = 0;
  uint64_t reseller_id_ = 0, customer_id_ = 0, package_id_ = 0, subscription_id_ = 0,
           site_id_ = 0, template_id_ = 0, webhook_id_ = 0;
};

TEST_F(MarkedRoutesTest, EveryMarkedRouteRunsOnAFiberWithoutABlockingCall) {
  const auto fixture = requests();
  size_t marked = 0;
  for (auto part : app::ApiRouteParts()) {
    for (const app::Route& r : part) {
      if (!r.waits_on_db_only) continue;
      ++marked;
      const std::string key = std::string(r.method) + " " + std::string(r.path);
      auto it = fixture.find(key);
      if (it == fixture.end()) {
        ADD_FAILURE() << key << " is marked waits_on_db_only but has no request here";
        continue;
      }
      const Call& call = it->second;
      auto res = this->call(std::string(r.method), "/api/v1" + call.target, {},
                            headers_of(call.who));
      EXPECT_EQ(res.status, call.status) << key << ": " << res.body;
    }
  }
  EXPECT_EQ(marked, fixture.size()) << "a request here names a route that is not marked";
  // Release builds log a blocking call instead of stopping; either way it
  // fails here.
  EXPECT_TRUE(logs_.with_msg("blocking call on an I/O thread").empty());
}

}  // namespace
}  // namespace zorvik::testing
