// Switching a domain's HTTPS on and off through the assembled API: the
// names asked for, the guard rails, the state written and the agent calls,
// against a stand-in agent and a stand-in public resolver.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "acme/dns_client.h"
#include "db/record.h"
#include "handlers/domains/domain_handler.h"
#include "models/customers.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/hosting.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;
using models::Domain;

constexpr std::string_view kIP = "203.0.113.10";

class DomainSSLTest : public FleetTest {
 protected:
  void SetUp() override {
    FleetTest::SetUp();
    services_->outbound->set_public_resolvers({{dns_.address(), dns_.port()}});
    srv_ = server({.name = "web", .hostname = "web.example", .agent_url = agent_.url(),
                   .agent_token = "tok", .roles = "standalone",
                   .agent_tls_fingerprint = agent_.fingerprint(), .active = true});
    // The address is stored for every test here, since the preflight compares the DNS answers with
    // it.
    ASSERT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, $2, 'shared', true, now(), now())",
        {srv_.id, std::string(kIP)}));
    sub_ = subscription(srv_.id);
    site(sub_, srv_.id, "shop");  // shop.example
    site_id_ = db::first(pool(), db::Query<models::Site>()).value().id;
    // shop.example carries the site's own name and is its primary domain; other.example is a
    // secondary one. Several tests depend on that difference.
    shop_ = domain("shop.example");
    other_ = domain("other.example");
    for (auto n : {"shop.example", "other.example"}) dns_.addresses(n, {std::string(kIP)});
    // Taken while the fixture's customer is the one in the table. Obtain requests carry this
    // address, so obtain_body needs it to build the expected text.
    email_ = db::first(pool(), db::Query<models::Customer>()).value().email;
  }
  // Without a site argument the domain joins the fixture's site, a nonzero id picks another site,
  // and 0 makes a domain with no site at all.
  Domain domain(std::string name, std::optional<uint64_t> site = std::nullopt, bool ssl = false) {
    Domain d{.subscription_id = sub_, .customer_id = customer_id_,
             .site_id = site ? *site : site_id_, .name = std::move(name), .status = "active",
             .ssl_enabled = ssl};
    // Turns the 0 into an empty optional, so the column is stored as NULL instead of pointing at a
    // site 0.
    if (d.site_id == 0u) d.site_id.reset();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(db::insert(pool(), d, {.as_given = {&Domain::ssl_enabled}}));
    return d;
  }
  Domain stored(uint64_t id) { return db::find<Domain>(pool(), id).value_or(Domain{}); }
  bool site_redirect() {
    // The cast turns the boolean into 0 or 1, which scalar can hand back as a number.
    return scalar("SELECT redirect_http_to_https::int FROM sites WHERE id = $1", {site_id_}) == 1;
  }
  HttpResponse enable(uint64_t id) {
    return admin("POST", "/domains/" + std::to_string(id) + "/ssl/enable");
  }
  HttpResponse disable(uint64_t id) {
    return admin("POST", "/domains/" + std::to_string(id) + "/ssl/disable");
  }
  // The bodies of the obtain calls so far.
  std::vector<std::string> obtains() {
    // Kept in the order of the log, so back() is the latest request and size() the number of
    // attempts, failed ones included.
    std::vector<std::string> out;
    for (const auto& c : calls(agent_))
      if (c.method == "POST" && c.path == "/api/v1/ssl/obtain") out.push_back(c.body);
    return out;
  }
  // Builds the exact text expected from an obtain call. Key order and alias order both count, and
  // with no aliases the key is left out altogether: {"other.example"} gives
  // "aliases":["other.example"], while {} ends after the email.
  std::string obtain_body(std::string_view domain, std::vector<std::string> aliases) {
    boost::json::object o{{"domain", domain}, {"email", email_}};
    if (!aliases.empty()) o["aliases"] = boost::json::value_from(aliases);
    return boost::json::serialize(o);
  }
  // The body of the site's latest vhost rebuild.
  std::string last_reconfigure() {
    // Overwritten by each match, so the last rebuild wins; empty if the site was not rebuilt.
    std::string body;
    for (const auto& c : calls(agent_))
      if (c.path == "/api/v1/sites/shop/reconfigure") body = c.body;
    return body;
  }
  // The agent's certificate record of a name, as RefreshFromAgent reads it.
  void cert_info(std::string name, std::vector<std::string> sans = {}) {
    // Cans the reply for this one name, with sans as the names the certificate holds. It must be
    // set before the enable, because the registry row, and with it the later check for a recent
    // certificate, is filled from it.
    agent_.on("GET", "/api/v1/ssl/" + name + "/info",
              {.body = R"({"data":{"domain":")" + name +
                       R"(","cert_type":"letsencrypt","cert_path":"/c","key_path":"/k",)"
                       R"("san_names":)" + boost::json::serialize(boost::json::value_from(sans)) +
                       R"(,"obtained_at":"2026-12-01T00:00:00Z",)"
                       R"("expires_at":"2027-03-01T00:00:00Z"}})"});
  }

  StandInAgent agent_;
  StandInResolver dns_;
  models::Server srv_;
  uint64_t sub_ = 0, site_id_ = 0;
  Domain shop_, other_;
  std::string email_;
};

TEST_F(DomainSSLTest, EnableAsksForTheSitesNamesAndRecordsTheState) {
  cert_info("shop.example", {"shop.example", "other.example"});
  // A further name that points elsewhere is left out of the certificate.
  domain("elsewhere.example");
  dns_.addresses("elsewhere.example", {"198.51.100.9"});
  auto r = enable(other_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "SSL erfolgreich aktiviert");
  EXPECT_EQ(boost::json::serialize(o["data"]),
            R"({"id":)" + std::to_string(other_.id) + R"(,"ssl_enabled":true})");
  // Named after the site's primary domain, the requested one among the others.
  EXPECT_EQ(obtains(), std::vector<std::string>{obtain_body("shop.example", {"other.example"})});
  auto d = stored(other_.id);
  EXPECT_TRUE(d.ssl_enabled);
  ASSERT_TRUE(d.ssl_expiry);
  const auto left = std::chrono::duration_cast<std::chrono::hours>(*d.ssl_expiry - Time::now());
  // 90 days are 2160 hours. The cast drops the fraction, so a few moments after the request it
  // already reads 2159, hence the tolerance of one hour.
  EXPECT_NEAR(left.count(), 90 * 24, 1);
  // The certificate covers shop.example too, but the flag is set on the requested domain alone.
  EXPECT_FALSE(stored(shop_.id).ssl_enabled);
  EXPECT_TRUE(site_redirect());
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'shop.example' "
                   "AND server_id = $1",
                   {srv_.id}),
            1);
  // The vhost was rebuilt before the obtain and again with the redirect on.
  std::vector<std::string> order;
  for (const auto& c : calls(agent_))
    if (c.path == "/api/v1/sites/shop/reconfigure" || c.path == "/api/v1/ssl/obtain")
      order.push_back(c.method + " " + c.path);
  EXPECT_EQ(order, (std::vector<std::string>{"PUT /api/v1/sites/shop/reconfigure",
                                             "POST /api/v1/ssl/obtain",
                                             "PUT /api/v1/sites/shop/reconfigure"}));
  // Looks at the later of the two rebuilds, the one that has to carry the redirect.
  EXPECT_NE(last_reconfigure().find(R"("redirect_http_to_https":true)"), std::string::npos);

  // The same switch again within a minute: deduplicated, nothing written.
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = false, ssl_expiry = NULL WHERE id = $1",
                          {shop_.id}));
  // Asks for the other domain of the site, yet counts as the same switch: the certificate is kept
  // under the primary name shop.example, was issued a moment ago and holds this name.
  r = enable(shop_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  o = json_of(r);
  EXPECT_EQ(text(o["message"]), "SSL-Zertifikat wurde bereits kürzlich ausgestellt");
  EXPECT_EQ(o["data"].at("deduplicated"), true);
  EXPECT_EQ(obtains().size(), 1u);
  EXPECT_FALSE(stored(shop_.id).ssl_enabled);
}

TEST_F(DomainSSLTest, ARecentCertificateWithoutTheNameIsNoDuplicate) {
  // A reissue a moment ago covered the site's names of that moment.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, san_names, obtained_at, "
      "created_at, updated_at) VALUES ('shop.example', 'letsencrypt', '/c', '/k', "
      "'shop.example,other.example', now(), now(), now() - interval '1 second')"));
  // Joins the site after that certificate was issued, so the fresh row does not list it and must
  // not stop a new request.
  auto second = domain("second.example");
  dns_.addresses("second.example", {std::string(kIP)});
  // Lists all three names, so the refreshed registry row holds second.example. The repeat further
  // down is a duplicate because of that.
  cert_info("shop.example", {"shop.example", "other.example", "second.example"});
  auto r = enable(second.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "SSL erfolgreich aktiviert");
  // The primary name stays in front as the domain and the requested name is among the aliases. The
  // order of the aliases is part of the comparison.
  EXPECT_EQ(obtains(), std::vector<std::string>{
                           obtain_body("shop.example", {"second.example", "other.example"})});
  EXPECT_TRUE(stored(second.id).ssl_enabled);
  EXPECT_TRUE(stored(second.id).ssl_expiry);

  // Now the certificate holds it: a repeat within the window is one.
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = false WHERE id = $1", {second.id}));
  r = enable(second.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "SSL-Zertifikat wurde bereits kürzlich ausgestellt");
  EXPECT_EQ(json_of(r)["data"].at("deduplicated"), true);
  EXPECT_EQ(obtains().size(), 1u);
}

TEST_F(DomainSSLTest, APlaceholderJustWrittenIsNoRecentCertificate) {
  cert_info("shop.example");
  // A row for the very same name, written just now, but of type snakeoil. Its age alone must not
  // lead to the deduplicated answer.
  models::CertRegistry placeholder{.domain = "shop.example", .cert_type = "snakeoil"};
  ASSERT_TRUE(db::insert(pool(), placeholder));
  auto r = enable(shop_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "SSL erfolgreich aktiviert");
  EXPECT_EQ(obtains().size(), 1u);
  EXPECT_TRUE(stored(shop_.id).ssl_enabled);
}

TEST_F(DomainSSLTest, SecondSwitchOnOfTheSiteWhileOneIsInFlight) {
  // Holds the first obtain open for three seconds, long enough for the second request to arrive
  // while the lock is taken.
  agent_.on("POST", "/api/v1/ssl/obtain", {.delay = 3000ms});
  HttpResponse first;
  // The thread writes first by reference, so it may be read only after the join.
  std::thread t([&] { first = enable(shop_.id); });
  // Wait on the event: the first obtain has reached the agent.
  bool seen = false;
  // The obtain is not the first call, since a vhost rebuild precedes it. The loop therefore waits
  // for one more call at a time and looks again: from an empty log, n = 1 returns on the rebuild
  // and n = 2 on the obtain. It gives up after 10 seconds without a further call, or at 64 calls.
  for (size_t n = agent_.calls().size() + 1; !seen && n < 64; ++n) {
    if (!agent_.wait_calls(n, 10s)) break;
    seen = !obtains().empty();
  }
  ASSERT_TRUE(seen);
  auto second = enable(other_.id);  // same site: same primary name, same lock
  t.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(head(second),
            "409 ssl_obtain_in_progress | Ein SSL-Vorgang für diese Domain läuft bereits — bitte "
            "warten.");
  // The refused request leaves its own domain untouched, even though the first one succeeds for
  // the site.
  EXPECT_FALSE(stored(other_.id).ssl_enabled);
}

TEST_F(DomainSSLTest, FailedObtainAnswers502ThenTheBackOff) {
  agent_.on("POST", "/api/v1/ssl/obtain",
            {.status = 500, .body = R"({"error":"acme: challenge failed"})"});
  auto r = enable(shop_.id);
  EXPECT_EQ(r.status, 502) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["message"]), "Agent konnte SSL nicht aktivieren");
  // Kept for the second half, where the back-off must repeat this very text as the cause.
  const std::string err = text(o["error"]);
  EXPECT_NE(err.find("acme: challenge failed"), std::string::npos) << err;
  EXPECT_FALSE(stored(shop_.id).ssl_enabled);
  EXPECT_FALSE(site_redirect());

  // The agent would fail again, but it is not asked: the stored failure answers with 409, and the
  // number of obtains stays at one.
  r = enable(shop_.id);
  EXPECT_EQ(r.status, 409) << r.body;
  o = json_of(r);
  EXPECT_EQ(text(o["error"]), err);
  EXPECT_EQ(text(o["message"]),
            "Zertifikat konnte zuletzt nicht ausgestellt werden — nächster Versuch ist erst später "
            "möglich. Ursache: " + err);
  EXPECT_EQ(obtains().size(), 1u);
}

TEST_F(DomainSSLTest, RefusalsBeforeAnyObtain) {
  // The requested domain resolves elsewhere: 400 naming where it points.
  dns_.addresses("other.example", {"198.51.100.9"});
  auto r = enable(other_.id);
  EXPECT_EQ(r.status, 400) << r.body;
  auto o = json_of(r);
  EXPECT_EQ(text(o["error"]), "other.example: DNS zeigt nicht auf diesen Server");
  EXPECT_EQ(text(o["message"]),
            "SSL für other.example nicht möglich — die Domain zeigt nicht per A-Record auf diesen "
            "Server (203.0.113.10). Der A-Record zeigt aktuell auf 198.51.100.9 — bitte den "
            "DNS-Eintrag (oder einen Tippfehler im Domainnamen) prüfen.");
  // The primary name fails its preflight.
  dns_.addresses("shop.example", {"198.51.100.9"});
  // Here the requested domain is the primary itself, and the refusal has a more general message
  // than the one for a secondary domain. The resolver's finding goes into the error field after
  // "dns: ".
  r = enable(shop_.id);
  EXPECT_EQ(r.status, 400) << r.body;
  o = json_of(r);
  EXPECT_TRUE(text(o["error"]).starts_with("shop.example: dns: ")) << text(o["error"]);
  EXPECT_EQ(text(o["message"]),
            "DNS-Prüfung fehlgeschlagen — der A-Record der Domain zeigt nicht auf diesen Server.");
  // Both refusals come before the agent is asked for a certificate, so a wrong record does not use
  // up an attempt.
  EXPECT_TRUE(obtains().empty());

  // An alias is switched off only at its main domain.
  auto alias = domain("www.shop.example");
  ASSERT_TRUE(pool().exec("UPDATE domains SET is_alias = true WHERE id = $1", {alias.id}));
  // The first 30 characters are the status, a space, the 25 letters and underscores of the code
  // and another space, so the wording of the message is left open.
  EXPECT_EQ(head(disable(alias.id)).substr(0, 30), "400 alias_ssl_not_independent ");

  // Another customer's domain is not found through the customer route.
  Hosting h(pool());
  auto stranger = h.customer();
  auto r2 = as(bearer_of(stranger.user_id), "POST",
               "/domains/" + std::to_string(shop_.id) + "/ssl/enable");
  // The same text as for an id that does not exist, so the answer does not tell a stranger that
  // the domain is there.
  EXPECT_EQ(head(r2), "404 domain not found | Domain nicht gefunden");
  EXPECT_EQ(head(admin("POST", "/domains/x/ssl/enable")),
            "400 invalid id | ID must be a positive integer");
  EXPECT_EQ(head(enable(999999)), "404 domain not found | Domain nicht gefunden");
}

TEST_F(DomainSSLTest, WithoutAnAgentOnIsRefusedAndOffOnlyClearsTheFlag) {
  agent_.strict();
  // With its only server inactive, the site has no agent to turn to.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {srv_.id}));
  auto r = enable(shop_.id);
  EXPECT_EQ(head(r), "502 no agent | Kein Agent verfügbar");
  EXPECT_FALSE(stored(shop_.id).ssl_enabled);
  EXPECT_FALSE(stored(shop_.id).ssl_expiry);
  EXPECT_FALSE(site_redirect());

  // Puts both domains of the site on HTTPS directly in the database, because the route has just
  // refused to do so.
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = true, ssl_expiry = now() "
                          "WHERE site_id = $1",
                          {site_id_}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET redirect_http_to_https = true"));
  // Switching off the primary domain would normally clear the whole site. Without an agent it
  // clears this one row and leaves the redirect on, as the vhost cannot be changed.
  r = disable(shop_.id);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(stored(shop_.id).ssl_enabled);
  EXPECT_FALSE(stored(shop_.id).ssl_expiry);
  EXPECT_TRUE(stored(other_.id).ssl_enabled);  // no whole-site removal without an agent
  EXPECT_TRUE(site_redirect());
  EXPECT_TRUE(calls(agent_).empty());
}

TEST_F(DomainSSLTest, DisableWholeSiteOrCarveOut) {
  // A third domain of the same site, so that one secondary can be taken out while another still
  // needs the certificate.
  auto third = domain("third.example", std::nullopt, true);
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = true, ssl_expiry = now() "
                          "WHERE site_id = $1",
                          {site_id_}));
  ASSERT_TRUE(pool().exec("UPDATE sites SET redirect_http_to_https = true"));
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, created_at, "
      "updated_at) VALUES ('shop.example', 'letsencrypt', '/c', '/k', now(), now(), now())"));
  cert_info("shop.example");

  // A secondary domain while another keeps SSL: the certificate is issued
  // again without it; the redirect and the others stay.
  auto r = disable(other_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text(json_of(r)["message"]), "SSL erfolgreich deaktiviert");
  // other.example still points here but is missing from the request: the names come from the
  // domains that keep SSL.
  EXPECT_EQ(obtains(), std::vector<std::string>{obtain_body("shop.example", {"third.example"})});
  EXPECT_FALSE(stored(other_.id).ssl_enabled);
  EXPECT_TRUE(stored(shop_.id).ssl_enabled);
  EXPECT_TRUE(stored(third.id).ssl_enabled);
  EXPECT_TRUE(site_redirect());

  // A failed reissue still clears the flag.
  agent_.on("POST", "/api/v1/ssl/obtain", {.status = 500, .body = R"({"error":"nope"})"});
  // The customer's wish to switch off counts more than the reissue, so the answer is 200 although
  // the agent fails.
  EXPECT_EQ(disable(third.id).status, 200);
  EXPECT_FALSE(stored(third.id).ssl_enabled);

  // The primary domain: the whole site loses SSL and its redirect.
  ASSERT_TRUE(pool().exec("UPDATE domains SET ssl_enabled = true WHERE id = $1", {third.id}));
  // The carve-outs above already left obtain calls in the log, so the comparison needs a baseline.
  // Taking SSL off the whole site must not issue anything.
  const size_t before = obtains().size();
  r = disable(shop_.id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(obtains().size(), before);
  for (uint64_t id : {shop_.id, other_.id, third.id}) {
    EXPECT_FALSE(stored(id).ssl_enabled) << id;
    EXPECT_FALSE(stored(id).ssl_expiry) << id;
  }
  EXPECT_FALSE(site_redirect());
  // The registry row goes with the certificate; a row left behind would still count the name as
  // covered.
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'shop.example'"), 0);
  EXPECT_NE(last_reconfigure().find(R"("redirect_http_to_https":false)"), std::string::npos);
}

TEST_F(DomainSSLTest, FollowUpsRewriteRedirectVhostAndWordPressURLs) {
  // WordPress: the live installation moves to https, its staging copy not.
  auto live = pool().exec(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, "
      "admin_email, wp_path, site_url, created_at, updated_at) VALUES ($1, $2, $3, 'a', 'a@x', "
      "'/', 'http://shop.example', now(), now()) RETURNING id",
      {site_id_, sub_, customer_id_});
  ASSERT_TRUE(live && live->size() == 1);
  const uint64_t live_id = live->get<uint64_t>(0, 0);
  // The staging copy hangs on the live one through staging_of_id and shares its site, so a lookup
  // by site alone would find both.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO wordpress_installations (site_id, subscription_id, customer_id, admin_user, "
      "admin_email, wp_path, staging_of_id, staging_path, staging_domain, created_at, updated_at) "
      "VALUES ($1, $2, $3, 'a', 'a@x', '/staging', $4, '/var/www/stage', 'stage.example', now(), "
      "now())",
      {site_id_, sub_, customer_id_, live_id}));
  ASSERT_EQ(enable(shop_.id).status, 200);
  // The rewrite of the URLs runs as a background job after the answer, so the log is read once the
  // jobs have ended.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(10s));
  std::vector<std::string> rewrites;
  for (const auto& c : calls(agent_))
    if (c.path == "/api/v1/wordpress/search-replace") rewrites.push_back(c.body);
  // One rewrite for two installations on the site: the staging copy was left out.
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_NE(rewrites[0].find(R"("old_url":"http://shop.example","new_url":"https://shop.example")"),
            std::string::npos)
      << rewrites[0];
  // The stored address follows the rewrite, so later work on the installation starts from https.
  EXPECT_EQ(scalar("SELECT count(*) FROM wordpress_installations WHERE id = $1 AND "
                   "site_url = 'https://shop.example'",
                   {live_id}),
            1);

  // A redirect domain without a site: its redirect vhost follows the switch.
  auto moved = domain("moved.example", 0);
  ASSERT_TRUE(pool().exec(
      "UPDATE domains SET status = 'redirect', redirect_url = 'https://target.example', "
      "redirect_type = 301 WHERE id = $1",
      {moved.id}));
  dns_.addresses("moved.example", {std::string(kIP)});
  ASSERT_EQ(enable(moved.id).status, 200);
  ASSERT_EQ(disable(moved.id).status, 200);
  std::vector<std::string> vhosts;
  for (const auto& c : calls(agent_))
    if (c.path == "/api/v1/redirect-vhost") vhosts.push_back(c.body);
  // One call from the enable and one from the disable, in that order, which the two checks below
  // rely on.
  ASSERT_EQ(vhosts.size(), 2u);
  EXPECT_NE(vhosts[0].find(R"("ssl_enabled":true)"), std::string::npos) << vhosts[0];
  EXPECT_NE(vhosts[1].find(R"("ssl_enabled":false)"), std::string::npos) << vhosts[1];
  // Without a site the certificate is named after the domain itself, and there are no other names
  // to ask for.
  EXPECT_EQ(obtains().back(), obtain_body("moved.example", {}));
}

TEST_F(DomainSSLTest, RedirectCertificateCoversTheTwinsThatPointHere) {
  // Calls the handler directly, since the method under test is reached here without a route.
  auto h = std::make_shared<handlers::DomainHandler>(services_, nullptr);
  auto moved = domain("moved.example", 0, true);
  // Changed in memory only; the row still says active. The method goes by the object it is given,
  // so the copies below can vary one condition each.
  moved.status = "redirect";
  const auto ctx = CallContext::with_timeout(30s);
  // SSL off, or not a redirect: nothing is asked.
  auto off = moved;
  off.ssl_enabled = false;
  h->ensureRedirectCertCoversAliases(ctx, off);
  auto active = moved;
  active.status = "active";
  h->ensureRedirectCertCoversAliases(ctx, active);
  // The twin does not point here yet: left out, and with it the request.
  dns_.addresses("www.moved.example", {"198.51.100.9"});
  h->ensureRedirectCertCoversAliases(ctx, moved);
  // Checked once for the three calls above: SSL off, not a redirect, and a twin that points
  // elsewhere.
  EXPECT_TRUE(obtains().empty());

  dns_.addresses("www.moved.example", {std::string(kIP)});
  cert_info("moved.example");
  h->ensureRedirectCertCoversAliases(ctx, moved);
  // The twin is the www form of the name, and it is added as an alias of the domain's own
  // certificate.
  EXPECT_EQ(obtains(), std::vector<std::string>{obtain_body("moved.example", {"www.moved.example"})});
  // The registry row follows, without a server.
  EXPECT_EQ(scalar("SELECT count(*) FROM cert_registry WHERE domain = 'moved.example' "
                   "AND server_id IS NULL"),
            1);

  // No certificate is asked for without the customer's address.
  ASSERT_TRUE(pool().exec("UPDATE customers SET email = ''"));
  h->ensureRedirectCertCoversAliases(ctx, moved);
  EXPECT_EQ(obtains().size(), 1u);
}

TEST_F(DomainSSLTest, BulkRunSwitchesOnEveryUncoveredSiteDomain) {
  auto st = admin("GET", "/ssl/bulk-enable/status");
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(boost::json::serialize(json_of(st)["data"]),
            R"({"running":false,"total":0,"done":0,"issued":0,"skipped":0,"failed":0,"results":[]})");

  // shop.example is covered by a row of a failed attempt, still in back-off:
  // other.example of the same site meets that back-off.
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, last_error, "
      "next_allowed_at, created_at, updated_at) VALUES ('shop.example', 'letsencrypt', '', '', "
      "now() - interval '1 day', 'boom', now() + interval '1 hour', now(), now())"));
  site(sub_, srv_.id, "blog");  // blog.example, with only a placeholder certificate
  // Looked up by user name, because two sites exist now and the first row need not be the new one.
  const uint64_t blog_site = scalar("SELECT id FROM sites WHERE linux_username = 'blog'");
  domain("blog.example", blog_site);
  ASSERT_TRUE(pool().exec(
      "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, created_at, "
      "updated_at) VALUES ('blog.example', 'snakeoil', '', '', now() - interval '1 day', "
      "now() - interval '1 day', now() - interval '1 day')"));
  dns_.addresses("blog.example", {std::string(kIP)});
  // Sits on the same site as blog.example, so it must fail on its own and also stay out of that
  // site's certificate.
  domain("bad.example", blog_site);  // points elsewhere
  dns_.addresses("bad.example", {"198.51.100.9"});
  // This one and the redirect domain below are passed over by the run. With shop.example covered
  // by its row, three are left to process: bad.example, blog.example and other.example.
  domain("nosite.example", 0);
  auto redirect = domain("moved.example");
  ASSERT_TRUE(pool().exec("UPDATE domains SET status = 'redirect' WHERE id = $1", {redirect.id}));
  // Slows the single obtain of the run, so that it is still going when the second start comes in.
  agent_.on("POST", "/api/v1/ssl/obtain", {.delay = 3000ms});

  auto r = admin("POST", "/ssl/bulk-enable");
  EXPECT_EQ(head(r), "200 null | SSL-Ausstellung für 3 Domain(s) gestartet");
  EXPECT_EQ(json_of(r)["data"].at("total"), 3);
  // The run is held at the obtain: a second start is refused.
  EXPECT_EQ(head(admin("POST", "/ssl/bulk-enable")),
            "409 bulk_ssl_running | Ein Bulk-SSL-Vorgang läuft bereits.");
  // The answer to the start comes before the work is done, so the totals are read after the job
  // has ended.
  ASSERT_TRUE(services_->lifecycle->wait_jobs(60s));

  auto data = json_of(admin("GET", "/ssl/bulk-enable/status"))["data"].as_object();
  EXPECT_EQ(data["running"], false);
  EXPECT_EQ(data["total"], 3);
  // Each domain ends in exactly one outcome here: 1 issued, 1 skipped and 1 failed make the 3 that
  // are done.
  EXPECT_EQ(data["done"], 3);
  EXPECT_EQ(data["issued"], 1);
  EXPECT_EQ(data["skipped"], 1);
  EXPECT_EQ(data["failed"], 1);
  auto& results = data["results"].as_array();
  ASSERT_EQ(results.size(), 3u);
  // The results are in alphabetical order of the domain, not in the order of insertion, so the
  // indexes below are fixed.
  EXPECT_EQ(text(results[0].at("domain")), "bad.example");
  EXPECT_EQ(text(results[0].at("outcome")), "failed");
  EXPECT_EQ(text(results[1].at("domain")), "blog.example");
  EXPECT_EQ(text(results[1].at("outcome")), "issued");
  EXPECT_EQ(text(results[1].at("message")), "SSL erfolgreich aktiviert");
  EXPECT_EQ(text(results[2].at("domain")), "other.example");
  // A back-off counts as skipped and not as failed, because nothing was attempted. The cause is
  // the last_error of the primary name's row, "boom".
  EXPECT_EQ(text(results[2].at("outcome")), "skipped");
  EXPECT_TRUE(text(results[2].at("message")).ends_with("Ursache: boom"));
  // One request for the whole run: bad.example is not among its aliases, and other.example did not
  // get as far as the agent.
  EXPECT_EQ(obtains(), std::vector<std::string>{obtain_body("blog.example", {})});
}

}  // namespace
}  // namespace zorvik::testing
