// Every route the table marks waits_on_db_only runs once, with a valid
// request, through the assembled API on a real server: the marked routes
// run on fibers of the I/O threads, where the fiber guard stops the Check
// build at the first blocking call (an agent transfer, bcrypt, a sleep, an
// outbound request) and names the route; one with a body runs on a fiber
// of the test's own loop (on_fiber). The routes come from the table
// itself, so a route marked without a request here fails the test.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app/route_table.h"
#include "db/record.h"
#include "http/fiber.h"
#include "support/api_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

// kLeaving: a user of its own, logged in only to log out.
enum class Who { kNobody, kAdmin, kReseller, kCustomer, kLeaving };

// One row of requests(). The usual row gives only who and target and so expects 200 without a
// body. A row with a body has to spell out the status before it, as {kAdmin, path, 200, json},
// because the members are filled in order.
struct Call {
  Who who;
  std::string target;  // below /api/v1, ids filled in from the fixture
  // Compared exactly: 201 for the creating POSTs, 403 where a package gate is expected to refuse.
  int status = 200;
  // Also picks the way the first test runs the route: empty goes through the server, anything else
  // through on_fiber. In the second test it tells which routes have to refuse a broken body.
  std::string body = {};  // JSON; empty: none
};

// SetUp builds one small panel in the database, requests() turns its ids into targets, and
// headers_of() adds the login each request needs. One test sends all its requests against the same
// rows, in the order of the route table. That is why a row that a DELETE removes is mostly a spare
// one, apart from the row the reads and updates use.
class MarkedRoutesTest : public ApiTest {
 protected:
  // Runs before each test, so what one test deletes or changes is built anew for the next. The
  // order follows the references: users and the server first, then plan, reseller, customer,
  // package and subscription, then the rows that carry their ids. A failed ASSERT leaves SetUp,
  // and gtest then skips the test body.
  void SetUp() override {
    ApiTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this check the
    // rest would go on with a half-built fixture and bury the first error under later ones.
    if (HasFatalFailure()) return;
    // What the users' cascade leaves of an earlier test's rows.
    ASSERT_TRUE(pool().exec("TRUNCATE dns_templates, import_sessions, wp_import_jobs RESTART "
                            "IDENTITY CASCADE"));
    // Makes the users and their logins; the SetUp code below draws every token, API key and extra
    // session from it.
    Identity id(pool());
    auto admin = id.user({.role = "admin"});
    ASSERT_TRUE(admin) << admin.error().message();
    auto t = id.login_token(*admin);
    ASSERT_TRUE(t) << t.error().message();
    // Sent with each kAdmin request. This login has to last for the whole test, so the logout
    // route gets a user of its own further down.
    admin_ = {{"Authorization", "Bearer " + *t}};

    add_server("web-1", "https://127.0.0.1:9");
    // Read back from the table, since the site, the IP addresses and the metrics targets below all
    // need the id. The lowest id is the server just added only while no older row is left.
    server_id_ = scalar("SELECT id FROM servers ORDER BY id LIMIT 1");

    // The hosting side: a plan held by the reseller, the reseller's customer, and the customer's
    // subscription to a package. The reseller requests name this same subscription, so the
    // reseller must stay the customer's owner.
    Hosting h(pool());
    auto plan = h.plan();
    auto reseller = h.reseller(plan.id);
    reseller_plan_id_ = plan.id;
    // A second plan that is given to nobody. The DELETE request takes this one, while the PUT
    // changes the plan the reseller holds.
    spare_reseller_plan_id_ = h.plan().id;
    reseller_id_ = reseller.id;
    auto customer = h.customer(reseller.id);
    customer_id_ = customer.id;
    // Only the limits are set. Two rows of requests() expect 403 because this package grants
    // neither malware scans nor web statistics; granting either one here means changing the status
    // in that row.
    auto pkg = h.package({.max_sites = 5, .max_domains = 5});
    package_id_ = pkg.id;
    auto sub = h.subscription(customer, pkg);
    subscription_id_ = sub.id;
    // scalar() hands back signed ids, which is why server_id_ is an int64_t and is cast here.
    site_id_ = h.site(sub, uint64_t(server_id_)).id;
    h.add("domain", sub, 1);
    // Takes the lowest id, so the domain added on the line above has to be the first row of the
    // table.
    domain_id_ = scalar("SELECT id FROM domains ORDER BY id LIMIT 1");
    // An account in the site, so that the FTP lists look up its server.
    scalar("INSERT INTO ftp_accounts (subscription_id, customer_id, username, home_dir, active, "
           "created_at, updated_at) VALUES ($1, $2, 'deploy', '/var/www/customers/web_1_abcd', true, "
           "now(), now()) RETURNING id",
           {sub.id, customer.id});

    // Each pair holds the address of a member, so the loop writes the login straight into
    // reseller_ and customer_. The structured binding copies the pair, but the copied pointer
    // still points to the member.
    for (auto [user_id, headers] :
         {std::pair{reseller.user_id, &reseller_}, std::pair{customer.user_id, &customer_}}) {
      // login_token() is given a whole user record, while the hosting helpers return only the
      // user's id, so the record is loaded first.
      auto u = db::find<models::User>(pool(), user_id);
      ASSERT_TRUE(u) << u.error().message();
      auto tok = id.login_token(*u);
      ASSERT_TRUE(tok) << tok.error().message();
      *headers = {{"Authorization", "Bearer " + *tok}};
    }

    // The template that is read, updated and given new records. It starts as a non-default one;
    // the PUT request then sets is_default, as does the POST that creates a further template.
    template_id_ = uint64_t(scalar(
        "INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
        "VALUES ('standard', 'the usual records', false, now(), now()) RETURNING id"));
    // Owned by the admin, because the webhook requests are sent with the admin's login. This
    // endpoint is the one whose deliveries are listed and has to outlast the DELETE, which takes
    // the second endpoint.
    webhook_id_ = uint64_t(scalar(
        "INSERT INTO webhook_endpoints (user_id, url, secret, events, active, last_error, "
        "created_at, updated_at) VALUES ($1, 'https://hooks.example/panel', 's3cret', "
        "'site.created', true, '', now(), now()) RETURNING id",
        {admin->id}));
    // Exists for the DELETE request alone. With one shared template, a DELETE that came earlier in
    // the table would take the row away from the GET and the PUTs.
    second_template_id_ = uint64_t(scalar(
        "INSERT INTO dns_templates (name, description, is_default, created_at, updated_at) "
        "VALUES ('spare', '', false, now(), now()) RETURNING id"));
    // Removed by the DELETE request, so that the deliveries of the first endpoint can be listed
    // whatever the order of the table.
    second_webhook_id_ = uint64_t(scalar(
        "INSERT INTO webhook_endpoints (user_id, url, secret, events, active, last_error, "
        "created_at, updated_at) VALUES ($1, 'https://hooks.example/old', 's3cret', '*', true, "
        "'', now(), now()) RETURNING id",
        {admin->id}));

    for (auto [address, id] :
         {std::pair{"198.51.100.10", &ip_id_}, std::pair{"198.51.100.11", &spare_ip_id_}})
      *id = uint64_t(scalar(
          "INSERT INTO ip_addresses (server_id, address, type, comment, active, hosting_blocked, "
          "created_at, updated_at) VALUES ($1, $2, 'shared', '', true, false, now(), now()) "
          "RETURNING id",
          {server_id_, std::string(address)}));

    // The customer's user record again, as the one loaded in the loop above went out of scope
    // there. The API key and the extra session are both made from it.
    auto customer_user = db::find<models::User>(pool(), customer.user_id);
    ASSERT_TRUE(customer_user) << customer_user.error().message();
    // Belongs to the customer, whose login sends the inbox requests, and starts unread so that
    // marking it has something to change. The read and the DELETE both name this row and run in
    // the order in which the table lists them.
    notification_id_ = uint64_t(scalar(
        "INSERT INTO user_notifications (user_id, event_key, severity, title, body, link, read, "
        "created_at) VALUES ($1, 'site.created', 'info', 'Website angelegt', '', '', false, "
        "now()) RETURNING id",
        {customer.user_id}));
    // A key of the customer's own, for the list and the DELETE. The requests themselves log in
    // with the bearer token, so removing the key does not lock out the later ones.
    auto key = id.api_key(*customer_user);
    ASSERT_TRUE(key) << key.error().message();
    api_key_id_ = key->record.id;
    // A session beside the login in customer_. The DELETE ends this one; ending the session behind
    // the customer's token instead would turn the remaining customer requests into refusals.
    auto other_session = id.session(*customer_user);
    ASSERT_TRUE(other_session) << other_session.error().message();
    other_session_id_ = other_session->id;
    // The seed of a running panel, which the reset finds among the built-in ones.
    ASSERT_TRUE(pool().exec("DELETE FROM email_templates WHERE event_key = "
                            "'subscription_created' AND language = 'de'"));
    // With any row for this event and language removed above, this is the only one and its id is
    // known. Subject, body and active flag are set to plain stand-out values that the PUT and the
    // reset then overwrite.
    email_template_id_ = uint64_t(scalar(
        "INSERT INTO email_templates (event_key, language, subject, body_html, active, "
        "created_at, updated_at) VALUES ('subscription_created', 'de', 'Alt', '<p>alt</p>', "
        "false, now(), now()) RETURNING id"));

    // The first session is read, the second is deleted, so neither request depends on which of
    // them the table lists first.
    for (auto [host, id] : {std::pair{"source.example", &import_session_id_},
                            std::pair{"spare.example", &spare_import_session_id_}})
      *id = uint64_t(scalar(
          "INSERT INTO import_sessions (type, source_host, created_at, updated_at) "
          "VALUES ('plesk_ssh', $1, now(), now()) RETURNING id",
          {std::string(host)}));
    // Goes to the session that is read, so that its log is not empty. The statement returns an id
    // only because scalar() reads a value back; nothing here uses it.
    scalar("INSERT INTO import_logs (session_id, message, created_at) VALUES ($1, 'analysed', "
           "now()) RETURNING id",
           {import_session_id_});
    // Three jobs alike: the first is read by both the admin and the customer, the other two are
    // deleted, one by each. A single job for both DELETE routes would already be gone when the
    // second one ran.
    for (uint64_t* job : {&wp_import_job_id_, &admin_gone_job_id_, &customer_gone_job_id_})
      *job = uint64_t(scalar(
          "INSERT INTO wp_import_jobs (subscription_id, customer_id, secret, created_at, "
          "updated_at) VALUES ($1, $2, 'paired-secret', now(), now()) RETURNING id",
          {sub.id, customer.id}));

    // The logout can come anywhere in the table's order. If it ended the login in admin_, the
    // admin requests after it would be sent with a token that is no longer valid, so another admin
    // is logged in for it.
    auto leaving = id.user({.role = "admin"});
    ASSERT_TRUE(leaving) << leaving.error().message();
    auto lt = id.login_token(*leaving);
    ASSERT_TRUE(lt) << lt.error().message();
    leaving_ = {{"Authorization", "Bearer " + *lt}};
  }

  // The request each marked route is run with, by method and pattern.
  std::map<std::string, Call> requests() const {
    // The ids as text, once for all rows below. SetUp must have run before, or the targets would
    // carry the initial 0.
    const std::string site = std::to_string(site_id_), domain = std::to_string(domain_id_),
                      customer = std::to_string(customer_id_),
                      reseller = std::to_string(reseller_id_),
                      sub = std::to_string(subscription_id_),
                      server = std::to_string(server_id_),
                      note = std::to_string(notification_id_),
                      tpl = std::to_string(email_template_id_),
                      plan = std::to_string(reseller_plan_id_),
                      spare_plan = std::to_string(spare_reseller_plan_id_);
    const std::string import_session = std::to_string(import_session_id_),
                      wp_job = std::to_string(wp_import_job_id_);
    using enum Who;
    // A key is the table's method, a space and the table's pattern with its ":id" left in; the
    // target holds the real id. The key has to match the table letter for letter, or the route
    // counts as missing. When two rows share a key, the map silently keeps just one of them.
    return {
        {"GET /admin/import/sessions/:id", {kAdmin, "/admin/import/sessions/" + import_session}},
        {"DELETE /admin/import/sessions/:id",
         {kAdmin, "/admin/import/sessions/" + std::to_string(spare_import_session_id_)}},
        {"GET /admin/wp-import", {kAdmin, "/admin/wp-import"}},
        {"GET /admin/wp-import/:id", {kAdmin, "/admin/wp-import/" + wp_job}},
        {"DELETE /admin/wp-import/:id",
         {kAdmin, "/admin/wp-import/" + std::to_string(admin_gone_job_id_)}},
        {"GET /wp-import", {kCustomer, "/wp-import"}},
        {"GET /wp-import/:id", {kCustomer, "/wp-import/" + wp_job}},
        {"DELETE /wp-import/:id", {kCustomer, "/wp-import/" + std::to_string(customer_gone_job_id_)}},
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
        // Writes that touch only the database.
        {"POST /auth/logout", {kLeaving, "/auth/logout"}},
        {"PUT /auth/language", {kCustomer, "/auth/language", 200, R"({"language":"en"})"}},
        {"DELETE /auth/api-keys/:id", {kCustomer, "/auth/api-keys/" + std::to_string(api_key_id_)}},
        {"DELETE /auth/sessions/:id", {kCustomer, "/auth/sessions/" + other_session_id_}},
        {"POST /notifications/inbox/read-all", {kCustomer, "/notifications/inbox/read-all"}},
        {"POST /notifications/inbox/item/:id/read",
         {kCustomer, "/notifications/inbox/item/" + note + "/read"}},
        {"DELETE /notifications/inbox/item/:id", {kCustomer, "/notifications/inbox/item/" + note}},
        {"PUT /admin/settings/dns",
         {kAdmin, "/admin/settings/dns", 200, R"({"dns_default_ttl":"3600"})"}},
        {"PUT /admin/settings/password-policy",
         {kAdmin, "/admin/settings/password-policy", 200,
          R"({"min_length":10,"require_uppercase":true,"require_lowercase":true,)"
          R"("require_number":true,"require_special":false})"}},
        {"PUT /admin/settings/login-protection",
         {kAdmin, "/admin/settings/login-protection", 200,
          R"({"max_attempts":5,"lockout_minutes":15})"}},
        {"PUT /admin/settings/ip-whitelist",
         {kAdmin, "/admin/settings/ip-whitelist", 200,
          R"({"enabled":false,"ips":"203.0.113.0/24"})"}},
        {"PUT /admin/settings/maintenance",
         {kAdmin, "/admin/settings/maintenance", 200, R"({"enabled":false})"}},
        {"PUT /admin/settings/backup",
         {kAdmin, "/admin/settings/backup", 200,
          R"({"backup_s3_endpoint":"https://s3.example","backup_s3_secret_key":"geheim"})"}},
        {"PUT /admin/settings/oidc", {kAdmin, "/admin/settings/oidc", 200, R"({"enabled":false})"}},
        {"PUT /admin/notifications/settings",
         {kAdmin, "/admin/notifications/settings", 200,
          R"([{"event_key":"site.created","notify_admin":true,"channel_in_app":true}])"}},
        {"PUT /admin/notifications/templates/:id",
         {kAdmin, "/admin/notifications/templates/" + tpl, 200, R"({"subject":"Neu"})"}},
        {"POST /admin/notifications/templates/:id/reset",
         {kAdmin, "/admin/notifications/templates/" + tpl + "/reset"}},
        {"PUT /admin/notifications/smtp",
         {kAdmin, "/admin/notifications/smtp", 200,
          R"({"smtp_host":"mail.example","smtp_password":"geheim"})"}},
        {"POST /admin/dns/templates",
         {kAdmin, "/admin/dns/templates", 201, R"({"name":"extra","is_default":true})"}},
        {"PUT /admin/dns/templates/:id",
         {kAdmin, "/admin/dns/templates/" + std::to_string(template_id_), 200,
          R"({"name":"standard","description":"neu","is_default":true})"}},
        {"DELETE /admin/dns/templates/:id",
         {kAdmin, "/admin/dns/templates/" + std::to_string(second_template_id_)}},
        {"PUT /admin/dns/templates/:id/records",
         {kAdmin, "/admin/dns/templates/" + std::to_string(template_id_) + "/records", 200,
          R"({"records":[{"name":"@","type":"A","ttl":300,"content":"{{ip}}"},)"
          R"({"name":"www","type":"CNAME","content":"{{domain}}."}]})"}},
        {"DELETE /auth/webhooks/:id",
         {kAdmin, "/auth/webhooks/" + std::to_string(second_webhook_id_)}},
        {"PUT /admin/mail/abuse-settings",
         {kAdmin, "/admin/mail/abuse-settings", 200,
          R"({"threshold_per_hour":200,"auto_suspend":true})"}},
        {"POST /admin/reseller-plans",
         {kAdmin, "/admin/reseller-plans", 201,
          R"({"name":"Gross","max_customers":50,"allow_dns":true})"}},
        {"PUT /admin/reseller-plans/:id",
         {kAdmin, "/admin/reseller-plans/" + plan, 200, R"({"name":"Basis","max_customers":20})"}},
        // A plan no reseller holds.
        {"DELETE /admin/reseller-plans/:id", {kAdmin, "/admin/reseller-plans/" + spare_plan}},
        {"POST /admin/ip-addresses",
         {kAdmin, "/admin/ip-addresses", 201,
          R"({"server_id":)" + server + R"(,"address":"203.0.113.7","comment":"neu"})"}},
        {"PUT /admin/ip-addresses/:id",
         {kAdmin, "/admin/ip-addresses/" + std::to_string(ip_id_), 200,
          R"({"comment":"Ersatz","hosting_blocked":true})"}},
        {"DELETE /admin/ip-addresses/:id",
         {kAdmin, "/admin/ip-addresses/" + std::to_string(spare_ip_id_)}},
        {"PUT /reseller/branding",
         {kReseller, "/reseller/branding", 200,
          R"({"branding_panel_title":"Hosting Nord","branding_primary_color":"#00D4AA"})"}},
    };
  }

  // The login for a request, returned as a copy. kNobody gives an empty list, so the request goes
  // out without an Authorization header, as the setup and login pages send it.
  HeaderList headers_of(Who who) const {
    switch (who) {
      case Who::kAdmin: return admin_;
      case Who::kReseller: return reseller_;
      case Who::kCustomer: return customer_;
      case Who::kLeaving: return leaving_;
      // Leaves the switch for the empty list below. There is no default label, so a compiler that
      // checks enum switches can point out a new Who without a case.
      case Who::kNobody: break;
    }
    return {};
  }

  // The server hands a marked request whose body is still to be read to
  // the handler pool, where the guard sees nothing. Here the body is given
  // whole and the route runs on a fiber of this thread's own loop under the
  // route's mark, as a request without a body runs in the server.
  HttpResponse on_fiber(std::string method, std::string target, std::string body,
                        const HeaderList& headers) {
    // Filled by hand with what the server would take from the connection: the peer address, the
    // headers and the complete body. Nothing in this function goes over a socket.
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.body = std::move(body);
    req.peer_ip = "127.0.0.1";
    req.headers.add("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    const http::Route* route = nullptr;
    // Asks the engine where it would run this request and has it fill in the route. route starts
    // as null and is used below only after the answer kFiber, because the fiber needs the guard of
    // that very route.
    if (engine_->placement(req, &route) != http::Engine::Placement::kFiber) {
      // The function returns a value, so the ASSERT macros, which return nothing, cannot be used
      // here. The failure is recorded and an empty response returned instead.
      ADD_FAILURE() << req.method << " " << req.target << " is not placed on a fiber";
      return {};
    }
    // Run by this thread alone, hence the hint 1. The two lambdas below hold req, res and ended by
    // reference, so this function has to stay in its loop until the fiber is done.
    boost::asio::io_context io(1);
    http::Response res;
    bool ended = false;
    // Posted instead of called directly, so that the fiber starts from inside the running loop, as
    // it would on an I/O thread, and not before the loop runs.
    boost::asio::post(io, [&] {
      // The first callback is the fiber's work, the second reports its end and thereby stops the
      // loop below. The mark points into the route and is not a copy, so the route must stay in
      // place for as long as the fiber runs.
      http::StartFiber(
          io.get_executor(), {.mark = &route->guard}, [&] { res = engine_->dispatch(req); },
          [&] { ended = true; });
    });
    // Runs one handler at a time and waits up to 30 seconds for each, so the limit is per step and
    // not for the whole request: two database waits of 20 seconds each still pass. A result of 0
    // means that nothing came in time or that the loop ran out of work, and the loop gives up.
    while (!ended && io.run_one_for(std::chrono::seconds(30)) > 0) {
    }
    EXPECT_TRUE(ended) << req.method << " " << req.target << ": the fiber did not end";
    // Only status and body are carried over, which is all the caller compares and prints.
    return {.status = res.status, .body = res.body};
  }

  // Ready-made login headers, one list for each kind of user, filled in by SetUp and handed out by
  // headers_of().
  HeaderList admin_, reseller_, customer_, leaving_;
  // Signed, as scalar() returns them; the ids below are unsigned. All of them are 0 until SetUp
  // has run.
  int64_t server_id_ = 0, domain_id_ = 0;
  uint64_t reseller_id_ = 0, customer_id_ = 0, package_id_ = 0, subscription_id_ = 0,
           site_id_ = 0, template_id_ = 0, webhook_id_ = 0, second_template_id_ = 0,
           second_webhook_id_ = 0, notification_id_ = 0, api_key_id_ = 0,
           email_template_id_ = 0, reseller_plan_id_ = 0, spare_reseller_plan_id_ = 0,
           ip_id_ = 0, spare_ip_id_ = 0, import_session_id_ = 0, spare_import_session_id_ = 0,
           wp_import_job_id_ = 0, admin_gone_job_id_ = 0, customer_gone_job_id_ = 0;
  // A session's id is text, unlike the numbers above, and goes into the target as it is.
  std::string other_session_id_;
};

// Walks the table in its own order and uses EXPECT for the answers, so one run reports every route
// that fails and not just the first. Later requests see what earlier ones wrote.
TEST_F(MarkedRoutesTest, EveryMarkedRouteRunsOnAFiberWithoutABlockingCall) {
  // Built once, before the first request, so the targets are fixed and no request can shift them.
  const auto fixture = requests();
  size_t marked = 0;
  for (auto part : app::ApiRouteParts()) {
    for (const app::Route& r : part) {
      if (!r.waits_on_db_only) continue;
      // Counted before the lookup, so a marked route without a request is part of the count as
      // well.
      ++marked;
      const std::string key = std::string(r.method) + " " + std::string(r.path);
      auto it = fixture.find(key);
      if (it == fixture.end()) {
        // Goes on to the next route, as there is no request to take from the map; the remaining
        // routes are still checked.
        ADD_FAILURE() << key << " is marked waits_on_db_only but has no request here";
        continue;
      }
      // This local hides the fixture's method of the same name, hence the this->call() below.
      const Call& call = it->second;
      const std::string target = "/api/v1" + call.target;
      auto res = call.body.empty()
                     ? this->call(std::string(r.method), target, {}, headers_of(call.who))
                     : on_fiber(std::string(r.method), target, call.body, headers_of(call.who));
      // The route's answer is printed too, since a bare 403 or 500 would not tell which check
      // refused the request.
      EXPECT_EQ(res.status, call.status) << key << ": " << res.body;
    }
  }
  // Finds rows whose route has lost its mark or its place in the table: 100 rows and 99 marked
  // routes do not match. One stale row and one missing request would even out here, but the
  // missing one has then already failed inside the loop.
  EXPECT_EQ(marked, fixture.size()) << "a request here names a route that is not marked";
  // Release builds log a blocking call instead of stopping; either way it
  // fails here.
  EXPECT_TRUE(logs_.with_msg("blocking call on an I/O thread").empty());
}

// A body nested 10,000 levels deep, through the server, to every marked
// route that takes a body: on a fiber's small stack each refuses it as it
// refuses any body that does not parse, with the route's own envelope and
// message, and the server lives on. A marked route that reads no body gets
// the body too and answers as without it.
TEST_F(MarkedRoutesTest, ABodyNestedTooDeepIsRefusedOnTheFiber) {
  // Every bracket is closed, so this is well-formed JSON of 20,022 characters and only its depth
  // can be the reason to refuse it. It opens with a field that the language route accepts, so the
  // nesting does not stand at the very start.
  const std::string deep =
      R"({"language":"de","x":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  const auto fixture = requests();
  // Counts the routes that had to refuse. Without the check after the loop, the test would also
  // pass if no route with a body were left.
  size_t refused = 0;
  for (auto part : app::ApiRouteParts()) {
    for (const app::Route& r : part) {
      // The GET rows in requests() have no body, so there is nothing to refuse; the first test
      // covers them.
      if (!r.waits_on_db_only || r.method == "GET") continue;
      const std::string key = std::string(r.method) + " " + std::string(r.path);
      auto it = fixture.find(key);
      if (it == fixture.end()) continue;  // named by the test above
      const Call& call = it->second;
      const std::string method(r.method), target = "/api/v1" + call.target;
      // Asked beforehand with method and target only. If the engine placed the route anywhere but
      // on a fiber, the answers below would say nothing about the small stack, so the test ends
      // there.
      http::Request probe;
      probe.method = method;
      probe.target = target;
      ASSERT_EQ(engine_->placement(probe), http::Engine::Placement::kFiber) << key;
      auto res = this->call(method, target, deep, headers_of(call.who));
      // No body in the row means that the route reads none. The deep one must then make no
      // difference: the status is the same as in the first test, and the request does its normal
      // work.
      if (call.body.empty()) {
        EXPECT_EQ(res.status, call.status) << key << ": " << res.body;
        continue;
      }
      ++refused;
      // What the route answers for a body that does not parse at all.
      auto broken = this->call(method, target, "{", headers_of(call.who));
      // A lone "{" ends in the middle of an object. This answer is the pattern for the comparison
      // below, so without a proper 400 the test stops here.
      ASSERT_EQ(broken.status, 400) << key << ": " << broken.body;
      EXPECT_EQ(error_of(broken), "unexpected EOF") << key;
      // The answer is cut to 200 characters, so that a reply which repeats the body does not flood
      // the test output.
      EXPECT_EQ(res.status, 400) << key << ": " << res.body.substr(0, 200);
      EXPECT_EQ(error_of(res), "invalid character '[' exceeded max depth") << key;
      // Compares the complete answers, not just the status: whatever the route puts around a parse
      // error has to be there for the deep body as well.
      auto want = parse(broken), got = parse(res);
      // as_object() needs an object on both sides. Any other answer is left to the status and
      // error checks above.
      if (!want.is_object() || !got.is_object()) continue;
      // The error text is the one allowed difference. Once it is copied across, everything else
      // must be equal, for example the message and the empty data.
      want.as_object()["error"] = got.as_object()["error"];
      EXPECT_EQ(got, want) << key;
    }
  }
  EXPECT_GT(refused, 0u);
  // Asked last, after all the deep bodies, to see that the server still answers. The path stands
  // outside /api/v1 and needs no login.
  EXPECT_EQ(this->call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace zorvik::testing
