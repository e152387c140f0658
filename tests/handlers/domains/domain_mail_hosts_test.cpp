// The mail host and webmail names of a domain through the assembled API,
// against the stand-in agent (web, DNS and mail server in one) and a
// stand-in public resolver for the preflight.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "db/record.h"
#include "models/domains.h"
#include "models/sites.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Domain;

// Switches the mail host and webmail names of one domain on and off over HTTP, then compares the
// answer, the stored flag and the calls in the agent's log. The fixture seeds a server, a
// subscription, a site and the active domain shop.example; a test adds a serving address, a zone,
// DNS answers or canned agent replies before it toggles, since the request reads them while it
// runs. Whether a certificate is asked for turns on two inputs: an address stored for the server,
// and a DNS answer for the name that equals it. The agent's log grows through a test, so call
// counts are totals up to that point.
constexpr std::string_view kIP = "203.0.113.10";

class MailHostsTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    // Sends the preflight's public lookups to dns_, so the addresses a test sets there decide
    // whether a name counts as pointing here. This has to be in place before the first toggle.
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    srv_ = server({.name = "web", .hostname = "web.example", .agent_url = agent_.url(),
                   .agent_token = "tok", .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
    sub_ = subscription(srv_.id);
    site(sub_, srv_.id, "shop");  // shop.example
    // Takes the first site row without a filter, which relies on the site made just above being
    // the one in the table.
    const uint64_t site_id = db::first(pool(), db::Query<models::Site>()).value().id;
    Domain d{.subscription_id = sub_, .customer_id = customer_id_, .site_id = site_id,
             .name = "shop.example", .status = "active"};
    ASSERT_TRUE(db::insert(pool(), d));
    // The insert fills in the generated id on the struct, so the id is read after it and not
    // before.
    id_ = d.id;
  }
  // Kept out of SetUp so that a test can also run with no address, where server_ip is empty and no
  // certificate is requested. Call it before the toggle.
  void serving_address() {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, $2, 'shared', true, now(), now())",
        {srv_.id, std::string(kIP)}));
  }
  // The zone name is stored with its trailing dot, while the agent's path for the same zone is
  // written without it. With this row in place the answer reports dns_managed as true and a record
  // patch goes out.
  void managed_zone() {
    ASSERT_TRUE(pool().exec(
        "INSERT INTO dns_zones (customer_id, zone_name, kind, created_at, updated_at) "
        "VALUES ($1, 'shop.example.', 'Native', now(), now())",
        {customer_id_}));
  }
  // An empty auth sends the request as the admin; otherwise auth is the bearer of the customer on
  // whose behalf it is sent. For example, toggle("webmail", false, own) posts to
  // /domains/<id>/webmail/disable as that customer.
  HttpResponse toggle(std::string_view what, bool on, const std::string& auth = {}) {
    const std::string path = "/domains/" + std::to_string(id_) + "/" + std::string(what) +
                             (on ? "/enable" : "/disable");
    return auth.empty() ? admin("POST", path) : as(auth, "POST", path);
  }
  // Matches method and path exactly, so the POST and the DELETE of a vhost are counted apart.
  size_t count(std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& c : calls(agent_))
      if (c.method == method && c.path == path) ++n;
    return n;
  }
  // Later matches overwrite earlier ones, so this is the body of the latest matching call, or an
  // empty string if there was none.
  std::string body_of(std::string_view method, std::string_view path) {
    std::string body;
    for (const auto& c : calls(agent_))
      if (c.method == method && c.path == path) body = c.body;
    return body;
  }
  // Reads the row anew on each use, so a check after a toggle sees what the request wrote. A
  // missing row gives a default Domain.
  Domain stored() { return db::find<Domain>(pool(), id_).value_or(Domain{}); }

  StandInAgent agent_;
  StandInResolver dns_;
  models::Server srv_;
  uint64_t sub_ = 0, id_ = 0;
};

TEST_F(MailHostsTest, WithoutAServingAddressTheHostIsOnlyPrepared) {
  auto r = toggle("mailhost", true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  // With no address stored, the place for it in the sentence stays empty, which is why two spaces
  // stand before "zeigt".
  EXPECT_EQ(text(o["message"]),
            "mail.<domain> vorbereitet. Sobald mail.shop.example per A-Record auf  zeigt, "
            "mail.<domain> einmal aus- und wieder einschalten — dann wird das Zertifikat "
            "ausgestellt.");
  // Compared as serialized text, so the order of the keys counts as well as their values.
  EXPECT_EQ(boost::json::serialize(o["data"]),
            R"({"id":)" + std::to_string(id_) +
                R"(,"mail_host_enabled":true,"hostname":"mail.shop.example","server_ip":"",)"
                R"("ssl":false,"registered":false,"dns_managed":false})");
  // The vhost is written even though no certificate can follow yet, and the flag is stored as on.
  EXPECT_EQ(body_of("POST", "/api/v1/mailhost/vhost"),
            R"({"hostname":"mail.shop.example","base_domain":"shop.example"})");
  EXPECT_EQ(count("POST", "/api/v1/ssl/obtain"), 0u);
  EXPECT_TRUE(stored().mail_host_enabled);
}

TEST_F(MailHostsTest, ANameNotPointingHereGetsItsRecordButNoCertificate) {
  serving_address();
  managed_zone();
  dns_.addresses("mail.shop.example", {"198.51.100.1"});
  auto r = toggle("mailhost", true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json_of(r)["data"].as_object();
  EXPECT_TRUE(data["dns_managed"].as_bool());
  EXPECT_EQ(text(data["server_ip"]), kIP);
  EXPECT_FALSE(data["ssl"].as_bool());
  const std::string patch = body_of("PATCH", "/api/v1/dns/zones/shop.example/records");
  EXPECT_NE(patch.find(R"("name":"mail.shop.example.","type":"A","ttl":3600,"changetype":"REPLACE")"),
            std::string::npos)
      << patch;
  // The record written carries the server's own address, not the one the name resolves to at the
  // moment.
  EXPECT_NE(patch.find(kIP), std::string::npos);
  EXPECT_EQ(count("POST", "/api/v1/ssl/obtain"), 0u);
}

TEST_F(MailHostsTest, IssuedButNotRegisteredSkipsTheReconcile) {
  serving_address();
  dns_.addresses("mail.shop.example", {std::string(kIP)});
  agent_.on("GET", "/api/v1/ssl/mail.shop.example/cert",
            {.body = R"({"data":{"cert_pem":"CERT","key_pem":"KEY"}})"});
  // The certificate itself can be fetched, but its info answers 500, so the registry has nothing
  // to record. That separates the two flags below: ssl is true, registered is false.
  agent_.on("GET", "/api/v1/ssl/mail.shop.example/info", {.status = 500, .body = "{}"});
  auto r = toggle("mailhost", true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].at("ssl").as_bool());
  EXPECT_FALSE(o["data"].at("registered").as_bool());
  EXPECT_TRUE(text(o["message"]).starts_with(
      "mail.shop.example aktiviert und Zertifikat ausgestellt, aber die Registrierung ist "
      "fehlgeschlagen"));
  EXPECT_EQ(count("POST", "/api/v1/ssl/obtain"), 1u);
  EXPECT_EQ(count("POST", "/api/v1/mailhost/vhost"), 2u);  // rendered again with the certificate
  // A failing info request is tried three times in total; where it succeeds at once, as in
  // IssuedAndRegistered, one call is enough.
  EXPECT_EQ(count("GET", "/api/v1/ssl/mail.shop.example/info"), 3u);
  // Lets the background jobs finish first. A count of zero taken earlier could miss a reconcile
  // that was still to come.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(20s));
  // No reconcile: the mail servers keep the SNI certificate just pushed.
  EXPECT_EQ(count("POST", "/api/v1/mail/sni/reconcile"), 0u);
}

TEST_F(MailHostsTest, IssuedAndRegistered) {
  serving_address();
  dns_.addresses("mail.shop.example", {std::string(kIP)});
  // This answer is what makes registered true and lets the row in cert_registry be written.
  agent_.on("GET", "/api/v1/ssl/mail.shop.example/info",
            {.body = R"({"data":{"domain":"mail.shop.example","cert_type":"letsencrypt",)"
                     R"("cert_path":"/c","key_path":"/k","san_names":[],)"
                     R"("obtained_at":"2026-12-01T00:00:00Z","expires_at":"2027-03-01T00:00:00Z"}})"});
  auto r = toggle("mailhost", true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_TRUE(o["data"].at("registered").as_bool());
  EXPECT_EQ(text(o["message"]),
            "mail.shop.example aktiviert — Mailclients können jetzt mail.shop.example als Server "
            "nutzen (gültiges Zertifikat).");
  EXPECT_EQ(count("GET", "/api/v1/ssl/mail.shop.example/info"), 1u);
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'mail.shop.example'"), 1);
  // Switching off takes the row away again.
  ASSERT_EQ(toggle("mailhost", false).status, 200);
  ASSERT_TRUE(services_->lifecycle->wait_jobs(20s));
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'mail.shop.example'"), 0);
}

TEST_F(MailHostsTest, FailuresAndTheWayBack) {
  agent_.on("POST", "/api/v1/mailhost/vhost", {.status = 500, .body = R"({"error":"nginx -t"})"});
  auto r = toggle("mailhost", true);
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "Mail-Host-Vhost konnte nicht angelegt werden");
  // The vhost comes before the flag: when the agent refuses it, the domain stays switched off.
  EXPECT_FALSE(stored().mail_host_enabled);

  // Sets the flag straight in the database, because the agent still refuses the vhost and the
  // route could not switch it on.
  ASSERT_TRUE(db::update_id<Domain>(pool(), id_, {{&Domain::mail_host_enabled, true}}));
  agent_.on("DELETE", "/api/v1/mailhost/vhost/mail.shop.example", {.status = 500, .body = "{}"});
  auto off = toggle("mailhost", false);
  // Switching off succeeds although the agent fails to delete the vhost, so a broken agent cannot
  // keep the name switched on.
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(text(json_of(off)["message"]), "mail.shop.example deaktiviert");
  EXPECT_EQ(boost::json::serialize(json_of(off)["data"]),
            R"({"id":)" + std::to_string(id_) + R"(,"mail_host_enabled":false})");
  EXPECT_FALSE(stored().mail_host_enabled);

  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false"));
  EXPECT_EQ(head(toggle("webmail", true)), "502 no agent | Kein Agent verfügbar");
  // The servers are still inactive here, yet the answer is 404 and not 502: the domain is looked
  // up before an agent is.
  EXPECT_EQ(head(admin("POST", "/domains/999/mailhost/enable")),
            "404 not found | Domain nicht gefunden");
}

TEST_F(MailHostsTest, WebmailWithCertificateAndOff) {
  serving_address();
  dns_.addresses("webmail.shop.example", {std::string(kIP)});
  auto r = toggle("webmail", true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "Webmail aktiviert — erreichbar unter https://webmail.shop.example");
  EXPECT_EQ(text(o["data"].at("url")), "https://webmail.shop.example");
  EXPECT_EQ(body_of("POST", "/api/v1/webmail/vhost"), R"({"hostname":"webmail.shop.example"})");
  // One vhost call without the certificate and one more after it was issued, the same two steps as
  // for the mail host.
  EXPECT_EQ(count("POST", "/api/v1/webmail/vhost"), 2u);
  EXPECT_TRUE(stored().webmail_enabled);
  auto off = toggle("webmail", false);
  EXPECT_EQ(head(off), "200 null | Webmail deaktiviert");
  EXPECT_EQ(count("DELETE", "/api/v1/webmail/vhost/webmail.shop.example"), 1u);
  EXPECT_FALSE(stored().webmail_enabled);
}

TEST_F(MailHostsTest, CustomersOwnDomainsAndTheirPackage) {
  auto me = db::find<models::Customer>(pool(), customer_id_);
  ASSERT_TRUE(me);
  const std::string own = bearer_of(me->user_id);
  Hosting h(pool());
  const std::string stranger = bearer_of(h.customer().user_id);
  // A baseline, so that the two refusals can be shown to reach the agent with no call at all,
  // whatever was logged earlier.
  const size_t before = calls(agent_).size();
  agent_.strict();
  // A domain of another customer answers 404, as if it did not exist, and not 403.
  EXPECT_EQ(toggle("mailhost", false, stranger).status, 404);
  EXPECT_EQ(calls(agent_).size(), before);

  // A package without mail may switch off, not on.
  ASSERT_TRUE(pool().exec("UPDATE packages SET mail_enabled = false"));
  EXPECT_EQ(toggle("webmail", true, own).status, 403);
  EXPECT_EQ(calls(agent_).size(), before);
  agent_.strict(false);
  EXPECT_EQ(toggle("webmail", false, own).status, 200);
  ASSERT_TRUE(pool().exec("UPDATE packages SET mail_enabled = true"));
  EXPECT_EQ(toggle("webmail", true, own).status, 200);
}

}  // namespace
}  // namespace zorvik::testing
