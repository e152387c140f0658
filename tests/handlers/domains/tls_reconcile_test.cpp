// The certificates handed to the mail and FTP services (the reconcile and
// the per-domain mail SNI copy) and the administrators' TLS health report,
// against stand-in agents, TLS listeners, an SMTP sink and a resolver on
// loopback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "acme/dns_client.h"
#include "agent/resolver.h"
#include "db/record.h"
#include "handlers/domains/domain_handler.h"
#include "handlers/domains/tls_probe.h"
#include "models/domains.h"
#include "models/hosting.h"
#include "models/sites.h"
#include "services/tls/tls_reconciler.h"
#include "support/dns_resolver.h"
#include "support/fleet_fixture.h"
#include "support/log_capture.h"
#include "support/smtp_sink.h"
#include "support/tls_listener.h"

namespace zorvik::testing {
namespace {

using namespace std::chrono_literals;

class TLSReconcileTest : public FleetTest {
 protected:
  models::Server agent_server(const StandInAgent& a, std::string name, std::string roles) {
    return server({.name = name,
                   .hostname = name + ".example",
                   .agent_url = a.url(),
                   .agent_token = "tok",
                   .roles = std::move(roles),
                   .agent_tls_fingerprint = a.fingerprint(),
                   .active = true});
  }
  void cert(std::string domain, std::string sans, std::optional<uint64_t> server_id,
            std::string type = "letsencrypt") {
    // Both paths are derived from the domain with its case kept, so a call that carries
    // /c/A.example tells which row was chosen.
    models::CertRegistry row{.domain = domain,
                             .cert_type = std::move(type),
                             .cert_path = "/c/" + domain,
                             .key_path = "/k/" + domain,
                             .san_names = std::move(sans),
                             .server_id = server_id,
                             .obtained_at = Time::now()};
    ASSERT_TRUE(db::insert(pool(), row));
  }
  // "METHOD path body" of every call.
  static std::vector<std::string> seen(const StandInAgent& a) {
    std::vector<std::string> out;
    // A call without a body still ends in the joining blank, which is why the expected DELETE
    // lines below close with a space.
    for (const auto& c : calls(a)) out.push_back(c.method + " " + c.path + " " + c.body);
    return out;
  }
  services::TLSReconciler reconciler() {
    return services::TLSReconciler(services_->db, services_->resolver, services_->settings, "");
  }
};

TEST_F(TLSReconcileTest, ReconcileSendsTheWholeStateToMailAndWebServers) {
  StandInAgent storage, dns, web;
  const auto ms = agent_server(storage, "store", "mail_storage");
  agent_server(dns, "ns", "dns");
  const auto ws = agent_server(web, "web", "web");

  // First pass, with an empty registry. The mail server still gets a call, with an empty list,
  // because the call carries the whole state and a skipped one could not say that nothing is left.
  // The web server is given the system's self-signed pair, as it has no certificate of its own.
  reconciler().ReconcileAll(CallContext::with_timeout(20s));
  EXPECT_EQ(seen(storage),
            std::vector<std::string>{"POST /api/v1/mail/sni/reconcile {\"domains\":[]}"});
  EXPECT_EQ(seen(web), std::vector<std::string>{
                           "PUT /api/v1/ftp/tls {\"cert_path\":\"/etc/ssl/certs/ssl-cert-snakeoil.pem\","
                           "\"key_path\":\"/etc/ssl/private/ssl-cert-snakeoil.key\"}"});
  EXPECT_TRUE(seen(dns).empty());

  // Placeholders stay out; a further name repeating another row's main
  // name goes out twice, all in lower case.
  cert("snake.example", "", ws.id, "snakeoil");
  cert("A.example", "B.example, www.a.example", ws.id);
  cert("b.example", "", ms.id);
  reconciler().ReconcileAll(CallContext::with_timeout(20s));
  auto mail = seen(storage);
  ASSERT_EQ(mail.size(), 2u);
  EXPECT_EQ(mail[1],
            "POST /api/v1/mail/sni/reconcile "
            "{\"domains\":[\"a.example\",\"b.example\",\"www.a.example\",\"b.example\"]}");
  auto ftp = seen(web);
  ASSERT_EQ(ftp.size(), 2u);
  EXPECT_EQ(ftp[1], "PUT /api/v1/ftp/tls {\"cert_path\":\"/c/A.example\",\"key_path\":\"/k/A.example\"}");
  EXPECT_TRUE(seen(dns).empty());
}

TEST_F(TLSReconcileTest, MailSNIGoesToTheGatewayAndTheDomainsOwnServer) {
  StandInAgent gateway, storage, web;
  // Created first, so the gateway has the lowest id of the mail servers; the result of
  // mailAgentForDomain(none) below depends on that.
  const auto gw = agent_server(gateway, "gw", "mail_gateway");
  const auto st = agent_server(storage, "store", "mail_storage");
  const auto ws = agent_server(web, "web", "web");
  const uint64_t sub = subscription(ws.id);
  site(sub, ws.id, "shop");
  auto site_row = db::first(pool(), db::Query<models::Site>());
  ASSERT_TRUE(site_row);
  handlers::DomainHandler h(services_, nullptr);
  // Clients are compared by address, so this works only while the resolver hands out the same
  // object for the same server. The pointers do not own the clients and are compared here, not
  // dereferenced.
  auto client = [&](uint64_t id) { return services_->resolver->ForServer(id).value().get(); };
  auto ptrs = [](const std::vector<std::shared_ptr<agent::Client>>& v) {
    std::vector<const agent::Client*> out;
    for (const auto& c : v) out.push_back(c.get());
    return out;
  };

  models::Domain split{.customer_id = customer_id_, .site_id = site_row->id, .name = "shop.example",
                       .mail_server_id = st.id};
  // Its mail server is the gateway itself, which must appear once among the targets and not twice.
  models::Domain on_gateway{.name = "gw.example", .mail_server_id = gw.id};
  models::Domain none{.name = "plain.example"};
  EXPECT_EQ(ptrs(h.mailSNIAgents(split)), (std::vector<const agent::Client*>{client(gw.id), client(st.id)}));
  EXPECT_EQ(ptrs(h.mailSNIAgents(on_gateway)), std::vector<const agent::Client*>{client(gw.id)});
  EXPECT_EQ(ptrs(h.mailSNIAgents(none)), std::vector<const agent::Client*>{client(gw.id)});
  EXPECT_EQ(h.mailAgentForDomain(split).get(), client(st.id));
  EXPECT_EQ(h.mailAgentForDomain(none).get(), client(gw.id));  // lowest id with a mail role

  // The certificate comes from the site's web agent, once per target.
  web.on("GET", "/api/v1/ssl/shop.example/cert",
         {.body = R"({"data":{"cert_pem":"CERT","key_pem":"KEY"}})"});
  h.pushMailSNI(CallContext::background(), split);
  const std::string push =
      R"(POST /api/v1/mail/sni {"domain":"shop.example","cert_pem":"CERT","key_pem":"KEY"})";
  EXPECT_EQ(seen(gateway), std::vector<std::string>{push});
  EXPECT_EQ(seen(storage), std::vector<std::string>{push});
  h.removeMailSNI(CallContext::background(), split);
  EXPECT_EQ(seen(gateway).back(), "DELETE /api/v1/mail/sni/shop.example ");
  EXPECT_EQ(seen(storage).back(), "DELETE /api/v1/mail/sni/shop.example ");

  // Without a gateway a domain's own mail server is the only target.
  ASSERT_TRUE(pool().exec("UPDATE servers SET active = false WHERE id = $1", {gw.id}));
  EXPECT_EQ(ptrs(h.mailSNIAgents(split)), std::vector<const agent::Client*>{client(st.id)});

  // An empty certificate is not pushed; the warning carries an empty error.
  web.on("GET", "/api/v1/ssl/shop.example/cert", {.body = R"({"data":{"cert_pem":"","key_pem":""}})"});
  const size_t before = storage.calls().size();
  storage.strict();
  LogCapture logs;
  h.pushMailSNI(CallContext::background(), split);
  EXPECT_EQ(storage.calls().size(), before);
  storage.strict(false);
  auto warned = logs.with_msg("mail SNI: could not read cert from web agent");
  ASSERT_EQ(warned.size(), 1u);
  // The agent answered properly, so there is no error to quote; just the content was empty.
  EXPECT_EQ(warned[0].at("error"), "");
  EXPECT_EQ(warned[0].at("domain"), "shop.example");
}

// The health report: every probe kind against stand-ins on loopback.
class TLSHealthTest : public TLSReconcileTest {
 protected:
  void SetUp() override {
    TLSReconcileTest::SetUp();
    // Both ways out are bent to loopback: name lookups go to resolver_ and probe connections to
    // what routes_ holds, or else to a refusing port. The dialer reads routes_ at call time, so
    // tests may add routes after SetUp, but it must not be called once the fixture is gone.
    services_->outbound->set_public_resolvers({{resolver_.address(), resolver_.port()}});
    services_->outbound->set_probe_dialer([this](std::string_view host, std::string_view port) {
      auto it = routes_.find(std::string(host) + ":" + std::string(port));
      return std::pair<std::string, std::string>{
          "127.0.0.1", it != routes_.end() ? it->second : std::to_string(refusing_.port())};
    });
  }
  void TearDown() override {
    TLSReconcileTest::TearDown();
  }
  void route(std::string host_port, uint16_t port) { routes_[host_port] = std::to_string(port); }
  struct Shop {
    models::Server server;
    uint64_t subscription_id = 0;
    models::Site site;
    models::Domain domain;
  };
  // A server at 203.0.113.10 with the site shop.example, its domain row
  // and the alias www.shop.example.
  Shop shop_site(models::Server s) {
    Shop out{.server = server(std::move(s))};
    EXPECT_TRUE(pool().exec(
        "INSERT INTO ip_addresses (server_id, address, type, active, created_at, updated_at) "
        "VALUES ($1, '203.0.113.10', 'shared', true, now(), now())",
        {out.server.id}));
    out.subscription_id = subscription(out.server.id);
    site(out.subscription_id, out.server.id, "shop");  // its domain: shop.example
    out.site = db::first(pool(), db::Query<models::Site>()).value_or(models::Site{});
    out.domain = {.subscription_id = out.subscription_id, .customer_id = customer_id_,
                  .site_id = out.site.id, .name = "shop.example", .status = "active"};
    EXPECT_TRUE(db::insert(pool(), out.domain));
    models::DomainAlias alias{.domain_id = out.domain.id, .subscription_id = out.subscription_id,
                              .customer_id = customer_id_, .name = "www.shop.example"};
    EXPECT_TRUE(db::insert(pool(), alias));
    return out;
  }
  // Takes the expiry as the fixed point and dates the issue 90 days before it, so an entry that
  // expired 2 days ago was obtained 92 days ago. Without an expiry the issue is now.
  void row(models::CertRegistry r) {
    r.cert_type = r.cert_type.empty() ? "letsencrypt" : r.cert_type;
    // The table wants the expiry after the issue.
    r.obtained_at = r.expires_at ? *r.expires_at + Time::Micros(-int64_t(90 * 86400e6)) : Time::now();
    auto st = db::insert(pool(), r);
    ASSERT_TRUE(st) << st.error().message();
  }
  boost::json::object health() {
    auto r = admin("GET", "/tls/health");
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = json_of(r);
    EXPECT_EQ(o["message"], "OK");
    return o["data"].is_object() ? o["data"].as_object() : boost::json::object{};
  }
  StandInResolver resolver_;
  RefusingPort refusing_;
  std::map<std::string, std::string> routes_;
};

TEST_F(TLSHealthTest, EmptyRegistry) {
  auto data = health();
  EXPECT_EQ(boost::json::serialize(data["entries"]), "[]");
  EXPECT_EQ(boost::json::serialize(data["summary"]),
            R"({"total":0,"healthy":0,"expiring_30d":0,"expiring_7d":0,"expired":0,)"
            R"("in_backoff":0,"probe_failed":0,"recent_errors":0,"san_drift":0,"pending_dns":0})");
}

TEST_F(TLSHealthTest, ReportClassifiesProbesAndDrift) {
  // The blanks and capitals in the mail host name must not matter: the registry's "localhost" row
  // still has to be recognised as the mail host and probed on 587.
  const Shop sh = shop_site({.name = "host", .hostname = "host.example", .mail_hostname = " LocalHost ",
                        .roles = "standalone", .active = true});
  const auto& srv = sh.server;
  const auto& site_row = sh.site;
  // The URL names no port, so the http scheme stands for 80, and the panel.example row is probed
  // there rather than as an ordinary https name on 443.
  set_setting("panel_url", "http://panel.example");  // TLS on port 80
  for (auto [name, active] : {std::pair{"blog", true}, std::pair{"gone", false}}) {
    models::Subdomain sd{.domain_id = sh.domain.id, .site_id = site_row.id,
                         .subscription_id = sh.subscription_id,
                         .customer_id = customer_id_, .name = name,
                         .full_name = std::string(name) + ".shop.example", .active = active};
    // as_given has active stored as written, so that "gone" really is inactive; it then has to
    // stay out of the missing names.
    ASSERT_TRUE(db::insert(pool(), sd, {.as_given = {&models::Subdomain::active}}));
  }
  // blog points at the server already, www not yet.
  resolver_.addresses("blog.shop.example", {"203.0.113.10"});
  resolver_.addresses("www.shop.example", {"198.51.100.1"});

  TLSListener shop("shop.example"), panel("panel.example"), retry("", "DNS:retry.example");
  SmtpSink smtp({.starttls = true});
  route("shop.example:443", shop.port());
  route("panel.example:80", panel.port());
  route("retry.example:443", retry.port());
  route("localhost:587", smtp.port());

  const Time now = Time::now();
  // days_left is cut to whole days, and a little time passes before the report runs. 30.1
  // therefore reads 30 and 7.9 reads 7, while -2, by then slightly lower, still reads -2 and not
  // -3.
  auto days = [&](double n) { return now + Time::Micros(int64_t(n * 86400e6)); };
  row({.domain = "shop.example", .san_names = "old.shop.example", .server_id = srv.id,
       .expires_at = days(60)});
  row({.domain = "expired.example", .expires_at = days(-2)});
  row({.domain = "backoff.example", .expires_at = days(5), .next_allowed_at = days(0.05)});
  row({.domain = "localhost", .expires_at = days(30.1)});
  row({.domain = "panel.example", .expires_at = days(7.9)});
  // Failed 0.1 days, or 144 minutes, ago, which counts as a recent error; the 2 days of the next
  // row do not, so recent_errors is 1.
  row({.domain = "down.example", .expires_at = days(31.1), .last_error = "boom",
       .last_attempt_at = days(-0.1), .attempt_count_24h = 2});
  row({.domain = "retry.example", .last_error = "old failure", .last_attempt_at = days(-2),
       .next_allowed_at = days(-1)});

  auto data = health();
  auto& entries = data["entries"].as_array();
  std::map<std::string, boost::json::object> by;
  std::vector<std::string> order;
  for (auto& e : entries) {
    order.emplace_back(e.at("domain").as_string());
    by[order.back()] = e.as_object();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"backoff.example", "down.example", "expired.example",
                                             "localhost", "panel.example", "retry.example",
                                             "shop.example"}));
  auto status = [&](const std::string& n) { return text(by[n]["probe_status"]); };
  // "-" stands for an absent key and so for an entry that was not probed. The contains check comes
  // first because operator[] would insert the key.
  auto proto = [&](const std::string& n) {
    return by[n].contains("probe_protocol") ? text(by[n]["probe_protocol"]) : "-";
  };

  EXPECT_EQ(status("expired.example"), "expired");
  EXPECT_EQ(proto("expired.example"), "-");
  EXPECT_EQ(by["expired.example"]["days_left"], -2);
  EXPECT_EQ(status("backoff.example"), "in_backoff");
  EXPECT_EQ(by["backoff.example"]["in_backoff"], true);
  EXPECT_EQ(proto("backoff.example"), "-");
  EXPECT_EQ(status("localhost"), "ok");
  EXPECT_EQ(proto("localhost"), "smtps");
  EXPECT_EQ(by["localhost"]["days_left"], 30);
  EXPECT_EQ(status("panel.example"), "ok");
  EXPECT_EQ(proto("panel.example"), "panel");
  EXPECT_EQ(by["panel.example"]["days_left"], 7);
  EXPECT_EQ(status("down.example"), "unreachable");
  EXPECT_EQ(proto("down.example"), "https");
  EXPECT_TRUE(by["down.example"].contains("probe_error"));
  EXPECT_EQ(by["down.example"]["attempt_count_24h"], 2);
  // Only attempts failed, the back-off is over: probed, no expiry.
  EXPECT_EQ(status("retry.example"), "ok");
  // 0 here means that no expiry is known, not that the certificate runs out today; the absent
  // expires_at tells the two apart.
  EXPECT_EQ(by["retry.example"]["days_left"], 0);
  EXPECT_FALSE(by["retry.example"].contains("probe_cn"));  // no common name
  EXPECT_FALSE(by["retry.example"].contains("expires_at"));

  auto& shop_e = by["shop.example"];
  EXPECT_EQ(status("shop.example"), "ok");
  EXPECT_EQ(text(shop_e["probe_cn"]), "shop.example");
  EXPECT_EQ(shop_e["site_id"], site_row.id);
  // Wanted are www from the alias and blog from the active subdomain, while the certificate's
  // further names hold just old. So old is an orphan, blog, which already points at the server, is
  // missing, and www waits for its DNS.
  EXPECT_EQ(boost::json::serialize(shop_e["current_sans"]), R"(["old.shop.example"])");
  EXPECT_EQ(boost::json::serialize(shop_e["orphan_sans"]), R"(["old.shop.example"])");
  EXPECT_EQ(boost::json::serialize(shop_e["missing_sans"]), R"(["blog.shop.example"])");
  EXPECT_EQ(boost::json::serialize(shop_e["pending_dns_sans"]), R"(["www.shop.example"])");
  EXPECT_EQ(shop_e["has_san_drift"], true);
  EXPECT_FALSE(by["down.example"].contains("site_id"));
  EXPECT_EQ(by["down.example"]["has_san_drift"], false);

  // The fields from healthy to probe_failed add up to the total, 2+1+1+1+1+1 = 7. The last three
  // are counted on top: down.example is a failed probe and a recent error alike.
  EXPECT_EQ(boost::json::serialize(data["summary"]),
            R"({"total":7,"healthy":2,"expiring_30d":1,"expiring_7d":1,"expired":1,)"
            R"("in_backoff":1,"probe_failed":1,"recent_errors":1,"san_drift":1,"pending_dns":1})");
}

TEST_F(TLSHealthTest, PendingDNSAloneIsNoDrift) {
  const auto srv = shop_site({.name = "host", .hostname = "host.example", .roles = "web", .active = true})
                       .server;
  // A name that does not resolve at all is treated like one that points elsewhere.
  resolver_.nxdomain("www.shop.example");
  TLSListener shop("shop.example");
  route("shop.example:443", shop.port());
  row({.domain = "shop.example", .server_id = srv.id,
       .expires_at = Time::now() + Time::Micros(int64_t(90 * 86400e6))});
  auto data = health();
  auto e = data["entries"].as_array().at(0).as_object();
  EXPECT_EQ(boost::json::serialize(e["pending_dns_sans"]), R"(["www.shop.example"])");
  EXPECT_FALSE(e.contains("missing_sans"));
  EXPECT_EQ(e["has_san_drift"], false);
  EXPECT_EQ(data["summary"].at("pending_dns"), 1);
  EXPECT_EQ(data["summary"].at("san_drift"), 0);
  // Waiting for DNS does not take the entry out of the healthy count.
  EXPECT_EQ(data["summary"].at("healthy"), 1);
}

}  // namespace
}  // namespace zorvik::testing
