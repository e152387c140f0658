// The general settings and the panel host certificate through the assembled
// routes, with the stand-in agent as the panel host's agent.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "handlers/common/panel_host.h"
#include "handlers/settings/server_settings_handler.h"
#include "handlers/settings/settings_fixture.h"
#include "services/settings/credentials.h"

namespace zorvik::testing {
namespace {

// Follows the general settings from the request to the stored rows and on to what a save sets off.
// Only allow-listed keys are written, credentials among them are sealed, and reads show
// credentials as the mask below. A new panel_url rebuilds the allowed origins within the request
// and starts a detached run that writes the vhost, obtains the certificate and refreshes
// cert_registry; wait_jobs() has to come before any check on that run. The status route then joins
// the run's outcome with the registry row. Some tests call the handler functions directly, to
// reach their results without a route.
constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Must be derived from the same secret as in the API under test, or the tests could not open what
// it sealed.
crypto::Key key() { return crypto::DeriveKey(kTestJwtSecret); }

// Parsed, so that the order of fields in an agent call does not matter when it is compared.
boost::json::value body_json(const AgentCall& c) { return boost::json::parse(c.body); }

class PanelSettingsTest : public SettingsApiTest {
 protected:
  boost::json::object get_panel() {
    auto r = admin("GET", "/api/v1/admin/settings/panel");
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r);
    EXPECT_EQ(v.at("message"), "");
    return v.at("data").as_object();
  }
  // Takes an object, so the body is always valid JSON. Tests that need broken text call admin()
  // themselves.
  HttpResponse put_panel(const boost::json::object& body) {
    return admin("PUT", "/api/v1/admin/settings/panel", boost::json::serialize(body));
  }
  boost::json::object ssl_status() {
    auto r = admin("GET", "/api/v1/admin/settings/panel/ssl-status");
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r).at("data").as_object();
  }
  // Uses a route that needs no login and compares the echoed header with the whole origin, so a
  // "*" would not count as allowed.
  bool origin_allowed(std::string_view origin) {
    auto r = call("GET", "/api/v1/auth/default-locale", "", {{"Origin", std::string(origin)}});
    return r.header("Access-Control-Allow-Origin") == origin;
  }
};

TEST_F(PanelSettingsTest, ReadShowsStoredRowsWithCredentialsMasked) {
  EXPECT_EQ(get_panel(), boost::json::object{});  // no defaults are added
  set_setting("admin_email", "ops@example.test");
  set_setting("hetzner_dns_token", "clear-token");
  set_setting("cloudflare_api_token", "");
  set_setting("smtp_password", "smtp-secret");
  // smtp_password and backup_ftp_password are masked on this page although they belong to other
  // settings, because the read shows every stored row. Keys that are no credentials, known or not,
  // are shown as stored.
  set_setting("backup_ftp_password", "sealed-elsewhere");
  set_setting("some_other_key", "kept");
  const boost::json::object shown = get_panel();
  EXPECT_EQ(shown, (boost::json::object{{"admin_email", "ops@example.test"},
                                        {"hetzner_dns_token", kMask},
                                        {"cloudflare_api_token", ""},
                                        {"smtp_password", kMask},
                                        {"backup_ftp_password", kMask},
                                        {"some_other_key", "kept"}}));

  // The read answer sent back changes no credential.
  auto r = put_panel(shown);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(setting("hetzner_dns_token"), "clear-token");
  EXPECT_EQ(setting("smtp_password"), "smtp-secret");
  EXPECT_EQ(setting("backup_ftp_password"), "sealed-elsewhere");
  EXPECT_EQ(setting("admin_email"), "ops@example.test");
}

TEST_F(PanelSettingsTest, WriteStoresAllowListedKeysAsSent) {
  struct Case {
    const char* key;
    bool stored;
  };
  // The numbered name server keys are matched as a whole: one or more digits, lower case, nothing
  // before or after. So 3 and 12 pass, while "x", a missing number, capitals, a suffix and a
  // prefix do not. The last four are real-looking keys that are simply not writable through this
  // route.
  const Case cases[] = {
      {"panel_name", true},          {"session_timeout", true},      {"force_2fa", true},
      {"dns_ns_3_hostname", true},   {"dns_ns_12_hostname", true},   {"dns_ns_x_hostname", false},
      {"DNS_NS_3_HOSTNAME", false},  {"dns_ns_3_hostname_x", false}, {"dns_ns__hostname", false},
      {"xdns_ns_3_hostname", false}, {"smtp_password", false},       {"maintenance_mode", false},
      {"login_max_attempts", false}, {"dns_auto_create_zones", false},
  };
  boost::json::object body;
  // The leading blanks show that values are stored untrimmed. Keys that are not allowed are
  // dropped without a word, and the answer is still 200.
  for (const auto& cs : cases) body[cs.key] = std::string("  value of ") + cs.key;
  auto r = put_panel(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"error":null,"message":"Panel-Einstellungen aktualisiert"})");
  for (const auto& cs : cases)
    EXPECT_EQ(setting(cs.key), cs.stored ? std::string("  value of ") + cs.key : "<missing>")
        << cs.key;
}

TEST_F(PanelSettingsTest, WriteRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: the decoder's own text, not checked
  };
  // 7 + 100 + 9 = 116 characters. The key fits the name server pattern, so it passes the
  // allow-list and fails only when it is stored.
  const std::string long_key = "dns_ns_" + std::string(100, '7') + "_hostname";
  // The first two bodies also hold a good panel_name, which must not be stored when another value
  // in the same body is refused.
  const Case cases[] = {
      {"number value", R"({"panel_name":"x","dns_default_ttl":300})", 400, ""},
      {"nested object", R"({"panel_name":"x","admin_email":{"a":"b"}})", 400, ""},
      {"no JSON", "panel_name=x", 400, ""},
      {"key over 100 characters", R"({")" + long_key + R"(":"ns.example.com"})", 500,
       "Einstellung konnte nicht gespeichert werden"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = admin("PUT", "/api/v1/admin/settings/panel", cs.body);
    EXPECT_EQ(r.status, cs.status) << r.body;
    auto v = parse(r);
    EXPECT_EQ(v.at("data"), nullptr);
    EXPECT_EQ(v.at("message"), "");
    if (!cs.error.empty()) {
      EXPECT_EQ(v.at("error"), cs.error.c_str());
    }
    EXPECT_FALSE(v.at("error").as_string().empty());
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings"), 0);
  // Only the overlong key got as far as the database; the other cases were refused while decoding
  // and log no failed write.
  EXPECT_EQ(logs_.with_msg("failed to upsert panel setting").size(), 1u);
  // Nothing allow-listed, or nothing at all: 200 and no row.
  EXPECT_EQ(put_panel({{"unknown", "x"}}).status, 200);
  EXPECT_EQ(put_panel({}).status, 200);
  EXPECT_EQ(scalar("SELECT count(*) FROM panel_settings"), 0);
}

// Four of the keys are credentials and must be sealed; the server and key names stay readable. The
// second half checks that the certificate request gets them back in clear.
TEST_F(PanelSettingsTest, CredentialsAreSealedAndTheCertificateRequestReadsThemClear) {
  auto r = put_panel({{"panel_ssl_validation", "dns-hetzner"},
                      {"hetzner_dns_token", " tok-1 "},
                      {"cloudflare_api_token", "cf-2"},
                      {"rfc2136_secret", "tsig-3"},
                      {"acme_pdns_api_key", "pdns-4"},
                      {"rfc2136_server", "ns1.example.com"},
                      {"rfc2136_name", "panel-key"}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (auto [k, clear] : {std::pair{"hetzner_dns_token", " tok-1 "}, {"cloudflare_api_token", "cf-2"},
                          {"rfc2136_secret", "tsig-3"}, {"acme_pdns_api_key", "pdns-4"}}) {
    const std::string stored = setting(k);
    EXPECT_NE(stored, clear) << k;
    auto opened = crypto::Decrypt(key(), stored);
    ASSERT_TRUE(opened) << k;
    EXPECT_EQ(*opened, clear) << k;
    // loadPanelCredential returns the value with its blanks, as entered. The trimming seen further
    // down happens when the certificate request is built.
    EXPECT_EQ(services::loadPanelCredential(*services_->settings, key(), k), clear) << k;
  }
  EXPECT_EQ(setting("rfc2136_server"), "ns1.example.com");  // not a credential

  struct Case {
    const char* validation;
    const char* clear_token;  // stored unsealed, as rows written before sealing are
    const char* method;
    std::map<std::string, std::string> credentials;
    const char* cloudflare_token;
  };
  // " tok-1 " arrives as "tok-1", and so does an unsealed token without its blanks. The Cloudflare
  // token is filled in twice, in the credentials and in its own field. For RFC 2136, port and
  // algorithm are passed on empty when not set. The method name is case-sensitive: "DNS-Hetzner"
  // is treated like "http-01", with no method and no credentials.
  const Case cases[] = {
      {"dns-hetzner", nullptr, "dns-hetzner", {{"api_token", "tok-1"}}, ""},
      {"dns-hetzner", "  plain-5 ", "dns-hetzner", {{"api_token", "plain-5"}}, ""},
      {"dns-cloudflare", nullptr, "dns-cloudflare", {{"api_token", "cf-2"}}, "cf-2"},
      {"dns-rfc2136", nullptr, "dns-rfc2136",
       {{"server", "ns1.example.com"}, {"name", "panel-key"}, {"secret", "tsig-3"}, {"port", ""},
        {"algorithm", ""}},
       ""},
      {"DNS-Hetzner", nullptr, "", {}, ""},
      {"http-01", nullptr, "", {}, ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.validation) + (cs.clear_token ? " clear" : ""));
    set_setting("panel_ssl_validation", cs.validation);
    // A token set here stays for the cases after it, so a case that expects the sealed Hetzner
    // token has to stand before this one.
    if (cs.clear_token) set_setting("hetzner_dns_token", cs.clear_token);
    auto req = handlers::panelSSLObtainRequest(*services_->settings, key(), "panel.example.com",
                                               "le@example.com");
    EXPECT_EQ(req.domain, "panel.example.com");
    EXPECT_EQ(req.email, "le@example.com");
    EXPECT_EQ(req.validation_method, cs.method);
    EXPECT_EQ(req.dns_credentials, cs.credentials);
    EXPECT_EQ(req.dns_cloudflare_token, cs.cloudflare_token);
    EXPECT_TRUE(req.aliases.empty());
  }
  // Incomplete DNS settings fall back to HTTP-01 with a warning.
  set_setting("panel_ssl_validation", "dns-rfc2136");
  // Server and name are still stored, so the empty secret alone makes the settings incomplete. The
  // complete dns-rfc2136 case above must not have logged the warning, or the count would be two.
  set_setting("rfc2136_secret", "");
  auto req = handlers::panelSSLObtainRequest(*services_->settings, key(), "panel.example.com", "e");
  EXPECT_EQ(req.validation_method, "");
  EXPECT_TRUE(req.dns_credentials.empty());
  EXPECT_EQ(logs_.with_msg("panel_ssl_validation=dns-rfc2136 but server/name/secret incomplete — "
                           "falling back to HTTP-01")
                .size(),
            1u);
}

TEST_F(PanelSettingsTest, PanelURLRebuildsCORSAndDrivesThePanelHost) {
  StandInAgent agent;
  // The agent answers with a different domain name on purpose: the registry row must carry the
  // name that was asked for, as checked further down.
  agent.on("GET", "/api/v1/ssl/panel.example.com/info",
           {.body = R"({"data":{"domain":"other.name","cert_type":"letsencrypt",)"
                    R"("cert_path":"/etc/letsencrypt/live/panel.example.com/fullchain.pem",)"
                    R"("key_path":"/k","san_names":["panel.example.com"],)"
                    R"("obtained_at":"2026-12-01T00:00:00Z","expires_at":"2099-03-01T00:00:00Z"}})"});
  add_agent_server(agent);
  EXPECT_FALSE(origin_allowed("https://panel.example.com"));

  auto r = put_panel({{"panel_url", "https://panel.example.com/"},
                      {"ssl_default_email", "le@example.com"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked before wait_jobs(): the origins are rebuilt within the request, not by the run. The
  // trailing slash of the URL is not part of the origin, and the comparison is case-sensitive.
  EXPECT_TRUE(origin_allowed("https://panel.example.com"));
  EXPECT_FALSE(origin_allowed("https://PANEL.example.com"));
  wait_jobs();

  // The order is part of the check: the vhost is written before the certificate is requested,
  // written again after it, and only then is the certificate read for the registry.
  EXPECT_EQ(calls_of(agent),
            (std::vector<std::string>{"POST /api/v1/system/panel-nginx", "POST /api/v1/ssl/obtain",
                                      "POST /api/v1/system/panel-nginx",
                                      "GET /api/v1/ssl/panel.example.com/info"}));
  const auto sent = calls(agent);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(body_json(sent[0]), (boost::json::object{{"hostname", "panel.example.com"}}));
  // Compared as a whole object, so empty aliases, method and credentials must be left out of the
  // call rather than sent empty.
  EXPECT_EQ(body_json(sent[1]),
            (boost::json::object{{"domain", "panel.example.com"}, {"email", "le@example.com"}}));

  auto s = ssl_status();
  EXPECT_EQ(s.at("hostname"), "panel.example.com");
  EXPECT_EQ(s.at("is_domain"), true);
  EXPECT_EQ(s.at("cert_type"), "letsencrypt");
  EXPECT_EQ(s.at("secured"), true);
  EXPECT_EQ(s.at("expires_at"), "2099-03-01T00:00:00Z");
  // 20000 days are nearly 55 years, so with an expiry in 2099 this holds until about 2044 and does
  // not depend on the day of the test run.
  EXPECT_GT(s.at("days_left").as_int64(), 20000);
  EXPECT_EQ(s.at("issue_status"), "success");
  EXPECT_EQ(s.at("issue_error"), "");
  const std::string checked(s.at("checked_at").as_string());
  EXPECT_EQ(checked.size(), 20u) << checked;  // whole seconds, "Z"
  EXPECT_TRUE(Time::parse_rfc3339(checked)) << checked;

  // The row is stored under the asked name, without a server.
  auto row = pool().exec("SELECT domain, server_id IS NULL, san_names FROM cert_registry");
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(row->text(0, 0), "panel.example.com");
  EXPECT_TRUE(row->get<bool>(0, 1));
  EXPECT_EQ(row->text(0, 2), "panel.example.com");

  // A cleared panel_url neither rebuilds the origins nor starts a run; the
  // same URL again starts a second one.
  ASSERT_EQ(put_panel({{"panel_url", ""}}).status, 200);
  wait_jobs();
  // Still the four calls of the first run, so clearing the URL contacted nobody. The next save
  // adds another four, making eight.
  EXPECT_EQ(calls(agent).size(), 4u);
  EXPECT_TRUE(origin_allowed("https://panel.example.com"));
  ASSERT_EQ(put_panel({{"panel_url", "https://panel.example.com/"}}).status, 200);
  wait_jobs();
  EXPECT_EQ(calls(agent).size(), 8u);
}

TEST_F(PanelSettingsTest, MailHostnameGoesLoweredToTheLocalServersAndTheAgent) {
  StandInAgent agent;
  add_agent_server(agent);
  // This server's agent address is not that of the panel host, so it must keep its own
  // mail_hostname when the setting changes.
  ASSERT_TRUE(pool().exec("INSERT INTO servers (name, hostname, agent_url, agent_token, "
                          "created_at, updated_at) VALUES ('remote', 'r', "
                          "'https://198.51.100.2:8443', 't', now(), now())"));
  // Keeps a missing row or failed query apart from an empty value, which is what the remote server
  // is expected to have.
  auto mail_of = [&](std::string_view name) {
    auto r = pool().exec("SELECT mail_hostname FROM servers WHERE name = $1", {name});
    return r && !r->empty() ? std::string(r->text(0, 0)) : "<missing>";
  };
  ASSERT_EQ(put_panel({{"mail_hostname", "  Mail.Example.COM "}}).status, 200);
  // The setting keeps what was typed; only the copies for the servers row and the agent are
  // trimmed and lowered.
  EXPECT_EQ(setting("mail_hostname"), "  Mail.Example.COM ");
  EXPECT_EQ(mail_of("panel"), "mail.example.com");
  EXPECT_EQ(mail_of("remote"), "");
  // Read without wait_jobs(): unlike the certificate run, this call has to be finished when the
  // answer arrives.
  ASSERT_EQ(calls_of(agent), std::vector<std::string>{"POST /api/v1/system/mail-hostname"});
  EXPECT_EQ(body_json(calls(agent)[0]), (boost::json::object{{"hostname", "mail.example.com"}}));

  // Blanks only: stored, nothing else.
  ASSERT_EQ(put_panel({{"mail_hostname", "   "}}).status, 200);
  EXPECT_EQ(setting("mail_hostname"), "   ");
  EXPECT_EQ(mail_of("panel"), "mail.example.com");
  EXPECT_EQ(calls(agent).size(), 1u);

  // A failing agent is logged and leaves the answer alone.
  agent.on("POST", "/api/v1/system/mail-hostname", {.status = 500, .body = "down"});
  EXPECT_EQ(put_panel({{"mail_hostname", "mx.example.com"}}).status, 200);
  EXPECT_EQ(logs_.with_msg("mail hostname reconfigure failed").size(), 1u);
}

// The detached run itself, called directly, once per case.
TEST_F(PanelSettingsTest, PanelHostRunOutcomes) {
  // Designated initializers must follow the order of these fields. A case that names no replies
  // uses the default AgentReply, and one without calls expects that the agent was not contacted.
  struct Case {
    const char* name;
    const char* url;
    bool server = true;
    std::vector<std::pair<const char*, const char*>> settings;
    AgentReply vhost = {};
    AgentReply obtain = {};
    std::string status;
    std::string error;  // a prefix of the stored sentence
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all = {"POST /api/v1/system/panel-nginx", "POST /api/v1/ssl/obtain",
                                        "POST /api/v1/system/panel-nginx",
                                        "GET /api/v1/ssl/panel.example.com/info"};
  // Each case stops the run one step later than those before it: bad host, no server, failed
  // vhost, no e-mail address, refused certificate. The rate limit case also shows that a URL
  // without a scheme works, and the last one that port and path are cut off and that
  // ssl_default_email wins over admin_email.
  const Case cases[] = {
      {.name = "localhost", .url = "http://localhost:3000", .status = "failed",
       .error = "Panel-URL ist keine gültige Domain"},
      {.name = "blank in host", .url = "https://pa nel.example.com", .status = "failed",
       .error = "Panel-URL ist keine gültige Domain"},
      {.name = "no server", .url = "https://panel.example.com", .server = false,
       .status = "failed", .error = "Kein Agent erreichbar"},
      {.name = "vhost fails", .url = "https://panel.example.com",
       .settings = {{"admin_email", "a@example.com"}}, .vhost = {.status = 500, .body = "boom"},
       .status = "failed",
       .error = "nginx-Vhost konnte nicht geschrieben werden: agent: request POST "
                "/api/v1/system/panel-nginx returned HTTP 500",
       .calls = {"POST /api/v1/system/panel-nginx"}},
      {.name = "no contact address", .url = "https://panel.example.com", .status = "failed",
       .error = "Keine SSL-E-Mail hinterlegt — bitte unter Einstellungen setzen",
       .calls = {"POST /api/v1/system/panel-nginx"}},
      {.name = "rate limit", .url = "panel.example.com",
       .settings = {{"admin_email", "a@example.com"}},
       .obtain = {.status = 429, .body = "too many certificates already issued"},
       .status = "failed", .error = "Let's-Encrypt-Rate-Limit erreicht — später erneut versuchen",
       .calls = {"POST /api/v1/system/panel-nginx", "POST /api/v1/ssl/obtain"}},
      {.name = "success, registry refresh fails", .url = "https://panel.example.com:8443/x",
       .settings = {{"ssl_default_email", "le@example.com"}, {"admin_email", "a@example.com"}},
       .status = "success", .error = "", .calls = all},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // All cases share one database, so status, contact address and server of the previous case
    // have to go first.
    ASSERT_TRUE(pool().exec("TRUNCATE servers, panel_settings, cert_registry CASCADE"));
    StandInAgent agent;
    agent.on("POST", "/api/v1/system/panel-nginx", cs.vhost);
    agent.on("POST", "/api/v1/ssl/obtain", cs.obtain);
    // The certificate can never be read back here. That must not turn an issued certificate into a
    // failure, which is why the last case still ends in "success".
    agent.on("GET", "/api/v1/ssl/panel.example.com/info", {.status = 404, .body = "no cert"});
    if (cs.server) add_agent_server(agent);
    for (auto [k, v] : cs.settings) set_setting(k, v);
    auto h = std::make_shared<handlers::ServerSettingsHandler>(*services_, key(), nullptr);
    // Called on the test's own thread, so the outcome can be read right after it returns.
    h->reconfigurePanelNginx(CallContext::background(), cs.url, "");
    EXPECT_EQ(setting("panel_ssl_status"), cs.status);
    EXPECT_TRUE(setting("panel_ssl_error").starts_with(cs.error)) << setting("panel_ssl_error");
    // Every string starts with an empty prefix, so the check above proves nothing for a successful
    // run and the exact value is needed.
    if (cs.error.empty()) {
      EXPECT_EQ(setting("panel_ssl_error"), "");
    }
    EXPECT_EQ(calls_of(agent), cs.calls);
    if (cs.calls.size() >= 2) {
      // The contact address: ssl_default_email, else admin_email.
      const auto obtain = body_json(calls(agent)[1]).as_object();
      // The address expected to win must be the first entry in the settings of a case that gets as
      // far as the certificate.
      EXPECT_EQ(obtain.at("email"), cs.settings.front().second);
    }
  }
  // Counted over all cases: only the successful run gets as far as the registry.
  EXPECT_EQ(logs_.with_msg("panel cert registry refresh failed").size(), 1u);
}

TEST(PanelHost, HumanizedCertificateErrors) {
  const std::string dns = "DNS zeigt (noch) nicht auf diesen Server — A/AAAA-Record prüfen, dann erneut ausstellen";
  const std::string port = "Port 80 von außen nicht erreichbar (Let's Encrypt HTTP-01) — Firewall/Portfreigabe prüfen";
  const std::string rate = "Let's-Encrypt-Rate-Limit erreicht — später erneut versuchen";
  // The texts are tested in the order DNS, port, rate limit, and capitals do not matter, as
  // "Timeout" and "Rate limit" show. What matches none of them is trimmed and put behind a general
  // sentence, so the agent's reason is not lost.
  const std::pair<const char*, std::string> cases[] = {
      {"NXDOMAIN looking up A for panel", dns},
      {"lookup panel: no such host", dns},
      {"Rate limit reached; DNS problem", dns},  // DNS is tested first
      {"dial tcp 1.2.3.4:80: connection refused", port},
      {"Timeout during connect", port},
      {"network unreachable", port},
      {"too many failed authorizations", rate},
      {"rate limit reached", rate},
      {"  Order failed: unauthorized \n", "SSL-Ausstellung fehlgeschlagen: Order failed: unauthorized"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(handlers::humanizePanelSSLError(in), out) << in;
}

TEST_F(PanelSettingsTest, CertificateStatusFromTheRegistry) {
  // Replaces the registry row, so one certificate exists at a time. Without a remaining time,
  // expires_at is stored as NULL.
  auto add_cert = [&](std::string_view type, std::optional<std::chrono::hours> left) {
    ASSERT_TRUE(pool().exec("DELETE FROM cert_registry"));
    auto r = pool().exec(
        "INSERT INTO cert_registry (domain, cert_type, cert_path, key_path, obtained_at, "
        "expires_at, created_at, updated_at) VALUES ('panel.example.com', $1, '', '', "
        "now() - interval '1 day', $2, now(), now())",
        {type, left ? db::Param(Time::now() + *left) : db::Param(std::nullopt)});
    ASSERT_TRUE(r) << r.error().message();
  };
  // With no panel_url stored, the answer still has all its fields: unknown dates are null, and
  // texts are empty.
  auto s = ssl_status();
  EXPECT_EQ(s, (boost::json::object{{"hostname", ""}, {"is_domain", false}, {"cert_type", ""},
                                    {"secured", false}, {"expires_at", nullptr},
                                    {"days_left", nullptr}, {"issue_status", ""},
                                    {"issue_error", ""}, {"checked_at", ""}}));
  set_setting("panel_url", "https://panel.example.com:8443/admin");
  struct Case {
    const char* type;
    std::optional<std::chrono::hours> left;
    bool secured;
    std::optional<int64_t> days;
  };
  // Days are rounded down, so the extra hour keeps the count steady while the test runs: 721 hours
  // give 30 days, where exactly 720 would already have dropped to 29. A snakeoil certificate never
  // counts as secured, 23 hours are 0 days and no longer enough, and a missing expiry does not
  // speak against a Let's Encrypt certificate.
  const Case cases[] = {
      {"snakeoil", std::chrono::hours(24 * 30 + 1), false, 30},
      {"letsencrypt", std::nullopt, true, std::nullopt},
      {"letsencrypt", std::chrono::hours(23), false, 0},
      {"custom", std::chrono::hours(24 * 10 + 1), true, 10},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.type) + (cs.left ? std::to_string(cs.left->count()) : "-"));
    add_cert(cs.type, cs.left);
    s = ssl_status();
    EXPECT_EQ(s.at("hostname"), "panel.example.com");
    EXPECT_EQ(s.at("is_domain"), true);
    EXPECT_EQ(s.at("cert_type"), cs.type);
    EXPECT_EQ(s.at("secured"), cs.secured);
    if (cs.days) {
      EXPECT_EQ(s.at("days_left").as_int64(), *cs.days);
      EXPECT_TRUE(s.at("expires_at").is_string());
    } else {
      EXPECT_TRUE(s.at("days_left").is_null());
      EXPECT_TRUE(s.at("expires_at").is_null());
    }
  }
  // IPv4 addresses, with or without a scheme, and localhost are no domains, so no certificate
  // could be issued for them.
  for (const char* url : {"https://192.0.2.7", "192.0.2.8/x", "localhost"}) {
    set_setting("panel_url", url);
    EXPECT_EQ(ssl_status().at("is_domain"), false) << url;
  }
}

TEST_F(PanelSettingsTest, ReissueNeedsADomain) {
  StandInAgent agent;
  add_agent_server(agent);
  struct Case {
    std::optional<const char*> url;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, 400, "no panel_url"},
      {"", 400, "no panel_url"},
      {"https://192.0.2.7:8443", 400, "panel_url is not a domain"},
      {"https://:8443", 400, "panel_url is not a domain"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url.value_or("<missing>"));
    if (cs.url) set_setting("panel_url", *cs.url);
    auto r = admin("POST", "/api/v1/admin/settings/panel/reissue-ssl");
    EXPECT_EQ(r.status, cs.status);
    EXPECT_EQ(error_of(r), cs.error);
  }
  set_setting("panel_url", "https://panel.example.com/");
  auto r = admin("POST", "/api/v1/admin/settings/panel/reissue-ssl");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer only says that the run has started; its outcome is stored in panel_ssl_status,
  // which can be read once the job has ended.
  EXPECT_EQ(r.body, R"({"data":{"panel_url":"https://panel.example.com/","hostname":"panel.example.com"},)"
                    R"("error":null,"message":"Panel-SSL-Ausstellung gestartet — kann 30–60 Sekunden dauern"})");
  wait_jobs();
  // No contact address stored: the vhost is written, then the run stops.
  EXPECT_EQ(calls_of(agent), std::vector<std::string>{"POST /api/v1/system/panel-nginx"});
  EXPECT_EQ(setting("panel_ssl_status"), "failed");
}

// Each route is tried with a valid customer login, which gives 403, and with no login, which gives
// 401. The body carries a panel_url, so the last check shows that the refused writes stored
// nothing.
TEST_F(PanelSettingsTest, OnlyAdministrators) {
  const HeaderList as_customer = bearer_of_new("customer");
  for (auto [method, path] : {std::pair{"GET", "/api/v1/admin/settings/panel"},
                              {"PUT", "/api/v1/admin/settings/panel"},
                              {"POST", "/api/v1/admin/settings/panel/reissue-ssl"},
                              {"GET", "/api/v1/admin/settings/dns"}}) {
    auto r = call(method, path, R"({"panel_url":"https://evil.example"})", as_customer);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(call(method, path).status, 401) << path;
  }
  EXPECT_EQ(setting("panel_url"), "<missing>");
}

}  // namespace
}  // namespace zorvik::testing
